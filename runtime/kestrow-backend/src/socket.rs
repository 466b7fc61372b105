//! A Unix stream socket with the buffering that the wire format needs: incoming bytes
//! and file descriptors are kept until whole messages are there; outgoing messages are
//! either written at once, their descriptors attached, or queued and sent as the socket
//! takes them, never waiting.

use std::collections::VecDeque;
use std::io;
use std::os::unix::io::{AsFd, AsRawFd, OwnedFd, RawFd};
use std::os::unix::net::UnixStream;

use crate::ffi;
use crate::protocol::{ArgumentType, Message};
use crate::wire::{self, Header, WireError, WireId};

/// Why sending a message failed.
#[derive(Debug)]
pub enum SendError {
    /// The message cannot be encoded.
    Wire(WireError),
    /// The socket failed.
    Io(io::Error),
}

impl std::fmt::Display for SendError {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        match self {
            SendError::Wire(e) => e.fmt(f),
            SendError::Io(e) => e.fmt(f),
        }
    }
}

impl std::error::Error for SendError {}

/// A connected socket with its incoming buffers.
#[derive(Debug)]
pub struct BufferedSocket {
    stream: UnixStream,
    in_data: Vec<u8>,
    in_start: usize,
    in_fds: VecDeque<OwnedFd>,
    out: Vec<u8>,
    out_fds: Vec<RawFd>,
    /// Messages queued and not sent yet, once there have been any.
    queue: Option<Box<OutQueue>>,
}

/// Queued bytes, from `start` on, and the descriptors still to go with them.
#[derive(Debug, Default)]
struct OutQueue {
    bytes: Vec<u8>,
    start: usize,
    fds: VecDeque<OwnedFd>,
    /// The numbers of the duplicates that the last message queued carries.
    last_fds: Vec<RawFd>,
}

/// The most bytes of queued messages that a peer may leave unread: past it, queueing fails.
pub const MAX_QUEUED_BYTES: usize = 4 << 20;

impl BufferedSocket {
    /// Takes over a connected stream.
    pub fn new(stream: UnixStream) -> BufferedSocket {
        BufferedSocket {
            stream,
            in_data: Vec::new(),
            in_start: 0,
            in_fds: VecDeque::new(),
            out: Vec::new(),
            out_fds: Vec::new(),
            queue: None,
        }
    }

    /// Encodes `msg` into the buffers of the message being sent.
    fn encode<Id: WireId, Fd: AsFd>(&mut self, msg: &Message<Id, Fd>) -> Result<(), SendError> {
        self.out.clear();
        self.out_fds.clear();
        wire::encode_message(msg, &mut self.out, &mut self.out_fds).map_err(SendError::Wire)
    }

    /// Encodes `msg` behind the queued messages, its descriptors duplicated, and sends
    /// what the socket takes without waiting. Fails when the peer has left more than
    /// [`MAX_QUEUED_BYTES`] unread.
    pub fn queue_message<Id: WireId, Fd: AsFd>(
        &mut self,
        msg: &Message<Id, Fd>,
    ) -> Result<(), SendError> {
        self.encode(msg)?;
        if self.queued_bytes() + self.out.len() > MAX_QUEUED_BYTES {
            return Err(SendError::Io(io::Error::new(
                io::ErrorKind::WouldBlock,
                format!(
                    "the peer has left {} bytes of messages unread",
                    self.queued_bytes()
                ),
            )));
        }
        let mut fds = Vec::with_capacity(self.out_fds.len());
        for &fd in &self.out_fds {
            // SAFETY: the descriptor is borrowed by the message for this call.
            let borrowed = unsafe { std::os::unix::io::BorrowedFd::borrow_raw(fd) };
            fds.push(borrowed.try_clone_to_owned().map_err(SendError::Io)?);
        }
        let queue = self.queue.get_or_insert_with(Default::default);
        queue.last_fds.clear();
        queue.last_fds.extend(fds.iter().map(|f| f.as_raw_fd()));
        queue.fds.extend(fds);
        queue.bytes.extend_from_slice(&self.out);
        match self.send_queued() {
            Ok(_) => Ok(()),
            Err(e) => Err(SendError::Io(e)),
        }
    }

    /// Sends queued bytes (their descriptors with the first of them) as far as the
    /// socket takes them without waiting; gives true once nothing is queued.
    pub fn send_queued(&mut self) -> io::Result<bool> {
        let Some(queue) = self.queue.as_deref_mut() else {
            return Ok(true);
        };
        while queue.start < queue.bytes.len() {
            let count = queue.fds.len().min(ffi::MAX_FDS);
            let fds: Vec<RawFd> = queue
                .fds
                .iter()
                .take(count)
                .map(|f| f.as_raw_fd())
                .collect();
            let bytes = &queue.bytes[queue.start..];
            match ffi::try_send_with_fds(self.stream.as_raw_fd(), bytes, &fds) {
                Ok(0) => {
                    return Err(io::Error::new(
                        io::ErrorKind::WriteZero,
                        "the socket accepts no more bytes",
                    ))
                }
                Ok(n) => {
                    queue.start += n;
                    queue.fds.drain(..count);
                }
                Err(e) if e.kind() == io::ErrorKind::WouldBlock => return Ok(false),
                Err(e) => return Err(e),
            }
        }
        queue.bytes.clear();
        queue.start = 0;
        Ok(true)
    }

    /// The descriptor numbers that the last message queued went out with (its
    /// duplicates, closed once sent), in order.
    pub fn last_queued_fds(&self) -> &[RawFd] {
        self.queue.as_ref().map_or(&[], |q| &q.last_fds)
    }

    /// The bytes queued and not sent yet.
    pub fn queued_bytes(&self) -> usize {
        self.queue.as_ref().map_or(0, |q| q.bytes.len() - q.start)
    }

    /// The stream.
    pub fn stream(&self) -> &UnixStream {
        &self.stream
    }

    /// Encodes `msg` and writes it, descriptors included, before returning.
    pub fn write_message<Id: WireId, Fd: AsFd>(
        &mut self,
        msg: &Message<Id, Fd>,
    ) -> Result<(), SendError> {
        self.encode(msg)?;
        let mut sent = 0;
        let mut fds: &[RawFd] = &self.out_fds;
        while sent < self.out.len() {
            let n = ffi::send_with_fds(self.stream.as_raw_fd(), &self.out[sent..], fds)
                .map_err(SendError::Io)?;
            if n == 0 {
                return Err(SendError::Io(io::Error::new(
                    io::ErrorKind::WriteZero,
                    "the socket accepts no more bytes",
                )));
            }
            sent += n;
            fds = &[];
        }
        Ok(())
    }

    /// Reads what is waiting on the socket, without blocking: `WouldBlock` when there is
    /// nothing, `UnexpectedEof` when the peer closed its end. Gives the number of bytes.
    pub fn fill_incoming(&mut self) -> io::Result<usize> {
        if self.in_start > 0 {
            self.in_data.drain(..self.in_start);
            self.in_start = 0;
        }
        let mut chunk = [0u8; 4096];
        let mut fds = Vec::new();
        let n = ffi::recv_with_fds(self.stream.as_raw_fd(), &mut chunk, &mut fds)?;
        self.in_fds.extend(fds);
        if n == 0 {
            return Err(io::Error::new(
                io::ErrorKind::UnexpectedEof,
                "the peer closed the connection",
            ));
        }
        self.in_data.extend_from_slice(&chunk[..n]);
        Ok(n)
    }

    /// Waits until there is something to read; `timeout_ms` < 0 waits for ever.
    pub fn wait_readable(&self, timeout_ms: i32) -> io::Result<bool> {
        ffi::wait_readable(self.stream.as_raw_fd(), timeout_ms)
    }

    /// How many received file descriptors no decoded message has taken yet.
    pub fn pending_fds(&self) -> usize {
        self.in_fds.len()
    }

    /// Closes the received file descriptors that no decoded message has taken; gives
    /// how many there were.
    pub fn close_pending_fds(&mut self) -> usize {
        let count = self.in_fds.len();
        self.in_fds.clear();
        count
    }

    /// The bytes received and not consumed yet.
    pub fn pending(&self) -> &[u8] {
        &self.in_data[self.in_start..]
    }

    /// The header of the next message, once the whole message has arrived.
    pub fn next_header(&self) -> Result<Option<Header>, WireError> {
        let pending = self.pending();
        match wire::read_header(pending)? {
            Some(h) if h.size <= pending.len() => Ok(Some(h)),
            _ => Ok(None),
        }
    }

    /// Decodes the next whole message with `signature` and consumes it.
    pub fn take_message(
        &mut self,
        signature: &[ArgumentType],
    ) -> Result<Message<u32, OwnedFd>, WireError> {
        let header = self.next_header()?.ok_or(WireError::TooShort)?;
        let bytes = &self.in_data[self.in_start..self.in_start + header.size];
        let msg = wire::decode_message(bytes, signature, &mut self.in_fds);
        self.in_start += header.size;
        msg
    }
}
