//! Writes the per-message code of the round-trip program: for every file a module with
//! both sides' `Dispatch` impls of each interface (which turn the received message
//! into named values) and one function per message that sets up its sender and object
//! arguments, sends it with the values of `support::H` and compares.
//!
//! Names follow the generated bindings' rules: types and variants in CamelCase, fields
//! and methods with a leading `_` when they are keywords, enums of other interfaces
//! reached in the module of the file that defines them.

use std::collections::BTreeMap;
use std::fmt::Write as _;

use super::model::{Arg, Enum, Interface, Kind, Message};

/// One protocol file: its module name in the program, its path, what it holds.
pub struct File {
    pub module: String,
    pub path: String,
    pub interfaces: Vec<Interface>,
}

/// The names that get a leading `_` as fields, parameters and methods.
#[rustfmt::skip]
const KEYWORDS: &[&str] = &[
    "abstract", "alignof", "as", "become", "box", "break", "const", "continue", "crate", "do",
    "else", "enum", "extern", "false", "final", "fn", "for", "if", "impl", "in", "let", "loop",
    "macro", "match", "mod", "move", "mut", "offsetof", "override", "priv", "proc", "pub", "pure",
    "ref", "return", "Self", "self", "sizeof", "static", "struct", "super", "trait", "true", "type",
    "typeof", "unsafe", "unsized", "use", "virtual", "where", "while", "yield", "__handler",
    "__object", "async", "await", "dyn", "try",
];

/// The CamelCase form of a protocol name (type and variant names), `Self` escaped.
pub fn camel(name: &str) -> String {
    let mut out = String::new();
    for part in name.split('_') {
        let mut chars = part.chars();
        if let Some(first) = chars.next() {
            out.push(first.to_ascii_uppercase());
            out.extend(chars);
        }
    }
    if out == "Self" {
        out.insert(0, '_');
    }
    out
}

/// A field, parameter or method name.
pub fn ident(name: &str) -> String {
    if KEYWORDS.contains(&name) {
        format!("_{}", name)
    } else {
        name.to_string()
    }
}

/// The value a plain enum (or a bitfield) does not know.
pub fn unknown_value(e: &Enum) -> u32 {
    if e.bitfield {
        let used = e.values.iter().fold(0u32, |a, v| a | v);
        let bit = (0..32)
            .rev()
            .find(|b| used & (1 << b) == 0)
            .expect("a bitfield of 32 flags");
        1 << bit
    } else {
        (0x7fff_0000u32..).find(|v| !e.values.contains(v)).unwrap()
    }
}

/// Where each interface is defined: the module of the file, own file first.
struct Scope<'a> {
    files: &'a [File],
    first: BTreeMap<&'a str, usize>,
}

impl<'a> Scope<'a> {
    fn new(files: &'a [File]) -> Scope<'a> {
        let mut first = BTreeMap::new();
        for (i, f) in files.iter().enumerate() {
            for iface in &f.interfaces {
                first.entry(iface.name.as_str()).or_insert(i);
            }
        }
        Scope { files, first }
    }

    fn file_of(&self, own: usize, interface: &str) -> usize {
        if self.files[own].interfaces.iter().any(|i| i.name == interface) {
            own
        } else {
            *self
                .first
                .get(interface)
                .unwrap_or_else(|| panic!("no file defines {}", interface))
        }
    }

    /// The path of `item` in the module of `interface` on one side (`c` or `s`), in the
    /// file that defines the interface, seen from file `own`.
    fn path(&self, side: &str, own: usize, interface: &str, item: &str) -> String {
        let module = &self.files[self.file_of(own, interface)].module;
        format!("{}::{}::{}::{}", side, module, interface, camel(item))
    }

    /// The type of `interface` on one side.
    fn ty(&self, side: &str, own: usize, interface: &str) -> String {
        self.path(side, own, interface, interface)
    }

    /// The type and the entries of the enum that `reference` names in `iface` of `own`.
    fn enum_of(&self, side: &str, own: usize, iface: &Interface, reference: &str) -> (String, &'a Enum) {
        let (interface, name) = match reference.split_once('.') {
            Some((i, e)) => (i, e),
            None => (iface.name.as_str(), reference),
        };
        let e = self.files[self.file_of(own, interface)]
            .interfaces
            .iter()
            .find(|i| i.name == interface)
            .and_then(|i| i.enum_named(name))
            .unwrap_or_else(|| panic!("no enum {}", reference));
        (self.path(side, own, interface, name), e)
    }
}

/// What a receiving side (`c` or `s`) makes of the field bound to `b`.
fn received(arg: &Arg, side: &str, b: &str) -> String {
    if arg.enum_.is_some() {
        assert!(!arg.nullable, "nullable enum argument {}", arg.name);
        return format!("V::wenum({b})");
    }
    let (one, opt) = if side == "c" {
        ("proxy", "opt_proxy")
    } else {
        ("res", "opt_res")
    };
    match (arg.kind, arg.nullable) {
        (Kind::Int, _) => format!("V::Int({b})"),
        (Kind::Uint, _) => format!("V::Uint({b})"),
        (Kind::Fixed, _) => format!("V::Fixed({b})"),
        (Kind::Str, false) => format!("V::Str(Some({b}))"),
        (Kind::Str, true) => format!("V::Str({b})"),
        (Kind::Array, false) => format!("V::Array(Some({b}))"),
        (Kind::Array, true) => format!("V::Array({b})"),
        (Kind::Fd, _) => format!("V::fd({b})"),
        (Kind::NewId, _) if arg.interface.is_none() => format!("V::untyped({b})"),
        (Kind::Object, false) if arg.interface.is_none() => format!("V::id(&{b})"),
        (Kind::Object, true) if arg.interface.is_none() => format!("V::opt_id({b}.as_ref())"),
        (Kind::NewId, false) if side == "s" => format!("V::res(&init.init({b}, ()))"),
        (Kind::NewId, true) if side == "s" => format!("V::opt_res({b}.map(|n| init.init(n, ())).as_ref())"),
        (_, false) => format!("V::{one}(&{b})"),
        (_, true) => format!("V::{opt}({b}.as_ref())"),
    }
}

/// The `Dispatch` impl of one interface on one side.
fn dispatch(out: &mut String, scope: &Scope, own: usize, iface: &Interface, side: &str) {
    let ty = scope.ty(side, own, &iface.name);
    let module = format!("{}::{}::{}", side, scope.files[own].module, iface.name);
    let (messages, enum_name) = if side == "c" {
        (&iface.events, "Event")
    } else {
        (&iface.requests, "Request")
    };
    let mut arms = String::new();
    for m in messages {
        let mut fields = Vec::new();
        let mut values = Vec::new();
        for (j, a) in m.args.iter().enumerate() {
            fields.push(format!("{}: b{}", ident(&a.name), j));
            let conv = received(a, side, &format!("b{}", j));
            values.push(format!("({:?}, {})", a.name, conv));
        }
        writeln!(
            arms,
            "            {}::{}::{} {{ {} }} => ({:?}, vec![{}]),",
            module,
            enum_name,
            camel(&m.name),
            fields.join(", "),
            m.name,
            values.join(", ")
        )
        .unwrap();
    }
    let (side_name, function, ty_module) = if side == "c" {
        (
            "Client",
            "event(state: &mut State, sender: &{ty}, message: {module}::Event, _: &(), \
             _: &kestrow_client::Connection, _: &kestrow_client::QueueHandle<State>)",
            "kestrow_client::Proxy",
        )
    } else {
        (
            "Server",
            "request(state: &mut State, _: &kestrow_server::Client, sender: &{ty}, \
             message: {module}::Request, _: &(), _: &kestrow_server::DisplayHandle, \
             init: &mut kestrow_server::DataInit<'_, State>)",
            "kestrow_server::Resource",
        )
    };
    let function = function.replace("{ty}", &ty).replace("{module}", &module);
    let runtime = if side == "c" {
        "kestrow_client"
    } else {
        "kestrow_server"
    };
    writeln!(
        out,
        "    impl {runtime}::Dispatch<{ty}, ()> for State {{
        fn {function} {{
            let (name, args): (&'static str, Args) = match message {{
{arms}            }};
            state.receive(Side::{side_name}, {iface:?}, {ty_module}::id(sender).protocol_id(), name, args);
        }}
    }}",
        iface = iface.name
    )
    .unwrap();
}

/// How a value bound to `b` goes into the method call and into the message enum.
#[derive(Clone, Copy)]
enum Pass {
    /// A copy value: `b` in both.
    Copy,
    /// An owned value: `b.clone()` in both.
    Clone,
    /// A descriptor: `b.as_fd()` in both.
    Fd,
    /// An object: `&b` to the method, `b.clone()` to the enum.
    Ref,
    /// A nullable object: `b.as_ref()` to the method, `b.clone()` to the enum.
    OptRef,
}

impl Pass {
    fn param(self, b: &str) -> String {
        match self {
            Pass::Copy => b.to_string(),
            Pass::Clone => format!("{b}.clone()"),
            Pass::Fd => format!("{b}.as_fd()"),
            Pass::Ref => format!("&{b}"),
            Pass::OptRef => format!("{b}.as_ref()"),
        }
    }

    fn field(self, b: &str) -> String {
        match self {
            Pass::Copy => b.to_string(),
            Pass::Fd => format!("{b}.as_fd()"),
            Pass::Clone | Pass::Ref | Pass::OptRef => format!("{b}.clone()"),
        }
    }
}

/// The function `fname` that sends one request (`request`) or event `m` of `iface`:
/// statements that make the values of the arguments, the sending through the method
/// (values #0) or the message enum (#1, #2), and the checks on the other end.
fn case(
    out: &mut String,
    scope: &Scope,
    own: usize,
    iface: &Interface,
    m: &Message,
    request: bool,
    fname: &str,
) {
    let side = if request { "c" } else { "s" };
    let module = format!("{}::{}::{}", side, scope.files[own].module, iface.name);
    let mut lines = vec![
        format!(
            "let (p, r) = h.bind::<{}, {}>();",
            scope.ty("c", own, &iface.name),
            scope.ty("s", own, &iface.name)
        ),
        "let mut sent: Args = Vec::new();".to_string(),
    ];
    let mut params = Vec::new();
    let mut fields = Vec::new();
    // The object a request creates: its binding, position and name, and its types.
    let mut child: Option<(String, usize, String, String, String)> = None;
    for (j, a) in m.args.iter().enumerate() {
        let b = format!("a{}", j);
        let name = format!("{:?}", a.name);
        let types = |i: &str| format!("{}, {}", scope.ty("c", own, i), scope.ty("s", own, i));
        let (value, pass) = match (a.kind, a.nullable, &a.enum_, a.interface.as_deref()) {
            (_, _, Some(reference), _) => {
                let (ety, e) = scope.enum_of(side, own, iface, reference);
                assert!(!e.values.is_empty(), "enum {} without entries", reference);
                // Every entry, and for a bitfield all flags at once as well.
                let mut known: Vec<String> = e.values.iter().map(u32::to_string).collect();
                if e.bitfield {
                    known.push(e.values.iter().fold(0u32, |a, v| a | v).to_string());
                }
                let known = known.join(", ");
                let value = format!(
                    "h.wenum::<{ety}>(v, &[{known}], {}, &mut sent, {name})",
                    unknown_value(e)
                );
                lines.push(format!("let {b} = {value};"));
                params.push(format!("H::known({b})"));
                fields.push(format!("{}: {b}", ident(&a.name)));
                continue;
            }
            (Kind::Int, ..) => (format!("h.int(v, &mut sent, {name})"), Pass::Copy),
            (Kind::Uint, ..) => (format!("h.uint(v, &mut sent, {name})"), Pass::Copy),
            (Kind::Fixed, ..) => (format!("h.fixed(v, &mut sent, {name})"), Pass::Copy),
            (Kind::Str, false, ..) => (format!("h.string(v, &mut sent, {name})"), Pass::Clone),
            (Kind::Str, true, ..) => (format!("h.opt_string(v, &mut sent, {name})"), Pass::Clone),
            (Kind::Array, false, ..) => (format!("h.array(v, &mut sent, {name})"), Pass::Clone),
            (Kind::Array, true, ..) => (format!("h.opt_array(v, &mut sent, {name})"), Pass::Clone),
            (Kind::Fd, ..) => (format!("h.fd(v, &mut sent, {name})"), Pass::Fd),
            (Kind::Object | Kind::NewId, _, _, None) => {
                panic!("{}.{}: argument {} without interface", iface.name, m.name, a.name)
            }
            (Kind::NewId, nullable, _, Some(i)) if request => {
                assert!(
                    !nullable && child.is_none(),
                    "{}.{}: new id {}",
                    iface.name,
                    m.name,
                    a.name
                );
                child = Some((b, j, name, scope.ty("c", own, i), scope.ty("s", own, i)));
                continue;
            }
            (Kind::NewId, false, _, Some(i)) => {
                let s = scope.ty("s", own, i);
                (
                    format!("h.new_resource::<{s}>(r.version(), &mut sent, {name})"),
                    Pass::Ref,
                )
            }
            (Kind::NewId, true, _, Some(i)) => {
                let s = scope.ty("s", own, i);
                (
                    format!("h.opt_new_resource::<{s}>(v, r.version(), &mut sent, {name})"),
                    Pass::OptRef,
                )
            }
            (Kind::Object, nullable, _, Some(i)) => {
                // The client's proxy for a request, the server's resource for an event.
                let end = if request { "0" } else { "1" };
                match nullable {
                    false => (
                        format!("h.object::<{}>(&mut sent, {name}).{end}", types(i)),
                        Pass::Ref,
                    ),
                    true => (
                        format!(
                            "h.opt_object::<{}>(v, &mut sent, {name}).map(|o| o.{end})",
                            types(i)
                        ),
                        Pass::OptRef,
                    ),
                }
            }
        };
        lines.push(format!("let {b} = {value};"));
        params.push(pass.param(&b));
        fields.push(format!("{}: {}", ident(&a.name), pass.field(&b)));
    }
    let method = ident(&m.name);
    let kind = if request { "Request" } else { "Event" };
    let variant = format!("{module}::{kind}::{} {{ {} }}", camel(&m.name), fields.join(", "));
    let receiver = if request { "p" } else { "r" };
    match &child {
        Some((b, _, _, cty, _)) => {
            params.extend(["&qh".to_string(), "()".to_string()]);
            lines.push("let qh = h.qh.clone();".to_string());
            lines.push(format!(
                "let {b}: {cty} = if v == 0 {{ {receiver}.{method}({}) }} else {{ h.send_constructor(&{receiver}, {variant}) }};",
                params.join(", ")
            ));
        }
        None => {
            let send = if request { "send" } else { "send_event" };
            lines.push(format!(
                "if v == 0 {{ {receiver}.{method}({}); }} else {{ h.{send}(&{receiver}, {variant}); }}",
                params.join(", ")
            ));
        }
    }
    if let Some((b, at, name, _, _)) = &child {
        lines.push(format!("h.created(&mut sent, {at}, {name}, &{b});"));
    }
    let (deliver, side_name) = if request {
        ("to_server", "Server")
    } else {
        ("to_client", "Client")
    };
    lines.push(format!("h.{deliver}();"));
    lines.push(format!(
        "h.expect(Side::{side_name}, {:?}, {:?}, p.id().protocol_id(), sent);",
        iface.name, m.name
    ));
    if let Some((b, _, _, cty, sty)) = &child {
        lines.push(format!("h.made::<{cty}, {sty}>(&{b});"));
    }
    if m.destructor {
        lines.push("h.gone(&p, &r);".to_string());
    }
    writeln!(
        out,
        "    fn {fname}(h: &mut H, v: usize) {{\n        {}\n    }}",
        lines.join("\n        ")
    )
    .unwrap();
}

/// The messages that the runtimes serve themselves, and the support function of each.
fn served_by_runtime(iface: &str, message: &str, request: bool) -> Option<&'static str> {
    match (iface, message, request) {
        ("wl_display", "sync", true) => Some("display_sync"),
        ("wl_display", "get_registry", true) => Some("display_get_registry"),
        ("wl_display", "error", false) => Some("display_error"),
        ("wl_display", "delete_id", false) => Some("display_delete_id"),
        ("wl_registry", "bind", true) => Some("registry_bind"),
        _ => None,
    }
}

/// The per-file modules and `main`.
pub fn program(files: &[File]) -> String {
    let scope = Scope::new(files);
    let mut out = String::new();
    let mut list = Vec::new();
    for (own, file) in files.iter().enumerate() {
        let m = &file.module;
        writeln!(
            out,
            "#[allow(unused_variables, unused_mut, unreachable_code, unreachable_patterns, non_snake_case)]
pub mod cases_{m} {{
    use std::os::unix::io::AsFd;
    use kestrow_client::Proxy;
    use kestrow_server::Resource;
    use crate::support::*;
    use crate::client as c;
    use crate::server as s;"
        )
        .unwrap();
        let mut cases = Vec::new();
        for (i, iface) in file.interfaces.iter().enumerate() {
            dispatch(&mut out, &scope, own, iface, "c");
            if iface.name != "wl_display" {
                dispatch(&mut out, &scope, own, iface, "s");
            }
            for (request, messages) in [(true, &iface.requests), (false, &iface.events)] {
                for (k, msg) in messages.iter().enumerate() {
                    let run = match served_by_runtime(&iface.name, &msg.name, request) {
                        Some(f) => f.to_string(),
                        None => {
                            let fname = format!("{}{}_{}", if request { "r" } else { "e" }, i, k);
                            case(&mut out, &scope, own, iface, msg, request, &fname);
                            fname
                        }
                    };
                    cases.push(format!(
                        "        Case {{ interface: {:?}, message: {:?}, request: {}, run: {} }},",
                        iface.name, msg.name, request, run
                    ));
                }
            }
        }
        writeln!(
            out,
            "    pub const CASES: &[Case] = &[\n{}\n    ];\n}}",
            cases.join("\n")
        )
        .unwrap();
        let label = std::path::Path::new(&file.path)
            .file_name()
            .unwrap()
            .to_str()
            .unwrap()
            .to_string();
        list.push(format!("        ({:?}, cases_{}::CASES),", label, m));
    }
    writeln!(
        out,
        "fn main() {{\n    support::main(&[\n{}\n    ]);\n}}",
        list.join("\n")
    )
    .unwrap();
    out
}
