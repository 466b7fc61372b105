//! The main job, needing no compositor on the machine: starts the example
//! `compositor` on a private socket, runs the example client `simple_window`
//! against it, and tells what happened between them.
//!
//! Usage: demo [--frames N]   (build the examples first: cargo build --examples)

use std::io::Read;
use std::os::unix::fs::PermissionsExt;
use std::path::PathBuf;
use std::process::{Child, Command, ExitStatus, Stdio};
use std::time::{Duration, Instant};

/// A child ended by its pid if it is still running when dropped.
struct Running(Child);

impl Drop for Running {
    fn drop(&mut self) {
        if let Ok(None) = self.0.try_wait() {
            let _ = self.0.kill();
        }
        let _ = self.0.wait();
    }
}

impl Running {
    /// Waits for the child to exit, at most `limit`; past it, ends the child by its pid
    /// and gives `None`.
    fn wait_for(&mut self, limit: Duration) -> Option<ExitStatus> {
        let end = Instant::now() + limit;
        loop {
            if let Some(status) = self.0.try_wait().ok().flatten() {
                return Some(status);
            }
            if Instant::now() > end {
                let _ = self.0.kill();
                let _ = self.0.wait();
                return None;
            }
            std::thread::sleep(Duration::from_millis(10));
        }
    }

    fn output(&mut self) -> String {
        let mut text = String::new();
        if let Some(mut out) = self.0.stdout.take() {
            let _ = out.read_to_string(&mut text);
        }
        if let Some(mut err) = self.0.stderr.take() {
            let _ = err.read_to_string(&mut text);
        }
        text
    }
}

fn fail(message: String) -> ! {
    eprintln!("demo: {}", message);
    std::process::exit(1);
}

fn main() {
    let mut frames = "60".to_string();
    let mut args = std::env::args().skip(1);
    while let Some(arg) = args.next() {
        match arg.as_str() {
            "--frames" => frames = args.next().unwrap_or_else(|| fail("--frames needs a number".into())),
            _ => {
                eprintln!("usage: demo [--frames N]");
                std::process::exit(2);
            }
        }
    }

    // The other examples are built next to this one.
    let here = std::env::current_exe().unwrap().parent().unwrap().to_path_buf();
    let program = |name: &str| -> PathBuf {
        let p = here.join(name);
        if !p.exists() {
            fail(format!("{} is not built; run `cargo build --examples` first", p.display()));
        }
        p
    };
    let compositor = program("compositor");
    let client = program("simple_window");

    let dir = std::env::temp_dir().join(format!("kestrow-demo-{}", std::process::id()));
    let _ = std::fs::remove_dir_all(&dir);
    std::fs::create_dir_all(&dir).unwrap_or_else(|e| fail(format!("cannot create {}: {}", dir.display(), e)));
    std::fs::set_permissions(&dir, std::fs::Permissions::from_mode(0o700)).unwrap();
    let socket = "kestrow-demo";

    println!("kestrow demo: a compositor and a client, both on generated bindings");
    let mut server = Running(
        Command::new(&compositor)
            .args(["--socket", socket, "--exit-after-client"])
            .env("XDG_RUNTIME_DIR", &dir)
            .stdout(Stdio::piped())
            .spawn()
            .unwrap_or_else(|e| fail(format!("cannot start the compositor: {}", e))),
    );
    let path = dir.join(socket);
    let end = Instant::now() + Duration::from_secs(10);
    while !path.exists() {
        if Instant::now() > end || server.0.try_wait().ok().flatten().is_some() {
            // `fail` exits at once, without dropping what is in scope.
            drop(server);
            fail(format!("the compositor did not open {}", path.display()));
        }
        std::thread::sleep(Duration::from_millis(10));
    }
    println!("  compositor listening on {}", path.display());

    println!("  starting simple_window --frames {}", frames);
    let started = Command::new(&client)
        .args(["--frames", &frames])
        .env("XDG_RUNTIME_DIR", &dir)
        .env("WAYLAND_DISPLAY", socket)
        .stdout(Stdio::piped())
        .stderr(Stdio::piped())
        .spawn();
    let mut window = match started {
        Ok(child) => Running(child),
        Err(e) => {
            drop(server);
            fail(format!("cannot start simple_window: {}", e))
        }
    };
    let window_status = window.wait_for(Duration::from_secs(60));
    let window_text = window.output();
    let server_status = server.wait_for(Duration::from_secs(10));
    let log = server.output();
    let _ = std::fs::remove_dir_all(&dir);

    // The compositor's log, one line per event worth telling.
    let bound: Vec<&str> = log.lines().filter_map(|l| l.split_once(" bound ").map(|(_, g)| g)).collect();
    println!("  globals the client bound: {}", if bound.is_empty() { "none".into() } else { bound.join(", ") });
    for line in log.lines().filter(|l| l.starts_with("configure ")) {
        let parts: Vec<&str> = line.split_whitespace().collect();
        println!("  configure sent: serial {}, size {} (0x0: the client chooses), states {}", parts[1], parts[3], parts[4..].join(" "));
    }
    let frame_lines: Vec<&str> = log.lines().filter(|l| l.starts_with("frame ")).collect();
    match (frame_lines.first(), frame_lines.last()) {
        (Some(first), Some(last)) => {
            println!("  frames presented: {}", frame_lines.len());
            println!("    first: {}", first);
            println!("    last:  {}", last);
        }
        _ => println!("  frames presented: none"),
    }
    for line in log.lines().filter(|l| l.contains("protocol error")) {
        println!("  {}", line);
    }
    if !window_text.trim().is_empty() {
        println!("  simple_window said:");
        for line in window_text.lines() {
            println!("    {}", line);
        }
    }
    let describe = |s: Option<ExitStatus>| match s {
        Some(s) if s.success() => "exited cleanly".to_string(),
        Some(s) => format!("failed ({})", s),
        None => "did not finish and was stopped".to_string(),
    };
    println!("  simple_window {}; compositor {}", describe(window_status), describe(server_status));
    let ok = window_status.map_or(false, |s| s.success()) && server_status.map_or(false, |s| s.success());
    std::process::exit(if ok { 0 } else { 1 });
}
