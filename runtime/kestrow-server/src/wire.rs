//! The byte side of a client connection: the shared buffered socket of
//! `kestrow_backend` for what comes in, and a queue of encoded events for what goes
//! out. Incoming messages are decoded against their descriptor in `backend`, which
//! also checks their ids against the client's objects.

use std::collections::VecDeque;
use std::io;
use std::os::unix::io::{AsFd, AsRawFd, OwnedFd, RawFd};
use std::os::unix::net::UnixStream;

use crate::backend::ObjectId;
use kestrow_backend::ffi;
use kestrow_backend::protocol::{Argument, Message};
use kestrow_backend::socket::BufferedSocket;
use kestrow_backend::wire;

/// Largest request accepted, header included (what the C library's buffers hold).
pub(crate) const MAX_REQUEST_SIZE: usize = 4096;

/// Most descriptors sent with one `sendmsg`: what a C library client takes at once.
const MAX_FDS_OUT: usize = 28;

pub(crate) struct Conn {
    /// The socket, with what it received.
    pub incoming: BufferedSocket,
    outbuf: Vec<u8>,
    outfds: VecDeque<OwnedFd>,
    /// The descriptors of the message being encoded (they are sent from `outfds`).
    scratch_fds: Vec<RawFd>,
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
        Ok(Conn {
            incoming: BufferedSocket::new(stream),
            outbuf: Vec::new(),
            outfds: VecDeque::new(),
            scratch_fds: Vec::new(),
        })
    }

    /// Reads everything that is waiting on the socket.
    pub fn read(&mut self) -> ReadOutcome {
        loop {
            match self.incoming.fill_incoming() {
                Ok(_) => {}
                Err(e) if e.kind() == io::ErrorKind::WouldBlock => return ReadOutcome::Open,
                // The peer closed its end (`UnexpectedEof`) or the socket failed.
                Err(_) => return ReadOutcome::Closed,
            }
        }
    }

    /// Encodes an event into the outgoing buffer; its descriptors are duplicated and
    /// kept until they are sent.
    pub fn queue<F: AsFd>(&mut self, msg: Message<ObjectId, F>) -> io::Result<()> {
        let fds_start = self.outfds.len();
        let queued = msg
            .args
            .iter()
            .try_for_each(|arg| {
                if let Argument::Fd(fd) = arg {
                    self.outfds.push_back(fd.as_fd().try_clone_to_owned()?);
                }
                Ok(())
            })
            .and_then(|()| {
                self.scratch_fds.clear();
                wire::encode_message(&msg, &mut self.outbuf, &mut self.scratch_fds)
                    .map_err(|e| io::Error::new(io::ErrorKind::InvalidInput, e))
            });
        if queued.is_err() {
            self.outfds.truncate(fds_start);
        }
        queued
    }

    /// Writes as much of the outgoing buffer as the socket takes.
    pub fn flush(&mut self) -> io::Result<()> {
        while !self.outbuf.is_empty() {
            let count = self.outfds.len().min(MAX_FDS_OUT);
            let fds: Vec<RawFd> = self.outfds.iter().take(count).map(|f| f.as_raw_fd()).collect();
            match ffi::send_with_fds(self.incoming.stream().as_raw_fd(), &self.outbuf, &fds) {
                Ok(n) => {
                    self.outfds.drain(..count);
                    self.outbuf.drain(..n);
                }
                Err(e) if e.kind() == io::ErrorKind::WouldBlock => return Ok(()),
                Err(e) => return Err(e),
            }
        }
        Ok(())
    }
}
