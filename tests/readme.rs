//! The README's first build, as a new user makes it: a fresh crate outside the
//! repository for a client and one for a server, with the dependency block, the shell
//! commands and `src/main.rs` taken from the README as they stand. Both build on the
//! first try, and the client lists the globals of the server, of the example compositor
//! and of weston. Beside it, what the
//! README and the crates' manifests promise about licence and examples.

mod support;

use std::collections::BTreeMap;
use std::path::{Path, PathBuf};
use std::process::{Command, Stdio};
use std::time::{Duration, Instant};

use support::{client_command, run, Compositor, Proc, RuntimeDir, Weston};

const ROOT: &str = env!("CARGO_MANIFEST_DIR");

fn readme() -> String {
    std::fs::read_to_string(Path::new(ROOT).join("README.md")).unwrap()
}

/// The README's blocks marked `<!-- SIDE: FILE -->` on the line before their opening
/// fence, by (side, file), with the text between the fences.
fn marked_blocks(text: &str) -> BTreeMap<(String, String), String> {
    let mut blocks = BTreeMap::new();
    let mut lines = text.lines();
    while let Some(line) = lines.next() {
        let Some(mark) = line.strip_prefix("<!-- ").and_then(|l| l.strip_suffix(" -->")) else {
            continue;
        };
        let Some((side, file)) = mark.split_once(": ") else {
            continue;
        };
        let fence = lines.next().unwrap_or_default();
        assert!(fence.starts_with("```"), "no code block after `{}`", line);
        let mut body = String::new();
        for line in lines.by_ref().take_while(|l| *l != "```") {
            body.push_str(line);
            body.push('\n');
        }
        blocks.insert((side.to_string(), file.to_string()), body);
    }
    blocks
}

fn cargo() -> Command {
    let mut cmd = Command::new(std::env::var_os("CARGO").unwrap_or_else(|| "cargo".into()));
    cmd.env_remove("CARGO_TARGET_DIR").env_remove("RUSTFLAGS");
    cmd
}

/// `cargo new` of the package `name` in `dir`, completed from the README's blocks for
/// `name`: the dependency block in place of the empty `[dependencies]`, the shell
/// commands run in the package, `src/main.rs` written.
fn new_package(dir: &Path, name: &str, blocks: &BTreeMap<(String, String), String>) -> PathBuf {
    let block = |file: &str| {
        blocks
            .get(&(name.to_string(), file.to_string()))
            .unwrap_or_else(|| panic!("the README has no block `<!-- {}: {} -->`", name, file))
    };
    let package = dir.join(name);
    let out = run(
        {
            let mut cmd = cargo();
            cmd.args(["new", "--quiet", "--vcs", "none", "--bin"]).arg(&package);
            cmd
        },
        Duration::from_secs(60),
    );
    assert!(out.status.success(), "cargo new: {}", String::from_utf8_lossy(&out.stderr));

    let manifest = package.join("Cargo.toml");
    let text = std::fs::read_to_string(&manifest).unwrap();
    let head = text
        .strip_suffix("[dependencies]\n")
        .unwrap_or_else(|| panic!("cargo new wrote a manifest that does not end in [dependencies]:\n{}", text));
    std::fs::write(&manifest, format!("{}{}", head, block("Cargo.toml"))).unwrap();

    let shell = run(
        {
            let mut cmd = Command::new("bash");
            cmd.args(["-euo", "pipefail", "-c", block("shell")]).current_dir(&package);
            cmd
        },
        Duration::from_secs(60),
    );
    assert!(shell.status.success(), "{}: {}", name, String::from_utf8_lossy(&shell.stderr));
    std::fs::write(package.join("src/main.rs"), block("src/main.rs")).unwrap();
    package
}

/// `cargo build` of a package, without a warning, into a target directory that the two
/// packages share.
fn build(package: &Path) -> PathBuf {
    let target = Path::new(env!("CARGO_TARGET_TMPDIR")).join("readme-target");
    let out = run(
        {
            let mut cmd = cargo();
            cmd.args(["build", "--offline", "--quiet", "--color", "never", "--manifest-path"])
                .arg(package.join("Cargo.toml"))
                .arg("--target-dir")
                .arg(&target);
            cmd
        },
        Duration::from_secs(600),
    );
    let stderr = String::from_utf8_lossy(&out.stderr);
    assert!(out.status.success(), "{} does not build:\n{}", package.display(), stderr);
    assert!(!stderr.contains("warning"), "{} builds with warnings:\n{}", package.display(), stderr);
    let name = package.file_name().unwrap();
    target.join("debug").join(name)
}

#[test]
fn a_fresh_client_and_server_written_from_the_readme_build_and_talk() {
    let blocks = marked_blocks(&readme());
    // The repository sits beside the new packages as `kestrow-codegen`, as the README
    // has it.
    let dir = RuntimeDir::new("readme");
    std::os::unix::fs::symlink(ROOT, dir.0.join("kestrow-codegen")).unwrap();
    let client = build(&new_package(&dir.0, "client", &blocks));
    let server = build(&new_package(&dir.0, "server", &blocks));

    let runtime = RuntimeDir::new("readme-runtime");
    let mut cmd = Command::new(&server);
    cmd.env("XDG_RUNTIME_DIR", &runtime.0).stdout(Stdio::piped()).stderr(Stdio::piped());
    let mut server = Proc::spawn("server", cmd);
    let socket = runtime.0.join("wayland-kettle");
    let end = Instant::now() + Duration::from_secs(20);
    while !socket.exists() {
        assert!(server.child.try_wait().unwrap().is_none(), "the server exited: {}", server.stderr_text());
        assert!(Instant::now() < end, "the server made no socket");
        std::thread::sleep(Duration::from_millis(10));
    }
    let out = run(client_command(&runtime.0, "wayland-kettle", &client), Duration::from_secs(30));
    assert!(out.status.success(), "the client failed: {}", String::from_utf8_lossy(&out.stderr));
    assert_eq!(String::from_utf8_lossy(&out.stdout), "wl_output 4\n");
    assert_eq!(server.stderr_text(), "");

    // Against a compositor with xdg-shell, the example one.
    let compositor = Compositor::start(&[]);
    let out = run(compositor.client(&client), Duration::from_secs(30));
    assert!(out.status.success(), "the client failed: {}", String::from_utf8_lossy(&out.stderr));
    let globals = String::from_utf8_lossy(&out.stdout);
    assert!(globals.lines().any(|l| l == "xdg_wm_base 5"), "{}", globals);

    // And against weston.
    let weston = Weston::start("readme");
    let out = run(weston.client(&client), Duration::from_secs(30));
    assert!(out.status.success(), "the client failed on weston: {}", String::from_utf8_lossy(&out.stderr));
    let globals = String::from_utf8_lossy(&out.stdout);
    assert!(globals.lines().any(|l| l.starts_with("xdg_wm_base ")), "{}", globals);
}

/// Every package of the workspace carries the licence of the LICENSE file and a
/// description; every example is in the README with the command that runs it.
#[test]
fn packages_have_licence_and_description_and_the_readme_lists_the_examples() {
    let licence = std::fs::read_to_string(Path::new(ROOT).join("LICENSE")).unwrap();
    assert!(licence.starts_with("MIT License\n"));
    let mut manifests = vec![PathBuf::from(ROOT).join("Cargo.toml")];
    for entry in std::fs::read_dir(Path::new(ROOT).join("runtime")).unwrap() {
        let manifest = entry.unwrap().path().join("Cargo.toml");
        if manifest.exists() {
            manifests.push(manifest);
        }
    }
    assert!(manifests.len() >= 5, "{:?}", manifests);
    for manifest in &manifests {
        let text = std::fs::read_to_string(manifest).unwrap();
        let package = text.split("\n[").next().unwrap();
        assert!(package.contains("\nlicense = \"MIT\"\n"), "{}", manifest.display());
        assert!(package.contains("\ndescription = \""), "{}", manifest.display());
    }

    let readme = readme();
    for entry in std::fs::read_dir(Path::new(ROOT).join("examples")).unwrap() {
        let path = entry.unwrap().path();
        let name = path.file_stem().unwrap().to_str().unwrap();
        assert!(readme.contains(&format!("- `{}`: ", name)), "the README does not describe {}", name);
        assert!(
            readme.contains(&format!("`cargo run --example {}", name))
                || readme.contains(&format!("&& cargo run --example {}`", name)),
            "the README does not say how to run {}",
            name
        );
    }
}
