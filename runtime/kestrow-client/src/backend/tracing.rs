//! The `WAYLAND_DEBUG=client` trace of the Rust backend, in libwayland's format and order.

use super::*;

/// Writes the trace line of a request sent.
/// Descriptors print as the duplicates that went out, as libwayland prints them.
pub(super) fn trace_sent(msg: &Message<ObjectId, BorrowedFd<'_>>, desc: &MessageDesc, fds: &[i32]) {
    let child = desc
        .child_interface
        .map_or(trace::UNKNOWN_INTERFACE, |i| i.name);
    let mut args = trace::args_of(&msg.args, |o: &ObjectId, new_id| match new_id {
        true => Some((child, o.id)),
        false => (!o.is_null()).then_some((o.interface.name, o.id)),
    });
    let sent = args.iter_mut().filter(|a| matches!(a, TraceArg::Fd(_)));
    for (arg, &fd) in sent.zip(fds) {
        *arg = TraceArg::Fd(fd);
    }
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
        let args = trace::args_of(&msg.args, |&o: &u32, new_id| match new_id {
            true => Some((child, o)),
            false => (o != 0).then(|| (name(o), o)),
        });
        let (interface, id) = (sender.interface.name, msg.sender_id);
        if id != DISPLAY_ID {
            return Some(trace::format_line(false, interface, id, desc.name, &args));
        }
        trace::log(false, interface, id, desc.name, &args);
        None
    }
}
