//! What one client can cost the server and the other clients, counted: descriptors (the
//! example compositor's, in /proc/PID/fd, and those sent that no request takes), bytes
//! of events waiting for clients that do not read, the objects of a departing client told of per pass, the size of error
//! events, and the answers to requests sent just before a half-close.

mod support;

use std::io::{ErrorKind, Read, Write};
use std::net::Shutdown;
use std::os::unix::io::{AsRawFd, RawFd};
use std::os::unix::net::UnixStream;

use kestrow_server::{Client, ClientId, DataInit, Dispatch, Display, DisplayHandle, GlobalDispatch, New};
use support::{encode, Compositor, Msg, RawClient, A};

#[allow(dead_code, unused, non_camel_case_types, non_upper_case_globals, clippy::all)]
mod wayland {
    use kestrow_server;
    pub mod __interfaces {
        use kestrow_server::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("/usr/share/wayland/wayland.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_server_code!("/usr/share/wayland/wayland.xml");
}

use wayland::{wl_compositor, wl_compositor::WlCompositor, wl_region::WlRegion};

const NO_MEMORY: u32 = 2;

fn pass<D>(display: &mut Display<D>, state: &mut D) -> usize {
    let n = display.dispatch_clients(state).unwrap();
    display.flush_clients().unwrap();
    n
}

/// A client on a socket pair: the server's end given to the display, the client's returned.
fn socket_client(dh: &DisplayHandle) -> UnixStream {
    let (ours, theirs) = UnixStream::pair().unwrap();
    dh.insert_client(ours).unwrap();
    theirs
}

/// The client's end of a connection, read in whole messages.
struct Reader {
    stream: UnixStream,
    buf: Vec<u8>,
}

impl Reader {
    fn new(stream: UnixStream) -> Reader {
        stream.set_nonblocking(true).unwrap();
        Reader { stream, buf: Vec::new() }
    }

    /// The whole messages that have come, without waiting; `None` once the server has
    /// closed the connection and all were taken.
    fn take(&mut self) -> Option<Vec<Msg>> {
        let mut chunk = [0u8; 65536];
        let mut open = true;
        loop {
            match self.stream.read(&mut chunk) {
                Ok(0) => {
                    open = false;
                    break;
                }
                Ok(n) => self.buf.extend_from_slice(&chunk[..n]),
                Err(e) if e.kind() == ErrorKind::WouldBlock => break,
                Err(e) if e.kind() == ErrorKind::Interrupted => {}
                Err(e) if e.kind() == ErrorKind::ConnectionReset => {
                    open = false;
                    break;
                }
                Err(e) => panic!("reading from the server: {}", e),
            }
        }
        let mut msgs = Vec::new();
        while self.buf.len() >= 8 {
            let word = |i: usize| u32::from_ne_bytes(self.buf[i..i + 4].try_into().unwrap());
            let (sender, head) = (word(0), word(4));
            let size = (head >> 16) as usize;
            assert!(size >= 8 && size.is_multiple_of(4), "the server sent a message of size {}", size);
            if self.buf.len() < size {
                break;
            }
            msgs.push(Msg { sender, opcode: head as u16, body: self.buf[8..size].to_vec() });
            self.buf.drain(..size);
        }
        if !open && msgs.is_empty() {
            assert!(self.buf.is_empty(), "the connection ended within a message");
            return None;
        }
        Some(msgs)
    }
}

/// Whether `msg` is `wl_display.error`.
fn is_error(msg: &Msg) -> bool {
    (msg.sender, msg.opcode) == (1, 0)
}

/// The example compositor's open descriptors.
fn descriptors(comp: &Compositor) -> usize {
    std::fs::read_dir(format!("/proc/{}/fd", comp.proc.child.id())).unwrap().count()
}

// Object ids of the compositor clients.
const REGISTRY: u32 = 2;
const SHM: u32 = 3;

/// A client of the example compositor with wl_shm bound.
fn shm_client(comp: &Compositor) -> RawClient {
    let mut c = RawClient::connect(&comp.socket_path());
    c.send(1, 1, &[A::U(REGISTRY)]);
    c.roundtrip(9);
    let shm = c.globals(REGISTRY).into_iter().find(|g| g.1 == "wl_shm").unwrap().0;
    c.send(REGISTRY, 0, &[A::U(shm), A::S("wl_shm"), A::U(1), A::U(SHM)]);
    c.roundtrip(9);
    c
}

/// `wl_shm.create_pool` of `size` bytes on `fd`.
fn create_pool(c: &mut RawClient, id: u32, size: i32, fd: RawFd) {
    c.send_with_fds(&encode(SHM, 0, &[A::U(id), A::I(size)], None), &[fd]);
}

#[test]
fn shm_pools_hold_no_descriptor_of_the_compositor() {
    let comp = Compositor::start(&[]);
    let mut c = shm_client(&comp);
    let before = descriptors(&comp);

    // 2,000 pools of one file, the even ones grown to its whole size, and a buffer in
    // the part of each that only the resize maps.
    let file = support::temp_file("pools");
    file.set_len(8192).unwrap();
    const POOLS: u32 = 2000;
    const FIRST: u32 = 100;
    for i in 0..POOLS {
        let pool = FIRST + 2 * i;
        create_pool(&mut c, pool, 4096, file.as_raw_fd());
        if i % 2 == 0 {
            c.send(pool, 2, &[A::I(8192)]); // resize
            c.send(pool, 0, &[A::U(pool + 1), A::I(4096), A::I(16), A::I(16), A::I(64), A::U(1)]);
        }
    }
    let answer = c.roundtrip(9);
    assert!(!answer.iter().any(is_error), "{:?}", answer.iter().find(|m| is_error(m)).map(|m| m.string(2)));
    assert_eq!(descriptors(&comp), before, "descriptors of the compositor with {} pools", POOLS);
}

#[test]
fn out_of_descriptors_the_reserve_holds_and_a_client_that_loses_some_is_told() {
    let mut comp = Compositor::start_with_descriptor_limit(&[], 96);
    let mut pools = shm_client(&comp);
    let mut served = shm_client(&comp);
    let mut greedy = shm_client(&comp);

    // More pools than the compositor may open descriptors: none is kept.
    let file = support::temp_file("reserve");
    file.set_len(4096).unwrap();
    for i in 0..200 {
        create_pool(&mut pools, 100 + i, 4096, file.as_raw_fd());
    }
    assert!(!pools.roundtrip(9).iter().any(is_error), "pools past the descriptor limit failed");

    // Idle connections until accepting fails, which lets the reserve go.
    let _idle: Vec<UnixStream> = (0..100).map(|_| UnixStream::connect(comp.socket_path()).unwrap()).collect();
    comp.wait_for_log("out of descriptors");

    // More descriptors at once than are left: the compositor cannot take them, and says so.
    let fds = vec![file.as_raw_fd(); 200];
    greedy.send_with_fds(&encode(1, 0, &[A::U(9)], None), &fds);
    let (object, code, message) = greedy.expect_error_and_close();
    assert_eq!((object, code), (1, NO_MEMORY), "{}", message);
    assert!(message.contains("no room for the file descriptors"), "{}", message);

    // The reserve serves the others' pools all the same.
    for i in 0..20 {
        create_pool(&mut served, 100 + i, 4096, file.as_raw_fd());
    }
    assert!(!served.roundtrip(9).iter().any(is_error), "a pool of a served client failed");
    assert!(!pools.roundtrip(9).iter().any(is_error));
}

#[test]
fn clients_that_do_not_read_are_dropped_within_the_bounds_and_read_their_error() {
    const PER_CLIENT: usize = 128 << 10;
    const TOTAL: usize = 256 << 10;
    let mut display: Display<()> = Display::new();
    display.set_event_limits(PER_CLIENT, TOTAL);
    let dh = display.handle();
    let mut clients: Vec<UnixStream> = (0..8).map(|_| socket_client(&dh)).collect();
    for c in &clients {
        c.set_nonblocking(true).unwrap();
    }

    // Each writes 1,000 syncs a round (12 KB, answered with 24 KB), never reading, until
    // its writes fail: the server reads no more from a client it dropped.
    let batch: Vec<u8> = (0..1000).flat_map(|_| encode(1, 0, &[A::U(3)], None)).collect();
    let mut writing = vec![true; clients.len()];
    let mut rounds = 0;
    while writing.iter().any(|w| *w) {
        rounds += 1;
        assert!(rounds < 1000, "clients still served after {} rounds", rounds);
        for (c, w) in clients.iter_mut().zip(writing.iter_mut()).filter(|(_, w)| **w) {
            match c.write(&batch) {
                Ok(_) => {}
                Err(e) if e.kind() == ErrorKind::WouldBlock => {}
                Err(_) => *w = false,
            }
        }
        pass(&mut display, &mut ());
        assert!(display.queued_bytes() <= TOTAL, "{} bytes queued", display.queued_bytes());
    }
    assert!(dh.clients().is_empty());

    // Each reads what it was sent: whole messages, ending with its error.
    let mut messages = Vec::new();
    for stream in clients {
        let mut c = Reader::new(stream);
        let mut last = None;
        loop {
            pass(&mut display, &mut ());
            match c.take() {
                Some(msgs) => last = msgs.last().cloned().or(last),
                None => break,
            }
        }
        let last = last.expect("a client got nothing");
        assert!(is_error(&last) && last.word(1) == NO_MEMORY, "a client's last message: {:?}", last);
        messages.push(last.string(2));
    }
    assert_eq!(display.queued_bytes(), 0);
    assert!(messages.iter().any(|m| m.contains("for all clients")), "no client was dropped for the total: {:?}", messages);
}

#[test]
fn requests_sent_before_a_half_close_are_answered() {
    // Answers that the socket takes at once, and more than it holds, which wait for the
    // client to read.
    for syncs in [200, 40_000] {
        let mut display: Display<()> = Display::new();
        let dh = display.handle();
        let stream = socket_client(&dh);
        let mut c = Reader::new(stream.try_clone().unwrap());
        // Written as the server reads them, the last just before the half-close.
        let requests = encode(1, 0, &[A::U(3)], None).repeat(syncs);
        let mut sent = 0;
        while sent < requests.len() {
            match (&stream).write(&requests[sent..]) {
                Ok(n) => sent += n,
                Err(e) if e.kind() == ErrorKind::WouldBlock => drop(pass(&mut display, &mut ())),
                Err(e) => panic!("{} syncs: writing: {}", syncs, e),
            }
        }
        stream.shutdown(Shutdown::Write).unwrap();
        // The client is gone for the server once its last requests are handled; what
        // the socket did not take yet is written as the client reads.
        let mut passes = 0;
        while !dh.clients().is_empty() {
            pass(&mut display, &mut ());
            passes += 1;
            assert!(passes < 10_000, "{} syncs: the client is not removed", syncs);
        }
        let mut done = 0;
        while let Some(msgs) = c.take() {
            assert!(!msgs.iter().any(is_error), "{} syncs: an error", syncs);
            done += msgs.iter().filter(|m| m.sender == 3).count();
            passes += 1;
            assert!(passes < 10_000, "{} syncs: the connection is not closed", syncs);
            pass(&mut display, &mut ());
        }
        assert_eq!(done, syncs, "answers to {} syncs", syncs);
        assert!(dh.clients().is_empty());
    }
}

#[test]
fn error_events_fit_the_largest_message_a_client_accepts() {
    const LARGEST: usize = 4096;
    const IMPLEMENTATION: u32 = 3;
    // Cases: how the error comes about (`client` is the client's end, for requests
    // written by hand), the text it would have uncut, and whether the client runtime
    // knows the object it is about.
    let name = "n".repeat(4071); // the longest a bind request carries
    type Act = Box<dyn Fn(&DisplayHandle, &Client, &UnixStream)>;
    let cases: Vec<(&str, Act, String, bool)> = vec![
        (
            "a 5,000-byte interface name in a message of the server",
            Box::new(|dh, client, _| client.kill(dh, IMPLEMENTATION, format!("interface {}", "i".repeat(5000)))),
            format!("interface {}", "i".repeat(5000)),
            true,
        ),
        (
            "two-byte characters",
            Box::new(|dh, client, _| client.kill(dh, IMPLEMENTATION, "é".repeat(2500))),
            "é".repeat(2500),
            true,
        ),
        (
            "an interface name bound by the client",
            Box::new(|_, _, mut stream| {
                let bind = [A::U(999), A::S(&"n".repeat(4071)), A::U(1), A::U(3)];
                stream.write_all(&[encode(1, 1, &[A::U(2)], None), encode(2, 0, &bind, None)].concat()).unwrap();
            }),
            format!("invalid global {} (999)", name),
            false,
        ),
    ];
    for (what, act, uncut, known) in cases {
        let error_of = |read: &dyn Fn(UnixStream) -> String| {
            let mut display: Display<()> = Display::new();
            let dh = display.handle();
            let (ours, theirs) = UnixStream::pair().unwrap();
            let client = dh.insert_client(ours).unwrap();
            act(&dh, &client, &theirs);
            pass(&mut display, &mut ());
            pass(&mut display, &mut ());
            read(theirs)
        };

        // On the wire: as large as a message may be, no larger.
        let message = error_of(&|stream| RawClient::from_stream(stream).expect_error_and_close().2);
        let size = 8 + 12 + (message.len() + 1).next_multiple_of(4);
        assert!(size <= LARGEST, "{}: an error event of {} bytes", what, size);
        assert!(size > LARGEST - 4, "{}: an error event of {} bytes, cut short", what, size);
        assert!(uncut.starts_with(&message), "{}: {:?}", what, message);

        // The client runtime takes it in (libwayland's log, where the system backend
        // finds the text, may cut it further).
        if known {
            let taken = error_of(&|stream| {
                let conn = kestrow_client::Connection::from_socket(stream).unwrap();
                let mut queue = conn.new_event_queue::<()>();
                if let Some(guard) = conn.prepare_read() {
                    let _ = guard.read();
                }
                let _ = queue.dispatch_pending(&mut ());
                match conn.protocol_error() {
                    Some(kestrow_client::WaylandError::Protocol(e)) => e.message,
                    other => panic!("{}: the client runtime did not take the error in: {:?}", what, other),
                }
            });
            assert!(taken.len() > 4000 && message.starts_with(&taken), "{}: the client runtime read {:?}", what, taken);
        }
    }
}

#[derive(Default)]
struct Counting {
    destroyed: usize,
}

impl GlobalDispatch<WlCompositor, ()> for Counting {
    fn bind(_: &mut Self, _: &DisplayHandle, _: &Client, r: New<WlCompositor>, _: &(), init: &mut DataInit<'_, Self>) {
        init.init(r, ());
    }
}

impl Dispatch<WlCompositor, ()> for Counting {
    fn request(_: &mut Self, _: &Client, _: &WlCompositor, r: wl_compositor::Request, _: &(), _: &DisplayHandle, init: &mut DataInit<'_, Self>) {
        if let wl_compositor::Request::CreateRegion { id } = r {
            init.init(id, ());
        }
    }
}

impl Dispatch<WlRegion, ()> for Counting {
    fn request(_: &mut Self, _: &Client, _: &WlRegion, _: wayland::wl_region::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, Self>) {}

    fn destroyed(state: &mut Self, _: ClientId, _: &WlRegion, _: &()) {
        state.destroyed += 1;
    }
}

#[test]
fn the_objects_of_a_departing_client_are_told_of_a_batch_per_pass() {
    let mut display: Display<Counting> = Display::new();
    let dh = display.handle();
    dh.create_global::<Counting, WlCompositor, ()>(4, ());
    let mut state = Counting::default();
    let mut leaving = RawClient::from_stream(socket_client(&dh));
    let mut probe = RawClient::from_stream(socket_client(&dh));

    const REGIONS: u32 = 20_000;
    leaving.send(1, 1, &[A::U(2)]);
    leaving.send(2, 0, &[A::U(1), A::S("wl_compositor"), A::U(4), A::U(3)]);
    let requests: Vec<u8> = (0..REGIONS).flat_map(|i| encode(3, 1, &[A::U(10 + i)], None)).collect();
    for chunk in requests.chunks(12 * 1000) {
        leaving.send_bytes(chunk);
        while pass(&mut display, &mut state) > 0 {}
    }
    leaving.send(1, 0, &[A::U(4)]);
    pass(&mut display, &mut state);
    leaving.read_until_done(4);

    // Each pass tells a batch of the regions, and serves the probe meanwhile.
    drop(leaving);
    let mut batches = 0;
    while state.destroyed < REGIONS as usize {
        let before = state.destroyed;
        probe.send(1, 0, &[A::U(5)]);
        pass(&mut display, &mut state);
        let told = state.destroyed - before;
        assert!(told <= kestrow_server::MAX_BURIALS_PER_PASS, "{} objects told of in one pass", told);
        assert!(probe.ready().iter().any(|m| (m.sender, m.opcode) == (5, 0)), "the probe waited on the departure");
        batches += 1;
    }
    assert_eq!(batches, (REGIONS as usize).div_ceil(kestrow_server::MAX_BURIALS_PER_PASS));
    assert!(dh.clients().len() == 1);
}

#[test]
fn descriptors_that_no_request_takes_are_bounded_for_all_clients() {
    // Eight clients each leave 40 descriptors with no request to take them: fewer than
    // one may hold, more than the server holds for all. Those that hold the most (the
    // last to come, in a tie) are dropped until the rest fit.
    let mut display: Display<()> = Display::new();
    let dh = display.handle();
    let (spare, _peer) = UnixStream::pair().unwrap();
    let mut clients: Vec<RawClient> = (0..8).map(|_| RawClient::from_stream(socket_client(&dh))).collect();
    for c in &mut clients {
        c.send_with_fds(&encode(1, 0, &[A::U(3)], None), &[spare.as_raw_fd(); 40]);
        pass(&mut display, &mut ());
    }
    let (kept, dropped) = clients.split_at_mut(5);
    for c in dropped {
        let (object, code, message) = c.expect_error_and_close();
        assert_eq!((object, code), (1, NO_MEMORY), "{}", message);
        assert!(message.contains("for all clients"), "{}", message);
    }
    for c in kept {
        c.send(1, 0, &[A::U(4)]);
        pass(&mut display, &mut ());
        assert!(!c.read_until_done(4).iter().any(is_error));
    }
}
