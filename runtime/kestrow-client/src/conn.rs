//! The connection handle that generated code and programs use.

use std::os::unix::io::{AsFd, BorrowedFd, FromRawFd, OwnedFd, RawFd};
use std::os::unix::net::UnixStream;
use std::path::PathBuf;
use std::sync::Arc;
use std::time::Duration;

use crate::backend::protocol::{Interface, Message};
use crate::backend::{Backend, InvalidId, ObjectData, ObjectId};
use crate::error::{ConnectError, RequestError, WaylandError};
use crate::proxy::Proxy;
use crate::queue::EventQueue;

pub use crate::backend::ObjectInfo;

/// A client connection: to a compositor over a socket, or in memory for tests.
#[derive(Debug, Clone, PartialEq, Eq)]
pub struct Connection {
    backend: Backend,
}

impl Connection {
    /// The connection of a backend.
    pub fn from_backend(backend: Backend) -> Connection {
        Connection { backend }
    }

    /// The backend below this connection.
    pub fn backend(&self) -> &Backend {
        &self.backend
    }

    /// Connects to the compositor named by the environment: the socket descriptor in
    /// `WAYLAND_SOCKET` if set, else `$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY` (`wayland-0` when
    /// `WAYLAND_DISPLAY` is unset; an absolute `WAYLAND_DISPLAY` is used as it is).
    pub fn connect_to_env() -> Result<Connection, ConnectError> {
        Connection::connect_to_env_within(None)
    }

    /// [`Connection::connect_to_env`], giving up after `timeout` when the compositor
    /// accepts no connection (its listen backlog is full) instead of waiting for it.
    pub fn connect_to_env_timeout(timeout: Duration) -> Result<Connection, ConnectError> {
        Connection::connect_to_env_within(Some(timeout))
    }

    fn connect_to_env_within(timeout: Option<Duration>) -> Result<Connection, ConnectError> {
        if let Some(fd) = std::env::var_os("WAYLAND_SOCKET") {
            let text = fd.to_string_lossy().into_owned();
            let raw: RawFd = text
                .trim()
                .parse()
                .map_err(|_| ConnectError::InvalidSocketFd(text.clone()))?;
            std::env::remove_var("WAYLAND_SOCKET");
            // SAFETY: the parent process handed this descriptor over for our use alone.
            let stream = unsafe { UnixStream::from_raw_fd(raw) };
            return Connection::from_socket(stream);
        }
        let display = std::env::var_os("WAYLAND_DISPLAY").unwrap_or_else(|| "wayland-0".into());
        let display = PathBuf::from(display);
        let path = if display.is_absolute() {
            display
        } else {
            match std::env::var_os("XDG_RUNTIME_DIR") {
                Some(dir) if !dir.is_empty() => PathBuf::from(dir).join(display),
                _ => return Err(ConnectError::NoRuntimeDir),
            }
        };
        let stream = match timeout {
            Some(t) => kestrow_backend::ffi::connect_unix(&path, t),
            None => UnixStream::connect(&path),
        };
        match stream {
            Ok(stream) => Connection::from_socket(stream),
            Err(error) => Err(ConnectError::NoCompositor { path, error }),
        }
    }

    /// A connection over a socket already connected to a compositor, on the crate's
    /// backend: the Rust one, or with the feature `system-lib` libwayland-client (which
    /// fails when the library cannot be loaded).
    pub fn from_socket(stream: UnixStream) -> Result<Connection, ConnectError> {
        #[cfg(feature = "system-lib")]
        return Backend::connect_system(stream).map(Connection::from_backend);
        #[cfg(not(feature = "system-lib"))]
        Ok(Connection::from_backend(Backend::connect(stream)))
    }

    /// A connection on a `wl_display` that C code connected and owns (the system
    /// backend only): the Rust side's objects get an event queue of their own on it, and
    /// the display is not disconnected when the connection goes. The C side disconnects
    /// it, after the last `Connection`, `EventQueue` and proxy of this one is dropped.
    ///
    /// # Safety
    /// `display` is a live display of libwayland-client.so.0 and stays live while this
    /// connection or anything made from it exists.
    #[cfg(feature = "system-lib")]
    pub unsafe fn from_foreign_display(
        display: *mut crate::backend::wl_display,
    ) -> Result<Connection, ConnectError> {
        Backend::from_foreign_display(display).map(Connection::from_backend)
    }

    /// Sends the requests buffered, without waiting: an I/O error of kind `WouldBlock`
    /// when the compositor does not read them now (they stay buffered: wait until the
    /// descriptor is writable and flush again); else the error that ended the connection,
    /// if one did. The blocking calls of [`EventQueue`] flush themselves.
    pub fn flush(&self) -> Result<(), WaylandError> {
        self.backend.flush()
    }

    /// A connection without a socket. Requests sent through it are recorded and can be
    /// taken with [`Connection::take_sent`]; events are fed in with
    /// [`Connection::inject_event`]; objects can be made with [`Connection::create_object`].
    pub fn new_in_memory() -> Connection {
        Connection::from_backend(Backend::new_in_memory())
    }

    /// Encodes a request of `proxy` and sends it. When the request creates an object, the
    /// object gets `data` and its id is returned; otherwise the null id is returned.
    ///
    /// A request of a later version than the object's, one on a destroyed or inert
    /// object, and one whose arguments do not fit it are not sent: the error names the
    /// request, the object and what is wrong, and is also written once (per request and
    /// kind of error) on standard error, since the generated request methods return
    /// nothing.
    pub fn send_request<I: Proxy>(
        &self,
        proxy: &I,
        request: I::Request<'_>,
        data: Option<Arc<dyn ObjectData>>,
    ) -> Result<ObjectId, RequestError> {
        let id = proxy.id();
        let alive = self.backend.sender_alive(&id);
        if !alive.map_err(RequestError::Connection)? {
            // Refused before encoding, which needs a live sender for some requests: the
            // request's name comes from its variant.
            let interface = I::interface();
            let request = request_name(interface, &format!("{:?}", request));
            let mut state = self.backend.lock();
            return Err(state.refuse(if id.is_null() {
                RequestError::Inert {
                    request,
                    interface: interface.name.to_owned(),
                }
            } else {
                RequestError::DeadObject {
                    request,
                    object: id.to_string(),
                }
            }));
        }
        let (msg, child_spec) =
            proxy
                .write_request(self, request)
                .map_err(|InvalidId| RequestError::DeadObject {
                    request: format!("a request of {}", I::interface().name),
                    object: id.to_string(),
                })?;
        self.backend.send_request(msg, data, child_spec)
    }

    /// Interface, version and protocol id of a live object.
    pub fn object_info(&self, id: ObjectId) -> Result<ObjectInfo, InvalidId> {
        self.backend.info(id)
    }

    /// The data of a live object.
    pub fn get_object_data(&self, id: ObjectId) -> Result<Arc<dyn ObjectData>, InvalidId> {
        self.backend.get_data(id)
    }

    /// The `wl_display` object, as the program's own proxy type for it.
    pub fn display<I: Proxy>(&self) -> I {
        I::from_id(self, self.backend.display_id()).expect("the proxy type is not wl_display")
    }

    /// A new event queue for state of type `D`.
    pub fn new_event_queue<D>(&self) -> EventQueue<D> {
        EventQueue::new(self.clone())
    }

    /// Prepares to read events, for a program that waits on the connection's descriptor
    /// in its own loop (libwayland's read discipline): `None` while events wait in a
    /// queue of this connection (dispatch them first, then prepare again); else a guard
    /// whose [`ReadEventsGuard::read`] takes what the socket has. Several threads or
    /// queues may each prepare and read: every read is whole and in order.
    ///
    /// ```no_run
    /// # fn demo<D>(conn: &kestrow_client::Connection, queue: &mut kestrow_client::EventQueue<D>, state: &mut D)
    /// # -> Result<(), Box<dyn std::error::Error>> {
    /// use std::os::unix::io::AsRawFd;
    /// loop {
    ///     queue.dispatch_pending(state)?;
    ///     conn.flush()?; // or wait for POLLOUT while it says WouldBlock
    ///     let Some(guard) = conn.prepare_read() else { continue };
    ///     // poll(2) guard.connection_fd() for POLLIN, beside the program's own descriptors
    ///     # let readable = true;
    ///     if readable {
    ///         guard.read()?;
    ///     } // else dropping the guard gives the read up
    /// }
    /// # }
    /// ```
    pub fn prepare_read(&self) -> Option<ReadEventsGuard> {
        if self.backend.has_pending_events() {
            return None;
        }
        self.prepare_read_if(|| true)
    }

    /// A prepared read when `empty` (the caller's queue is) still holds once what
    /// libwayland queued for us is in the program's queues.
    pub(crate) fn prepare_read_if(&self, empty: impl Fn() -> bool) -> Option<ReadEventsGuard> {
        #[cfg(feature = "system-lib")]
        if let Some(sys) = &self.backend.inner.sys {
            // libwayland holds reads back while its queue of ours has events; once they
            // are in the program's queues, the caller's may be empty still.
            while !sys.prepare_read(&self.backend).unwrap_or(true) {
                if !empty() {
                    return None;
                }
            }
            if !empty() {
                sys.cancel_read();
                return None;
            }
            return Some(ReadEventsGuard {
                conn: self.clone(),
                done: false,
            });
        }
        // Checked and counted under the readers' lock, which a read holds while it files
        // events: no event can land in the queue between the check and the count.
        if !self.backend.prepare_reader_if(empty) {
            return None;
        }
        Some(ReadEventsGuard {
            conn: self.clone(),
            done: false,
        })
    }

    /// The error that ended the connection, if one did.
    pub fn protocol_error(&self) -> Option<WaylandError> {
        self.backend.last_error()
    }

    /// Test helper: creates a live object of `interface` at `version` with `data`, as a
    /// constructor request would, without sending anything.
    pub fn create_object(
        &self,
        interface: &'static Interface,
        version: u32,
        data: Option<Arc<dyn ObjectData>>,
    ) -> ObjectId {
        self.backend.create_object(interface, version, data)
    }

    /// Test helper: the requests sent through an in-memory connection since the last call,
    /// in order, with the ids of the objects they created in their `NewId` arguments.
    pub fn take_sent(&self) -> Vec<Message<ObjectId, OwnedFd>> {
        self.backend.take_sent()
    }

    /// Test helper: takes an event in wire form (ids as numbers; compositor-made objects
    /// from `0xff000000`) as if it had been read from the socket, and routes it to the
    /// queue of its object.
    pub fn inject_event(&self, msg: Message<u32, OwnedFd>) -> Result<(), WaylandError> {
        self.backend.inject_event(msg)
    }
}

impl AsFd for Connection {
    /// The socket's descriptor: readable when events come (never, in memory).
    fn as_fd(&self) -> BorrowedFd<'_> {
        self.backend.poll_fd()
    }
}

/// A read prepared by [`Connection::prepare_read`]: read, or drop to give it up.
#[must_use = "a prepared read is given up when dropped"]
#[derive(Debug)]
pub struct ReadEventsGuard {
    conn: Connection,
    done: bool,
}

impl ReadEventsGuard {
    /// The descriptor to wait on for `POLLIN`.
    pub fn connection_fd(&self) -> BorrowedFd<'_> {
        self.conn.backend.poll_fd()
    }

    /// Reads what the socket has, without waiting, and files the events in their queues;
    /// gives the number of events read (0 when nothing was there). A connection that ends
    /// or a protocol error is the error.
    ///
    /// When several threads prepared a read, the last of them to call this reads for all,
    /// and the others wait until it has: then their events are in their queues (as in
    /// libwayland, a thread that prepared and neither reads nor drops its guard holds the
    /// others up).
    pub fn read(mut self) -> Result<usize, WaylandError> {
        self.done = true;
        self.conn.backend.read_prepared()
    }
}

impl Drop for ReadEventsGuard {
    fn drop(&mut self) {
        if !self.done {
            self.conn.backend.cancel_reader();
        }
    }
}

/// `interface.request` for a request given as its `Debug` text, which starts with the
/// request's variant name: the CamelCase form of the request's name.
fn request_name(interface: &Interface, debug: &str) -> String {
    let variant = debug
        .split(|c: char| !(c.is_alphanumeric() || c == '_'))
        .next()
        .unwrap_or("");
    let camel = |name: &str| -> String {
        let mut out = String::new();
        for part in name.split('_').filter(|p| !p.is_empty()) {
            let mut chars = part.chars();
            out.extend(chars.next().map(|c| c.to_ascii_uppercase()));
            out.push_str(chars.as_str());
        }
        out
    };
    match interface.requests.iter().find(|r| camel(r.name) == variant) {
        Some(desc) => format!("{}.{}", interface.name, desc.name),
        None => format!("{} request {}", interface.name, variant),
    }
}
