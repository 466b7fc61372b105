//! The few C functions of the platform that std does not wrap: `sendmsg` and `recvmsg`
//! with `SCM_RIGHTS` ancillary data for file descriptors, and `poll`.
//! Layouts are those of Linux on 64-bit and 32-bit targets (`size_t`-sized lengths).

use std::io;
use std::os::raw::{c_int, c_short, c_ulong, c_void};
use std::os::unix::io::{FromRawFd, OwnedFd, RawFd};

#[repr(C)]
struct IoVec {
    base: *mut c_void,
    len: usize,
}

#[repr(C)]
struct MsgHdr {
    name: *mut c_void,
    namelen: u32,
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
struct PollFd {
    fd: c_int,
    events: c_short,
    revents: c_short,
}

#[repr(C)]
struct SockAddrUn {
    family: u16,
    path: [u8; 108],
}

extern "C" {
    fn socket(domain: c_int, kind: c_int, protocol: c_int) -> c_int;
    fn connect(fd: c_int, addr: *const SockAddrUn, len: u32) -> c_int;
    fn sendmsg(fd: c_int, msg: *const MsgHdr, flags: c_int) -> isize;
    fn recvmsg(fd: c_int, msg: *mut MsgHdr, flags: c_int) -> isize;
    fn poll(fds: *mut PollFd, nfds: c_ulong, timeout: c_int) -> c_int;
}

const SOL_SOCKET: c_int = 1;
const SCM_RIGHTS: c_int = 1;
const MSG_CTRUNC: c_int = 0x8;
const MSG_DONTWAIT: c_int = 0x40;
const MSG_NOSIGNAL: c_int = 0x4000;
const MSG_CMSG_CLOEXEC: c_int = 0x4000_0000;
const POLLIN: c_short = 0x1;
const POLLOUT: c_short = 0x4;

/// Most descriptors one `sendmsg` may carry (the kernel's limit is 253).
pub const MAX_FDS: usize = 253;

const fn cmsg_align(len: usize) -> usize {
    (len + std::mem::size_of::<usize>() - 1) & !(std::mem::size_of::<usize>() - 1)
}

const CMSG_HEADER: usize = cmsg_align(std::mem::size_of::<CmsgHdr>());

const fn cmsg_space(len: usize) -> usize {
    CMSG_HEADER + cmsg_align(len)
}

const CONTROL_WORDS: usize = cmsg_space(MAX_FDS * 4).div_ceil(8);

/// Sends `bytes` (some of them: the count is returned) with `fds` attached.
pub fn send_with_fds(socket: RawFd, bytes: &[u8], fds: &[RawFd]) -> io::Result<usize> {
    send_with_flags(socket, bytes, fds, MSG_NOSIGNAL)
}

/// [`send_with_fds`] without waiting: `WouldBlock` when the socket takes nothing now.
pub fn try_send_with_fds(socket: RawFd, bytes: &[u8], fds: &[RawFd]) -> io::Result<usize> {
    send_with_flags(socket, bytes, fds, MSG_NOSIGNAL | MSG_DONTWAIT)
}

fn send_with_flags(socket: RawFd, bytes: &[u8], fds: &[RawFd], flags: c_int) -> io::Result<usize> {
    if fds.len() > MAX_FDS {
        return Err(io::Error::new(
            io::ErrorKind::InvalidInput,
            "too many file descriptors in one message",
        ));
    }
    let mut control = [0u64; CONTROL_WORDS];
    let mut iov = IoVec {
        base: bytes.as_ptr() as *mut c_void,
        len: bytes.len(),
    };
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
        let data_len = fds.len() * 4;
        let base = control.as_mut_ptr() as *mut u8;
        // SAFETY: the buffer holds cmsg_space(MAX_FDS * 4) bytes, aligned for CmsgHdr.
        unsafe {
            std::ptr::write(
                base as *mut CmsgHdr,
                CmsgHdr {
                    len: CMSG_HEADER + data_len,
                    level: SOL_SOCKET,
                    kind: SCM_RIGHTS,
                },
            );
            std::ptr::copy_nonoverlapping(
                fds.as_ptr() as *const u8,
                base.add(CMSG_HEADER),
                data_len,
            );
        }
        hdr.control = base as *mut c_void;
        hdr.controllen = cmsg_space(data_len);
    }
    loop {
        // SAFETY: every pointer in hdr refers to live buffers of the stated lengths.
        let n = unsafe { sendmsg(socket, &hdr, flags) };
        if n >= 0 {
            return Ok(n as usize);
        }
        let e = io::Error::last_os_error();
        if e.kind() != io::ErrorKind::Interrupted {
            return Err(e);
        }
    }
}

/// Receives into `buf` without waiting (`WouldBlock` when nothing is there); descriptors
/// that came along are appended to `fds`. Returns the number of bytes, 0 at end of stream.
pub fn recv_with_fds(socket: RawFd, buf: &mut [u8], fds: &mut Vec<OwnedFd>) -> io::Result<usize> {
    let mut control = [0u64; CONTROL_WORDS];
    let mut iov = IoVec {
        base: buf.as_mut_ptr() as *mut c_void,
        len: buf.len(),
    };
    let mut hdr = MsgHdr {
        name: std::ptr::null_mut(),
        namelen: 0,
        iov: &mut iov,
        iovlen: 1,
        control: control.as_mut_ptr() as *mut c_void,
        controllen: std::mem::size_of_val(&control),
        flags: 0,
    };
    let n = loop {
        // SAFETY: every pointer in hdr refers to live buffers of the stated lengths.
        let n = unsafe { recvmsg(socket, &mut hdr, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) };
        if n >= 0 {
            break n as usize;
        }
        let e = io::Error::last_os_error();
        if e.kind() != io::ErrorKind::Interrupted {
            return Err(e);
        }
    };
    let base = control.as_ptr() as *const u8;
    let mut offset = 0;
    while offset + CMSG_HEADER <= hdr.controllen {
        // SAFETY: the kernel wrote hdr.controllen bytes of well-formed headers.
        let cmsg = unsafe { std::ptr::read(base.add(offset) as *const CmsgHdr) };
        if cmsg.len < CMSG_HEADER {
            break;
        }
        if cmsg.level == SOL_SOCKET && cmsg.kind == SCM_RIGHTS {
            let count = (cmsg.len - CMSG_HEADER) / 4;
            for i in 0..count {
                // SAFETY: within the header's data; each descriptor is new and ours.
                let raw = unsafe {
                    std::ptr::read_unaligned(base.add(offset + CMSG_HEADER + 4 * i) as *const i32)
                };
                fds.push(unsafe { OwnedFd::from_raw_fd(raw) });
            }
        }
        offset += cmsg_align(cmsg.len);
    }
    if hdr.flags & MSG_CTRUNC != 0 {
        return Err(io::Error::new(
            io::ErrorKind::InvalidData,
            "file descriptors were lost in transit",
        ));
    }
    Ok(n)
}

/// Connects to the Unix socket at `path`, trying again while its listen backlog is full
/// until `timeout` has passed (an error of kind `TimedOut` then).
pub fn connect_unix(
    path: &std::path::Path,
    timeout: std::time::Duration,
) -> io::Result<std::os::unix::net::UnixStream> {
    use std::os::unix::ffi::OsStrExt;
    const AF_UNIX: c_int = 1;
    const SOCK_STREAM: c_int = 1;
    const SOCK_NONBLOCK: c_int = 0o4000;
    const SOCK_CLOEXEC: c_int = 0o2000000;
    let bytes = path.as_os_str().as_bytes();
    let mut addr = SockAddrUn {
        family: AF_UNIX as u16,
        path: [0; 108],
    };
    if bytes.len() >= addr.path.len() || bytes.contains(&0) {
        return Err(io::Error::new(
            io::ErrorKind::InvalidInput,
            "the socket path is too long or holds a NUL byte",
        ));
    }
    addr.path[..bytes.len()].copy_from_slice(bytes);
    // SAFETY: a plain system call; the descriptor is new and ours.
    let fd = unsafe { socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) };
    if fd < 0 {
        return Err(io::Error::last_os_error());
    }
    // SAFETY: the descriptor was just made and nothing else owns it.
    let stream = unsafe { std::os::unix::net::UnixStream::from_raw_fd(fd) };
    let deadline = std::time::Instant::now() + timeout;
    loop {
        let len = (std::mem::size_of::<u16>() + bytes.len() + 1) as u32;
        // SAFETY: a valid address of `len` bytes.
        if unsafe { connect(fd, &addr, len) } == 0 {
            stream.set_nonblocking(false)?;
            return Ok(stream);
        }
        let e = io::Error::last_os_error();
        match e.kind() {
            io::ErrorKind::Interrupted => {}
            // A full backlog: the server may accept soon.
            io::ErrorKind::WouldBlock if std::time::Instant::now() < deadline => {
                std::thread::sleep(std::time::Duration::from_millis(10));
            }
            io::ErrorKind::WouldBlock => {
                return Err(io::Error::new(
                    io::ErrorKind::TimedOut,
                    format!("the server accepted no connection within {:?}", timeout),
                ))
            }
            _ => return Err(e),
        }
    }
}

/// Waits until `socket` is readable (or closed); `timeout_ms` < 0 waits for ever.
/// Gives false on timeout.
pub fn wait_readable(socket: RawFd, timeout_ms: i32) -> io::Result<bool> {
    wait_for(socket, POLLIN, timeout_ms)
}

/// Waits until `socket` is readable, or also writable with `write`; `timeout_ms` < 0 waits
/// for ever. Gives false on timeout.
pub fn wait_ready(socket: RawFd, write: bool, timeout_ms: i32) -> io::Result<bool> {
    wait_for(socket, if write { POLLIN | POLLOUT } else { POLLIN }, timeout_ms)
}

/// Waits until `socket` can take more bytes (or is closed); `timeout_ms` < 0 waits for
/// ever. Gives false on timeout.
pub fn wait_writable(socket: RawFd, timeout_ms: i32) -> io::Result<bool> {
    wait_for(socket, POLLOUT, timeout_ms)
}

/// Waits until one of `sockets` is readable (or closed); `timeout_ms` < 0 waits for
/// ever. Gives false on timeout.
pub fn wait_any_readable(sockets: &[RawFd], timeout_ms: i32) -> io::Result<bool> {
    Ok(readable_among(sockets, timeout_ms)?.contains(&true))
}

/// Waits until one of `fds` is readable (or closed), at most `timeout_ms` (< 0: for
/// ever); tells for each whether it is. A negative descriptor is left out.
pub fn readable_among(fds: &[RawFd], timeout_ms: i32) -> io::Result<Vec<bool>> {
    let mut set: Vec<PollFd> = fds
        .iter()
        .map(|&fd| PollFd {
            fd,
            events: POLLIN,
            revents: 0,
        })
        .collect();
    poll_ready(&mut set, timeout_ms)?;
    Ok(set.iter().map(|p| p.revents != 0).collect())
}

fn wait_for(fd: RawFd, events: c_short, timeout_ms: i32) -> io::Result<bool> {
    let mut set = [PollFd {
        fd,
        events,
        revents: 0,
    }];
    poll_ready(&mut set, timeout_ms)
}

fn poll_ready(set: &mut [PollFd], timeout_ms: i32) -> io::Result<bool> {
    loop {
        // SAFETY: a valid array of `set.len()` pollfds.
        let n = unsafe { poll(set.as_mut_ptr(), set.len() as c_ulong, timeout_ms) };
        if n >= 0 {
            return Ok(n > 0);
        }
        let e = io::Error::last_os_error();
        if e.kind() != io::ErrorKind::Interrupted {
            return Err(e);
        }
    }
}
