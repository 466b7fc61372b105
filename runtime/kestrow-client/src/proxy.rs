//! The trait of generated proxy types, and weak proxies.

use std::fmt;
use std::marker::PhantomData;
use std::os::unix::io::{BorrowedFd, OwnedFd};
use std::sync::Arc;

use crate::backend::protocol::{Interface, Message};
use crate::backend::{InvalidId, ObjectData, ObjectId, WeakBackend};
use crate::conn::Connection;
use crate::error::DispatchError;

/// A client-side protocol object of one interface, as generated for each interface.
pub trait Proxy: Clone + fmt::Debug + Sized {
    /// The requests of the interface.
    type Request<'request>: fmt::Debug;
    /// The events of the interface.
    type Event: fmt::Debug;

    /// The interface descriptor.
    fn interface() -> &'static Interface;
    /// The object's id.
    fn id(&self) -> ObjectId;
    /// The object's version (0 for an inert proxy).
    fn version(&self) -> u32;
    /// The user data given when the object was made, if it is of type `U`.
    fn data<U: Send + Sync + 'static>(&self) -> Option<&U>;
    /// The runtime's data of the object.
    fn object_data(&self) -> Option<&Arc<dyn ObjectData>>;
    /// The connection the object belongs to.
    fn backend(&self) -> &WeakBackend;
    /// Sends a request that creates no object.
    fn send_request(&self, req: Self::Request<'_>) -> Result<(), InvalidId>;
    /// Sends a request that creates an object of type `I` with `data`.
    fn send_constructor<I: Proxy>(
        &self,
        req: Self::Request<'_>,
        data: Arc<dyn ObjectData>,
    ) -> Result<I, InvalidId>;
    /// The proxy of an object id.
    fn from_id(conn: &Connection, id: ObjectId) -> Result<Self, InvalidId>;
    /// A proxy bound to no object.
    fn inert(backend: WeakBackend) -> Self;
    /// Decodes an event of this interface.
    fn parse_event(
        conn: &Connection,
        msg: Message<ObjectId, OwnedFd>,
    ) -> Result<(Self, Self::Event), DispatchError>;
    /// Encodes a request, with the interface and version of the object it creates.
    #[allow(clippy::type_complexity)]
    fn write_request<'a>(
        &self,
        conn: &Connection,
        req: Self::Request<'a>,
    ) -> Result<
        (
            Message<ObjectId, BorrowedFd<'a>>,
            Option<(&'static Interface, u32)>,
        ),
        InvalidId,
    >;

    /// True while the object exists on its connection.
    fn is_alive(&self) -> bool {
        match self.backend().upgrade() {
            Some(b) => b.info(self.id()).is_ok(),
            None => false,
        }
    }

    /// A weak reference to this object.
    fn downgrade(&self) -> Weak<Self> {
        Weak {
            id: self.id(),
            backend: self.backend().clone(),
            _proxy: PhantomData,
        }
    }
}

/// A reference to an object that does not keep the connection alive.
pub struct Weak<I> {
    id: ObjectId,
    backend: WeakBackend,
    _proxy: PhantomData<fn() -> I>,
}

impl<I> Weak<I> {
    /// The object's id.
    pub fn id(&self) -> ObjectId {
        self.id.clone()
    }
}

impl<I: Proxy> Weak<I> {
    /// The proxy again, while the connection and the object exist.
    pub fn upgrade(&self) -> Result<I, InvalidId> {
        let backend = self.backend.upgrade().ok_or(InvalidId)?;
        backend.info(self.id.clone())?;
        I::from_id(&Connection::from_backend(backend), self.id.clone())
    }
}

impl<I> Clone for Weak<I> {
    fn clone(&self) -> Self {
        Weak {
            id: self.id.clone(),
            backend: self.backend.clone(),
            _proxy: PhantomData,
        }
    }
}

impl<I> fmt::Debug for Weak<I> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "Weak({:?})", self.id)
    }
}

impl<I> PartialEq for Weak<I> {
    fn eq(&self, other: &Self) -> bool {
        self.id == other.id
    }
}

impl<I> Eq for Weak<I> {}

impl<I> std::hash::Hash for Weak<I> {
    fn hash<H: std::hash::Hasher>(&self, state: &mut H) {
        self.id.hash(state)
    }
}

impl<I: Proxy> PartialEq<I> for Weak<I> {
    fn eq(&self, other: &I) -> bool {
        self.id == other.id()
    }
}
