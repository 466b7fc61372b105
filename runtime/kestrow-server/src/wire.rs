//! The byte side of a client connection: buffers, framing and encoding of outgoing
//! messages. Incoming messages are decoded against their descriptor in `backend`,
//! which needs the client's objects to check them.

use std::collections::VecDeque;
use std::io;
use std::os::unix::io::{AsFd, AsRawFd, OwnedFd};
use std::os::unix::net::UnixStream;

use crate::backend::ObjectId;
use crate::sys;
use kestrow_backend::protocol::Argument;

/// Largest message the protocol allows, header included.
pub(crate) const MAX_MESSAGE_SIZE: usize = 4096;

pub(crate) struct Conn {
    pub stream: UnixStream,
    pub inbuf: Vec<u8>,
    pub infds: VecDeque<OwnedFd>,
    pub outbuf: Vec<u8>,
    pub outfds: VecDeque<OwnedFd>,
}

pub(crate) enum ReadOutcome {
    /// Bytes (or nothing, when none were waiting) were read.
    Open,
    /// The peer closed its end or the socket failed.
    Closed,
}

impl Conn {
    pub fn new(stream: UnixStream) -> io::Result<Conn> {
        stream.set_nonblocking(true)?;
        Ok(Conn { stream, inbuf: Vec::new(), infds: VecDeque::new(), outbuf: Vec::new(), outfds: VecDeque::new() })
    }

    /// Reads everything that is waiting on the socket.
    pub fn read(&mut self) -> ReadOutcome {
        let mut chunk = [0u8; 4096];
        loop {
            let mut fds = Vec::new();
            match sys::recv_with_fds(self.stream.as_raw_fd(), &mut chunk, &mut fds) {
                Ok(0) => {
                    self.infds.extend(fds);
                    return ReadOutcome::Closed;
                }
                Ok(n) => {
                    self.inbuf.extend_from_slice(&chunk[..n]);
                    self.infds.extend(fds);
                }
                Err(e) if e.kind() == io::ErrorKind::WouldBlock => return ReadOutcome::Open,
                Err(e) if e.kind() == io::ErrorKind::Interrupted => continue,
                Err(_) => return ReadOutcome::Closed,
            }
        }
    }

    /// Writes as much of the outgoing buffer as the socket takes.
    pub fn flush(&mut self) -> io::Result<()> {
        while !self.outbuf.is_empty() {
            let count = self.outfds.len().min(sys::MAX_FDS_OUT);
            let fds: Vec<_> = self.outfds.iter().take(count).map(|f| f.as_fd()).collect();
            match sys::send_with_fds(self.stream.as_raw_fd(), &self.outbuf, &fds) {
                Ok(n) => {
                    drop(fds);
                    self.outfds.drain(..count);
                    self.outbuf.drain(..n);
                }
                Err(e) if e.kind() == io::ErrorKind::WouldBlock => return Ok(()),
                Err(e) if e.kind() == io::ErrorKind::Interrupted => continue,
                Err(e) => return Err(e),
            }
        }
        Ok(())
    }

    /// Header of the first buffered message: (sender, opcode, size), once eight bytes are in.
    pub fn peek_header(&self) -> Option<(u32, u16, usize)> {
        if self.inbuf.len() < 8 {
            return None;
        }
        let sender = u32::from_ne_bytes(self.inbuf[0..4].try_into().unwrap());
        let word = u32::from_ne_bytes(self.inbuf[4..8].try_into().unwrap());
        Some((sender, (word & 0xffff) as u16, (word >> 16) as usize))
    }
}

fn push_u32(out: &mut Vec<u8>, v: u32) {
    out.extend_from_slice(&v.to_ne_bytes());
}

fn push_padded(out: &mut Vec<u8>, bytes: &[u8]) {
    out.extend_from_slice(bytes);
    while out.len() % 4 != 0 {
        out.push(0);
    }
}

/// Appends one message to `out`, its descriptors (duplicated) to `fds`.
pub(crate) fn encode<F: AsFd>(
    sender: u32,
    opcode: u16,
    args: &[Argument<ObjectId, F>],
    out: &mut Vec<u8>,
    fds: &mut VecDeque<OwnedFd>,
) -> io::Result<()> {
    let start = out.len();
    push_u32(out, sender);
    push_u32(out, 0);
    for arg in args {
        match arg {
            Argument::Int(v) => push_u32(out, *v as u32),
            Argument::Uint(v) => push_u32(out, *v),
            Argument::Fixed(v) => push_u32(out, *v as u32),
            Argument::Str(None) => push_u32(out, 0),
            Argument::Str(Some(s)) => {
                let bytes = s.as_bytes_with_nul();
                push_u32(out, bytes.len() as u32);
                push_padded(out, bytes);
            }
            Argument::Object(id) | Argument::NewId(id) => push_u32(out, id.protocol_id()),
            Argument::Array(a) => {
                push_u32(out, a.len() as u32);
                push_padded(out, a);
            }
            Argument::Fd(fd) => fds.push_back(fd.as_fd().try_clone_to_owned()?),
        }
    }
    let size = out.len() - start;
    let word = ((size as u32) << 16) | opcode as u32;
    out[start + 4..start + 8].copy_from_slice(&word.to_ne_bytes());
    Ok(())
}
