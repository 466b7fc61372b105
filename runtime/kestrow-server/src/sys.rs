//! The few system calls that std does not offer: sending and receiving file
//! descriptors over a Unix socket, waiting on several descriptors, and advisory locks.

use std::io;
use std::os::raw::{c_int, c_short, c_uint, c_void};
use std::os::unix::io::{AsRawFd, BorrowedFd, FromRawFd, OwnedFd, RawFd};

#[repr(C)]
struct IoVec {
    base: *mut c_void,
    len: usize,
}

#[repr(C)]
struct MsgHdr {
    name: *mut c_void,
    namelen: c_uint,
    iov: *mut IoVec,
    iovlen: usize,
    control: *mut c_void,
    controllen: usize,
    flags: c_int,
}

#[repr(C)]
struct CmsgHdr {
    len: usize,
    level: c_int,
    kind: c_int,
}

#[repr(C)]
pub(crate) struct PollFd {
    pub fd: c_int,
    pub events: c_short,
    pub revents: c_short,
}

extern "C" {
    fn sendmsg(fd: c_int, msg: *const MsgHdr, flags: c_int) -> isize;
    fn recvmsg(fd: c_int, msg: *mut MsgHdr, flags: c_int) -> isize;
    fn poll(fds: *mut PollFd, nfds: u64, timeout: c_int) -> c_int;
    fn flock(fd: c_int, operation: c_int) -> c_int;
}

const SOL_SOCKET: c_int = 1;
const SCM_RIGHTS: c_int = 1;
const MSG_DONTWAIT: c_int = 0x40;
const MSG_NOSIGNAL: c_int = 0x4000;
const MSG_CMSG_CLOEXEC: c_int = 0x4000_0000;
pub(crate) const POLLIN: c_short = 0x1;
const LOCK_EX: c_int = 2;
const LOCK_NB: c_int = 4;

/// Most descriptors carried by one `sendmsg`, as the C library does.
pub(crate) const MAX_FDS_OUT: usize = 28;

fn align(len: usize) -> usize {
    let a = std::mem::size_of::<usize>();
    (len + a - 1) & !(a - 1)
}

fn cmsg_space(n: usize) -> usize {
    align(std::mem::size_of::<CmsgHdr>()) + align(n * std::mem::size_of::<c_int>())
}

/// Sends `bytes` with `fds` attached, without blocking. Returns how many bytes went out.
pub(crate) fn send_with_fds(sock: RawFd, bytes: &[u8], fds: &[BorrowedFd<'_>]) -> io::Result<usize> {
    assert!(fds.len() <= MAX_FDS_OUT);
    let mut iov = IoVec { base: bytes.as_ptr() as *mut c_void, len: bytes.len() };
    let mut control = vec![0u64; cmsg_space(MAX_FDS_OUT) / 8 + 1];
    let mut hdr = MsgHdr {
        name: std::ptr::null_mut(),
        namelen: 0,
        iov: &mut iov,
        iovlen: 1,
        control: std::ptr::null_mut(),
        controllen: 0,
        flags: 0,
    };
    if !fds.is_empty() {
        let head = align(std::mem::size_of::<CmsgHdr>());
        let len = head + fds.len() * std::mem::size_of::<c_int>();
        let base = control.as_mut_ptr() as *mut u8;
        unsafe {
            let c = base as *mut CmsgHdr;
            (*c).len = len;
            (*c).level = SOL_SOCKET;
            (*c).kind = SCM_RIGHTS;
            let data = base.add(head) as *mut c_int;
            for (i, fd) in fds.iter().enumerate() {
                *data.add(i) = fd.as_raw_fd();
            }
        }
        hdr.control = base as *mut c_void;
        hdr.controllen = cmsg_space(fds.len());
    }
    let n = unsafe { sendmsg(sock, &hdr, MSG_DONTWAIT | MSG_NOSIGNAL) };
    if n < 0 {
        Err(io::Error::last_os_error())
    } else {
        Ok(n as usize)
    }
}

/// Receives into `buf` without blocking, appending any descriptors that came along to `fds`.
/// Ok(0) means the peer closed the connection.
pub(crate) fn recv_with_fds(sock: RawFd, buf: &mut [u8], fds: &mut Vec<OwnedFd>) -> io::Result<usize> {
    let mut iov = IoVec { base: buf.as_mut_ptr() as *mut c_void, len: buf.len() };
    let space = cmsg_space(MAX_FDS_OUT * 2);
    let mut control = vec![0u64; space / 8 + 1];
    let mut hdr = MsgHdr {
        name: std::ptr::null_mut(),
        namelen: 0,
        iov: &mut iov,
        iovlen: 1,
        control: control.as_mut_ptr() as *mut c_void,
        controllen: space,
        flags: 0,
    };
    let n = unsafe { recvmsg(sock, &mut hdr, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) };
    if n < 0 {
        return Err(io::Error::last_os_error());
    }
    // Walk the control messages and take ownership of every descriptor received.
    let head = align(std::mem::size_of::<CmsgHdr>());
    let base = control.as_ptr() as *const u8;
    let mut off = 0usize;
    while off + std::mem::size_of::<CmsgHdr>() <= hdr.controllen {
        let c = unsafe { &*(base.add(off) as *const CmsgHdr) };
        if c.len < head {
            break;
        }
        if c.level == SOL_SOCKET && c.kind == SCM_RIGHTS {
            let count = (c.len - head) / std::mem::size_of::<c_int>();
            for i in 0..count {
                let fd = unsafe { *(base.add(off + head) as *const c_int).add(i) };
                fds.push(unsafe { OwnedFd::from_raw_fd(fd) });
            }
        }
        off += align(c.len);
    }
    Ok(n as usize)
}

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
