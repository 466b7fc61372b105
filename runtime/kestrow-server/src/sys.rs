//! What neither std nor the shared backend offers: advisory locks, and the error
//! numbers of a process or system out of file descriptors.

use std::io;
use std::os::raw::c_int;
use std::os::unix::io::RawFd;

extern "C" {
    fn flock(fd: c_int, operation: c_int) -> c_int;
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
