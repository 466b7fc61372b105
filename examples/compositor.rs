//! A minimal compositor on the generated server bindings: it serves `wl_compositor`,
//! `wl_shm` (argb8888 and xrgb8888), `wl_output` and `xdg_wm_base` on
//! `$XDG_RUNTIME_DIR/NAME`, and prints one line per committed frame.
//!
//! Usage: compositor --socket NAME [--exit-after-client]
//!
//! With `--exit-after-client` it exits once the first client that connected has left.
//!
//! Its event loop is its own: one `poll` over the display's descriptor, the listening
//! socket and a timerfd that ticks at 60 Hz while frame callbacks wait, which it answers
//! on the tick after the commit that asked for them. With `WAYLAND_DEBUG=server` the
//! runtime writes the protocol trace on standard error.

use std::collections::HashMap;
use std::io::Write;
use std::os::raw::{c_int, c_long, c_short, c_ulong, c_void};
use std::os::unix::io::{AsFd, AsRawFd, FromRawFd, OwnedFd, RawFd};
use std::sync::Mutex;
use std::time::{Duration, Instant};

use kestrow_server::{
    Client, ClientId, DataInit, Dispatch, Display, DisplayHandle, GlobalDispatch, ListeningSocket, New, ObjectId, Resource,
};

#[allow(dead_code, unused, non_camel_case_types, non_upper_case_globals, clippy::all)]
pub mod protocols {
    pub mod wayland {
        use kestrow_server;
        pub mod __interfaces {
            use kestrow_server::backend as kestrow_backend;
            kestrow_codegen::generate_interfaces!("/usr/share/wayland/wayland.xml");
        }
        use self::__interfaces::*;
        kestrow_codegen::generate_server_code!("/usr/share/wayland/wayland.xml");
    }
    pub mod xdg_shell {
        use kestrow_server;
        use super::wayland::*;
        pub mod __interfaces {
            use kestrow_server::backend as kestrow_backend;
            use super::super::wayland::__interfaces::*;
            kestrow_codegen::generate_interfaces!("/usr/share/wayland-protocols/stable/xdg-shell/xdg-shell.xml");
        }
        use self::__interfaces::*;
        kestrow_codegen::generate_server_code!("/usr/share/wayland-protocols/stable/xdg-shell/xdg-shell.xml");
    }
}

use protocols::wayland::{
    wl_buffer::WlBuffer, wl_callback::WlCallback, wl_compositor::WlCompositor, wl_output, wl_output::WlOutput,
    wl_region::WlRegion, wl_shm, wl_shm::WlShm, wl_shm_pool::WlShmPool, wl_surface, wl_surface::WlSurface,
};
use protocols::xdg_shell::{
    xdg_popup::XdgPopup, xdg_positioner::XdgPositioner, xdg_surface, xdg_surface::XdgSurface, xdg_toplevel,
    xdg_toplevel::XdgToplevel, xdg_wm_base, xdg_wm_base::XdgWmBase,
};

/// Per-surface state: what the next commit applies, and what the last one did.
#[derive(Default)]
struct Surface {
    pending_buffer: Option<Option<WlBuffer>>,
    pending_damage: u32,
    pending_frames: Vec<WlCallback>,
    title: Option<String>,
    /// Serial of the last configure sent, and whether the client acknowledged it.
    configure: Option<(u32, bool)>,
}

/// A pool's memory, mapped read-only as a compositor reading the pixels maps it; the
/// descriptor is closed once it is mapped, so that a pool costs none, and a resize
/// remaps it (mremap).
struct Pool {
    map: Mutex<Mapping>,
}

struct Mapping {
    addr: *mut c_void,
    len: usize,
}

// SAFETY: the mapping is plain memory, owned by its pool and reached through its mutex.
unsafe impl Send for Mapping {}

impl Drop for Mapping {
    fn drop(&mut self) {
        // SAFETY: a mapping of ours, of this length, that nothing refers to any more.
        unsafe { munmap(self.addr, self.len) };
    }
}

impl Mapping {
    /// Maps `size` bytes of `fd`; fails when the file is shorter (a read past its end
    /// would raise SIGBUS).
    fn new(fd: OwnedFd, size: i32) -> Result<Mapping, String> {
        let len = size as usize;
        // SAFETY: a fresh read-only shared mapping of a descriptor we own (closed after).
        let addr = unsafe { mmap(std::ptr::null_mut(), len, PROT_READ, MAP_SHARED, fd.as_raw_fd(), 0) };
        if addr == MAP_FAILED {
            return Err(format!("cannot map {} bytes of the pool's fd: {}", len, std::io::Error::last_os_error()));
        }
        let map = Mapping { addr, len };
        match map.backed() {
            true => Ok(map),
            false => Err(format!("pool of {} bytes is larger than its file", len)),
        }
    }

    /// Grows the mapping to `size` bytes of the same file, wherever it fits.
    fn grow(&mut self, size: i32) -> Result<(), String> {
        let len = size as usize;
        // SAFETY: remaps a mapping of ours; on success the old address is no longer used.
        let addr = unsafe { mremap(self.addr, self.len, len, MREMAP_MAYMOVE) };
        if addr == MAP_FAILED {
            return Err(format!("cannot remap the pool to {} bytes: {}", len, std::io::Error::last_os_error()));
        }
        (self.addr, self.len) = (addr, len);
        match self.backed() {
            true => Ok(()),
            false => Err(format!("pool resized to {} bytes, larger than its file", len)),
        }
    }

    /// Whether the file holds the last byte mapped: read through process_vm_readv,
    /// which fails (EFAULT) where a plain read would raise SIGBUS.
    fn backed(&self) -> bool {
        let mut byte = 0u8;
        let local = IoVec { base: &mut byte as *mut u8 as *mut c_void, len: 1 };
        // SAFETY: the last byte of our mapping.
        let remote = IoVec { base: unsafe { (self.addr as *mut u8).add(self.len - 1) } as *mut c_void, len: 1 };
        // SAFETY: one-element vectors of live buffers; the kernel checks the remote one.
        unsafe { process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1 }
    }
}

extern "C" {
    fn mmap(addr: *mut c_void, len: usize, prot: c_int, flags: c_int, fd: c_int, offset: i64) -> *mut c_void;
    fn mremap(addr: *mut c_void, old: usize, new: usize, flags: c_int, ...) -> *mut c_void;
    fn munmap(addr: *mut c_void, len: usize) -> c_int;
    fn process_vm_readv(pid: c_int, local: *const IoVec, nlocal: c_ulong, remote: *const IoVec, nremote: c_ulong, flags: c_ulong) -> isize;
    fn getpid() -> c_int;
    fn poll(fds: *mut PollFd, nfds: c_ulong, timeout: c_int) -> c_int;
    fn timerfd_create(clock: c_int, flags: c_int) -> c_int;
    fn timerfd_settime(fd: c_int, flags: c_int, new: *const ITimerSpec, old: *mut ITimerSpec) -> c_int;
    fn read(fd: c_int, buf: *mut c_void, count: usize) -> isize;
}

#[repr(C)]
struct IoVec {
    base: *mut c_void,
    len: usize,
}

#[repr(C)]
struct PollFd {
    fd: c_int,
    events: c_short,
    revents: c_short,
}

#[repr(C)]
struct TimeSpec {
    sec: c_long,
    nsec: c_long,
}

#[repr(C)]
struct ITimerSpec {
    interval: TimeSpec,
    value: TimeSpec,
}

const POLLIN: c_short = 1;
const CLOCK_MONOTONIC: c_int = 1;
const TFD_NONBLOCK: c_int = 0o4000;
const TFD_CLOEXEC: c_int = 0o2000000;

/// Waits until one of `fds` is readable (or hung up) or `timeout_ms` passes (< 0: no
/// limit); a negative descriptor is left out. Gives which are ready.
fn poll_readable<const N: usize>(fds: [RawFd; N], timeout_ms: i32) -> std::io::Result<[bool; N]> {
    let mut set = fds.map(|fd| PollFd { fd, events: POLLIN, revents: 0 });
    loop {
        // SAFETY: a valid array of N pollfds.
        if unsafe { poll(set.as_mut_ptr(), N as c_ulong, timeout_ms) } >= 0 {
            return Ok(set.map(|p| p.revents != 0));
        }
        let e = std::io::Error::last_os_error();
        if e.kind() != std::io::ErrorKind::Interrupted {
            return Err(e);
        }
    }
}

/// A monotonic timerfd: readable once per period while running.
struct Ticker {
    fd: OwnedFd,
    running: bool,
}

impl Ticker {
    fn new() -> std::io::Result<Ticker> {
        // SAFETY: a new descriptor, owned from here on.
        let fd = unsafe { timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC) };
        if fd < 0 {
            return Err(std::io::Error::last_os_error());
        }
        Ok(Ticker { fd: unsafe { OwnedFd::from_raw_fd(fd) }, running: false })
    }

    /// Starts ticking every `period` from now, or stops (`None`).
    fn set(&mut self, period: Option<Duration>) {
        if self.running == period.is_some() {
            return;
        }
        let t = period.unwrap_or_default();
        let spec = || TimeSpec { sec: t.as_secs() as c_long, nsec: t.subsec_nanos() as c_long };
        let timer = ITimerSpec { interval: spec(), value: spec() };
        // SAFETY: a valid timer specification; the old one is not asked for.
        if unsafe { timerfd_settime(self.fd.as_raw_fd(), 0, &timer, std::ptr::null_mut()) } == 0 {
            self.running = period.is_some();
        }
    }

    /// Takes the ticks that came, giving whether there was one.
    fn take(&self) -> bool {
        let mut ticks: u64 = 0;
        // SAFETY: eight bytes into a live u64; the descriptor does not block.
        unsafe { read(self.fd.as_raw_fd(), &mut ticks as *mut u64 as *mut c_void, 8) == 8 }
    }
}

const PROT_READ: c_int = 1;
const MAP_SHARED: c_int = 1;
const MAP_FAILED: *mut c_void = !0usize as *mut c_void;
const MREMAP_MAYMOVE: c_int = 1;

#[derive(Clone, Copy)]
struct BufferInfo {
    width: i32,
    height: i32,
    format: wl_shm::Format,
}

struct Compositor {
    surfaces: HashMap<ObjectId, Surface>,
    /// Frame callbacks due at the next tick of the refresh timer.
    frame_queue: Vec<WlCallback>,
    frames: u64,
    serial: u32,
    start: Instant,
    /// The client that connected first.
    first_client: Option<ClientId>,
}

impl Compositor {
    fn next_serial(&mut self) -> u32 {
        self.serial += 1;
        self.serial
    }

    fn log(&self, line: std::fmt::Arguments<'_>) {
        let mut out = std::io::stdout().lock();
        let _ = writeln!(out, "{}", line);
        let _ = out.flush();
    }

    fn bound<R: Resource>(&self, client: &Client, resource: &R) {
        self.log(format_args!("client {} bound {} v{}", client.id(), R::interface().name, resource.version()));
    }

    fn commit(&mut self, surface: &WlSurface) {
        let Some(s) = self.surfaces.get_mut(&surface.id()) else { return };
        let callbacks = std::mem::take(&mut s.pending_frames);
        let damage = std::mem::replace(&mut s.pending_damage, 0);
        let attached = s.pending_buffer.take();
        let title = s.title.clone();
        self.frame_queue.extend(callbacks);
        if let Some(Some(buffer)) = attached {
            self.frames += 1;
            let info = buffer.data::<BufferInfo>().copied();
            let (w, h, format) = match info {
                Some(i) => (i.width, i.height, format!("{:?}", i.format).to_lowercase()),
                None => (0, 0, "?".into()),
            };
            let title = title.map(|t| format!(" \"{}\"", t)).unwrap_or_default();
            self.log(format_args!(
                "frame {} {}{} {}x{} {} damage {}",
                self.frames,
                surface.id(),
                title,
                w,
                h,
                format,
                damage
            ));
            // The contents are taken at commit time; the client may reuse the buffer.
            buffer.release();
        }
    }

    /// Sends the frame callbacks that are due: those of the commits since the last tick.
    fn refresh(&mut self) {
        let time = self.start.elapsed().as_millis() as u32;
        for cb in self.frame_queue.drain(..) {
            cb.done(time);
        }
    }
}

impl GlobalDispatch<WlCompositor, ()> for Compositor {
    fn bind(state: &mut Self, _: &DisplayHandle, client: &Client, resource: New<WlCompositor>, _: &(), init: &mut DataInit<'_, Self>) {
        let c = init.init(resource, ());
        state.bound(client, &c);
    }
}

impl Dispatch<WlCompositor, ()> for Compositor {
    fn request(state: &mut Self, _: &Client, _: &WlCompositor, request: protocols::wayland::wl_compositor::Request, _: &(), _: &DisplayHandle, init: &mut DataInit<'_, Self>) {
        use protocols::wayland::wl_compositor::Request;
        match request {
            Request::CreateSurface { id } => {
                let surface = init.init(id, ());
                state.surfaces.insert(surface.id(), Surface::default());
            }
            Request::CreateRegion { id } => {
                init.init(id, ());
            }
        }
    }
}

impl Dispatch<WlSurface, ()> for Compositor {
    fn request(state: &mut Self, _: &Client, surface: &WlSurface, request: wl_surface::Request, _: &(), _: &DisplayHandle, init: &mut DataInit<'_, Self>) {
        let id = surface.id();
        match request {
            wl_surface::Request::Attach { buffer, .. } => {
                if let Some(s) = state.surfaces.get_mut(&id) {
                    s.pending_buffer = Some(buffer);
                }
            }
            wl_surface::Request::Damage { .. } | wl_surface::Request::DamageBuffer { .. } => {
                if let Some(s) = state.surfaces.get_mut(&id) {
                    s.pending_damage = s.pending_damage.saturating_add(1);
                }
            }
            wl_surface::Request::Frame { callback } => {
                let cb = init.init(callback, ());
                if let Some(s) = state.surfaces.get_mut(&id) {
                    s.pending_frames.push(cb);
                }
            }
            wl_surface::Request::Commit => state.commit(surface),
            _ => {}
        }
    }

    fn destroyed(state: &mut Self, _: ClientId, surface: &WlSurface, _: &()) {
        state.surfaces.remove(&surface.id());
    }
}


// Regions, outputs, positioners and popups carry nothing this compositor uses, and
// callbacks have no requests.
kestrow_server::ignore_requests!(Compositor; WlRegion, WlCallback, WlOutput, XdgPositioner, XdgPopup);

impl GlobalDispatch<WlShm, ()> for Compositor {
    fn bind(state: &mut Self, _: &DisplayHandle, client: &Client, resource: New<WlShm>, _: &(), init: &mut DataInit<'_, Self>) {
        let shm = init.init(resource, ());
        state.bound(client, &shm);
        shm.format(wl_shm::Format::Argb8888);
        shm.format(wl_shm::Format::Xrgb8888);
    }
}

impl Dispatch<WlShm, ()> for Compositor {
    fn request(_: &mut Self, _: &Client, shm: &WlShm, request: wl_shm::Request, _: &(), _: &DisplayHandle, init: &mut DataInit<'_, Self>) {
        // wl_shm has one request in older wayland.xml, more in newer ones.
        #[allow(unreachable_patterns, clippy::single_match)]
        match request {
            wl_shm::Request::CreatePool { id, fd, size } => {
                if size <= 0 {
                    shm.post_error(wl_shm::Error::InvalidStride, format!("invalid pool size {}", size));
                    return;
                }
                match Mapping::new(fd, size) {
                    Ok(map) => drop(init.init(id, Pool { map: Mutex::new(map) })),
                    Err(why) => shm.post_error(wl_shm::Error::InvalidFd, why),
                }
            }
            _ => {}
        }
    }
}

impl Dispatch<WlShmPool, Pool> for Compositor {
    fn request(_: &mut Self, _: &Client, pool: &WlShmPool, request: protocols::wayland::wl_shm_pool::Request, data: &Pool, _: &DisplayHandle, init: &mut DataInit<'_, Self>) {
        use protocols::wayland::wl_shm_pool::Request;
        match request {
            Request::CreateBuffer { id, offset, width, height, stride, format } => {
                let format = match format {
                    kestrow_server::backend::protocol::WEnum::Value(
                        f @ (wl_shm::Format::Argb8888 | wl_shm::Format::Xrgb8888),
                    ) => f,
                    other => {
                        pool.post_error(wl_shm::Error::InvalidFormat, format!("format {:?} is not offered", other));
                        return;
                    }
                };
                // In i64, where none of these products can overflow.
                let (start, rows, row) = (offset as i64, height as i64, stride as i64);
                let size = data.map.lock().unwrap().len as i64;
                if offset < 0 || width <= 0 || height <= 0 || row < width as i64 * 4 || start + row * rows > size {
                    let message = format!("invalid width, height or stride ({}x{}, {}) at offset {}", width, height, stride, offset);
                    pool.post_error(wl_shm::Error::InvalidStride, message);
                    return;
                }
                init.init(id, BufferInfo { width, height, format });
            }
            Request::Resize { size } => {
                let mut map = data.map.lock().unwrap();
                if (size as i64) < map.len as i64 {
                    pool.post_error(wl_shm::Error::InvalidStride, format!("a pool cannot shrink (to {} bytes)", size));
                } else if let Err(why) = map.grow(size) {
                    pool.post_error(wl_shm::Error::InvalidFd, why);
                }
            }
            _ => {}
        }
    }
}

impl Dispatch<WlBuffer, BufferInfo> for Compositor {
    fn request(_: &mut Self, _: &Client, _: &WlBuffer, _: protocols::wayland::wl_buffer::Request, _: &BufferInfo, _: &DisplayHandle, _: &mut DataInit<'_, Self>) {}
}

impl GlobalDispatch<WlOutput, ()> for Compositor {
    fn bind(state: &mut Self, _: &DisplayHandle, client: &Client, resource: New<WlOutput>, _: &(), init: &mut DataInit<'_, Self>) {
        let output = init.init(resource, ());
        state.bound(client, &output);
        output.geometry(
            0,
            0,
            340,
            190,
            wl_output::Subpixel::Unknown,
            "kestrow".into(),
            "virtual".into(),
            wl_output::Transform::Normal,
        );
        output.mode(wl_output::Mode::Current | wl_output::Mode::Preferred, 1280, 720, 60000);
        if output.version() >= 2 {
            output.scale(1);
        }
        if output.version() >= 4 {
            output.name("K-1".into());
            output.description("kestrow virtual output".into());
        }
        if output.version() >= 2 {
            output.done();
        }
    }
}


impl GlobalDispatch<XdgWmBase, ()> for Compositor {
    fn bind(state: &mut Self, _: &DisplayHandle, client: &Client, resource: New<XdgWmBase>, _: &(), init: &mut DataInit<'_, Self>) {
        let wm = init.init(resource, ());
        state.bound(client, &wm);
        let serial = state.next_serial();
        wm.ping(serial);
        state.log(format_args!("ping {}", serial));
    }
}

impl Dispatch<XdgWmBase, ()> for Compositor {
    fn request(state: &mut Self, _: &Client, _: &XdgWmBase, request: xdg_wm_base::Request, _: &(), _: &DisplayHandle, init: &mut DataInit<'_, Self>) {
        match request {
            xdg_wm_base::Request::GetXdgSurface { id, surface } => {
                init.init(id, surface);
            }
            xdg_wm_base::Request::CreatePositioner { id } => {
                init.init(id, ());
            }
            xdg_wm_base::Request::Pong { serial } => state.log(format_args!("pong {}", serial)),
            _ => {}
        }
    }
}


impl Dispatch<XdgSurface, WlSurface> for Compositor {
    fn request(state: &mut Self, _: &Client, xdg: &XdgSurface, request: xdg_surface::Request, surface: &WlSurface, _: &DisplayHandle, init: &mut DataInit<'_, Self>) {
        match request {
            xdg_surface::Request::GetToplevel { id } => {
                let toplevel = init.init(id, surface.clone());
                // First configure: no size imposed, the window is active.
                let states: Vec<u8> = (xdg_toplevel::State::Activated as u32).to_ne_bytes().to_vec();
                toplevel.configure(0, 0, states);
                let serial = state.next_serial();
                xdg.configure(serial);
                if let Some(s) = state.surfaces.get_mut(&surface.id()) {
                    s.configure = Some((serial, false));
                }
                state.log(format_args!("configure {} {} 0x0 activated", serial, surface.id()));
            }
            xdg_surface::Request::GetPopup { id, .. } => {
                let popup = init.init(id, ());
                popup.configure(0, 0, 100, 100);
                let serial = state.next_serial();
                xdg.configure(serial);
            }
            xdg_surface::Request::AckConfigure { serial } => {
                if let Some(s) = state.surfaces.get_mut(&surface.id()) {
                    if let Some((sent, acked)) = &mut s.configure {
                        if *sent == serial && !*acked {
                            *acked = true;
                            state.log(format_args!("ack_configure {} {}", serial, surface.id()));
                        }
                    }
                }
            }
            _ => {}
        }
    }
}

impl Dispatch<XdgToplevel, WlSurface> for Compositor {
    fn request(state: &mut Self, _: &Client, _: &XdgToplevel, request: xdg_toplevel::Request, surface: &WlSurface, _: &DisplayHandle, _: &mut DataInit<'_, Self>) {
        if let xdg_toplevel::Request::SetTitle { title } = request {
            if let Some(s) = state.surfaces.get_mut(&surface.id()) {
                s.title = Some(title);
            }
        }
    }
}

/// How long accepting stops when the process has no descriptor left for a new client,
/// unless a client leaves first.
const ACCEPT_PAUSE: Duration = Duration::from_millis(200);
const ENFILE: i32 = 23;
const EMFILE: i32 = 24;

fn usage() -> ! {
    eprintln!("usage: compositor --socket NAME [--exit-after-client]");
    std::process::exit(2);
}

fn main() {
    let mut socket_name = None;
    let mut exit_after_client = false;
    let mut args = std::env::args().skip(1);
    while let Some(arg) = args.next() {
        match arg.as_str() {
            "--socket" => socket_name = Some(args.next().unwrap_or_else(|| usage())),
            "--exit-after-client" => exit_after_client = true,
            _ => usage(),
        }
    }
    let socket_name = socket_name.unwrap_or_else(|| usage());
    let listener = match ListeningSocket::bind(&socket_name) {
        Ok(l) => l,
        Err(e) => {
            eprintln!("compositor: cannot listen on {}: {}", socket_name, e);
            std::process::exit(1);
        }
    };

    let mut display: Display<Compositor> = Display::new();
    let dh = display.handle();
    dh.create_global::<Compositor, WlCompositor, ()>(5, ());
    dh.create_global::<Compositor, WlShm, ()>(1, ());
    dh.create_global::<Compositor, WlOutput, ()>(4, ());
    dh.create_global::<Compositor, XdgWmBase, ()>(5, ());

    let mut state = Compositor {
        surfaces: HashMap::new(),
        frame_queue: Vec::new(),
        frames: 0,
        serial: 0,
        start: Instant::now(),
        first_client: None,
    };
    state.log(format_args!("listening on {}", listener.path().display()));

    let refresh = Duration::from_micros(16_667);
    let mut ticker = Ticker::new().unwrap_or_else(|e| {
        eprintln!("compositor: cannot make a timer: {}", e);
        std::process::exit(1);
    });
    // Set while the process is out of descriptors: the listener stays readable then, so
    // it is left out of the poll for a while instead of being polled in a busy loop.
    let mut accept_paused_until: Option<Instant> = None;
    // Whether running out was told and no client got in since.
    let mut exhausted = false;
    loop {
        let now = Instant::now();
        if accept_paused_until.is_some_and(|t| now >= t) {
            accept_paused_until = None;
        }
        let (listening, timeout) = match accept_paused_until {
            None => (listener.as_raw_fd(), -1),
            Some(t) => (-1, t.saturating_duration_since(now).as_millis().max(1) as i32),
        };
        let fds = [display.as_fd().as_raw_fd(), listening, ticker.fd.as_raw_fd()];
        let [_, connecting, ticked] = match poll_readable(fds, timeout) {
            Ok(ready) => ready,
            Err(e) => {
                eprintln!("compositor: poll failed: {}", e);
                std::process::exit(1);
            }
        };
        while connecting && accept_paused_until.is_none() {
            match listener.accept() {
                Ok(Some(stream)) => match dh.insert_client(stream) {
                    Ok(client) => {
                        exhausted = false;
                        state.first_client.get_or_insert(client.id());
                        state.log(format_args!("client {} connected", client.id()));
                    }
                    Err(e) => eprintln!("compositor: cannot add client: {}", e),
                },
                Ok(None) => break,
                Err(e) if matches!(e.raw_os_error(), Some(EMFILE | ENFILE)) => {
                    if !exhausted {
                        state.log(format_args!("out of descriptors ({}): accepting again when some are free", e));
                        exhausted = true;
                    }
                    accept_paused_until = Some(Instant::now() + ACCEPT_PAUSE);
                }
                Err(e) => {
                    eprintln!("compositor: accept failed: {}", e);
                    break;
                }
            }
        }
        // The callbacks of the commits before this tick first; those of the commits
        // read now wait for the next one.
        if ticked && ticker.take() {
            state.refresh();
        }
        let before = dh.clients();
        let _ = display.dispatch_clients(&mut state);
        ticker.set((!state.frame_queue.is_empty()).then_some(refresh));
        let _ = display.flush_clients();
        let after = dh.clients();
        let mut first_left = false;
        for c in before.iter().filter(|c| !after.contains(c)) {
            match c.error(&dh) {
                Some(e) => state.log(format_args!("client {} disconnected: protocol error {}", c.id(), e.message)),
                None => state.log(format_args!("client {} disconnected", c.id())),
            }
            first_left |= state.first_client == Some(c.id());
            // Its descriptors are free: try accepting again at once.
            accept_paused_until = None;
        }
        if exit_after_client && first_left {
            state.log(format_args!("first client left after {} frames", state.frames));
            break;
        }
    }
}
