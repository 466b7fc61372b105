//! The protocol trace that `WAYLAND_DEBUG` turns on, in the reference C library's format.
//!
//! One line per message on standard error: a timestamp, an arrow for a message sent,
//! then `interface@id.message(arguments)`:
//!
//! ```text
//! [2397584.421]  -> wl_display@1.get_registry(new id wl_registry@2)
//! [2397584.753] wl_registry@2.global(1, "wl_compositor", 4)
//! ```
//!
//! The timestamp is the wall clock in microseconds, cut to 32 bits (so it wraps every
//! 71.6 minutes), printed as milliseconds with three decimals. Arguments print as
//! `int` and `uint` in decimal, `fixed` with eight decimals, strings between quotes as
//! they are (no escaping), objects as `interface@id`, new objects as
//! `new id interface@id`, arrays as `array[bytes]` and descriptors as `fd N`; a null
//! string or object is `nil`. An untyped new id (`wl_registry.bind`) is its three wire
//! arguments, the last one of interface [`UNKNOWN_INTERFACE`]:
//! `bind(4, "wl_shm", 1, new id [unknown]@6)`.

use std::ffi::CStr;
use std::io::Write;
use std::os::unix::io::{AsFd, AsRawFd};
use std::sync::OnceLock;
use std::time::{SystemTime, UNIX_EPOCH};

use crate::protocol::Argument;

/// Which end of a connection a trace is for.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum TraceSide {
    /// A client: `WAYLAND_DEBUG` holds `client` or `1`.
    Client,
    /// A server: `WAYLAND_DEBUG` holds `server` or `1`.
    Server,
}

/// Interface name printed for a new id whose interface the message leaves open.
pub const UNKNOWN_INTERFACE: &str = "[unknown]";

/// Whether `WAYLAND_DEBUG` asks for the trace of this side (read once per process, as
/// libwayland does). The value is searched for `1` or the side's name, case mattering.
pub fn enabled(side: TraceSide) -> bool {
    static DEBUG: OnceLock<Option<Vec<u8>>> = OnceLock::new();
    let value = DEBUG.get_or_init(|| {
        std::env::var_os("WAYLAND_DEBUG").map(std::os::unix::ffi::OsStringExt::into_vec)
    });
    value.as_deref().is_some_and(|v| asks_for(v, side))
}

/// Whether a `WAYLAND_DEBUG` value asks for the trace of `side`.
pub fn asks_for(value: &[u8], side: TraceSide) -> bool {
    let name: &[u8] = match side {
        TraceSide::Client => b"client",
        TraceSide::Server => b"server",
    };
    value.contains(&b'1') || value.windows(name.len()).any(|w| w == name)
}

/// One argument of a traced message.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum TraceArg<'a> {
    /// An `int`.
    Int(i32),
    /// A `uint`.
    Uint(u32),
    /// A `fixed`, as its raw 24.8 value.
    Fixed(i32),
    /// A string, `None` for the null string.
    Str(Option<&'a CStr>),
    /// An object as its interface name and id, `None` for the null object.
    Object(Option<(&'a str, u32)>),
    /// A new object as its interface name ([`UNKNOWN_INTERFACE`] when the message does
    /// not name it) and id; `None`, a null id, prints `new id nil` (the wire refuses null
    /// new ids, so libwayland never prints one).
    NewId(Option<(&'a str, u32)>),
    /// An array, as its length in bytes.
    Array(usize),
    /// A file descriptor.
    Fd(i32),
}

/// The trace arguments of a message's arguments; `object` names an object argument
/// (`false`) or a new id (`true`) as its interface name and id (`None` for the null id;
/// an untyped new id goes by [`UNKNOWN_INTERFACE`]).
pub fn args_of<'a, Id, Fd: AsFd>(
    args: &'a [Argument<Id, Fd>],
    object: impl Fn(&'a Id, bool) -> Option<(&'a str, u32)>,
) -> Vec<TraceArg<'a>> {
    args.iter()
        .map(|arg| match arg {
            Argument::Int(v) => TraceArg::Int(*v),
            Argument::Uint(v) => TraceArg::Uint(*v),
            Argument::Fixed(v) => TraceArg::Fixed(*v),
            Argument::Str(s) => TraceArg::Str(s.as_deref().map(|s| s.as_c_str())),
            Argument::Object(id) => TraceArg::Object(object(id, false)),
            Argument::NewId(id) => TraceArg::NewId(object(id, true)),
            Argument::Array(a) => TraceArg::Array(a.len()),
            Argument::Fd(fd) => TraceArg::Fd(fd.as_fd().as_raw_fd()),
        })
        .collect()
}

fn push_fixed(out: &mut Vec<u8>, raw: i32) {
    // Every 24.8 value has an exact decimal form of at most eight decimals.
    let _ = write!(out, "{:.8}", f64::from(raw) / 256.0);
}

fn push_line(
    out: &mut Vec<u8>,
    sent: bool,
    interface: &str,
    id: u32,
    message: &str,
    args: &[TraceArg<'_>],
) {
    if sent {
        out.extend_from_slice(b" -> ");
    }
    let _ = write!(out, "{}@{}.{}(", interface, id, message);
    for (i, arg) in args.iter().enumerate() {
        if i > 0 {
            out.extend_from_slice(b", ");
        }
        let _ = match arg {
            TraceArg::Int(v) => write!(out, "{}", v),
            TraceArg::Uint(v) => write!(out, "{}", v),
            TraceArg::Fixed(v) => {
                push_fixed(out, *v);
                Ok(())
            }
            TraceArg::Str(Some(s)) => {
                out.push(b'"');
                out.extend_from_slice(s.to_bytes());
                out.push(b'"');
                Ok(())
            }
            TraceArg::Str(None) | TraceArg::Object(None) => write!(out, "nil"),
            TraceArg::Object(Some((name, id))) => write!(out, "{}@{}", name, id),
            TraceArg::NewId(Some((name, id))) => write!(out, "new id {}@{}", name, id),
            TraceArg::NewId(None) => write!(out, "new id nil"),
            TraceArg::Array(len) => write!(out, "array[{}]", len),
            TraceArg::Fd(fd) => write!(out, "fd {}", fd),
        };
    }
    out.extend_from_slice(b")\n");
}

/// The timestamp that starts a line, `[` milliseconds `.` microseconds `] `, from the
/// wall clock's microseconds cut to 32 bits.
pub fn timestamp(since_epoch: std::time::Duration) -> String {
    let micros = since_epoch.as_micros() as u32;
    format!("[{:7}.{:03}] ", micros / 1000, micros % 1000)
}

fn now() -> String {
    timestamp(
        SystemTime::now()
            .duration_since(UNIX_EPOCH)
            .unwrap_or_default(),
    )
}

fn write_stderr(line: &[u8]) {
    let _ = std::io::stderr().lock().write_all(line);
}

/// Writes one line on standard error in one write: `sent` puts the arrow.
pub fn log(sent: bool, interface: &str, id: u32, message: &str, args: &[TraceArg<'_>]) {
    let mut line = now().into_bytes();
    push_line(&mut line, sent, interface, id, message, args);
    write_stderr(&line);
}

/// The same line without the timestamp, for tests and comparisons (bytes that are no
/// UTF-8 in a string become U+FFFD).
pub fn format_line(
    sent: bool,
    interface: &str,
    id: u32,
    message: &str,
    args: &[TraceArg<'_>],
) -> String {
    let mut line = Vec::new();
    push_line(&mut line, sent, interface, id, message, args);
    line.pop();
    String::from_utf8_lossy(&line).into_owned()
}

/// The line for an event that a client drops because its object is already destroyed,
/// without the timestamp: `discarded [unknown]@ID.[event OPCODE](FDS fd, SIZE byte)`,
/// with the message's size in bytes, header included.
pub fn format_discarded(id: u32, opcode: u16, fds: usize, size: usize) -> String {
    format!(
        "discarded {}@{}.[event {}]({} fd, {} byte)",
        UNKNOWN_INTERFACE, id, opcode, fds, size
    )
}

/// Writes the line of [`format_discarded`] on standard error in one write.
pub fn log_discarded(id: u32, opcode: u16, fds: usize, size: usize) {
    let mut line = now();
    line.push_str(&format_discarded(id, opcode, fds, size));
    line.push('\n');
    write_stderr(line.as_bytes());
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::time::Duration;

    fn c(s: &str) -> std::ffi::CString {
        std::ffi::CString::new(s).unwrap()
    }

    // Expected lines as libwayland 1.21 prints them (weston and wayland-info with
    // WAYLAND_DEBUG), less the timestamp.
    #[test]
    fn lines_read_as_libwayland_prints_them() {
        use TraceArg::*;
        let (registry, shm) = (c("zxdg_output_manager_v1"), c("wl_shm"));
        let (weston, headless, title) = (c("weston"), c("headless"), c("a\"b\\c\nd\t\u{e9}"));
        type Case<'a> = (bool, &'a str, u32, &'a str, &'a [TraceArg<'a>], &'a str);
        let cases: &[Case<'_>] = &[
            (true, "wl_display", 1, "get_registry", &[NewId(Some(("wl_registry", 2)))],
             " -> wl_display@1.get_registry(new id wl_registry@2)"),
            (false, "wl_registry", 2, "global", &[Uint(4), Str(Some(&registry)), Uint(2)],
             "wl_registry@2.global(4, \"zxdg_output_manager_v1\", 2)"),
            (true, "wl_registry", 2, "bind",
             &[Uint(10), Str(Some(&shm)), Uint(1), NewId(Some((UNKNOWN_INTERFACE, 6)))],
             " -> wl_registry@2.bind(10, \"wl_shm\", 1, new id [unknown]@6)"),
            (false, "wl_output", 7, "geometry",
             &[Int(0), Int(0), Int(1024), Int(640), Int(0), Str(Some(&weston)), Str(Some(&headless)), Int(0)],
             "wl_output@7.geometry(0, 0, 1024, 640, 0, \"weston\", \"headless\", 0)"),
            (false, "wl_output", 7, "done", &[], "wl_output@7.done()"),
            (false, "wl_shm", 10, "create_pool", &[NewId(Some(("wl_shm_pool", 3))), Fd(19), Int(4096)],
             "wl_shm@10.create_pool(new id wl_shm_pool@3, fd 19, 4096)"),
            (false, "wl_surface", 7, "attach", &[Object(None), Int(0), Int(0)],
             "wl_surface@7.attach(nil, 0, 0)"),
            (false, "weston_desktop_shell", 14, "set_panel",
             &[Object(Some(("wl_output", 13))), Object(Some(("wl_surface", 15)))],
             "weston_desktop_shell@14.set_panel(wl_output@13, wl_surface@15)"),
            (true, "xdg_toplevel", 8, "configure", &[Int(1024), Int(640), Array(8)],
             " -> xdg_toplevel@8.configure(1024, 640, array[8])"),
            (false, "wp_viewport", 8, "set_source", &[Fixed(384), Fixed(0), Fixed(1), Fixed(25600)],
             "wp_viewport@8.set_source(1.50000000, 0.00000000, 0.00390625, 100.00000000)"),
            (false, "wp_viewport", 8, "set_source", &[Fixed(-1), Fixed(-128), Fixed(-257), Fixed(i32::MIN)],
             "wp_viewport@8.set_source(-0.00390625, -0.50000000, -1.00390625, -8388608.00000000)"),
            (false, "xdg_toplevel", 8, "set_title", &[Str(Some(&title))],
             "xdg_toplevel@8.set_title(\"a\"b\\c\nd\t\u{e9}\")"),
            (true, "wl_display", 1, "error", &[Object(Some(("wl_display", 1))), Uint(0), Str(Some(&c("invalid object 10")))],
             " -> wl_display@1.error(wl_display@1, 0, \"invalid object 10\")"),
        ];
        for (sent, interface, id, message, args, expected) in cases {
            assert_eq!(format_line(*sent, interface, *id, message, args), *expected);
        }
        assert_eq!(
            format_discarded(2, 0, 0, 12),
            "discarded [unknown]@2.[event 0](0 fd, 12 byte)"
        );
    }

    #[test]
    fn timestamps_are_wall_clock_microseconds_cut_to_32_bits() {
        let cases = [
            (Duration::from_micros(2_397_584_421), "[2397584.421] "),
            // wayland-info's first line, 678 ms after the cut wrapped on 2026-12-25.
            (
                Duration::from_micros(1_798_234_088_036_142),
                "[    677.678] ",
            ),
            (
                Duration::from_micros((1 << 32) + 1_234_567),
                "[   1234.567] ",
            ),
            (Duration::from_micros(u32::MAX as u64), "[4294967.295] "),
            (Duration::from_micros(5), "[      0.005] "),
        ];
        for (since_epoch, expected) in cases {
            assert_eq!(timestamp(since_epoch), expected);
        }
    }

    #[test]
    fn debug_values_select_sides_by_substring() {
        let cases: &[(&[u8], bool, bool)] = &[
            (b"1", true, true),
            (b"x1x", true, true),
            (b"client", true, false),
            (b"xclientx", true, false),
            (b"server", false, true),
            (b"client,server", true, true),
            (b"Client", false, false),
            (b"0", false, false),
            (b"all", false, false),
            (b"", false, false),
        ];
        for (value, client, server) in cases {
            assert_eq!(asks_for(value, TraceSide::Client), *client, "{:?}", value);
            assert_eq!(asks_for(value, TraceSide::Server), *server, "{:?}", value);
        }
    }
}
