//! Server side of the kestrow runtime (reference implementation, used by the tests
//! and examples of kestrow-codegen).
//!
//! A [`Display`] holds the protocol state of every client: their objects, the
//! globals, and their outgoing events. Generated resource types (one per interface)
//! implement [`Resource`]; the compositor implements [`Dispatch`] for the requests
//! of each resource type and [`GlobalDispatch`] for each global it advertises. The
//! runtime serves `wl_display` and `wl_registry` itself.
//!
//! Clients come in two kinds:
//!
//! * socket clients, accepted on a [`ListeningSocket`] and added with
//!   [`DisplayHandle::insert_client`]; their requests are read, checked against the
//!   descriptors and dispatched by [`Display::dispatch_clients`], and their events
//!   written by [`Display::flush_clients`];
//! * in-memory clients, made with [`DisplayHandle::create_memory_client`], which
//!   have no socket: a program (a test) creates resources for them with
//!   [`Client::create_resource`], [`Client::create_resource_with_data`] or
//!   [`Client::create_object`], feeds hand-built messages to the generated
//!   `parse_request`, and takes the events sent to them, already as
//!   [`Message`] records, with
//!   [`DisplayHandle::take_events`].
//!
//! # In the program's event loop
//!
//! The [`Display`] is one descriptor ([`AsFd`]): an epoll set of the client sockets
//! (and of the listeners given to [`Display::add_listener`]) that is readable whenever
//! the display has work. A program polls it beside its own descriptors (timers,
//! listening sockets it accepts from itself, input devices) and, when it is readable,
//! calls [`Display::dispatch_clients`], which never blocks and reads only the clients
//! that have something to read, then [`Display::flush_clients`]. [`Display::wait`] is
//! that poll for a program with nothing else to wait for:
//!
//! ```no_run
//! # fn main() -> std::io::Result<()> {
//! let mut display: kestrow_server::Display<()> = kestrow_server::Display::new();
//! display.add_listener(kestrow_server::ListeningSocket::bind("wayland-kettle")?)?;
//! loop {
//!     display.wait(None, None)?;
//!     display.dispatch_clients(&mut ())?;
//!     display.flush_clients()?;
//! }
//! # }
//! ```
//!
//! With `WAYLAND_DEBUG` set to a value holding `server` or `1`, every request received
//! and every event sent is written on standard error in libwayland's format (see
//! [`kestrow_backend::trace`]).
//!
//! The module [`example`] is what the macros generate for a small protocol: the
//! resource types, their event methods, `Request` and `Event`, enums and constants, as
//! rustdoc shows them. An event that the runtime does not send (newer than its object, on
//! a destroyed or inert resource) is reported once on standard error.
//!
//! Dropping the `Display` closes every client; from then on every `send_event`
//! fails with [`InvalidId`] and every [`WeakHandle`] fails to
//! upgrade.

#![warn(missing_docs)]

pub mod backend;
pub mod example;
mod socket;
mod sys;
mod wire;

use std::any::Any;
use std::fmt;
use std::io;
use std::marker::PhantomData;
use std::collections::{BTreeMap, VecDeque};
use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::sync::{Arc, Mutex};
use std::time::Duration;

use backend::protocol::{Argument, Interface, Message};
use backend::{ClientState, Dead, Handle, Incoming, Inner, Kind, ObjectData, ObjectEntry, State, Transport, WeakHandle};
use kestrow_backend::core_interfaces::DISPLAY_ID;

pub use backend::protocol::{WEnum, WEnumError};
pub use backend::{ClientId, GlobalId, InvalidId, ObjectId, ObjectInfo, ProtocolError};
pub use kestrow_backend::core_interfaces::display_error;
pub use socket::ListeningSocket;

/// Most requests of one client dispatched in one [`Display::dispatch_clients`] call.
pub const MAX_REQUESTS_PER_PASS: usize = 64;

/// Most objects of departed clients whose handlers are told of their end
/// ([`Dispatch::destroyed`]) in one [`Display::dispatch_clients`] call: a client that
/// leaves with a million objects delays the others by that much work per call.
pub const MAX_BURIALS_PER_PASS: usize = 1024;

/// The objects of a client that left, told of their end a batch per pass.
struct Burial {
    client: ClientId,
    /// Objects destroyed before it left, not told of yet.
    dead: std::vec::IntoIter<Dead>,
    /// The objects it had, in no particular order: taken as they lie, which costs
    /// nothing up front.
    objects: std::collections::hash_map::IntoIter<u32, ObjectEntry>,
    /// The room `objects` takes.
    capacity: usize,
}

impl Burial {
    fn next(&mut self) -> Option<Dead> {
        if let Some(dead) = self.dead.next() {
            return Some(dead);
        }
        let (id, e) = self.objects.next()?;
        Some(Dead { id: ObjectId { id, serial: e.serial, client: self.client, interface: e.interface }, dispatcher: e.dispatcher })
    }
}

/// A request that does not decode into the typed request of its resource.
#[derive(Debug, Clone)]
pub enum DispatchError {
    /// The message's arguments are not those of the request.
    BadMessage {
        /// The object the request was sent to.
        sender_id: ObjectId,
        /// Its interface's name.
        interface: &'static str,
        /// The request's opcode.
        opcode: u16,
    },
}

impl fmt::Display for DispatchError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            DispatchError::BadMessage { sender_id, interface, opcode } => {
                write!(f, "bad message for object {}@{} of opcode {}", interface, sender_id.protocol_id(), opcode)
            }
        }
    }
}

impl std::error::Error for DispatchError {}

/// A protocol object on the server, as the generated resource types implement it.
pub trait Resource: Clone + fmt::Debug + Sized {
    /// Requests the client sends to this object.
    type Request;
    /// Events this object sends to its client.
    type Event<'event>;

    /// The descriptor of the interface.
    fn interface() -> &'static Interface;
    /// The object's identity (the null id for an inert resource).
    fn id(&self) -> ObjectId;
    /// The version the client created or bound the object with.
    fn version(&self) -> u32;
    /// The user data, when this resource was initialised with a `U`.
    fn data<U: 'static>(&self) -> Option<&U>;
    /// The user data untyped: the `ResourceData<Self, U>` given at initialisation.
    fn object_data(&self) -> Option<&Arc<dyn Any + Send + Sync>>;
    /// The display the object belongs to, weakly.
    fn handle(&self) -> &WeakHandle;
    /// The resource of the live object `id`, with its user data; fails when `id` names
    /// no live object of this interface.
    fn from_id(conn: &DisplayHandle, id: ObjectId) -> Result<Self, InvalidId>;
    /// Sends an event to the object's client (what the generated event methods call).
    fn send_event(&self, evt: Self::Event<'_>) -> Result<(), InvalidId>;
    /// Decodes a request to this interface, checked against its descriptor already,
    /// into the resource it was sent to and the typed request.
    fn parse_request(
        conn: &DisplayHandle,
        msg: Message<ObjectId, OwnedFd>,
    ) -> Result<(Self, Self::Request), DispatchError>;
    /// Encodes a typed event of this object into an untyped message, borrowing its
    /// file descriptors.
    fn write_event<'a>(
        &self,
        conn: &DisplayHandle,
        msg: Self::Event<'a>,
    ) -> Result<Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>, InvalidId>;
    #[doc(hidden)]
    fn __set_object_data(&mut self, odata: Arc<dyn Any + Send + Sync + 'static>);

    /// Whether the object still exists on a live display.
    fn is_alive(&self) -> bool {
        match self.handle().upgrade() {
            Some(h) => DisplayHandle::from(h).object_info(self.id()).is_ok(),
            None => false,
        }
    }

    /// A reference to the resource that does not keep the display alive.
    fn downgrade(&self) -> Weak<Self> {
        Weak { id: self.id(), handle: self.handle().clone(), _marker: PhantomData }
    }

    /// The client owning the object.
    fn client(&self) -> Option<Client> {
        let h = self.handle().upgrade()?;
        DisplayHandle::from(h.clone()).object_info(self.id()).ok()?;
        Some(Client::of(&h, self.id().client_id()))
    }

    /// Sends `wl_display.error` about this object to its client and disconnects it.
    fn post_error(&self, code: impl Into<u32>, message: impl Into<String>) {
        if let Some(h) = self.handle().upgrade() {
            let id = self.id();
            h.lock().post_error(id.client_id(), id.protocol_id(), code.into(), message.into());
        }
    }
}

/// The user data of a resource, as the runtime stores it: `udata` is what
/// `Resource::data::<U>()` returns.
pub struct ResourceData<I, U> {
    _marker: PhantomData<fn(I) -> I>,
    /// The user data given to [`DataInit::init`].
    pub udata: U,
}

impl<I, U> ResourceData<I, U> {
    /// Wraps the user data.
    pub fn new(udata: U) -> Self {
        ResourceData { _marker: PhantomData, udata }
    }
}

/// A resource the client has just created; it gets its user data through
/// [`DataInit::init`].
#[derive(Debug)]
#[must_use = "a new resource must be initialised with DataInit::init"]
pub struct New<I> {
    resource: I,
}

impl<I> New<I> {
    /// Marks `resource` as just created (what the generated `parse_request` does).
    pub fn wrap(resource: I) -> New<I> {
        New { resource }
    }
}

/// A reference to a resource that does not keep the display alive.
pub struct Weak<I> {
    id: ObjectId,
    handle: WeakHandle,
    _marker: PhantomData<fn() -> I>,
}

impl<I> Weak<I> {
    /// The object's identity.
    pub fn id(&self) -> ObjectId {
        self.id.clone()
    }

    /// Whether the object still exists on a live display.
    pub fn is_alive(&self) -> bool {
        match self.handle.upgrade() {
            Some(h) => DisplayHandle::from(h).object_info(self.id.clone()).is_ok(),
            None => false,
        }
    }
}

impl<I: Resource> Weak<I> {
    /// The resource, while the object lives.
    pub fn upgrade(&self) -> Result<I, InvalidId> {
        let dh = DisplayHandle::from(self.handle.upgrade().ok_or(InvalidId)?);
        dh.object_info(self.id.clone())?;
        I::from_id(&dh, self.id.clone())
    }
}

impl<I> Clone for Weak<I> {
    fn clone(&self) -> Self {
        Weak { id: self.id.clone(), handle: self.handle.clone(), _marker: PhantomData }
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

impl<I: Resource> PartialEq<I> for Weak<I> {
    fn eq(&self, other: &I) -> bool {
        self.id == other.id()
    }
}

/// Handles the requests of resources of type `I` whose user data is a `U`.
pub trait Dispatch<I: Resource, U, D = Self> {
    /// A request sent to `resource` by `client`, with the resource's user data. New
    /// objects it creates come as [`New`] and must be given to `data_init`.
    fn request(
        state: &mut D,
        client: &Client,
        resource: &I,
        request: I::Request,
        data: &U,
        dhandle: &DisplayHandle,
        data_init: &mut DataInit<'_, D>,
    );

    /// The resource is gone: destroyed by a destructor, or its client left (then in no
    /// particular order among its objects, a batch per [`Display::dispatch_clients`]
    /// call from the one that saw it leave).
    fn destroyed(_state: &mut D, _client: ClientId, _resource: &I, _data: &U) {}
}

/// Implements [`Dispatch`] with user data `()` for resource types whose requests the
/// state drops: `ignore_requests!(State; wl_region::WlRegion, wl_output::WlOutput);`.
/// Only for requests that create no object: a new resource that no handler passes to
/// [`DataInit::init`] is a protocol error for its client.
#[macro_export]
macro_rules! ignore_requests {
    ($state:ty; $($resource:ty),* $(,)?) => {$(
        impl $crate::Dispatch<$resource, ()> for $state {
            fn request(
                _: &mut Self,
                _: &$crate::Client,
                _: &$resource,
                _: <$resource as $crate::Resource>::Request,
                _: &(),
                _: &$crate::DisplayHandle,
                _: &mut $crate::DataInit<'_, Self>,
            ) {
            }
        }
    )*};
}

/// Handles the binding of a global of interface `I` whose global data is a `G`.
pub trait GlobalDispatch<I: Resource, G, D = Self> {
    /// `client` bound the global: `resource` is the new object, to be given to
    /// `data_init`; `global_data` is what the global was created with.
    fn bind(
        state: &mut D,
        handle: &DisplayHandle,
        client: &Client,
        resource: New<I>,
        global_data: &G,
        data_init: &mut DataInit<'_, D>,
    );
}

/// Gives new resources their user data and handler.
pub struct DataInit<'a, D> {
    handle: &'a DisplayHandle,
    _marker: PhantomData<fn(&mut D)>,
}

impl<'a, D: 'static> DataInit<'a, D> {
    /// Gives a new resource its user data, with `D` as the handler of its requests,
    /// and returns it ready for use. A new resource that is not passed here is a
    /// protocol error for its client, and told of on standard error.
    pub fn init<I: Resource + 'static, U: Send + Sync + 'static>(&mut self, resource: New<I>, data: U) -> I
    where
        D: Dispatch<I, U>,
    {
        let mut resource = resource.resource;
        let data = Arc::new(ResourceData::<I, U>::new(data));
        let any: Arc<dyn Any + Send + Sync> = data.clone();
        let dispatcher: Arc<dyn ObjectData<D>> = data;
        let boxed: Arc<dyn Any + Send + Sync> = Arc::new(dispatcher);
        if let Ok(entry) = self.handle.handle.lock().entry_mut(&resource.id()) {
            entry.data = Some(any.clone());
            entry.dispatcher = Some(boxed);
        }
        resource.__set_object_data(any);
        resource
    }
}

impl<I, U, D> ObjectData<D> for ResourceData<I, U>
where
    I: Resource + 'static,
    U: Send + Sync + 'static,
    D: Dispatch<I, U> + 'static,
{
    fn request(
        self: Arc<Self>,
        handle: &Handle,
        state: &mut D,
        client: ClientId,
        msg: Message<ObjectId, OwnedFd>,
    ) -> Result<(), DispatchError> {
        let dh = DisplayHandle::from(handle.clone());
        let (resource, request) = I::parse_request(&dh, msg)?;
        let mut init = DataInit { handle: &dh, _marker: PhantomData };
        D::request(state, &Client::of(handle, client), &resource, request, &self.udata, &dh, &mut init);
        Ok(())
    }

    fn destroyed(self: Arc<Self>, handle: &Handle, state: &mut D, client: ClientId, object: ObjectId) {
        let dh = DisplayHandle::from(handle.clone());
        if let Ok(mut resource) = I::from_id(&dh, object) {
            resource.__set_object_data(self.clone());
            D::destroyed(state, client, &resource, &self.udata);
        }
    }
}

trait GlobalHandler<D>: Send + Sync {
    fn bind(&self, handle: &Handle, state: &mut D, client: ClientId, id: ObjectId);
}

struct GlobalData<I, G> {
    data: G,
    _marker: PhantomData<fn(I) -> I>,
}

impl<I, G, D> GlobalHandler<D> for GlobalData<I, G>
where
    I: Resource + 'static,
    G: Send + Sync + 'static,
    D: GlobalDispatch<I, G> + 'static,
{
    fn bind(&self, handle: &Handle, state: &mut D, client: ClientId, id: ObjectId) {
        let dh = DisplayHandle::from(handle.clone());
        if let Ok(resource) = I::from_id(&dh, id) {
            let mut init = DataInit { handle: &dh, _marker: PhantomData };
            D::bind(state, &dh, &Client::of(handle, client), New::wrap(resource), &self.data, &mut init);
        }
    }
}

/// One client of the display. The protocol error posted to it stays readable with
/// [`Client::error`] after it is gone, as long as a `Client` value of it is kept.
#[derive(Clone)]
pub struct Client {
    id: ClientId,
    /// Shared with the display's record of the client.
    _token: Arc<()>,
}

impl fmt::Debug for Client {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("Client").field("id", &self.id).finish()
    }
}

impl PartialEq for Client {
    fn eq(&self, other: &Client) -> bool {
        self.id == other.id
    }
}

impl Eq for Client {}

impl std::hash::Hash for Client {
    fn hash<H: std::hash::Hasher>(&self, state: &mut H) {
        self.id.hash(state)
    }
}

impl Client {
    fn of(handle: &Handle, id: ClientId) -> Client {
        let token = handle.lock().client_token(id);
        Client { id, _token: token }
    }

    /// The client's identity.
    pub fn id(&self) -> ClientId {
        self.id
    }

    /// Creates a resource of interface `I` in the server's id range, with user data
    /// and `D` as its request handler (for events that carry a new object).
    pub fn create_resource<I, U, D>(&self, dh: &DisplayHandle, version: u32, udata: U) -> Result<I, InvalidId>
    where
        I: Resource + 'static,
        U: Send + Sync + 'static,
        D: Dispatch<I, U> + 'static,
    {
        let id = self.create_object::<I>(dh, version)?;
        let resource = I::from_id(dh, id)?;
        let mut init = DataInit::<D> { handle: dh, _marker: PhantomData };
        Ok(init.init(New::wrap(resource), udata))
    }

    /// Creates a resource with user data but no request handler: requests to it are
    /// a protocol error. For programs that call `parse_request` themselves.
    pub fn create_resource_with_data<I, U>(&self, dh: &DisplayHandle, version: u32, udata: U) -> Result<I, InvalidId>
    where
        I: Resource + 'static,
        U: Send + Sync + 'static,
    {
        let id = self.create_object::<I>(dh, version)?;
        let data: Arc<dyn Any + Send + Sync> = Arc::new(ResourceData::<I, U>::new(udata));
        dh.handle.lock().entry_mut(&id)?.data = Some(data);
        I::from_id(dh, id)
    }

    /// Creates an object of interface `I` with neither user data nor handler and
    /// returns its id.
    pub fn create_object<I: Resource>(&self, dh: &DisplayHandle, version: u32) -> Result<ObjectId, InvalidId> {
        let mut state = dh.handle.lock();
        if state.closed {
            return Err(InvalidId);
        }
        state.create_object(self.id, None, I::interface(), version, Kind::Resource)
    }

    /// The object with protocol id `id`, as a resource of type `I`.
    pub fn object_from_protocol_id<I: Resource>(&self, dh: &DisplayHandle, id: u32) -> Result<I, InvalidId> {
        let oid = dh.handle.lock().object_id(self.id, id).ok_or(InvalidId)?;
        I::from_id(dh, oid)
    }

    /// The protocol error posted to this client, if any (also once it is gone).
    pub fn error(&self, dh: &DisplayHandle) -> Option<ProtocolError> {
        dh.handle.lock().errors.get(&self.id).map(|r| r.error.clone())
    }

    /// Sends `wl_display.error` about the display object and disconnects the client.
    pub fn kill(&self, dh: &DisplayHandle, code: u32, message: impl Into<String>) {
        dh.handle.lock().post_error(self.id, DISPLAY_ID, code, message.into());
    }
}

/// Cheap handle on the display, given to every handler.
#[derive(Clone, Debug)]
pub struct DisplayHandle {
    handle: Handle,
}

impl From<Handle> for DisplayHandle {
    fn from(handle: Handle) -> Self {
        DisplayHandle { handle }
    }
}

impl DisplayHandle {
    /// The untyped handle on the display's state.
    pub fn backend_handle(&self) -> &Handle {
        &self.handle
    }

    /// Encodes `evt` with the resource's `write_event`, checks it against the event's
    /// descriptor and queues it for the resource's client.
    pub fn send_event<R: Resource>(&self, resource: &R, evt: R::Event<'_>) -> Result<(), InvalidId> {
        let msg = resource.write_event(self, evt)?;
        let mut state = self.handle.lock();
        if msg.sender_id.is_null() && !state.closed {
            // The null id does not know its interface: the resource type does.
            let why = "the resource is inert (the null object)".to_owned();
            return Err(state.refuse((R::interface(), msg.opcode), "inert", why));
        }
        state.send_event(msg)
    }

    /// The protocol id, interface and version of the live object `id`.
    pub fn object_info(&self, id: ObjectId) -> Result<ObjectInfo, InvalidId> {
        let state = self.handle.lock();
        let e = state.entry(&id)?;
        Ok(ObjectInfo { id: id.protocol_id(), interface: e.interface, version: e.version })
    }

    /// The user data of the live object `id`, untyped; fails for an object without any.
    pub fn get_object_data(&self, id: ObjectId) -> Result<Arc<dyn Any + Send + Sync>, InvalidId> {
        self.handle.lock().entry(&id)?.data.clone().ok_or(InvalidId)
    }

    /// Removes an object as if it had been destroyed (a client-allocated id is
    /// released with `wl_display.delete_id`).
    pub fn destroy_object(&self, id: &ObjectId) -> Result<(), InvalidId> {
        let mut state = self.handle.lock();
        state.entry(id)?;
        state.destroy_object(id);
        Ok(())
    }

    /// Advertises a global of interface `I` at `version`; `D` binds it.
    pub fn create_global<D, I, G>(&self, version: u32, data: G) -> GlobalId
    where
        D: GlobalDispatch<I, G> + 'static,
        I: Resource + 'static,
        G: Send + Sync + 'static,
    {
        assert!(
            version >= 1 && version <= I::interface().version,
            "global {} at version {}, the interface has {}",
            I::interface().name,
            version,
            I::interface().version
        );
        let handler: Arc<dyn GlobalHandler<D>> = Arc::new(GlobalData::<I, G> { data, _marker: PhantomData });
        let mut state = self.handle.lock();
        let name = state.next_global;
        state.next_global += 1;
        state.globals.push(backend::GlobalEntry {
            name,
            interface: I::interface(),
            version,
            handler: Arc::new(handler),
        });
        let registries: Vec<ObjectId> = state
            .clients
            .iter()
            .flat_map(|(cid, c)| {
                c.objects.iter().filter(|(_, e)| e.kind == Kind::Registry).map(move |(id, e)| ObjectId {
                    id: *id,
                    serial: e.serial,
                    client: *cid,
                    interface: e.interface,
                })
            })
            .collect();
        for r in registries {
            let _ = state.queue(r.client, global_event(r.clone(), name, I::interface(), version));
        }
        GlobalId { name }
    }

    /// Adds a client connected on `stream`; the display's epoll set watches it from now on.
    pub fn insert_client(&self, stream: UnixStream) -> io::Result<Client> {
        let fd = stream.as_raw_fd();
        let conn = wire::Conn::new(stream)?;
        let mut st = self.handle.lock();
        let id = st.add_client(Transport::Socket(conn));
        if let Err(e) = st.poll.epoll.add(fd, id.0) {
            st.clients.remove(&id);
            return Err(e);
        }
        drop(st);
        Ok(Client::of(&self.handle, id))
    }

    /// Adds a client without a socket; its events are kept until `take_events`.
    pub fn create_memory_client(&self) -> Client {
        let id = self.handle.lock().add_client(Transport::Memory(Vec::new()));
        Client::of(&self.handle, id)
    }

    /// The events sent to an in-memory client since the last call, in order
    /// (file descriptors duplicated). Empty for a socket client.
    pub fn take_events(&self, client: &Client) -> Vec<Message<ObjectId, OwnedFd>> {
        let mut state = self.handle.lock();
        match state.clients.get_mut(&client.id).map(|c| &mut c.transport) {
            Some(Transport::Memory(events)) => std::mem::take(events),
            _ => Vec::new(),
        }
    }

    /// The client owning the live object `id`.
    pub fn get_client(&self, id: ObjectId) -> Result<Client, InvalidId> {
        let state = self.handle.lock();
        state.entry(&id)?;
        Ok(Client { id: id.client_id(), _token: state.client_token(id.client_id()) })
    }

    /// Clients connected now.
    pub fn clients(&self) -> Vec<Client> {
        let state = self.handle.lock();
        state.clients.iter().map(|(&id, c)| Client { id, _token: c.token.clone() }).collect()
    }
}

fn global_event(registry: ObjectId, name: u32, iface: &'static Interface, version: u32) -> Message<ObjectId, OwnedFd> {
    let mut args = backend::smallvec::SmallVec::new();
    args.push(Argument::Uint(name));
    args.push(Argument::Str(Some(Box::new(std::ffi::CString::new(iface.name).unwrap()))));
    args.push(Argument::Uint(version));
    Message { sender_id: registry, opcode: 0, args }
}

/// The display: owns the state of every client; `D` is the compositor's state.
pub struct Display<D: 'static> {
    handle: Handle,
    serial: u32,
    /// Sockets the display accepts clients from itself, and whether accepting is
    /// paused (the process ran out of descriptors).
    listeners: Vec<(ListeningSocket, bool)>,
    burials: VecDeque<Burial>,
    _marker: PhantomData<fn(&mut D)>,
}

impl<D: 'static> Default for Display<D> {
    fn default() -> Self {
        Self::new()
    }
}

impl<D: 'static> Display<D> {
    /// A display with no clients and no globals.
    ///
    /// # Panics
    ///
    /// When the process cannot make the display's epoll set (it is out of descriptors).
    pub fn new() -> Display<D> {
        let inner = Arc::new(Inner { state: Mutex::new(State::new()) });
        Display { handle: Handle { inner }, serial: 0, listeners: Vec::new(), burials: VecDeque::new(), _marker: PhantomData }
    }

    /// A handle on the display, for adding globals and clients and for sending events.
    pub fn handle(&self) -> DisplayHandle {
        DisplayHandle { handle: self.handle.clone() }
    }

    /// Reads what the socket clients sent, checks every request and dispatches it,
    /// without blocking; accepts the clients waiting on the listeners given to
    /// [`Display::add_listener`]. Only clients that need it are visited: those whose
    /// socket the epoll set reports readable (or hung up), those with requests left
    /// buffered by the previous call, and those with an error to deliver; an idle
    /// client costs no read. A client that sent a malformed request gets
    /// `wl_display.error` and is disconnected; so is one that sent more file
    /// descriptors than its requests take (or than the process can receive), one that
    /// leaves its events unread (see [`Display::set_event_limits`]), and a client that
    /// hung up, once the requests it sent before are handled. The connection of a
    /// client that is gone stays open, reading nothing, while its socket takes the last
    /// of its events (the error, the answers to those requests). Clients take turns in
    /// the order they connected; in one call each has at most 64 requests dispatched
    /// and 16 KiB read, and the handlers of at most [`MAX_BURIALS_PER_PASS`] objects of
    /// clients that left are told of their end, so that one client delays the others
    /// by a bounded amount of work; what is left waits for the next call, and the
    /// display's descriptor stays readable meanwhile.
    /// Returns the number of requests dispatched.
    pub fn dispatch_clients(&mut self, state: &mut D) -> io::Result<usize> {
        let mut ready = Vec::new();
        let due = {
            let mut st = self.handle.lock();
            st.poll.epoll.ready(&mut ready)?;
            st.poll.take_due()
        };
        let mut visits: BTreeMap<ClientId, bool> = due.into_iter().map(|id| (id, false)).collect();
        for (tag, events) in ready {
            if tag == backend::FLAG_TAG {
                continue;
            }
            if tag & backend::LISTENER_TAG != 0 {
                self.accept_clients((tag & !backend::LISTENER_TAG) as usize);
            } else if self.handle.lock().flush_closing(ClientId(tag)) {
                self.resume_listeners();
            } else if events & (sys::EPOLLIN | sys::EPOLLHUP | sys::EPOLLERR) != 0 {
                visits.insert(ClientId(tag), true);
            }
        }
        let mut count = 0;
        for (id, readable) in visits {
            count += self.serve_client(state, id, readable);
        }
        self.bury_departed(state);
        self.handle.lock().prune_errors();
        Ok(count)
    }

    /// Sets the most bytes of events that may wait for one client (4 MiB unless set)
    /// and for all clients together (64 MiB unless set). A client past the first, or
    /// the one with the most waiting when all are past the second, is dropped: the
    /// events it has not begun to receive are cut, and it gets `wl_display.error`
    /// (`no_memory`) next, which is written as its socket takes it.
    pub fn set_event_limits(&mut self, per_client: usize, total: usize) {
        self.handle.lock().max_queued = (per_client, total);
    }

    /// The bytes of events waiting for the socket clients, those of connections still
    /// closing included.
    pub fn queued_bytes(&self) -> usize {
        self.handle.lock().queued
    }

    /// Handles what one client sent, reading from its socket (when `readable`) within
    /// the budget of a pass; removes it when it is done for. Gives the requests handled.
    fn serve_client(&mut self, state: &mut D, id: ClientId, mut readable: bool) -> usize {
        let mut count = 0;
        let mut hung_up = false;
        let mut bytes_left = wire::READ_BUDGET;
        let mut requests_left = MAX_REQUESTS_PER_PASS;
        loop {
            count += self.handle_requests(state, id, &mut requests_left);
            let gone = self.handle.lock().clients.get(&id).is_none_or(|c| c.dead);
            if gone || requests_left == 0 || bytes_left == 0 || hung_up || !readable {
                break;
            }
            let read = {
                let mut st = self.handle.lock();
                let st = &mut *st;
                match st.clients.get_mut(&id) {
                    Some(ClientState { transport: Transport::Socket(conn), dead: false, .. }) => {
                        st.poll.reads += 1;
                        conn.read()
                    }
                    _ => wire::ReadOutcome::Empty,
                }
            };
            match read {
                wire::ReadOutcome::FdsLost => {
                    let message = "the server has no room for the file descriptors sent".to_string();
                    self.handle.lock().post_error(id, DISPLAY_ID, display_error::NO_MEMORY, message);
                }
                wire::ReadOutcome::Read(n) => {
                    bytes_left = bytes_left.saturating_sub(n);
                    // The socket had no more then; the epoll set tells of what comes.
                    readable = n == wire::READ_CHUNK;
                }
                wire::ReadOutcome::Closed => hung_up = true,
                // What is buffered is handled already.
                wire::ReadOutcome::Empty => break,
            }
        }
        let mut guard = self.handle.lock();
        let st = &mut *guard;
        let remove = match st.clients.get_mut(&id) {
            Some(ClientState { transport: Transport::Socket(conn), dead, .. }) => {
                // A client that hung up is removed once its last complete requests
                // are handled; one with requests left over is visited again.
                let left = conn.has_request();
                if !*dead && left {
                    st.poll.mark_due(id);
                }
                (hung_up && !left) || *dead
            }
            _ => false,
        };
        drop(guard);
        if remove {
            self.remove_client(id);
        }
        count
    }

    /// Gives the display a socket to accept clients from: its descriptor joins the
    /// display's epoll set, and [`Display::dispatch_clients`] accepts every client
    /// waiting on it. When the process runs out of descriptors, accepting pauses until a
    /// client leaves (the clients waiting stay in the socket's queue). A program that
    /// wants to see, count or refuse new clients accepts them itself instead, polling the
    /// socket beside the display (see [`ListeningSocket::accept`]).
    pub fn add_listener(&mut self, listener: ListeningSocket) -> io::Result<()> {
        let tag = backend::LISTENER_TAG | self.listeners.len() as u64;
        self.handle.lock().poll.epoll.add(listener.as_raw_fd(), tag)?;
        self.listeners.push((listener, false));
        Ok(())
    }

    fn accept_clients(&mut self, index: usize) {
        let dh = self.handle();
        let Some((listener, paused)) = self.listeners.get_mut(index) else { return };
        loop {
            match listener.accept() {
                Ok(Some(stream)) => {
                    // A client the epoll set cannot take is let go.
                    let _ = dh.insert_client(stream);
                }
                Ok(None) => return,
                Err(e) if matches!(e.raw_os_error(), Some(sys::EMFILE | sys::ENFILE)) => {
                    let tag = backend::LISTENER_TAG | index as u64;
                    *paused = dh.handle.lock().poll.epoll.watch(listener.as_raw_fd(), 0, tag).is_ok();
                    return;
                }
                // The client gave up before it was accepted, or the like.
                Err(_) => return,
            }
        }
    }

    /// Takes up accepting on the listeners paused for want of descriptors.
    fn resume_listeners(&mut self) {
        let st = self.handle.lock();
        for (index, (listener, paused)) in self.listeners.iter_mut().enumerate() {
            if *paused {
                let tag = backend::LISTENER_TAG | index as u64;
                *paused = st.poll.epoll.watch(listener.as_raw_fd(), sys::EPOLLIN, tag).is_err();
            }
        }
    }

    /// How many reads (`recvmsg` calls) the display has made on client sockets: with
    /// idle clients, it stays where it is.
    pub fn socket_reads(&self) -> u64 {
        self.handle.lock().poll.reads
    }

    /// Handles the complete requests that a client's buffer holds, as many as
    /// `requests_left` allows (counting them off), then, when none is left buffered,
    /// checks that no more file descriptors are left over than a request still arriving
    /// can carry.
    fn handle_requests(&mut self, state: &mut D, id: ClientId, requests_left: &mut usize) -> usize {
        let mut count = 0;
        let mut all_handled = false;
        while *requests_left > 0 {
            let next = self.handle.lock().next_request(id);
            match next {
                Ok(Some(incoming)) => {
                    self.handle_request(state, incoming);
                    count += 1;
                    *requests_left -= 1;
                }
                Ok(None) => {
                    all_handled = true;
                    break;
                }
                Err((object, code, message)) => {
                    self.handle.lock().post_error(id, object, code, message);
                    break;
                }
            }
            self.bury(state, id);
        }
        self.bury(state, id);
        if all_handled {
            self.handle.lock().check_parked(id);
        }
        count
    }

    /// Writes the queued events of every socket client. A client whose socket takes
    /// them only in part is watched for room to write: the display's descriptor becomes
    /// readable when there is, for the next call.
    pub fn flush_clients(&mut self) -> io::Result<()> {
        let mut st = self.handle.lock();
        let st = &mut *st;
        for (id, c) in st.clients.iter_mut() {
            if let Transport::Socket(conn) = &mut c.transport {
                if conn.outgoing() == 0 && !conn.watching_out {
                    continue;
                }
                if backend::flush_counted(&mut st.queued, conn).is_err() {
                    c.dead = true;
                    st.poll.mark_due(*id);
                    continue;
                }
                let blocked = conn.outgoing() > 0;
                if blocked != conn.watching_out {
                    let events = sys::EPOLLIN | if blocked { sys::EPOLLOUT } else { 0 };
                    let fd = conn.incoming.stream().as_raw_fd();
                    if st.poll.epoll.watch(fd, events, id.0).is_ok() {
                        conn.watching_out = blocked;
                    }
                }
            }
        }
        Ok(())
    }

    /// Waits until the display's descriptor (see [`AsFd`]) or `listener`, when given,
    /// is readable, or `timeout` passes: at once while a client has requests or an
    /// error left for the next [`Display::dispatch_clients`].
    pub fn wait(&self, listener: Option<&ListeningSocket>, timeout: Option<Duration>) -> io::Result<()> {
        let mut fds = vec![self.handle.lock().poll.epoll.fd().as_raw_fd()];
        fds.extend(listener.map(|l| l.as_raw_fd()));
        let ms = match timeout {
            Some(t) => t.as_millis().min(i32::MAX as u128) as i32,
            None => -1,
        };
        kestrow_backend::ffi::wait_any_readable(&fds, ms).map(|_| ())
    }

    fn next_serial(&mut self) -> u32 {
        self.serial = self.serial.wrapping_add(1);
        self.serial
    }

    fn handle_request(&mut self, state: &mut D, incoming: Incoming) {
        let Incoming { client, kind, msg, is_destructor, created, dispatcher } = incoming;
        backend::trace_message(false, &msg);
        let sender = msg.sender_id.clone();
        let made_by = match sender.interface.requests.get(msg.opcode as usize) {
            Some(desc) if !created.is_empty() => format!("{}.{}", sender.interface.name, desc.name),
            _ => String::new(),
        };
        match kind {
            Kind::Display => self.handle_display_request(client, msg),
            Kind::Registry => self.handle_bind(state, client, msg),
            Kind::Callback => {}
            Kind::Resource => {
                match handler_of::<D>(dispatcher.as_ref()) {
                    Some(h) => {
                        if let Err(DispatchError::BadMessage { interface, opcode, .. }) =
                            h.request(&self.handle, state, client, msg)
                        {
                            self.handle.lock().post_error(
                                client,
                                sender.protocol_id(),
                                display_error::INVALID_METHOD,
                                format!("invalid arguments for {}@{} opcode {}", interface, sender.protocol_id(), opcode),
                            );
                        }
                    }
                    None => self.handle.lock().post_error(
                        client,
                        sender.protocol_id(),
                        display_error::IMPLEMENTATION,
                        format!("{} has no request handler", sender),
                    ),
                }
            }
        }
        let mut st = self.handle.lock();
        if is_destructor {
            st.destroy_object(&sender);
        }
        for id in created {
            st.check_initialised(client, id, &made_by, "Dispatch::request");
        }
    }

    fn handle_display_request(&mut self, client: ClientId, msg: Message<ObjectId, OwnedFd>) {
        let serial = self.next_serial();
        let mut st = self.handle.lock();
        let new_id = match msg.args.into_iter().next() {
            Some(Argument::NewId(id)) => id,
            _ => return,
        };
        match msg.opcode {
            0 => {
                let mut args = backend::smallvec::SmallVec::new();
                args.push(Argument::<ObjectId, OwnedFd>::Uint(serial));
                let _ = st.queue(client, Message { sender_id: new_id.clone(), opcode: 0, args });
                st.destroy_object(&new_id);
            }
            _ => {
                let globals: Vec<_> = st.globals.iter().map(|g| (g.name, g.interface, g.version)).collect();
                for (name, iface, version) in globals {
                    let _ = st.queue(client, global_event(new_id.clone(), name, iface, version));
                }
            }
        }
    }

    fn handle_bind(&mut self, state: &mut D, client: ClientId, msg: Message<ObjectId, OwnedFd>) {
        let registry = msg.sender_id.protocol_id();
        let mut args = msg.args.into_iter();
        let (Some(Argument::Uint(name)), Some(Argument::Str(Some(iface))), Some(Argument::Uint(version)), Some(Argument::NewId(id))) =
            (args.next(), args.next(), args.next(), args.next())
        else {
            return;
        };
        let iface = iface.to_string_lossy().into_owned();
        let mut st = self.handle.lock();
        let Some(global) = st.globals.iter().find(|g| g.name == name) else {
            st.post_error(client, registry, display_error::INVALID_OBJECT, format!("invalid global {} ({})", iface, name));
            return;
        };
        if global.interface.name != iface {
            let msg = format!("invalid interface for global {}: have {}, wanted {}", name, iface, global.interface.name);
            st.post_error(client, registry, display_error::INVALID_OBJECT, msg);
            return;
        }
        if version == 0 || version > global.version {
            let msg = format!("invalid version for global {} ({}): have {}, wanted {}", iface, name, global.version, version);
            st.post_error(client, registry, display_error::INVALID_OBJECT, msg);
            return;
        }
        let interface = global.interface;
        let handler = global.handler.downcast_ref::<Arc<dyn GlobalHandler<D>>>().cloned();
        let Ok(oid) = st.create_object(client, Some(id.protocol_id()), interface, version, Kind::Resource) else {
            return;
        };
        drop(st);
        if let Some(h) = handler {
            h.bind(&self.handle, state, client, oid);
        }
        self.handle.lock().check_initialised(client, id.protocol_id(), "wl_registry.bind", "GlobalDispatch::bind");
    }

    /// Calls `destroyed` for the objects the client lost.
    fn bury(&mut self, state: &mut D, client: ClientId) {
        loop {
            let dead = {
                let mut st = self.handle.lock();
                match st.clients.get_mut(&client) {
                    Some(c) => std::mem::take(&mut c.graveyard),
                    None => return,
                }
            };
            if dead.is_empty() {
                return;
            }
            for d in dead {
                self.tell_destroyed(state, client, d);
            }
        }
    }

    /// Removes a client: its connection closes once the socket has taken its last
    /// events, and its objects are told of their end from this pass on, a batch a pass.
    fn remove_client(&mut self, client: ClientId) {
        let removed = {
            let mut st = self.handle.lock();
            let removed = st.clients.remove(&client);
            if let Some(c) = removed {
                st.parked_fds -= c.parked;
                let ClientState { objects, graveyard, transport, .. } = c;
                if let Transport::Socket(conn) = transport {
                    st.linger(client, conn);
                }
                Some((objects, graveyard))
            } else {
                None
            }
        };
        let Some((objects, graveyard)) = removed else { return };
        self.resume_listeners();
        let capacity = objects.capacity();
        self.burials.push_back(Burial { client, dead: graveyard.into_iter(), capacity, objects: objects.into_iter() });
    }

    /// Tells the handlers of departed clients' objects of their end, as many as a pass
    /// allows; the display's descriptor stays readable while some are left.
    fn bury_departed(&mut self, state: &mut D) {
        let mut budget = MAX_BURIALS_PER_PASS;
        while budget > 0 {
            let Some(burial) = self.burials.front_mut() else { break };
            let client = burial.client;
            match burial.next() {
                Some(dead) => {
                    self.tell_destroyed(state, client, dead);
                    budget -= 1;
                }
                None => {
                    // Unmapping the table of a million objects takes longer than telling a
                    // batch of them: that is done aside (or here, if no thread can be made).
                    let burial = self.burials.pop_front();
                    if burial.as_ref().is_some_and(|b| b.capacity > MAX_BURIALS_PER_PASS * 64) {
                        let _ = std::thread::Builder::new().spawn(move || drop(burial));
                    }
                }
            }
        }
        if !self.burials.is_empty() {
            self.handle.lock().poll.wake();
        }
    }

    /// Tells the handler of an object that is gone, when it has one.
    fn tell_destroyed(&self, state: &mut D, client: ClientId, dead: Dead) {
        if let Some(h) = handler_of::<D>(dead.dispatcher.as_ref()) {
            h.destroyed(&self.handle, state, client, dead.id);
        }
    }
}

/// The request handler that `DataInit::init` stored, untyped, beside an object.
fn handler_of<D: 'static>(dispatcher: Option<&Arc<dyn Any + Send + Sync>>) -> Option<Arc<dyn ObjectData<D>>> {
    dispatcher?.downcast_ref::<Arc<dyn ObjectData<D>>>().cloned()
}

/// The display's epoll set: readable when a client or a listener needs the display's
/// attention, that is when [`Display::dispatch_clients`] has work (or a client can take
/// the events [`Display::flush_clients`] could not write). Poll it in the program's own
/// event loop, beside its other descriptors.
impl<D: 'static> AsFd for Display<D> {
    fn as_fd(&self) -> BorrowedFd<'_> {
        let fd = self.handle.lock().poll.epoll.fd().as_raw_fd();
        // SAFETY: the epoll descriptor lives as long as the display's state, which this
        // display keeps alive at least as long as the borrow of `self`.
        unsafe { BorrowedFd::borrow_raw(fd) }
    }
}

impl<D: 'static> Drop for Display<D> {
    fn drop(&mut self) {
        let (clients, globals) = {
            let mut st = self.handle.lock();
            st.closed = true;
            (std::mem::take(&mut st.clients), std::mem::take(&mut st.globals))
        };
        // User data may run code of its own when dropped; the lock is free by then.
        drop(clients);
        drop(globals);
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn the_error_of_a_gone_client_is_kept_while_a_client_value_is() {
        let mut display: Display<()> = Display::new();
        let dh = display.handle();
        let (ours, _theirs) = UnixStream::pair().unwrap();
        let client = dh.insert_client(ours).unwrap();
        client.kill(&dh, display_error::IMPLEMENTATION, "bye");
        display.dispatch_clients(&mut ()).unwrap();
        assert!(dh.clients().is_empty());
        assert_eq!(client.error(&dh).map(|e| e.message), Some("bye".to_string()));
        drop(client);
        display.dispatch_clients(&mut ()).unwrap();
        assert!(dh.handle.lock().errors.is_empty());
    }
}
