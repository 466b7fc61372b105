//! The untyped layer under the generated resources: object ids, the shared display
//! state behind a `Handle`, and the per-object dispatch hook `ObjectData`.

pub use kestrow_backend::protocol;
pub use kestrow_backend::smallvec;

use std::any::Any;
use std::collections::{BTreeMap, BTreeSet, HashMap, HashSet};
use std::ffi::CString;
use std::fmt;
use std::hash::{Hash, Hasher};
use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd, OwnedFd};
use std::sync::{Arc, Mutex, MutexGuard};

use kestrow_backend::core_interfaces::{display_error, DISPLAY_ID, WL_DISPLAY};
use crate::sys::{Epoll, Flag};
use crate::wire::{self as conn_wire, Conn, MAX_REQUEST_SIZE};
use kestrow_backend::trace::{self, TraceSide};
use kestrow_backend::wire;
use crate::DispatchError;
use protocol::{same_interface, AllowNull, Argument, ArgumentType, Interface, Message, ANONYMOUS_INTERFACE};

pub use kestrow_backend::core_interfaces::SERVER_ID_START;
pub use kestrow_backend::protocol::{InvalidId, ObjectInfo};

/// Identity of one client connection, never reused while the display lives.
#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash, PartialOrd, Ord)]
pub struct ClientId(pub(crate) u64);

impl fmt::Display for ClientId {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{}", self.0)
    }
}

/// Identity of one global.
#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash)]
pub struct GlobalId {
    pub(crate) name: u32,
}

impl GlobalId {
    /// The name the registry advertises the global under.
    pub fn name(&self) -> u32 {
        self.name
    }
}

/// Identity of a protocol object on the server: its protocol id, its client, its
/// interface and a serial that tells apart two objects that used the same protocol id.
#[derive(Clone)]
pub struct ObjectId {
    pub(crate) id: u32,
    pub(crate) serial: u64,
    pub(crate) client: ClientId,
    pub(crate) interface: &'static Interface,
}

impl ObjectId {
    /// The id that names no object.
    pub fn null() -> ObjectId {
        ObjectId { id: 0, serial: 0, client: ClientId(0), interface: &ANONYMOUS_INTERFACE }
    }

    /// Whether this is the null id.
    pub fn is_null(&self) -> bool {
        self.id == 0
    }

    /// Descriptor of the object's interface (`ANONYMOUS_INTERFACE` for the null id).
    pub fn interface(&self) -> &'static Interface {
        self.interface
    }

    /// The number that stands for the object on the wire.
    pub fn protocol_id(&self) -> u32 {
        self.id
    }

    /// The client that the object belongs to.
    pub fn client_id(&self) -> ClientId {
        self.client
    }
}

impl wire::WireId for ObjectId {
    fn wire_id(&self) -> u32 {
        self.id
    }
}

impl PartialEq for ObjectId {
    fn eq(&self, other: &ObjectId) -> bool {
        self.id == other.id && self.serial == other.serial && self.client == other.client
    }
}

impl Eq for ObjectId {}

impl Hash for ObjectId {
    fn hash<H: Hasher>(&self, state: &mut H) {
        self.id.hash(state);
        self.serial.hash(state);
        self.client.hash(state);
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

/// Receives the requests of one object. The typed layer implements it for
/// `ResourceData<I, U>`; `D` is the compositor's state type.
pub trait ObjectData<D>: Send + Sync {
    /// A request for this object, already checked against its descriptor.
    fn request(
        self: Arc<Self>,
        handle: &Handle,
        state: &mut D,
        client: ClientId,
        msg: Message<ObjectId, OwnedFd>,
    ) -> Result<(), DispatchError>;
    /// The object is gone (destroyed, or its client left).
    fn destroyed(self: Arc<Self>, handle: &Handle, state: &mut D, client: ClientId, object: ObjectId);
}

/// Strong reference to the display's state.
#[derive(Clone)]
pub struct Handle {
    pub(crate) inner: Arc<Inner>,
}

/// Weak reference to the display's state; `upgrade` fails once the display is dropped.
#[derive(Clone, Default)]
pub struct WeakHandle {
    inner: std::sync::Weak<Inner>,
}

impl fmt::Debug for Handle {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("Handle")
    }
}

impl fmt::Debug for WeakHandle {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("WeakHandle")
    }
}

impl Handle {
    /// A reference that does not keep the display's state alive.
    pub fn downgrade(&self) -> WeakHandle {
        WeakHandle { inner: Arc::downgrade(&self.inner) }
    }

    pub(crate) fn lock(&self) -> MutexGuard<'_, State> {
        self.inner.state.lock().unwrap_or_else(|e| e.into_inner())
    }
}

impl WeakHandle {
    /// The handle, while the display lives.
    pub fn upgrade(&self) -> Option<Handle> {
        let inner = self.inner.upgrade()?;
        let handle = Handle { inner };
        if handle.lock().closed {
            return None;
        }
        Some(handle)
    }
}

pub(crate) struct Inner {
    pub(crate) state: Mutex<State>,
}

/// What an object is, for the runtime: served by itself or by the compositor.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub(crate) enum Kind {
    Display,
    Registry,
    Callback,
    Resource,
}

pub(crate) struct ObjectEntry {
    pub interface: &'static Interface,
    pub version: u32,
    pub serial: u64,
    pub kind: Kind,
    /// What `get_object_data` returns: the `ResourceData<I, U>`.
    pub data: Option<Arc<dyn Any + Send + Sync>>,
    /// An `Arc<dyn ObjectData<D>>`, stored untyped since the state is not generic.
    pub dispatcher: Option<Arc<dyn Any + Send + Sync>>,
}

/// An object removed from its client, waiting for its `destroyed` call.
pub(crate) struct Dead {
    pub id: ObjectId,
    pub dispatcher: Option<Arc<dyn Any + Send + Sync>>,
}

pub(crate) enum Transport {
    /// A client without a socket: events are kept for the program to take.
    Memory(Vec<Message<ObjectId, OwnedFd>>),
    Socket(Conn),
}

/// A protocol error posted to a client, which is then disconnected.
#[derive(Debug, Clone, PartialEq, Eq)]
pub struct ProtocolError {
    /// Protocol id of the object the error is about.
    pub object_id: u32,
    /// Interface name of that object.
    pub interface: String,
    /// The `wl_display.error` code.
    pub code: u32,
    /// What the error says.
    pub message: String,
}

pub(crate) struct ClientState {
    pub objects: HashMap<u32, ObjectEntry>,
    pub next_server_id: u32,
    pub transport: Transport,
    /// Set once an error was posted or the peer left: no further requests are read.
    pub dead: bool,
    pub graveyard: Vec<Dead>,
    /// Shared by the `Client` values of this client; the error posted to it is kept
    /// after it is gone only while one of them is left.
    pub token: Arc<()>,
    /// Received descriptors that no request took, as counted at the last visit.
    pub parked: usize,
}

/// A protocol error posted to a client, with what tells whether anybody can still ask
/// for it.
pub(crate) struct ErrorRecord {
    pub error: ProtocolError,
    pub holders: std::sync::Weak<()>,
}

pub(crate) struct GlobalEntry {
    pub name: u32,
    pub interface: &'static Interface,
    pub version: u32,
    /// An `Arc<dyn GlobalHandler<D>>`.
    pub handler: Arc<dyn Any + Send + Sync>,
}

pub(crate) struct State {
    pub closed: bool,
    pub clients: BTreeMap<ClientId, ClientState>,
    pub next_client: u64,
    pub next_serial: u64,
    pub globals: Vec<GlobalEntry>,
    pub next_global: u32,
    /// Errors posted to clients, kept after they are gone while a `Client` value of
    /// theirs is left.
    pub errors: HashMap<ClientId, ErrorRecord>,
    /// The events refused and reported on standard error so far: event and reason.
    pub reported: HashSet<(String, &'static str)>,
    pub poll: Poll,
    /// Bytes of events waiting for the socket clients and the closing connections.
    pub queued: usize,
    /// Most bytes of events waiting for one client, and for all together.
    pub max_queued: (usize, usize),
    /// Connections of clients that are gone, kept while the socket still takes the last
    /// of their events (an error, the answers to their last requests); watched for room
    /// to write only.
    pub closing: BTreeMap<ClientId, Conn>,
    /// The `parked` descriptors of all clients.
    pub parked_fds: usize,
}

/// Which clients need the display's attention: the epoll set of the client sockets
/// and listeners, and beside it the clients due for a visit whatever their sockets say
/// (requests left buffered by a pass, an error to flush). `due` keeps `flag`, a member
/// of the set, readable while it is not empty.
pub(crate) struct Poll {
    pub epoll: Epoll,
    flag: Flag,
    due: BTreeSet<ClientId>,
    /// Reads from client sockets so far.
    pub reads: u64,
}

/// The epoll tag of the flag; clients are tagged with their id (from 1), listeners
/// with `LISTENER_TAG` and their index.
pub(crate) const FLAG_TAG: u64 = 0;
pub(crate) const LISTENER_TAG: u64 = 1 << 63;

impl Poll {
    fn new() -> std::io::Result<Poll> {
        let epoll = Epoll::new()?;
        let flag = Flag::new()?;
        epoll.add(flag.fd(), FLAG_TAG)?;
        Ok(Poll { epoll, flag, due: BTreeSet::new(), reads: 0 })
    }

    /// Asks for a visit of `client` at the next pass.
    pub fn mark_due(&mut self, client: ClientId) {
        self.due.insert(client);
        self.flag.set();
    }

    /// Keeps the display's descriptor readable for work of its own, until `take_due`.
    pub fn wake(&mut self) {
        self.flag.set();
    }

    /// The clients due for a visit, taken: the flag is lowered until one is marked again.
    pub fn take_due(&mut self) -> BTreeSet<ClientId> {
        self.flag.clear();
        std::mem::take(&mut self.due)
    }
}

/// One incoming request after the checks, ready for its handler.
pub(crate) struct Incoming {
    pub client: ClientId,
    pub kind: Kind,
    pub msg: Message<ObjectId, OwnedFd>,
    pub is_destructor: bool,
    /// Protocol ids of the objects this request created, to be set up by the handler.
    pub created: Vec<u32>,
    pub dispatcher: Option<Arc<dyn Any + Send + Sync>>,
}

impl State {
    /// # Panics
    ///
    /// When the epoll set or its flag cannot be made (the process is out of descriptors).
    pub fn new() -> State {
        let poll = Poll::new().unwrap_or_else(|e| panic!("kestrow_server: cannot make the display's epoll set: {}", e));
        State {
            poll,
            closed: false,
            clients: BTreeMap::new(),
            next_client: 1,
            next_serial: 1,
            globals: Vec::new(),
            next_global: 1,
            errors: HashMap::new(),
            reported: HashSet::new(),
            queued: 0,
            max_queued: (conn_wire::MAX_OUTGOING, conn_wire::MAX_OUTGOING_TOTAL),
            closing: BTreeMap::new(),
            parked_fds: 0,
        }
    }

    pub fn add_client(&mut self, transport: Transport) -> ClientId {
        let id = ClientId(self.next_client);
        self.next_client += 1;
        let mut objects = HashMap::new();
        let serial = self.serial();
        objects.insert(
            DISPLAY_ID,
            ObjectEntry { interface: &WL_DISPLAY, version: 1, serial, kind: Kind::Display, data: None, dispatcher: None },
        );
        self.clients.insert(
            id,
            ClientState {
                objects,
                next_server_id: SERVER_ID_START,
                transport,
                dead: false,
                graveyard: Vec::new(),
                token: Arc::new(()),
                parked: 0,
            },
        );
        id
    }

    /// What the `Client` values of `client` share (a fresh one once it is gone).
    pub fn client_token(&self, client: ClientId) -> Arc<()> {
        self.clients.get(&client).map(|c| c.token.clone()).unwrap_or_default()
    }

    /// Forgets the errors of clients that are gone and no longer referenced.
    pub fn prune_errors(&mut self) {
        let clients = &self.clients;
        self.errors.retain(|id, r| clients.contains_key(id) || r.holders.strong_count() > 0);
    }

    pub fn serial(&mut self) -> u64 {
        let s = self.next_serial;
        self.next_serial += 1;
        s
    }

    /// The live entry that `id` names.
    pub fn entry(&self, id: &ObjectId) -> Result<&ObjectEntry, InvalidId> {
        if self.closed || id.is_null() {
            return Err(InvalidId);
        }
        let client = self.clients.get(&id.client).ok_or(InvalidId)?;
        match client.objects.get(&id.id) {
            Some(e) if e.serial == id.serial => Ok(e),
            _ => Err(InvalidId),
        }
    }

    pub fn entry_mut(&mut self, id: &ObjectId) -> Result<&mut ObjectEntry, InvalidId> {
        if self.closed || id.is_null() {
            return Err(InvalidId);
        }
        let client = self.clients.get_mut(&id.client).ok_or(InvalidId)?;
        match client.objects.get_mut(&id.id) {
            Some(e) if e.serial == id.serial => Ok(e),
            _ => Err(InvalidId),
        }
    }

    pub fn object_id(&self, client: ClientId, id: u32) -> Option<ObjectId> {
        let entry = self.clients.get(&client)?.objects.get(&id)?;
        Some(ObjectId { id, serial: entry.serial, client, interface: entry.interface })
    }

    /// Adds an object under `id` (or, with `None`, under the next free server id).
    pub fn create_object(
        &mut self,
        client: ClientId,
        id: Option<u32>,
        interface: &'static Interface,
        version: u32,
        kind: Kind,
    ) -> Result<ObjectId, InvalidId> {
        let serial = self.serial();
        let c = self.clients.get_mut(&client).ok_or(InvalidId)?;
        if c.dead {
            return Err(InvalidId);
        }
        let id = match id {
            Some(id) => id,
            None => loop {
                let id = c.next_server_id;
                c.next_server_id = id.wrapping_add(1).max(SERVER_ID_START);
                if !c.objects.contains_key(&id) {
                    break id;
                }
            },
        };
        c.objects.insert(id, ObjectEntry { interface, version, serial, kind, data: None, dispatcher: None });
        Ok(ObjectId { id, serial, client, interface })
    }

    /// Removes an object; a client-allocated id is released with `wl_display.delete_id`.
    pub fn destroy_object(&mut self, id: &ObjectId) {
        if self.entry(id).is_err() {
            return;
        }
        let c = self.clients.get_mut(&id.client).unwrap();
        let entry = c.objects.remove(&id.id).unwrap();
        c.graveyard.push(Dead { id: id.clone(), dispatcher: entry.dispatcher });
        if id.id < SERVER_ID_START && !c.dead {
            let display = ObjectId { id: DISPLAY_ID, serial: c.objects[&DISPLAY_ID].serial, client: id.client, interface: &WL_DISPLAY };
            let mut args = smallvec::SmallVec::new();
            args.push(Argument::<ObjectId, OwnedFd>::Uint(id.id));
            let _ = self.queue(id.client, Message { sender_id: display, opcode: 1, args });
        }
    }

    /// Puts an event into the client's outgoing queue, unchecked.
    pub fn queue<F: AsFd>(&mut self, client: ClientId, msg: Message<ObjectId, F>) -> Result<(), InvalidId> {
        let c = self.clients.get_mut(&client).ok_or(InvalidId)?;
        trace_message(true, &msg);
        match &mut c.transport {
            Transport::Memory(events) => {
                events.push(msg.try_map_fd(|fd| fd.as_fd().try_clone_to_owned()).map_err(|_| InvalidId)?);
            }
            Transport::Socket(conn) => {
                let before = conn.outgoing();
                conn.queue(msg).map_err(|_| InvalidId)?;
                let after = conn.outgoing();
                self.queued += after - before;
                if after > self.max_queued.0 && !c.dead {
                    let message = format!("more than {} bytes of events are waiting for the client", self.max_queued.0);
                    self.post_overflow(client, message);
                }
                if self.queued > self.max_queued.1 {
                    self.shed_events();
                }
            }
        }
        Ok(())
    }

    /// Drops the client for the events it leaves unread: they are cut (but the rest of
    /// one being written), so that its error goes out next.
    fn post_overflow(&mut self, client: ClientId, message: String) {
        if let Some(ClientState { transport: Transport::Socket(conn), .. }) = self.clients.get_mut(&client) {
            self.queued -= conn.cut();
        }
        self.post_error(client, DISPLAY_ID, display_error::NO_MEMORY, message);
    }

    /// Brings the events waiting for all clients under their bound: the connection that
    /// holds the most is dropped (a live client with its error, a closing one at once),
    /// until they fit.
    fn shed_events(&mut self) {
        while self.queued > self.max_queued.1 {
            let live = self
                .clients
                .iter()
                .filter_map(|(id, c)| match &c.transport {
                    Transport::Socket(conn) if !c.dead => Some((conn.outgoing(), *id)),
                    _ => None,
                })
                .max();
            let closing = self.closing.iter().map(|(id, conn)| (conn.outgoing(), *id)).max();
            match (live, closing) {
                (Some((bytes, id)), c) if c.is_none_or(|c| bytes >= c.0) => {
                    let message = format!(
                        "more than {} bytes of events are waiting for all clients, {} of them for this one",
                        self.max_queued.1, bytes
                    );
                    self.post_overflow(id, message);
                }
                (_, Some((_, id))) => self.close(id),
                _ => return,
            }
        }
    }

    /// Keeps a departed client's connection while the socket may take its last events,
    /// or closes it. Its peer can write no more.
    pub fn linger(&mut self, client: ClientId, mut conn: Conn) {
        conn.stop_reading();
        let fd = conn.incoming.stream().as_raw_fd();
        let flushed = flush_counted(&mut self.queued, &mut conn);
        if flushed.is_ok() && conn.outgoing() > 0 && self.poll.epoll.watch(fd, crate::sys::EPOLLOUT, client.0).is_ok() {
            self.closing.insert(client, conn);
        } else {
            self.poll.epoll.remove(fd);
            self.queued -= conn.outgoing();
        }
    }

    /// Writes what a closing connection's socket takes; closes it once it is all
    /// written, or cannot be. Gives whether it was closed.
    pub fn flush_closing(&mut self, client: ClientId) -> bool {
        let Some(conn) = self.closing.get_mut(&client) else { return false };
        if flush_counted(&mut self.queued, conn).is_ok() && conn.outgoing() > 0 {
            return false;
        }
        self.close(client);
        true
    }

    fn close(&mut self, client: ClientId) {
        if let Some(conn) = self.closing.remove(&client) {
            self.poll.epoll.remove(conn.incoming.stream().as_raw_fd());
            self.queued -= conn.outgoing();
        }
    }

    /// Counts the descriptors a client has left over once its complete requests are
    /// handled; drops it when they are more than a request still arriving can carry, or
    /// the clients that hold the most when all together hold too many.
    pub fn check_parked(&mut self, client: ClientId) {
        let Some(c) = self.clients.get_mut(&client) else { return };
        let Transport::Socket(conn) = &c.transport else { return };
        if c.dead {
            return;
        }
        let fds = conn.incoming.pending_fds();
        self.parked_fds = self.parked_fds - c.parked + fds;
        c.parked = fds;
        if fds > conn_wire::MAX_PENDING_FDS {
            let message = format!("{} file descriptors sent that no request takes", fds);
            self.post_error(client, DISPLAY_ID, display_error::NO_MEMORY, message);
        }
        while self.parked_fds > conn_wire::MAX_PENDING_FDS_TOTAL {
            let Some((fds, id)) = self.clients.iter().filter(|(_, c)| !c.dead).map(|(id, c)| (c.parked, *id)).max() else {
                return;
            };
            if fds == 0 {
                return;
            }
            let message = format!(
                "{} file descriptors sent that no request takes, while the server holds more than {} for all clients",
                fds,
                conn_wire::MAX_PENDING_FDS_TOTAL
            );
            self.post_error(id, DISPLAY_ID, display_error::NO_MEMORY, message);
        }
    }

    /// Checks an event against its descriptor and queues it; a destructor event
    /// removes its object afterwards. An event of a later version than its object's,
    /// one of a destroyed or inert object and one naming an object that is not the
    /// client's live object is not sent: the reason is written once (per event and
    /// reason) on standard error, naming the event, the object and the versions.
    pub fn send_event(&mut self, msg: Message<ObjectId, BorrowedFd<'_>>) -> Result<(), InvalidId> {
        let sender = &msg.sender_id;
        let event = (sender.interface, msg.opcode);
        let entry = match self.entry(sender) {
            Ok(entry) => entry,
            Err(InvalidId) if self.closed => return Err(InvalidId),
            Err(InvalidId) if sender.is_null() => {
                let why = "the resource is inert (the null object)".to_owned();
                return Err(self.refuse(event, "inert", why));
            }
            Err(InvalidId) => {
                let why = format!("{} is destroyed", sender);
                return Err(self.refuse(event, "dead", why));
            }
        };
        let client = msg.sender_id.client;
        if self.clients[&client].dead {
            return Ok(());
        }
        let iface = entry.interface;
        let desc = match iface.events.get(msg.opcode as usize) {
            Some(d) => d,
            None => panic!("{} has no event with opcode {}", iface.name, msg.opcode),
        };
        if desc.since > entry.version {
            // The client bound an older version, which has no such event.
            let why = format!("it needs version {}, and {} has version {}", desc.since, sender, entry.version);
            return Err(self.refuse(event, "version", why));
        }
        let mut kinds = desc.signature.iter();
        for arg in msg.args.iter() {
            let kind = kinds.next();
            if !kind.is_some_and(|k| arg.is_of_kind(k)) {
                panic!("arguments of {}.{} do not match its signature", iface.name, desc.name);
            }
            match (arg, kind) {
                (Argument::Str(None), Some(ArgumentType::Str(AllowNull::No))) => {
                    panic!("null string in a non-nullable argument of {}.{}", iface.name, desc.name)
                }
                (Argument::Object(o), Some(ArgumentType::Object(nullable))) => {
                    if o.is_null() {
                        if *nullable == AllowNull::No {
                            panic!("null object in a non-nullable argument of {}.{}", iface.name, desc.name)
                        }
                    } else if self.entry(o).is_err() || o.client != client {
                        let why = format!("its argument {} is no live object of the client", o);
                        return Err(self.refuse(event, "argument", why));
                    }
                }
                (Argument::NewId(o), _) if self.entry(o).is_err() || o.client != client => {
                    let why = format!("its new id {} is no live object of the client", o);
                    return Err(self.refuse(event, "argument", why));
                }
                _ => {}
            }
        }
        if kinds.next().is_some() {
            panic!("too few arguments for {}.{}", iface.name, desc.name);
        }
        let sender = msg.sender_id.clone();
        self.queue(client, msg)?;
        if desc.is_destructor {
            self.destroy_object(&sender);
        }
        Ok(())
    }

    /// Writes why `event` is not sent on standard error, the first time that it is
    /// refused for this `reason`.
    pub(crate) fn refuse(&mut self, (interface, opcode): (&'static Interface, u16), reason: &'static str, why: String) -> InvalidId {
        let event = match interface.events.get(opcode as usize) {
            Some(desc) => format!("{}.{}", interface.name, desc.name),
            None => format!("{} event {}", interface.name, opcode),
        };
        if !self.reported.contains(&(event.clone(), reason)) {
            eprintln!("kestrow_server: {} not sent: {}", event, why);
            self.reported.insert((event, reason));
        }
        InvalidId
    }

    /// Reports a resource that `request` (`interface.request`) created and whose handler
    /// (`handler`) left without passing its `New` to `DataInit::init`: on standard
    /// error for the server's developer, and as a protocol error to the client, which
    /// cannot use the object. Nothing is said when the handler posted an error itself.
    pub fn check_initialised(&mut self, client: ClientId, id: u32, request: &str, handler: &str) {
        let Some(c) = self.clients.get(&client) else { return };
        let Some(e) = c.objects.get(&id) else { return };
        if c.dead || e.kind != Kind::Resource || e.dispatcher.is_some() {
            return;
        }
        let object = format!("{}@{}", e.interface.name, id);
        eprintln!(
            "kestrow_server: {} (created by {}) was not initialised: {} did not pass its New<_> to DataInit::init; client {} gets a protocol error",
            object, request, handler, client
        );
        let message = format!("{} was not initialised by the server", object);
        self.post_error(client, id, display_error::IMPLEMENTATION, message);
    }

    /// Sends `wl_display.error` and stops reading from the client; it is disconnected
    /// once the error has been flushed.
    pub fn post_error(&mut self, client: ClientId, object_id: u32, code: u32, message: String) {
        let Some(c) = self.clients.get_mut(&client) else { return };
        if c.dead {
            return;
        }
        let interface = c.objects.get(&object_id).map(|e| e.interface.name).unwrap_or("unknown").to_string();
        let Some(display) = self.object_id(client, DISPLAY_ID) else { return };
        let object = self.object_id(client, object_id).unwrap_or(ObjectId {
            id: object_id,
            serial: 0,
            client,
            interface: &ANONYMOUS_INTERFACE,
        });
        let mut args = smallvec::SmallVec::new();
        args.push(Argument::<ObjectId, OwnedFd>::Object(object));
        args.push(Argument::Uint(code));
        let mut message = message.replace('\0', "");
        if message.len() > MAX_ERROR_TEXT {
            let end = (0..=MAX_ERROR_TEXT).rev().find(|&i| message.is_char_boundary(i)).unwrap_or(0);
            message.truncate(end);
        }
        args.push(Argument::Str(Some(Box::new(CString::new(message.clone()).unwrap()))));
        // Dead first: the error itself is queued past a full outgoing buffer. No more
        // requests are read, so the descriptors waiting for them go at once.
        let c = self.clients.get_mut(&client).unwrap();
        c.dead = true;
        self.parked_fds -= std::mem::take(&mut c.parked);
        if let Transport::Socket(conn) = &mut c.transport {
            conn.incoming.close_pending_fds();
        }
        self.poll.mark_due(client);
        let holders = Arc::downgrade(&c.token);
        let _ = self.queue(client, Message { sender_id: display, opcode: 0, args });
        let error = ProtocolError { object_id, interface, code, message };
        self.errors.insert(client, ErrorRecord { error, holders });
    }

    /// Takes the next complete request of a socket client and checks it against the
    /// descriptor of its object. `Ok(None)`: no complete message is buffered.
    /// `Err`: (object id, code, message) of the protocol error to post.
    pub fn next_request(&mut self, client: ClientId) -> Result<Option<Incoming>, (u32, u32, String)> {
        let c = match self.clients.get_mut(&client) {
            Some(c) if !c.dead => c,
            _ => return Ok(None),
        };
        let Transport::Socket(conn) = &mut c.transport else { return Ok(None) };
        let pending = conn.incoming.pending();
        let header = match wire::read_header(pending) {
            Ok(Some(h)) if h.size <= MAX_REQUEST_SIZE => h,
            Ok(Some(h)) => return Err((DISPLAY_ID, display_error::INVALID_METHOD, format!("request of {} bytes is too large", h.size))),
            Ok(None) => return Ok(None),
            Err(e) => return Err((DISPLAY_ID, display_error::INVALID_METHOD, e.to_string())),
        };
        if pending.len() < header.size {
            return Ok(None);
        }
        let (sender, opcode) = (header.sender_id, header.opcode);
        let Some(entry) = c.objects.get(&sender) else {
            return Err((DISPLAY_ID, display_error::INVALID_OBJECT, format!("invalid object {}", sender)));
        };
        let (iface, version, kind) = (entry.interface, entry.version, entry.kind);
        let desc = match iface.requests.get(opcode as usize) {
            Some(d) if d.since <= version => d,
            _ => {
                return Err((
                    sender,
                    display_error::INVALID_METHOD,
                    format!("invalid method {}, object {}@{}", opcode, iface.name, sender),
                ))
            }
        };
        let raw = conn.incoming.take_message(desc.signature).map_err(|e| {
            (
                sender,
                display_error::INVALID_METHOD,
                format!("invalid arguments for {}@{}.{}: {}", iface.name, sender, desc.name, e),
            )
        })?;
        let bad_object = |what: String| {
            (
                sender,
                display_error::INVALID_OBJECT,
                format!("invalid arguments for {}@{}.{}: {}", iface.name, sender, desc.name, what),
            )
        };

        // Check object references and new ids against the client's objects.
        let mut object_index = 0;
        let mut new_ids: Vec<u32> = Vec::new();
        for arg in raw.args.iter() {
            match arg {
                Argument::Object(id) => {
                    let expected = desc.arg_interfaces.get(object_index).copied().unwrap_or(&ANONYMOUS_INTERFACE);
                    object_index += 1;
                    if *id == 0 {
                        continue; // nullable: the codec refused a null where it is not
                    }
                    let Some(e) = c.objects.get(id) else {
                        return Err(bad_object(format!("unknown object {}", id)));
                    };
                    if !same_interface(expected, &ANONYMOUS_INTERFACE) && !same_interface(expected, e.interface) {
                        return Err(bad_object(format!(
                            "object {} is a {}, not a {}",
                            id, e.interface.name, expected.name
                        )));
                    }
                }
                Argument::NewId(id) => {
                    if *id >= SERVER_ID_START {
                        return Err(bad_object(format!("new id {} outside the client's range", id)));
                    }
                    if c.objects.contains_key(id) || new_ids.contains(id) {
                        return Err(bad_object(format!("new id {} already in use", id)));
                    }
                    new_ids.push(*id);
                }
                _ => {}
            }
        }

        // All checks passed: create the new objects (a `new_id` without interface is
        // left to its handler, which knows which interface is asked for) and build
        // the message with object ids.
        let mut created = Vec::new();
        let mut args = smallvec::SmallVec::new();
        let mut first_new_id = true;
        for arg in raw.args {
            let out = match arg {
                Argument::Object(0) => Argument::Object(ObjectId::null()),
                Argument::Object(id) => Argument::Object(self.object_id(client, id).unwrap()),
                Argument::NewId(id) => {
                    let child = if first_new_id { desc.child_interface } else { None };
                    first_new_id = false;
                    let new_kind = match kind {
                        Kind::Display if desc.name == "sync" => Kind::Callback,
                        Kind::Display => Kind::Registry,
                        _ => Kind::Resource,
                    };
                    match child {
                        Some(child) => {
                            let oid = self.create_object(client, Some(id), child, version, new_kind).unwrap();
                            created.push(id);
                            Argument::NewId(oid)
                        }
                        // Named by the interface name and version just before it; the
                        // handler creates the object.
                        None => Argument::NewId(ObjectId { id, serial: 0, client, interface: &ANONYMOUS_INTERFACE }),
                    }
                }
                other => other.map_id(|_| unreachable!("ids are handled above")),
            };
            args.push(out);
        }
        let sender_id = self.object_id(client, sender).unwrap();
        let dispatcher = self.clients[&client].objects[&sender].dispatcher.clone();
        Ok(Some(Incoming {
            client,
            kind,
            msg: Message { sender_id, opcode, args },
            is_destructor: desc.is_destructor,
            created,
            dispatcher,
        }))
    }
}

/// Longest error text that keeps `wl_display.error` within the largest message a peer
/// accepts: the header, object, code and string length take 20 bytes, the NUL one.
const MAX_ERROR_TEXT: usize = wire::MAX_PROTOCOL_MESSAGE_SIZE - 21;

/// Flushes `conn`, keeping `queued` (the display's count of waiting bytes) in step.
pub(crate) fn flush_counted(queued: &mut usize, conn: &mut Conn) -> std::io::Result<()> {
    let before = conn.outgoing();
    let result = conn.flush();
    *queued -= before - conn.outgoing();
    result
}

/// Writes `msg` in the protocol trace, when `WAYLAND_DEBUG` asks for the server's: an
/// event sent, or a request received (once checked, as it goes to its handler).
pub(crate) fn trace_message<F: AsFd>(sent: bool, msg: &Message<ObjectId, F>) {
    if !trace::enabled(TraceSide::Server) {
        return;
    }
    let interface = msg.sender_id.interface;
    let messages = if sent { interface.events } else { interface.requests };
    let name = messages.get(msg.opcode as usize).map_or("?", |m| m.name);
    let args = trace::args_of(&msg.args, |id: &ObjectId, _| {
        if id.is_null() {
            None
        } else if same_interface(id.interface, &ANONYMOUS_INTERFACE) {
            Some((trace::UNKNOWN_INTERFACE, id.id))
        } else {
            Some((id.interface.name, id.id))
        }
    });
    trace::log(sent, interface.name, msg.sender_id.id, name, &args);
}
