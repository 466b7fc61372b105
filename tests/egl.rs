//! The system backend with C code on the same display: the example simple_egl, whose
//! EGL (Mesa, software rendering) draws on the generated `wl_surface` and presents through
//! weston headless and the example compositor; proxies of the generated code as
//! libwayland-client sees them; proxies that libwayland-client's own functions made,
//! adopted and driven from Rust; and a display that C code connects and disconnects
//! around a Rust connection on it.

#![cfg(feature = "system-lib")]

mod support;

use std::ffi::{c_char, c_int, c_void, CStr, CString};
use std::os::unix::ffi::OsStrExt;
use std::os::unix::net::UnixStream;
use std::process::Command;
use std::time::Duration;

use kestrow_client::backend::ObjectId;
use kestrow_client::{Connection, Dispatch, EventQueue, Proxy, QueueHandle};
use support::{example, run, Compositor, Weston};

pub mod wayland {
    use kestrow_client;
    pub mod __interfaces {
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("/usr/share/wayland/wayland.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_client_code!("/usr/share/wayland/wayland.xml");
}

use wayland::__interfaces::{WL_CALLBACK_INTERFACE, WL_REGISTRY_INTERFACE};
use wayland::{wl_callback, wl_compositor, wl_display, wl_output, wl_registry, wl_surface};

/// What simple_egl prints for the centre of its last frame after `frames` frames.
fn expected_pixel(frames: usize) -> String {
    format!("pixel: 255 {} 0 255", 4 * (frames - 1) % 256)
}

/// simple_egl with Mesa's software renderer.
fn simple_egl(mut cmd: Command, frames: usize) -> Command {
    cmd.env("LIBGL_ALWAYS_SOFTWARE", "1")
        .arg("--frames")
        .arg(frames.to_string());
    cmd
}

/// EGL renders every frame on the Rust-made `wl_surface` and presents it through the
/// compositor; the last frame read back is the one the frame count gives (a first frame,
/// and one after the colours wrapped around), and the example compositor saw each frame
/// committed at the window's size.
#[test]
fn simple_egl_presents_its_frames_and_reads_the_last_one_back() {
    let program = example("simple_egl");
    for (on_weston, frames) in [(true, 1), (true, 70), (false, 40)] {
        let case = format!(
            "{} frames on {}",
            frames,
            if on_weston {
                "weston"
            } else {
                "the example compositor"
            }
        );
        let (out, compositor) = if on_weston {
            let weston = Weston::start("egl");
            let out = run(
                simple_egl(weston.client(&program), frames),
                Duration::from_secs(120),
            );
            (out, None)
        } else {
            let comp = Compositor::start(&[]);
            let out = run(
                simple_egl(comp.client(&program), frames),
                Duration::from_secs(120),
            );
            (out, Some(comp))
        };
        let stdout = String::from_utf8_lossy(&out.stdout);
        let stderr = String::from_utf8_lossy(&out.stderr);
        assert!(
            out.status.success(),
            "{}: simple_egl failed ({}):\n{}{}",
            case,
            out.status,
            stdout,
            stderr
        );
        let lines: Vec<&str> = stdout.lines().collect();
        assert!(lines[0].starts_with("renderer: "), "{}: {}", case, stdout);
        assert_eq!(
            lines[1..],
            [
                format!("presented {} frames", frames),
                expected_pixel(frames)
            ],
            "{}: {}",
            case,
            stderr
        );
        if let Some(mut comp) = compositor {
            comp.wait_for_log(&format!("frame {} ", frames));
            let log = comp.proc.stdout_text();
            let committed: Vec<&str> = log.lines().filter(|l| l.starts_with("frame ")).collect();
            assert_eq!(committed.len(), frames, "{}: {}", case, log);
            for line in committed {
                assert!(
                    line.contains(" \"simple_egl\" 256x256 "),
                    "{}: {}",
                    case,
                    line
                );
            }
        }
    }
}

/// A library simple_egl cannot load, and EGL calls that fail, end it with status 1 and a
/// message that names the library, or the call and its EGL error.
#[test]
fn simple_egl_names_what_fails() {
    let program = example("simple_egl");
    let weston = Weston::start("egl-fail");
    let stand_ins = support::RuntimeDir::new("egl-libs");
    let cases: [(&str, &str, &str); 6] = [
        (
            "stand-in",
            "libEGL.so.1",
            "dlopen: cannot load libEGL.so.1: ",
        ),
        (
            "stand-in",
            "libGLESv2.so.2",
            "dlopen: cannot load libGLESv2.so.2: ",
        ),
        (
            "stand-in",
            "libwayland-egl.so.1",
            "dlopen: cannot load libwayland-egl.so.1: ",
        ),
        (
            "LIBGL_DRIVERS_PATH",
            "/nonexistent",
            "EGL: eglInitialize failed: EGL_NOT_INITIALIZED (0x3001)",
        ),
        (
            "__EGL_VENDOR_LIBRARY_FILENAMES",
            "/nonexistent.json",
            "gave no display: ",
        ),
        (
            "MESA_GLES_VERSION_OVERRIDE",
            "1.0",
            "EGL: eglCreateContext failed: EGL_BAD_MATCH (0x3009)",
        ),
    ];
    for (variable, value, message) in cases {
        let mut cmd = simple_egl(weston.client(&program), 2);
        if variable == "stand-in" {
            // An empty file of the library's name, found first on the search path.
            let dir = stand_ins.0.join(value.replace('.', "_"));
            std::fs::create_dir_all(&dir).unwrap();
            std::fs::write(dir.join(value), b"").unwrap();
            cmd.env("LD_LIBRARY_PATH", &dir);
        } else {
            cmd.env(variable, value);
        }
        let out = run(cmd, Duration::from_secs(60));
        let stderr = String::from_utf8_lossy(&out.stderr);
        assert_eq!(
            out.status.code(),
            Some(1),
            "{}={}: {}",
            variable,
            value,
            stderr
        );
        let last = stderr.lines().last().unwrap_or_default();
        assert!(
            last.starts_with("simple_egl: ") && last.contains(message),
            "{}={}: expected {:?} in\n{}",
            variable,
            value,
            message,
            stderr
        );
        assert!(
            !String::from_utf8_lossy(&out.stdout).contains("pixel: "),
            "{}={}",
            variable,
            value
        );
    }
}

/// libwayland-client's own functions, as C code on the display calls them.
struct CLib {
    wl_display_connect: unsafe extern "C" fn(*const c_char) -> *mut c_void,
    wl_display_disconnect: unsafe extern "C" fn(*mut c_void),
    wl_display_roundtrip: unsafe extern "C" fn(*mut c_void) -> c_int,
    wl_display_dispatch_pending: unsafe extern "C" fn(*mut c_void) -> c_int,
    wl_display_get_error: unsafe extern "C" fn(*mut c_void) -> c_int,
    wl_proxy_marshal_flags:
        unsafe extern "C" fn(*mut c_void, u32, *const c_void, u32, u32, ...) -> *mut c_void,
    wl_proxy_get_id: unsafe extern "C" fn(*mut c_void) -> u32,
    wl_proxy_get_version: unsafe extern "C" fn(*mut c_void) -> u32,
    wl_proxy_get_class: unsafe extern "C" fn(*mut c_void) -> *const c_char,
    /// The library's own `wl_interface` tables.
    wl_registry_interface: *const c_void,
    wl_callback_interface: *const c_void,
}

extern "C" {
    fn dlopen(filename: *const c_char, flags: c_int) -> *mut c_void;
    fn dlsym(handle: *mut c_void, symbol: *const c_char) -> *mut c_void;
}

/// The symbol `name` of a library `dlopen` gave, as a `T`: a function pointer of the
/// symbol's C prototype, or for a data symbol a raw pointer to it.
///
/// # Safety
/// `T` is the symbol's type.
unsafe fn symbol<T: Copy>(handle: *mut c_void, name: &str) -> T {
    assert_eq!(std::mem::size_of::<T>(), std::mem::size_of::<*mut c_void>());
    let p = dlsym(handle, CString::new(name).unwrap().as_ptr());
    assert!(!p.is_null(), "libwayland-client.so.0 has no {}", name);
    std::mem::transmute_copy::<*mut c_void, T>(&p)
}

fn c_lib() -> CLib {
    // SAFETY: the library stays loaded (the runtime holds it too); each field's type is
    // that of its symbol's C declaration.
    unsafe {
        let handle = dlopen(c"libwayland-client.so.0".as_ptr(), 2);
        assert!(!handle.is_null(), "libwayland-client.so.0 cannot be loaded");
        CLib {
            wl_display_connect: symbol(handle, "wl_display_connect"),
            wl_display_disconnect: symbol(handle, "wl_display_disconnect"),
            wl_display_roundtrip: symbol(handle, "wl_display_roundtrip"),
            wl_display_dispatch_pending: symbol(handle, "wl_display_dispatch_pending"),
            wl_display_get_error: symbol(handle, "wl_display_get_error"),
            wl_proxy_marshal_flags: symbol(handle, "wl_proxy_marshal_flags"),
            wl_proxy_get_id: symbol(handle, "wl_proxy_get_id"),
            wl_proxy_get_version: symbol(handle, "wl_proxy_get_version"),
            wl_proxy_get_class: symbol(handle, "wl_proxy_get_class"),
            wl_registry_interface: symbol(handle, "wl_registry_interface"),
            wl_callback_interface: symbol(handle, "wl_callback_interface"),
        }
    }
}

impl CLib {
    /// (id, class, version) of a proxy, as libwayland has them.
    fn proxy(&self, proxy: *mut c_void) -> (u32, String, u32) {
        assert!(!proxy.is_null());
        // SAFETY: a live proxy.
        unsafe {
            let class = CStr::from_ptr((self.wl_proxy_get_class)(proxy))
                .to_string_lossy()
                .into_owned();
            (
                (self.wl_proxy_get_id)(proxy),
                class,
                (self.wl_proxy_get_version)(proxy),
            )
        }
    }
}

#[derive(Default)]
struct State {
    globals: Vec<(u32, String, u32)>,
    synced: Vec<&'static str>,
    output_events: Vec<String>,
}

impl State {
    fn global(&self, interface: &str) -> (u32, u32) {
        let g = self.globals.iter().find(|g| g.1 == interface);
        let g = g.unwrap_or_else(|| panic!("no {} in {:?}", interface, self.globals));
        (g.0, g.2)
    }
}

impl Dispatch<wl_registry::WlRegistry, ()> for State {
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
            state.globals.push((name, interface, version));
        }
    }
}

impl Dispatch<wl_callback::WlCallback, &'static str> for State {
    fn event(
        state: &mut Self,
        _: &wl_callback::WlCallback,
        _: wl_callback::Event,
        what: &&'static str,
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        state.synced.push(what);
    }
}

impl Dispatch<wl_output::WlOutput, ()> for State {
    fn event(
        state: &mut Self,
        _: &wl_output::WlOutput,
        event: wl_output::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        let name = format!("{:?}", event);
        state
            .output_events
            .push(name.split([' ', '{']).next().unwrap_or_default().to_owned());
    }
}

kestrow_client::ignore_events!(State; wl_compositor::WlCompositor, wl_surface::WlSurface);

fn connect(weston: &Weston) -> Connection {
    let stream = UnixStream::connect(weston.socket_path()).unwrap();
    Connection::from_socket(stream).expect("a connection over libwayland-client")
}

/// The generated code's proxies are libwayland's: C code finds the same id, interface
/// and version on them, the display pointer is a display that C code can run a roundtrip
/// on, events that C code read for the Rust side reach its queue, and a destroyed
/// object's pointer is gone.
#[test]
fn generated_proxies_are_the_ones_c_code_sees() {
    let c = c_lib();
    let weston = Weston::start("egl-rust-made");
    let conn = connect(&weston);
    let display_ptr = conn.backend().display_ptr() as *mut c_void;
    assert!(!display_ptr.is_null());
    let display: wl_display::WlDisplay = conn.display();
    assert_eq!(display.id().as_ptr() as *mut c_void, display_ptr);

    let mut queue: EventQueue<State> = conn.new_event_queue();
    let qh = queue.handle();
    let mut state = State::default();
    let registry = display.get_registry(&qh, ());
    // C code reads the registry's events (its own roundtrip flushes our request); they
    // wait in libwayland's queue of the Rust side, which a read that does not wait moves
    // into the program's queue (`dispatch_pending` alone does not look there).
    // SAFETY: the connection's live display.
    assert!(unsafe { (c.wl_display_roundtrip)(display_ptr) } >= 0);
    conn.backend().read_events(false).unwrap();
    queue.dispatch_pending(&mut state).unwrap();
    let (name, version) = state.global("wl_compositor");
    let compositor: wl_compositor::WlCompositor = registry.bind(name, version.min(4), &qh, ());
    let surface = compositor.create_surface(&qh, ());
    queue.roundtrip(&mut state).unwrap();

    let objects: [(&ObjectId, &str, u32); 3] = [
        (&registry.id(), "wl_registry", 1),
        (&compositor.id(), "wl_compositor", version.min(4)),
        (&surface.id(), "wl_surface", version.min(4)),
    ];
    for (id, interface, version) in objects {
        let seen = c.proxy(id.as_ptr() as *mut c_void);
        assert_eq!(seen, (id.protocol_id(), interface.to_owned(), version));
    }
    surface.destroy();
    assert!(surface.id().as_ptr().is_null());
    queue.roundtrip(&mut state).unwrap();
    // Nothing of ours went to the display's default queue, C code's.
    // SAFETY: as above.
    assert_eq!(unsafe { (c.wl_display_dispatch_pending)(display_ptr) }, 0);
    assert!(conn.protocol_error().is_none());
}

/// Proxies made by libwayland's own functions (a registry and a `wl_display.sync`
/// callback, with the library's interface tables) on a display that the Rust side
/// connected or C code did: adopted with `from_ptr`, their events reach the Rust
/// `Dispatch`, a request sent from Rust on the adopted registry binds an output whose
/// events come back, the callback's pointer goes with its `done`, and C code's queue
/// gets none of it. A display C code connected survives the Rust connection on it, and
/// C code runs a roundtrip on it and disconnects it.
#[test]
fn proxies_made_by_c_are_adopted_and_driven_from_rust() {
    let c = c_lib();
    for c_owns_the_display in [false, true] {
        let weston = Weston::start("egl-c-made");
        let path = CString::new(weston.socket_path().as_os_str().as_bytes()).unwrap();
        let (conn, display) = if c_owns_the_display {
            // SAFETY: a C string; the display is disconnected below, after the connection.
            let display = unsafe { (c.wl_display_connect)(path.as_ptr()) };
            assert!(!display.is_null(), "wl_display_connect({:?}) failed", path);
            // SAFETY: a live display of libwayland-client, disconnected after the last
            // use of the connection.
            let conn = unsafe { Connection::from_foreign_display(display.cast()) }.unwrap();
            (conn, display)
        } else {
            let conn = connect(&weston);
            let display = conn.backend().display_ptr() as *mut c_void;
            (conn, display)
        };
        let case = if c_owns_the_display {
            "display of C code"
        } else {
            "display of the Rust side"
        };
        {
            let mut queue: EventQueue<State> = conn.new_event_queue();
            let qh = queue.handle();
            let mut state = State::default();
            // SAFETY: requests of wl_display (get_registry, sync) with their new_id left
            // for the library to fill, on a live display.
            let (registry_ptr, callback_ptr) = unsafe {
                let flags = c.wl_proxy_marshal_flags;
                (
                    flags(
                        display,
                        1,
                        c.wl_registry_interface,
                        1,
                        0,
                        std::ptr::null_mut::<c_void>(),
                    ),
                    flags(
                        display,
                        0,
                        c.wl_callback_interface,
                        1,
                        0,
                        std::ptr::null_mut::<c_void>(),
                    ),
                )
            };
            // SAFETY: live proxies of those interfaces on the connection's display.
            let registry_id =
                unsafe { ObjectId::from_ptr(&WL_REGISTRY_INTERFACE, registry_ptr.cast()) }.unwrap();
            let callback_id =
                unsafe { ObjectId::from_ptr(&WL_CALLBACK_INTERFACE, callback_ptr.cast()) }.unwrap();
            conn.backend()
                .set_data(
                    registry_id.clone(),
                    qh.make_data::<wl_registry::WlRegistry, ()>(()),
                )
                .unwrap();
            conn.backend()
                .set_data(
                    callback_id.clone(),
                    qh.make_data::<wl_callback::WlCallback, _>("sync of C code"),
                )
                .unwrap();
            let registry = wl_registry::WlRegistry::from_id(&conn, registry_id).unwrap();
            let callback = wl_callback::WlCallback::from_id(&conn, callback_id).unwrap();
            assert_eq!(
                registry.id().as_ptr() as *mut c_void,
                registry_ptr,
                "{}",
                case
            );
            assert_eq!(registry.version(), 1, "{}", case);

            queue.roundtrip(&mut state).unwrap();
            assert_eq!(state.synced, ["sync of C code"], "{}", case);
            assert!(
                callback.id().as_ptr().is_null(),
                "{}: the callback outlived its done",
                case
            );
            let (name, version) = state.global("wl_output");
            let output: wl_output::WlOutput = registry.bind(name, version.min(2), &qh, ());
            queue.roundtrip(&mut state).unwrap();
            assert!(
                state.output_events.contains(&"Geometry".to_owned()),
                "{}: {:?}",
                case,
                state.output_events
            );
            assert!(
                state.output_events.contains(&"Mode".to_owned()),
                "{}: {:?}",
                case,
                state.output_events
            );
            assert!(conn.protocol_error().is_none(), "{}", case);
            // SAFETY: the live display.
            assert_eq!(
                unsafe { (c.wl_display_dispatch_pending)(display) },
                0,
                "{}",
                case
            );
            drop(output);
        }
        drop(conn);
        if c_owns_the_display {
            // SAFETY: the display is C code's again, and live; disconnected once.
            unsafe {
                assert!((c.wl_display_roundtrip)(display) >= 0);
                assert_eq!((c.wl_display_get_error)(display), 0);
                (c.wl_display_disconnect)(display);
            }
        }
    }
}
