//! The wire codec and the buffered socket, over real socket pairs.

use std::collections::VecDeque;
use std::ffi::CString;
use std::fs::File;
use std::io::Write;
use std::os::unix::fs::MetadataExt;
use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd, OwnedFd};
use std::os::unix::net::UnixStream;

use kestrow_backend::ffi;
use kestrow_backend::protocol::{AllowNull, Argument, ArgumentType, Message};
use kestrow_backend::socket::BufferedSocket;
use kestrow_backend::wire::{self, WireError};

fn s(text: &str) -> Option<Box<CString>> {
    Some(Box::new(CString::new(text).unwrap()))
}

fn temp_files(tag: &str, n: usize) -> Vec<File> {
    let dir = std::env::temp_dir();
    (0..n)
        .map(|i| {
            let path = dir.join(format!("kestrow-wire-{}-{}-{}", std::process::id(), tag, i));
            let f = File::options()
                .read(true)
                .write(true)
                .create(true)
                .truncate(true)
                .open(&path)
                .unwrap();
            std::fs::remove_file(&path).unwrap();
            f
        })
        .collect()
}

fn read_all(sock: &mut BufferedSocket) {
    while sock.next_header().unwrap().is_none() {
        assert!(sock.wait_readable(5000).unwrap(), "nothing arrived");
        sock.fill_incoming().unwrap();
    }
}

#[test]
fn every_argument_kind_and_several_fds_round_trip() {
    use AllowNull::*;
    use ArgumentType as T;
    let files = temp_files("kinds", 3);
    let fds: Vec<BorrowedFd<'_>> = files.iter().map(|f| f.as_fd()).collect();
    let args: Vec<(Argument<u32, BorrowedFd<'_>>, ArgumentType)> = vec![
        (Argument::Int(-5), T::Int),
        (Argument::Fd(fds[0]), T::Fd),
        (Argument::Uint(u32::MAX), T::Uint),
        (Argument::Fixed(-384), T::Fixed),
        (Argument::Str(s("hello")), T::Str(No)),
        (Argument::Str(s("")), T::Str(No)),
        (Argument::Str(s("four")), T::Str(No)),
        (Argument::Str(None), T::Str(Yes)),
        (Argument::Object(7), T::Object(No)),
        (Argument::Object(0), T::Object(Yes)),
        (Argument::NewId(0xff00_0001), T::NewId),
        (Argument::Array(Box::default()), T::Array),
        (Argument::Array(Box::new(vec![1, 2, 3, 4, 5])), T::Array),
        (Argument::Fd(fds[1]), T::Fd),
        (Argument::Fd(fds[2]), T::Fd),
    ];
    let signature: Vec<ArgumentType> = args.iter().map(|(_, t)| *t).collect();
    let msg = Message {
        sender_id: 12,
        opcode: 3,
        args: args.into_iter().map(|(a, _)| a).collect(),
    };

    let (a, b) = UnixStream::pair().unwrap();
    let (mut tx, mut rx) = (BufferedSocket::new(a), BufferedSocket::new(b));
    tx.write_message(&msg).unwrap();
    tx.write_message(&Message::<u32, BorrowedFd<'_>> {
        sender_id: 1,
        opcode: 0,
        args: Default::default(),
    })
    .unwrap();
    read_all(&mut rx);
    let got = rx.take_message(&signature).unwrap();
    assert_eq!(
        (got.sender_id, got.opcode, got.args.len()),
        (12, 3, msg.args.len())
    );
    let inode = |fd: &OwnedFd| {
        File::from(fd.try_clone().unwrap())
            .metadata()
            .unwrap()
            .ino()
    };
    let mut fd_no = 0;
    for (sent, received) in msg.args.iter().zip(got.args.iter()) {
        match (sent, received) {
            (Argument::Fd(_), Argument::Fd(r)) => {
                assert_eq!(
                    inode(r),
                    files[fd_no].metadata().unwrap().ino(),
                    "fd {} in order",
                    fd_no
                );
                fd_no += 1;
            }
            _ => assert_eq!(format!("{:?}", sent), format!("{:?}", received)),
        }
    }
    // The second message follows the first one in the same buffer.
    read_all(&mut rx);
    assert_eq!(rx.take_message(&[]).unwrap().sender_id, 1);
}

#[test]
fn encoding_is_the_documented_layout() {
    let msg = Message::<u32, BorrowedFd<'_>> {
        sender_id: 3,
        opcode: 2,
        args: [
            Argument::Uint(1),
            Argument::Str(s("ab")),
            Argument::Fixed(256),
            Argument::Array(Box::new(vec![9])),
        ]
        .into_iter()
        .collect(),
    };
    let (mut out, mut fds) = (Vec::new(), Vec::new());
    wire::encode_message(&msg, &mut out, &mut fds).unwrap();
    let words: Vec<u32> = out
        .chunks(4)
        .map(|c| u32::from_ne_bytes(c.try_into().unwrap()))
        .collect();
    let ab = u32::from_ne_bytes(*b"ab\0\0");
    let nine = u32::from_ne_bytes([9, 0, 0, 0]);
    assert_eq!(words, vec![3, (32 << 16) | 2, 1, 3, ab, 256, 1, nine]);
}

fn raw(words: &[u32]) -> Vec<u8> {
    words.iter().flat_map(|w| w.to_ne_bytes()).collect()
}

#[test]
fn malformed_messages_are_errors() {
    use AllowNull::*;
    use ArgumentType as T;
    let no_nul = u32::from_ne_bytes(*b"abcd");
    let cases: Vec<(&str, Vec<u8>, Vec<ArgumentType>, WireError)> = vec![
        (
            "null string",
            raw(&[1, 12 << 16, 0]),
            vec![T::Str(No)],
            WireError::UnexpectedNull,
        ),
        (
            "null object",
            raw(&[1, 12 << 16, 0]),
            vec![T::Object(No)],
            WireError::UnexpectedNull,
        ),
        (
            "null new id",
            raw(&[1, 12 << 16, 0]),
            vec![T::NewId],
            WireError::UnexpectedNull,
        ),
        (
            "string without NUL",
            raw(&[1, 16 << 16, 4, no_nul]),
            vec![T::Str(No)],
            WireError::BadString,
        ),
        (
            "string with inner NUL",
            raw(&[1, 16 << 16, 3, u32::from_ne_bytes(*b"a\0b\0")]),
            vec![T::Str(No)],
            WireError::BadString,
        ),
        (
            "string past the end",
            raw(&[1, 16 << 16, 9, no_nul]),
            vec![T::Str(No)],
            WireError::TooShort,
        ),
        (
            "missing argument",
            raw(&[1, 12 << 16, 5]),
            vec![T::Uint, T::Int],
            WireError::TooShort,
        ),
        (
            "extra argument",
            raw(&[1, 16 << 16, 5, 6]),
            vec![T::Uint],
            WireError::TooLong,
        ),
        (
            "missing fd",
            raw(&[1, 8 << 16]),
            vec![T::Fd],
            WireError::MissingFd,
        ),
        (
            "size below header",
            raw(&[1, 4 << 16]),
            vec![],
            WireError::BadSize(4),
        ),
        (
            "size not in words",
            raw(&[1, 10 << 16, 0]),
            vec![],
            WireError::BadSize(10),
        ),
    ];
    for (name, bytes, signature, expected) in cases {
        let got = wire::decode_message(&bytes, &signature, &mut VecDeque::new());
        assert_eq!(got.unwrap_err(), expected, "{}", name);
    }
}

#[test]
fn a_message_split_across_reads_waits_for_its_end() {
    let files = temp_files("split", 2);
    let msg = Message::<u32, BorrowedFd<'_>> {
        sender_id: 5,
        opcode: 1,
        args: [
            Argument::Fd(files[0].as_fd()),
            Argument::Str(s("a longer string")),
            Argument::Fd(files[1].as_fd()),
        ]
        .into_iter()
        .collect(),
    };
    let (mut bytes, mut fds) = (Vec::new(), Vec::new());
    wire::encode_message(&msg, &mut bytes, &mut fds).unwrap();
    let (mut a, b) = UnixStream::pair().unwrap();
    let mut rx = BufferedSocket::new(b);
    // The descriptors come with the first piece, as a peer's sendmsg attaches them.
    for (i, piece) in [&bytes[..3], &bytes[3..13], &bytes[13..]]
        .into_iter()
        .enumerate()
    {
        assert_eq!(
            rx.next_header().unwrap(),
            None,
            "incomplete before piece {}",
            i
        );
        if i == 0 {
            ffi::send_with_fds(a.as_raw_fd(), piece, &fds).unwrap();
        } else {
            a.write_all(piece).unwrap();
        }
        assert!(rx.wait_readable(5000).unwrap());
        rx.fill_incoming().unwrap();
    }
    let header = rx.next_header().unwrap().unwrap();
    assert_eq!(
        (header.sender_id, header.opcode, header.size),
        (5, 1, bytes.len())
    );
    let got = rx
        .take_message(&[
            ArgumentType::Fd,
            ArgumentType::Str(AllowNull::No),
            ArgumentType::Fd,
        ])
        .unwrap();
    assert!(matches!(&got.args[1], Argument::Str(Some(t)) if t.to_str() == Ok("a longer string")));
    assert!(matches!(got.args[2], Argument::Fd(_)));
    drop(a);
    assert_eq!(
        rx.fill_incoming().unwrap_err().kind(),
        std::io::ErrorKind::UnexpectedEof
    );
}
