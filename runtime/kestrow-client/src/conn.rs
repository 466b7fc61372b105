//! The connection handle that generated code and programs use.

use std::os::unix::io::OwnedFd;
use std::sync::Arc;

use crate::backend::protocol::{Interface, Message};
use crate::backend::{Backend, InvalidId, ObjectData, ObjectId};
use crate::error::WaylandError;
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

    /// A connection without a socket. Requests sent through it are recorded and can be
    /// taken with [`Connection::take_sent`]; events are fed in with
    /// [`Connection::inject_event`]; objects can be made with [`Connection::create_object`].
    pub fn new_in_memory() -> Connection {
        Connection::from_backend(Backend::new_in_memory())
    }

    /// Encodes a request of `proxy` and sends it. When the request creates an object, the
    /// object gets `data` and its id is returned; otherwise the null id is returned.
    pub fn send_request<I: Proxy>(
        &self,
        proxy: &I,
        request: I::Request<'_>,
        data: Option<Arc<dyn ObjectData>>,
    ) -> Result<ObjectId, InvalidId> {
        let (msg, child_spec) = proxy.write_request(self, request)?;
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

    /// The error that ended the connection, if one did.
    pub fn protocol_error(&self) -> Option<WaylandError> {
        self.backend.last_error()
    }

    /// Test helper: creates a live object of `interface` at `version` with `data`, as a
    /// constructor request would, without sending anything.
    pub fn create_object(&self, interface: &'static Interface, version: u32, data: Option<Arc<dyn ObjectData>>) -> ObjectId {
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
