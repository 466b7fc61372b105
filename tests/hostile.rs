//! Malformed requests on raw sockets: each one gets `wl_display.error` with the
//! right code and the connection closed, while the compositor goes on serving a
//! well-behaved client connected at the same time. So does a client that leaves its
//! events unread, which reads its error once it reads again.

mod support;

use std::io::{ErrorKind, Write};
use std::os::unix::io::{AsRawFd, RawFd};
use std::os::unix::net::UnixStream;
use std::process::Stdio;
use std::time::Duration;

use support::{encode, Compositor, RawClient, A};

const INVALID_OBJECT: u32 = 0;
const INVALID_METHOD: u32 = 1;
const NO_MEMORY: u32 = 2;

// wl_shm errors.
const INVALID_STRIDE: u32 = 1;
const INVALID_FD: u32 = 2;
const XRGB8888: u32 = 1;

/// What a case sends along with its bytes.
#[derive(Clone, Copy)]
enum Fds {
    None,
    /// This many copies of one end of a socket pair, which cannot be mapped.
    Socket(usize),
    /// A file of 4096 bytes.
    File,
}

/// The bytes of a case, made from the name of the wl_compositor global.
type Bytes = Box<dyn Fn(u32) -> Vec<u8>>;

// Object ids of the set-up every hostile client does first.
const REGISTRY: u32 = 2;
const COMPOSITOR: u32 = 3;
const SHM: u32 = 4;
const WM_BASE: u32 = 5;
const SURFACE: u32 = 6;
const FREE: u32 = 20;

/// Connects, binds wl_compositor (version 4), wl_shm and xdg_wm_base, creates a
/// surface and checks with a roundtrip that all of it was accepted.
fn set_up(comp: &Compositor) -> (RawClient, u32) {
    let mut c = RawClient::connect(&comp.socket_path());
    c.send(1, 1, &[A::U(REGISTRY)]);
    c.roundtrip(10);
    let globals = c.globals(REGISTRY);
    let name = |iface: &str| globals.iter().find(|g| g.1 == iface).unwrap().0;
    let compositor_name = name("wl_compositor");
    c.send(REGISTRY, 0, &[A::U(compositor_name), A::S("wl_compositor"), A::U(4), A::U(COMPOSITOR)]);
    c.send(REGISTRY, 0, &[A::U(name("wl_shm")), A::S("wl_shm"), A::U(1), A::U(SHM)]);
    c.send(REGISTRY, 0, &[A::U(name("xdg_wm_base")), A::S("xdg_wm_base"), A::U(1), A::U(WM_BASE)]);
    c.send(COMPOSITOR, 0, &[A::U(SURFACE)]);
    c.roundtrip(11);
    (c, compositor_name)
}

#[test]
fn malformed_requests_are_refused_and_the_server_goes_on() {
    let comp = Compositor::start(&[]);

    // A real client draws all along.
    let mut shm = comp.client("weston-simple-shm");
    shm.stdout(Stdio::null()).stderr(Stdio::piped());
    let mut shm = support::Proc::spawn("weston-simple-shm", shm);
    // And a raw one stays connected, idle, across all cases.
    let (mut bystander, _) = set_up(&comp);

    let pool = |fd_size: i32| encode(SHM, 0, &[A::U(FREE), A::I(fd_size)], None);
    let buffer = |offset: i32, width: i32, height: i32, stride: i32| {
        let args = [A::U(FREE + 1), A::I(offset), A::I(width), A::I(height), A::I(stride), A::U(XRGB8888)];
        encode(FREE, 0, &args, None)
    };
    let cases: Vec<(&str, Bytes, u32, u32)> = vec![
        ("size below the header", Box::new(|_| encode(1, 0, &[A::U(FREE)], Some(6))), INVALID_METHOD, 1),
        ("size not a multiple of four", Box::new(|_| encode(1, 0, &[A::U(FREE), A::U(0)], Some(14))), INVALID_METHOD, 1),
        ("size short of the arguments", Box::new(|_| encode(1, 0, &[A::U(FREE)], Some(8))), INVALID_METHOD, 1),
        ("size beyond the arguments", Box::new(|_| encode(1, 0, &[A::U(FREE), A::U(0)], None)), INVALID_METHOD, 1),
        ("unknown object", Box::new(|_| encode(77, 0, &[], None)), INVALID_OBJECT, 1),
        ("unknown opcode", Box::new(|_| encode(1, 9, &[], None)), INVALID_METHOD, 1),
        ("unknown opcode on a resource", Box::new(|_| encode(COMPOSITOR, 2, &[A::U(FREE)], None)), INVALID_METHOD, COMPOSITOR),
        (
            "request newer than the object's version",
            Box::new(|_| encode(SURFACE, 10, &[A::I(0), A::I(0)], None)),
            INVALID_METHOD,
            SURFACE,
        ),
        (
            "null non-nullable string",
            Box::new(|n| encode(REGISTRY, 0, &[A::U(n), A::Raw(0, &[]), A::U(1), A::U(FREE)], None)),
            INVALID_METHOD,
            REGISTRY,
        ),
        (
            "string length not ending on its NUL",
            Box::new(|n| encode(REGISTRY, 0, &[A::U(n), A::Raw(6, b"wl_shm"), A::U(1), A::U(FREE)], None)),
            INVALID_METHOD,
            REGISTRY,
        ),
        (
            "string longer than the message",
            Box::new(|n| encode(REGISTRY, 0, &[A::U(n), A::Raw(200, b"wl_shm\0")], None)),
            INVALID_METHOD,
            REGISTRY,
        ),
        ("missing fd", Box::new(|_| encode(SHM, 0, &[A::U(FREE), A::I(4096)], None)), INVALID_METHOD, SHM),
        (
            "object of the wrong interface",
            Box::new(|_| encode(SURFACE, 1, &[A::U(COMPOSITOR), A::I(0), A::I(0)], None)),
            INVALID_OBJECT,
            SURFACE,
        ),
        (
            "unknown object as argument",
            Box::new(|_| encode(SURFACE, 1, &[A::U(99), A::I(0), A::I(0)], None)),
            INVALID_OBJECT,
            SURFACE,
        ),
        (
            "null non-nullable object",
            Box::new(|_| encode(WM_BASE, 2, &[A::U(FREE), A::U(0)], None)),
            INVALID_METHOD,
            WM_BASE,
        ),
        ("new id in use", Box::new(|_| encode(COMPOSITOR, 0, &[A::U(SURFACE)], None)), INVALID_OBJECT, COMPOSITOR),
        (
            "new id in the server's range",
            Box::new(|_| encode(COMPOSITOR, 0, &[A::U(0xff00_0005)], None)),
            INVALID_OBJECT,
            COMPOSITOR,
        ),
        ("null new id", Box::new(|_| encode(COMPOSITOR, 0, &[A::U(0)], None)), INVALID_METHOD, COMPOSITOR),
        (
            "bind above the global's version",
            Box::new(|n| encode(REGISTRY, 0, &[A::U(n), A::S("wl_compositor"), A::U(99), A::U(FREE)], None)),
            INVALID_OBJECT,
            REGISTRY,
        ),
        (
            "bind at version 0",
            Box::new(|n| encode(REGISTRY, 0, &[A::U(n), A::S("wl_compositor"), A::U(0), A::U(FREE)], None)),
            INVALID_OBJECT,
            REGISTRY,
        ),
        (
            "bind under another interface's name",
            Box::new(|n| encode(REGISTRY, 0, &[A::U(n), A::S("wl_shm"), A::U(1), A::U(FREE)], None)),
            INVALID_OBJECT,
            REGISTRY,
        ),
        (
            "bind of an unknown global",
            Box::new(|_| encode(REGISTRY, 0, &[A::U(999), A::S("wl_shm"), A::U(1), A::U(FREE)], None)),
            INVALID_OBJECT,
            REGISTRY,
        ),
    ];
    // Cases that send file descriptors along.
    let with_fds: Vec<(&str, Bytes, Fds, u32, u32)> = vec![
        ("pool fd that cannot be mapped", Box::new(move |_| pool(4096)), Fds::Socket(1), INVALID_FD, SHM),
        (
            "buffer whose row is wider than 32-bit byte counts",
            Box::new(move |_| [pool(4096), buffer(0, 0x4000_0000, 1, 16)].concat()),
            Fds::File,
            INVALID_STRIDE,
            FREE,
        ),
        (
            "buffer past the end of its pool",
            Box::new(move |_| [pool(4096), buffer(0, 0x7fff_ffff / 4, 0x7fff_ffff, 0x7fff_ffff)].concat()),
            Fds::File,
            INVALID_STRIDE,
            FREE,
        ),
        ("pool larger than its file", Box::new(move |_| pool(1 << 30)), Fds::File, INVALID_FD, SHM),
        (
            "pool resized beyond its file",
            Box::new(move |_| [pool(4096), encode(FREE, 2, &[A::I(0x7fff_ffff)], None)].concat()),
            Fds::File,
            INVALID_FD,
            FREE,
        ),
        ("fds that no request takes", Box::new(|_| encode(1, 0, &[A::U(FREE)], None)), Fds::Socket(250), NO_MEMORY, 1),
    ];

    let mut failures = Vec::new();
    let (unmappable, _peer) = UnixStream::pair().unwrap();
    let file = support::temp_file("pool");
    file.set_len(4096).unwrap();
    let cases = cases.into_iter().map(|(what, bytes, code, object)| (what, bytes, Fds::None, code, object));
    for (what, bytes, fds, code, object) in cases.chain(with_fds) {
        let (mut c, compositor_name) = set_up(&comp);
        let fds: Vec<RawFd> = match fds {
            Fds::None => Vec::new(),
            Fds::Socket(n) => vec![unmappable.as_raw_fd(); n],
            Fds::File => vec![file.as_raw_fd()],
        };
        c.send_with_fds(&bytes(compositor_name), &fds);
        let (got_object, got_code, message) = c.expect_error_and_close();
        if (got_object, got_code) != (object, code) {
            failures.push(format!(
                "{}: error on object {} code {} ({}), expected object {} code {}",
                what, got_object, got_code, message, object, code
            ));
        }
    }
    assert!(failures.is_empty(), "{}", failures.join("\n"));

    // Everybody else was served all along.
    assert!(bystander.roundtrip(12).iter().all(|m| (m.sender, m.opcode) != (1, 0)), "the bystander got an error");
    assert!(shm.child.try_wait().unwrap().is_none(), "weston-simple-shm stopped early");
    shm.signal("INT");
    let status = shm.wait_for(Duration::from_secs(10)).expect("weston-simple-shm did not exit");
    let err = shm.stderr_text();
    assert!(status.success(), "weston-simple-shm: {}\n{}", status, err);
    assert!(!err.contains("error"), "weston-simple-shm reported: {}", err);
    let mut comp = comp;
    assert!(comp.proc.child.try_wait().unwrap().is_none(), "the compositor went down");
}

#[test]
fn a_client_that_leaves_its_events_unread_is_dropped() {
    let comp = Compositor::start(&[]);
    let (mut bystander, _) = set_up(&comp);

    // Each sync queues 24 bytes of events (done, delete_id) for its 12 bytes, so the
    // server holds ever more for a client that does not read, until it drops it. The
    // callback ids are free again by the time the next batch uses them.
    let mut flooder = UnixStream::connect(comp.socket_path()).unwrap();
    flooder.set_write_timeout(Some(Duration::from_secs(20))).unwrap();
    let batch: Vec<u8> = (0..1000).flat_map(|i| encode(1, 0, &[A::U(100 + i)], None)).collect();
    let mut sent = 0;
    while sent < 64 << 20 {
        match flooder.write_all(&batch) {
            Ok(()) => sent += batch.len(),
            Err(e) if matches!(e.kind(), ErrorKind::BrokenPipe | ErrorKind::ConnectionReset) => break,
            Err(e) => panic!("writing after {} bytes: {}", sent, e),
        }
    }
    assert!(sent < 64 << 20, "the server still reads from a client with {} bytes of syncs unanswered", sent);
    // Past what its socket holds, the events it did not read were cut, so that it reads
    // its error next.
    let (object, code, message) = RawClient::from_stream(flooder).expect_error_and_close();
    assert_eq!((object, code), (1, NO_MEMORY), "{}", message);

    assert!(bystander.roundtrip(12).iter().all(|m| (m.sender, m.opcode) != (1, 0)), "the bystander got an error");
    let mut comp = comp;
    assert!(comp.proc.child.try_wait().unwrap().is_none(), "the compositor went down");
}

#[test]
fn out_of_descriptors_the_compositor_serves_its_clients_and_admits_new_ones_once_some_are_free() {
    let mut comp = Compositor::start_with_descriptor_limit(&[], 96);
    let (mut served, _) = set_up(&comp);

    // Idle connections until the compositor has no descriptor left for another; those
    // it cannot accept wait in the listening queue.
    let idle: Vec<UnixStream> = (0..100).map(|_| UnixStream::connect(comp.socket_path()).unwrap()).collect();
    comp.wait_for_log("out of descriptors");
    let mut newcomer = RawClient::connect(&comp.socket_path());
    newcomer.send(1, 0, &[A::U(2)]);

    // A client already served goes on, also with requests that carry descriptors.
    let file = support::temp_file("pool");
    file.set_len(4096).unwrap();
    served.send_with_fds(&encode(SHM, 0, &[A::U(FREE), A::I(4096)], None), &[file.as_raw_fd()]);
    let answer = served.roundtrip(12);
    assert!(answer.iter().all(|m| (m.sender, m.opcode) != (1, 0)), "the served client got an error");

    // Once the idle connections close, the newcomer gets in and is answered.
    drop(idle);
    newcomer.read_until_done(2);
    assert!(comp.proc.child.try_wait().unwrap().is_none(), "the compositor went down");
}
