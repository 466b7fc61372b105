//! Real compiles of the fixture packages under tests/fixtures/: cargo builds each one
//! in a copy under the target directory, and the test reads what the compiler says.

use std::fs;
use std::path::{Path, PathBuf};
use std::process::{Command, Output};

const ROOT: &str = env!("CARGO_MANIFEST_DIR");

/// A fresh copy of the fixture package `name`, depending on this repository by
/// absolute path.
fn fixture_copy(name: &str) -> PathBuf {
    fn copy_dir(from: &Path, to: &Path) {
        fs::create_dir_all(to).unwrap();
        for entry in fs::read_dir(from).unwrap() {
            let entry = entry.unwrap();
            let (source, target) = (entry.path(), to.join(entry.file_name()));
            if entry.file_type().unwrap().is_dir() {
                if entry.file_name() != "target" {
                    copy_dir(&source, &target);
                }
            } else if entry.file_name() != "Cargo.lock" {
                fs::copy(&source, &target).unwrap();
            }
        }
    }
    let copy = Path::new(env!("CARGO_TARGET_TMPDIR"))
        .join("fixtures")
        .join(name);
    let _ = fs::remove_dir_all(&copy);
    copy_dir(&Path::new(ROOT).join("tests/fixtures").join(name), &copy);
    let manifest = copy.join("Cargo.toml");
    let text = fs::read_to_string(&manifest).unwrap();
    fs::write(
        &manifest,
        text.replace("path = \"../../..", &format!("path = \"{}", ROOT)),
    )
    .unwrap();
    copy
}

/// `cargo build` of a fixture copy. All fixtures share one target directory, so the
/// macro crate is built once.
fn cargo_build(package: &Path) -> Output {
    let cargo = std::env::var_os("CARGO").unwrap_or_else(|| "cargo".into());
    Command::new(cargo)
        .args(["build", "--offline", "--color", "never", "--manifest-path"])
        .arg(package.join("Cargo.toml"))
        .arg("--target-dir")
        .arg(Path::new(env!("CARGO_TARGET_TMPDIR")).join("fixtures-target"))
        .env_remove("CARGO_TARGET_DIR")
        .output()
        .expect("cannot run cargo")
}

/// The panics that the compiler reports, as (line of the invocation, message).
fn macro_panics(stderr: &str) -> Vec<(usize, String)> {
    let mut panics = Vec::new();
    let mut lines = stderr.lines();
    while let Some(line) = lines.next() {
        if line != "error: proc macro panicked" {
            continue;
        }
        let mut at = None;
        for line in lines.by_ref() {
            let line = line.trim_start();
            if let Some(location) = line.strip_prefix("--> src/lib.rs:") {
                at = location.split(':').next().and_then(|n| n.parse().ok());
            } else if let Some(message) = line.strip_prefix("= help: message: ") {
                panics.push((
                    at.expect("no location before the message"),
                    message.to_string(),
                ));
                break;
            }
        }
    }
    panics
}

#[test]
fn bad_arguments_and_unreadable_files_stop_at_the_invocation() {
    let package = fixture_copy("macro-errors");
    let output = cargo_build(&package);
    let stderr = String::from_utf8_lossy(&output.stderr);
    // A clean compile error: no crash of the compiler, no signal.
    assert_eq!(output.status.code(), Some(101), "{}", stderr);
    assert!(!stderr.contains("internal compiler error"), "{}", stderr);

    let source = fs::read_to_string(package.join("src/lib.rs")).unwrap();
    let line_of = |text: &str| 1 + source.lines().position(|l| l.contains(text)).unwrap();
    // The debug rendering of a token carries its span: byte offsets in the file.
    let ident = |name: &str| {
        let at = source.find(&format!("({})", name)).unwrap() + 1;
        format!(
            "expected string argument found `Ident {{ ident: \"{}\", span: #0 bytes({}..{}) }}`",
            name,
            at,
            at + name.len()
        )
    };
    let comma = source.find("{[,]}").unwrap() + 2;
    let dir = package.to_str().unwrap();
    let open_failure = |path: &str| {
        format!(
            "Failed to open protocol file {}: No such file or directory (os error 2)",
            path
        )
    };
    let mut expected = vec![
        (line_of("generate_interfaces!();"), "expected string argument".to_string()),
        (line_of("generate_interfaces!(());"), "expected string argument".to_string()),
        (line_of("\"a.xml\", \"b.xml\""), "unexpected trailing token".to_string()),
        (line_of("((\"a.xml\") x)"), "unexpected trailing token".to_string()),
        (line_of("(foo)"), ident("foo")),
        (
            line_of("{[,]}"),
            format!(
                "expected string argument found `Punct {{ ch: ',', spacing: Alone, span: #0 bytes({}..{}) }}`",
                comma,
                comma + 1
            ),
        ),
        // reported inside the forwarding macro, whose expansion wraps `bar` in a group
        (line_of("generate_interfaces!($e)"), ident("bar")),
        (line_of("(42)"), "internal error: entered unreachable code".to_string()),
        (line_of("b\"protocol.xml\""), "internal error: entered unreachable code".to_string()),
        (line_of("(\"missing.xml\")"), open_failure(&format!("{}/missing.xml", dir))),
        (line_of("./missing.xml"), open_failure(&format!("{}/./missing.xml", dir))),
        (line_of("/nonexistent/"), open_failure("/nonexistent/kestrow/missing.xml")),
        (line_of("empty.xml"), "Ill-formed protocol file".to_string()),
        (line_of("(\"src\")"), "Ill-formed protocol file".to_string()),
        (line_of("binary.bin"), "Ill-formed protocol file".to_string()),
        (
            line_of("truncated.xml"),
            "Ill-formed protocol file: unexpected token Eof".to_string(),
        ),
        (
            line_of("malformed.xml"),
            "Invalid value 'one' for parsing type 'u32'".to_string(),
        ),
    ];
    let mut panics = macro_panics(&stderr);
    expected.sort();
    panics.sort();
    assert_eq!(panics, expected, "{}", stderr);
    // Nothing but these errors.
    let errors = stderr.lines().filter(|l| l.starts_with("error")).count();
    assert_eq!(errors, expected.len() + 1, "{}", stderr);
}

#[test]
fn a_package_using_the_macros_builds_and_rebuilds_when_its_protocol_changes() {
    let package = fixture_copy("macro-ok");
    let output = cargo_build(&package);
    assert!(
        output.status.success(),
        "{}",
        String::from_utf8_lossy(&output.stderr)
    );

    let compiled = |output: &Output| {
        String::from_utf8_lossy(&output.stderr).contains("Compiling macro-ok v0.0.0")
    };
    let again = cargo_build(&package);
    assert!(again.status.success());
    assert!(!compiled(&again), "rebuilt without a change");

    let protocol = package.join("protocols/tiny.xml");
    let mut text = fs::read_to_string(&protocol).unwrap();
    text.push_str("<!-- edited -->\n");
    fs::write(&protocol, text).unwrap();
    let edited = cargo_build(&package);
    assert!(
        edited.status.success(),
        "{}",
        String::from_utf8_lossy(&edited.stderr)
    );
    assert!(
        compiled(&edited),
        "not rebuilt after the protocol file changed"
    );
}
