//! Support shared by the integration tests: fresh runtime directories and temporary
//! files, processes (compositors, the examples, real clients) that are ended by pid, and
//! a client that writes raw wire bytes.

#![allow(dead_code)]

use std::ffi::OsStr;
use std::fs::File;
use std::io::{Read, Write};
use std::os::unix::fs::PermissionsExt;
use std::os::unix::net::UnixStream;
use std::path::{Path, PathBuf};
use std::process::{Child, Command, Output, Stdio};
use std::sync::atomic::{AtomicUsize, Ordering};
use std::sync::OnceLock;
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
pub struct Proc {
    pub child: Child,
    pub name: String,
}

impl Proc {
    pub fn spawn(name: &str, mut cmd: Command) -> Proc {
        let child = cmd.spawn().unwrap_or_else(|e| panic!("cannot start {}: {}", name, e));
        Proc { child, name: name.to_string() }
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

    /// Everything the process wrote on its piped stdout, after it ended.
    pub fn stdout_text(&mut self) -> String {
        let mut s = String::new();
        if let Some(mut out) = self.child.stdout.take() {
            let _ = out.read_to_string(&mut s);
        }
        s
    }

    pub fn stderr_text(&mut self) -> String {
        let mut s = String::new();
        if let Some(mut err) = self.child.stderr.take() {
            let _ = err.read_to_string(&mut s);
        }
        s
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
    // Both pipes are read while the process runs, so that a full pipe cannot stall it.
    let stdout = read_in_background(proc.child.stdout.take());
    let stderr = read_in_background(proc.child.stderr.take());
    let Some(status) = proc.wait_for(limit) else {
        let _ = proc.child.kill();
        let _ = proc.child.wait();
        let stderr = String::from_utf8_lossy(&stderr.join().unwrap()).into_owned();
        panic!("{} did not finish in {:?}; stderr:\n{}", name, limit, stderr);
    };
    Output { status, stdout: stdout.join().unwrap(), stderr: stderr.join().unwrap() }
}

fn read_in_background<R: Read + Send + 'static>(pipe: Option<R>) -> JoinHandle<Vec<u8>> {
    let mut pipe = pipe.expect("the pipe is set up");
    std::thread::spawn(move || {
        let mut bytes = Vec::new();
        let _ = pipe.read_to_end(&mut bytes);
        bytes
    })
}

/// Path of an example binary of this package. The examples are built (brought up to
/// date) once per test binary, in the profile of the tests.
pub fn example(name: &str) -> PathBuf {
    // Test binaries live in target/<profile>/deps; examples in target/<profile>/examples.
    let exe = std::env::current_exe().unwrap();
    let profile_dir = exe.parent().unwrap().parent().unwrap().to_path_buf();
    static BUILT: OnceLock<()> = OnceLock::new();
    BUILT.get_or_init(|| {
        let cargo = std::env::var_os("CARGO").unwrap_or_else(|| "cargo".into());
        let mut cmd = Command::new(cargo);
        cmd.args(["build", "--quiet", "--examples"]).current_dir(env!("CARGO_MANIFEST_DIR"));
        if profile_dir.file_name().map_or(false, |n| n == "release") {
            cmd.arg("--release");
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
        let dir = RuntimeDir::new("compositor");
        let socket = "wayland-test".to_string();
        let mut cmd = Command::new(example("compositor"));
        cmd.arg("--socket").arg(&socket).args(extra).env("XDG_RUNTIME_DIR", &dir.0).stdout(Stdio::piped());
        let proc = Proc::spawn("compositor", cmd);
        let path = dir.0.join(&socket);
        let end = Instant::now() + Duration::from_secs(20);
        while !path.exists() {
            assert!(Instant::now() < end, "the compositor did not create {}", path.display());
            std::thread::sleep(Duration::from_millis(10));
        }
        Compositor { proc, dir, socket }
    }

    pub fn socket_path(&self) -> PathBuf {
        self.dir.0.join(&self.socket)
    }

    /// A command for a client of this compositor.
    pub fn client(&self, program: impl AsRef<OsStr>) -> Command {
        client_command(&self.dir.0, &self.socket, program)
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
        while b.len() % 4 != 0 {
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

    /// Next message, or None once the server closed the connection.
    pub fn next(&mut self) -> Option<Msg> {
        loop {
            if self.buf.len() >= 8 {
                let word = u32::from_ne_bytes(self.buf[4..8].try_into().unwrap());
                let size = (word >> 16) as usize;
                assert!(size >= 8, "server sent a message of size {}", size);
                if self.buf.len() >= size {
                    let sender = u32::from_ne_bytes(self.buf[0..4].try_into().unwrap());
                    let body = self.buf[8..size].to_vec();
                    self.buf.drain(..size);
                    let msg = Msg { sender, opcode: (word & 0xffff) as u16, body };
                    self.received.push(msg.clone());
                    return Some(msg);
                }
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
                let version = m.word(2 + (len + 3) / 4);
                (m.word(0), m.string(1), version)
            })
            .collect()
    }
}
