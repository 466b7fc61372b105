//! libwayland-client.so.0, loaded at run time: the functions the system backend calls,
//! resolved once per process with `dlopen` and `dlsym`. Nothing links against the library,
//! so a program built with the `system-lib` feature starts on a machine without it and
//! fails only when it connects, with an error naming what is missing.

use std::ffi::{c_char, c_int, c_void, CStr};
use std::sync::OnceLock;

use crate::backend::protocol::{wl_interface, wl_message};

/// The soname loaded.
pub const SONAME: &str = "libwayland-client.so.0";

/// The variable that names another file to load in its place (a libwayland of one's own
/// build, say).
pub const LIBRARY_VARIABLE: &str = "KESTROW_LIBWAYLAND_CLIENT";

/// `struct wl_display`, opaque.
#[repr(C)]
pub struct wl_display {
    _private: [u8; 0],
}

/// `struct wl_proxy`, opaque.
#[repr(C)]
pub struct wl_proxy {
    _private: [u8; 0],
}

/// `struct wl_event_queue`, opaque.
#[repr(C)]
pub(crate) struct wl_event_queue {
    _private: [u8; 0],
}

/// `struct wl_array`.
#[repr(C)]
pub(crate) struct wl_array {
    pub size: usize,
    pub alloc: usize,
    pub data: *mut c_void,
}

/// `union wl_argument`.
#[repr(C)]
#[derive(Clone, Copy)]
pub(crate) union wl_argument {
    pub i: i32,
    pub u: u32,
    pub s: *const c_char,
    pub o: *mut wl_proxy,
    pub a: *mut wl_array,
}

/// `wl_dispatcher_func_t`.
pub(crate) type Dispatcher = unsafe extern "C" fn(
    implementation: *const c_void,
    target: *mut c_void,
    opcode: u32,
    message: *const wl_message,
    args: *mut wl_argument,
) -> c_int;

/// `wl_log_func_t`: a format and its `va_list`, which reaches the handler as one pointer
/// on the targets the log handler is built for.
pub(crate) type LogHandler = unsafe extern "C" fn(*const c_char, *mut c_void);

/// `WL_MARSHAL_FLAG_DESTROY`.
pub(crate) const MARSHAL_FLAG_DESTROY: u32 = 1;

/// How requests are marshalled: `wl_proxy_marshal_array_flags` (libwayland 1.20 and
/// later), or on older libraries its two-call equivalent.
pub(crate) enum Marshal {
    Flags(MarshalFlags),
    ConstructorVersioned(MarshalConstructorVersioned),
}

/// `wl_proxy_marshal_array_flags`.
pub(crate) type MarshalFlags = unsafe extern "C" fn(
    *mut wl_proxy,
    u32,
    *const wl_interface,
    u32,
    u32,
    *mut wl_argument,
) -> *mut wl_proxy;

/// `wl_proxy_marshal_array_constructor_versioned`.
pub(crate) type MarshalConstructorVersioned = unsafe extern "C" fn(
    *mut wl_proxy,
    u32,
    *mut wl_argument,
    *const wl_interface,
    u32,
) -> *mut wl_proxy;

macro_rules! functions {
    ($($name:ident: fn($($arg:ty),*) $(-> $ret:ty)?;)*) => {
        /// The library's functions that the backend calls.
        #[allow(non_snake_case)]
        pub(crate) struct Functions {
            $(pub $name: unsafe extern "C" fn($($arg),*) $(-> $ret)?,)*
            pub marshal: Marshal,
            pub wl_log_set_handler_client: Option<unsafe extern "C" fn(LogHandler)>,
        }

        impl Functions {
            /// # Safety
            /// `handle` is a handle that `dlopen` gave.
            unsafe fn resolve(handle: *mut c_void) -> Result<Functions, String> {
                let marshal = match symbol(handle, "wl_proxy_marshal_array_flags") {
                    // SAFETY: the symbol has this type in every libwayland that has it.
                    Some(f) => Marshal::Flags(std::mem::transmute::<*mut c_void, MarshalFlags>(f)),
                    None => match symbol(handle, "wl_proxy_marshal_array_constructor_versioned") {
                        Some(f) => Marshal::ConstructorVersioned(std::mem::transmute::<*mut c_void, MarshalConstructorVersioned>(f)),
                        None => return Err(missing("wl_proxy_marshal_array_flags")),
                    },
                };
                Ok(Functions {
                    $($name: match symbol(handle, stringify!($name)) {
                        // SAFETY: the declared type is the function's C prototype.
                        Some(f) => std::mem::transmute::<*mut c_void, unsafe extern "C" fn($($arg),*) $(-> $ret)?>(f),
                        None => return Err(missing(stringify!($name))),
                    },)*
                    marshal,
                    wl_log_set_handler_client: symbol(handle, "wl_log_set_handler_client")
                        // SAFETY: the function's C prototype.
                        .map(|f| std::mem::transmute::<*mut c_void, unsafe extern "C" fn(LogHandler)>(f)),
                })
            }
        }
    };
}

functions! {
    wl_display_connect_to_fd: fn(c_int) -> *mut wl_display;
    wl_display_disconnect: fn(*mut wl_display);
    wl_display_get_fd: fn(*mut wl_display) -> c_int;
    wl_display_flush: fn(*mut wl_display) -> c_int;
    wl_display_get_error: fn(*mut wl_display) -> c_int;
    wl_display_get_protocol_error: fn(*mut wl_display, *mut *const wl_interface, *mut u32) -> u32;
    wl_display_create_queue: fn(*mut wl_display) -> *mut wl_event_queue;
    wl_display_dispatch_queue_pending: fn(*mut wl_display, *mut wl_event_queue) -> c_int;
    wl_display_prepare_read_queue: fn(*mut wl_display, *mut wl_event_queue) -> c_int;
    wl_display_cancel_read: fn(*mut wl_display);
    wl_display_read_events: fn(*mut wl_display) -> c_int;
    wl_event_queue_destroy: fn(*mut wl_event_queue);
    wl_proxy_create_wrapper: fn(*mut c_void) -> *mut c_void;
    wl_proxy_wrapper_destroy: fn(*mut c_void);
    wl_proxy_destroy: fn(*mut wl_proxy);
    wl_proxy_add_dispatcher: fn(*mut wl_proxy, Dispatcher, *const c_void, *mut c_void) -> c_int;
    wl_proxy_get_listener: fn(*mut wl_proxy) -> *const c_void;
    wl_proxy_get_id: fn(*mut wl_proxy) -> u32;
    wl_proxy_get_version: fn(*mut wl_proxy) -> u32;
    wl_proxy_get_class: fn(*mut wl_proxy) -> *const c_char;
    wl_proxy_set_queue: fn(*mut wl_proxy, *mut wl_event_queue);
}

fn missing(name: &str) -> String {
    format!(
        "{} has no function {} (a libwayland older than 1.20?)",
        library_name(),
        name
    )
}

/// The file loaded: the soname, or what the variable names.
fn library_name() -> String {
    std::env::var(LIBRARY_VARIABLE).unwrap_or_else(|_| SONAME.to_owned())
}

/// # Safety
/// `handle` is a handle that `dlopen` gave.
unsafe fn symbol(handle: *mut c_void, name: &str) -> Option<*mut c_void> {
    let name = std::ffi::CString::new(name).expect("symbol names hold no NUL");
    let f = dlsym(handle, name.as_ptr());
    (!f.is_null()).then_some(f)
}

const RTLD_NOW: c_int = 2;

extern "C" {
    fn dlopen(filename: *const c_char, flags: c_int) -> *mut c_void;
    fn dlsym(handle: *mut c_void, symbol: *const c_char) -> *mut c_void;
    fn dlerror() -> *const c_char;
}

/// The library's functions, loading it on the first call; the error says what failed.
pub(crate) fn functions() -> Result<&'static Functions, String> {
    static LIBRARY: OnceLock<Result<Functions, String>> = OnceLock::new();
    LIBRARY
        .get_or_init(|| {
            let name = library_name();
            let Ok(soname) = std::ffi::CString::new(name.clone()) else {
                return Err(format!("cannot load {:?}: the name holds a NUL byte", name));
            };
            // SAFETY: dlopen with a valid C string; the handle is never closed, so the
            // functions stay valid for the life of the process.
            unsafe {
                let handle = dlopen(soname.as_ptr(), RTLD_NOW);
                if handle.is_null() {
                    let why = dlerror();
                    let why = if why.is_null() {
                        "not found".to_owned()
                    } else {
                        CStr::from_ptr(why).to_string_lossy().into_owned()
                    };
                    return Err(format!("cannot load {}: {}", name, why));
                }
                Functions::resolve(handle)
            }
        })
        .as_ref()
        .map_err(Clone::clone)
}
