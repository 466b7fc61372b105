//! Support shared by the integration tests: fresh runtime directories and temporary
//! files, processes (compositors, the examples, real clients) that are ended by pid, and
//! a client that writes raw wire bytes.

#![allow(dead_code)]

use std::ffi::OsStr;
use std::fs::File;
use std::io::{Read, Write};
use std::os::unix::fs::PermissionsExt;
use std::os::unix::io::{AsRawFd, RawFd};
use std::os::unix::net::UnixStream;
use std::path::{Path, PathBuf};
use std::process::{Child, Command, Output, Stdio};
use std::sync::atomic::{AtomicUsize, Ordering};
use std::sync::{Arc, Mutex, OnceLock};
use std::thread::JoinHandle;
use std::time::{Duration, Instant};

static COUNT: AtomicUsize = AtomicUsize::new(0);

/// A path in the temporary directory that no other test of any process uses.
fn unique_temp_path(tag: &str) -> PathBuf {
    let n = COUNT.fetch_add(1, Ordering::SeqCst);
    std::env::temp_dir().join(format!("kestrow-{}-{}-{}", tag, std::process::id(), n))
}

/// A new empty file, open for reading and writing, already unlinked.
pub fn temp_file(tag: &str) -> File {
    let path = unique_temp_path(tag);
    let file = File::options().read(true).write(true).create(true).truncate(true).open(&path).unwrap();
    std::fs::remove_file(&path).unwrap();
    file
}

/// A fresh runtime directory of mode 0700, removed on drop.
pub struct RuntimeDir(pub PathBuf);

impl RuntimeDir {
    pub fn new(tag: &str) -> RuntimeDir {
        let dir = unique_temp_path(tag);
        let _ = std::fs::remove_dir_all(&dir);
        std::fs::create_dir_all(&dir).unwrap();
        std::fs::set_permissions(&dir, std::fs::Permissions::from_mode(0o700)).unwrap();
        RuntimeDir(dir)
    }
}

impl Drop for RuntimeDir {
    fn drop(&mut self) {
        let _ = std::fs::remove_dir_all(&self.0);
    }
}

/// A child process that is killed (by its pid) when dropped, also when a test fails.
/// Its piped output is read while it runs, so that a full pipe cannot stall it.
pub struct Proc {
    pub child: Child,
    pub name: String,
    stdout: Option<Drain>,
    stderr: Option<Drain>,
}

/// What a reader thread collected from a pipe so far; the thread ends at end of file.
struct Drain {
    bytes: Arc<Mutex<Vec<u8>>>,
    thread: Option<JoinHandle<()>>,
}

impl Drain {
    fn start<R: Read + Send + 'static>(pipe: Option<R>) -> Option<Drain> {
        let mut pipe = pipe?;
        let bytes = Arc::new(Mutex::new(Vec::new()));
        let sink = bytes.clone();
        let thread = std::thread::spawn(move || {
            let mut chunk = [0u8; 4096];
            loop {
                match pipe.read(&mut chunk) {
                    Ok(0) => break,
                    Ok(n) => sink.lock().unwrap().extend_from_slice(&chunk[..n]),
                    Err(e) if e.kind() == std::io::ErrorKind::Interrupted => {}
                    Err(_) => break,
                }
            }
        });
        Some(Drain { bytes, thread: Some(thread) })
    }

    /// Everything, once the writer is gone (`finished`); what came so far otherwise.
    fn take(&mut self, finished: bool) -> Vec<u8> {
        if finished {
            if let Some(t) = self.thread.take() {
                let _ = t.join();
            }
        }
        self.bytes.lock().unwrap().clone()
    }
}

impl Proc {
    pub fn spawn(name: &str, mut cmd: Command) -> Proc {
        let child = cmd.spawn().unwrap_or_else(|e| panic!("cannot start {}: {}", name, e));
        Proc::adopt(name, child)
    }

    /// Takes charge of a child started elsewhere: its piped output is drained from now on.
    pub fn adopt(name: &str, mut child: Child) -> Proc {
        let stdout = Drain::start(child.stdout.take());
        let stderr = Drain::start(child.stderr.take());
        Proc { child, name: name.to_string(), stdout, stderr }
    }

    /// Waits for the process to exit by itself, at most `limit`.
    pub fn wait_for(&mut self, limit: Duration) -> Option<std::process::ExitStatus> {
        let end = Instant::now() + limit;
        loop {
            if let Some(status) = self.child.try_wait().unwrap() {
                return Some(status);
            }
            if Instant::now() > end {
                return None;
            }
            std::thread::sleep(Duration::from_millis(10));
        }
    }

    /// Sends a signal to the process by its pid.
    pub fn signal(&self, sig: &str) {
        let _ = Command::new("kill").arg(format!("-{}", sig)).arg(self.child.id().to_string()).status();
    }

    /// What the process wrote on a piped stream: all of it once it has ended, what came
    /// so far while it runs.
    fn output(&mut self, stderr: bool) -> Vec<u8> {
        let finished = !matches!(self.child.try_wait(), Ok(None));
        let drain = if stderr { &mut self.stderr } else { &mut self.stdout };
        drain.as_mut().map(|d| d.take(finished)).unwrap_or_default()
    }

    pub fn stdout_text(&mut self) -> String {
        String::from_utf8_lossy(&self.output(false)).into_owned()
    }

    pub fn stderr_text(&mut self) -> String {
        String::from_utf8_lossy(&self.output(true)).into_owned()
    }
}

impl Drop for Proc {
    fn drop(&mut self) {
        if let Ok(None) = self.child.try_wait() {
            let _ = self.child.kill();
        }
        let _ = self.child.wait();
    }
}

/// Runs a command to its end with its output captured, killing it by its pid if it takes
/// longer than `limit`.
pub fn run(mut cmd: Command, limit: Duration) -> Output {
    let name = format!("{:?}", cmd);
    cmd.stdout(Stdio::piped()).stderr(Stdio::piped());
    let mut proc = Proc::spawn(&name, cmd);
    let Some(status) = proc.wait_for(limit) else {
        let _ = proc.child.kill();
        let _ = proc.child.wait();
        panic!("{} did not finish in {:?}; stderr:\n{}", name, limit, proc.stderr_text());
    };
    Output { status, stdout: proc.output(false), stderr: proc.output(true) }
}

/// Path of an example binary of this package. The examples are built (brought up to
/// date) once per test binary, in the profile and with the features of the tests, as
/// `cargo test` built them, so that this build finds nothing to do and the examples that
/// need a feature are there.
pub fn example(name: &str) -> PathBuf {
    // Test binaries live in target/<profile>/deps; examples in target/<profile>/examples.
    let exe = std::env::current_exe().unwrap();
    let profile_dir = exe.parent().unwrap().parent().unwrap().to_path_buf();
    static BUILT: OnceLock<()> = OnceLock::new();
    BUILT.get_or_init(|| {
        let cargo = std::env::var_os("CARGO").unwrap_or_else(|| "cargo".into());
        let mut cmd = Command::new(cargo);
        cmd.args(["build", "--quiet", "--examples"]).current_dir(env!("CARGO_MANIFEST_DIR"));
        if profile_dir.file_name().is_some_and(|n| n == "release") {
            cmd.arg("--release");
        }
        // The examples run on the client backend that the tests run on.
        if cfg!(feature = "system-lib") {
            cmd.args(["--features", "system-lib"]);
        }
        let status = cmd.status().unwrap();
        assert!(status.success(), "building the examples failed");
    });
    profile_dir.join("examples").join(name)
}

/// A command for `program` as a client of the server listening on `dir`/`socket`.
pub fn client_command(dir: &Path, socket: &str, program: impl AsRef<OsStr>) -> Command {
    let mut cmd = Command::new(program);
    cmd.env("XDG_RUNTIME_DIR", dir).env("WAYLAND_DISPLAY", socket).env_remove("WAYLAND_SOCKET");
    cmd
}

/// The example compositor on a socket of its own directory.
pub struct Compositor {
    pub proc: Proc,
    pub dir: RuntimeDir,
    pub socket: String,
}

impl Compositor {
    pub fn start(extra: &[&str]) -> Compositor {
        Compositor::start_with(extra, |_| {})
    }

    /// The compositor allowed at most `limit` open descriptors (RLIMIT_NOFILE).
    pub fn start_with_descriptor_limit(extra: &[&str], limit: u64) -> Compositor {
        #[repr(C)]
        struct RLimit {
            current: u64,
            max: u64,
        }
        extern "C" {
            fn setrlimit(resource: i32, limit: *const RLimit) -> i32;
        }
        const RLIMIT_NOFILE: i32 = 7;
        Compositor::start_with(extra, move |cmd| {
            use std::os::unix::process::CommandExt;
            // SAFETY: setrlimit is async-signal-safe; the closure touches nothing else.
            unsafe {
                cmd.pre_exec(move || {
                    if setrlimit(RLIMIT_NOFILE, &RLimit { current: limit, max: limit }) != 0 {
                        return Err(std::io::Error::last_os_error());
                    }
                    Ok(())
                });
            }
        })
    }

    fn start_with(extra: &[&str], adjust: impl FnOnce(&mut Command)) -> Compositor {
        let dir = RuntimeDir::new("compositor");
        let socket = "wayland-test".to_string();
        let mut cmd = Command::new(example("compositor"));
        cmd.arg("--socket").arg(&socket).args(extra).env("XDG_RUNTIME_DIR", &dir.0).stdout(Stdio::piped());
        adjust(&mut cmd);
        let mut proc = Proc::spawn("compositor", cmd);
        let path = dir.0.join(&socket);
        let end = Instant::now() + Duration::from_secs(20);
        while !path.exists() {
            if let Some(status) = proc.child.try_wait().unwrap() {
                panic!("the compositor exited ({}) before creating {}:\n{}", status, path.display(), proc.stdout_text());
            }
            assert!(Instant::now() < end, "the compositor did not create {}:\n{}", path.display(), proc.stdout_text());
            std::thread::sleep(Duration::from_millis(10));
        }
        // The socket's file is there from bind(2), before listen(2): connecting in between
        // is refused. The compositor logs once it listens.
        let mut compositor = Compositor { proc, dir, socket };
        compositor.wait_for_log("listening on ");
        compositor
    }

    /// Waits until the compositor has logged a line containing `text` (at most 20 s).
    pub fn wait_for_log(&mut self, text: &str) {
        let end = Instant::now() + Duration::from_secs(20);
        while !self.proc.stdout_text().contains(text) {
            assert!(Instant::now() < end, "the compositor never logged {:?}:\n{}", text, self.proc.stdout_text());
            std::thread::sleep(Duration::from_millis(10));
        }
    }

    pub fn socket_path(&self) -> PathBuf {
        self.dir.0.join(&self.socket)
    }

    /// A command for a client of this compositor.
    pub fn client(&self, program: impl AsRef<OsStr>) -> Command {
        client_command(&self.dir.0, &self.socket, program)
    }
}

pub const SOCKET: &str = "kestrow-test";

/// weston, headless, on a socket of its own runtime directory.
pub struct Weston {
    pub proc: Proc,
    pub dir: RuntimeDir,
}

impl Weston {
    pub fn start(tag: &str) -> Weston {
        Weston::start_idle_after(tag, 0)
    }

    /// weston that goes idle (stops repainting, so frame callbacks stop) after `seconds`
    /// without input; 0 never.
    pub fn start_idle_after(tag: &str, seconds: u32) -> Weston {
        let dir = RuntimeDir::new(&format!("weston-{}", tag));
        let log = File::create(dir.0.join("weston.log")).unwrap();
        let child = Command::new("weston")
            .env("XDG_RUNTIME_DIR", &dir.0)
            .env_remove("WAYLAND_DISPLAY")
            .env_remove("WAYLAND_SOCKET")
            .env_remove("DISPLAY")
            .args([
                "--backend=headless-backend.so",
                &format!("--socket={}", SOCKET),
                &format!("--idle-time={}", seconds),
            ])
            .stdin(Stdio::null())
            .stdout(log.try_clone().unwrap())
            .stderr(log)
            .spawn()
            .expect("weston must be installed (scripts/setup installs it)");
        let mut weston = Weston {
            proc: Proc::adopt("weston", child),
            dir,
        };
        let deadline = Instant::now() + Duration::from_secs(20);
        while !weston.socket_path().exists() {
            if let Some(status) = weston.proc.child.try_wait().unwrap() {
                panic!(
                    "weston exited with {} before making its socket:\n{}",
                    status,
                    weston.log()
                );
            }
            assert!(
                Instant::now() < deadline,
                "weston made no socket in time:\n{}",
                weston.log()
            );
            std::thread::sleep(Duration::from_millis(20));
        }
        weston
    }

    pub fn socket_path(&self) -> PathBuf {
        self.dir.0.join(SOCKET)
    }

    pub fn log(&self) -> String {
        std::fs::read_to_string(self.dir.0.join("weston.log")).unwrap_or_default()
    }

    /// `program` set up to connect to this weston.
    pub fn client(&self, program: &Path) -> Command {
        client_command(&self.dir.0, SOCKET, program)
    }
}

impl Drop for Weston {
    fn drop(&mut self) {
        // A clean shutdown first, so that weston ends its own helper clients; what is
        // still running after that is killed by its pid when `proc` is dropped.
        self.proc.signal("TERM");
        self.proc.wait_for(Duration::from_secs(5));
    }
}

/// One argument of a hand-encoded message.
pub enum A<'a> {
    U(u32),
    I(i32),
    /// A string, sent with its NUL and length as the protocol wants.
    S(&'a str),
    /// A length word and bytes exactly as given, padded to four bytes.
    Raw(u32, &'a [u8]),
}

/// Encodes one message; `size` overrides the size in the header.
pub fn encode(sender: u32, opcode: u16, args: &[A<'_>], size: Option<u16>) -> Vec<u8> {
    let mut body = Vec::new();
    let pad = |b: &mut Vec<u8>| {
        while !b.len().is_multiple_of(4) {
            b.push(0)
        }
    };
    for a in args {
        match a {
            A::U(v) => body.extend_from_slice(&v.to_ne_bytes()),
            A::I(v) => body.extend_from_slice(&v.to_ne_bytes()),
            A::S(s) => {
                body.extend_from_slice(&(s.len() as u32 + 1).to_ne_bytes());
                body.extend_from_slice(s.as_bytes());
                body.push(0);
                pad(&mut body);
            }
            A::Raw(len, bytes) => {
                body.extend_from_slice(&len.to_ne_bytes());
                body.extend_from_slice(bytes);
                pad(&mut body);
            }
        }
    }
    let size = size.map(u32::from).unwrap_or(8 + body.len() as u32);
    let mut out = Vec::new();
    out.extend_from_slice(&sender.to_ne_bytes());
    out.extend_from_slice(&((size << 16) | opcode as u32).to_ne_bytes());
    out.extend_from_slice(&body);
    out
}

/// A message as received.
#[derive(Debug, Clone)]
pub struct Msg {
    pub sender: u32,
    pub opcode: u16,
    pub body: Vec<u8>,
}

impl Msg {
    pub fn word(&self, i: usize) -> u32 {
        u32::from_ne_bytes(self.body[i * 4..i * 4 + 4].try_into().unwrap())
    }

    /// The string whose length word is word `i`.
    pub fn string(&self, i: usize) -> String {
        let len = self.word(i) as usize;
        let start = i * 4 + 4;
        String::from_utf8_lossy(&self.body[start..start + len.saturating_sub(1)]).into_owned()
    }
}

/// A client that speaks the protocol by hand.
pub struct RawClient {
    pub stream: UnixStream,
    buf: Vec<u8>,
    /// Every message received so far.
    pub received: Vec<Msg>,
}

impl RawClient {
    pub fn connect(path: &Path) -> RawClient {
        RawClient::from_stream(UnixStream::connect(path).unwrap())
    }

    pub fn from_stream(stream: UnixStream) -> RawClient {
        stream.set_read_timeout(Some(Duration::from_secs(10))).unwrap();
        RawClient { stream, buf: Vec::new(), received: Vec::new() }
    }

    pub fn send(&mut self, sender: u32, opcode: u16, args: &[A<'_>]) {
        self.send_bytes(&encode(sender, opcode, args, None));
    }

    pub fn send_bytes(&mut self, bytes: &[u8]) {
        // The server may already have dropped us; tests look at what came back.
        let _ = self.stream.write_all(bytes);
    }

    /// Sends `bytes` with `fds` attached to the first of them.
    pub fn send_with_fds(&mut self, bytes: &[u8], fds: &[RawFd]) {
        let socket = self.stream.as_raw_fd();
        // On failure the peer is gone already, as above.
        if let Ok(n) = kestrow_backend::ffi::send_with_fds(socket, bytes, fds) {
            self.send_bytes(&bytes[n..]);
        }
    }

    /// The next message if it is buffered whole.
    fn buffered(&mut self) -> Option<Msg> {
        if self.buf.len() < 8 {
            return None;
        }
        let word = u32::from_ne_bytes(self.buf[4..8].try_into().unwrap());
        let size = (word >> 16) as usize;
        assert!(size >= 8, "server sent a message of size {}", size);
        if self.buf.len() < size {
            return None;
        }
        let sender = u32::from_ne_bytes(self.buf[0..4].try_into().unwrap());
        let body = self.buf[8..size].to_vec();
        self.buf.drain(..size);
        let msg = Msg { sender, opcode: (word & 0xffff) as u16, body };
        self.received.push(msg.clone());
        Some(msg)
    }

    /// Next message, or None once the server closed the connection.
    pub fn next(&mut self) -> Option<Msg> {
        loop {
            if let Some(msg) = self.buffered() {
                return Some(msg);
            }
            let mut chunk = [0u8; 4096];
            match self.stream.read(&mut chunk) {
                Ok(0) => return None,
                Ok(n) => self.buf.extend_from_slice(&chunk[..n]),
                Err(e) if e.kind() == std::io::ErrorKind::Interrupted => continue,
                Err(e) if e.kind() == std::io::ErrorKind::ConnectionReset => return None,
                Err(e) => panic!("reading from the server: {}", e),
            }
        }
    }

    /// The messages that have arrived by now, without waiting for more.
    pub fn ready(&mut self) -> Vec<Msg> {
        self.stream.set_nonblocking(true).unwrap();
        let mut chunk = [0u8; 4096];
        loop {
            match self.stream.read(&mut chunk) {
                Ok(0) => break,
                Ok(n) => self.buf.extend_from_slice(&chunk[..n]),
                Err(e) if e.kind() == std::io::ErrorKind::Interrupted => continue,
                Err(e) if e.kind() == std::io::ErrorKind::WouldBlock => break,
                Err(e) => panic!("reading from the server: {}", e),
            }
        }
        self.stream.set_nonblocking(false).unwrap();
        std::iter::from_fn(|| self.buffered()).collect()
    }

    /// Sends `wl_display.sync` with `callback` and reads until its `done`; returns
    /// the messages that came before it. Panics if the server hangs up.
    pub fn roundtrip(&mut self, callback: u32) -> Vec<Msg> {
        self.send(1, 0, &[A::U(callback)]);
        self.read_until_done(callback)
    }

    /// Reads until `wl_callback.done` on `callback`; returns the messages before it.
    pub fn read_until_done(&mut self, callback: u32) -> Vec<Msg> {
        let mut seen = Vec::new();
        loop {
            let msg = self.next().expect("the server closed the connection during a roundtrip");
            if msg.sender == callback && msg.opcode == 0 {
                return seen;
            }
            seen.push(msg);
        }
    }

    /// Reads until the server closes the connection; returns the `wl_display.error`
    /// received, as (object id, code, message).
    pub fn expect_error_and_close(&mut self) -> (u32, u32, String) {
        let mut error = None;
        while let Some(msg) = self.next() {
            if msg.sender == 1 && msg.opcode == 0 {
                assert!(error.is_none(), "two errors: {:?} and {:?}", error, msg);
                error = Some((msg.word(0), msg.word(1), msg.string(2)));
            }
        }
        error.expect("the server closed the connection without an error")
    }

    /// The globals announced to registry `registry`: (name, interface, version).
    pub fn globals(&self, registry: u32) -> Vec<(u32, String, u32)> {
        self.received
            .iter()
            .filter(|m| m.sender == registry && m.opcode == 0)
            .map(|m| {
                let len = m.word(1) as usize;
                let version = m.word(2 + len.div_ceil(4));
                (m.word(0), m.string(1), version)
            })
            .collect()
    }
}

/// A small generator of pseudo-random numbers (xorshift64*), so that a seed repeats a run.
pub struct Rng(pub u64);

impl Rng {
    pub fn next(&mut self) -> u64 {
        self.0 ^= self.0 >> 12;
        self.0 ^= self.0 << 25;
        self.0 ^= self.0 >> 27;
        self.0.wrapping_mul(0x2545_f491_4f6c_dd1d)
    }

    /// A number from 0 to `n` - 1 (0 when `n` is 0).
    pub fn below(&mut self, n: usize) -> usize {
        (self.next() % n.max(1) as u64) as usize
    }

    pub fn pick<'a, T>(&mut self, items: &'a [T]) -> &'a T {
        &items[self.below(items.len())]
    }
}
