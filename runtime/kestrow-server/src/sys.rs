//! The system calls that neither std nor the shared backend offers: waiting on
//! several descriptors at once, and advisory locks.

use std::io;
use std::os::raw::{c_int, c_short};
use std::os::unix::io::RawFd;

#[repr(C)]
pub(crate) struct PollFd {
    pub fd: c_int,
    pub events: c_short,
    pub revents: c_short,
}

extern "C" {
    fn poll(fds: *mut PollFd, nfds: u64, timeout: c_int) -> c_int;
    fn flock(fd: c_int, operation: c_int) -> c_int;
}

pub(crate) const POLLIN: c_short = 0x1;
const LOCK_EX: c_int = 2;
const LOCK_NB: c_int = 4;

/// Waits until one of `fds` is readable or `timeout_ms` passes (-1: no limit).
/// Returns the readable flags, one per descriptor.
pub(crate) fn poll_readable(fds: &[RawFd], timeout_ms: i32) -> io::Result<Vec<bool>> {
    let mut set: Vec<PollFd> = fds.iter().map(|&fd| PollFd { fd, events: POLLIN, revents: 0 }).collect();
    loop {
        let r = unsafe { poll(set.as_mut_ptr(), set.len() as u64, timeout_ms) };
        if r < 0 {
            let e = io::Error::last_os_error();
            if e.kind() == io::ErrorKind::Interrupted {
                continue;
            }
            return Err(e);
        }
        return Ok(set.iter().map(|p| p.revents != 0).collect());
    }
}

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
