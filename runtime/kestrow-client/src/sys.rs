//! The system backend: libwayland-client carries the messages. Requests are marshalled by
//! `wl_proxy_marshal_array_flags` from the generated C tables (`Interface::c_ptr`);
//! events come back through a dispatcher on every proxy of ours, which turns libwayland's
//! `wl_argument` array into a [`Message`] for the same object table and queues as the
//! Rust backend's. All our proxies live on one libwayland event queue of the connection,
//! which is dispatched into the program's queues as soon as events are read, so C code
//! on the same display (EGL, say) keeps its own queues to itself.

use std::cell::RefCell;
use std::ffi::{c_char, c_int, c_void, CStr};
use std::io;
use std::os::unix::io::{AsRawFd, BorrowedFd, FromRawFd, IntoRawFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::ptr::null_mut;
use std::sync::atomic::Ordering;
use std::sync::{Arc, Mutex, Weak};
use std::time::{Duration, Instant};

use crate::backend::protocol::{
    wl_interface, wl_message, Argument, ArgumentType, Interface, Message, MessageDesc,
};
use crate::backend::{
    wait_ms, Backend, Delivery, Inner, InvalidId, ObjectData, ObjectId, ProxyCell, State,
    Transport, DISPLAY_ID,
};
use crate::error::{ConnectError, ProtocolError, RequestError, WaylandError};
use crate::libwayland::{
    functions, wl_argument, wl_array, wl_display, wl_event_queue, wl_proxy, Functions, Marshal,
    MARSHAL_FLAG_DESTROY,
};
use kestrow_backend::core_interfaces::WL_CALLBACK;
use kestrow_backend::smallvec::SmallVec;

/// The interface, version and data of the object a request makes.
pub(crate) type NewObject = ((&'static Interface, u32), Arc<dyn ObjectData>);

/// The C library's side of one connection: the display, the event queue of our proxies,
/// and a wrapper of the display on that queue, through which `wl_display` requests go so
/// that the objects they make land on it.
pub(crate) struct SysDisplay {
    lib: &'static Functions,
    display: *mut wl_display,
    queue: *mut wl_event_queue,
    wrapper: *mut wl_proxy,
    /// Whether the display is disconnected with the backend (not one owned by C code).
    owned: bool,
}

// SAFETY: libwayland's display, queue and proxy functions may be called from any thread.
unsafe impl Send for SysDisplay {}
unsafe impl Sync for SysDisplay {}

impl Drop for SysDisplay {
    fn drop(&mut self) {
        // SAFETY: the pointers were made for this connection and are destroyed once here,
        // after the proxies of the object table (Inner's drop).
        unsafe {
            (self.lib.wl_proxy_wrapper_destroy)(self.wrapper as *mut c_void);
            (self.lib.wl_event_queue_destroy)(self.queue);
            if self.owned {
                (self.lib.wl_display_disconnect)(self.display);
            }
        }
    }
}

impl Drop for Inner {
    fn drop(&mut self) {
        if self.sys.is_none() {
            return;
        }
        let me = self as *const Inner as usize;
        BACKENDS
            .lock()
            .unwrap_or_else(|e| e.into_inner())
            .retain(|(p, w)| *p != me && w.strong_count() > 0);
        let state = self.state.get_mut().unwrap_or_else(|e| e.into_inner());
        let lib = self.sys.as_ref().map(|s| s.lib).expect("checked");
        for (&id, entry) in state.objects.iter_mut() {
            if id == DISPLAY_ID {
                continue;
            }
            if let Some(proxy) = take_proxy(entry.proxy.as_deref()) {
                // SAFETY: a proxy of ours, destroyed once: its cell is now empty.
                unsafe { (lib.wl_proxy_destroy)(proxy) };
            }
        }
    }
}

fn take_proxy(cell: Option<&ProxyCell>) -> Option<*mut wl_proxy> {
    let p = cell?.0.swap(null_mut(), Ordering::AcqRel) as *mut wl_proxy;
    (!p.is_null()).then_some(p)
}

fn proxy_of(id: &ObjectId) -> *mut wl_proxy {
    id.proxy
        .as_ref()
        .map_or(null_mut(), |c| c.0.load(Ordering::Acquire) as *mut wl_proxy)
}

thread_local! {
    /// A panic of object data called from the dispatcher, carried past the C frames.
    static PANIC: RefCell<Option<Box<dyn std::any::Any + Send>>> = const { RefCell::new(None) };
}

/// The last line libwayland logged: it holds the text of a `wl_display.error`, which the
/// library's API does not give.
static LAST_LOG: Mutex<String> = Mutex::new(String::new());

extern "C" {
    fn vsnprintf(buf: *mut c_char, size: usize, format: *const c_char, args: *mut c_void) -> c_int;
}

/// The error about the display object that a log line of libwayland tells:
/// `wl_display@1: error CODE: MESSAGE`.
fn display_error_of(log: &str) -> Option<ProtocolError> {
    let rest = log.strip_prefix("wl_display@1: error ")?;
    let (code, message) = rest.split_once(": ")?;
    Some(ProtocolError {
        code: code.parse::<i32>().ok()? as u32,
        object_id: DISPLAY_ID,
        object_interface: "wl_display".to_owned(),
        message: message.trim_end_matches('\n').to_owned(),
    })
}

/// libwayland's log, written on standard error as its own handler does, and kept.
/// `va_list` reaches a handler as one pointer on the targets this is built for.
#[cfg(any(target_arch = "x86_64", target_arch = "aarch64", target_arch = "x86"))]
unsafe extern "C" fn log_handler(format: *const c_char, args: *mut c_void) {
    let mut buf = [0u8; 4096];
    let n = vsnprintf(buf.as_mut_ptr() as *mut c_char, buf.len(), format, args);
    if n < 0 {
        return;
    }
    let text = CStr::from_bytes_until_nul(&buf)
        .map(|s| s.to_string_lossy().into_owned())
        .unwrap_or_default();
    eprint!("{}", text);
    *LAST_LOG.lock().unwrap_or_else(|e| e.into_inner()) = text;
}

impl SysDisplay {
    /// Takes over a connected libwayland display.
    ///
    /// # Safety
    /// `display` is a live `wl_display`, and stays so while the backend exists.
    unsafe fn new(lib: &'static Functions, display: *mut wl_display, owned: bool) -> SysDisplay {
        let queue = (lib.wl_display_create_queue)(display);
        let wrapper = (lib.wl_proxy_create_wrapper)(display as *mut c_void) as *mut wl_proxy;
        (lib.wl_proxy_set_queue)(wrapper, queue);
        SysDisplay {
            lib,
            display,
            queue,
            wrapper,
            owned,
        }
    }

    /// The error that libwayland recorded for the display, if it has one.
    fn error(&self) -> Option<WaylandError> {
        // SAFETY: a live display.
        let errno = unsafe { (self.lib.wl_display_get_error)(self.display) };
        if errno == 0 {
            return None;
        }
        // The last line libwayland logged, taken so that no later error reads it.
        let log = std::mem::take(&mut *LAST_LOG.lock().unwrap_or_else(|e| e.into_inner()));
        const EPROTO: i32 = 71;
        if errno != EPROTO {
            // An error about the display itself reaches the API as an errno (EINVAL for
            // invalid_object and invalid_method, ENOMEM for no_memory); its log line,
            // "wl_display@1: error CODE: MESSAGE", has the rest.
            return Some(match display_error_of(&log) {
                Some(e) => WaylandError::Protocol(e),
                None => WaylandError::Io(io::Error::from_raw_os_error(errno)),
            });
        }
        let mut interface = std::ptr::null();
        let mut id = 0;
        // SAFETY: a live display; the interface pointer, when set, is a table that
        // outlives the connection.
        let code = unsafe {
            (self.lib.wl_display_get_protocol_error)(self.display, &mut interface, &mut id)
        };
        let object_interface = if interface.is_null() {
            "unknown".to_owned()
        } else {
            // SAFETY: a wl_interface's name is a C string.
            unsafe { CStr::from_ptr((*interface).name) }
                .to_string_lossy()
                .into_owned()
        };
        // libwayland logs "interface@id: error code: message", the code as a signed number.
        let marker = format!("@{}: error {}: ", id, code as i32);
        let message = match log.find(&marker) {
            Some(at) => log[at + marker.len()..].trim_end_matches('\n').to_owned(),
            None => {
                "the compositor sent a protocol error (its text is in libwayland's log)".to_owned()
            }
        };
        Some(WaylandError::Protocol(ProtocolError {
            code,
            object_id: id,
            object_interface,
            message,
        }))
    }

    /// Records libwayland's error, if it has one, as the connection's.
    fn check(&self, state: &mut State) -> Result<(), WaylandError> {
        if let Some(e) = &state.error {
            return Err(e.clone());
        }
        match self.error() {
            Some(e) => {
                state.error = Some(e.clone());
                Err(e)
            }
            None => Ok(()),
        }
    }

    /// Marshals a request that passed the object table's checks. `child` is the
    /// interface, version and data of the object it makes.
    pub(crate) fn send(
        &self,
        backend: &Backend,
        state: &mut State,
        msg: Message<ObjectId, BorrowedFd<'_>>,
        desc: &MessageDesc,
        child: Option<NewObject>,
    ) -> Result<Option<ObjectId>, RequestError> {
        let sender = &msg.sender_id;
        let refuse = |state: &mut State, why: String| {
            let interface = sender.interface();
            let error = RequestError::BadArgument {
                request: format!("{}.{}", interface.name, desc.name),
                object: sender.to_string(),
                why,
            };
            Err(state.refuse(error))
        };
        let child_table = match &child {
            None => std::ptr::null(),
            Some(((interface, _), _)) => match c_table(interface) {
                Some(table) => table,
                None => {
                    let why = format!(
                        "interface {} has no C tables (its descriptor's c_ptr is None), which libwayland needs to make the object",
                        interface.name
                    );
                    return refuse(state, why);
                }
            },
        };
        // libwayland reads the arguments by the C table the proxy was made with.
        if let Some(table) = sender.interface().c_ptr {
            // SAFETY: a generated table: `request_count` messages with C-string signatures.
            let signature = match (msg.opcode as i32) < table.request_count {
                true => unsafe { (*table.requests.add(msg.opcode as usize)).signature },
                false => std::ptr::null(),
            };
            // SAFETY: null or a C string of the table.
            if !unsafe { signature_fits(signature, desc.signature) } {
                return refuse(state, mismatch(sender.interface().name, desc, signature));
            }
        }
        let target = if sender.protocol_id() == DISPLAY_ID {
            self.wrapper
        } else {
            proxy_of(sender)
        };
        if target.is_null() {
            return refuse(state, "the object has no libwayland proxy".to_owned());
        }
        // Arrays are passed by pointer: their headers live here until the call returns.
        let mut arrays: SmallVec<[wl_array; 4]> = SmallVec::new();
        for arg in msg.args.iter() {
            if let Argument::Array(a) = arg {
                arrays.push(wl_array {
                    size: a.len(),
                    alloc: a.len(),
                    data: a.as_ptr() as *mut c_void,
                });
            }
        }
        let mut args: SmallVec<[wl_argument; 8]> = SmallVec::new();
        let mut next_array = arrays.as_mut_ptr();
        for arg in msg.args.iter() {
            args.push(match arg {
                Argument::Int(i) | Argument::Fixed(i) => wl_argument { i: *i },
                Argument::Uint(u) => wl_argument { u: *u },
                Argument::Str(s) => wl_argument {
                    s: s.as_ref().map_or(std::ptr::null(), |s| s.as_ptr()),
                },
                Argument::Object(o) if o.is_null() => wl_argument { o: null_mut() },
                Argument::Object(o) => {
                    let p = if o.protocol_id() == DISPLAY_ID {
                        self.display as *mut wl_proxy
                    } else {
                        proxy_of(o)
                    };
                    if p.is_null() {
                        return refuse(state, format!("{} has no libwayland proxy", o));
                    }
                    wl_argument { o: p }
                }
                Argument::NewId(_) => wl_argument { u: 0 },
                Argument::Array(_) => {
                    let a = next_array;
                    // SAFETY: one header per array argument, in order.
                    next_array = unsafe { next_array.add(1) };
                    wl_argument { a }
                }
                Argument::Fd(fd) => wl_argument { i: fd.as_raw_fd() },
            });
        }
        let (child_version, flags) = (
            child.as_ref().map_or(0, |((_, v), _)| *v),
            if desc.is_destructor {
                MARSHAL_FLAG_DESTROY
            } else {
                0
            },
        );
        // SAFETY: the arguments fit the request's signature (checked by the caller); their
        // strings, arrays and descriptors live until the call returns; libwayland copies
        // what it keeps and duplicates the descriptors.
        let made = unsafe {
            match self.lib.marshal {
                Marshal::Flags(f) => f(
                    target,
                    msg.opcode as u32,
                    child_table,
                    child_version,
                    flags,
                    args.as_mut_ptr(),
                ),
                Marshal::ConstructorVersioned(f) => {
                    let made = f(
                        target,
                        msg.opcode as u32,
                        args.as_mut_ptr(),
                        child_table,
                        child_version,
                    );
                    if desc.is_destructor {
                        (self.lib.wl_proxy_destroy)(target);
                    }
                    made
                }
            }
        };
        if desc.is_destructor {
            take_proxy(sender.proxy.as_deref());
        }
        if let Err(e) = self.check(state) {
            return Err(RequestError::Connection(e));
        }
        let Some(((interface, version), data)) = child else {
            return Ok(None);
        };
        if made.is_null() {
            let e = WaylandError::Io(io::Error::new(
                io::ErrorKind::OutOfMemory,
                "libwayland could not make the new object",
            ));
            return Err(RequestError::Connection(state.fail(e)));
        }
        // SAFETY: a proxy libwayland just made for us.
        let id = unsafe { (self.lib.wl_proxy_get_id)(made) };
        let oid = state.insert(id, interface, version, Some(data));
        self.adopt_proxy(backend, &oid, made);
        Ok(Some(oid))
    }

    /// Makes `proxy` the one of `id` and routes its events to our dispatcher.
    fn adopt_proxy(&self, backend: &Backend, id: &ObjectId, proxy: *mut wl_proxy) {
        if let Some(cell) = &id.proxy {
            cell.0.store(proxy as *mut c_void, Ordering::Release);
        }
        let inner = Arc::as_ptr(&backend.inner) as *const c_void;
        // SAFETY: a live proxy without an implementation; the backend outlives it (its
        // drop destroys it).
        unsafe {
            if (self.lib.wl_proxy_get_listener)(proxy).is_null() {
                (self.lib.wl_proxy_add_dispatcher)(proxy, dispatch, inner, null_mut());
            }
        }
    }

    /// Sends what libwayland buffered, without waiting: an error of kind `WouldBlock`
    /// when the compositor does not read now.
    pub(crate) fn flush(&self, state: &Mutex<State>) -> Result<(), WaylandError> {
        // SAFETY: a live display.
        if unsafe { (self.lib.wl_display_flush)(self.display) } >= 0 {
            return Ok(());
        }
        let e = io::Error::last_os_error();
        let mut state = state.lock().unwrap_or_else(|e| e.into_inner());
        self.check(&mut state)?;
        if e.kind() == io::ErrorKind::WouldBlock {
            return Err(WaylandError::Io(io::Error::new(
                io::ErrorKind::WouldBlock,
                "the compositor reads no requests now",
            )));
        }
        Err(state.fail(WaylandError::Io(e)))
    }

    /// The descriptor of the connection's socket.
    pub(crate) fn fd(&self) -> i32 {
        // SAFETY: a live display.
        unsafe { (self.lib.wl_display_get_fd)(self.display) }
    }

    /// Dispatches what libwayland queued for our proxies into the program's queues; gives
    /// the number of events.
    pub(crate) fn dispatch_pending(&self, backend: &Backend) -> Result<usize, WaylandError> {
        // SAFETY: a live display and queue; the dispatcher runs on this thread.
        let n = unsafe { (self.lib.wl_display_dispatch_queue_pending)(self.display, self.queue) };
        if let Some(payload) = PANIC.with(|p| p.borrow_mut().take()) {
            std::panic::resume_unwind(payload);
        }
        let mut state = backend.lock();
        self.check(&mut state)?;
        Ok(n.max(0) as usize)
    }

    /// Prepares a read of our queue: false while libwayland holds events of it, which are
    /// then dispatched into the program's queues.
    pub(crate) fn prepare_read(&self, backend: &Backend) -> Result<bool, WaylandError> {
        // SAFETY: a live display and queue.
        if unsafe { (self.lib.wl_display_prepare_read_queue)(self.display, self.queue) } == 0 {
            return Ok(true);
        }
        self.dispatch_pending(backend)?;
        Ok(false)
    }

    /// Gives up a prepared read.
    pub(crate) fn cancel_read(&self) {
        // SAFETY: the read was prepared by a guard, which calls this once.
        unsafe { (self.lib.wl_display_cancel_read)(self.display) }
    }

    /// Reads (a prepared read) what the socket has, and files the events in the
    /// program's queues; gives their number.
    pub(crate) fn read_prepared(&self, backend: &Backend) -> Result<usize, WaylandError> {
        // SAFETY: the read was prepared by the guard this comes from.
        if unsafe { (self.lib.wl_display_read_events)(self.display) } < 0 {
            let mut state = backend.lock();
            self.check(&mut state)?;
            let e = io::Error::last_os_error();
            if e.kind() != io::ErrorKind::WouldBlock {
                return Err(state.fail(WaylandError::Io(e)));
            }
        }
        self.dispatch_pending(backend)
    }

    /// Reads and routes events, waiting at most `timeout` (for ever with `None`); gives
    /// true (also when none came in time).
    pub(crate) fn read_events_within(
        &self,
        backend: &Backend,
        timeout: Option<Duration>,
    ) -> Result<bool, WaylandError> {
        let deadline = timeout.and_then(|t| Instant::now().checked_add(t));
        loop {
            self.check(&mut backend.lock())?;
            if self.dispatch_pending(backend)? > 0 {
                return Ok(true);
            }
            // Requests that the compositor does not take now go once it does, meanwhile.
            let unsent = match self.flush(&backend.inner.state) {
                Ok(()) => false,
                Err(WaylandError::Io(e)) if e.kind() == io::ErrorKind::WouldBlock => true,
                Err(e) => return Err(e),
            };
            // SAFETY: a live display and queue.
            if unsafe { (self.lib.wl_display_prepare_read_queue)(self.display, self.queue) } != 0 {
                continue;
            }
            let wait_ms = match (timeout, deadline) {
                (None, _) | (Some(_), None) => -1,
                (Some(_), Some(at)) => wait_ms(at).unwrap_or(0),
            };
            let mut ready = kestrow_backend::ffi::wait_ready(self.fd(), unsent, wait_ms);
            if unsent && matches!(ready, Ok(true)) {
                ready = kestrow_backend::ffi::wait_readable(self.fd(), 0);
                if matches!(ready, Ok(false)) {
                    // SAFETY: this thread prepared the read.
                    unsafe { (self.lib.wl_display_cancel_read)(self.display) };
                    if deadline.is_some_and(|at| crate::backend::wait_ms(at).is_none()) {
                        return Ok(true);
                    }
                    continue;
                }
            }
            if !matches!(ready, Ok(true)) {
                // SAFETY: this thread prepared the read.
                unsafe { (self.lib.wl_display_cancel_read)(self.display) };
                match ready {
                    Ok(_) => return Ok(true),
                    Err(e) => return Err(backend.lock().fail(WaylandError::Io(e))),
                }
            }
            // SAFETY: this thread prepared the read.
            if unsafe { (self.lib.wl_display_read_events)(self.display) } < 0 {
                let mut state = backend.lock();
                self.check(&mut state)?;
                let e = io::Error::last_os_error();
                return Err(state.fail(WaylandError::Io(e)));
            }
        }
    }
}

/// Whether a C signature (`since` digits, `?` marks and one letter per argument) has the
/// argument types of a descriptor.
///
/// # Safety
/// `signature` is null or a C string.
unsafe fn signature_fits(signature: *const c_char, types: &[ArgumentType]) -> bool {
    if signature.is_null() {
        return false;
    }
    let letters = CStr::from_ptr(signature)
        .to_bytes()
        .iter()
        .filter(|b| !b.is_ascii_digit() && **b != b'?');
    let kinds = types.iter().map(|t| match t {
        ArgumentType::Int => b'i',
        ArgumentType::Uint => b'u',
        ArgumentType::Fixed => b'f',
        ArgumentType::Str(_) => b's',
        ArgumentType::Object(_) => b'o',
        ArgumentType::NewId => b'n',
        ArgumentType::Array => b'a',
        ArgumentType::Fd => b'h',
    });
    letters.copied().eq(kinds)
}

/// Why a message's C table and its descriptor disagree.
fn mismatch(interface: &str, desc: &MessageDesc, signature: *const c_char) -> String {
    let c = if signature.is_null() {
        "no entry".to_owned()
    } else {
        // SAFETY: a C string of a table.
        format!("the signature {:?}", unsafe { CStr::from_ptr(signature) })
    };
    format!(
        "the C table of {}.{} has {}, which does not fit its descriptor {:?}",
        interface, desc.name, c, desc.signature
    )
}

/// The C tables of an interface: the generated ones, or for the runtime's own
/// `wl_callback` (the roundtrip's) the table below.
fn c_table(interface: &'static Interface) -> Option<*const wl_interface> {
    match interface.c_ptr {
        Some(table) => Some(table),
        None if std::ptr::eq(interface, &WL_CALLBACK) => Some(&CALLBACK.0),
        None => None,
    }
}

struct Table<T>(T);
// SAFETY: read-only tables of pointers to static data.
unsafe impl<T> Sync for Table<T> {}

static CALLBACK_TYPES: Table<[*const wl_interface; 1]> = Table([std::ptr::null()]);
static CALLBACK_EVENTS: Table<[wl_message; 1]> = Table([wl_message {
    name: c"done".as_ptr(),
    signature: c"u".as_ptr(),
    types: CALLBACK_TYPES.0.as_ptr(),
}]);
static CALLBACK: Table<wl_interface> = Table(wl_interface {
    name: c"wl_callback".as_ptr(),
    version: 1,
    request_count: 0,
    requests: std::ptr::null(),
    event_count: 1,
    events: CALLBACK_EVENTS.0.as_ptr(),
});

/// libwayland's dispatcher for our proxies: the event goes through the object table, as
/// one read from the socket does on the Rust backend.
unsafe extern "C" fn dispatch(
    implementation: *const c_void,
    target: *mut c_void,
    opcode: u32,
    message: *const wl_message,
    args: *mut wl_argument,
) -> c_int {
    let inner = implementation as *const Inner;
    // SAFETY: our proxies carry the pointer of their backend's Inner, which destroys them
    // before it goes; a dispatch runs inside a call on that backend, which holds it.
    Arc::increment_strong_count(inner);
    let backend = Backend {
        inner: Arc::from_raw(inner),
    };
    let run = std::panic::AssertUnwindSafe(|| {
        backend.system_event(target as *mut wl_proxy, opcode, (*message).signature, args)
    });
    if let Err(payload) = std::panic::catch_unwind(run) {
        PANIC.with(|p| *p.borrow_mut() = Some(payload));
    }
    0
}

impl Backend {
    fn sys(&self) -> &SysDisplay {
        self.inner.sys.as_ref().expect("a system backend")
    }

    /// One event of one of our proxies, with libwayland's arguments.
    ///
    /// # Safety
    /// `args` holds the event's arguments, as libwayland's dispatch gives them.
    unsafe fn system_event(
        &self,
        proxy: *mut wl_proxy,
        opcode: u32,
        signature: *const c_char,
        args: *const wl_argument,
    ) {
        let sys = self.sys();
        let lib = sys.lib;
        let id = (lib.wl_proxy_get_id)(proxy);
        let mut new_proxies: SmallVec<[(u32, *mut wl_proxy); 1]> = SmallVec::new();
        let delivery: Option<Delivery> = {
            let mut state = self.lock();
            if state.error.is_some() {
                return;
            }
            let Ok(desc) = state.incoming_desc(id, opcode as u16) else {
                return;
            };
            // The arguments are read by the descriptor: libwayland's table must agree.
            if !signature_fits(signature, desc.signature) {
                let interface = state.id_of(id).map_or("unknown", |o| o.interface().name);
                let e = WaylandError::Protocol(ProtocolError {
                    code: kestrow_backend::core_interfaces::display_error::INVALID_METHOD,
                    object_id: id,
                    object_interface: interface.to_owned(),
                    message: mismatch(interface, desc, signature),
                });
                state.fail(e);
                return;
            }
            let mut margs = SmallVec::new();
            for (i, ty) in desc.signature.iter().enumerate() {
                let a = *args.add(i);
                let object_id = |p: *mut wl_proxy| {
                    if p.is_null() {
                        0
                    } else {
                        (lib.wl_proxy_get_id)(p)
                    }
                };
                margs.push(match ty {
                    ArgumentType::Int => Argument::Int(a.i),
                    ArgumentType::Uint => Argument::Uint(a.u),
                    ArgumentType::Fixed => Argument::Fixed(a.i),
                    ArgumentType::Str(_) => Argument::Str(
                        (!a.s.is_null()).then(|| Box::new(CStr::from_ptr(a.s).to_owned())),
                    ),
                    ArgumentType::Object(_) => Argument::Object(object_id(a.o)),
                    ArgumentType::NewId => {
                        let nid = object_id(a.o);
                        if nid != 0 {
                            new_proxies.push((nid, a.o));
                        }
                        Argument::NewId(nid)
                    }
                    ArgumentType::Array => {
                        Argument::Array(Box::new(if a.a.is_null() || (*a.a).size == 0 {
                            Vec::new()
                        } else {
                            std::slice::from_raw_parts((*a.a).data as *const u8, (*a.a).size)
                                .to_vec()
                        }))
                    }
                    // The event's descriptors are ours from here on.
                    ArgumentType::Fd => Argument::Fd(OwnedFd::from_raw_fd(a.i)),
                });
            }
            let msg = Message {
                sender_id: id,
                opcode: opcode as u16,
                args: margs,
            };
            let sender_cell = state.id_of(id).and_then(|o| o.proxy);
            let delivery = match state.accept_incoming(desc, msg) {
                Ok(d) => d,
                Err(_) => return,
            };
            for &(nid, p) in new_proxies.iter() {
                if let Some(oid) = state.id_of(nid) {
                    sys.adopt_proxy(self, &oid, p);
                }
            }
            if desc.is_destructor {
                if let Some(p) = take_proxy(sender_cell.as_deref()) {
                    drop(state);
                    if let Some(d) = delivery {
                        d.deliver(self);
                    }
                    (lib.wl_proxy_destroy)(p);
                    return;
                }
            }
            delivery
        };
        if let Some(d) = delivery {
            d.deliver(self);
        }
    }

    fn over_display(sys: SysDisplay) -> Backend {
        let display = sys.display;
        let backend = Backend::with_system(Transport::System, sys);
        if let Some(cell) = &backend.display_id().proxy {
            cell.0.store(display as *mut c_void, Ordering::Release);
        }
        BACKENDS.lock().unwrap_or_else(|e| e.into_inner()).push((
            Arc::as_ptr(&backend.inner) as usize,
            Arc::downgrade(&backend.inner),
        ));
        backend
    }

    /// A backend over libwayland-client, on a socket already connected to a compositor.
    pub fn connect_system(stream: UnixStream) -> Result<Backend, ConnectError> {
        let lib = functions().map_err(ConnectError::NoLibrary)?;
        install_log_handler(lib);
        let fd = stream.into_raw_fd();
        // SAFETY: libwayland takes the descriptor over (and closes it on disconnect).
        let display = unsafe { (lib.wl_display_connect_to_fd)(fd) };
        if display.is_null() {
            let error = io::Error::last_os_error();
            // SAFETY: libwayland did not take it.
            drop(unsafe { OwnedFd::from_raw_fd(fd) });
            return Err(ConnectError::Library(format!(
                "wl_display_connect_to_fd failed: {}",
                error
            )));
        }
        // SAFETY: a display just connected, disconnected with the backend.
        let sys = unsafe { SysDisplay::new(lib, display, true) };
        Ok(Backend::over_display(sys))
    }

    /// A backend on a display that C code connected and keeps: requests of the Rust side
    /// go out on it and its events come to the Rust side on an event queue of their own,
    /// so the C side's queues are left alone. The display is not disconnected when the
    /// backend goes: whoever connected it disconnects it, after the last
    /// [`Backend`] (every `Connection` and proxy of it) is gone.
    ///
    /// # Safety
    /// `display` is a live `wl_display` of libwayland-client.so.0 and stays live while
    /// the backend exists.
    pub unsafe fn from_foreign_display(display: *mut wl_display) -> Result<Backend, ConnectError> {
        let lib = functions().map_err(ConnectError::NoLibrary)?;
        install_log_handler(lib);
        let sys = SysDisplay::new(lib, display, false);
        Ok(Backend::over_display(sys))
    }

    /// The `wl_display` of a system backend, for C libraries (EGL, say); null on the Rust
    /// backend, which has none.
    pub fn display_ptr(&self) -> *mut wl_display {
        self.inner.sys.as_ref().map_or(null_mut(), |s| s.display)
    }

    /// Takes a proxy that C code made (an id from [`ObjectId::from_ptr`]) into the
    /// object table: its events come to the Rust side from then on, unless C code already
    /// listens to it.
    pub(crate) fn adopt_foreign(&self, state: &mut State, id: &ObjectId) {
        let Some(sys) = self.inner.sys.as_ref() else {
            return;
        };
        let proxy = proxy_of(id);
        if !id.is_foreign() || proxy.is_null() || state.has_entry(id.protocol_id()) {
            return;
        }
        if backend_of(unsafe { (sys.lib.wl_proxy_get_listener)(proxy) }).is_some() {
            // Another connection's proxy: not ours to take.
            return;
        }
        // SAFETY: from_ptr's caller vouches for a live proxy of this display.
        let version = unsafe { (sys.lib.wl_proxy_get_version)(proxy) };
        state.insert_foreign(id, version);
        // SAFETY: as above.
        unsafe { (sys.lib.wl_proxy_set_queue)(proxy, sys.queue) };
        sys.adopt_proxy(self, id, proxy);
    }
}

impl ObjectId {
    /// The `wl_proxy` of the object on the system backend, for C libraries; null for the
    /// null id, for an object destroyed since, and on the Rust backend. For the display it
    /// is the `wl_display` itself.
    pub fn as_ptr(&self) -> *mut wl_proxy {
        proxy_of(self)
    }

    /// The id of a proxy that C code made on the connection's display, for
    /// `Proxy::from_id`. A proxy of the Rust side gives its own id back. A proxy of C code
    /// joins the object table on first use, with the version libwayland gives, and moves
    /// to the connection's event queue; its events come to the Rust side (set its data
    /// with `Backend::set_data` before making the proxy type) unless C code set a
    /// listener on it first.
    ///
    /// Adoption hands the proxy over: from its first use on, the Rust side destroys it,
    /// on its destructor (request or event) or when the connection goes, and C code must
    /// not destroy it any more.
    ///
    /// # Safety
    /// `ptr` is a live `wl_proxy` of `interface` on the display of the connection the id is
    /// used with, and C code hands it over as said above.
    pub unsafe fn from_ptr(
        interface: &'static Interface,
        ptr: *mut wl_proxy,
    ) -> Result<ObjectId, InvalidId> {
        let lib = functions().map_err(|_| InvalidId)?;
        if ptr.is_null() {
            return Err(InvalidId);
        }
        let class = (lib.wl_proxy_get_class)(ptr);
        if class.is_null() || CStr::from_ptr(class).to_bytes() != interface.name.as_bytes() {
            return Err(InvalidId);
        }
        let id = (lib.wl_proxy_get_id)(ptr);
        let listener = (lib.wl_proxy_get_listener)(ptr);
        if let Some(backend) = backend_of(listener) {
            if let Some(own) = backend.lock().id_of(id) {
                if proxy_of(&own) == ptr {
                    return Ok(own);
                }
            }
        }
        Ok(ObjectId::foreign(id, interface, ptr as *mut c_void))
    }
}

/// The backends of the system library in this process, by the address of their
/// `Inner`, which their proxies carry: how a proxy is known for one of ours.
static BACKENDS: Mutex<Vec<(usize, Weak<Inner>)>> = Mutex::new(Vec::new());

fn backend_of(listener: *const c_void) -> Option<Backend> {
    let backends = BACKENDS.lock().unwrap_or_else(|e| e.into_inner());
    let (_, weak) = backends.iter().find(|(p, _)| *p == listener as usize)?;
    weak.upgrade().map(|inner| Backend { inner })
}

fn install_log_handler(lib: &'static Functions) {
    #[cfg(any(target_arch = "x86_64", target_arch = "aarch64", target_arch = "x86"))]
    {
        static ONCE: std::sync::Once = std::sync::Once::new();
        if let Some(set) = lib.wl_log_set_handler_client {
            // SAFETY: the handler has the C signature the library calls it with.
            ONCE.call_once(|| unsafe { set(log_handler) });
        }
    }
    #[cfg(not(any(target_arch = "x86_64", target_arch = "aarch64", target_arch = "x86")))]
    let _ = lib;
}
