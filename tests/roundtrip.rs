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
use std::path::Path;
use std::process::Command;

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

#[test]
fn every_message_of_the_corpus_arrives_as_sent() {
    let paths = harness::corpus_files();
    let (source, messages) = program_source(&paths);
    let dir = harness::fixtures_dir().join("roundtrip");
    harness::write_if_changed(
        &dir.join("Cargo.toml"),
        &harness::fixture_manifest("roundtrip", "[[bin]]\nname = \"roundtrip\"\npath = \"src/main.rs\""),
    );
    harness::write_if_changed(&dir.join("src/main.rs"), &source);

    let build = harness::fixture_cargo(&dir, &["build", "--bin", "roundtrip"]);
    let log = String::from_utf8_lossy(&build.stderr);
    assert!(
        build.status.success(),
        "the round-trip program does not compile:\n{}",
        log.lines()
            .filter(|l| l.contains("error"))
            .take(60)
            .collect::<Vec<_>>()
            .join("\n")
    );

    let program = harness::fixtures_target().join("debug/roundtrip");
    let run = Command::new(&program).output().expect("cannot run the round-trip program");
    let stdout = String::from_utf8_lossy(&run.stdout);
    print!("{}", stdout);
    let expected = format!(
        "round trip: {} messages of {} files, 0 differences",
        messages,
        paths.len()
    );
    assert_eq!(
        stdout.lines().last(),
        Some(expected.as_str()),
        "stderr of the program:\n{}",
        String::from_utf8_lossy(&run.stderr)
    );
    assert!(run.status.success());
}
