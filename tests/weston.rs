//! The examples and generated bindings against a real compositor: weston, headless, on a
//! private socket in a fresh runtime directory. Every weston started here is ended by its
//! pid when the test ends, failing or not.

mod support;

use std::os::unix::io::AsFd;
use std::os::unix::net::UnixStream;
use std::path::Path;
use std::process::Command;
use std::time::Duration;

use kestrow_client::backend::protocol::WEnum;
use kestrow_client::{Connection, Dispatch, DispatchError, Proxy, QueueHandle, WaylandError};
use support::{example, run, Weston};

pub mod wayland {
    use kestrow_client;
    pub mod __interfaces {
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("/usr/share/wayland/wayland.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_client_code!("/usr/share/wayland/wayland.xml");
}

use wayland::{wl_buffer, wl_display, wl_registry, wl_shm, wl_shm_pool};

fn lines(out: &[u8]) -> Vec<String> {
    let mut v: Vec<String> = String::from_utf8_lossy(out)
        .lines()
        .map(str::to_owned)
        .collect();
    v.sort();
    v
}

/// `interface version name` for every `interface: 'x', version: n, name: m` line.
fn wayland_info_globals(out: &[u8]) -> Vec<String> {
    let mut v: Vec<String> = String::from_utf8_lossy(out)
        .lines()
        .filter_map(|line| {
            let rest = line.strip_prefix("interface: '")?;
            let (interface, rest) = rest.split_once('\'')?;
            let fields: Vec<&str> = rest
                .split(|c: char| c == ',' || c.is_whitespace())
                .filter(|s| !s.is_empty())
                .collect();
            match fields.as_slice() {
                ["version:", version, "name:", name, ..] => {
                    Some(format!("{} {} {}", interface, version, name))
                }
                _ => None,
            }
        })
        .collect();
    v.sort();
    v
}

#[test]
fn globals_lists_what_wayland_info_lists() {
    let weston = Weston::start("globals");
    let ours = run(weston.client(&example("globals")), Duration::from_secs(30));
    assert!(
        ours.status.success(),
        "globals failed: {}",
        String::from_utf8_lossy(&ours.stderr)
    );
    let theirs = run(
        weston.client(Path::new("wayland-info")),
        Duration::from_secs(30),
    );
    assert!(
        theirs.status.success(),
        "wayland-info failed: {}",
        String::from_utf8_lossy(&theirs.stderr)
    );
    let expected = wayland_info_globals(&theirs.stdout);
    assert!(
        expected.iter().any(|g| g.starts_with("wl_compositor ")),
        "no globals read from wayland-info"
    );
    assert_eq!(lines(&ours.stdout), expected);

    // An absolute WAYLAND_DISPLAY is the socket itself; XDG_RUNTIME_DIR is not needed.
    let mut cmd = Command::new(example("globals"));
    cmd.env("WAYLAND_DISPLAY", weston.socket_path())
        .env_remove("XDG_RUNTIME_DIR")
        .env_remove("WAYLAND_SOCKET");
    let by_path = run(cmd, Duration::from_secs(30));
    assert!(
        by_path.status.success(),
        "{}",
        String::from_utf8_lossy(&by_path.stderr)
    );
    assert_eq!(lines(&by_path.stdout), expected);
}

#[test]
fn globals_without_a_compositor_says_why() {
    let dir = std::env::temp_dir().join(format!("kestrow-nocomp-{}", std::process::id()));
    let socket = dir.join("nobody-here").display().to_string();
    let cases: [(Option<&Path>, &str, &[&str]); 2] = [
        (
            Some(&dir),
            "nobody-here",
            &["cannot connect to the Wayland compositor at", &socket],
        ),
        (None, "wayland-0", &["XDG_RUNTIME_DIR is not set"]),
    ];
    for (runtime_dir, display, expected) in cases {
        let mut cmd = Command::new(example("globals"));
        cmd.env("WAYLAND_DISPLAY", display)
            .env_remove("WAYLAND_SOCKET");
        match runtime_dir {
            Some(d) => cmd.env("XDG_RUNTIME_DIR", d),
            None => cmd.env_remove("XDG_RUNTIME_DIR"),
        };
        let out = run(cmd, Duration::from_secs(30));
        assert_eq!(out.status.code(), Some(1), "{}", display);
        let stderr = String::from_utf8_lossy(&out.stderr);
        for part in expected {
            assert!(stderr.contains(part), "{:?} not in {}", part, stderr);
        }
    }
}

#[test]
fn simple_window_presents_60_frames() {
    let weston = Weston::start("window");
    let mut cmd = weston.client(&example("simple_window"));
    cmd.args(["--frames", "60"]);
    let out = run(cmd, Duration::from_secs(60));
    let stderr = String::from_utf8_lossy(&out.stderr);
    assert!(
        out.status.success(),
        "simple_window failed: {}\nweston:\n{}",
        stderr,
        weston.log()
    );
    assert_eq!(
        String::from_utf8_lossy(&out.stdout),
        "presented 60 frames\n"
    );
    assert!(stderr.is_empty(), "{}", stderr);
}

#[derive(Default)]
struct Shm {
    shm: Option<(u32, u32)>,
}

impl Dispatch<wl_registry::WlRegistry, ()> for Shm {
    fn event(
        state: &mut Self,
        _: &wl_registry::WlRegistry,
        event: wl_registry::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        if let wl_registry::Event::Global {
            name,
            interface,
            version,
        } = event
        {
            if interface == "wl_shm" {
                state.shm = Some((name, version));
            }
        }
    }
}

kestrow_client::ignore_events!(Shm; wl_shm::WlShm, wl_shm_pool::WlShmPool, wl_buffer::WlBuffer);

/// A client of a fresh weston, with the registry's globals read.
fn shm_client(
    tag: &str,
) -> (Weston, Connection, kestrow_client::EventQueue<Shm>, wl_registry::WlRegistry, Shm) {
    let weston = Weston::start(tag);
    let conn = Connection::from_socket(UnixStream::connect(weston.socket_path()).unwrap()).unwrap();
    let mut queue = conn.new_event_queue::<Shm>();
    let display: wl_display::WlDisplay = conn.display();
    let registry = display.get_registry(&queue.handle(), ());
    let mut state = Shm::default();
    queue.roundtrip(&mut state).unwrap();
    (weston, conn, queue, registry, state)
}

#[test]
fn a_protocol_error_reaches_the_program_as_a_value() {
    let (_weston, conn, mut queue, registry, mut state) = shm_client("error");
    let qh = queue.handle();
    let (name, _) = state.shm.expect("weston has wl_shm");
    let shm: wl_shm::WlShm = registry.bind(name, 1, &qh, ());
    let file = support::temp_file("pool");
    file.set_len(4096).unwrap();
    let pool = shm.create_pool(file.as_fd(), 4096, &qh, ());
    // A format that the wl_shm.format enum does not have.
    let request = wl_shm_pool::Request::CreateBuffer {
        offset: 0,
        width: 16,
        height: 16,
        stride: 64,
        format: WEnum::Unknown(0xdead),
    };
    let buffer: wl_buffer::WlBuffer = pool
        .send_constructor(request, qh.make_data::<wl_buffer::WlBuffer, ()>(()))
        .unwrap();
    let err = queue.roundtrip(&mut state).unwrap_err();
    let protocol = match &err {
        DispatchError::Backend(WaylandError::Protocol(p)) => p.clone(),
        other => panic!("expected a protocol error, got {:?}", other),
    };
    assert_eq!(protocol.object_interface, "wl_shm_pool");
    assert_eq!(protocol.object_id, pool.id().protocol_id());
    assert_eq!(protocol.code, wl_shm::Error::InvalidFormat as u32);
    assert!(protocol.message.contains("0xdead"), "{}", protocol.message);
    let text = err.to_string();
    assert!(
        text.contains("wl_shm_pool")
            && text.contains(&protocol.code.to_string())
            && text.contains(&protocol.message),
        "{}",
        text
    );
    // The connection is over: later requests and dispatches fail, nothing panics.
    assert!(buffer.send_request(wl_buffer::Request::Destroy).is_err());
    assert!(queue.blocking_dispatch(&mut state).is_err());
    assert!(conn.protocol_error().is_some());
}

/// On the system backend libwayland-client carries the messages: its own trace shows them,
/// and a library that cannot serve is named in the error.
#[cfg(feature = "system-lib")]
#[test]
fn the_system_backend_runs_on_libwayland_and_names_what_it_lacks() {
    let weston = Weston::start("system");
    let mut cmd = weston.client(&example("globals"));
    cmd.env("WAYLAND_DEBUG", "client");
    let out = run(cmd, Duration::from_secs(30));
    assert!(out.status.success(), "{}", String::from_utf8_lossy(&out.stderr));
    let trace = String::from_utf8_lossy(&out.stderr);
    for line in [" -> wl_display@1.get_registry(new id wl_registry@2)", "] wl_registry@2.global(1, \"wl_compositor\", "] {
        assert!(trace.contains(line), "{:?} not in the trace:\n{}", line, trace);
    }
    for (library, why) in [
        ("/nonexistent/libwayland-client.so.0", "cannot load /nonexistent/libwayland-client.so.0: "),
        ("libwayland-server.so.0", "libwayland-server.so.0 has no function wl_proxy_marshal_array_flags"),
    ] {
        let mut cmd = weston.client(&example("globals"));
        cmd.env("KESTROW_LIBWAYLAND_CLIENT", library);
        let out = run(cmd, Duration::from_secs(30));
        assert_eq!(out.status.code(), Some(1));
        let stderr = String::from_utf8_lossy(&out.stderr);
        assert!(stderr.contains(why), "{:?} not in {}", why, stderr);
    }
}

/// An interface without C tables cannot be made on libwayland: the request is refused
/// with the reason, nothing is dereferenced.
#[cfg(feature = "system-lib")]
#[test]
fn an_interface_without_c_tables_is_refused_on_the_system_backend() {
    let (_weston, conn, mut queue, registry, mut state) = shm_client("no-tables");
    let qh = queue.handle();
    let (name, _) = state.shm.expect("weston has wl_shm");
    let bare: &'static kestrow_client::backend::protocol::Interface = Box::leak(Box::new(
        kestrow_client::backend::protocol::Interface {
            c_ptr: None,
            ..wayland::__interfaces::WL_SHM_INTERFACE
        },
    ));
    let request = wl_registry::Request::Bind { name, id: (bare, 1) };
    let err = conn
        .send_request(&registry, request, Some(qh.make_data::<wl_shm::WlShm, ()>(())))
        .unwrap_err();
    assert!(err.to_string().contains("interface wl_shm has no C tables"), "{}", err);
    queue.roundtrip(&mut state).expect("the connection is still up");
}
