//! What `kestrow-codegen check` passes builds, and what it rejects does not: a few
//! hundred protocols, made by mutating small valid ones (names renamed to colliding,
//! reserved, keyword or non-ASCII names, allow-null toggled, types changed, enums and
//! references added), and a few with the NFC and NFD forms of one name, each checked on
//! its own. The three macros expand every one of them, client and server; one `cargo
//! check` builds those the checker passes, which must build, and others those it
//! rejects, each of which must fail (but for the few kinds of error that the checker
//! reports of protocols that build all the same).

mod support;

use std::fmt::Write as _;
use std::fs;
use std::path::{Path, PathBuf};
use std::process::Command;

use support::Rng;

const ROOT: &str = env!("CARGO_MANIFEST_DIR");
const CASES: usize = 320;

#[derive(Clone, Debug)]
struct Arg {
    name: String,
    typ: &'static str,
    interface: Option<String>,
    enum_: Option<String>,
    allow_null: bool,
}

#[derive(Clone, Debug)]
struct Message {
    name: String,
    since: Option<u32>,
    destructor: bool,
    args: Vec<Arg>,
}

#[derive(Clone, Debug)]
struct Entry {
    name: String,
    value: u32,
}

#[derive(Clone, Debug)]
struct Enum {
    name: String,
    bitfield: bool,
    entries: Vec<Entry>,
}

#[derive(Clone, Debug)]
struct Interface {
    name: String,
    version: u64,
    requests: Vec<Message>,
    events: Vec<Message>,
    enums: Vec<Enum>,
}

fn arg(name: &str, typ: &'static str) -> Arg {
    Arg {
        name: name.into(),
        typ,
        interface: None,
        enum_: None,
        allow_null: false,
    }
}

fn with_interface(mut a: Arg, interface: &str) -> Arg {
    a.interface = Some(interface.into());
    a
}

fn with_enum(mut a: Arg, reference: &str) -> Arg {
    a.enum_ = Some(reference.into());
    a
}

fn message(name: &str, args: Vec<Arg>) -> Message {
    Message {
        name: name.into(),
        since: None,
        destructor: false,
        args,
    }
}

fn an_enum(name: &str, bitfield: bool, entries: &[(&str, u32)]) -> Enum {
    Enum {
        name: name.into(),
        bitfield,
        entries: entries
            .iter()
            .map(|(name, value)| Entry {
                name: name.to_string(),
                value: *value,
            })
            .collect(),
    }
}

/// The valid protocols that the mutations start from: every argument kind, both kinds
/// of constructor, enums of the same and of another interface, nullable arguments.
fn bases() -> Vec<Vec<Interface>> {
    let manager = Interface {
        name: "pm_manager".into(),
        version: 3,
        requests: vec![
            message(
                "create",
                vec![
                    with_interface(arg("id", "new_id"), "pm_item"),
                    arg("label", "string"),
                ],
            ),
            message("bind_any", vec![arg("name", "uint"), arg("id", "new_id")]),
            message(
                "configure",
                vec![
                    with_enum(arg("mode", "uint"), "mode"),
                    with_enum(arg("flags", "uint"), "pm_item.state"),
                    arg("scale", "fixed"),
                    arg("data", "array"),
                    arg("fd", "fd"),
                ],
            ),
            Message {
                destructor: true,
                ..message("destroy", vec![])
            },
        ],
        events: vec![
            message(
                "done",
                vec![
                    arg("serial", "uint"),
                    with_interface(arg("item", "object"), "pm_item"),
                    Arg {
                        allow_null: true,
                        ..arg("title", "string")
                    },
                ],
            ),
            message(
                "handed",
                vec![
                    with_interface(arg("id", "new_id"), "pm_item"),
                    arg("fd", "fd"),
                ],
            ),
        ],
        enums: vec![an_enum("mode", false, &[("off", 0), ("on", 1), ("2x", 2)])],
    };
    let item = Interface {
        name: "pm_item".into(),
        version: 1,
        requests: vec![message(
            "attach",
            vec![
                Arg {
                    allow_null: true,
                    ..with_interface(arg("target", "object"), "pm_item")
                },
                Arg {
                    allow_null: true,
                    ..arg("blob", "array")
                },
                with_enum(arg("offset", "int"), "pm_manager.mode"),
            ],
        )],
        events: vec![message(
            "changed",
            vec![with_enum(arg("state", "uint"), "state"), arg("x", "int")],
        )],
        enums: vec![an_enum("state", true, &[("visible", 1), ("active", 2)])],
    };
    let lone = Interface {
        name: "pm_lone".into(),
        version: 2,
        requests: vec![message(
            "set",
            vec![
                arg("a", "int"),
                arg("b", "int"),
                arg("c", "int"),
                arg("d", "int"),
            ],
        )],
        events: vec![message("ping", vec![arg("serial", "uint")])],
        enums: vec![],
    };
    vec![vec![manager, item], vec![lone.clone()], vec![lone]]
}

fn attribute(out: &mut String, name: &str, value: &str) {
    let escaped = value
        .replace('&', "&amp;")
        .replace('"', "&quot;")
        .replace('<', "&lt;");
    write!(out, " {}=\"{}\"", name, escaped).unwrap();
}

fn xml(interfaces: &[Interface]) -> String {
    let mut out = String::from("<protocol name=\"mutated\">\n");
    for interface in interfaces {
        out += "  <interface";
        attribute(&mut out, "name", &interface.name);
        attribute(&mut out, "version", &interface.version.to_string());
        out += ">\n";
        for (kind, messages) in [
            ("request", &interface.requests),
            ("event", &interface.events),
        ] {
            for m in messages {
                write!(out, "    <{}", kind).unwrap();
                attribute(&mut out, "name", &m.name);
                if m.destructor {
                    attribute(&mut out, "type", "destructor");
                }
                if let Some(since) = m.since {
                    attribute(&mut out, "since", &since.to_string());
                }
                out += ">\n";
                for a in &m.args {
                    out += "      <arg";
                    attribute(&mut out, "name", &a.name);
                    attribute(&mut out, "type", a.typ);
                    if let Some(i) = &a.interface {
                        attribute(&mut out, "interface", i);
                    }
                    if let Some(e) = &a.enum_ {
                        attribute(&mut out, "enum", e);
                    }
                    if a.allow_null {
                        attribute(&mut out, "allow-null", "true");
                    }
                    out += "/>\n";
                }
                writeln!(out, "    </{}>", kind).unwrap();
            }
        }
        for e in &interface.enums {
            out += "    <enum";
            attribute(&mut out, "name", &e.name);
            if e.bitfield {
                attribute(&mut out, "bitfield", "true");
            }
            out += ">\n";
            for entry in &e.entries {
                out += "      <entry";
                attribute(&mut out, "name", &entry.name);
                attribute(&mut out, "value", &entry.value.to_string());
                out += "/>\n";
            }
            out += "    </enum>\n";
        }
        out += "  </interface>\n";
    }
    out + "</protocol>\n"
}

/// Names that the generated code uses for itself, keywords of every edition, names
/// that collide once escaped, converted or normalised (NFC and NFD), and plain ones.
const ARG_NAMES: &[&str] = &[
    "conn",
    "backend",
    "me",
    "vec",
    "child_spec",
    "udata",
    "qh",
    "version",
    "msg",
    "args",
    "id",
    "type",
    "_type",
    "self",
    "Self",
    "async",
    "await",
    "dyn",
    "try",
    "union",
    "__handler",
    "__object",
    "_",
    "__",
    "p",
    "s",
    "obj",
    "array",
    "never",
    "arg_iter",
    "my_info",
    "b",
    "data",
    "label",
    "serial",
    "x",
    "caf\u{e9}",
    "cafe\u{301}",
    "caf\u{e9}",
    "cafe\u{301}",
];
const MESSAGE_NAMES: &[&str] = &[
    "from_id",
    "interface",
    "id",
    "send_constructor",
    "send_event",
    "send_request",
    "version",
    "data",
    "async",
    "type",
    "self",
    "request",
    "event",
    "Done",
    "done_",
    "d_one",
    "dOne",
    "_",
    "__",
    "create",
    "destroy",
    "set",
    "ping",
    "attach",
    "changed",
    "eq",
    "hash",
    "inert",
    "caf\u{e9}",
    "cafe\u{301}",
];
const INTERFACE_NAMES: &[&str] = &[
    "type",
    "super",
    "self",
    "crate",
    "Self",
    "async",
    "message",
    "proxy",
    "request",
    "interface",
    "kestrow_client",
    "__interfaces",
    "PM_item",
    "pm_Item",
    "option",
    "u",
    "_1",
    "new",
    "arc",
    "weak",
    "std",
    "core",
    "pm_item",
    "pm_manager",
    "pm_lone",
    "pm_other",
    "pm_it\u{e9}m",
    "pm_ite\u{301}m",
];
const ENUM_NAMES: &[&str] = &[
    "request",
    "event",
    "pm_manager",
    "pm_item",
    "pm_lone",
    "mode",
    "mode_",
    "state",
    "message",
    "option",
    "u",
    "d",
    "i",
    "__",
    "result",
    "string",
    "weak",
];
const ENTRY_NAMES: &[&str] = &[
    "off", "on", "2x", "self", "Self", "1x", "_1x", "on_", "visible", "a_b", "aB",
];
const TYPES: &[&str] = &[
    "int", "uint", "fixed", "string", "object", "new_id", "array", "fd",
];
const ENUM_REFERENCES: &[&str] = &[
    "mode",
    "state",
    "moode",
    "pm_manager.mode",
    "pm_item.state",
    "pm_item.mode",
    "pm_none.mode",
    "super.mode",
    "self.mode",
    "a.b.c",
    "u",
    "pm_lone.mode",
];
const INTERFACE_REFERENCES: &[&str] = &[
    "pm_item",
    "pm_manager",
    "pm_lone",
    "super",
    "type",
    "pm_none",
];

fn messages_of<'a>(interface: &'a mut Interface, rng: &mut Rng) -> &'a mut Vec<Message> {
    if rng.below(2) == 0 || interface.events.is_empty() {
        &mut interface.requests
    } else {
        &mut interface.events
    }
}

/// One random change; false when it found nothing to change.
fn mutate(protocol: &mut [Interface], rng: &mut Rng) -> bool {
    let i = rng.below(protocol.len());
    let interface = &mut protocol[i];
    match rng.below(12) {
        0 => interface.name = rng.pick(INTERFACE_NAMES).to_string(),
        1 => match rng.below(3) {
            0 => interface.version = 1,
            1 => interface.version = 2_147_483_648,
            _ => interface.version = 2,
        },
        2 => {
            let messages = messages_of(interface, rng);
            if messages.is_empty() {
                return false;
            }
            let m = rng.below(messages.len());
            messages[m].name = rng.pick(MESSAGE_NAMES).to_string();
        }
        3 => {
            let messages = messages_of(interface, rng);
            if messages.is_empty() {
                return false;
            }
            let m = rng.below(messages.len());
            messages[m].since = Some(1 + rng.below(4) as u32);
        }
        4..=8 => {
            let messages = messages_of(interface, rng);
            if messages.is_empty() {
                return false;
            }
            let m = rng.below(messages.len());
            let message = &mut messages[m];
            if message.args.is_empty() {
                message.args.push(arg("x", "int"));
            }
            let n = rng.below(message.args.len());
            let other = message.args[rng.below(message.args.len())].name.clone();
            let a = &mut message.args[n];
            match rng.below(6) {
                0 => a.name = rng.pick(ARG_NAMES).to_string(),
                1 => a.name = other,
                2 => a.allow_null = !a.allow_null,
                3 => a.typ = *rng.pick(TYPES),
                4 => {
                    a.enum_ = if a.enum_.is_some() && rng.below(2) == 0 {
                        None
                    } else {
                        Some(rng.pick(ENUM_REFERENCES).to_string())
                    }
                }
                _ => {
                    a.interface = if a.interface.is_some() && rng.below(3) == 0 {
                        None
                    } else {
                        Some(rng.pick(INTERFACE_REFERENCES).to_string())
                    }
                }
            }
        }
        9 => {
            if interface.enums.is_empty() || rng.below(3) == 0 {
                let name = rng.pick(ENUM_NAMES).to_string();
                interface
                    .enums
                    .push(an_enum(&name, rng.below(2) == 0, &[("one", 1)]));
            } else {
                let e = rng.below(interface.enums.len());
                interface.enums[e].name = rng.pick(ENUM_NAMES).to_string();
            }
        }
        10 => {
            if interface.enums.is_empty() {
                return false;
            }
            let e = rng.below(interface.enums.len());
            let the_enum = &mut interface.enums[e];
            match rng.below(3) {
                0 => the_enum.bitfield = !the_enum.bitfield,
                1 => the_enum.entries.push(Entry {
                    name: rng.pick(ENTRY_NAMES).to_string(),
                    value: rng.below(4) as u32,
                }),
                _ => {
                    if let Some(entry) = the_enum.entries.first_mut() {
                        entry.name = rng.pick(ENTRY_NAMES).to_string();
                    }
                }
            }
        }
        _ => {
            // Another constructor argument, or a message copied under a new name.
            let messages = messages_of(interface, rng);
            if messages.is_empty() {
                return false;
            }
            let m = rng.below(messages.len());
            if rng.below(2) == 0 {
                let target = rng.pick(INTERFACE_REFERENCES).to_string();
                messages[m]
                    .args
                    .push(with_interface(arg("extra", "new_id"), &target));
            } else {
                let mut copy = messages[m].clone();
                copy.name = rng.pick(MESSAGE_NAMES).to_string();
                messages.push(copy);
            }
        }
    }
    true
}

/// Names that differ as text but are one identifier to rustc, which reads identifiers
/// in NFC: two arguments, two requests, two interfaces.
fn normalised_twins(base: &[Interface]) -> Vec<Vec<Interface>> {
    let (nfc, nfd) = ("caf\u{e9}", "cafe\u{301}");
    let mut args = base.to_vec();
    args[0].requests[0].args = vec![arg(nfc, "int"), arg(nfd, "int")];
    let mut requests = base.to_vec();
    requests[0].requests.push(message(nfc, vec![]));
    requests[0].requests.push(message(nfd, vec![]));
    let mut interfaces = base.to_vec();
    interfaces[0].name = nfc.into();
    interfaces.push(Interface {
        name: nfd.into(),
        ..base[0].clone()
    });
    vec![args, requests, interfaces]
}

/// The command-line tool: KESTROW_CLI, else the CMake build that the test command makes
/// first (build/gcc), else one compiled here from the sources.
fn cli() -> PathBuf {
    if let Some(path) = std::env::var_os("KESTROW_CLI") {
        return PathBuf::from(path);
    }
    let built = Path::new(ROOT).join("build/gcc/kestrow-codegen");
    let newest_source = ["src", "src/xml", "src/tokens", "cli"]
        .iter()
        .flat_map(|dir| fs::read_dir(Path::new(ROOT).join(dir)).unwrap())
        .filter_map(|e| e.ok()?.metadata().ok()?.modified().ok())
        .max()
        .unwrap();
    if fs::metadata(&built)
        .and_then(|m| m.modified())
        .is_ok_and(|t| t >= newest_source)
    {
        return built;
    }
    let out = Path::new(env!("CARGO_TARGET_TMPDIR")).join("kestrow-codegen");
    let mut sources = Vec::new();
    for dir in ["src", "src/xml", "src/tokens", "cli"] {
        for entry in fs::read_dir(Path::new(ROOT).join(dir)).unwrap() {
            let path = entry.unwrap().path();
            if path.extension().is_some_and(|e| e == "cpp") {
                sources.push(path);
            }
        }
    }
    let cxx = std::env::var("CXX").unwrap_or_else(|_| "c++".into());
    let status = Command::new(cxx)
        .args(["-std=c++20", "-O1", "-DKESTROW_VERSION=\"test\"", "-I"])
        .arg(Path::new(ROOT).join("src"))
        .args(&sources)
        .arg("-o")
        .arg(&out)
        .status()
        .expect("cannot run the C++ compiler");
    assert!(status.success(), "cannot build the command-line tool");
    out
}

/// Errors of the checker for protocols that build all the same: attributes that the
/// generated code ignores, and a version that the C table's `int` turns negative.
const REFUSED_THOUGH_THEY_BUILD: &[&str] = &[
    " argument; only object and new_id arguments name an interface, so remove it",
    " is above 2147483647, the largest that the C table's `int` holds",
];

/// A fixture crate `name` in `dir` that expands the three macros for each of `cases`
/// (files under `dir`/cases), client and server in modules of their own, and the result
/// of `cargo check` on it: the cases with a compile error, and cargo's output.
fn build(dir: &Path, name: &str, cases: &[usize]) -> (Vec<usize>, String) {
    let mut src =
        String::from("#![allow(dead_code, unused_imports, non_camel_case_types, clippy::all)]\n");
    let mut starts = Vec::new();
    for &case in cases {
        starts.push((src.lines().count() + 1, case));
        let file = format!("cases/{}.xml", case);
        for (side, runtime, code) in [
            ("client", "kestrow_client", "generate_client_code"),
            ("server", "kestrow_server", "generate_server_code"),
        ] {
            writeln!(
                src,
                "pub mod case_{case}_{side} {{ use {runtime}; pub mod __interfaces {{ \
                 use {runtime}::backend as kestrow_backend; \
                 kestrow_codegen::generate_interfaces!({file:?}); }} \
                 use self::__interfaces::*; kestrow_codegen::{code}!({file:?}); }}"
            )
            .unwrap();
        }
    }
    let crate_dir = dir.join(name);
    fs::create_dir_all(crate_dir.join("src")).unwrap();
    fs::write(crate_dir.join("src/lib.rs"), &src).unwrap();
    let dep =
        |name: &str, dir: &Path| format!("{} = {{ path = {:?} }}\n", name, dir.to_str().unwrap());
    let mut manifest = format!(
        "[package]\nname = \"{}\"\nversion = \"0.0.0\"\nedition = \"2021\"\npublish = false\n\n[lib]\npath = \"src/lib.rs\"\n\n[dependencies]\n",
        name
    );
    manifest += &dep("kestrow-codegen", Path::new(ROOT));
    for runtime in [
        "kestrow-backend",
        "kestrow-client",
        "kestrow-server",
        "bitflags",
    ] {
        manifest += &dep(runtime, &Path::new(ROOT).join("runtime").join(runtime));
    }
    manifest += "\n[workspace]\n";
    fs::write(crate_dir.join("Cargo.toml"), manifest).unwrap();
    let _ = std::os::unix::fs::symlink(dir.join("cases"), crate_dir.join("cases"));

    // The target directory of the corpus harness, so that the macro crate is built once.
    let target = std::env::current_exe()
        .unwrap()
        .ancestors()
        .nth(3)
        .unwrap()
        .join("kestrow-corpus/target");
    let cargo = std::env::var("CARGO").unwrap_or_else(|_| "cargo".into());
    let out = Command::new(cargo)
        .current_dir(&crate_dir)
        .args([
            "check",
            "--offline",
            "--lib",
            "--message-format=short",
            "--color=never",
        ])
        .arg("--target-dir")
        .arg(&target)
        .env_remove("CARGO_TARGET_DIR")
        .env_remove("RUSTFLAGS")
        .env_remove("CARGO_ENCODED_RUSTFLAGS")
        .output()
        .expect("cannot run cargo");
    let log = String::from_utf8_lossy(&out.stderr).into_owned();
    let mut failing = Vec::new();
    for line in log.lines() {
        let Some(rest) = line.strip_prefix("src/lib.rs:") else {
            continue;
        };
        let n: usize = rest
            .split(':')
            .next()
            .and_then(|n| n.parse().ok())
            .unwrap_or(0);
        if rest.contains(": error") {
            if let Some(&(_, case)) = starts.iter().rev().find(|(start, _)| *start <= n) {
                if !failing.contains(&case) {
                    failing.push(case);
                }
            }
        }
    }
    assert!(
        out.status.success() || !failing.is_empty() || cases.is_empty(),
        "cargo failed outside the cases:\n{}",
        log
    );
    (failing, log)
}

#[test]
fn what_the_checker_passes_builds_and_what_it_rejects_does_not() {
    let cli = cli();
    let dir = Path::new(env!("CARGO_TARGET_TMPDIR")).join("check-property");
    let _ = fs::remove_dir_all(&dir);
    fs::create_dir_all(dir.join("cases")).unwrap();

    let bases = bases();
    let mut rng = Rng(0x9E37_79B9_7F4A_7C15);
    let mut passed = Vec::new();
    let mut rejected = Vec::new();
    let mut errors_of = Vec::new();
    let mut elsewhere = 0;
    let normalised = normalised_twins(&bases[1]);
    for case in 0..CASES + normalised.len() {
        let protocol = if case < CASES {
            let mut protocol = bases[case % bases.len()].clone();
            let changes = 1 + rng.below(3);
            let mut made = 0;
            while made < changes {
                if mutate(&mut protocol, &mut rng) {
                    made += 1;
                }
            }
            protocol
        } else {
            normalised[case - CASES].clone()
        };
        let path = dir.join("cases").join(format!("{}.xml", case));
        fs::write(&path, xml(&protocol)).unwrap();
        let run = Command::new(&cli)
            .arg("check")
            .arg(&path)
            .output()
            .expect("cannot run the tool");
        let stderr = String::from_utf8_lossy(&run.stderr).into_owned();
        let errors: Vec<String> = stderr
            .lines()
            .filter_map(|l| l.split_once(": error: ").map(|(_, m)| m.to_string()))
            .collect();
        assert_eq!(
            run.status.code(),
            Some(if errors.is_empty() { 0 } else { 1 }),
            "case {}: {}",
            case,
            stderr
        );
        if !errors.is_empty() {
            rejected.push(case);
        } else if stderr.contains("none of the files given defines") {
            elsewhere += 1; // needs an interface from elsewhere, so it cannot build alone
        } else {
            passed.push(case);
        }
        errors_of.push(errors);
    }
    eprintln!(
        "{} cases: {} passed, {} rejected, {} refer to interfaces defined elsewhere",
        CASES + normalised.len(),
        passed.len(),
        rejected.len(),
        elsewhere
    );
    // The mutations must leave plenty on either side for the test to mean anything.
    assert!(passed.len() >= CASES / 5 && rejected.len() >= CASES / 5);
    for case in CASES..CASES + normalised.len() {
        assert!(
            rejected.contains(&case),
            "case {}: two forms of one name pass",
            case
        );
    }

    let show = |cases: &[usize], log: &str| {
        let mut report = String::new();
        for &case in cases.iter().take(10) {
            let text = fs::read_to_string(dir.join("cases").join(format!("{}.xml", case))).unwrap();
            writeln!(
                report,
                "case {} (checker: {:?}):\n{}",
                case, errors_of[case], text
            )
            .unwrap();
        }
        format!("{}\n{}", report, log)
    };
    let (failing, log) = build(&dir, "passed", &passed);
    assert!(
        failing.is_empty(),
        "code of protocols that the checker passes does not build:\n{}",
        show(&failing, &log)
    );

    // rustc may stop before the type check when some module fails earlier, so the cases
    // without an error are built again on their own, until a build fails none of them.
    let mut unproven = rejected.clone();
    let mut log = String::new();
    for round in 0.. {
        let (failing, round_log) = build(&dir, &format!("rejected-{}", round), &unproven);
        log = round_log;
        if failing.is_empty() {
            break;
        }
        unproven.retain(|case| !failing.contains(case));
    }
    let built: Vec<usize> = unproven
        .into_iter()
        .filter(|&case| {
            !errors_of[case].iter().all(|e| {
                REFUSED_THOUGH_THEY_BUILD
                    .iter()
                    .any(|known| e.ends_with(known))
            })
        })
        .collect();
    assert!(
        built.is_empty(),
        "protocols that the checker rejects build:\n{}",
        show(&built, &log)
    );
}
