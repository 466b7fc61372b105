//! Error values of the client runtime.

use std::fmt;
use std::io;

use crate::backend::ObjectId;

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
        }
    }
}

impl std::error::Error for ConnectError {}
