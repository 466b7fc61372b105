//! The listening socket `$XDG_RUNTIME_DIR/NAME`, guarded by the lock file `NAME.lock`.

use std::fs::{self, File, OpenOptions};
use std::io;
use std::os::unix::fs::OpenOptionsExt;
use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd, OwnedFd, RawFd};
use std::os::unix::net::{UnixListener, UnixStream};
use std::path::{Path, PathBuf};
use std::sync::Mutex;

use crate::sys;

/// Descriptors held back from accepting, for the clients already connected: when the
/// process runs out, they are let go, so that the descriptors those clients send with
/// their requests can still be received.
const RESERVE: usize = crate::wire::MAX_PENDING_FDS;

/// A socket that clients connect to. While it exists its lock file is held, so a
/// second server cannot take the name; a socket left behind by a server that died
/// (its lock no longer held) is replaced.
pub struct ListeningSocket {
    listener: UnixListener,
    socket_path: PathBuf,
    lock_path: PathBuf,
    _lock: File,
    /// Empty while the process is out of descriptors.
    reserve: Mutex<Vec<OwnedFd>>,
}

/// `RESERVE` descriptors (of /dev/null), or the error that stopped taking them.
fn take_reserve() -> io::Result<Vec<OwnedFd>> {
    let first = OwnedFd::from(File::open("/dev/null")?);
    let mut reserve = Vec::with_capacity(RESERVE);
    for _ in 1..RESERVE {
        reserve.push(first.try_clone()?);
    }
    reserve.push(first);
    Ok(reserve)
}

fn out_of_descriptors(e: &io::Error) -> bool {
    matches!(e.raw_os_error(), Some(sys::EMFILE | sys::ENFILE))
}

impl ListeningSocket {
    /// Binds `$XDG_RUNTIME_DIR/name`.
    pub fn bind(name: &str) -> io::Result<ListeningSocket> {
        let dir = std::env::var_os("XDG_RUNTIME_DIR")
            .ok_or_else(|| io::Error::new(io::ErrorKind::NotFound, "XDG_RUNTIME_DIR is not set"))?;
        Self::bind_in(Path::new(&dir), name)
    }

    /// Binds `dir/name`.
    pub fn bind_in(dir: &Path, name: &str) -> io::Result<ListeningSocket> {
        if name.is_empty() || name.contains('/') {
            return Err(io::Error::new(io::ErrorKind::InvalidInput, "a socket name is one path component"));
        }
        let socket_path = dir.join(name);
        let lock_path = dir.join(format!("{}.lock", name));
        let lock = OpenOptions::new().create(true).truncate(false).read(true).write(true).mode(0o660).open(&lock_path)?;
        if !sys::try_lock(lock.as_raw_fd())? {
            return Err(io::Error::new(
                io::ErrorKind::AddrInUse,
                format!("{} is in use by a running server", socket_path.display()),
            ));
        }
        // We hold the lock: whatever socket is there belongs to a server that is gone.
        match fs::remove_file(&socket_path) {
            Ok(()) => {}
            Err(e) if e.kind() == io::ErrorKind::NotFound => {}
            Err(e) => return Err(e),
        }
        let listener = UnixListener::bind(&socket_path)?;
        listener.set_nonblocking(true)?;
        let reserve = Mutex::new(take_reserve()?);
        Ok(ListeningSocket { listener, socket_path, lock_path, _lock: lock, reserve })
    }

    /// A client waiting to connect, if any. Fails with `EMFILE` (or `ENFILE`) when the
    /// process is out of descriptors: a number of them is kept back from clients still
    /// to come, and let go for the connected clients' use when accepting runs out; they
    /// are taken back before the next client is accepted, and until they can be, every
    /// call fails so. A server stops calling for a while then, or until a client leaves.
    pub fn accept(&self) -> io::Result<Option<UnixStream>> {
        let mut reserve = self.reserve.lock().unwrap_or_else(|e| e.into_inner());
        if reserve.is_empty() {
            *reserve = take_reserve()?;
        }
        match self.listener.accept() {
            Ok((stream, _)) => Ok(Some(stream)),
            Err(e) if e.kind() == io::ErrorKind::WouldBlock => Ok(None),
            Err(e) => {
                if out_of_descriptors(&e) {
                    reserve.clear();
                }
                Err(e)
            }
        }
    }

    /// Where the socket is.
    pub fn path(&self) -> &Path {
        &self.socket_path
    }
}

impl AsRawFd for ListeningSocket {
    fn as_raw_fd(&self) -> RawFd {
        self.listener.as_raw_fd()
    }
}

/// Readable when a client is waiting to be accepted: poll it beside the display's
/// descriptor, or give the socket to [`crate::Display::add_listener`].
impl AsFd for ListeningSocket {
    fn as_fd(&self) -> BorrowedFd<'_> {
        self.listener.as_fd()
    }
}

impl Drop for ListeningSocket {
    fn drop(&mut self) {
        let _ = fs::remove_file(&self.socket_path);
        let _ = fs::remove_file(&self.lock_path);
    }
}
