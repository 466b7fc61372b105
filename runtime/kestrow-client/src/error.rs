//! Error values of the client runtime.

use std::fmt;
use std::io;

use crate::backend::{InvalidId, ObjectId};

/// An error reported by the compositor through `wl_display.error`, or a message from the
/// compositor that this side could not accept.
#[derive(Debug, Clone, PartialEq, Eq)]
pub struct ProtocolError {
    /// Error code, from the enum of the object's interface.
    pub code: u32,
    /// Protocol id of the object the error is about.
    pub object_id: u32,
    /// Interface of that object.
    pub object_interface: String,
    /// The compositor's description.
    pub message: String,
}

impl fmt::Display for ProtocolError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(
            f,
            "protocol error {} on object {}@{}: {}",
            self.code, self.object_interface, self.object_id, self.message
        )
    }
}

impl std::error::Error for ProtocolError {}

/// Why the connection stopped working.
#[derive(Debug)]
pub enum WaylandError {
    /// The socket failed or was closed.
    Io(io::Error),
    /// A protocol error ended the connection.
    Protocol(ProtocolError),
}

impl Clone for WaylandError {
    fn clone(&self) -> Self {
        match self {
            WaylandError::Io(e) => WaylandError::Io(io::Error::new(e.kind(), e.to_string())),
            WaylandError::Protocol(p) => WaylandError::Protocol(p.clone()),
        }
    }
}

impl fmt::Display for WaylandError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            WaylandError::Io(e) => write!(f, "connection failed: {}", e),
            WaylandError::Protocol(p) => p.fmt(f),
        }
    }
}

impl std::error::Error for WaylandError {}

impl From<io::Error> for WaylandError {
    fn from(e: io::Error) -> Self {
        WaylandError::Io(e)
    }
}

/// Why a request was not sent. The runtime also reports each kind of refusal once per
/// request and connection on standard error, since the generated request methods
/// return nothing.
#[derive(Debug, Clone)]
pub enum RequestError {
    /// The proxy is inert: the null object that a failed constructor request gives.
    Inert {
        /// The request, as `interface.request`.
        request: String,
        /// The proxy's interface.
        interface: String,
    },
    /// The object is destroyed.
    DeadObject {
        request: String,
        /// The object, as `interface@id`.
        object: String,
    },
    /// The request is newer than the object: it exists from version `since` on.
    Version {
        request: String,
        object: String,
        version: u32,
        since: u32,
    },
    /// The request would make an object at a version above what it may have: a global
    /// bound above the version the bindings were generated for, or a new object above
    /// its parent's version.
    TooNew {
        request: String,
        /// The new object's interface.
        interface: String,
        /// The version asked for.
        asked: u32,
        /// The highest version it may have.
        supported: u32,
    },
    /// An argument does not fit the request (`why` says which and how).
    BadArgument {
        request: String,
        object: String,
        why: String,
    },
    /// The connection is closed or failed.
    Connection(WaylandError),
}

impl fmt::Display for RequestError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            RequestError::Inert { request, interface } => write!(
                f,
                "{} not sent: the {} proxy is inert (the null object that a failed request gives)",
                request, interface
            ),
            RequestError::DeadObject { request, object } => {
                write!(f, "{} not sent: {} is destroyed", request, object)
            }
            RequestError::Version {
                request,
                object,
                version,
                since,
            } => write!(
                f,
                "{} not sent: it needs version {}, and {} has version {}",
                request, since, object, version
            ),
            RequestError::TooNew {
                request,
                interface,
                asked,
                supported,
            } => write!(
                f,
                "{} not sent: {} version {} was asked, and version {} is the highest supported",
                request, interface, asked, supported
            ),
            RequestError::BadArgument {
                request,
                object,
                why,
            } => write!(f, "{} not sent on {}: {}", request, object, why),
            RequestError::Connection(e) => write!(f, "request not sent: {}", e),
        }
    }
}

impl std::error::Error for RequestError {}

/// What the generated code's `Result<_, InvalidId>` keeps of a refused request.
impl From<RequestError> for InvalidId {
    fn from(_: RequestError) -> InvalidId {
        InvalidId
    }
}

/// Failure while dispatching events.
#[derive(Debug, Clone)]
pub enum DispatchError {
    /// An event did not fit what its interface declares.
    BadMessage {
        sender_id: ObjectId,
        interface: &'static str,
        opcode: u16,
    },
    /// The connection failed.
    Backend(WaylandError),
}

impl fmt::Display for DispatchError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            DispatchError::BadMessage {
                sender_id,
                interface,
                opcode,
            } => {
                write!(
                    f,
                    "bad message for object {:?} of interface {} with opcode {}",
                    sender_id, interface, opcode
                )
            }
            DispatchError::Backend(e) => e.fmt(f),
        }
    }
}

impl std::error::Error for DispatchError {}

impl From<WaylandError> for DispatchError {
    fn from(e: WaylandError) -> Self {
        DispatchError::Backend(e)
    }
}

/// Why no connection could be made.
#[derive(Debug)]
pub enum ConnectError {
    /// Neither `WAYLAND_DISPLAY` as an absolute path nor `XDG_RUNTIME_DIR` is set.
    NoRuntimeDir,
    /// `WAYLAND_SOCKET` does not hold a file descriptor number.
    InvalidSocketFd(String),
    /// The socket exists but the connection failed, or there is no socket.
    NoCompositor {
        path: std::path::PathBuf,
        error: io::Error,
    },
    /// The system backend could not load libwayland-client.so.0, or a function it needs
    /// is missing from it; the text names the library and what failed.
    NoLibrary(String),
    /// libwayland-client refused the connection.
    Library(String),
}

impl fmt::Display for ConnectError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            ConnectError::NoRuntimeDir => {
                f.write_str("cannot find the Wayland socket: XDG_RUNTIME_DIR is not set")
            }
            ConnectError::InvalidSocketFd(v) => {
                write!(f, "WAYLAND_SOCKET is not a file descriptor: {:?}", v)
            }
            ConnectError::NoCompositor { path, error } => {
                write!(
                    f,
                    "cannot connect to the Wayland compositor at {}: {}",
                    path.display(),
                    error
                )
            }
            ConnectError::NoLibrary(why) | ConnectError::Library(why) => f.write_str(why),
        }
    }
}

impl std::error::Error for ConnectError {}
