//! The Wayland wire format, for either side of a connection.
//!
//! A message is a header of two 32-bit words in host byte order (the object id; the size
//! in bytes, header included, in the upper 16 bits and the opcode in the lower 16),
//! followed by its arguments in 32-bit words: `int`, `uint` and `fixed` (24.8) as one
//! word; strings as their length including the NUL (0 for the null string) and the
//! bytes padded to 4; arrays as their length and the bytes padded to 4; object and new
//! ids as the id (0 for null). File descriptors travel beside the bytes, in order.
//!
//! Encoding follows the outgoing [`Message`]; decoding follows the descriptor's
//! signature, since the bytes alone do not tell the argument kinds.

use std::collections::VecDeque;
use std::ffi::CString;
use std::fmt;
use std::os::unix::io::{AsFd, AsRawFd, OwnedFd, RawFd};

use crate::protocol::{AllowNull, Argument, ArgumentType, Message};
use crate::smallvec::SmallVec;

/// Size of the message header in bytes.
pub const HEADER_SIZE: usize = 8;

/// Largest size the header can express.
pub const MAX_MESSAGE_SIZE: usize = 0xffff;

/// Largest message a peer accepts, header included: what the C library's connection
/// buffers hold, so that no well-behaved peer sends a larger one.
pub const MAX_PROTOCOL_MESSAGE_SIZE: usize = 4096;

/// An object id as the wire carries it: a number, 0 for the null id.
pub trait WireId {
    /// The number on the wire.
    fn wire_id(&self) -> u32;
}

impl WireId for u32 {
    fn wire_id(&self) -> u32 {
        *self
    }
}

/// The header of one message.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub struct Header {
    /// The object the message belongs to.
    pub sender_id: u32,
    /// The message's position among its interface's requests or events.
    pub opcode: u16,
    /// Size of the whole message in bytes, header included.
    pub size: usize,
}

/// Why bytes could not be decoded, or a message not encoded.
#[derive(Debug, Clone, PartialEq, Eq)]
pub enum WireError {
    /// The size field is below the header size or not a multiple of 4.
    BadSize(usize),
    /// The message ends before its signature does.
    TooShort,
    /// The message goes on after its signature ends.
    TooLong,
    /// A string is not terminated by its only NUL byte.
    BadString,
    /// A null string or object id where the signature forbids it, or a null new id.
    UnexpectedNull,
    /// Fewer file descriptors arrived than the signature needs.
    MissingFd,
    /// The encoded message would exceed the largest size a header can express.
    MessageTooLarge(usize),
}

impl fmt::Display for WireError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            WireError::BadSize(n) => write!(f, "invalid message size {}", n),
            WireError::TooShort => f.write_str("message shorter than its signature"),
            WireError::TooLong => f.write_str("message longer than its signature"),
            WireError::BadString => f.write_str("string not terminated by its only NUL byte"),
            WireError::UnexpectedNull => f.write_str("null value in a non-nullable argument"),
            WireError::MissingFd => f.write_str("missing file descriptor"),
            WireError::MessageTooLarge(n) => write!(f, "message of {} bytes is too large", n),
        }
    }
}

impl std::error::Error for WireError {}

/// The header at the start of `buf`, once its 8 bytes are there.
pub fn read_header(buf: &[u8]) -> Result<Option<Header>, WireError> {
    if buf.len() < HEADER_SIZE {
        return Ok(None);
    }
    let sender_id = u32::from_ne_bytes(buf[0..4].try_into().unwrap());
    let word = u32::from_ne_bytes(buf[4..8].try_into().unwrap());
    let size = (word >> 16) as usize;
    if size < HEADER_SIZE || !size.is_multiple_of(4) {
        return Err(WireError::BadSize(size));
    }
    Ok(Some(Header {
        sender_id,
        opcode: (word & 0xffff) as u16,
        size,
    }))
}

fn padded(len: usize) -> usize {
    (len + 3) & !3
}

fn push_word(out: &mut Vec<u8>, word: u32) {
    out.extend_from_slice(&word.to_ne_bytes());
}

fn push_bytes(out: &mut Vec<u8>, bytes: &[u8]) {
    push_word(out, bytes.len() as u32);
    out.extend_from_slice(bytes);
    out.resize(out.len() + padded(bytes.len()) - bytes.len(), 0);
}

/// Appends the bytes of `msg` to `out` and its file descriptors, in order, to `fds`.
/// On failure nothing is appended.
pub fn encode_message<Id: WireId, Fd: AsFd>(
    msg: &Message<Id, Fd>,
    out: &mut Vec<u8>,
    fds: &mut Vec<RawFd>,
) -> Result<(), WireError> {
    let start = out.len();
    let fds_start = fds.len();
    push_word(out, msg.sender_id.wire_id());
    push_word(out, 0);
    for arg in msg.args.iter() {
        match arg {
            Argument::Int(v) | Argument::Fixed(v) => push_word(out, *v as u32),
            Argument::Uint(v) => push_word(out, *v),
            Argument::Object(id) | Argument::NewId(id) => push_word(out, id.wire_id()),
            Argument::Str(None) => push_word(out, 0),
            Argument::Str(Some(s)) => push_bytes(out, s.as_bytes_with_nul()),
            Argument::Array(a) => push_bytes(out, a),
            Argument::Fd(fd) => fds.push(fd.as_fd().as_raw_fd()),
        }
    }
    let size = out.len() - start;
    if size > MAX_MESSAGE_SIZE {
        out.truncate(start);
        fds.truncate(fds_start);
        return Err(WireError::MessageTooLarge(size));
    }
    let word = ((size as u32) << 16) | msg.opcode as u32;
    out[start + 4..start + 8].copy_from_slice(&word.to_ne_bytes());
    Ok(())
}

struct Reader<'a> {
    buf: &'a [u8],
    pos: usize,
}

impl Reader<'_> {
    fn word(&mut self) -> Result<u32, WireError> {
        let bytes = self
            .buf
            .get(self.pos..self.pos + 4)
            .ok_or(WireError::TooShort)?;
        self.pos += 4;
        Ok(u32::from_ne_bytes(bytes.try_into().unwrap()))
    }

    fn bytes(&mut self, len: usize) -> Result<&[u8], WireError> {
        let end = self
            .pos
            .checked_add(padded(len))
            .ok_or(WireError::TooShort)?;
        if end > self.buf.len() {
            return Err(WireError::TooShort);
        }
        let bytes = &self.buf[self.pos..self.pos + len];
        self.pos = end;
        Ok(bytes)
    }
}

/// Decodes the one message that `buf` holds (header included), taking its file
/// descriptors from the front of `fds`. On failure the descriptors taken are dropped.
pub fn decode_message(
    buf: &[u8],
    signature: &[ArgumentType],
    fds: &mut VecDeque<OwnedFd>,
) -> Result<Message<u32, OwnedFd>, WireError> {
    let header = read_header(buf)?.ok_or(WireError::TooShort)?;
    if header.size != buf.len() {
        return Err(if header.size > buf.len() {
            WireError::TooShort
        } else {
            WireError::TooLong
        });
    }
    let mut r = Reader {
        buf,
        pos: HEADER_SIZE,
    };
    let mut args = SmallVec::with_capacity(signature.len());
    for ty in signature {
        let arg = match ty {
            ArgumentType::Int => Argument::Int(r.word()? as i32),
            ArgumentType::Uint => Argument::Uint(r.word()?),
            ArgumentType::Fixed => Argument::Fixed(r.word()? as i32),
            ArgumentType::Str(allow_null) => {
                let len = r.word()? as usize;
                if len == 0 {
                    if *allow_null == AllowNull::No {
                        return Err(WireError::UnexpectedNull);
                    }
                    Argument::Str(None)
                } else {
                    let bytes = r.bytes(len)?;
                    let s = CString::from_vec_with_nul(bytes.to_vec())
                        .map_err(|_| WireError::BadString)?;
                    Argument::Str(Some(Box::new(s)))
                }
            }
            ArgumentType::Object(allow_null) => {
                let id = r.word()?;
                if id == 0 && *allow_null == AllowNull::No {
                    return Err(WireError::UnexpectedNull);
                }
                Argument::Object(id)
            }
            ArgumentType::NewId => {
                let id = r.word()?;
                if id == 0 {
                    return Err(WireError::UnexpectedNull);
                }
                Argument::NewId(id)
            }
            ArgumentType::Array => {
                let len = r.word()? as usize;
                Argument::Array(Box::new(r.bytes(len)?.to_vec()))
            }
            ArgumentType::Fd => Argument::Fd(fds.pop_front().ok_or(WireError::MissingFd)?),
        };
        args.push(arg);
    }
    if r.pos != buf.len() {
        return Err(WireError::TooLong);
    }
    Ok(Message {
        sender_id: header.sender_id,
        opcode: header.opcode,
        args,
    })
}
