//! Procedural macros that generate Rust bindings for Wayland protocol XML files, for
//! programs on the kestrow runtime (`kestrow_backend`, `kestrow_client`,
//! `kestrow_server`).
//!
//! Each macro takes one string literal: the path of a protocol XML file, relative to
//! the root directory of the package being compiled (the directory named by
//! `CARGO_MANIFEST_DIR`). An absolute path is used as it stands. Every call reads the
//! file afresh; a malformed file, or one that cannot be opened, stops the compilation
//! with a message at the invocation. Editing the file recompiles the crate that uses
//! it.
//!
//! In a module of your program, bring the runtime in, generate the interface
//! descriptors inside a nested module named `__interfaces` and glob-import it, then
//! generate the client (or server) code from the same file. Here the protocol is the
//! core `wayland.xml` as Debian installs it; a path such as `"protocols/wayland.xml"`
//! names a file inside your package:
//!
//! ```
//! pub mod wayland {
//!     use kestrow_client;                        // visible to the generated modules as super::kestrow_client
//!     pub mod __interfaces {
//!         use kestrow_client::backend as kestrow_backend;
//!         kestrow_codegen::generate_interfaces!("/usr/share/wayland/wayland.xml");
//!     }
//!     use self::__interfaces::*;
//!     kestrow_codegen::generate_client_code!("/usr/share/wayland/wayland.xml");
//! }
//!
//! // Every request is a method of its proxy type.
//! fn ask_for_globals<D>(display: &wayland::wl_display::WlDisplay, qh: &kestrow_client::QueueHandle<D>)
//! where
//!     D: kestrow_client::Dispatch<wayland::wl_registry::WlRegistry, ()> + 'static,
//! {
//!     let _registry = display.get_registry(qh, ());
//! }
//! # fn main() {}
//! ```
//!
//! # Dependencies
//!
//! The generated code names `kestrow_client` (or `kestrow_server`) and `bitflags`, so
//! a crate using the macros depends on both, besides this one; `kestrow_backend` is
//! reached through `kestrow_client::backend`. A client:
//!
//! ```toml
//! [dependencies]
//! kestrow-codegen = { path = "../kestrow-codegen" }
//! kestrow-client = { path = "../kestrow-codegen/runtime/kestrow-client" }
//! bitflags = { path = "../kestrow-codegen/runtime/bitflags" }
//! ```
//!
//! A server names `kestrow-server` in place of `kestrow-client`. Without `bitflags`, the
//! first protocol with a bitfield enum (`wayland.xml` has several) fails to compile with
//! `cannot find module or crate bitflags`.
//!
//! # What is generated
//!
//! The modules `kestrow_client::example` and `kestrow_server::example` are the macros'
//! output for a small protocol, documented by rustdoc: the proxy and resource types,
//! `Request` and `Event`, enums, constants and methods, with the rules of sent messages
//! (a message newer than its object's version is not sent; strings hold no NUL byte)
//! and how to call a trait method that a generated method of the same name hides
//! (`Proxy::id(&proxy)`, `Clone::clone(&proxy)`, `Resource::id(&resource)`).
//!
//! For a server, use `kestrow_server` and `generate_server_code!` in the same way.
//! The generated modules reach everything outside themselves through `super::`: the
//! runtime, the descriptor statics and the modules of the other interfaces of the
//! file. A protocol that refers to interfaces of another file brings that file's
//! modules and descriptor statics into scope: `use super::wayland::*;` beside the
//! generated modules, and `use super::super::wayland::__interfaces::*;` inside its own
//! `__interfaces`.

extern crate proc_macro;

use proc_macro::{Literal, TokenStream, TokenTree};
use std::os::raw::{c_char, c_int, c_void};

/// Proc-macro for generating low-level interfaces associated with an XML specification
///
/// Expands, at the invocation, to one static descriptor per interface of the file
/// (`WL_SURFACE_INTERFACE: kestrow_backend::protocol::Interface`, the interface's name
/// upper-cased) and the C-ABI tables beside them (`wl_surface_interface`, laid out as
/// the reference C library's `wl_interface`).
///
/// In scope at the invocation:
///
/// - `kestrow_backend`: the runtime's backend module, brought in as
///   `use kestrow_client::backend as kestrow_backend;` (or `kestrow_server::backend`);
/// - for a protocol that names interfaces of another file, that file's descriptors:
///   `use super::super::wayland::__interfaces::*;`.
///
/// The client and server modules look for the descriptors in their parent module, so
/// invoke this in a module named `__interfaces` and glob-import it beside them:
///
/// ```ignore
/// pub mod __interfaces {
///     use kestrow_client::backend as kestrow_backend;
///     kestrow_codegen::generate_interfaces!("protocols/wayland.xml");
/// }
/// use self::__interfaces::*;
/// ```
#[proc_macro]
pub fn generate_interfaces(input: TokenStream) -> TokenStream {
    expand(MacroKind::Interfaces, input)
}

/// Proc-macro for generating client-side API associated with an XML specification
///
/// Expands to one module per interface of the file (`wl_surface`), holding the proxy
/// type (`WlSurface`, with one method per request), the `Request` and `Event` enums,
/// one type per enum and the opcode and version constants. The crate
/// `kestrow_client`'s `example` module shows all of it for a small protocol.
///
/// In scope where it is invoked, since the modules reach them as `super::…`:
///
/// - `kestrow_client`: `use kestrow_client;`;
/// - the descriptors of [`generate_interfaces!`] for the same file:
///   `use self::__interfaces::*;`;
/// - for a protocol that names interfaces of another file, that file's modules:
///   `use super::wayland::*;`.
///
/// The crate also needs `bitflags` among its dependencies: bitfield enums are declared
/// with `bitflags::bitflags!`.
///
/// ```ignore
/// pub mod wayland {
///     use kestrow_client;
///     pub mod __interfaces {
///         use kestrow_client::backend as kestrow_backend;
///         kestrow_codegen::generate_interfaces!("protocols/wayland.xml");
///     }
///     use self::__interfaces::*;
///     kestrow_codegen::generate_client_code!("protocols/wayland.xml");
/// }
///
/// pub mod xdg_shell {
///     use kestrow_client;
///     use super::wayland::*;
///     pub mod __interfaces {
///         use kestrow_client::backend as kestrow_backend;
///         use super::super::wayland::__interfaces::*;
///         kestrow_codegen::generate_interfaces!("protocols/xdg-shell.xml");
///     }
///     use self::__interfaces::*;
///     kestrow_codegen::generate_client_code!("protocols/xdg-shell.xml");
/// }
/// ```
#[proc_macro]
pub fn generate_client_code(input: TokenStream) -> TokenStream {
    expand(MacroKind::ClientCode, input)
}

/// Proc-macro for generating server-side API associated with an XML specification
///
/// Expands to one module per interface of the file except `wl_display` (`wl_surface`),
/// holding the resource type (`WlSurface`, with one method per event), the `Request`
/// and `Event` enums, one type per enum and the opcode and version constants. The
/// crate `kestrow_server`'s `example` module shows all of it for a small protocol.
///
/// In scope where it is invoked, since the modules reach them as `super::…`:
///
/// - `kestrow_server`: `use kestrow_server;`;
/// - the descriptors of [`generate_interfaces!`] for the same file:
///   `use self::__interfaces::*;`;
/// - for a protocol that names interfaces of another file, that file's modules:
///   `use super::wayland::*;`.
///
/// The crate also needs `bitflags` among its dependencies: bitfield enums are declared
/// with `bitflags::bitflags!`.
///
/// ```ignore
/// pub mod kettle {
///     use kestrow_server;
///     pub mod __interfaces {
///         use kestrow_server::backend as kestrow_backend;
///         kestrow_codegen::generate_interfaces!("protocols/kettle.xml");
///     }
///     use self::__interfaces::*;
///     kestrow_codegen::generate_server_code!("protocols/kettle.xml");
/// }
/// ```
#[proc_macro]
pub fn generate_server_code(input: TokenStream) -> TokenStream {
    expand(MacroKind::ServerCode, input)
}

/// The macro, as the C++ entry numbers them.
#[derive(Clone, Copy)]
enum MacroKind {
    Interfaces = 0,
    ClientCode = 1,
    ServerCode = 2,
}

/// What `kestrow_expand` fills in (see src/lib.hpp).
#[repr(C)]
struct Expansion {
    ok: c_int,
    text: *const c_char,
    text_len: usize,
    path: *const c_char,
    path_len: usize,
    owner: *mut c_void,
}

extern "C" {
    fn kestrow_expand(kind: c_int, literal: *const c_char, literal_len: usize, out: *mut Expansion);
    fn kestrow_expansion_free(expansion: *mut Expansion);
}

/// The generated code as tokens and the path that was read, or the failure's message.
/// The text is lexed where the C++ side built it, without a copy.
fn expand_in_cxx(kind: MacroKind, literal: &str) -> Result<(TokenStream, Vec<u8>), String> {
    let mut out = Expansion {
        ok: 0,
        text: std::ptr::null(),
        text_len: 0,
        path: std::ptr::null(),
        path_len: 0,
        owner: std::ptr::null_mut(),
    };
    // SAFETY: the literal outlives the call; `kestrow_expand` always fills `out` with
    // buffers of the given lengths (or null with length 0), which stay valid until
    // `kestrow_expansion_free`, and it lets no C++ exception escape.
    unsafe {
        kestrow_expand(kind as c_int, literal.as_ptr().cast(), literal.len(), &mut out);
        unsafe fn bytes<'a>(ptr: *const c_char, len: usize) -> &'a [u8] {
            if ptr.is_null() {
                &[]
            } else {
                std::slice::from_raw_parts(ptr.cast::<u8>(), len)
            }
        }
        let text = String::from_utf8_lossy(bytes(out.text, out.text_len));
        let result = if out.ok != 0 {
            match text.parse::<TokenStream>() {
                Ok(stream) => Ok((stream, bytes(out.path, out.path_len).to_vec())),
                Err(error) => Err(format!("the generated code does not lex: {}", error)),
            }
        } else {
            Err(text.into_owned())
        };
        kestrow_expansion_free(&mut out);
        result
    }
}

/// The source text of the one string literal of the macro's input, with groups of any
/// delimiter unwrapped.
fn path_literal(input: TokenStream) -> Result<String, String> {
    let mut stream = input;
    loop {
        let mut trees = stream.into_iter();
        let first = trees.next().ok_or("expected string argument")?;
        if trees.next().is_some() {
            return Err("unexpected trailing token".to_string());
        }
        match first {
            TokenTree::Group(group) => stream = group.stream(),
            TokenTree::Literal(literal) => return Ok(literal.to_string()),
            other => return Err(format!("expected string argument found `{:?}`", other)),
        }
    }
}

/// `const _: &[u8] = include_bytes!("«path»");`, so that cargo recompiles the crate
/// when the protocol file changes; none when the path is not valid UTF-8.
fn rebuild_tracking(path: Vec<u8>) -> TokenStream {
    let Ok(path) = String::from_utf8(path) else {
        return TokenStream::new();
    };
    let mut path = std::path::PathBuf::from(path);
    if path.is_relative() {
        if let Ok(dir) = std::env::current_dir() {
            path = dir.join(path);
        }
    }
    let Some(path) = path.to_str() else {
        return TokenStream::new();
    };
    format!("const _: &[u8] = include_bytes!({});", Literal::string(path))
        .parse()
        .unwrap_or_default()
}

fn expand(kind: MacroKind, input: TokenStream) -> TokenStream {
    let result = path_literal(input).and_then(|literal| expand_in_cxx(kind, &literal));
    let (mut output, path) = match result {
        Ok(expansion) => expansion,
        Err(message) => panic!("{}", message),
    };
    output.extend(rebuild_tracking(path));
    output
}
