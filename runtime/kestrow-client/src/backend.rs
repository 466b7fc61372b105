//! Object bookkeeping of a client connection and the transport below it.
//!
//! The [`Backend`] owns the table of protocol objects (interface, version, user data,
//! liveness) and a transport: a Unix socket speaking the Wayland wire protocol, an
//! in-memory log used by tests, or (feature `system-lib`) libwayland-client. Generated
//! code reaches it through [`crate::Connection`]. This file holds the table and sending;
//! reading the socket is in `read`, the `WAYLAND_DEBUG` trace in `tracing`.

use std::any::Any;
use std::collections::{HashMap, HashSet};
use std::fmt;
use std::hash::{Hash, Hasher};
use std::os::unix::io::{AsRawFd, BorrowedFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::sync::{Arc, Mutex};
use std::time::{Duration, Instant};

#[cfg(feature = "system-lib")]
pub use crate::libwayland::{wl_display, wl_proxy};
pub use kestrow_backend::core_interfaces::{DISPLAY_ID, SERVER_ID_START};
pub use kestrow_backend::protocol::{InvalidId, ObjectInfo};
pub use kestrow_backend::{protocol, smallvec};

mod read;
mod tracing;
pub(crate) use read::wait_ms;
use read::Readers;
use tracing::trace_sent;

use kestrow_backend::core_interfaces::{display_error, WL_DISPLAY};
use kestrow_backend::socket::{BufferedSocket, SendError};
use kestrow_backend::trace::{self, TraceArg, TraceSide};
use kestrow_backend::wire::{self, Header, WireError, WireId};

use crate::error::{ProtocolError, RequestError, WaylandError};
use protocol::{
    AllowNull, Argument, ArgumentType, Interface, Message, MessageDesc, ANONYMOUS_INTERFACE,
};

/// Identity of one protocol object of a connection.
///
/// Two ids are equal when they name the same object; an id freed by the compositor and
/// reused for a new object gives a different `ObjectId`.
#[derive(Clone)]
pub struct ObjectId {
    id: u32,
    serial: u32,
    interface: &'static Interface,
    /// The C library's proxy of the object, on the system backend.
    #[cfg_attr(not(feature = "system-lib"), allow(dead_code))]
    pub(crate) proxy: Option<Arc<ProxyCell>>,
}

/// Where the system backend keeps an object's `wl_proxy`, shared by the object's entry and
/// every id of it, so that the pointer is cleared for all of them when the proxy goes.
#[derive(Debug, Default)]
#[cfg_attr(not(feature = "system-lib"), allow(dead_code))]
pub(crate) struct ProxyCell(pub(crate) std::sync::atomic::AtomicPtr<std::ffi::c_void>);

impl ObjectId {
    /// The null id, which names no object.
    pub fn null() -> ObjectId {
        ObjectId {
            id: 0,
            serial: 0,
            interface: &ANONYMOUS_INTERFACE,
            proxy: None,
        }
    }

    /// True for the null id.
    pub fn is_null(&self) -> bool {
        self.id == 0
    }

    /// The interface of the object (the anonymous interface for the null id).
    pub fn interface(&self) -> &'static Interface {
        self.interface
    }

    /// The number that names the object on the wire (0 for the null id).
    pub fn protocol_id(&self) -> u32 {
        self.id
    }

    /// The id of a proxy that C code made, before it joins the object table: serial 0,
    /// which no object of the table has but an adopted one.
    #[cfg(feature = "system-lib")]
    pub(crate) fn foreign(
        id: u32,
        interface: &'static Interface,
        ptr: *mut std::ffi::c_void,
    ) -> ObjectId {
        ObjectId {
            id,
            serial: 0,
            interface,
            proxy: Some(Arc::new(ProxyCell(std::sync::atomic::AtomicPtr::new(ptr)))),
        }
    }

    #[cfg(feature = "system-lib")]
    pub(crate) fn is_foreign(&self) -> bool {
        self.serial == 0 && self.id != 0
    }
}

impl WireId for ObjectId {
    fn wire_id(&self) -> u32 {
        self.id
    }
}

impl PartialEq for ObjectId {
    fn eq(&self, other: &ObjectId) -> bool {
        self.id == other.id && self.serial == other.serial
    }
}

impl Eq for ObjectId {}

impl Hash for ObjectId {
    fn hash<H: Hasher>(&self, state: &mut H) {
        self.id.hash(state);
        self.serial.hash(state);
    }
}

impl fmt::Debug for ObjectId {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        fmt::Display::fmt(self, f)
    }
}

impl fmt::Display for ObjectId {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{}@{}", self.interface.name, self.id)
    }
}

/// What the runtime keeps per object: where its events go, and the user's data.
pub trait ObjectData: Send + Sync + 'static {
    /// Takes one event of the object.
    fn event(self: Arc<Self>, backend: &Backend, msg: Message<ObjectId, OwnedFd>);

    /// The data of an object that the compositor creates with event `opcode` of this object.
    fn event_created_child(&self, opcode: u16) -> Arc<dyn ObjectData> {
        let _ = opcode;
        Arc::new(IgnoreData)
    }

    /// Called once the object is destroyed.
    fn destroyed(&self, object_id: ObjectId) {
        let _ = object_id;
    }

    /// The user data, for downcasting.
    fn data_as_any(&self) -> &dyn Any;

    /// Debug rendering of this data.
    fn debug(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("ObjectData { .. }")
    }
}

impl fmt::Debug for dyn ObjectData {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        self.debug(f)
    }
}

/// Object data that drops every event; used where nobody asked for events.
#[derive(Debug, Clone, Copy, Default)]
pub struct IgnoreData;

impl ObjectData for IgnoreData {
    fn event(self: Arc<Self>, _backend: &Backend, _msg: Message<ObjectId, OwnedFd>) {}
    fn data_as_any(&self) -> &dyn Any {
        self
    }
}

pub(crate) struct Entry {
    interface: &'static Interface,
    version: u32,
    pub(crate) serial: u32,
    data: Option<Arc<dyn ObjectData>>,
    /// Destroyed on this side; the id stays reserved until the compositor releases it.
    dead: bool,
    /// The compositor released the id while the object was still alive here.
    id_released: bool,
    pub(crate) proxy: Option<Arc<ProxyCell>>,
}

pub(crate) enum Transport {
    /// Requests are recorded; events are injected by hand.
    Memory {
        sent: Vec<Message<ObjectId, OwnedFd>>,
    },
    /// The Wayland wire protocol over a Unix socket.
    Socket(BufferedSocket),
    /// libwayland-client carries the messages; its display is in [`Inner::sys`].
    #[cfg(feature = "system-lib")]
    System,
}

pub(crate) struct State {
    pub(crate) objects: HashMap<u32, Entry>,
    free_ids: Vec<u32>,
    next_id: u32,
    next_serial: u32,
    pub(crate) transport: Transport,
    pub(crate) error: Option<WaylandError>,
    /// The refused requests reported on standard error so far: request and kind.
    reported: HashSet<(String, std::mem::Discriminant<RequestError>)>,
    /// Trace lines of events read, written once the messages read are taken.
    trace_held: Vec<String>,
}

/// An event ready for delivery to its object's data, taken out of the lock first.
pub(crate) struct Delivery {
    data: Arc<dyn ObjectData>,
    msg: Message<ObjectId, OwnedFd>,
    /// Set when the event destroyed its object.
    destroyed: Option<(Arc<dyn ObjectData>, ObjectId)>,
}

impl Delivery {
    pub(crate) fn deliver(self, backend: &Backend) {
        self.data.event(backend, self.msg);
        if let Some((data, id)) = self.destroyed {
            data.destroyed(id);
        }
    }
}

pub(crate) struct Inner {
    pub(crate) state: Mutex<State>,
    /// Events filed in the program's queues and not dispatched yet.
    pub(crate) pending: Arc<std::sync::atomic::AtomicUsize>,
    /// The socket's descriptor, which lives as long as this; in memory, one end of a
    /// socket pair that never becomes readable.
    pub(crate) poll_fd: std::os::unix::io::RawFd,
    _idle_pair: Option<(UnixStream, UnixStream)>,
    /// The prepared reads of the Rust backend (libwayland counts its own).
    readers: Readers,
    #[cfg(feature = "system-lib")]
    pub(crate) sys: Option<crate::sys::SysDisplay>,
}

/// Shared handle on a connection's objects and transport.
#[derive(Clone)]
pub struct Backend {
    pub(crate) inner: Arc<Inner>,
}

/// Weak form of [`Backend`], kept by proxies.
#[derive(Clone)]
pub struct WeakBackend {
    inner: std::sync::Weak<Inner>,
}

impl fmt::Debug for Backend {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("Backend { .. }")
    }
}

impl fmt::Debug for WeakBackend {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("WeakBackend { .. }")
    }
}

impl PartialEq for Backend {
    fn eq(&self, other: &Backend) -> bool {
        Arc::ptr_eq(&self.inner, &other.inner)
    }
}

impl Eq for Backend {}

impl WeakBackend {
    /// The backend, while the connection exists.
    pub fn upgrade(&self) -> Option<Backend> {
        self.inner.upgrade().map(|inner| Backend { inner })
    }
}

fn wire_error(code: u32, object_id: u32, object_interface: &str, message: String) -> WaylandError {
    WaylandError::Protocol(ProtocolError {
        code,
        object_id,
        object_interface: object_interface.to_owned(),
        message,
    })
}

impl State {
    fn new(transport: Transport) -> State {
        let mut state = State {
            objects: HashMap::new(),
            free_ids: Vec::new(),
            next_id: 1,
            next_serial: 1,
            transport,
            error: None,
            reported: HashSet::new(),
            trace_held: Vec::new(),
        };
        let id = state.allocate_id();
        debug_assert_eq!(id, DISPLAY_ID);
        state.insert(id, &WL_DISPLAY, 1, None);
        state
    }

    fn allocate_id(&mut self) -> u32 {
        if let Some(id) = self.free_ids.pop() {
            return id;
        }
        let id = self.next_id;
        self.next_id += 1;
        id
    }

    pub(crate) fn insert(
        &mut self,
        id: u32,
        interface: &'static Interface,
        version: u32,
        data: Option<Arc<dyn ObjectData>>,
    ) -> ObjectId {
        let serial = self.next_serial;
        self.next_serial = self.next_serial.wrapping_add(1).max(1);
        // libwayland keeps the ids of the system backend: an object it destroyed is gone
        // here at once.
        let system = self.is_system();
        let proxy = system.then(|| Arc::new(ProxyCell::default()));
        self.objects.insert(
            id,
            Entry {
                interface,
                version,
                serial,
                data,
                dead: false,
                id_released: system,
                proxy: proxy.clone(),
            },
        );
        ObjectId {
            id,
            serial,
            interface,
            proxy,
        }
    }

    pub(crate) fn is_system(&self) -> bool {
        #[cfg(feature = "system-lib")]
        if matches!(self.transport, Transport::System) {
            return true;
        }
        false
    }

    fn live(&self, id: &ObjectId) -> Result<&Entry, InvalidId> {
        match self.objects.get(&id.id) {
            Some(e) if e.serial == id.serial && !e.dead && !id.is_null() => Ok(e),
            _ => Err(InvalidId),
        }
    }

    pub(crate) fn id_of(&self, id: u32) -> Option<ObjectId> {
        self.objects.get(&id).map(|e| ObjectId {
            id,
            serial: e.serial,
            interface: e.interface,
            proxy: e.proxy.clone(),
        })
    }

    /// Marks the object destroyed on this side; frees its id when nothing else holds it.
    fn destroy(&mut self, id: u32) -> Option<(Arc<dyn ObjectData>, ObjectId)> {
        let oid = self.id_of(id)?;
        let entry = self.objects.get_mut(&id)?;
        if entry.dead {
            return None;
        }
        entry.dead = true;
        let data = entry.data.take();
        if entry.id_released {
            self.objects.remove(&id);
            if id < SERVER_ID_START && !self.is_system() {
                self.free_ids.push(id);
            }
        }
        data.map(|d| (d, oid))
    }

    /// Writes a refused request's reason on standard error, the first time that this
    /// request is refused for this kind of reason; gives the reason back.
    pub(crate) fn refuse(&mut self, error: RequestError) -> RequestError {
        let request = match &error {
            RequestError::Inert { request, .. }
            | RequestError::DeadObject { request, .. }
            | RequestError::Version { request, .. }
            | RequestError::TooNew { request, .. }
            | RequestError::BadArgument { request, .. } => request.clone(),
            RequestError::Connection(_) => return error,
        };
        if self
            .reported
            .insert((request, std::mem::discriminant(&error)))
        {
            eprintln!("kestrow_client: {}", error);
        }
        error
    }

    pub(crate) fn fail(&mut self, error: WaylandError) -> WaylandError {
        if self.error.is_none() {
            self.error = Some(error.clone());
        }
        error
    }

    /// Looks up what an incoming message must look like.
    pub(crate) fn incoming_desc(
        &mut self,
        sender: u32,
        opcode: u16,
    ) -> Result<&'static MessageDesc, WaylandError> {
        let interface = match self.objects.get(&sender) {
            Some(e) => e.interface,
            None => {
                let e = wire_error(
                    display_error::INVALID_OBJECT,
                    sender,
                    "unknown",
                    format!("event for unknown object {}", sender),
                );
                return Err(self.fail(e));
            }
        };
        match interface.events.get(opcode as usize) {
            Some(desc) => Ok(desc),
            None => {
                let e = wire_error(
                    display_error::INVALID_METHOD,
                    sender,
                    interface.name,
                    format!(
                        "invalid event opcode {} for {}@{}",
                        opcode, interface.name, sender
                    ),
                );
                Err(self.fail(e))
            }
        }
    }

    /// Checks a message that did not come through the decoder (an injected one) against
    /// its descriptor, as decoding would have.
    fn check_signature(
        &mut self,
        desc: &MessageDesc,
        msg: &Message<u32, OwnedFd>,
    ) -> Result<(), WaylandError> {
        let fits = |(arg, ty): (&Argument<u32, OwnedFd>, &ArgumentType)| {
            arg.is_of_kind(ty)
                && match (arg, ty) {
                    (Argument::Str(s), ArgumentType::Str(n)) => s.is_some() || *n == AllowNull::Yes,
                    (Argument::Object(o), ArgumentType::Object(n)) => {
                        *o != 0 || *n == AllowNull::Yes
                    }
                    _ => true,
                }
        };
        let why = if msg.args.len() != desc.signature.len() {
            "has the wrong number of arguments"
        } else if !msg.args.iter().zip(desc.signature).all(fits) {
            "has an argument that does not fit its signature"
        } else {
            return Ok(());
        };
        let interface = self.objects[&msg.sender_id].interface.name;
        let e = wire_error(
            display_error::INVALID_METHOD,
            msg.sender_id,
            interface,
            format!("{}.{} {}", interface, desc.name, why),
        );
        Err(self.fail(e))
    }

    /// Takes one incoming message that fits `desc`, the descriptor of its sender's event:
    /// handles what the runtime handles itself (errors, id release), creates objects for
    /// its new ids, and gives back what remains to deliver.
    pub(crate) fn accept_incoming(
        &mut self,
        desc: &MessageDesc,
        msg: Message<u32, OwnedFd>,
    ) -> Result<Option<Delivery>, WaylandError> {
        let entry = &self.objects[&msg.sender_id];
        let (interface, version, dead) = (entry.interface, entry.version, entry.dead);
        if msg.sender_id == DISPLAY_ID && !dead {
            return self.display_event(msg).map(|()| None);
        }
        let sender = ObjectId {
            id: msg.sender_id,
            serial: entry.serial,
            interface,
            proxy: entry.proxy.clone(),
        };
        let parent_data = entry.data.clone();
        // New objects made by the compositor exist from this message on, even when the
        // parent is already gone here (their ids must stay reserved).
        let new_ids = msg.args.iter().filter_map(|arg| match arg {
            Argument::NewId(id) => Some(*id),
            _ => None,
        });
        for (i, id) in new_ids.enumerate() {
            let in_use = self.objects.get(&id).is_some_and(|e| !e.dead);
            if id < SERVER_ID_START || in_use {
                let why = if id < SERVER_ID_START {
                    "is not in the compositor's range"
                } else {
                    "is already in use"
                };
                let e = wire_error(
                    display_error::INVALID_METHOD,
                    msg.sender_id,
                    interface.name,
                    format!("new id {} of {}.{} {}", id, interface.name, desc.name, why),
                );
                return Err(self.fail(e));
            }
            let child_interface = if i == 0 {
                desc.child_interface.unwrap_or(&ANONYMOUS_INTERFACE)
            } else {
                &ANONYMOUS_INTERFACE
            };
            let data = parent_data
                .as_ref()
                .map(|d| d.event_created_child(msg.opcode));
            self.insert(id, child_interface, version, data);
        }
        if dead {
            return Ok(None);
        }
        let destroyed = if desc.is_destructor {
            self.destroy(msg.sender_id)
        } else {
            None
        };
        Ok(parent_data.map(|data| {
            let msg = msg.map_id(|id| {
                if id == 0 {
                    ObjectId::null()
                } else {
                    self.id_of(id).unwrap_or_else(ObjectId::null)
                }
            });
            Delivery {
                data,
                msg: Message {
                    sender_id: sender,
                    ..msg
                },
                destroyed,
            }
        }))
    }

    fn display_event(&mut self, msg: Message<u32, OwnedFd>) -> Result<(), WaylandError> {
        let mut args = msg.args.into_iter();
        match msg.opcode {
            0 => {
                let (object, code, message) = match (args.next(), args.next(), args.next()) {
                    (
                        Some(Argument::Object(o)),
                        Some(Argument::Uint(c)),
                        Some(Argument::Str(m)),
                    ) => (o, c, m),
                    _ => unreachable!("checked against the signature"),
                };
                let interface = self
                    .objects
                    .get(&object)
                    .map(|e| e.interface.name)
                    .unwrap_or("unknown");
                let message = message
                    .map(|m| m.to_string_lossy().into_owned())
                    .unwrap_or_default();
                Err(self.fail(wire_error(code, object, interface, message)))
            }
            _ => {
                let id = match args.next() {
                    Some(Argument::Uint(id)) => id,
                    _ => unreachable!("checked against the signature"),
                };
                match self.objects.get_mut(&id) {
                    Some(e) if e.dead => {
                        self.objects.remove(&id);
                        if id < SERVER_ID_START {
                            self.free_ids.push(id);
                        }
                    }
                    Some(e) => e.id_released = true,
                    None => {}
                }
                Ok(())
            }
        }
    }
}

impl Backend {
    pub(crate) fn with_transport(transport: Transport) -> Backend {
        let (poll_fd, idle_pair) = match &transport {
            Transport::Socket(sock) => (sock.stream().as_raw_fd(), None),
            _ => {
                let pair = UnixStream::pair().expect("a socket pair for an in-memory backend");
                (pair.0.as_raw_fd(), Some(pair))
            }
        };
        Backend {
            inner: Arc::new(Inner {
                state: Mutex::new(State::new(transport)),
                pending: Default::default(),
                poll_fd,
                _idle_pair: idle_pair,
                readers: Readers::default(),
                #[cfg(feature = "system-lib")]
                sys: None,
            }),
        }
    }

    #[cfg(feature = "system-lib")]
    pub(crate) fn with_system(transport: Transport, sys: crate::sys::SysDisplay) -> Backend {
        Backend {
            inner: Arc::new(Inner {
                state: Mutex::new(State::new(transport)),
                pending: Default::default(),
                poll_fd: sys.fd(),
                _idle_pair: None,
                readers: Readers::default(),
                sys: Some(sys),
            }),
        }
    }

    /// Takes the ids of proxies that C code made into the object table (system backend).
    fn adopt<'a>(&self, state: &mut State, ids: impl IntoIterator<Item = &'a ObjectId>) {
        #[cfg(feature = "system-lib")]
        for id in ids {
            if id.is_foreign() {
                self.adopt_foreign(state, id);
            }
        }
        #[cfg(not(feature = "system-lib"))]
        let _ = (state, ids.into_iter());
    }

    /// A backend without a socket: requests are recorded (see [`Backend::take_sent`]) and
    /// events come from [`Backend::inject_event`].
    pub fn new_in_memory() -> Backend {
        Backend::with_transport(Transport::Memory { sent: Vec::new() })
    }

    pub(crate) fn lock(&self) -> std::sync::MutexGuard<'_, State> {
        self.inner.state.lock().unwrap_or_else(|e| e.into_inner())
    }

    /// A weak handle on this backend.
    pub fn downgrade(&self) -> WeakBackend {
        WeakBackend {
            inner: Arc::downgrade(&self.inner),
        }
    }

    /// The id of `wl_display`.
    pub fn display_id(&self) -> ObjectId {
        self.lock()
            .id_of(DISPLAY_ID)
            .expect("wl_display always exists")
    }

    /// Interface, version and protocol id of a live object.
    pub fn info(&self, id: ObjectId) -> Result<ObjectInfo, InvalidId> {
        let mut state = self.lock();
        self.adopt(&mut state, [&id]);
        let e = state.live(&id)?;
        Ok(ObjectInfo {
            id: id.id,
            interface: e.interface,
            version: e.version,
        })
    }

    /// Whether a request of `id` can be sent: the error that ended the connection, else
    /// whether the object is alive.
    pub(crate) fn sender_alive(&self, id: &ObjectId) -> Result<bool, WaylandError> {
        let state = self.lock();
        match &state.error {
            Some(e) => Err(e.clone()),
            None => Ok(state.live(id).is_ok()),
        }
    }

    /// The data of a live object.
    pub fn get_data(&self, id: ObjectId) -> Result<Arc<dyn ObjectData>, InvalidId> {
        let mut state = self.lock();
        self.adopt(&mut state, [&id]);
        state.live(&id)?.data.clone().ok_or(InvalidId)
    }

    /// Replaces the data of a live object.
    pub fn set_data(&self, id: ObjectId, data: Arc<dyn ObjectData>) -> Result<(), InvalidId> {
        let mut state = self.lock();
        self.adopt(&mut state, [&id]);
        state.live(&id)?;
        state.objects.get_mut(&id.id).expect("live").data = Some(data);
        Ok(())
    }

    /// The error that ended the connection, if one did.
    pub fn last_error(&self) -> Option<WaylandError> {
        self.lock().error.clone()
    }

    /// Creates an object of this side's id range, as a constructor request would, without
    /// sending anything. Meant for tests on an in-memory backend.
    pub fn create_object(
        &self,
        interface: &'static Interface,
        version: u32,
        data: Option<Arc<dyn ObjectData>>,
    ) -> ObjectId {
        let mut state = self.lock();
        let id = state.allocate_id();
        state.insert(id, interface, version, data)
    }

    /// Takes the requests recorded so far by an in-memory backend (none for a socket).
    /// New ids in them are the ids of the objects created.
    pub fn take_sent(&self) -> Vec<Message<ObjectId, OwnedFd>> {
        match &mut self.lock().transport {
            Transport::Memory { sent } => std::mem::take(sent),
            _ => Vec::new(),
        }
    }

    /// Takes an event in wire form (object ids as numbers) as if it had been read from
    /// the socket: it is checked against its descriptor, `wl_display` events are handled,
    /// new ids create objects, and the rest goes to the sender's data.
    pub fn inject_event(&self, msg: Message<u32, OwnedFd>) -> Result<(), WaylandError> {
        let delivery = {
            let mut state = self.lock();
            if let Some(e) = &state.error {
                return Err(e.clone());
            }
            let desc = state.incoming_desc(msg.sender_id, msg.opcode)?;
            state.check_signature(desc, &msg)?;
            state.accept_incoming(desc, msg)?
        };
        if let Some(d) = delivery {
            d.deliver(self);
        }
        Ok(())
    }

    /// Sends a request of a live object. A `NewId` argument must carry the null id: the
    /// object is created here, with the interface and version of `child_spec` (else the
    /// descriptor's child interface and the sender's version) and `data`; its id is
    /// returned. Without a new id the null id is returned. A request that is not sent
    /// gives the reason, which is also written once per request and kind of reason on
    /// standard error (unless the connection is gone).
    pub fn send_request(
        &self,
        mut msg: Message<ObjectId, BorrowedFd<'_>>,
        data: Option<Arc<dyn ObjectData>>,
        child_spec: Option<(&'static Interface, u32)>,
    ) -> Result<ObjectId, RequestError> {
        let mut guard = self.lock();
        let state = &mut *guard;
        if let Some(e) = &state.error {
            return Err(RequestError::Connection(e.clone()));
        }
        let objects = msg.args.iter().filter_map(|a| match a {
            Argument::Object(o) => Some(o),
            _ => None,
        });
        self.adopt(state, std::iter::once(&msg.sender_id).chain(objects));
        // Names for the reasons of a refusal, made only for one.
        let sender_interface = msg.sender_id.interface;
        let opcode = msg.opcode;
        let request = || match sender_interface.requests.get(opcode as usize) {
            Some(desc) => format!("{}.{}", sender_interface.name, desc.name),
            None => format!("{} request {}", sender_interface.name, opcode),
        };
        let sender_id = msg.sender_id.clone();
        let object = || sender_id.to_string();
        if msg.sender_id.is_null() {
            let interface = sender_interface.name.to_owned();
            return Err(state.refuse(RequestError::Inert {
                request: request(),
                interface,
            }));
        }
        let (interface, version) = match state.live(&msg.sender_id) {
            Ok(e) => (e.interface, e.version),
            Err(InvalidId) => {
                let (request, object) = (request(), object());
                return Err(state.refuse(RequestError::DeadObject { request, object }));
            }
        };
        let bad = |why: String| RequestError::BadArgument {
            request: request(),
            object: object(),
            why,
        };
        let Some(desc) = interface.requests.get(msg.opcode as usize) else {
            let why = format!(
                "{} has no request with opcode {}",
                interface.name, msg.opcode
            );
            return Err(state.refuse(bad(why)));
        };
        if desc.since > version {
            return Err(state.refuse(RequestError::Version {
                request: request(),
                object: object(),
                version,
                since: desc.since,
            }));
        }
        if msg.args.len() != desc.signature.len() {
            let why = format!(
                "{} arguments given, the request takes {}",
                msg.args.len(),
                desc.signature.len()
            );
            return Err(state.refuse(bad(why)));
        }
        let mut child = None;
        for (i, (arg, ty)) in msg.args.iter().zip(desc.signature).enumerate() {
            let why = match (arg, ty) {
                _ if !arg.is_of_kind(ty) => Some(format!("argument {} is not of kind {:?}", i, ty)),
                (Argument::Str(None), ArgumentType::Str(AllowNull::No)) => Some(format!(
                    "argument {} is a null string, which the request does not allow",
                    i
                )),
                (Argument::Object(o), ArgumentType::Object(n)) if o.is_null() => {
                    (*n == AllowNull::No).then(|| {
                        format!(
                            "argument {} is the null object, which the request does not allow",
                            i
                        )
                    })
                }
                (Argument::Object(o), _) => state
                    .live(o)
                    .is_err()
                    .then(|| format!("argument {} ({}) is not a live object", i, o)),
                (Argument::NewId(id), _) if !id.is_null() => {
                    Some(format!("argument {} is a new id other than the null id", i))
                }
                (Argument::NewId(_), _) => child
                    .replace(())
                    .map(|()| format!("argument {} is a second new id", i)),
                _ => None,
            };
            if let Some(why) = why {
                return Err(state.refuse(bad(why)));
            }
        }
        let child_spec = match (child, child_spec, desc.child_interface) {
            (None, _, _) => None,
            (Some(()), Some(spec), _) => Some(spec),
            (Some(()), None, Some(child_interface)) => Some((child_interface, version)),
            (Some(()), None, None) => {
                let why = "the interface of the new object is not given".to_owned();
                return Err(state.refuse(bad(why)));
            }
        };
        // A global is bound at most at the version of its bindings (the compositor's
        // advertised version is the program's to respect: above it, the compositor ends
        // the connection); any other new object has its parent's version at most.
        if let Some((child_interface, asked)) = child_spec {
            let supported = match desc.child_interface {
                None => child_interface.version,
                Some(_) => version,
            };
            if asked > supported {
                return Err(state.refuse(RequestError::TooNew {
                    request: request(),
                    interface: child_interface.name.to_owned(),
                    asked,
                    supported,
                }));
            }
        }
        let data = child_spec.map(|_| data.unwrap_or_else(|| Arc::new(IgnoreData)));
        let sender = msg.sender_id.clone();
        #[cfg(feature = "system-lib")]
        if state.is_system() {
            let sys = self
                .inner
                .sys
                .as_ref()
                .expect("a system transport has a display");
            let child_id = sys.send(self, state, msg, desc, child_spec.zip(data));
            return self.finish_request(guard, desc, sender, child_id);
        }
        let child_id = child_spec
            .zip(data)
            .map(|((child_interface, child_version), data)| {
                let id = state.allocate_id();
                state.insert(id, child_interface, child_version, Some(data))
            });
        if let Some(child) = &child_id {
            for arg in msg.args.iter_mut() {
                if let Argument::NewId(id) = arg {
                    *id = child.clone();
                }
            }
        }
        let result = match &mut state.transport {
            Transport::Memory { sent } => match msg.try_map_fd(|fd| fd.try_clone_to_owned()) {
                Ok(msg) => {
                    sent.push(msg);
                    Ok(())
                }
                Err(e) => Err(bad(format!(
                    "its file descriptor cannot be duplicated: {}",
                    e
                ))),
            },
            Transport::Socket(sock) => match sock.queue_message(&msg) {
                Ok(()) => {
                    if kestrow_backend::trace::enabled(TraceSide::Client) {
                        trace_sent(&msg, desc, sock.last_queued_fds());
                    }
                    Ok(())
                }
                Err(SendError::Wire(e)) => Err(bad(e.to_string())),
                Err(SendError::Io(e)) => {
                    state.drain_after_failure();
                    let e = state.fail(WaylandError::Io(e));
                    Err(RequestError::Connection(state.error.clone().unwrap_or(e)))
                }
            },
            #[cfg(feature = "system-lib")]
            Transport::System => unreachable!("sent above"),
        };
        if let Err(e) = result {
            if let Some(child) = &child_id {
                state.objects.remove(&child.id);
            }
            return Err(match e {
                RequestError::Connection(_) => e,
                e => state.refuse(e),
            });
        }
        self.finish_request(guard, desc, sender, Ok(child_id))
    }

    /// After a request went out: destroys its sender if it is a destructor, and gives the
    /// new object's id (the null id when it made none).
    fn finish_request(
        &self,
        mut guard: std::sync::MutexGuard<'_, State>,
        desc: &MessageDesc,
        sender: ObjectId,
        child_id: Result<Option<ObjectId>, RequestError>,
    ) -> Result<ObjectId, RequestError> {
        let child_id = child_id?;
        let destroyed = if desc.is_destructor {
            guard.destroy(sender.id)
        } else {
            None
        };
        drop(guard);
        if let Some((data, id)) = destroyed {
            data.destroyed(id);
        }
        Ok(child_id.unwrap_or_else(ObjectId::null))
    }
}

impl Backend {
    /// The error that broke the connection, or a generic one when none was recorded.
    pub(crate) fn broken(&self) -> WaylandError {
        self.last_error().unwrap_or_else(|| {
            WaylandError::Io(std::io::Error::new(
                std::io::ErrorKind::BrokenPipe,
                "the request could not be sent",
            ))
        })
    }

    /// Sends the requests buffered so far, without waiting: an error of kind
    /// `WouldBlock` when the compositor does not read them now (they stay buffered; wait
    /// until its socket is writable, or use [`Backend::flush_within`]); else the error
    /// that ended the connection, if one did.
    pub fn flush(&self) -> Result<(), WaylandError> {
        #[cfg(feature = "system-lib")]
        if let Some(sys) = &self.inner.sys {
            return sys.flush(&self.inner.state);
        }
        let mut state = self.lock();
        if let Some(e) = &state.error {
            return Err(e.clone());
        }
        let Transport::Socket(sock) = &mut state.transport else {
            return Ok(());
        };
        match sock.send_queued() {
            Ok(true) => Ok(()),
            Ok(false) => Err(WaylandError::Io(std::io::Error::new(
                std::io::ErrorKind::WouldBlock,
                format!(
                    "the compositor reads no requests now: {} bytes wait",
                    sock.queued_bytes()
                ),
            ))),
            Err(e) => {
                state.drain_after_failure();
                Err(state.fail(WaylandError::Io(e)))
            }
        }
    }

    /// [`Backend::flush`], waiting while the compositor does not read, at most `timeout`
    /// (for ever with `None`): an error of kind `TimedOut` when the requests did not all
    /// go in time.
    pub fn flush_within(&self, timeout: Option<Duration>) -> Result<(), WaylandError> {
        let deadline = timeout.and_then(|t| Instant::now().checked_add(t));
        loop {
            match self.flush() {
                Err(WaylandError::Io(e)) if e.kind() == std::io::ErrorKind::WouldBlock => {
                    let wait_ms = match (timeout, deadline) {
                        (None, _) | (Some(_), None) => -1,
                        (Some(_), Some(at)) => wait_ms(at).ok_or_else(|| {
                            WaylandError::Io(std::io::Error::new(
                                std::io::ErrorKind::TimedOut,
                                format!("{} (for {:?})", e, timeout.unwrap_or_default()),
                            ))
                        })?,
                    };
                    let Some(fd) = self.raw_fd() else {
                        return Ok(());
                    };
                    kestrow_backend::ffi::wait_writable(fd, wait_ms)
                        .map_err(|e| self.lock().fail(WaylandError::Io(e)))?;
                }
                other => return other,
            }
        }
    }

    /// The descriptor of the connection's socket (none in memory).
    pub(crate) fn raw_fd(&self) -> Option<i32> {
        #[cfg(feature = "system-lib")]
        if let Some(sys) = &self.inner.sys {
            return Some(sys.fd());
        }
        match &self.lock().transport {
            Transport::Socket(sock) => Some(sock.stream().as_raw_fd()),
            _ => None,
        }
    }

    /// A backend speaking the wire protocol over a connected socket.
    pub fn connect(stream: UnixStream) -> Backend {
        Backend::with_transport(Transport::Socket(BufferedSocket::new(stream)))
    }
}

impl State {
    /// Whether an object of this number is in the table.
    #[cfg(feature = "system-lib")]
    pub(crate) fn has_entry(&self, id: u32) -> bool {
        self.objects.contains_key(&id)
    }

    /// Takes a proxy of C code into the table under its foreign id (serial 0).
    #[cfg(feature = "system-lib")]
    pub(crate) fn insert_foreign(&mut self, id: &ObjectId, version: u32) {
        self.objects.insert(
            id.id,
            Entry {
                interface: id.interface,
                version,
                serial: 0,
                data: None,
                dead: false,
                id_released: true,
                proxy: id.proxy.clone(),
            },
        );
    }
}
