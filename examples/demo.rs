//! The main job, needing no compositor on the machine: starts the example
//! `compositor` on a private socket, runs the example client `simple_window`
//! against it, and tells what happened between them.
//!
//! Usage: demo [--frames N]   (build the examples first: cargo build --examples)

use std::io::Read;
use std::os::unix::fs::PermissionsExt;
use std::path::{Path, PathBuf};
use std::process::{Child, Command, ExitCode, ExitStatus, Stdio};
use std::thread::JoinHandle;
use std::time::{Duration, Instant};

/// A child whose piped output is read while it runs (so that a full pipe cannot stall
/// it), ended by its pid if it is still running when dropped.
struct Running {
    child: Child,
    stdout: Option<JoinHandle<String>>,
    stderr: Option<JoinHandle<String>>,
}

fn drain<R: Read + Send + 'static>(pipe: Option<R>) -> Option<JoinHandle<String>> {
    let mut pipe = pipe?;
    Some(std::thread::spawn(move || {
        let mut bytes = Vec::new();
        let _ = pipe.read_to_end(&mut bytes);
        String::from_utf8_lossy(&bytes).into_owned()
    }))
}

impl Running {
    fn start(what: &str, cmd: &mut Command) -> Result<Running, String> {
        let mut child = cmd.spawn().map_err(|e| format!("cannot start {}: {}", what, e))?;
        let stdout = drain(child.stdout.take());
        let stderr = drain(child.stderr.take());
        Ok(Running { child, stdout, stderr })
    }

    fn exited(&mut self) -> bool {
        !matches!(self.child.try_wait(), Ok(None))
    }

    /// Waits for the child to exit, at most `limit`; past it, ends the child by its pid
    /// and gives `None`.
    fn wait_for(&mut self, limit: Duration) -> Option<ExitStatus> {
        let end = Instant::now() + limit;
        loop {
            if let Some(status) = self.child.try_wait().ok().flatten() {
                return Some(status);
            }
            if Instant::now() > end {
                let _ = self.child.kill();
                let _ = self.child.wait();
                return None;
            }
            std::thread::sleep(Duration::from_millis(10));
        }
    }

    /// What the child wrote on stdout and stderr; call once it has ended.
    fn output(&mut self) -> (String, String) {
        let text = |h: Option<JoinHandle<String>>| h.and_then(|h| h.join().ok()).unwrap_or_default();
        (text(self.stdout.take()), text(self.stderr.take()))
    }
}

impl Drop for Running {
    fn drop(&mut self) {
        if let Ok(None) = self.child.try_wait() {
            let _ = self.child.kill();
        }
        let _ = self.child.wait();
    }
}

/// A private runtime directory, removed on drop.
struct RuntimeDir(PathBuf);

impl Drop for RuntimeDir {
    fn drop(&mut self) {
        let _ = std::fs::remove_dir_all(&self.0);
    }
}

fn main() -> ExitCode {
    match run() {
        Ok(true) => ExitCode::SUCCESS,
        Ok(false) => ExitCode::FAILURE,
        Err(message) => {
            // Everything started is ended by now: `run` dropped it on the way out.
            eprintln!("demo: {}", message);
            ExitCode::FAILURE
        }
    }
}

fn frames_from_args() -> Result<String, String> {
    let mut frames = "60".to_string();
    let mut args = std::env::args().skip(1);
    while let Some(arg) = args.next() {
        match arg.as_str() {
            "--frames" => frames = args.next().ok_or("--frames needs a number")?,
            _ => return Err("usage: demo [--frames N]".into()),
        }
    }
    Ok(frames)
}

/// Runs both programs and prints the account; gives whether both exited cleanly.
fn run() -> Result<bool, String> {
    let frames = frames_from_args()?;
    // The other examples are built next to this one.
    let exe = std::env::current_exe().map_err(|e| format!("cannot find this program: {}", e))?;
    let here = exe.parent().unwrap_or(Path::new("."));
    let program = |name: &str| -> Result<PathBuf, String> {
        let p = here.join(name);
        match p.exists() {
            true => Ok(p),
            false => Err(format!("{} is not built; run `cargo build --examples` first", p.display())),
        }
    };
    let compositor = program("compositor")?;
    let client = program("simple_window")?;

    let dir = RuntimeDir(std::env::temp_dir().join(format!("kestrow-demo-{}", std::process::id())));
    let _ = std::fs::remove_dir_all(&dir.0);
    std::fs::create_dir_all(&dir.0).map_err(|e| format!("cannot create {}: {}", dir.0.display(), e))?;
    std::fs::set_permissions(&dir.0, std::fs::Permissions::from_mode(0o700))
        .map_err(|e| format!("cannot make {} private: {}", dir.0.display(), e))?;
    let socket = "kestrow-demo";

    println!("kestrow demo: a compositor and a client, both on generated bindings");
    let mut server = Running::start(
        "the compositor",
        Command::new(&compositor)
            .args(["--socket", socket, "--exit-after-client"])
            .env("XDG_RUNTIME_DIR", &dir.0)
            .stdout(Stdio::piped())
            .stderr(Stdio::piped()),
    )?;
    let path = dir.0.join(socket);
    let end = Instant::now() + Duration::from_secs(10);
    while !path.exists() {
        if Instant::now() > end || server.exited() {
            return Err(format!("the compositor did not open {}", path.display()));
        }
        std::thread::sleep(Duration::from_millis(10));
    }
    println!("  compositor listening on {}", path.display());

    println!("  starting simple_window --frames {}", frames);
    let mut window = Running::start(
        "simple_window",
        Command::new(&client)
            .args(["--frames", &frames, "--list-globals"])
            .env("XDG_RUNTIME_DIR", &dir.0)
            .env("WAYLAND_DISPLAY", socket)
            .stdout(Stdio::piped())
            .stderr(Stdio::piped()),
    )?;
    // Frames come at 60 Hz: twice the time they need, and some to start and end.
    let frame_count: u64 = frames.parse().unwrap_or(0);
    let window_status = window.wait_for(Duration::from_secs(30 + frame_count / 30));
    let (window_out, window_err) = window.output();
    let server_status = server.wait_for(Duration::from_secs(10));
    let (log, server_err) = server.output();

    account(&log, &window_out);
    let said: Vec<&str> = window_out.lines().filter(|l| !l.starts_with("global ")).chain(window_err.lines()).collect();
    if !said.is_empty() {
        println!("  simple_window said:");
        for line in said {
            println!("    {}", line);
        }
    }
    if !server_err.trim().is_empty() {
        println!("  the compositor said:");
        for line in server_err.lines() {
            println!("    {}", line);
        }
    }
    let describe = |s: Option<ExitStatus>| match s {
        Some(s) if s.success() => "exited cleanly".to_string(),
        Some(s) => format!("failed ({})", s),
        None => "did not finish and was stopped".to_string(),
    };
    println!("  simple_window {}; compositor {}", describe(window_status), describe(server_status));
    Ok(window_status.is_some_and(|s| s.success()) && server_status.is_some_and(|s| s.success()))
}

/// What the compositor's log and the client's global list tell: globals, the configure
/// and the ping, the frames, and protocol errors.
fn account(log: &str, window_out: &str) {
    let list = |items: Vec<&str>| if items.is_empty() { "none".to_string() } else { items.join(", ") };
    let seen: Vec<&str> = window_out.lines().filter_map(|l| l.strip_prefix("global ")).collect();
    println!("  globals the client saw: {}", list(seen));
    let bound: Vec<&str> = log.lines().filter_map(|l| l.split_once(" bound ").map(|(_, g)| g)).collect();
    println!("  globals the client bound: {}", list(bound));

    let words = |prefix: &str| -> Vec<Vec<&str>> {
        log.lines().filter(|l| l.starts_with(prefix)).map(|l| l.split_whitespace().skip(1).collect()).collect()
    };
    let acked = words("ack_configure ");
    for c in words("configure ") {
        // configure SERIAL SURFACE WxH STATES...
        let (serial, size, states) = (c[0], c[2], c[3..].join(" "));
        let size = if size == "0x0" { "no size imposed (the client chooses)".to_string() } else { format!("size {}", size) };
        let answer = if acked.iter().any(|a| a[0] == serial) { "acked" } else { "not acked" };
        println!("  configure {}: {}, states {}; {} by the client", serial, size, states, answer);
    }
    let pongs = words("pong ");
    for p in words("ping ") {
        let answer = if pongs.iter().any(|q| q[0] == p[0]) { "answered" } else { "not answered" };
        println!("  ping {}: {}", p[0], answer);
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
}
