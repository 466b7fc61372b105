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
pub(crate) const MAX_REQUEST_SIZE: usize = wire::MAX_PROTOCOL_MESSAGE_SIZE;

/// Most descriptors sent with one `sendmsg`: what a C library client takes at once.
const MAX_FDS_OUT: usize = 28;

/// Most bytes read from one client in one dispatch pass, so that a client that writes
/// without pause cannot keep the server from the others.
pub(crate) const READ_BUDGET: usize = 16 * 1024;

/// Most bytes one read takes (that of the shared buffered socket).
pub(crate) const READ_CHUNK: usize = 4096;

/// Most received descriptors a client may have waiting once its complete requests are
/// handled (those of a request still arriving): twice what a C library client sends
/// with one `sendmsg`.
pub(crate) const MAX_PENDING_FDS: usize = 2 * MAX_FDS_OUT;

/// Most bytes of events waiting for a client; one that does not read them is dropped
/// past it.
pub(crate) const MAX_OUTGOING: usize = 4 << 20;

/// Most bytes of events waiting for all clients together; past it, the client with the
/// most waiting is dropped.
pub(crate) const MAX_OUTGOING_TOTAL: usize = 64 << 20;

/// Most received descriptors that no request has taken yet, all clients together; past
/// it, the client holding the most is dropped.
pub(crate) const MAX_PENDING_FDS_TOTAL: usize = 4 * MAX_PENDING_FDS;

pub(crate) struct Conn {
    /// The socket, with what it received.
    pub incoming: BufferedSocket,
    /// Encoded events; it starts with the message being written, if any.
    outbuf: Vec<u8>,
    /// Where the unsent part of `outbuf` starts (within its first message).
    outstart: usize,
    outfds: VecDeque<OwnedFd>,
    /// The descriptors of the message being encoded (they are sent from `outfds`).
    scratch_fds: Vec<RawFd>,
    /// Whether the display's epoll set watches the socket for room to write.
    pub watching_out: bool,
}

pub(crate) enum ReadOutcome {
    /// This many bytes were read. Fewer than `READ_CHUNK` is all that was waiting, or
    /// what came before bytes that carry descriptors: the epoll set tells of the rest.
    Read(usize),
    /// Nothing is waiting.
    Empty,
    /// The peer closed its end or the socket failed.
    Closed,
    /// Descriptors that came were lost: the process has no room for them.
    FdsLost,
}

impl Conn {
    pub fn new(stream: UnixStream) -> io::Result<Conn> {
        stream.set_nonblocking(true)?;
        Ok(Conn {
            incoming: BufferedSocket::new(stream),
            outbuf: Vec::new(),
            outstart: 0,
            outfds: VecDeque::new(),
            scratch_fds: Vec::new(),
            watching_out: false,
        })
    }

    /// Whether a whole request (or a header that fails) is buffered.
    pub fn has_request(&self) -> bool {
        let pending = self.incoming.pending();
        match wire::read_header(pending) {
            Ok(Some(h)) => h.size <= pending.len() || h.size > MAX_REQUEST_SIZE,
            Ok(None) => false,
            Err(_) => true,
        }
    }

    /// Reads one chunk of what is waiting on the socket.
    pub fn read(&mut self) -> ReadOutcome {
        match self.incoming.fill_incoming() {
            Ok(n) => ReadOutcome::Read(n),
            Err(e) if e.kind() == io::ErrorKind::WouldBlock => ReadOutcome::Empty,
            // MSG_CTRUNC: the bytes of that read are lost with them.
            Err(e) if e.kind() == io::ErrorKind::InvalidData => ReadOutcome::FdsLost,
            // The peer closed its end (`UnexpectedEof`) or the socket failed.
            Err(_) => ReadOutcome::Closed,
        }
    }

    /// Bytes of events not written yet.
    pub fn outgoing(&self) -> usize {
        self.outbuf.len() - self.outstart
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

    /// Writes as much of the outgoing buffer as the socket takes; the messages written
    /// whole are dropped from the buffer once, at the end.
    pub fn flush(&mut self) -> io::Result<()> {
        let result = self.write_out();
        let mut head = 0;
        while let Ok(Some(h)) = wire::read_header(&self.outbuf[head..]) {
            if head + h.size > self.outstart {
                break;
            }
            head += h.size;
        }
        self.outbuf.drain(..head);
        self.outstart -= head;
        result
    }

    /// Drops the events not begun on the wire (and the descriptors not sent yet), keeping
    /// the rest of the one being written; gives the bytes dropped.
    pub fn cut(&mut self) -> usize {
        let before = self.outgoing();
        let keep = match wire::read_header(&self.outbuf) {
            Ok(Some(h)) if self.outstart > 0 => h.size,
            _ => 0,
        };
        self.outbuf.truncate(keep);
        self.outfds.clear();
        before - self.outgoing()
    }

    /// Stops taking bytes from the peer: its writes fail from now on, while what is
    /// queued for it can still be written.
    pub fn stop_reading(&mut self) {
        let _ = self.incoming.stream().shutdown(std::net::Shutdown::Read);
        self.incoming.close_pending_fds();
    }

    fn write_out(&mut self) -> io::Result<()> {
        while self.outstart < self.outbuf.len() {
            let count = self.outfds.len().min(MAX_FDS_OUT);
            let fds: Vec<RawFd> = self.outfds.iter().take(count).map(|f| f.as_raw_fd()).collect();
            let unsent = &self.outbuf[self.outstart..];
            match ffi::send_with_fds(self.incoming.stream().as_raw_fd(), unsent, &fds) {
                Ok(n) => {
                    self.outfds.drain(..count);
                    self.outstart += n;
                }
                Err(e) if e.kind() == io::ErrorKind::WouldBlock => return Ok(()),
                Err(e) => return Err(e),
            }
        }
        Ok(())
    }
}
