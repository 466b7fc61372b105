//! The C tables that `generate_interfaces!` builds for wayland.xml, compared field by
//! field with the tables that libwayland-client itself exports, and the descriptor
//! statics compared with their own C tables.

use std::ffi::{c_void, CStr, CString};
use std::os::raw::{c_char, c_int};
use std::ptr;

use kestrow_backend::protocol::{
    wl_interface, wl_message, AllowNull, ArgumentType, Interface, MessageDesc, ANONYMOUS_INTERFACE,
};

const WAYLAND_XML: &str = "/usr/share/wayland/wayland.xml";

mod wayland {
    pub mod __interfaces {
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("/usr/share/wayland/wayland.xml");
    }
}

use wayland::__interfaces::*;

/// Every descriptor static of wayland.xml, in file order.
fn descriptors() -> Vec<&'static Interface> {
    vec![
        &WL_DISPLAY_INTERFACE,
        &WL_REGISTRY_INTERFACE,
        &WL_CALLBACK_INTERFACE,
        &WL_COMPOSITOR_INTERFACE,
        &WL_SHM_POOL_INTERFACE,
        &WL_SHM_INTERFACE,
        &WL_BUFFER_INTERFACE,
        &WL_DATA_OFFER_INTERFACE,
        &WL_DATA_SOURCE_INTERFACE,
        &WL_DATA_DEVICE_INTERFACE,
        &WL_DATA_DEVICE_MANAGER_INTERFACE,
        &WL_SHELL_INTERFACE,
        &WL_SHELL_SURFACE_INTERFACE,
        &WL_SURFACE_INTERFACE,
        &WL_SEAT_INTERFACE,
        &WL_POINTER_INTERFACE,
        &WL_KEYBOARD_INTERFACE,
        &WL_TOUCH_INTERFACE,
        &WL_OUTPUT_INTERFACE,
        &WL_REGION_INTERFACE,
        &WL_SUBCOMPOSITOR_INTERFACE,
        &WL_SUBSURFACE_INTERFACE,
    ]
}

/// The interface names that wayland.xml defines, in file order.
fn interface_names_in_xml() -> Vec<String> {
    let xml = std::fs::read_to_string(WAYLAND_XML).unwrap_or_else(|e| {
        panic!(
            "cannot read {}: {} (scripts/setup installs it)",
            WAYLAND_XML, e
        )
    });
    xml.split("<interface ")
        .skip(1)
        .map(|tag| {
            let value = &tag[tag.find("name=\"").expect("interface without name") + 6..];
            value[..value.find('"').unwrap()].to_string()
        })
        .collect()
}

extern "C" {
    fn dlopen(filename: *const c_char, flags: c_int) -> *mut c_void;
    fn dlsym(handle: *mut c_void, symbol: *const c_char) -> *mut c_void;
    fn dlerror() -> *const c_char;
}

const RTLD_NOW: c_int = 2;

/// The reference C library, opened once for the process and never closed.
struct Library(*mut c_void);

impl Library {
    fn open() -> Library {
        let name = CString::new("libwayland-client.so.0").unwrap();
        let handle = unsafe { dlopen(name.as_ptr(), RTLD_NOW) };
        assert!(
            !handle.is_null(),
            "cannot open libwayland-client.so.0: {}",
            last_dl_error()
        );
        Library(handle)
    }

    fn interface(&self, name: &str) -> *const wl_interface {
        let symbol = CString::new(format!("{}_interface", name)).unwrap();
        let address = unsafe { dlsym(self.0, symbol.as_ptr()) };
        assert!(
            !address.is_null(),
            "libwayland-client has no {:?}: {}",
            symbol,
            last_dl_error()
        );
        address as *const wl_interface
    }
}

fn last_dl_error() -> String {
    let message = unsafe { dlerror() };
    if message.is_null() {
        return String::new();
    }
    unsafe { CStr::from_ptr(message) }
        .to_string_lossy()
        .into_owned()
}

unsafe fn text(p: *const c_char) -> String {
    assert!(!p.is_null(), "null string pointer");
    CStr::from_ptr(p).to_str().expect("UTF-8").to_string()
}

/// The number of wire arguments that a C signature declares: its type letters.
fn wire_arguments(signature: &str) -> usize {
    signature.chars().filter(char::is_ascii_alphabetic).count()
}

unsafe fn messages<'a>(first: *const wl_message, count: c_int) -> &'a [wl_message] {
    if count == 0 {
        return &[];
    }
    assert!(!first.is_null(), "{} messages behind a null pointer", count);
    std::slice::from_raw_parts(first, count as usize)
}

/// The interface names of a message's `types` entries, one per wire argument; `-` for
/// a null entry.
unsafe fn type_names(message: &wl_message) -> Vec<String> {
    let n = wire_arguments(&text(message.signature));
    (0..n)
        .map(|k| {
            let entry = *message.types.add(k);
            if entry.is_null() {
                "-".to_string()
            } else {
                text((*entry).name)
            }
        })
        .collect()
}

/// One line per field that the C library reads, so that two tables compare as text.
unsafe fn describe(interface: *const wl_interface) -> Vec<String> {
    let i = &*interface;
    let mut lines = vec![format!(
        "{} version {} requests {} events {}",
        text(i.name),
        i.version,
        i.request_count,
        i.event_count
    )];
    for (dir, list) in [
        ("request", messages(i.requests, i.request_count)),
        ("event", messages(i.events, i.event_count)),
    ] {
        for m in list {
            lines.push(format!(
                "{} {} {:?} [{}]",
                dir,
                text(m.name),
                text(m.signature),
                type_names(m).join(", ")
            ));
        }
    }
    lines
}

#[test]
fn descriptors_cover_every_interface_of_wayland_xml() {
    let names: Vec<&str> = descriptors().iter().map(|d| d.name).collect();
    assert_eq!(names, interface_names_in_xml());
}

#[test]
fn c_tables_equal_those_of_libwayland_client() {
    let library = Library::open();
    for descriptor in descriptors() {
        let generated =
            descriptor.c_ptr.expect("descriptor without C table") as *const wl_interface;
        let reference = library.interface(descriptor.name);
        unsafe {
            assert_eq!(
                describe(generated),
                describe(reference),
                "{}",
                descriptor.name
            );
        }
    }
}

fn signature_letters(signature: &[ArgumentType]) -> String {
    signature
        .iter()
        .map(|t| match t {
            ArgumentType::Int => "i",
            ArgumentType::Uint => "u",
            ArgumentType::Fixed => "f",
            ArgumentType::Str(AllowNull::No) => "s",
            ArgumentType::Str(AllowNull::Yes) => "?s",
            ArgumentType::Object(AllowNull::No) => "o",
            ArgumentType::Object(AllowNull::Yes) => "?o",
            ArgumentType::NewId => "n",
            ArgumentType::Array => "a",
            ArgumentType::Fd => "h",
        })
        .collect()
}

/// Checks one descriptor message against its C record: name, version, argument types,
/// and that the interfaces of its object and created-object arguments are those of the
/// `types` entries.
unsafe fn check_message(interface: &str, desc: &MessageDesc, c: &wl_message) {
    let what = format!("{}.{}", interface, desc.name);
    assert_eq!(desc.name, text(c.name), "{}", what);
    let signature = text(c.signature);
    let letters = signature.trim_start_matches(|ch: char| ch.is_ascii_digit());
    let since: u32 = signature[..signature.len() - letters.len()]
        .parse()
        .unwrap_or(1);
    assert_eq!(desc.since, since, "{}: since", what);
    assert_eq!(
        signature_letters(desc.signature),
        letters,
        "{}: signature",
        what
    );

    let mut objects = desc.arg_interfaces.iter();
    let mut child = None;
    for (k, letter) in letters
        .chars()
        .filter(char::is_ascii_alphabetic)
        .enumerate()
    {
        let entry = *c.types.add(k);
        match letter {
            'o' => {
                let arg = objects
                    .next()
                    .unwrap_or_else(|| panic!("{}: too few arg_interfaces", what));
                if entry.is_null() {
                    assert!(
                        ptr::eq(*arg, &ANONYMOUS_INTERFACE),
                        "{}: object {} should be anonymous",
                        what,
                        k
                    );
                } else {
                    assert_eq!(arg.name, text((*entry).name), "{}: object {}", what, k);
                    let c_ptr = arg.c_ptr.map_or(ptr::null(), |p| p as *const wl_interface);
                    assert!(ptr::eq(c_ptr, entry), "{}: object {} table", what, k);
                }
            }
            'n' if child.is_none() => child = Some(entry),
            _ => {}
        }
    }
    assert!(
        objects.next().is_none(),
        "{}: too many arg_interfaces",
        what
    );
    let expected_child = child.filter(|e| !e.is_null()).map(|e| text((*e).name));
    assert_eq!(
        desc.child_interface.map(|i| i.name.to_string()),
        expected_child,
        "{}: child_interface",
        what
    );
}

#[test]
fn descriptors_agree_with_their_c_tables() {
    for descriptor in descriptors() {
        let c = descriptor.c_ptr.expect("descriptor without C table");
        unsafe {
            assert_eq!(descriptor.name, text(c.name));
            assert_eq!(
                descriptor.version as c_int, c.version,
                "{}",
                descriptor.name
            );
            assert_eq!(
                descriptor.requests.len(),
                c.request_count as usize,
                "{}",
                descriptor.name
            );
            assert_eq!(
                descriptor.events.len(),
                c.event_count as usize,
                "{}",
                descriptor.name
            );
            let pairs = [
                (descriptor.requests, messages(c.requests, c.request_count)),
                (descriptor.events, messages(c.events, c.event_count)),
            ];
            for (descs, records) in pairs {
                for (desc, record) in descs.iter().zip(records) {
                    check_message(descriptor.name, desc, record);
                }
            }
        }
    }
}
