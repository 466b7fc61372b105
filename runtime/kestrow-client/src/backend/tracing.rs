//! The `WAYLAND_DEBUG=client` trace of the Rust backend, in libwayland's format and order.

use super::*;

/// Writes the trace line of a request sent.
/// Descriptors print as the duplicates that went out, as libwayland prints them.
pub(super) fn trace_sent(msg: &Message<ObjectId, BorrowedFd<'_>>, desc: &MessageDesc, fds: &[i32]) {
    let mut fds = fds.iter();
    use std::os::unix::io::AsRawFd;
    let child = desc
        .child_interface
        .map_or(trace::UNKNOWN_INTERFACE, |i| i.name);
    let args: SmallVec<[TraceArg<'_>; 4]> = msg
        .args
        .iter()
        .map(|arg| match arg {
            Argument::Int(v) => TraceArg::Int(*v),
            Argument::Uint(v) => TraceArg::Uint(*v),
            Argument::Fixed(v) => TraceArg::Fixed(*v),
            Argument::Str(s) => TraceArg::Str(s.as_deref().map(|s| s.as_c_str())),
            Argument::Object(o) => {
                TraceArg::Object((!o.is_null()).then_some((o.interface.name, o.id)))
            }
            Argument::NewId(o) => TraceArg::NewId(Some((child, o.id))),
            Argument::Array(a) => TraceArg::Array(a.len()),
            Argument::Fd(fd) => TraceArg::Fd(*fds.next().unwrap_or(&fd.as_raw_fd())),
        })
        .collect();
    let sender = &msg.sender_id;
    trace::log(true, sender.interface.name, sender.id, desc.name, &args);
}

impl State {
    /// Writes the trace lines held back by [`State::trace_received`], in one write.
    pub(super) fn write_held_trace(&mut self) {
        if !self.trace_held.is_empty() {
            let now = std::time::SystemTime::now()
                .duration_since(std::time::UNIX_EPOCH)
                .unwrap_or_default();
            let mut text = String::new();
            for line in self.trace_held.drain(..) {
                text += &trace::timestamp(now);
                text += &line;
                text.push('\n');
            }
            let _ = std::io::Write::write_all(&mut std::io::stderr().lock(), text.as_bytes());
        }
    }

    /// The trace line of an event read (a discarded one for an object destroyed here). As
    /// libwayland, which handles the display's events as it reads them and the others when
    /// it dispatches them after the read, a line of the display is written at once, and
    /// the others are given back, to be written once the messages read are all taken.
    pub(super) fn trace_received(
        &self,
        msg: &Message<u32, OwnedFd>,
        desc: &MessageDesc,
        size: usize,
    ) -> Option<String> {
        use std::os::unix::io::AsRawFd;
        let sender = &self.objects[&msg.sender_id];
        if sender.dead {
            let fds = msg
                .args
                .iter()
                .filter(|a| matches!(a, Argument::Fd(_)))
                .count();
            return Some(trace::format_discarded(
                msg.sender_id,
                msg.opcode,
                fds,
                size,
            ));
        }
        let child = desc
            .child_interface
            .map_or(trace::UNKNOWN_INTERFACE, |i| i.name);
        let name = |id: u32| {
            self.objects
                .get(&id)
                .map_or(trace::UNKNOWN_INTERFACE, |e| e.interface.name)
        };
        let args: SmallVec<[TraceArg<'_>; 4]> = msg
            .args
            .iter()
            .map(|arg| match arg {
                Argument::Int(v) => TraceArg::Int(*v),
                Argument::Uint(v) => TraceArg::Uint(*v),
                Argument::Fixed(v) => TraceArg::Fixed(*v),
                Argument::Str(s) => TraceArg::Str(s.as_deref().map(|s| s.as_c_str())),
                Argument::Object(o) => TraceArg::Object((*o != 0).then(|| (name(*o), *o))),
                Argument::NewId(o) => TraceArg::NewId(Some((child, *o))),
                Argument::Array(a) => TraceArg::Array(a.len()),
                Argument::Fd(fd) => TraceArg::Fd(fd.as_raw_fd()),
            })
            .collect();
        let (interface, id) = (sender.interface.name, msg.sender_id);
        if id != DISPLAY_ID {
            return Some(trace::format_line(false, interface, id, desc.name, &args));
        }
        trace::log(false, interface, id, desc.name, &args);
        None
    }
}
