//! The server runtime in a program's own event loop: the display's descriptor wakes a
//! poll for what needs the display, idle clients cost no reads, a handler that leaves a
//! new resource uninitialised is told of on standard error, and the `WAYLAND_DEBUG`
//! trace reads as libwayland-server's (weston's) for the same client messages.

mod support;

use std::io::Write;
use std::os::unix::io::{AsFd, AsRawFd};
use std::os::unix::net::UnixStream;
use std::process::{Command, Stdio};
use std::time::{Duration, Instant};

use kestrow_server::{Client, DataInit, Display, DisplayHandle, GlobalDispatch, ListeningSocket, New};
use support::{encode, Proc, RawClient, RuntimeDir, A};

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

use wayland::{wl_compositor::WlCompositor, wl_output::WlOutput};

/// Whether a poll would return at once for `fd`.
fn readable(fd: &impl AsFd) -> bool {
    kestrow_backend::ffi::wait_readable(fd.as_fd().as_raw_fd(), 0).unwrap()
}

fn pass(display: &mut Display<()>) -> usize {
    let n = display.dispatch_clients(&mut ()).unwrap();
    display.flush_clients().unwrap();
    n
}

#[test]
fn idle_clients_cost_no_reads() {
    let mut display: Display<()> = Display::new();
    let dh = display.handle();
    let mut idle: Vec<UnixStream> = (0..1000)
        .map(|_| {
            let (ours, theirs) = UnixStream::pair().unwrap();
            dh.insert_client(ours).unwrap();
            theirs
        })
        .collect();
    let (ours, theirs) = UnixStream::pair().unwrap();
    dh.insert_client(ours).unwrap();
    let mut active = RawClient::from_stream(theirs);

    let display_fd = display.as_fd().as_raw_fd();
    // What happens, then the requests handled, the most reads it may cost and the clients
    // left after it. A hang-up costs the read that sees the end, or none when the poll
    // tells of it alone.
    type Step<'a> = (&'a str, Box<dyn FnMut() + 'a>, usize, u64, usize);
    let mut steps: Vec<Step<'_>> = vec![
        ("nobody writes", Box::new(|| {}), 0, 0, 1001),
        ("one client syncs", Box::new(|| active.send(1, 0, &[A::U(3)])), 1, 1, 1001),
        (
            "one idle client hangs up",
            Box::new(|| {
                drop(idle.pop());
                // Another test's child process may hold a copy of the socket between its
                // fork and exec: the hang-up shows once that copy is gone.
                assert!(kestrow_backend::ffi::wait_readable(display_fd, 10_000).unwrap());
            }),
            0,
            1,
            1000,
        ),
    ];
    for (what, act, requests, reads, clients) in steps.iter_mut() {
        act();
        let before = display.socket_reads();
        let handled: usize = (0..10).map(|_| pass(&mut display)).sum();
        let made = display.socket_reads() - before;
        assert_eq!(handled, *requests, "{}: requests handled in 10 passes", what);
        assert!(made <= *reads, "{}: {} reads made in 10 passes, at most {}", what, made, reads);
        assert_eq!(dh.clients().len(), *clients, "{}", what);
    }
    drop(steps);
    active.read_until_done(3);
}

/// Many clients ready at once (more than one look at the epoll set gives) are all served
/// within a few passes, and every pass ends.
#[test]
fn many_clients_ready_at_once_are_served_and_each_pass_ends() {
    let mut display: Display<()> = Display::new();
    let dh = display.handle();
    let mut clients: Vec<RawClient> = (0..600)
        .map(|_| {
            let (ours, theirs) = UnixStream::pair().unwrap();
            dh.insert_client(ours).unwrap();
            RawClient::from_stream(theirs)
        })
        .collect();
    for c in clients.iter_mut() {
        c.send(1, 0, &[A::U(3)]);
    }
    let handled: Vec<usize> = (0..4).map(|_| pass(&mut display)).collect();
    assert_eq!(handled.iter().sum::<usize>(), 600, "syncs handled per pass: {:?}", handled);
    for c in clients.iter_mut() {
        c.read_until_done(3);
    }
    clients.truncate(100);
    for _ in 0..4 {
        pass(&mut display);
    }
    assert_eq!(dh.clients().len(), 100);
}

#[test]
fn the_display_descriptor_wakes_a_poll_for_clients_requests_and_room_to_write() {
    let dir = RuntimeDir::new("loop");
    let mut display: Display<()> = Display::new();
    let dh = display.handle();
    display.add_listener(ListeningSocket::bind_in(&dir.0, "wayland-loop").unwrap()).unwrap();
    assert!(!readable(&display), "readable with nothing to do");

    // A new connection wakes it; accepting it in a pass quiets it.
    let mut client = RawClient::connect(&dir.0.join("wayland-loop"));
    assert!(readable(&display), "a connection waiting did not wake the display");
    pass(&mut display);
    assert_eq!(dh.clients().len(), 1);
    assert!(!readable(&display), "readable once the connection was accepted");

    // So does a request.
    client.send(1, 0, &[A::U(3)]);
    assert!(readable(&display), "a request did not wake the display");
    assert_eq!(pass(&mut display), 1);
    assert!(!readable(&display), "readable once the request was handled");
    client.read_until_done(3);

    // Requests past one pass's budget keep it readable until all are handled.
    let syncs: Vec<u8> = (0..200).flat_map(|_| encode(1, 0, &[A::U(3)], None)).collect();
    client.send_bytes(&syncs);
    let mut handled = 0;
    while handled < 200 {
        assert!(readable(&display), "not readable with {} of 200 requests handled", handled);
        handled += pass(&mut display);
    }
    assert!(!readable(&display), "readable once all requests were handled");

    // Events the socket cannot take now wait for room, and the display wakes when the
    // client reads. Each sync is answered with 24 bytes (done, delete_id).
    let answers = |client: &mut RawClient| client.ready().iter().filter(|m| m.sender == 3).count();
    let mut answered = answers(&mut client);
    assert_eq!(answered, 200);
    const SYNCS: usize = 30_000;
    let batch: Vec<u8> = (0..1000).flat_map(|_| encode(1, 0, &[A::U(3)], None)).collect();
    for _ in 0..SYNCS / 1000 {
        client.stream.write_all(&batch).unwrap();
        while pass(&mut display) > 0 {}
    }
    answered = answers(&mut client);
    let mut woken = 0;
    while answered < SYNCS {
        assert!(readable(&display), "the client read its events, and the display did not wake");
        woken += 1;
        pass(&mut display);
        assert!(!readable(&display), "readable with the events written as far as they go");
        answered += answers(&mut client);
    }
    assert!(woken > 0, "the socket took all events at once: the case is not tested");
    assert_eq!(answered, SYNCS);
}

#[derive(Default)]
struct Careless;

impl GlobalDispatch<WlCompositor, ()> for Careless {
    fn bind(_: &mut Self, _: &DisplayHandle, _: &Client, r: New<WlCompositor>, _: &(), init: &mut DataInit<'_, Self>) {
        init.init(r, ());
    }
}

impl GlobalDispatch<WlOutput, ()> for Careless {
    fn bind(_: &mut Self, _: &DisplayHandle, _: &Client, _: New<WlOutput>, _: &(), _: &mut DataInit<'_, Self>) {}
}

// Drops create_surface's New<WlSurface>, which the runtime tells of.
kestrow_server::ignore_requests!(Careless; WlCompositor, WlOutput);

/// In a child process of this test binary (standard error is its own): a compositor
/// whose handlers leave new resources uninitialised, and its trace.
#[test]
fn a_new_resource_left_uninitialised_is_told_of_on_standard_error() {
    const CHILD: &str = "KESTROW_SERVER_LOOP_CHILD";
    if std::env::var_os(CHILD).is_some() {
        let mut display: Display<Careless> = Display::new();
        let dh = display.handle();
        dh.create_global::<Careless, WlCompositor, ()>(4, ());
        dh.create_global::<Careless, WlOutput, ()>(1, ());
        let mut clients: Vec<RawClient> = (0..2)
            .map(|_| {
                let (ours, theirs) = UnixStream::pair().unwrap();
                dh.insert_client(ours).unwrap();
                RawClient::from_stream(theirs)
            })
            .collect();
        clients[0].send(1, 1, &[A::U(2)]);
        clients[0].send(2, 0, &[A::U(1), A::S("wl_compositor"), A::U(4), A::U(3)]);
        clients[0].send(3, 0, &[A::U(4)]);
        clients[1].send(1, 1, &[A::U(2)]);
        clients[1].send(2, 0, &[A::U(2), A::S("wl_output"), A::U(1), A::U(3)]);
        display.dispatch_clients(&mut Careless).unwrap();
        display.flush_clients().unwrap();
        for c in &mut clients {
            c.expect_error_and_close();
        }
        return;
    }
    let exe = std::env::current_exe().unwrap();
    let mut cmd = Command::new(exe);
    cmd.args(["--exact", "a_new_resource_left_uninitialised_is_told_of_on_standard_error", "--nocapture"])
        .env(CHILD, "1")
        .env("WAYLAND_DEBUG", "server");
    let out = support::run(cmd, Duration::from_secs(60));
    let err = String::from_utf8_lossy(&out.stderr);
    assert!(out.status.success(), "{}\n{}", out.status, err);
    let lines: Vec<&str> = err.lines().collect();
    for expected in [
        "kestrow_server: wl_surface@4 (created by wl_compositor.create_surface) was not initialised: \
         Dispatch::request did not pass its New<_> to DataInit::init; client 1 gets a protocol error",
        "kestrow_server: wl_output@3 (created by wl_registry.bind) was not initialised: \
         GlobalDispatch::bind did not pass its New<_> to DataInit::init; client 2 gets a protocol error",
    ] {
        assert!(lines.contains(&expected), "{:?} missing from:\n{}", expected, err);
    }
    // The trace, less timestamps.
    let trace: Vec<&str> = lines.iter().filter_map(|l| untimed(l)).collect();
    for expected in [
        "wl_compositor@3.create_surface(new id wl_surface@4)",
        " -> wl_display@1.error(wl_surface@4, 3, \"wl_surface@4 was not initialised by the server\")",
        "wl_registry@2.bind(2, \"wl_output\", 1, new id [unknown]@3)",
        " -> wl_registry@2.global(1, \"wl_compositor\", 4)",
    ] {
        assert!(trace.contains(&expected), "{:?} missing from:\n{}", expected, err);
    }
}

/// A trace line without its timestamp (`[1234567.890] `), or `None` for other lines.
fn untimed(line: &str) -> Option<&str> {
    let rest = line.strip_prefix('[')?;
    let (stamp, text) = rest.split_once("] ")?;
    let (ms, us) = stamp.trim_start().split_once('.')?;
    let digits = |s: &str| !s.is_empty() && s.bytes().all(|b| b.is_ascii_digit());
    (digits(ms) && us.len() == 3 && digits(us)).then_some(text)
}

/// Sends the same requests to a server, whatever its globals: shared memory, a
/// surface with a region, a buffer and a frame callback, destruction, and last a request
/// to an object that does not exist.
fn run_client(socket: &std::path::Path) {
    let mut c = RawClient::connect(socket);
    c.send(1, 1, &[A::U(2)]);
    c.roundtrip(3);
    let globals = c.globals(2);
    let global = |iface: &str| globals.iter().find(|g| g.1 == iface).unwrap().0;
    c.send(2, 0, &[A::U(global("wl_compositor")), A::S("wl_compositor"), A::U(4), A::U(4)]);
    c.send(2, 0, &[A::U(global("wl_shm")), A::S("wl_shm"), A::U(1), A::U(5)]);
    c.send(4, 0, &[A::U(6)]); // create_surface
    c.send(4, 1, &[A::U(7)]); // create_region
    c.send(7, 1, &[A::I(-5), A::I(0), A::I(100), A::I(50)]); // add
    c.send(6, 4, &[A::U(7)]); // set_opaque_region
    c.send(6, 5, &[A::U(0)]); // set_input_region(nil)
    c.send(7, 0, &[]); // region.destroy
    let file = support::temp_file("trace-pool");
    file.set_len(4096).unwrap();
    c.send_with_fds(&encode(5, 0, &[A::U(8), A::I(4096)], None), &[file.as_raw_fd()]);
    c.send(8, 0, &[A::U(9), A::I(0), A::I(16), A::I(16), A::I(64), A::U(1)]); // create_buffer
    c.send(8, 1, &[]); // pool.destroy
    c.send(6, 1, &[A::U(9), A::I(0), A::I(0)]); // attach
    c.send(6, 2, &[A::I(0), A::I(0), A::I(16), A::I(16)]); // damage
    c.send(6, 3, &[A::U(10)]); // frame
    c.send(6, 6, &[]); // commit
    c.send(6, 1, &[A::U(0), A::I(0), A::I(0)]); // attach(nil)
    c.send(6, 6, &[]);
    c.roundtrip(11);
    c.send(9, 0, &[]); // buffer.destroy
    c.send(6, 0, &[]); // surface.destroy
    c.roundtrip(12);
    c.send(77, 0, &[]);
    c.expect_error_and_close();
}

/// Starts `cmd` (a server writing its trace on standard error) on `dir`/`socket`, runs
/// the client against it, ends it and gives what it wrote there.
fn trace_of(mut cmd: Command, dir: &RuntimeDir, socket: &str) -> String {
    cmd.env("XDG_RUNTIME_DIR", &dir.0)
        .env("WAYLAND_DEBUG", "server")
        .env_remove("WAYLAND_DISPLAY")
        .env_remove("WAYLAND_SOCKET")
        .stdin(Stdio::null())
        .stdout(Stdio::null())
        .stderr(Stdio::piped());
    let mut server = Proc::spawn(&format!("{:?}", cmd.get_program()), cmd);
    let path = dir.0.join(socket);
    let end = Instant::now() + Duration::from_secs(20);
    while !path.exists() {
        assert!(server.child.try_wait().unwrap().is_none(), "the server exited:\n{}", server.stderr_text());
        assert!(Instant::now() < end, "no socket in time:\n{}", server.stderr_text());
        std::thread::sleep(Duration::from_millis(10));
    }
    run_client(&path);
    server.signal("TERM");
    assert!(server.wait_for(Duration::from_secs(10)).is_some(), "the server did not end on SIGTERM");
    server.stderr_text()
}

/// The trace lines to compare: every request received, and the events that both
/// servers send alike. Global names and descriptor numbers may differ, and so do the
/// serials of callbacks; frame callback 10 ends differently (paced, or with its surface).
fn comparable(trace: &str) -> Vec<String> {
    let alike = [" -> wl_display@1.", " -> wl_shm@5.", " -> wl_callback@3.", " -> wl_callback@11.", " -> wl_callback@12."];
    trace
        .lines()
        .filter_map(untimed)
        .filter(|l| !l.starts_with(" -> ") || alike.iter().any(|p| l.starts_with(p)))
        .filter(|l| *l != " -> wl_display@1.delete_id(10)")
        .map(|l| {
            let mut line = l.to_string();
            if let Some(rest) = line.strip_prefix("wl_registry@2.bind(") {
                line = format!("wl_registry@2.bind(_{}", &rest[rest.find(',').unwrap()..]);
            }
            if let Some(at) = line.find("fd ") {
                let end = line[at + 3..].find(|c: char| !c.is_ascii_digit()).unwrap() + at + 3;
                line.replace_range(at + 3..end, "_");
            }
            if let Some(at) = line.find(".done(") {
                line.replace_range(at + 6.., "_)");
            }
            line
        })
        .collect()
}

#[test]
fn the_trace_reads_as_westons_for_the_same_requests() {
    // Weston with the fullscreen shell, which starts no clients of its own.
    let weston_dir = RuntimeDir::new("trace-weston");
    let mut weston = Command::new("weston");
    weston.args(["--backend=headless-backend.so", "--shell=fullscreen-shell.so", "--socket=wayland-t", "--idle-time=0"]);
    let theirs = trace_of(weston, &weston_dir, "wayland-t");
    let our_dir = RuntimeDir::new("trace-ours");
    let mut compositor = Command::new(support::example("compositor"));
    compositor.args(["--socket", "wayland-t"]);
    let ours = trace_of(compositor, &our_dir, "wayland-t");

    let (theirs, ours) = (comparable(&theirs), comparable(&ours));
    assert!(theirs.len() > 20, "weston's trace is short:\n{}", theirs.join("\n"));
    assert!(theirs.contains(&"wl_surface@6.set_input_region(nil)".to_string()), "{}", theirs.join("\n"));
    assert_eq!(ours, theirs, "\nours:\n{}\n\nweston's:\n{}", ours.join("\n"), theirs.join("\n"));
}
