//! Opens an xdg-shell toplevel window and animates it for a number of frames.
//!
//! Binds `wl_compositor`, `wl_shm` and `xdg_wm_base`, shares a memfd-backed pool with the
//! compositor, answers `configure` and `ping`, and draws and commits a changing image once
//! per frame callback. `--frames N` sets the number of frames (default 120); with
//! `--list-globals` it first prints `global NAME vN` for each global the registry announced.
//! At the end it destroys what it made, prints `presented N frames` and exits 0; it exits 1
//! on any error, and when the compositor sends nothing for `--timeout SECONDS` (default 5)
//! while the window waits for it.
//!
//! Events are read in a `poll` loop over the connection's descriptor, the way a program
//! with descriptors of its own (a timer, a terminal, another socket) would read them:
//! dispatch what is queued, flush, prepare the read, poll, read.

use std::fs::File;
use std::os::raw::{c_char, c_int, c_short, c_uint, c_ulong};
use std::os::unix::fs::FileExt;
use std::os::unix::io::{AsFd, AsRawFd, FromRawFd};
use std::time::{Duration, Instant};

use kestrow_client::{Connection, Dispatch, EventQueue, Proxy, QueueHandle, WaylandError};

pub mod wayland {
    use kestrow_client;
    pub mod __interfaces {
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("/usr/share/wayland/wayland.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_client_code!("/usr/share/wayland/wayland.xml");
}

pub mod xdg_shell {
    use super::wayland::*;
    use kestrow_client;
    pub mod __interfaces {
        use super::super::wayland::__interfaces::*;
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!(
            "/usr/share/wayland-protocols/stable/xdg-shell/xdg-shell.xml"
        );
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_client_code!(
        "/usr/share/wayland-protocols/stable/xdg-shell/xdg-shell.xml"
    );
}

use wayland::{
    wl_buffer, wl_callback, wl_compositor, wl_display, wl_registry, wl_shm, wl_shm_pool, wl_surface,
};
use xdg_shell::{xdg_surface, xdg_toplevel, xdg_wm_base};

const WIDTH: i32 = 320;
const HEIGHT: i32 = 240;
const STRIDE: i32 = WIDTH * 4;
const BUFFERS: usize = 2;

extern "C" {
    fn memfd_create(name: *const c_char, flags: c_uint) -> c_int;
    fn poll(fds: *mut PollFd, nfds: c_ulong, timeout: c_int) -> c_int;
}

#[repr(C)]
struct PollFd {
    fd: c_int,
    events: c_short,
    revents: c_short,
}

const POLLIN: c_short = 0x1;
const POLLOUT: c_short = 0x4;

const MFD_CLOEXEC: c_uint = 1;

#[derive(Default)]
struct App {
    globals: Vec<(u32, String, u32)>,
    configured: bool,
    closed: bool,
    frame_done: bool,
    busy: [bool; BUFFERS],
}

fn fail(what: &str, e: impl std::fmt::Display) -> ! {
    eprintln!("simple_window: {}: {}", what, e);
    std::process::exit(1);
}

/// What the command line asks for.
struct Options {
    frames: usize,
    list_globals: bool,
    timeout: Duration,
}

fn options_from_args() -> Options {
    let mut args = std::env::args().skip(1);
    let mut options = Options {
        frames: 120,
        list_globals: false,
        timeout: Duration::from_secs(5),
    };
    let usage = "simple_window [--frames N] [--timeout SECONDS] [--list-globals]";
    while let Some(arg) = args.next() {
        match arg.as_str() {
            "--frames" => {
                options.frames = match args.next().and_then(|n| n.parse().ok()) {
                    Some(n) => n,
                    None => fail("usage", "--frames takes a number"),
                }
            }
            "--timeout" => {
                options.timeout = match args.next().and_then(|n| n.parse::<f64>().ok()) {
                    Some(s) if s > 0.0 && s < 1e9 => Duration::from_secs_f64(s),
                    _ => fail("usage", "--timeout takes a number of seconds"),
                }
            }
            "--list-globals" => options.list_globals = true,
            other => fail("usage", format!("unknown argument {:?} ({})", other, usage)),
        }
    }
    options
}

/// Dispatches events until `done` holds: the program's own loop over the connection's
/// descriptor. Gives up, naming `what` it waited for, when the compositor sends nothing
/// for `timeout`.
fn dispatch_until(
    conn: &Connection,
    queue: &mut EventQueue<App>,
    app: &mut App,
    timeout: Duration,
    what: &str,
    done: impl Fn(&App) -> bool,
) {
    let mut heard = Instant::now();
    while !done(app) && !app.closed {
        match queue.dispatch_pending(app) {
            Ok(0) => {}
            Ok(_) => continue,
            Err(e) => fail(what, e),
        }
        // Requests that the compositor does not take now wait for room in the poll.
        let unsent = match conn.flush() {
            Ok(()) => false,
            Err(WaylandError::Io(e)) if e.kind() == std::io::ErrorKind::WouldBlock => true,
            Err(e) => fail(what, e),
        };
        let Some(guard) = conn.prepare_read() else {
            continue;
        };
        let left = timeout.saturating_sub(heard.elapsed());
        if left.is_zero() {
            fail(
                what,
                format!("the compositor sent nothing for {:?}", timeout),
            );
        }
        let mut set = [PollFd {
            fd: guard.connection_fd().as_raw_fd(),
            events: if unsent { POLLIN | POLLOUT } else { POLLIN },
            revents: 0,
        }];
        let ms = left.as_millis().clamp(1, i32::MAX as u128) as c_int;
        // SAFETY: one valid pollfd.
        let n = unsafe { poll(set.as_mut_ptr(), 1, ms) };
        if n < 0 {
            let e = std::io::Error::last_os_error();
            if e.kind() != std::io::ErrorKind::Interrupted {
                fail(what, e);
            }
        } else if set[0].revents & !POLLOUT != 0 {
            match guard.read() {
                Ok(0) => {}
                Ok(_) => heard = Instant::now(),
                Err(e) => fail(what, e),
            }
        }
    }
}

/// A moving diagonal gradient: frame `n` of the animation, as XRGB8888 pixels.
fn draw(pixels: &mut [u8], n: usize) {
    for y in 0..HEIGHT as usize {
        for x in 0..WIDTH as usize {
            let i = (y * WIDTH as usize + x) * 4;
            let t = (x + y + n * 4) as u32;
            let px =
                0xff00_0000 | ((t & 0xff) << 16) | (((t / 2) & 0xff) << 8) | (255 - (t & 0xff));
            pixels[i..i + 4].copy_from_slice(&px.to_le_bytes());
        }
    }
}

fn main() {
    let Options {
        frames,
        list_globals,
        timeout,
    } = options_from_args();
    let conn = Connection::connect_to_env().unwrap_or_else(|e| fail("connect", e));
    let mut queue = conn.new_event_queue::<App>();
    let qh = queue.handle();
    let mut app = App::default();

    let display: wl_display::WlDisplay = conn.display();
    let registry = display.get_registry(&qh, ());
    queue
        .roundtrip_timeout(&mut app, timeout)
        .unwrap_or_else(|e| fail("registry", e));
    if list_globals {
        for (_, interface, version) in &app.globals {
            println!("global {} v{}", interface, version);
        }
    }
    let global = |app: &App, interface: &str| -> (u32, u32) {
        match app.globals.iter().find(|g| g.1 == interface) {
            Some(g) => (g.0, g.2),
            None => fail("globals", format!("the compositor has no {}", interface)),
        }
    };
    let bind_version = |advertised: u32, ours: u32| advertised.min(ours);
    let (name, version) = global(&app, "wl_compositor");
    let compositor: wl_compositor::WlCompositor = registry.bind(
        name,
        bind_version(version, wl_compositor::WlCompositor::interface().version),
        &qh,
        (),
    );
    let (name, version) = global(&app, "wl_shm");
    let shm: wl_shm::WlShm = registry.bind(
        name,
        bind_version(version, wl_shm::WlShm::interface().version),
        &qh,
        (),
    );
    let (name, version) = global(&app, "xdg_wm_base");
    let wm_base: xdg_wm_base::XdgWmBase = registry.bind(
        name,
        bind_version(version, xdg_wm_base::XdgWmBase::interface().version),
        &qh,
        (),
    );

    let surface = compositor.create_surface(&qh, ());
    let xdg_surface = wm_base.get_xdg_surface(&surface, &qh, ());
    let toplevel = xdg_surface.get_toplevel(&qh, ());
    toplevel.set_title("simple_window".to_string());
    toplevel.set_app_id("kestrow.simple_window".to_string());
    surface.commit();
    dispatch_until(&conn, &mut queue, &mut app, timeout, "configure", |a| {
        a.configured
    });

    let frame_size = (STRIDE * HEIGHT) as usize;
    // SAFETY: a plain system call with a valid NUL-terminated name.
    let fd = unsafe { memfd_create(c"simple_window".as_ptr(), MFD_CLOEXEC) };
    if fd < 0 {
        fail("memfd_create", std::io::Error::last_os_error());
    }
    // SAFETY: the descriptor was just created and is owned by nobody else.
    let file = unsafe { File::from_raw_fd(fd) };
    file.set_len((frame_size * BUFFERS) as u64)
        .unwrap_or_else(|e| fail("pool", e));
    let pool = shm.create_pool(file.as_fd(), (frame_size * BUFFERS) as i32, &qh, ());
    let buffers: Vec<wl_buffer::WlBuffer> = (0..BUFFERS)
        .map(|i| {
            pool.create_buffer(
                (i * frame_size) as i32,
                WIDTH,
                HEIGHT,
                STRIDE,
                wl_shm::Format::Xrgb8888,
                &qh,
                i,
            )
        })
        .collect();

    let mut pixels = vec![0u8; frame_size];
    let mut presented = 0;
    while presented < frames && !app.closed {
        dispatch_until(
            &conn,
            &mut queue,
            &mut app,
            timeout,
            "buffer release",
            |a| a.busy.iter().any(|b| !b),
        );
        let index = app.busy.iter().position(|b| !b).unwrap_or(0);
        draw(&mut pixels, presented);
        file.write_all_at(&pixels, (index * frame_size) as u64)
            .unwrap_or_else(|e| fail("draw", e));
        surface.attach(Some(&buffers[index]), 0, 0);
        if surface.version() >= 4 {
            surface.damage_buffer(0, 0, WIDTH, HEIGHT);
        } else {
            surface.damage(0, 0, WIDTH, HEIGHT);
        }
        app.busy[index] = true;
        app.frame_done = false;
        let _callback = surface.frame(&qh, ());
        surface.commit();
        dispatch_until(&conn, &mut queue, &mut app, timeout, "frame", |a| {
            a.frame_done
        });
        presented += 1;
    }

    for buffer in &buffers {
        buffer.destroy();
    }
    pool.destroy();
    toplevel.destroy();
    xdg_surface.destroy();
    surface.destroy();
    wm_base.destroy();
    queue
        .roundtrip_timeout(&mut app, timeout)
        .unwrap_or_else(|e| fail("teardown", e));
    println!("presented {} frames", presented);
}

impl Dispatch<wl_registry::WlRegistry, ()> for App {
    fn event(
        app: &mut Self,
        _: &wl_registry::WlRegistry,
        event: wl_registry::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        match event {
            wl_registry::Event::Global {
                name,
                interface,
                version,
            } => app.globals.push((name, interface, version)),
            wl_registry::Event::GlobalRemove { name } => app.globals.retain(|g| g.0 != name),
        }
    }
}

impl Dispatch<xdg_wm_base::XdgWmBase, ()> for App {
    fn event(
        _: &mut Self,
        wm_base: &xdg_wm_base::XdgWmBase,
        event: xdg_wm_base::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        let xdg_wm_base::Event::Ping { serial } = event;
        wm_base.pong(serial);
    }
}

impl Dispatch<xdg_surface::XdgSurface, ()> for App {
    fn event(
        app: &mut Self,
        xdg_surface: &xdg_surface::XdgSurface,
        event: xdg_surface::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        let xdg_surface::Event::Configure { serial } = event;
        xdg_surface.ack_configure(serial);
        app.configured = true;
    }
}

impl Dispatch<xdg_toplevel::XdgToplevel, ()> for App {
    fn event(
        app: &mut Self,
        _: &xdg_toplevel::XdgToplevel,
        event: xdg_toplevel::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        // The window keeps its own size whatever the compositor suggests.
        if let xdg_toplevel::Event::Close = event {
            app.closed = true;
        }
    }
}

impl Dispatch<wl_buffer::WlBuffer, usize> for App {
    fn event(
        app: &mut Self,
        _: &wl_buffer::WlBuffer,
        event: wl_buffer::Event,
        index: &usize,
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        let wl_buffer::Event::Release = event;
        app.busy[*index] = false;
    }
}

impl Dispatch<wl_callback::WlCallback, ()> for App {
    fn event(
        app: &mut Self,
        _: &wl_callback::WlCallback,
        event: wl_callback::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        let wl_callback::Event::Done { .. } = event;
        app.frame_done = true;
    }
}

// Objects whose events the window does not need.
kestrow_client::ignore_events!(
    App;
    wl_compositor::WlCompositor,
    wl_surface::WlSurface,
    wl_shm::WlShm,
    wl_shm_pool::WlShmPool
);
