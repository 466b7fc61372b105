//! The runtime side of the round-trip program: a display and a client connected by a
//! Unix socket pair, both driven from one thread, the values sent for each argument
//! type, what both sides' `Dispatch` record, and the comparison of the two.
//!
//! The program's per-message code (written by tests/roundtrip/gen.rs) sets up the sender
//! and the object arguments of a message by binding globals, sends the message three
//! times with different values (once through the generated method, twice through the
//! message enum), and hands what it sent to `H::expect`.

use std::any::TypeId;
use std::collections::HashMap;
use std::fs::File;
use std::io::{Read, Seek, SeekFrom, Write};
use std::os::unix::io::{AsRawFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::atomic::{AtomicUsize, Ordering};

use kestrow_backend::protocol::{Interface, WEnum};
use kestrow_client::Dispatch as ClientDispatch;
use kestrow_client::{Connection, EventQueue, Proxy, QueueHandle, WaylandError};
use kestrow_server::Dispatch as ServerDispatch;
use kestrow_server::{Client, DataInit, Display, DisplayHandle, GlobalDispatch, New, Resource};

use crate::client::wayland::{wl_compositor, wl_display, wl_region, wl_registry};
use crate::server::wayland as sw;

/// One argument's value, as sent or as received.
#[derive(Debug, Clone, PartialEq)]
pub enum V {
    Int(i32),
    Uint(u32),
    Fixed(f64),
    Str(Option<String>),
    Obj(Option<Object>),
    /// Interface name, version and id of an untyped new id.
    Untyped(String, u32, u32),
    Array(Option<Vec<u8>>),
    /// The content of the file behind the descriptor.
    Fd(Vec<u8>),
    Enum {
        value: u32,
        known: bool,
    },
}

/// An object argument as one side sees it.
#[derive(Debug, Clone, PartialEq)]
pub struct Object {
    pub id: u32,
    pub interface: String,
    /// 0 where it is not known (an argument without interface).
    pub version: u32,
    /// Whether the object exists where it was read.
    pub alive: bool,
}

impl V {
    pub fn wenum<E: Into<u32>>(e: WEnum<E>) -> V {
        match e {
            WEnum::Value(v) => V::Enum {
                value: v.into(),
                known: true,
            },
            WEnum::Unknown(value) => V::Enum { value, known: false },
        }
    }

    pub fn fd(fd: OwnedFd) -> V {
        let mut file = File::from(fd);
        let mut content = Vec::new();
        match file
            .seek(SeekFrom::Start(0))
            .and_then(|_| file.read_to_end(&mut content))
        {
            Ok(_) => V::Fd(content),
            Err(e) => V::Fd(format!("unreadable: {}", e).into_bytes()),
        }
    }

    pub fn proxy<C: Proxy>(p: &C) -> V {
        V::opt_proxy(Some(p))
    }

    pub fn opt_proxy<C: Proxy>(p: Option<&C>) -> V {
        V::Obj(p.map(|p| Object {
            id: p.id().protocol_id(),
            interface: p.id().interface().name.to_string(),
            version: p.version(),
            alive: p.is_alive(),
        }))
    }

    pub fn res<S: Resource>(r: &S) -> V {
        V::opt_res(Some(r))
    }

    pub fn opt_res<S: Resource>(r: Option<&S>) -> V {
        V::Obj(r.map(|r| Object {
            id: r.id().protocol_id(),
            interface: r.id().interface().name.to_string(),
            version: r.version(),
            alive: r.is_alive(),
        }))
    }

    /// An untyped new id, on either side: (interface name, version, id).
    pub fn untyped<Id: ProtocolId>(t: (String, u32, Id)) -> V {
        V::Untyped(t.0, t.1, t.2.number())
    }

    /// An object argument without interface, on either side.
    pub fn id<Id: ProtocolId>(id: &Id) -> V {
        V::opt_id(Some(id))
    }

    pub fn opt_id<Id: ProtocolId>(id: Option<&Id>) -> V {
        V::Obj(id.map(|id| Object {
            id: id.number(),
            interface: id.interface_name().to_string(),
            version: 0,
            alive: true,
        }))
    }

    /// Another value of the same kind.
    fn skewed(&self) -> V {
        match self {
            V::Int(x) => V::Int(x.wrapping_add(1)),
            V::Uint(x) => V::Uint(x.wrapping_add(1)),
            V::Fixed(x) => V::Fixed(x + 1.0),
            V::Enum { value, known } => V::Enum {
                value: value ^ 1,
                known: *known,
            },
            other => V::Str(Some(format!("not {:?}", other))),
        }
    }

    /// A short rendering for reports: long arrays and contents by length and start.
    fn show(&self) -> String {
        let bytes = |b: &[u8]| {
            if b.len() > 16 {
                format!("{} bytes {:?}…", b.len(), &b[..16])
            } else {
                format!("{:?}", b)
            }
        };
        match self {
            V::Array(Some(b)) => format!("Array({})", bytes(b)),
            V::Fd(b) => format!("Fd({})", bytes(b)),
            other => format!("{:?}", other),
        }
    }
}

/// The object ids of both runtimes.
pub trait ProtocolId {
    fn number(&self) -> u32;
    fn interface_name(&self) -> &'static str;
}

impl ProtocolId for kestrow_client::ObjectId {
    fn number(&self) -> u32 {
        self.protocol_id()
    }
    fn interface_name(&self) -> &'static str {
        self.interface().name
    }
}

impl ProtocolId for kestrow_server::ObjectId {
    fn number(&self) -> u32 {
        self.protocol_id()
    }
    fn interface_name(&self) -> &'static str {
        self.interface().name
    }
}

/// Where a message was received.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum Side {
    Server,
    Client,
}

/// The arguments of one message, by name.
pub type Args = Vec<(&'static str, V)>;

/// A message as one side's `Dispatch` received it.
#[derive(Debug)]
pub struct Got {
    pub side: Side,
    pub interface: &'static str,
    pub sender: u32,
    pub message: &'static str,
    pub args: Args,
}

/// A global bound by the client, as the server's bind saw it.
#[derive(Debug)]
pub struct Bound {
    pub interface: String,
    pub version: u32,
    pub id: u32,
}

/// The state of both sides.
#[derive(Default)]
pub struct State {
    pub got: Vec<Got>,
    pub bound: Vec<Bound>,
}

impl State {
    pub fn receive(
        &mut self,
        side: Side,
        interface: &'static str,
        sender: u32,
        message: &'static str,
        args: Args,
    ) {
        self.got.push(Got {
            side,
            interface,
            sender,
            message,
            args,
        });
    }
}

/// The client's own registry: its events (one per global made) are not looked at.
pub struct OwnRegistry;

impl ClientDispatch<wl_registry::WlRegistry, OwnRegistry> for State {
    fn event(
        _: &mut State,
        _: &wl_registry::WlRegistry,
        _: wl_registry::Event,
        _: &OwnRegistry,
        _: &Connection,
        _: &QueueHandle<State>,
    ) {
    }
}

impl<S: Resource + 'static> GlobalDispatch<S, ()> for State
where
    State: ServerDispatch<S, ()>,
{
    fn bind(
        state: &mut State,
        _: &DisplayHandle,
        _: &Client,
        resource: New<S>,
        _: &(),
        init: &mut DataInit<'_, State>,
    ) {
        let resource = init.init(resource, ());
        state.bound.push(Bound {
            interface: S::interface().name.to_string(),
            version: resource.version(),
            id: resource.id().protocol_id(),
        });
    }
}

const NON_ASCII: &str = "grüße, 世界 🦀 ½";

/// A kibibyte of every byte value, four times over.
fn kib() -> Vec<u8> {
    (0..1024).map(|i| (i % 256) as u8).collect()
}

static FILES: AtomicUsize = AtomicUsize::new(0);

/// Both ends of one connection and what the current message sent.
pub struct H {
    pub file: &'static str,
    pub display: Display<State>,
    pub dh: DisplayHandle,
    pub client: Client,
    pub conn: Connection,
    pub queue: EventQueue<State>,
    pub qh: QueueHandle<State>,
    pub state: State,
    registry: wl_registry::WlRegistry,
    /// The client's end of the socket, to see whether events are waiting.
    peek: UnixStream,
    /// The global made for each server resource type: (name, interface, version).
    globals: HashMap<TypeId, u32>,
    /// Every global made on the display: (name, interface, version).
    made_globals: Vec<(u32, &'static str, u32)>,
    /// The message being run: interface, message, variant.
    context: (&'static str, &'static str, usize),
    pub differences: Vec<String>,
}

impl H {
    pub fn new(file: &'static str) -> H {
        let display = Display::<State>::new();
        let dh = display.handle();
        let (server_end, client_end) = UnixStream::pair().expect("socket pair");
        let client = dh.insert_client(server_end).expect("insert client");
        let peek = client_end.try_clone().expect("clone socket");
        let conn = Connection::from_socket(client_end).expect("connect");
        let queue = conn.new_event_queue::<State>();
        let qh = queue.handle();
        let display_proxy: wl_display::WlDisplay = conn.display();
        let registry = display_proxy.get_registry(&qh, OwnRegistry);
        let mut h = H {
            file,
            display,
            dh,
            client,
            conn,
            queue,
            qh,
            state: State::default(),
            registry,
            peek,
            globals: HashMap::new(),
            made_globals: Vec::new(),
            context: ("", "", 0),
            differences: Vec::new(),
        };
        h.to_server();
        h
    }

    /// Records a difference, named by file, interface, message and values.
    pub fn diff(&mut self, what: String) {
        let (interface, message, v) = self.context;
        self.differences.push(format!(
            "{}: {}.{} (values #{}): {}",
            self.file, interface, message, v, what
        ));
    }

    /// Lets the server handle everything the client wrote.
    pub fn to_server(&mut self) {
        // libwayland-client buffers requests until they are flushed.
        self.conn.flush().expect("flush");
        while self
            .display
            .dispatch_clients(&mut self.state)
            .expect("dispatch_clients")
            > 0
        {}
    }

    /// Lets the client read and dispatch everything the server queued.
    pub fn to_client(&mut self) {
        self.display.flush_clients().expect("flush_clients");
        let fd = self.peek.as_raw_fd();
        let backend = self.conn.backend().clone();
        while kestrow_backend::ffi::wait_readable(fd, 0).unwrap_or(false) {
            if backend.read_events(false).is_err() {
                break;
            }
        }
        let _ = backend.read_events(false);
        let _ = self.queue.dispatch_pending(&mut self.state);
    }

    /// The error that ended the connection, on either end.
    pub fn broken(&self) -> Option<String> {
        if let Some(e) = self.client.error(&self.dh) {
            return Some(format!("the server posted {:?}", e));
        }
        self.conn
            .protocol_error()
            .map(|e| format!("the client failed: {}", e))
    }

    /// Binds a global of `S` (made at its first use, at the interface's version) and
    /// gives the client's proxy and the server's resource of the new object.
    pub fn bind<C, S>(&mut self) -> (C, S)
    where
        C: Proxy + 'static,
        S: Resource + 'static,
        State: ClientDispatch<C, ()> + ServerDispatch<S, ()>,
    {
        let version = S::interface().version;
        let name = match self.globals.get(&TypeId::of::<S>()) {
            Some(&name) => name,
            None => {
                let name = self.make_global::<S>(version);
                self.globals.insert(TypeId::of::<S>(), name);
                name
            }
        };
        let proxy: C = match planted(C::interface()) {
            Some(interface) => {
                let request = wl_registry::Request::Bind { name, id: (interface, version) };
                let data = self.qh.make_data::<C, ()>(());
                self.registry.send_constructor(request, data).expect("bind")
            }
            None => self.registry.bind::<C, (), State>(name, version, &self.qh, ()),
        };
        self.to_server();
        self.state.bound.clear();
        let resource = self
            .client
            .object_from_protocol_id::<S>(&self.dh, proxy.id().protocol_id())
            .unwrap_or_else(|_| panic!("binding {} made no object on the server", S::interface().name));
        (proxy, resource)
    }

    /// Makes a global of `S` at `version`; gives its name.
    pub fn make_global<S>(&mut self, version: u32) -> u32
    where
        S: Resource + 'static,
        State: ServerDispatch<S, ()>,
    {
        let name = self.dh.create_global::<State, S, ()>(version, ()).name();
        self.made_globals.push((name, S::interface().name, version));
        name
    }

    // Values of the arguments, by type, for the three sendings of a message. Each
    // records what it gives in `sent`.

    pub fn int(&mut self, v: usize, sent: &mut Args, name: &'static str) -> i32 {
        let x = [i32::MIN, i32::MAX, -1][v];
        sent.push((name, V::Int(x)));
        x
    }

    pub fn uint(&mut self, v: usize, sent: &mut Args, name: &'static str) -> u32 {
        let x = [0, u32::MAX, 1][v];
        sent.push((name, V::Uint(x)));
        x
    }

    /// The extremes of the wire's 24.8 format, both fractional, and a negative half.
    pub fn fixed(&mut self, v: usize, sent: &mut Args, name: &'static str) -> f64 {
        let x = [-8388607.99609375, 8388607.99609375, -0.5][v];
        sent.push((name, V::Fixed(x)));
        x
    }

    pub fn string(&mut self, v: usize, sent: &mut Args, name: &'static str) -> String {
        let x = ["", NON_ASCII, "tab\t \"quote\" back\\slash \u{7f}"][v].to_string();
        sent.push((name, V::Str(Some(x.clone()))));
        x
    }

    pub fn opt_string(&mut self, v: usize, sent: &mut Args, name: &'static str) -> Option<String> {
        let x = [None, Some(NON_ASCII.to_string()), Some(String::new())][v].clone();
        sent.push((name, V::Str(x.clone())));
        x
    }

    pub fn array(&mut self, v: usize, sent: &mut Args, name: &'static str) -> Vec<u8> {
        let x = [Vec::new(), kib(), vec![0xff]][v].clone();
        sent.push((name, V::Array(Some(x.clone()))));
        x
    }

    /// A nullable array: absent, a kibibyte, three bytes. (An empty one is received as
    /// absent: the wire has no absent array.)
    pub fn opt_array(&mut self, v: usize, sent: &mut Args, name: &'static str) -> Option<Vec<u8>> {
        let x = [None, Some(kib()), Some(vec![1, 2, 3])][v].clone();
        sent.push((name, V::Array(x.clone())));
        x
    }

    /// A descriptor of a new unlinked file that holds a text naming the message.
    pub fn fd(&mut self, v: usize, sent: &mut Args, name: &'static str) -> OwnedFd {
        let n = FILES.fetch_add(1, Ordering::SeqCst);
        let path = std::env::temp_dir().join(format!("kestrow-roundtrip-{}-{}", std::process::id(), n));
        let mut file = File::options()
            .read(true)
            .write(true)
            .create_new(true)
            .open(&path)
            .expect("temp file");
        std::fs::remove_file(&path).expect("unlink temp file");
        let (interface, message, _) = self.context;
        let content = format!("{} {}.{} {} #{} ({})", self.file, interface, message, name, v, n);
        file.write_all(content.as_bytes()).expect("write temp file");
        sent.push((name, V::Fd(content.into_bytes())));
        OwnedFd::from(file)
    }

    /// An enum value: a known one, an unknown one, another known one.
    pub fn wenum<E: TryFrom<u32>>(
        &mut self,
        v: usize,
        known: &[u32],
        unknown: u32,
        sent: &mut Args,
        name: &'static str,
    ) -> WEnum<E> {
        let value = match v {
            0 => known[0],
            1 => unknown,
            _ => known[known.len() - 1],
        };
        let e = match E::try_from(value) {
            Ok(e) if v != 1 => WEnum::Value(e),
            Ok(_) => panic!("the value chosen as unknown, {}, is known", value),
            Err(_) if v == 1 => WEnum::Unknown(value),
            Err(_) => panic!("{} is an entry's value but does not convert", value),
        };
        sent.push((name, V::Enum { value, known: v != 1 }));
        e
    }

    /// The known value of an enum argument, for a method that takes the enum itself.
    pub fn known<E>(e: WEnum<E>) -> E {
        match e {
            WEnum::Value(e) => e,
            WEnum::Unknown(n) => panic!("unknown value {} where a known one is needed", n),
        }
    }

    /// A new object of interface `C`, as an object argument: the client's proxy and
    /// the server's resource.
    pub fn object<C, S>(&mut self, sent: &mut Args, name: &'static str) -> (C, S)
    where
        C: Proxy + 'static,
        S: Resource + 'static,
        State: ClientDispatch<C, ()> + ServerDispatch<S, ()>,
    {
        let (proxy, resource) = self.bind::<C, S>();
        sent.push((name, V::proxy(&proxy)));
        (proxy, resource)
    }

    /// A nullable object argument: absent, then present.
    pub fn opt_object<C, S>(&mut self, v: usize, sent: &mut Args, name: &'static str) -> Option<(C, S)>
    where
        C: Proxy + 'static,
        S: Resource + 'static,
        State: ClientDispatch<C, ()> + ServerDispatch<S, ()>,
    {
        if v == 0 {
            sent.push((name, V::Obj(None)));
            return None;
        }
        Some(self.object::<C, S>(sent, name))
    }

    /// An object the server makes for an event's new id, at the sender's version.
    pub fn new_resource<S>(&mut self, version: u32, sent: &mut Args, name: &'static str) -> S
    where
        S: Resource + 'static,
        State: ServerDispatch<S, ()>,
    {
        let resource = self
            .client
            .create_resource::<S, (), State>(&self.dh, version, ())
            .expect("create_resource");
        sent.push((name, V::res(&resource)));
        resource
    }

    pub fn opt_new_resource<S>(
        &mut self,
        v: usize,
        version: u32,
        sent: &mut Args,
        name: &'static str,
    ) -> Option<S>
    where
        S: Resource + 'static,
        State: ServerDispatch<S, ()>,
    {
        if v == 0 {
            sent.push((name, V::Obj(None)));
            return None;
        }
        Some(self.new_resource::<S>(version, sent, name))
    }

    /// Records the object that a client request created, as its new id argument at
    /// position `at`.
    pub fn created<C: Proxy>(&mut self, sent: &mut Args, at: usize, name: &'static str, child: &C) {
        sent.insert(at, (name, V::proxy(child)));
    }

    /// Sends a request built as a `Request` value.
    pub fn send<C: Proxy>(&mut self, proxy: &C, request: C::Request<'_>) {
        if proxy.send_request(request).is_err() {
            self.diff("send_request refused the request".to_string());
        }
    }

    /// Sends a constructor request built as a `Request` value.
    pub fn send_constructor<C: Proxy, K>(&mut self, proxy: &C, request: C::Request<'_>) -> K
    where
        K: Proxy + 'static,
        State: ClientDispatch<K, ()>,
    {
        match proxy.send_constructor::<K>(request, self.qh.make_data::<K, ()>(())) {
            Ok(child) => child,
            Err(_) => {
                self.diff("send_constructor refused the request".to_string());
                K::inert(proxy.backend().clone())
            }
        }
    }

    /// Sends an event built as an `Event` value.
    pub fn send_event<S: Resource>(&mut self, resource: &S, event: S::Event<'_>) {
        if resource.send_event(event).is_err() {
            self.diff("send_event refused the event".to_string());
        }
    }

    /// Compares what `side` received with what was sent: exactly one message, from
    /// `sender`, of `interface` and `message`, with every argument equal.
    pub fn expect(
        &mut self,
        side: Side,
        interface: &'static str,
        message: &'static str,
        sender: u32,
        mut sent: Args,
    ) {
        if std::env::var(SKEW).ok() == Some(format!("{}.{}", interface, message)) {
            if let Some((_, value)) = sent.first_mut() {
                *value = value.skewed();
            }
        }
        let got = std::mem::take(&mut self.state.got);
        let mut found = 0;
        for g in got {
            if g.side != side || g.sender != sender || g.interface != interface || g.message != message {
                self.diff(format!(
                    "{:?} received {}.{} from {} instead",
                    g.side, g.interface, g.message, g.sender
                ));
                continue;
            }
            found += 1;
            if g.args.len() != sent.len() {
                self.diff(format!(
                    "{} arguments sent, {} received",
                    sent.len(),
                    g.args.len()
                ));
            }
            for ((name, value), (got_name, got_value)) in sent.iter().zip(&g.args) {
                if name != got_name {
                    self.diff(format!("argument {} received as {}", name, got_name));
                } else if value != got_value {
                    self.diff(format!(
                        "argument {}: sent {}, received {}",
                        name,
                        value.show(),
                        got_value.show()
                    ));
                }
            }
        }
        if found != 1 {
            self.diff(format!("{:?} received the message {} times", side, found));
        }
    }

    /// After a destructor: the object is gone on both ends.
    pub fn gone<C: Proxy, S: Resource>(&mut self, proxy: &C, resource: &S) {
        if proxy.is_alive() {
            self.diff("the destructor left the client's object alive".to_string());
        }
        if resource.is_alive() {
            self.diff("the destructor left the server's object alive".to_string());
        }
    }

    /// After a constructor request: the new object exists on both ends, with the same
    /// interface and version.
    pub fn made<C: Proxy, S: Resource>(&mut self, child: &C) {
        let on_server = self
            .client
            .object_from_protocol_id::<S>(&self.dh, child.id().protocol_id());
        match on_server {
            Ok(s) if child.is_alive() && s.is_alive() && s.version() == child.version() => {}
            Ok(s) => self.diff(format!(
                "new object: client alive {} version {}, server alive {} version {}",
                child.is_alive(),
                child.version(),
                s.is_alive(),
                s.version()
            )),
            Err(_) => self.diff(format!("new object {} does not exist on the server", child.id())),
        }
    }

    fn begin(&mut self, interface: &'static str, message: &'static str, v: usize) {
        self.context = (interface, message, v);
        self.state.got.clear();
        self.state.bound.clear();
    }
}

/// The environment variable that names a message (`interface.message`) whose first
/// argument is compared with another value than the one sent: the report of a
/// difference, checked.
const SKEW: &str = "KESTROW_ROUNDTRIP_SKEW";

/// The environment variable that names a message (`interface.message`) whose C table
/// entry is planted wrong (its last argument letter dropped) in the descriptor that the
/// client binds its interface with: what the C library reads of the tables, checked.
const PLANT: &str = "KESTROW_ROUNDTRIP_PLANT";

/// A copy of `interface` whose C table has the entry that `PLANT` names planted wrong,
/// if `PLANT` names a message of it.
fn planted(interface: &'static Interface) -> Option<&'static Interface> {
    use kestrow_backend::protocol::{wl_interface, wl_message};
    let plant = std::env::var(PLANT).ok()?;
    let (name, message) = plant.split_once('.')?;
    let table = interface.c_ptr.filter(|_| name == interface.name)?;
    let copy = |list: *const wl_message, count: i32| -> *const wl_message {
        let mut v: Vec<wl_message> = (0..count.max(0) as usize)
            .map(|i| unsafe { std::ptr::read(list.add(i)) })
            .collect();
        for m in v.iter_mut() {
            let msg_name = unsafe { std::ffi::CStr::from_ptr(m.name) };
            if msg_name.to_bytes() == message.as_bytes() {
                let mut sig = unsafe { std::ffi::CStr::from_ptr(m.signature) }.to_bytes().to_vec();
                if sig.pop().is_none() {
                    sig.push(b'u');
                }
                m.signature = std::ffi::CString::new(sig).unwrap().into_raw();
            }
        }
        if v.is_empty() { std::ptr::null() } else { Vec::leak(v).as_ptr() }
    };
    let c: &'static wl_interface = Box::leak(Box::new(wl_interface {
        name: table.name,
        version: table.version,
        request_count: table.request_count,
        requests: copy(table.requests, table.request_count),
        event_count: table.event_count,
        events: copy(table.events, table.event_count),
    }));
    Some(Box::leak(Box::new(Interface { c_ptr: Some(c), ..*interface })))
}

/// One message of a protocol file and the code that sends it with values `v`.
pub struct Case {
    pub interface: &'static str,
    pub message: &'static str,
    pub request: bool,
    pub run: fn(&mut H, usize),
}

/// The three sendings of every message of every file; prints a line per file and the
/// total, and exits with status 1 if there was a difference.
pub fn main(files: &[(&'static str, &'static [Case])]) {
    std::panic::set_hook(Box::new(|_| {}));
    let (mut messages, mut differences) = (0, 0);
    for (file, cases) in files {
        let mut h = H::new(file);
        let mut found = Vec::new();
        for case in cases.iter() {
            for v in 0..3 {
                h.begin(case.interface, case.message, v);
                let outcome = catch_unwind(AssertUnwindSafe(|| (case.run)(&mut h, v)));
                if let Err(panic) = outcome {
                    let text = panic
                        .downcast_ref::<String>()
                        .cloned()
                        .or_else(|| panic.downcast_ref::<&str>().map(|s| s.to_string()))
                        .unwrap_or_default();
                    h.diff(format!("panicked: {}", text));
                }
                if let Some(why) = h.broken() {
                    h.diff(why);
                }
                if h.broken().is_some() || !h.differences.is_empty() {
                    // Go on with a fresh connection, so that one fault is reported once.
                    found.append(&mut h.differences);
                    h = H::new(file);
                }
            }
        }
        let requests = cases.iter().filter(|c| c.request).count();
        println!(
            "{}: {} messages ({} requests, {} events), {} differences",
            file,
            cases.len(),
            requests,
            cases.len() - requests,
            found.len()
        );
        for d in &found {
            println!("  difference: {}", d);
        }
        messages += cases.len();
        differences += found.len();
    }
    println!(
        "round trip: {} messages of {} files, {} differences",
        messages,
        files.len(),
        differences
    );
    if differences > 0 {
        std::process::exit(1);
    }
}

// The messages of wl_display and wl_registry.bind, which the runtime serves itself on
// the server (there is no server module for wl_display, and the registry's requests are
// the runtime's), and the events of wl_display, which the client runtime takes.

/// `wl_display.sync`: the server's callback answers with `done` and the callback ends.
pub fn display_sync(h: &mut H, _v: usize) {
    let display: wl_display::WlDisplay = h.conn.display();
    let callback = display.sync(&h.qh, ());
    h.to_server();
    h.to_client();
    let got = std::mem::take(&mut h.state.got);
    let done = got
        .iter()
        .filter(|g| {
            g.sender == callback.id().protocol_id() && g.interface == "wl_callback" && g.message == "done"
        })
        .count();
    if done != 1 || got.len() != 1 {
        h.diff(format!("the callback received {:?}", got));
    }
    if callback.is_alive() {
        h.diff("the callback outlived its done event".to_string());
    }
}

/// `wl_display.get_registry`: the new registry hears of every global made so far.
pub fn display_get_registry(h: &mut H, v: usize) {
    if v == 1 {
        h.bind::<wl_compositor::WlCompositor, sw::wl_compositor::WlCompositor>();
    }
    let display: wl_display::WlDisplay = h.conn.display();
    let registry = display.get_registry(&h.qh, ());
    h.to_server();
    h.to_client();
    let mut expected: Vec<Args> = h
        .made_globals
        .iter()
        .map(|&(name, interface, version)| {
            vec![
                ("name", V::Uint(name)),
                ("interface", V::Str(Some(interface.to_string()))),
                ("version", V::Uint(version)),
            ]
        })
        .collect();
    expected.sort_by_key(|a| format!("{:?}", a[0]));
    let got = std::mem::take(&mut h.state.got);
    let mut seen: Vec<Args> = Vec::new();
    for g in got {
        if g.sender == registry.id().protocol_id() && g.message == "global" {
            seen.push(g.args);
        } else if g.interface != "wl_registry" || g.message != "global" {
            // (The registries of earlier runs hear of new globals too.)
            h.diff(format!("unexpected {}.{}", g.interface, g.message));
        }
    }
    seen.sort_by_key(|a| format!("{:?}", a[0]));
    if seen != expected {
        h.diff(format!("globals announced {:?}, made {:?}", seen, expected));
    }
}

/// `wl_registry.bind`, the untyped new id: interface name, version and id reach the
/// server's bind.
pub fn registry_bind(h: &mut H, v: usize) {
    let max = sw::wl_compositor::WlCompositor::interface().version;
    let version = [1, max, max][v];
    let global = h.make_global::<sw::wl_compositor::WlCompositor>(max);
    let proxy: wl_compositor::WlCompositor = h.registry.bind(global, version, &h.qh, ());
    h.to_server();
    let bound = std::mem::take(&mut h.state.bound);
    let expected = format!(
        "[Bound {{ interface: \"wl_compositor\", version: {}, id: {} }}]",
        version,
        proxy.id().protocol_id()
    );
    if format!("{:?}", bound) != expected {
        h.diff(format!(
            "the server bound {:?}, the client asked for {}",
            bound, expected
        ));
    }
    if !proxy.is_alive() || proxy.version() != version {
        h.diff(format!(
            "the client's object: alive {}, version {}",
            proxy.is_alive(),
            proxy.version()
        ));
    }
}

/// `wl_display.error`: object, code and message reach the client, which stops.
pub fn display_error(h: &mut H, v: usize) {
    let (proxy, resource) = h.bind::<wl_compositor::WlCompositor, sw::wl_compositor::WlCompositor>();
    let code = [0, u32::MAX, 1][v];
    let message = ["", NON_ASCII, "a"][v];
    resource.post_error(code, message);
    h.to_server();
    h.to_client();
    let expected = kestrow_client::ProtocolError {
        code,
        object_id: proxy.id().protocol_id(),
        object_interface: "wl_compositor".to_string(),
        message: message.to_string(),
    };
    match h.conn.protocol_error() {
        Some(WaylandError::Protocol(e)) if e == expected => {}
        other => h.diff(format!(
            "the client saw {:?}, the server posted {:?}",
            other, expected
        )),
    }
    // The connection has ended as it should: go on with a new one.
    let file = h.file;
    let differences = std::mem::take(&mut h.differences);
    *h = H::new(file);
    h.differences = differences;
}

/// `wl_display.delete_id`: after a destructor the server releases the id, and the
/// client gives it to its next object.
pub fn display_delete_id(h: &mut H, _v: usize) {
    let (region, _) = h.bind::<wl_region::WlRegion, sw::wl_region::WlRegion>();
    let id = region.id().protocol_id();
    region.destroy();
    h.to_server();
    h.to_client();
    let (next, _) = h.bind::<wl_region::WlRegion, sw::wl_region::WlRegion>();
    if next.id().protocol_id() != id {
        h.diff(format!(
            "id {} was not released: the next object got {}",
            id,
            next.id().protocol_id()
        ));
    }
}
