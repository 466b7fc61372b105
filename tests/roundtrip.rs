//! Every request and every event of the installed protocol corpus goes through a real
//! Unix socket, with the generated code on both ends, and arrives as it was sent.
//!
//! The test writes one program (a fixture package beside the corpus checks): the client
//! and the server bindings of every corpus file, and per message a function that binds
//! the sender and the objects its arguments need, sends the message three times with
//! boundary values (through the generated method, then twice through the message enum,
//! with unknown enum values among them), lets the other side dispatch it, and compares
//! every argument that the other side's `Dispatch` received. The program prints one
//! line per file and the total, `round trip: N messages of F files, D differences`.

#[path = "corpus/harness.rs"]
mod harness;
#[path = "roundtrip/gen.rs"]
mod gen;
#[path = "roundtrip/model.rs"]
mod model;

use std::fs;
use std::path::{Path, PathBuf};
use std::process::Command;
use std::sync::OnceLock;

use harness::Output;

/// The fixture program's source: both sides' bindings, the support module and the
/// generated per-message code.
fn program_source(paths: &[std::path::PathBuf]) -> (String, usize) {
    let files = harness::load(paths);
    let mut src = String::from("#![allow(warnings)]\n");
    let support = Path::new(env!("CARGO_MANIFEST_DIR")).join("tests/roundtrip/support.rs");
    src += &format!("#[path = {:?}]\nmod support;\n", support.to_str().unwrap());
    for (side, output) in [("client", Output::Client), ("server", Output::Server)] {
        let (bindings, _) = harness::fixture_source(output, &files);
        src += &format!("pub mod {} {{\n{}}}\n", side, bindings);
    }
    let mut messages = 0;
    let read: Vec<gen::File> = files
        .iter()
        .map(|f| {
            let xml = fs::read_to_string(&f.path).unwrap();
            let interfaces = model::read(&xml);
            messages += interfaces.iter().map(|i| i.requests.len() + i.events.len()).sum::<usize>();
            gen::File {
                module: f.module.clone(),
                path: f.path.display().to_string(),
                interfaces,
            }
        })
        .collect();
    src += &gen::program(&read);
    (src, messages)
}

/// The client's backend in the fixture program: libwayland-client when the tests run
/// with the feature `system-lib`, else the Rust one.
const SYSTEM: bool = cfg!(feature = "system-lib");

/// The fixture program, written and built once per test run, and the number of
/// messages of the corpus files it was written for.
fn program() -> &'static (PathBuf, usize, usize) {
    static PROGRAM: OnceLock<(PathBuf, usize, usize)> = OnceLock::new();
    PROGRAM.get_or_init(|| {
        let paths = harness::corpus_files();
        let (source, messages) = program_source(&paths);
        let name = if SYSTEM { "roundtrip_system" } else { "roundtrip" };
        let dir = harness::fixtures_dir().join(name);
        let target = format!("[[bin]]\nname = \"{}\"\npath = \"src/main.rs\"", name);
        harness::write_if_changed(&dir.join("Cargo.toml"), &harness::fixture_manifest(name, &target));
        harness::write_if_changed(&dir.join("src/main.rs"), &source);
        let mut args = vec!["build", "--bin", name];
        if SYSTEM {
            args.extend(["--features", "kestrow-client/system-lib"]);
        }
        let build = harness::fixture_cargo(&dir, &args);
        let log = String::from_utf8_lossy(&build.stderr);
        assert!(
            build.status.success(),
            "the round-trip program does not compile:\n{}",
            log.lines().filter(|l| l.contains("error")).take(60).collect::<Vec<_>>().join("\n")
        );
        (harness::fixtures_target().join("debug").join(name), messages, paths.len())
    })
}

/// Runs the program, with `skew` naming a message whose comparison is made to fail.
fn run(skew: Option<&str>) -> (String, std::process::Output) {
    run_with(&[("KESTROW_ROUNDTRIP_SKEW", skew)])
}

/// Runs the program with the given variables set (or removed for `None`).
fn run_with(vars: &[(&str, Option<&str>)]) -> (String, std::process::Output) {
    let mut command = Command::new(&program().0);
    for (name, value) in vars {
        match value {
            Some(v) => command.env(name, v),
            None => command.env_remove(name),
        };
    }
    let out = command.output().expect("cannot run the round-trip program");
    (String::from_utf8_lossy(&out.stdout).into_owned(), out)
}

#[test]
fn every_message_of_the_corpus_arrives_as_sent() {
    let (_, messages, files) = *program();
    let (stdout, out) = run(None);
    print!("{}", stdout);
    let expected = format!("round trip: {} messages of {} files, 0 differences", messages, files);
    assert_eq!(
        stdout.lines().last(),
        Some(expected.as_str()),
        "stderr of the program:\n{}",
        String::from_utf8_lossy(&out.stderr)
    );
    assert!(out.status.success());
}

#[test]
fn a_difference_is_reported_by_file_interface_message_and_argument() {
    let (_, messages, files) = *program();
    let (stdout, out) = run(Some("wl_surface.damage"));
    for (v, sent, received) in [(0, -2147483647, i32::MIN), (1, i32::MIN, i32::MAX), (2, 0, -1)] {
        let line = format!(
            "  difference: wayland.xml: wl_surface.damage (values #{}): argument x: sent Int({}), received Int({})",
            v, sent, received
        );
        assert!(stdout.lines().any(|l| l == line), "no line {:?} in:\n{}", line, stdout);
    }
    assert!(stdout.contains("wayland.xml: 123 messages (65 requests, 58 events), 3 differences\n"), "{}", stdout);
    let total = format!("round trip: {} messages of {} files, 3 differences", messages, files);
    assert_eq!(stdout.lines().last(), Some(total.as_str()));
    assert_eq!(out.status.code(), Some(1));
}

/// On libwayland, a wrong entry in a C table (here the last argument letter of a request
/// and of an event dropped) is caught before the library reads arguments by it, and
/// turns into differences named by message.
#[test]
fn a_wrong_c_table_entry_is_a_named_difference() {
    if !SYSTEM {
        return;
    }
    for (plant, line) in [
        ("wl_surface.damage", "wayland.xml: wl_surface.damage (values #0)"),
        ("wl_keyboard.key", "wayland.xml: wl_keyboard.key (values #0)"),
    ] {
        let (stdout, out) = run_with(&[("KESTROW_ROUNDTRIP_PLANT", Some(plant))]);
        assert!(stdout.lines().any(|l| l.contains(line)), "{}: no difference {:?} in:\n{}", plant, line, stdout);
        assert_eq!(out.status.code(), Some(1), "{}", plant);
    }
}
