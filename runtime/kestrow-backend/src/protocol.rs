//! Interface descriptors, the C-ABI tables beside them, and untyped messages.

use std::convert::Infallible;
use std::ffi::CString;
use std::fmt;
use std::os::raw::c_char;

use crate::smallvec::SmallVec;

/// Description of one protocol interface: its name, version and messages.
pub struct Interface {
    /// Protocol name of the interface, such as `wl_surface`.
    pub name: &'static str,
    /// Highest version of the interface described here.
    pub version: u32,
    /// Requests, indexed by opcode.
    pub requests: &'static [MessageDesc],
    /// Events, indexed by opcode.
    pub events: &'static [MessageDesc],
    /// The same interface as a table of the reference C library, when one exists.
    pub c_ptr: Option<&'static wl_interface>,
}

impl fmt::Debug for Interface {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("Interface")
            .field("name", &self.name)
            .field("version", &self.version)
            .finish_non_exhaustive()
    }
}

impl fmt::Display for Interface {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str(self.name)
    }
}

/// Description of one request or event.
#[derive(Debug)]
pub struct MessageDesc {
    /// Protocol name of the message.
    pub name: &'static str,
    /// Wire arguments in order; a `new_id` without interface takes three entries
    /// (`Str`, `Uint`, `NewId`).
    pub signature: &'static [ArgumentType],
    /// First interface version that has this message.
    pub since: u32,
    /// Whether sending this message destroys its object.
    pub is_destructor: bool,
    /// Interface of the object created by the first `new_id` argument, when named.
    pub child_interface: Option<&'static Interface>,
    /// Interface of every `object` argument, in order (anonymous when unnamed).
    pub arg_interfaces: &'static [&'static Interface],
}

/// Whether a string or object argument may be null.
#[derive(Copy, Clone, Debug, PartialEq, Eq, Hash)]
pub enum AllowNull {
    /// Null is allowed (`allow-null="true"`).
    Yes,
    /// Null is refused.
    No,
}

/// Kind of one wire argument.
#[derive(Copy, Clone, Debug, PartialEq, Eq, Hash)]
pub enum ArgumentType {
    /// A signed 32-bit integer.
    Int,
    /// An unsigned 32-bit integer.
    Uint,
    /// A signed 24.8 fixed-point number.
    Fixed,
    /// A string.
    Str(AllowNull),
    /// The id of an existing object.
    Object(AllowNull),
    /// The id of an object the message creates.
    NewId,
    /// A byte array.
    Array,
    /// A file descriptor, passed beside the bytes.
    Fd,
}

/// Stands for the interface of an argument whose interface the protocol leaves open.
pub static ANONYMOUS_INTERFACE: Interface = Interface {
    name: "<anonymous>",
    version: 0,
    requests: &[],
    events: &[],
    c_ptr: None,
};

/// True when both descriptors describe the same interface: the same static, or the same name.
pub fn same_interface(a: &Interface, b: &Interface) -> bool {
    std::ptr::eq(a, b) || a.name == b.name
}

/// One message record of the reference C library's interface tables.
#[repr(C)]
#[allow(non_camel_case_types)]
#[derive(Debug)]
pub struct wl_message {
    /// Zero-terminated message name.
    pub name: *const c_char,
    /// Zero-terminated signature: optional version digits, then the argument letters, each
    /// nullable one after a `?`; an untyped new_id is the three letters `sun`.
    pub signature: *const c_char,
    /// One interface pointer per argument letter of the signature (null where none applies),
    /// so three for an untyped new_id; version digits and `?` have none.
    pub types: *const *const wl_interface,
}

/// One interface table of the reference C library.
#[repr(C)]
#[allow(non_camel_case_types)]
#[derive(Debug)]
pub struct wl_interface {
    /// Zero-terminated interface name.
    pub name: *const c_char,
    /// Highest version of the interface.
    pub version: i32,
    /// Number of records at `requests`.
    pub request_count: i32,
    /// The requests, indexed by opcode.
    pub requests: *const wl_message,
    /// Number of records at `events`.
    pub event_count: i32,
    /// The events, indexed by opcode.
    pub events: *const wl_message,
}

// The tables are immutable statics that only point at other statics.
unsafe impl Sync for wl_message {}
unsafe impl Send for wl_message {}
unsafe impl Sync for wl_interface {}
unsafe impl Send for wl_interface {}

/// The id names no live object, or the connection or display it belonged to is gone.
#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash)]
pub struct InvalidId;

impl fmt::Display for InvalidId {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("invalid object id")
    }
}

impl std::error::Error for InvalidId {}

/// Protocol id, interface and version of a live object.
#[derive(Debug, Clone, Copy)]
pub struct ObjectInfo {
    /// Protocol id.
    pub id: u32,
    /// Interface of the object.
    pub interface: &'static Interface,
    /// Version the object was created with.
    pub version: u32,
}

/// One decoded (or to be encoded) wire argument.
#[derive(Debug, Clone, PartialEq)]
pub enum Argument<Id, Fd> {
    /// A signed integer.
    Int(i32),
    /// An unsigned integer.
    Uint(u32),
    /// Fixed-point number in units of 1/256.
    Fixed(i32),
    /// A string; `None` is the null string.
    Str(Option<Box<CString>>),
    /// An existing object (the null id where allowed).
    Object(Id),
    /// The object the message creates.
    NewId(Id),
    /// A byte array.
    Array(Box<Vec<u8>>),
    /// A file descriptor.
    Fd(Fd),
}

impl<Id, Fd> Argument<Id, Fd> {
    /// The same argument with its object id converted.
    pub fn map_id<Id2>(self, f: impl FnOnce(Id) -> Id2) -> Argument<Id2, Fd> {
        match self {
            Argument::Int(v) => Argument::Int(v),
            Argument::Uint(v) => Argument::Uint(v),
            Argument::Fixed(v) => Argument::Fixed(v),
            Argument::Str(v) => Argument::Str(v),
            Argument::Object(id) => Argument::Object(f(id)),
            Argument::NewId(id) => Argument::NewId(f(id)),
            Argument::Array(v) => Argument::Array(v),
            Argument::Fd(fd) => Argument::Fd(fd),
        }
    }

    /// The same argument with its file descriptor converted.
    pub fn map_fd<Fd2>(self, f: impl FnOnce(Fd) -> Fd2) -> Argument<Id, Fd2> {
        infallible(self.try_map_fd(|fd| Ok(f(fd))))
    }

    /// The same argument with its file descriptor converted, or the conversion's error.
    pub fn try_map_fd<Fd2, E>(
        self,
        f: impl FnOnce(Fd) -> Result<Fd2, E>,
    ) -> Result<Argument<Id, Fd2>, E> {
        Ok(match self {
            Argument::Int(v) => Argument::Int(v),
            Argument::Uint(v) => Argument::Uint(v),
            Argument::Fixed(v) => Argument::Fixed(v),
            Argument::Str(v) => Argument::Str(v),
            Argument::Object(id) => Argument::Object(id),
            Argument::NewId(id) => Argument::NewId(id),
            Argument::Array(v) => Argument::Array(v),
            Argument::Fd(fd) => Argument::Fd(f(fd)?),
        })
    }

    /// Whether this argument is of kind `ty`, whatever `ty` allows for null.
    pub fn is_of_kind(&self, ty: &ArgumentType) -> bool {
        matches!(
            (self, ty),
            (Argument::Int(_), ArgumentType::Int)
                | (Argument::Uint(_), ArgumentType::Uint)
                | (Argument::Fixed(_), ArgumentType::Fixed)
                | (Argument::Str(_), ArgumentType::Str(_))
                | (Argument::Object(_), ArgumentType::Object(_))
                | (Argument::NewId(_), ArgumentType::NewId)
                | (Argument::Array(_), ArgumentType::Array)
                | (Argument::Fd(_), ArgumentType::Fd)
        )
    }
}

/// One untyped message: sender, opcode and arguments.
#[derive(Debug, Clone, PartialEq)]
pub struct Message<Id, Fd> {
    /// The object that the message belongs to.
    pub sender_id: Id,
    /// Position of the message in its interface's request or event list.
    pub opcode: u16,
    /// The arguments, in wire order.
    pub args: SmallVec<[Argument<Id, Fd>; 4]>,
}

impl<Id, Fd> Message<Id, Fd> {
    /// The same message with every object id (sender included) converted.
    pub fn map_id<Id2>(self, mut f: impl FnMut(Id) -> Id2) -> Message<Id2, Fd> {
        Message {
            sender_id: f(self.sender_id),
            opcode: self.opcode,
            args: self.args.into_iter().map(|a| a.map_id(&mut f)).collect(),
        }
    }

    /// The same message with every file descriptor converted.
    pub fn map_fd<Fd2>(self, mut f: impl FnMut(Fd) -> Fd2) -> Message<Id, Fd2> {
        infallible(self.try_map_fd(|fd| Ok(f(fd))))
    }

    /// The same message with every file descriptor converted, or the first error of the
    /// conversion.
    pub fn try_map_fd<Fd2, E>(
        self,
        mut f: impl FnMut(Fd) -> Result<Fd2, E>,
    ) -> Result<Message<Id, Fd2>, E> {
        Ok(Message {
            sender_id: self.sender_id,
            opcode: self.opcode,
            args: self
                .args
                .into_iter()
                .map(|a| a.try_map_fd(&mut f))
                .collect::<Result<_, E>>()?,
        })
    }
}

fn infallible<T>(result: Result<T, Infallible>) -> T {
    match result {
        Ok(v) => v,
        Err(never) => match never {},
    }
}

/// A protocol enum value: a known variant, or a number the enum does not declare.
#[derive(Copy, Clone, Debug, PartialEq, Eq, PartialOrd, Ord, Hash)]
pub enum WEnum<T> {
    /// A value the enum declares.
    Value(T),
    /// A number it does not declare.
    Unknown(u32),
}

/// The number carried by a [`WEnum::Unknown`].
#[derive(Copy, Clone, Debug, PartialEq, Eq, Hash)]
pub struct WEnumError {
    /// The number.
    pub value: u32,
}

impl fmt::Display for WEnumError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "unknown enum value {}", self.value)
    }
}

impl std::error::Error for WEnumError {}

impl<T> WEnum<T> {
    /// The known value, or the unknown number as an error.
    pub fn into_result(self) -> Result<T, WEnumError> {
        match self {
            WEnum::Value(v) => Ok(v),
            WEnum::Unknown(value) => Err(WEnumError { value }),
        }
    }
}

impl<T: TryFrom<u32>> From<u32> for WEnum<T> {
    fn from(value: u32) -> Self {
        match T::try_from(value) {
            Ok(v) => WEnum::Value(v),
            Err(_) => WEnum::Unknown(value),
        }
    }
}

impl<T: Into<u32>> From<WEnum<T>> for u32 {
    fn from(value: WEnum<T>) -> u32 {
        match value {
            WEnum::Value(v) => v.into(),
            WEnum::Unknown(n) => n,
        }
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    static A: Interface = Interface {
        name: "a",
        version: 1,
        requests: &[],
        events: &[],
        c_ptr: None,
    };
    static A_AGAIN: Interface = Interface {
        name: "a",
        version: 2,
        requests: &[],
        events: &[],
        c_ptr: None,
    };
    static B: Interface = Interface {
        name: "b",
        version: 1,
        requests: &[],
        events: &[],
        c_ptr: None,
    };

    #[test]
    fn same_interface_by_identity_or_name() {
        assert!(same_interface(&A, &A));
        assert!(same_interface(&A, &A_AGAIN));
        assert!(!same_interface(&A, &B));
        assert!(!same_interface(&A, &ANONYMOUS_INTERFACE));
    }

    #[derive(Debug, Clone, Copy, PartialEq)]
    enum Mode {
        On = 1,
        Off = 4,
    }
    impl TryFrom<u32> for Mode {
        type Error = ();
        fn try_from(v: u32) -> Result<Mode, ()> {
            match v {
                1 => Ok(Mode::On),
                4 => Ok(Mode::Off),
                _ => Err(()),
            }
        }
    }
    impl From<Mode> for u32 {
        fn from(m: Mode) -> u32 {
            m as u32
        }
    }

    #[test]
    fn wenum_round_trips_known_and_unknown_values() {
        for (wire, expected) in [
            (1, WEnum::Value(Mode::On)),
            (4, WEnum::Value(Mode::Off)),
            (7, WEnum::Unknown(7)),
        ] {
            let e: WEnum<Mode> = WEnum::from(wire);
            assert_eq!(e, expected);
            assert_eq!(u32::from(e), wire);
        }
        assert_eq!(
            WEnum::<Mode>::from(9).into_result(),
            Err(WEnumError { value: 9 })
        );
    }
}
