//! Compiles the macros' output for every protocol file of the installed corpus.
//!
//! The harness writes one fixture crate (with its own `[workspace]` table) that has one
//! module per protocol file, laid out as the crate docs show: the descriptor statics in
//! a nested `__interfaces` module and, depending on the `Output`, the client or server
//! modules beside it. A file that refers to interfaces of other files gets those files'
//! descriptor statics (and modules) imported. One `cargo check` then builds the whole
//! crate; its target directory lives under the workspace's own target/ so reruns are
//! incremental.

#![allow(dead_code)]

use std::collections::{BTreeMap, BTreeSet};
use std::fmt::Write as _;
use std::fs;
use std::path::{Path, PathBuf};
use std::process::Command;
use std::time::{Duration, Instant};

pub const WAYLAND_XML: &str = "/usr/share/wayland/wayland.xml";
pub const WAYLAND_PROTOCOLS_DIR: &str = "/usr/share/wayland-protocols";
pub const PLASMA_PROTOCOLS_DIR: &str = "/usr/share/plasma-wayland-protocols";

/// Files of the corpus that are not compiled.
const EXCLUDED: &[&str] = &["plasma-window-management.xml"];

/// Which macros the fixture crate invokes for each file.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Output {
    /// `generate_interfaces!` alone.
    Interfaces,
    /// `generate_interfaces!` and `generate_client_code!`.
    Client,
    /// `generate_interfaces!` and `generate_server_code!`.
    Server,
}

impl Output {
    fn label(self) -> &'static str {
        match self {
            Output::Interfaces => "interfaces",
            Output::Client => "client",
            Output::Server => "server",
        }
    }

    /// The runtime crate whose `backend` module the output is compiled against.
    fn runtime(self) -> &'static str {
        match self {
            Output::Interfaces | Output::Client => "kestrow_client",
            Output::Server => "kestrow_server",
        }
    }

    /// The macro that generates the object modules, if any.
    fn code_macro(self) -> Option<&'static str> {
        match self {
            Output::Interfaces => None,
            Output::Client => Some("generate_client_code"),
            Output::Server => Some("generate_server_code"),
        }
    }
}

/// One protocol file and the interface names it defines and refers to.
#[derive(Debug)]
pub struct ProtocolFile {
    pub path: PathBuf,
    pub module: String,
    pub defines: BTreeSet<String>,
    pub references: BTreeSet<String>,
}

/// The corpus: wayland.xml first, then wayland-protocols and plasma-wayland-protocols,
/// each sorted by path. Panics if any of the three locations is missing or empty.
pub fn corpus_files() -> Vec<PathBuf> {
    let wayland = PathBuf::from(WAYLAND_XML);
    assert!(
        wayland.is_file(),
        "{} is missing (scripts/setup installs it)",
        WAYLAND_XML
    );
    let mut files = vec![wayland];
    for dir in [WAYLAND_PROTOCOLS_DIR, PLASMA_PROTOCOLS_DIR] {
        let mut found = Vec::new();
        collect_xml(Path::new(dir), &mut found);
        found.sort();
        assert!(
            !found.is_empty(),
            "no protocol files under {} (scripts/setup installs them)",
            dir
        );
        files.extend(found);
    }
    files.retain(|p| {
        let name = p.file_name().unwrap().to_str().unwrap();
        !EXCLUDED.contains(&name)
    });
    files
}

fn collect_xml(dir: &Path, out: &mut Vec<PathBuf>) {
    let entries =
        fs::read_dir(dir).unwrap_or_else(|e| panic!("cannot read {}: {}", dir.display(), e));
    for entry in entries {
        let path = entry.unwrap().path();
        if path.is_dir() {
            collect_xml(&path, out);
        } else if path.extension().is_some_and(|e| e == "xml") {
            out.push(path);
        }
    }
}

/// The value of attribute `name` in the text of one tag (`arg name="x" type="y"`).
pub fn attribute<'a>(tag: &'a str, name: &str) -> Option<&'a str> {
    let mut rest = tag;
    while let Some(pos) = rest.find(name) {
        let before = rest[..pos].chars().last();
        let after = rest[pos + name.len()..].trim_start();
        rest = &rest[pos + name.len()..];
        if !before.is_some_and(char::is_whitespace) {
            continue;
        }
        let Some(value) = after.strip_prefix('=') else {
            continue;
        };
        let value = value.trim_start();
        let quote = value.chars().next()?;
        if quote != '"' && quote != '\'' {
            continue;
        }
        let end = value[1..].find(quote)?;
        return Some(&value[1..1 + end]);
    }
    None
}

/// The text of every tag of `xml` between `<` and `>` (`arg name="x"/`, `/request`),
/// in document order, comments left out.
pub fn tags(xml: &str) -> Vec<&str> {
    let mut tags = Vec::new();
    let mut rest = xml;
    while let Some(start) = rest.find('<') {
        rest = &rest[start + 1..];
        if let Some(comment) = rest.strip_prefix("!--") {
            rest = comment.find("-->").map_or("", |end| &comment[end + 3..]);
            continue;
        }
        let Some(end) = rest.find('>') else { break };
        tags.push(&rest[..end]);
        rest = &rest[end + 1..];
    }
    tags
}

/// The element name of a tag's text.
pub fn element(tag: &str) -> &str {
    tag.split(|c: char| c.is_whitespace() || c == '/').find(|s| !s.is_empty()).unwrap_or("")
}

/// The interfaces that `xml` defines, and those its arguments name.
pub fn scan_interfaces(xml: &str) -> (BTreeSet<String>, BTreeSet<String>) {
    let mut defines = BTreeSet::new();
    let mut references = BTreeSet::new();
    for tag in tags(xml) {
        match element(tag) {
            "interface" if !tag.starts_with('/') => {
                defines.extend(attribute(tag, "name").map(str::to_string))
            }
            "arg" => references.extend(attribute(tag, "interface").map(str::to_string)),
            _ => {}
        }
    }
    (defines, references)
}

/// A module name for each file: its stem with `-` and `.` as `_`, made unique.
fn module_names(paths: &[PathBuf]) -> Vec<String> {
    let mut taken = BTreeSet::new();
    paths
        .iter()
        .map(|p| {
            let stem = p.file_stem().unwrap().to_str().unwrap();
            let mut base: String = stem
                .chars()
                .map(|c| if c.is_ascii_alphanumeric() { c } else { '_' })
                .collect();
            if base.starts_with(|c: char| c.is_ascii_digit()) {
                base.insert(0, '_');
            }
            let mut name = base.clone();
            let mut n = 2;
            while !taken.insert(name.clone()) {
                name = format!("{}_{}", base, n);
                n += 1;
            }
            name
        })
        .collect()
}

pub fn load(paths: &[PathBuf]) -> Vec<ProtocolFile> {
    let modules = module_names(paths);
    paths
        .iter()
        .zip(modules)
        .map(|(path, module)| {
            let xml = fs::read_to_string(path)
                .unwrap_or_else(|e| panic!("cannot read {}: {}", path.display(), e));
            let (defines, mut references) = scan_interfaces(&xml);
            references.retain(|r| !defines.contains(r));
            ProtocolFile {
                path: path.clone(),
                module,
                defines,
                references,
            }
        })
        .collect()
}

/// For each file, the modules of the other files that define the interfaces it refers
/// to (the first file in corpus order wins when several define one). Panics naming
/// every reference that no file defines.
pub fn dependencies(files: &[ProtocolFile]) -> Vec<Vec<String>> {
    let mut definer: BTreeMap<&str, &str> = BTreeMap::new();
    for file in files {
        for name in &file.defines {
            definer.entry(name.as_str()).or_insert(file.module.as_str());
        }
    }
    let mut unresolved = Vec::new();
    let deps = files
        .iter()
        .map(|file| {
            let mut deps = BTreeSet::new();
            for name in &file.references {
                match definer.get(name.as_str()) {
                    Some(module) => {
                        deps.insert(module.to_string());
                    }
                    None => unresolved.push(format!("{} ({})", name, file.path.display())),
                }
            }
            deps.into_iter().collect()
        })
        .collect();
    assert!(
        unresolved.is_empty(),
        "interfaces defined by no corpus file: {:?}",
        unresolved
    );
    deps
}

/// The fixture's src/lib.rs, and the first line of each file's module in it.
pub fn fixture_source(output: Output, files: &[ProtocolFile]) -> (String, Vec<(usize, String)>) {
    let deps = dependencies(files);
    let runtime = output.runtime();
    let mut src = String::new();
    let mut starts = Vec::new();
    for (file, deps) in files.iter().zip(&deps) {
        starts.push((src.lines().count() + 1, file.path.display().to_string()));
        let path = format!("{:?}", file.path.to_str().expect("corpus paths are UTF-8"));
        writeln!(src, "pub mod {} {{", file.module).unwrap();
        if output.code_macro().is_some() {
            writeln!(src, "    use {};", runtime).unwrap();
        }
        writeln!(src, "    pub mod __interfaces {{").unwrap();
        writeln!(src, "        use {}::backend as kestrow_backend;", runtime).unwrap();
        for dep in deps {
            writeln!(src, "        use super::super::{}::__interfaces::*;", dep).unwrap();
        }
        writeln!(
            src,
            "        kestrow_codegen::generate_interfaces!({});",
            path
        )
        .unwrap();
        writeln!(src, "    }}").unwrap();
        if let Some(code_macro) = output.code_macro() {
            writeln!(src, "    use self::__interfaces::*;").unwrap();
            for dep in deps {
                writeln!(src, "    use super::{}::*;", dep).unwrap();
            }
            writeln!(src, "    kestrow_codegen::{}!({});", code_macro, path).unwrap();
        }
        writeln!(src, "}}").unwrap();
    }
    (src, starts)
}

/// The workspace's target directory, found from the running test binary
/// (target/<profile>/deps/<test>).
fn target_dir() -> PathBuf {
    let exe = std::env::current_exe().expect("current_exe");
    exe.ancestors()
        .nth(3)
        .map(Path::to_path_buf)
        .unwrap_or_else(|| Path::new(env!("CARGO_MANIFEST_DIR")).join("target"))
}

/// Writes `contents` unless the file already holds exactly that, so an unchanged
/// fixture stays fresh for cargo.
pub fn write_if_changed(path: &Path, contents: &str) {
    if fs::read_to_string(path).ok().as_deref() != Some(contents) {
        fs::create_dir_all(path.parent().unwrap()).unwrap();
        fs::write(path, contents)
            .unwrap_or_else(|e| panic!("cannot write {}: {}", path.display(), e));
    }
}

fn manifest(output: Output) -> String {
    fixture_manifest(
        &format!("corpus-{}", output.label()),
        "[lib]\npath = \"src/lib.rs\"",
    )
}

/// The manifest of a fixture package `name` with the target table `target`, depending
/// on the macro crate and the runtime, in a workspace of its own.
pub fn fixture_manifest(name: &str, target: &str) -> String {
    let root = Path::new(env!("CARGO_MANIFEST_DIR"));
    let dep =
        |name: &str, dir: &Path| format!("{} = {{ path = {:?} }}\n", name, dir.to_str().unwrap());
    let mut toml = format!(
        "[package]\nname = \"{}\"\nversion = \"0.0.0\"\nedition = \"2021\"\npublish = false\n\n\
         {}\n\n[dependencies]\n",
        name, target
    );
    toml += &dep("kestrow-codegen", root);
    for runtime in [
        "kestrow-backend",
        "kestrow-client",
        "kestrow-server",
        "bitflags",
    ] {
        toml += &dep(runtime, &root.join("runtime").join(runtime));
    }
    toml += "\n[workspace]\n";
    toml
}

/// Runs cargo `args` offline in the fixture package at `crate_dir`, with the fixtures'
/// shared target directory and short diagnostics, free of the outer build's settings.
pub fn fixture_cargo(crate_dir: &Path, args: &[&str]) -> std::process::Output {
    let cargo = std::env::var("CARGO").unwrap_or_else(|_| "cargo".to_string());
    Command::new(cargo)
        .current_dir(crate_dir)
        .args(args)
        .args(["--offline", "--message-format=short", "--color=never"])
        .arg("--target-dir")
        .arg(fixtures_target())
        .env_remove("CARGO_TARGET_DIR")
        .env_remove("RUSTFLAGS")
        .env_remove("CARGO_ENCODED_RUSTFLAGS")
        .output()
        .expect("cannot run cargo")
}

/// Where the fixture packages live.
pub fn fixtures_dir() -> PathBuf {
    target_dir().join("kestrow-corpus")
}

/// The target directory that the fixture packages share.
pub fn fixtures_target() -> PathBuf {
    fixtures_dir().join("target")
}

pub struct CheckReport {
    pub files: usize,
    pub success: bool,
    /// Diagnostics of level error, as cargo printed them (short form).
    pub errors: Vec<String>,
    /// Warnings in the fixture crate, counted by message.
    pub warnings: BTreeMap<String, usize>,
    pub elapsed: Duration,
    /// The whole output of cargo, for failures.
    pub log: String,
}

impl CheckReport {
    pub fn warning_count(&self) -> usize {
        self.warnings.values().sum()
    }

    pub fn summary(&self) -> String {
        let mut s = format!(
            "{} files, {} errors, {} warnings, cargo check {:.1}s",
            self.files,
            self.errors.len(),
            self.warning_count(),
            self.elapsed.as_secs_f64()
        );
        for (message, count) in &self.warnings {
            write!(s, "\n  {:5} × {}", count, message).unwrap();
        }
        s
    }
}

/// A diagnostic message with its `quoted` names elided, so that one lint counts once.
fn without_names(message: &str) -> String {
    let mut out = String::new();
    for (i, part) in message.split('`').enumerate() {
        out.push_str(if i % 2 == 1 { "`…`" } else { part });
    }
    out
}

/// Writes the fixture crate for `output` over `paths` and runs `cargo check` on it.
pub fn check(output: Output, paths: &[PathBuf]) -> CheckReport {
    let files = load(paths);
    let (source, starts) = fixture_source(output, &files);
    let crate_dir = fixtures_dir().join(output.label());
    write_if_changed(&crate_dir.join("Cargo.toml"), &manifest(output));
    write_if_changed(&crate_dir.join("src/lib.rs"), &source);

    let started = Instant::now();
    let out = fixture_cargo(&crate_dir, &["check", "--lib"]);
    let elapsed = started.elapsed();
    let log = String::from_utf8_lossy(&out.stderr).into_owned();

    let file_at = |line: usize| {
        starts
            .iter()
            .rev()
            .find(|(start, _)| *start <= line)
            .map_or("?", |(_, f)| f.as_str())
    };
    let mut errors = Vec::new();
    let mut warnings = BTreeMap::new();
    for line in log.lines() {
        let Some(rest) = line.strip_prefix("src/lib.rs:") else {
            if line.starts_with("error") && !line.starts_with("error: could not compile") {
                errors.push(line.to_string());
            }
            continue;
        };
        let line_no: usize = rest
            .split(':')
            .next()
            .and_then(|n| n.parse().ok())
            .unwrap_or(0);
        if let Some(pos) = rest.find(": warning: ") {
            *warnings
                .entry(without_names(&rest[pos + 11..]))
                .or_insert(0) += 1;
        } else if rest.contains(": error") {
            errors.push(format!("{}: {}", file_at(line_no), line));
        }
    }
    CheckReport {
        files: files.len(),
        success: out.status.success(),
        errors,
        warnings,
        elapsed,
        log,
    }
}

/// Runs `check` and fails the test on any error, printing the report.
pub fn assert_compiles(output: Output) {
    let report = check(output, &corpus_files());
    eprintln!("corpus ({}): {}", output.label(), report.summary());
    assert!(
        report.success && report.errors.is_empty(),
        "the corpus does not compile ({}):\n{}\n\n{}",
        output.label(),
        report.errors.join("\n"),
        report.log
    );
}
