//! Seeded, bounded mutation of received messages: for every message of every interface
//! of the installed protocol corpus, well-formed and mutated messages (and some random
//! bytes) go over a socket to the client runtime as events and to the server runtime as
//! requests. Each must come out as a message or a clean error; a panic fails the test
//! with the seed and the case that caused it. The wire decoder itself is checked on the
//! same bytes: what it decodes encodes back to exactly those bytes.
//!
//! `KESTROW_WIRE_FUZZ_SEED` picks another seed, `KESTROW_WIRE_FUZZ_ROUNDS` more
//! mutations per message (the default keeps the test to seconds).

#[path = "corpus/harness.rs"]
mod harness;
mod support;

use std::cell::Cell;
use std::collections::VecDeque;
use std::fs::File;
use std::os::unix::io::{AsRawFd, OwnedFd, RawFd};
use std::os::unix::net::UnixStream;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::Arc;

use kestrow_backend::protocol::{AllowNull, ArgumentType, Interface, MessageDesc};
use kestrow_backend::wire;
use kestrow_client::backend::{Backend, IgnoreData};
use support::Rng;

impl Rng {
    fn word(&mut self) -> u32 {
        // Values at the edges of what the decoders check, and any value.
        const EDGES: [u32; 9] = [0, 1, 2, 3, 4, 0xff, 0x1000, 0x7fff_ffff, 0xffff_ffff];
        match self.below(3) {
            0 => EDGES[self.below(EDGES.len())],
            _ => self.next() as u32,
        }
    }
}

fn env_number(name: &str, default: u64) -> u64 {
    std::env::var(name).ok().and_then(|v| v.parse().ok()).unwrap_or(default)
}

/// The interfaces of one protocol file, with descriptors as the generated statics have
/// them (object and child interfaces are stand-ins of the same name, which is how the
/// runtime compares interfaces). Leaked: they live as long as the test.
fn read_interfaces(xml: &str) -> Vec<&'static Interface> {
    struct Msg {
        name: String,
        since: u32,
        destructor: bool,
        signature: Vec<ArgumentType>,
        arg_interfaces: Vec<&'static Interface>,
        child: Option<&'static Interface>,
    }
    struct Iface {
        name: String,
        version: u32,
        requests: Vec<Msg>,
        events: Vec<Msg>,
        in_events: bool,
    }
    fn leak(s: &str) -> &'static str {
        Box::leak(s.to_string().into_boxed_str())
    }
    fn stand_in(name: &str) -> &'static Interface {
        Box::leak(Box::new(Interface { name: leak(name), version: 1, requests: &[], events: &[], c_ptr: None }))
    }
    let mut interfaces: Vec<Iface> = Vec::new();
    for tag in harness::tags(xml) {
        if tag.starts_with('/') {
            continue;
        }
        let attr = |name| harness::attribute(tag, name);
        match harness::element(tag) {
            "interface" => interfaces.push(Iface {
                name: attr("name").unwrap_or("").to_string(),
                version: attr("version").and_then(|v| v.parse().ok()).unwrap_or(1),
                requests: Vec::new(),
                events: Vec::new(),
                in_events: false,
            }),
            element @ ("request" | "event") => {
                let Some(iface) = interfaces.last_mut() else { continue };
                iface.in_events = element == "event";
                let msg = Msg {
                    name: attr("name").unwrap_or("").to_string(),
                    since: attr("since").and_then(|v| v.parse().ok()).unwrap_or(1),
                    destructor: attr("type") == Some("destructor"),
                    signature: Vec::new(),
                    arg_interfaces: Vec::new(),
                    child: None,
                };
                if iface.in_events { iface.events.push(msg) } else { iface.requests.push(msg) }
            }
            "arg" => {
                let Some(iface) = interfaces.last_mut() else { continue };
                let list = if iface.in_events { &mut iface.events } else { &mut iface.requests };
                let Some(msg) = list.last_mut() else { continue };
                let null = if attr("allow-null") == Some("true") { AllowNull::Yes } else { AllowNull::No };
                let named = attr("interface");
                match attr("type").unwrap_or("") {
                    "int" => msg.signature.push(ArgumentType::Int),
                    "uint" => msg.signature.push(ArgumentType::Uint),
                    "fixed" => msg.signature.push(ArgumentType::Fixed),
                    "string" => msg.signature.push(ArgumentType::Str(null)),
                    "array" => msg.signature.push(ArgumentType::Array),
                    "fd" => msg.signature.push(ArgumentType::Fd),
                    "object" => {
                        msg.signature.push(ArgumentType::Object(null));
                        msg.arg_interfaces.push(stand_in(named.unwrap_or("")));
                    }
                    "new_id" => {
                        match named {
                            Some(child) => msg.child = msg.child.or(Some(stand_in(child))),
                            None => msg.signature.extend([ArgumentType::Str(AllowNull::No), ArgumentType::Uint]),
                        }
                        msg.signature.push(ArgumentType::NewId);
                    }
                    _ => {}
                }
            }
            _ => {}
        }
    }
    let descs = |list: Vec<Msg>| -> &'static [MessageDesc] {
        let descs: Vec<MessageDesc> = list
            .into_iter()
            .map(|m| MessageDesc {
                name: leak(&m.name),
                signature: Box::leak(m.signature.into_boxed_slice()),
                since: m.since,
                is_destructor: m.destructor,
                child_interface: m.child,
                arg_interfaces: Box::leak(m.arg_interfaces.into_boxed_slice()),
            })
            .collect();
        Box::leak(descs.into_boxed_slice())
    };
    interfaces
        .into_iter()
        .map(|i| {
            &*Box::leak(Box::new(Interface {
                name: leak(&i.name),
                version: i.version,
                requests: descs(i.requests),
                events: descs(i.events),
                c_ptr: None,
            }))
        })
        .collect()
}

/// One message on the wire: its bytes and how many descriptors go with them.
struct Case {
    bytes: Vec<u8>,
    fds: usize,
}

/// A well-formed message of `desc` sent by `sender`, its object arguments naming
/// `objects` (or anything) and its new ids in the range starting at `new_ids`.
fn well_formed(rng: &mut Rng, sender: u32, opcode: u16, desc: &MessageDesc, objects: &[u32], new_ids: u32) -> Case {
    let mut bytes = Vec::new();
    let mut push = |w: u32| bytes.extend_from_slice(&w.to_ne_bytes());
    push(sender);
    push(opcode as u32);
    let mut fds = 0;
    let text = |rng: &mut Rng, nul: bool| -> Vec<u8> {
        let mut t: Vec<u8> = (0..rng.below(12)).map(|_| b'a' + rng.below(26) as u8).collect();
        if nul {
            t.push(0);
        }
        t
    };
    for ty in desc.signature {
        let mut push = |w: u32| bytes.extend_from_slice(&w.to_ne_bytes());
        match ty {
            ArgumentType::Int | ArgumentType::Uint | ArgumentType::Fixed => push(rng.word()),
            ArgumentType::Object(_) => push(match rng.below(4) {
                0 => 0,
                1 => rng.word(),
                _ => objects[rng.below(objects.len())],
            }),
            ArgumentType::NewId => push(new_ids + rng.below(64) as u32),
            ArgumentType::Fd => fds += 1,
            ArgumentType::Str(_) | ArgumentType::Array => {
                let content = match ty {
                    ArgumentType::Str(AllowNull::Yes) if rng.below(4) == 0 => Vec::new(),
                    ArgumentType::Str(_) => text(rng, true),
                    _ => text(rng, false),
                };
                push(content.len() as u32);
                bytes.extend_from_slice(&content);
                bytes.resize(bytes.len().next_multiple_of(4), 0);
            }
        }
    }
    let size = bytes.len() as u32;
    bytes[4..8].copy_from_slice(&((size << 16) | opcode as u32).to_ne_bytes());
    Case { bytes, fds }
}

/// `case` changed in one to three ways: a word, a bit, the length, the header, the
/// descriptors.
fn mutate(rng: &mut Rng, mut case: Case) -> Case {
    for _ in 0..1 + rng.below(3) {
        let words = case.bytes.len() / 4;
        match rng.below(7) {
            0 if words > 0 => {
                let at = rng.below(words) * 4;
                let w = rng.word();
                case.bytes[at..at + 4].copy_from_slice(&w.to_ne_bytes());
            }
            1 if !case.bytes.is_empty() => {
                let at = rng.below(case.bytes.len());
                case.bytes[at] ^= 1 << rng.below(8);
            }
            2 => {
                let len = rng.below(case.bytes.len() + 1);
                case.bytes.truncate(len);
            }
            3 => {
                let extra: Vec<u8> = (0..rng.below(16)).map(|_| rng.next() as u8).collect();
                case.bytes.extend(extra);
            }
            4 if case.bytes.len() >= 8 => {
                // The size field: any value, the real size of the bytes, or off by a word.
                let size = match rng.below(3) {
                    0 => rng.word() as u16 as usize,
                    1 => case.bytes.len(),
                    _ => case.bytes.len() + 4,
                };
                case.bytes[6..8].copy_from_slice(&(size as u16).to_ne_bytes());
            }
            5 if case.bytes.len() >= 8 => {
                let opcode = rng.below(4) as u16;
                case.bytes[4..6].copy_from_slice(&opcode.to_ne_bytes());
            }
            _ => case.fds = rng.below(4),
        }
    }
    case
}

/// Writes `case` on `peer`, its descriptors being copies of `fd`.
fn send(peer: &UnixStream, case: &Case, fd: RawFd) {
    let fds = vec![fd; case.fds];
    // The runtime under test may have closed its end already; that is one of the
    // clean outcomes.
    let _ = kestrow_backend::ffi::send_with_fds(peer.as_raw_fd(), &case.bytes, &fds);
    if case.bytes.is_empty() && !fds.is_empty() {
        let _ = kestrow_backend::ffi::send_with_fds(peer.as_raw_fd(), &[0; 4], &fds);
    }
}

/// The client side: a connection whose objects have the interfaces of one file.
struct ClientSide {
    backend: Backend,
    peer: UnixStream,
    ids: Vec<u32>,
}

impl ClientSide {
    fn new(interfaces: &[&'static Interface]) -> ClientSide {
        let (ours, peer) = UnixStream::pair().unwrap();
        ours.set_nonblocking(true).unwrap();
        let backend = Backend::connect(ours);
        let ids = interfaces
            .iter()
            .map(|i| backend.create_object(i, i.version, Some(Arc::new(IgnoreData))).protocol_id())
            .collect();
        ClientSide { backend, peer, ids }
    }

    /// Gives the case to the runtime; false once the connection has failed.
    fn take(&mut self, case: &Case, fd: RawFd) -> bool {
        send(&self.peer, case, fd);
        for _ in 0..4 {
            if self.backend.read_events(false).is_err() {
                return false;
            }
        }
        true
    }
}

thread_local! {
    /// The interface that the next `Any::interface()` gives.
    static INTERFACE: Cell<&'static Interface> = const { Cell::new(&kestrow_backend::protocol::ANONYMOUS_INTERFACE) };
}

/// A resource of whatever interface `INTERFACE` holds, for making server objects of
/// interfaces known only at run time. Requests to it are decoded and then refused
/// (it has no handler), which is all this test needs of it.
#[derive(Debug, Clone)]
struct Any;

impl kestrow_server::Resource for Any {
    type Request = ();
    type Event<'event> = ();
    fn interface() -> &'static Interface {
        INTERFACE.with(Cell::get)
    }
    fn id(&self) -> kestrow_server::ObjectId {
        unreachable!()
    }
    fn version(&self) -> u32 {
        unreachable!()
    }
    fn data<U: 'static>(&self) -> Option<&U> {
        None
    }
    fn object_data(&self) -> Option<&Arc<dyn std::any::Any + Send + Sync>> {
        None
    }
    fn handle(&self) -> &kestrow_server::backend::WeakHandle {
        unreachable!()
    }
    fn from_id(_: &kestrow_server::DisplayHandle, _: kestrow_server::ObjectId) -> Result<Self, kestrow_server::InvalidId> {
        Err(kestrow_server::InvalidId)
    }
    fn send_event(&self, _: ()) -> Result<(), kestrow_server::InvalidId> {
        Err(kestrow_server::InvalidId)
    }
    fn parse_request(
        _: &kestrow_server::DisplayHandle,
        msg: kestrow_backend::protocol::Message<kestrow_server::ObjectId, OwnedFd>,
    ) -> Result<(Self, ()), kestrow_server::DispatchError> {
        Err(kestrow_server::DispatchError::BadMessage { sender_id: msg.sender_id, interface: "any", opcode: msg.opcode })
    }
    fn write_event<'a>(
        &self,
        _: &kestrow_server::DisplayHandle,
        _: (),
    ) -> Result<kestrow_backend::protocol::Message<kestrow_server::ObjectId, std::os::unix::io::BorrowedFd<'a>>, kestrow_server::InvalidId>
    {
        Err(kestrow_server::InvalidId)
    }
    fn __set_object_data(&mut self, _: Arc<dyn std::any::Any + Send + Sync + 'static>) {}
}

/// The server side: one client whose objects (made by the server) have the interfaces
/// of one file.
struct ServerSide {
    peer: UnixStream,
    ids: Vec<u32>,
}

impl ServerSide {
    fn new(display: &kestrow_server::Display<()>, interfaces: &[&'static Interface]) -> ServerSide {
        let dh = display.handle();
        let (ours, peer) = UnixStream::pair().unwrap();
        let client = dh.insert_client(ours).unwrap();
        let ids = interfaces
            .iter()
            .map(|i| {
                INTERFACE.with(|c| c.set(i));
                client.create_object::<Any>(&dh, i.version).unwrap().protocol_id()
            })
            .collect();
        ServerSide { peer, ids }
    }

    /// Gives the case to the runtime; false once the client is gone.
    fn take(&mut self, display: &mut kestrow_server::Display<()>, case: &Case, fd: RawFd) -> bool {
        send(&self.peer, case, fd);
        for _ in 0..2 {
            display.dispatch_clients(&mut ()).unwrap();
        }
        display.flush_clients().unwrap();
        !display.handle().clients().is_empty()
    }
}

/// The wire decoder on `case` as the messages of `list` arrive: a decoded message must
/// encode back to bytes of the same length that differ at most in padding (which the
/// decoder does not read), so they decode and encode again to themselves.
fn check_decoder(case: &Case, list: &[MessageDesc], fd: &File) {
    let Ok(Some(header)) = wire::read_header(&case.bytes) else { return };
    let Some(desc) = list.get(header.opcode as usize) else { return };
    let round_trip = |bytes: &[u8]| {
        let mut fds: VecDeque<OwnedFd> = (0..case.fds).map(|_| fd.try_clone().unwrap().into()).collect();
        let msg = wire::decode_message(bytes, desc.signature, &mut fds).ok()?;
        let (mut out, mut out_fds) = (Vec::new(), Vec::new());
        wire::encode_message(&msg, &mut out, &mut out_fds).unwrap();
        Some(out)
    };
    if let Some(bytes) = round_trip(&case.bytes) {
        assert_eq!(bytes.len(), case.bytes.len(), "decoded and encoded again: {:?}", bytes);
        assert_eq!(round_trip(&bytes).as_ref(), Some(&bytes), "decoded and encoded twice");
    }
}

#[test]
fn received_messages_of_every_corpus_interface_decode_or_fail_cleanly() {
    let seed = env_number("KESTROW_WIRE_FUZZ_SEED", 0x006b_6573_7472_6f77);
    let rounds = env_number("KESTROW_WIRE_FUZZ_ROUNDS", 24) as usize;
    let mut rng = Rng(seed | 1);
    let fd = File::open("/dev/null").unwrap();
    let mut display: kestrow_server::Display<()> = kestrow_server::Display::new();
    let mut cases = 0usize;
    for path in harness::corpus_files() {
        let xml = std::fs::read_to_string(&path).unwrap();
        let interfaces = read_interfaces(&xml);
        let mut client = ClientSide::new(&interfaces);
        let mut server = ServerSide::new(&display, &interfaces);
        for (index, interface) in interfaces.iter().enumerate() {
            for (receiving_events, list) in [(true, interface.events), (false, interface.requests)] {
                for (opcode, desc) in list.iter().enumerate() {
                    for round in 0..=rounds {
                        let (ids, new_ids) = if receiving_events {
                            (&client.ids, kestrow_client::backend::SERVER_ID_START)
                        } else {
                            (&server.ids, 2)
                        };
                        let base = well_formed(&mut rng, ids[index], opcode as u16, desc, ids, new_ids);
                        let case = match round {
                            0 => base,
                            _ if round == rounds && rng.below(2) == 0 => {
                                let len = rng.below(64);
                                Case { bytes: (0..len).map(|_| rng.next() as u8).collect(), fds: rng.below(3) }
                            }
                            _ => mutate(&mut rng, base),
                        };
                        let what = format!(
                            "seed {:#x}, case {}: {} of {}.{} in {}, bytes {:?}, {} fds",
                            seed,
                            cases,
                            if receiving_events { "event" } else { "request" },
                            interface.name,
                            desc.name,
                            path.display(),
                            case.bytes,
                            case.fds
                        );
                        cases += 1;
                        let outcome = catch_unwind(AssertUnwindSafe(|| {
                            check_decoder(&case, list, &fd);
                            if receiving_events {
                                client.take(&case, fd.as_raw_fd())
                            } else {
                                server.take(&mut display, &case, fd.as_raw_fd())
                            }
                        }));
                        match outcome {
                            Ok(true) => {}
                            // A clean error: the connection is over, take a new one.
                            Ok(false) if receiving_events => client = ClientSide::new(&interfaces),
                            Ok(false) => server = ServerSide::new(&display, &interfaces),
                            Err(_) => panic!("panicked on {}", what),
                        }
                    }
                }
            }
        }
    }
    assert!(cases > 10_000, "only {} cases", cases);
}
