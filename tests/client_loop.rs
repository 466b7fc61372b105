//! The client connection in a program's own event loop: a poll over the connection's
//! descriptor and a timer, against weston and the example compositor; simple_window giving
//! up on a compositor that stops answering; versions refused where objects are made; and
//! (with the system backend built in) the Rust backend's WAYLAND_DEBUG trace against
//! libwayland's own for the same run.

mod support;

use std::os::raw::c_int;
use std::os::unix::io::{AsFd, AsRawFd, FromRawFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::time::Duration;

use kestrow_client::{Connection, Dispatch, Proxy, QueueHandle};
use support::{encode, example, run, Compositor, Weston, A};

pub mod wayland {
    use kestrow_client;
    pub mod __interfaces {
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("/usr/share/wayland/wayland.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_client_code!("/usr/share/wayland/wayland.xml");
}

use wayland::__interfaces::*;
use wayland::{
    wl_callback, wl_compositor, wl_display, wl_registry, wl_shm, wl_shm_pool, wl_surface,
};

#[repr(C)]
struct TimeSpec {
    sec: i64,
    nsec: i64,
}

#[repr(C)]
struct ITimerSpec {
    interval: TimeSpec,
    value: TimeSpec,
}

extern "C" {
    fn timerfd_create(clock: c_int, flags: c_int) -> c_int;
    fn timerfd_settime(
        fd: c_int,
        flags: c_int,
        new: *const ITimerSpec,
        old: *mut ITimerSpec,
    ) -> c_int;
}

const CLOCK_MONOTONIC: c_int = 1;
const TFD_CLOEXEC: c_int = 0o2000000;

/// A timerfd that fires every `period`.
fn timer(period: Duration) -> OwnedFd {
    // SAFETY: plain system calls; the descriptor is new and ours.
    unsafe {
        let fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        assert!(
            fd >= 0,
            "timerfd_create: {}",
            std::io::Error::last_os_error()
        );
        let t = || TimeSpec {
            sec: period.as_secs() as i64,
            nsec: period.subsec_nanos() as i64,
        };
        let spec = ITimerSpec {
            interval: t(),
            value: t(),
        };
        assert_eq!(timerfd_settime(fd, 0, &spec, std::ptr::null_mut()), 0);
        OwnedFd::from_raw_fd(fd)
    }
}

#[derive(Default)]
struct Loop {
    globals: Vec<String>,
    synced: usize,
    events: usize,
}

impl Dispatch<wl_registry::WlRegistry, ()> for Loop {
    fn event(
        state: &mut Self,
        _: &wl_registry::WlRegistry,
        event: wl_registry::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        state.events += 1;
        if let wl_registry::Event::Global { interface, .. } = event {
            state.globals.push(interface);
        }
    }
}

impl Dispatch<wl_callback::WlCallback, ()> for Loop {
    fn event(
        state: &mut Self,
        _: &wl_callback::WlCallback,
        _: wl_callback::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        state.events += 1;
        state.synced += 1;
    }
}

kestrow_client::ignore_events!(Loop; wl_compositor::WlCompositor, wl_shm::WlShm, wl_shm_pool::WlShmPool, wl_surface::WlSurface);

/// A program's loop: dispatch, flush, prepare the read, poll the connection and a 5 ms
/// timer, read. Nothing is asked of the compositor for the first 5 ticks (no event may
/// come then, the timer must go on); then the registry and a sync, whose events the loop
/// dispatches while the timer keeps ticking until tick 15.
fn run_loop(conn: &Connection, compositor: &str) {
    let mut queue = conn.new_event_queue::<Loop>();
    let qh = queue.handle();
    let display: wl_display::WlDisplay = conn.display();
    let timer = timer(Duration::from_millis(5));
    let mut state = Loop::default();
    let (mut ticks, mut asked_at) = (0u64, None);
    while state.synced == 0 || ticks < 15 {
        queue.dispatch_pending(&mut state).unwrap();
        conn.flush().unwrap();
        let guard = conn.prepare_read();
        let fds = [
            guard.as_ref().map_or(-1, |g| g.connection_fd().as_raw_fd()),
            timer.as_raw_fd(),
        ];
        // The 5 s bound only keeps a broken timer from hanging the test.
        let ready = kestrow_backend::ffi::readable_among(&fds, 5000).unwrap();
        assert!(
            ready.contains(&true),
            "{}: the loop slept 5 s beside a 5 ms timer",
            compositor
        );
        if let Some(guard) = guard {
            if ready[0] {
                guard.read().unwrap();
            }
        }
        if ready[1] {
            let mut expirations = [0u8; 8];
            std::io::Read::read_exact(
                &mut std::fs::File::from(timer.try_clone().unwrap()),
                &mut expirations,
            )
            .unwrap();
            ticks += u64::from_ne_bytes(expirations);
        }
        if ticks >= 5 && asked_at.is_none() {
            assert_eq!(
                state.events, 0,
                "{}: events before anything was asked",
                compositor
            );
            let _registry = display.get_registry(&qh, ());
            display.sync(&qh, ());
            asked_at = Some(ticks);
        }
        assert!(ticks < 2000, "{}: no answer in 2000 ticks", compositor);
    }
    assert!(
        state.globals.iter().any(|g| g == "wl_compositor"),
        "{}: {:?}",
        compositor,
        state.globals
    );
    assert_eq!(state.synced, 1, "{}", compositor);

    // An event read and not dispatched holds the next read back until it is dispatched.
    display.sync(&qh, ());
    conn.flush().unwrap();
    loop {
        let guard = conn.prepare_read().expect("nothing is queued");
        kestrow_backend::ffi::wait_readable(guard.connection_fd().as_raw_fd(), 5000).unwrap();
        if guard.read().unwrap() > 0 {
            break;
        }
    }
    assert!(
        conn.prepare_read().is_none(),
        "{}: a read prepared over a queued event",
        compositor
    );
    assert_eq!(queue.dispatch_pending(&mut state).unwrap(), 1);
    assert_eq!(state.synced, 2);
    assert!(conn.prepare_read().is_some());
}

#[test]
fn a_program_loop_keeps_its_timer_and_dispatches_what_comes() {
    let weston = Weston::start("loop");
    let conn = Connection::from_socket(UnixStream::connect(weston.socket_path()).unwrap()).unwrap();
    assert_eq!(
        conn.as_fd().as_raw_fd(),
        conn.prepare_read().unwrap().connection_fd().as_raw_fd()
    );
    run_loop(&conn, "weston");

    let ours = Compositor::start(&[]);
    let socket = ours.dir.0.join(&ours.socket);
    let conn = Connection::from_socket(UnixStream::connect(socket).unwrap()).unwrap();
    run_loop(&conn, "the example compositor");
}

/// weston idle stops repainting, so frame callbacks stop: simple_window says so and
/// exits 1 once nothing came for its timeout, instead of waiting for ever.
#[test]
fn simple_window_gives_up_when_the_compositor_stops_answering() {
    let weston = Weston::start_idle_after("idle", 1);
    let mut cmd = weston.client(&example("simple_window"));
    cmd.args(["--frames", "1000000", "--timeout", "2"]);
    let out = run(cmd, Duration::from_secs(60));
    let stderr = String::from_utf8_lossy(&out.stderr);
    assert_eq!(out.status.code(), Some(1), "{}", stderr);
    assert!(
        stderr.contains("simple_window: frame: the compositor gave no answer within 2s"),
        "{}",
        stderr
    );
}

/// A global bound above the version of its bindings, and an object made above its
/// parent's version, are refused with interface, asked and supported version; the
/// generated method gives an inert proxy.
#[test]
fn objects_above_their_supported_version_are_refused() {
    let conn = Connection::new_in_memory();
    let queue = conn.new_event_queue::<Loop>();
    let qh = queue.handle();
    let id = conn.create_object(&WL_REGISTRY_INTERFACE, 1, None);
    let registry = wl_registry::WlRegistry::from_id(&conn, id).unwrap();
    let supported = WL_COMPOSITOR_INTERFACE.version;
    let bind = wl_registry::Request::Bind {
        name: 7,
        id: (&WL_COMPOSITOR_INTERFACE, supported + 1),
    };
    let err = conn.send_request(&registry, bind, None).unwrap_err();
    assert_eq!(
        err.to_string(),
        format!(
            "wl_registry.bind not sent: wl_compositor version {} was asked, and version {} is the highest supported",
            supported + 1,
            supported
        )
    );
    let compositor: wl_compositor::WlCompositor = registry.bind(7, supported + 1, &qh, ());
    assert_eq!((compositor.version(), compositor.is_alive()), (0, false));
    assert!(conn.take_sent().is_empty(), "nothing was sent");

    let compositor: wl_compositor::WlCompositor = registry.bind(7, 3, &qh, ());
    assert_eq!(compositor.version(), 3);
    let msg = kestrow_client::backend::protocol::Message {
        sender_id: compositor.id(),
        opcode: wl_compositor::REQ_CREATE_SURFACE_OPCODE,
        args: [kestrow_client::backend::protocol::Argument::NewId(
            kestrow_client::ObjectId::null(),
        )]
        .into_iter()
        .collect(),
    };
    let err = conn
        .backend()
        .send_request(msg, None, Some((&WL_SURFACE_INTERFACE, 4)))
        .unwrap_err();
    assert_eq!(
        err.to_string(),
        "wl_compositor.create_surface not sent: wl_surface version 4 was asked, and version 3 is the highest supported"
    );
    assert_eq!(compositor.create_surface(&qh, ()).version(), 3);
}

/// The same requests on both backends, with WAYLAND_DEBUG=client: the Rust backend's
/// trace reads as libwayland's, timestamps aside.
#[cfg(feature = "system-lib")]
mod trace {
    use super::*;

    /// Run by the parent test in a child process, with the backend and weston's socket
    /// in the environment.
    #[test]
    fn trace_child() {
        let Ok(backend) = std::env::var("KESTROW_TRACE_BACKEND") else {
            return;
        };
        let socket = std::env::var("KESTROW_TRACE_SOCKET").unwrap();
        let stream = UnixStream::connect(socket).unwrap();
        let backend = match backend.as_str() {
            "rust" => kestrow_client::backend::Backend::connect(stream),
            _ => kestrow_client::backend::Backend::connect_system(stream).unwrap(),
        };
        let conn = Connection::from_backend(backend);
        let mut queue = conn.new_event_queue::<Loop>();
        let qh = queue.handle();
        let display: wl_display::WlDisplay = conn.display();
        let registry = display.get_registry(&qh, ());
        let mut state = Loop::default();
        queue.roundtrip(&mut state).unwrap();
        let compositor: wl_compositor::WlCompositor = registry.bind(1, 4, &qh, ());
        let shm: wl_shm::WlShm = registry.bind(10, 1, &qh, ());
        let file = support::temp_file("trace-pool");
        file.set_len(4096).unwrap();
        let pool = shm.create_pool(file.as_fd(), 4096, &qh, ());
        pool.destroy();
        let surface = compositor.create_surface(&qh, ());
        surface.damage(0, -1, 16, 16);
        let _frame = surface.frame(&qh, ());
        surface.set_buffer_scale(1);
        surface.commit();
        surface.attach(None, 0, 0);
        queue.roundtrip(&mut state).unwrap();
        surface.destroy();
        queue.roundtrip(&mut state).unwrap();
    }

    fn traced(weston: &Weston, backend: &str) -> Vec<String> {
        let mut cmd = std::process::Command::new(std::env::current_exe().unwrap());
        cmd.args([
            "--exact",
            "trace::trace_child",
            "--nocapture",
            "--test-threads=1",
        ])
        .env("KESTROW_TRACE_BACKEND", backend)
        .env("KESTROW_TRACE_SOCKET", weston.socket_path())
        .env("WAYLAND_DEBUG", "client");
        let out = run(cmd, Duration::from_secs(60));
        assert!(
            out.status.success(),
            "{}",
            String::from_utf8_lossy(&out.stderr)
        );
        String::from_utf8_lossy(&out.stderr)
            .lines()
            .filter_map(|l| {
                l.strip_prefix('[')?
                    .split_once("] ")
                    .map(|(_, rest)| rest.to_owned())
            })
            // Descriptor numbers are the process's own.
            .map(|l| match l.find(", fd ") {
                Some(at) => {
                    let digits = l[at + 5..].chars().take_while(char::is_ascii_digit).count();
                    format!("{}, fd N{}", &l[..at], &l[at + 5 + digits..])
                }
                None => l,
            })
            .collect()
    }

    /// The lines of events of `wl_display`, and the others. libwayland writes the
    /// display's events as it reads them and the others when it dispatches them after the
    /// read, so where a display line falls among the others depends on how the bytes came
    /// in chunks; each sequence is the same in every run.
    fn split(trace: &[String]) -> (Vec<&String>, Vec<&String>) {
        trace.iter().partition(|l| l.starts_with("wl_display@1."))
    }

    #[test]
    fn the_rust_backends_trace_reads_as_libwaylands() {
        let weston = Weston::start("trace");
        let ours = traced(&weston, "rust");
        let theirs = traced(&weston, "system");
        for line in [
            " -> wl_display@1.get_registry(new id wl_registry@2)",
            " -> wl_registry@2.bind(10, \"wl_shm\", 1, new id [unknown]@4)",
            "wl_display@1.delete_id(3)",
        ] {
            assert!(
                theirs.iter().any(|l| l == line),
                "{:?} not in {:?}",
                line,
                theirs
            );
        }
        assert!(theirs
            .iter()
            .any(|l| l == " -> wl_shm@4.create_pool(new id wl_shm_pool@5, fd N, 4096)"));
        let (ours, theirs) = (split(&ours), split(&theirs));
        assert_eq!(ours.0, theirs.0, "the display's events");
        assert_eq!(ours.1, theirs.1, "the other messages");
    }
}

/// A compositor whose listen backlog is full accepts nobody: `globals --timeout 2` gives
/// up on connecting with a message and status 1 instead of waiting in `connect`.
#[test]
fn globals_gives_up_on_a_compositor_that_accepts_nobody() {
    let dir = support::RuntimeDir::new("backlog");
    let path = dir.0.join("full");
    let _listener = std::os::unix::net::UnixListener::bind(&path).unwrap();
    let mut held = Vec::new();
    loop {
        match kestrow_backend::ffi::connect_unix(&path, Duration::ZERO) {
            Ok(stream) => held.push(stream),
            Err(e) if e.kind() == std::io::ErrorKind::TimedOut => break,
            Err(e) => panic!("connect: {}", e),
        }
        assert!(held.len() < 100_000, "the backlog never filled");
    }
    let mut cmd = support::client_command(&dir.0, "full", example("globals"));
    cmd.args(["--timeout", "2"]);
    let out = run(cmd, Duration::from_secs(60));
    let stderr = String::from_utf8_lossy(&out.stderr);
    assert_eq!(out.status.code(), Some(1), "{}", stderr);
    assert!(
        stderr.contains("the server accepted no connection within 2s"),
        "{}",
        stderr
    );
}

/// A compositor that answers the registry, then sends pings without end and reads no
/// request: the pongs pile up unsent, and simple_window, which no write can block, gives
/// up on its configure with status 1 instead of hanging in `sendmsg`.
#[test]
fn simple_window_survives_a_compositor_that_floods_and_never_reads() {
    use std::io::{Read, Write};
    let dir = support::RuntimeDir::new("flood");
    let listener = std::os::unix::net::UnixListener::bind(dir.0.join("flood")).unwrap();
    let flooder = std::thread::spawn(move || {
        let (mut stream, _) = listener.accept().unwrap();
        // Requests as (sender, opcode), read until the three binds came.
        let (mut pending, mut binds) = (Vec::new(), 0);
        while binds < 3 {
            let mut chunk = [0u8; 4096];
            let n = stream.read(&mut chunk).unwrap();
            assert!(n > 0, "the client left early");
            pending.extend_from_slice(&chunk[..n]);
            while pending.len() >= 8 {
                let sender = u32::from_ne_bytes(pending[0..4].try_into().unwrap());
                let word = u32::from_ne_bytes(pending[4..8].try_into().unwrap());
                let size = (word >> 16) as usize;
                if pending.len() < size {
                    break;
                }
                match (sender, word & 0xffff) {
                    // wl_display.sync (the roundtrip): the globals, then done.
                    (1, 0) => {
                        for (name, interface, version) in [
                            (1, "wl_compositor", 4),
                            (2, "wl_shm", 1),
                            (3, "xdg_wm_base", 1),
                        ] {
                            let global = [A::U(name), A::S(interface), A::U(version)];
                            stream.write_all(&encode(2, 0, &global, None)).unwrap();
                        }
                        stream.write_all(&encode(3, 0, &[A::U(0)], None)).unwrap();
                    }
                    (2, 0) => binds += 1,
                    _ => {}
                }
                pending.drain(..size);
            }
        }
        // xdg_wm_base is the client's sixth object: pings to it, and nothing read.
        let mut serial = 0u32;
        loop {
            serial += 1;
            if stream
                .write_all(&encode(6, 0, &[A::U(serial)], None))
                .is_err()
            {
                return serial;
            }
        }
    });
    let mut cmd = support::client_command(&dir.0, "flood", example("simple_window"));
    cmd.args(["--frames", "1", "--timeout", "2"]);
    let out = run(cmd, Duration::from_secs(60));
    let stderr = String::from_utf8_lossy(&out.stderr);
    assert_eq!(out.status.code(), Some(1), "{}", stderr);
    // (libwayland ends the connection once its buffer of requests is full, and logs it.)
    assert!(stderr.contains("simple_window: configure: "), "{}", stderr);
    let pings = flooder.join().unwrap();
    assert!(pings > 1000, "{} pings", pings);
}

/// Two threads, each with a queue of its own on one connection, each running the read
/// discipline: whoever reads, every event reaches its own queue and no thread is left
/// asleep on data that another took.
#[test]
fn threads_with_queues_of_their_own_read_one_connection() {
    let weston = Weston::start("threads");
    let conn = Connection::from_socket(UnixStream::connect(weston.socket_path()).unwrap()).unwrap();
    let rounds = 1000;
    let threads: Vec<_> = (0..2)
        .map(|_| {
            let conn = conn.clone();
            std::thread::spawn(move || {
                let mut queue = conn.new_event_queue::<Loop>();
                let qh = queue.handle();
                let display: wl_display::WlDisplay = conn.display();
                let mut state = Loop::default();
                for round in 1..=rounds {
                    display.sync(&qh, ());
                    while state.synced < round {
                        if queue.dispatch_pending(&mut state).unwrap() > 0 {
                            continue;
                        }
                        conn.flush().unwrap();
                        let Some(guard) = queue.prepare_read() else {
                            continue;
                        };
                        let fd = guard.connection_fd().as_raw_fd();
                        assert!(
                            kestrow_backend::ffi::wait_readable(fd, 5000).unwrap(),
                            "round {}: no event came for 5 s",
                            round
                        );
                        guard.read().unwrap();
                    }
                }
                state.synced
            })
        })
        .collect();
    for t in threads {
        assert_eq!(t.join().unwrap(), rounds);
    }
}

/// An error about the display object itself (invalid_object, which libwayland hands on as
/// a bare errno) reaches the program with its code, object and text on both backends.
#[test]
fn an_error_about_the_display_reads_the_same_on_both_backends() {
    use kestrow_server::Display;
    let (server_end, client_end) = UnixStream::pair().unwrap();
    let mut display = Display::<()>::new();
    let client = display.handle().insert_client(server_end).unwrap();
    let conn = Connection::from_socket(client_end).unwrap();
    let server = std::thread::spawn(move || {
        // Serve one roundtrip, then end the client with an error about its display.
        while display.handle().clients().len() == 1 && client.error(&display.handle()).is_none() {
            display.wait(None, Some(Duration::from_millis(20))).unwrap();
            display.dispatch_clients(&mut ()).unwrap();
            display.flush_clients().unwrap();
            if display.socket_reads() > 0 {
                client.kill(&display.handle(), 0, "invalid object 7");
                display.flush_clients().unwrap();
            }
        }
    });
    let mut queue = conn.new_event_queue::<Loop>();
    // The error comes right behind the first roundtrip's answer, in the same read or the
    // next.
    let err = match queue.roundtrip(&mut Loop::default()) {
        Ok(_) => queue.roundtrip(&mut Loop::default()).unwrap_err(),
        Err(e) => e,
    };
    server.join().unwrap();
    match err {
        kestrow_client::DispatchError::Backend(kestrow_client::WaylandError::Protocol(p)) => {
            assert_eq!(
                (
                    p.code,
                    p.object_id,
                    p.object_interface.as_str(),
                    p.message.as_str()
                ),
                (0, 1, "wl_display", "invalid object 7")
            )
        }
        other => panic!("expected a protocol error, got {:?}", other),
    }
}
