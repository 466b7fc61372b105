//! What neither std nor the shared backend offers: advisory locks, epoll, an event
//! counter to wake it, and the error numbers of a process or system out of file
//! descriptors.

use std::io;
use std::os::raw::{c_int, c_void};
use std::os::unix::io::{AsRawFd, FromRawFd, OwnedFd, RawFd};

extern "C" {
    fn flock(fd: c_int, operation: c_int) -> c_int;
    fn epoll_create1(flags: c_int) -> c_int;
    fn epoll_ctl(epfd: c_int, op: c_int, fd: c_int, event: *mut EpollEvent) -> c_int;
    fn epoll_wait(epfd: c_int, events: *mut EpollEvent, maxevents: c_int, timeout: c_int) -> c_int;
    fn eventfd(initval: u32, flags: c_int) -> c_int;
    fn read(fd: c_int, buf: *mut c_void, count: usize) -> isize;
    fn write(fd: c_int, buf: *const c_void, count: usize) -> isize;
}

pub(crate) const ENFILE: i32 = 23;
pub(crate) const EMFILE: i32 = 24;

const LOCK_EX: c_int = 2;
const LOCK_NB: c_int = 4;

/// Takes an exclusive advisory lock without waiting; false when another process holds it.
pub(crate) fn try_lock(fd: RawFd) -> io::Result<bool> {
    if unsafe { flock(fd, LOCK_EX | LOCK_NB) } == 0 {
        return Ok(true);
    }
    let e = io::Error::last_os_error();
    if e.kind() == io::ErrorKind::WouldBlock {
        Ok(false)
    } else {
        Err(e)
    }
}

/// The kernel's `struct epoll_event`, packed on x86-64 as the C headers declare it.
#[cfg_attr(target_arch = "x86_64", repr(C, packed))]
#[cfg_attr(not(target_arch = "x86_64"), repr(C))]
#[derive(Clone, Copy)]
struct EpollEvent {
    events: u32,
    data: u64,
}

const EPOLL_CLOEXEC: c_int = 0o2000000;
const EPOLL_CTL_ADD: c_int = 1;
const EPOLL_CTL_DEL: c_int = 2;
const EPOLL_CTL_MOD: c_int = 3;
/// Readable; hang-ups and errors are reported whether asked for or not.
pub(crate) const EPOLLIN: u32 = 0x1;
pub(crate) const EPOLLOUT: u32 = 0x4;
pub(crate) const EPOLLERR: u32 = 0x8;
pub(crate) const EPOLLHUP: u32 = 0x10;
const EFD_CLOEXEC: c_int = 0o2000000;
const EFD_NONBLOCK: c_int = 0o4000;

fn check(ret: c_int) -> io::Result<c_int> {
    if ret < 0 {
        Err(io::Error::last_os_error())
    } else {
        Ok(ret)
    }
}

/// A level-triggered epoll set whose members carry a 64-bit tag.
pub(crate) struct Epoll {
    fd: OwnedFd,
}

impl Epoll {
    pub fn new() -> io::Result<Epoll> {
        // SAFETY: a new descriptor, owned from here on.
        let fd = check(unsafe { epoll_create1(EPOLL_CLOEXEC) })?;
        Ok(Epoll { fd: unsafe { OwnedFd::from_raw_fd(fd) } })
    }

    pub fn fd(&self) -> &OwnedFd {
        &self.fd
    }

    fn ctl(&self, op: c_int, fd: RawFd, events: u32, tag: u64) -> io::Result<()> {
        let mut event = EpollEvent { events, data: tag };
        // SAFETY: a valid event record for the call's duration.
        check(unsafe { epoll_ctl(self.fd.as_raw_fd(), op, fd, &mut event) }).map(|_| ())
    }

    /// Watches `fd` for reading; its readiness is reported with `tag`.
    pub fn add(&self, fd: RawFd, tag: u64) -> io::Result<()> {
        self.ctl(EPOLL_CTL_ADD, fd, EPOLLIN, tag)
    }

    /// Changes what a member is watched for (`EPOLLIN`, `EPOLLOUT`, both or neither;
    /// hang-ups and errors are reported all the same).
    pub fn watch(&self, fd: RawFd, events: u32, tag: u64) -> io::Result<()> {
        self.ctl(EPOLL_CTL_MOD, fd, events, tag)
    }

    pub fn remove(&self, fd: RawFd) {
        let _ = self.ctl(EPOLL_CTL_DEL, fd, 0, 0);
    }

    /// The tags of the members ready now, with their events, without waiting: at most
    /// [`READY_PER_CALL`] of them. The set is level-triggered, so members still ready
    /// are told of again by the next call, and epoll moves those it told of behind the
    /// others: none waits for ever. (Asking again in the same call would get the same
    /// members back, without end, once that many are ready.)
    pub fn ready(&self, tags: &mut Vec<(u64, u32)>) -> io::Result<()> {
        let mut events = [EpollEvent { events: 0, data: 0 }; READY_PER_CALL];
        loop {
            // SAFETY: room for READY_PER_CALL events.
            let n = unsafe {
                epoll_wait(self.fd.as_raw_fd(), events.as_mut_ptr(), READY_PER_CALL as c_int, 0)
            };
            if n < 0 {
                let e = io::Error::last_os_error();
                if e.kind() == io::ErrorKind::Interrupted {
                    continue;
                }
                return Err(e);
            }
            tags.extend(events[..n as usize].iter().map(|e| (e.data, e.events)));
            return Ok(());
        }
    }
}

/// The most ready members that one [`Epoll::ready`] gives.
pub const READY_PER_CALL: usize = 256;

/// An eventfd: readable from `set` until `clear`.
pub(crate) struct Flag {
    fd: OwnedFd,
    set: bool,
}

impl Flag {
    pub fn new() -> io::Result<Flag> {
        // SAFETY: a new descriptor, owned from here on.
        let fd = check(unsafe { eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) })?;
        Ok(Flag { fd: unsafe { OwnedFd::from_raw_fd(fd) }, set: false })
    }

    pub fn fd(&self) -> RawFd {
        self.fd.as_raw_fd()
    }

    pub fn set(&mut self) {
        if !self.set {
            let one: u64 = 1;
            // SAFETY: eight bytes from a live u64. It cannot block: the count stays at 1.
            unsafe { write(self.fd.as_raw_fd(), &one as *const u64 as *const c_void, 8) };
            self.set = true;
        }
    }

    pub fn clear(&mut self) {
        if self.set {
            let mut count: u64 = 0;
            // SAFETY: eight bytes into a live u64; non-blocking.
            unsafe { read(self.fd.as_raw_fd(), &mut count as *mut u64 as *mut c_void, 8) };
            self.set = false;
        }
    }
}
