//! Reading from the socket: prepared reads (libwayland's discipline, several threads
//! included), the reads of the blocking calls, and taking whole messages out of what was
//! read, with the bounds a hostile compositor meets there.

use super::*;

/// The prepared reads of a connection and the serial of its last read.
#[derive(Default)]
pub(super) struct Readers {
    count: Mutex<(usize, u64)>,
    done: std::sync::Condvar,
}

impl Readers {
    fn lock(&self) -> std::sync::MutexGuard<'_, (usize, u64)> {
        self.count.lock().unwrap_or_else(|e| e.into_inner())
    }
}

/// One event not dispatched yet, counted in its backend's `pending`.
pub(crate) struct PendingToken(Arc<std::sync::atomic::AtomicUsize>);

impl Drop for PendingToken {
    fn drop(&mut self) {
        self.0.fetch_sub(1, std::sync::atomic::Ordering::SeqCst);
    }
}

/// The most received descriptors that may wait for the messages that take them: two of
/// the largest sends of libwayland (28 each), as the server runtime allows.
const MAX_HELD_FDS: usize = 56;

/// The milliseconds left until `at`, rounded up; none once it has passed.
pub(crate) fn wait_ms(at: Instant) -> Option<i32> {
    let left = at.saturating_duration_since(Instant::now());
    (!left.is_zero()).then(|| left.as_micros().div_ceil(1000).min(i32::MAX as u128) as i32)
}

fn malformed(object_id: u32, interface: &str, e: WireError) -> WaylandError {
    wire_error(
        display_error::INVALID_METHOD,
        object_id,
        interface,
        format!("malformed message from the compositor: {}", e),
    )
}

impl State {
    /// Takes every whole message buffered on the socket, in order, and adds what is to
    /// be delivered to `deliveries`. Gives the number of messages taken. A message larger
    /// than the protocol allows fails as soon as its header is there. File descriptors
    /// that no message took are closed once every byte received is taken and nothing
    /// more waits on the socket: no event still to come can claim them then.
    pub(super) fn take_buffered(
        &mut self,
        deliveries: &mut Vec<Delivery>,
    ) -> Result<usize, WaylandError> {
        let taken = self.take_buffered_traced(deliveries);
        self.write_held_trace();
        taken
    }

    fn take_buffered_traced(
        &mut self,
        deliveries: &mut Vec<Delivery>,
    ) -> Result<usize, WaylandError> {
        let mut taken = 0;
        loop {
            while let Some(header) = self.next_header()? {
                let desc = self.incoming_desc(header.sender_id, header.opcode)?;
                let msg = self.socket().take_message(desc.signature).map_err(|e| {
                    let interface = self.objects[&header.sender_id].interface.name;
                    self.fail(malformed(header.sender_id, interface, e))
                })?;
                if trace::enabled(TraceSide::Client) {
                    if let Some(line) = self.trace_received(&msg, desc, header.size) {
                        self.trace_held.push(line);
                    }
                }
                deliveries.extend(self.accept_incoming(desc, msg)?);
                taken += 1;
            }
            let socket = self.socket();
            if !socket.pending().is_empty() && socket.pending_fds() > MAX_HELD_FDS {
                // Descriptors beyond what the unfinished message may take: a peer that
                // sends them without end would make this side hold them all.
                let count = socket.close_pending_fds();
                let e = wire_error(
                    display_error::INVALID_METHOD,
                    0,
                    "unknown",
                    format!(
                        "the compositor sent {} file descriptors that no message took (at most {} may wait)",
                        count, MAX_HELD_FDS
                    ),
                );
                return Err(self.fail(e));
            }
            if !socket.pending().is_empty() || socket.pending_fds() == 0 {
                return Ok(taken);
            }
            // A read error shows again at the next read, where it is handled.
            if socket.fill_incoming().is_err() {
                socket.close_pending_fds();
                return Ok(taken);
            }
        }
    }

    /// The header of the next message once the whole message is buffered.
    fn next_header(&mut self) -> Result<Option<Header>, WaylandError> {
        let header = match wire::read_header(self.socket().pending()) {
            Ok(Some(header)) => header,
            Ok(None) => return Ok(None),
            Err(e) => return Err(self.fail(malformed(0, "unknown", e))),
        };
        if header.size > wire::MAX_PROTOCOL_MESSAGE_SIZE {
            let interface = self
                .objects
                .get(&header.sender_id)
                .map_or("unknown", |e| e.interface.name);
            let e = WireError::MessageTooLarge(header.size);
            return Err(self.fail(malformed(header.sender_id, interface, e)));
        }
        Ok((header.size <= self.socket().pending().len()).then_some(header))
    }

    /// After a failed write: reads what the compositor sent before it closed the
    /// connection, so that a `wl_display.error` explaining why becomes the error.
    pub(super) fn drain_after_failure(&mut self) {
        while self.take_buffered(&mut Vec::new()).is_ok() && self.socket().fill_incoming().is_ok() {
        }
    }

    fn socket(&mut self) -> &mut BufferedSocket {
        match &mut self.transport {
            Transport::Socket(s) => s,
            _ => unreachable!("only called for socket backends"),
        }
    }
}

impl Backend {
    /// The descriptor that becomes readable when events come (never, in memory).
    pub fn poll_fd(&self) -> BorrowedFd<'_> {
        // SAFETY: the descriptor lives as long as the backend's inner part, which `self`
        // keeps.
        unsafe { BorrowedFd::borrow_raw(self.inner.poll_fd) }
    }

    /// Files in the program's queues the events that libwayland read for this
    /// connection, also while C code read the socket (system backend; nothing else).
    pub(crate) fn file_read_events(&self) -> Result<(), WaylandError> {
        #[cfg(feature = "system-lib")]
        if let Some(sys) = &self.inner.sys {
            sys.dispatch_pending(self)?;
        }
        Ok(())
    }

    /// Whether events wait in the program's queues, not dispatched yet.
    pub fn has_pending_events(&self) -> bool {
        self.inner.pending.load(std::sync::atomic::Ordering::SeqCst) > 0
    }

    /// Counts one event filed in a queue, until the token is dropped (when the event is
    /// dispatched, or dropped with its queue).
    pub(crate) fn pending_token(&self) -> PendingToken {
        self.inner
            .pending
            .fetch_add(1, std::sync::atomic::Ordering::SeqCst);
        PendingToken(self.inner.pending.clone())
    }

    /// Counts a prepared read of the Rust backend if `empty` holds, as one step with
    /// respect to reads (which file events under the same lock).
    pub(crate) fn prepare_reader_if(&self, empty: impl Fn() -> bool) -> bool {
        let mut readers = self.inner.readers.lock();
        if !empty() {
            return false;
        }
        readers.0 += 1;
        true
    }

    /// Gives a prepared read up; the last reader to go lets those waiting for it go.
    pub(crate) fn cancel_reader(&self) {
        #[cfg(feature = "system-lib")]
        if let Some(sys) = &self.inner.sys {
            return sys.cancel_read();
        }
        let mut readers = self.inner.readers.lock();
        readers.0 -= 1;
        if readers.0 == 0 {
            readers.1 += 1;
            self.inner.readers.done.notify_all();
        }
    }

    /// A prepared read, as libwayland does it: the last of the threads that prepared
    /// reads for all of them, while the others wait for that read to end (their events
    /// are in their queues then); gives the number of events this call read.
    pub(crate) fn read_prepared(&self) -> Result<usize, WaylandError> {
        #[cfg(feature = "system-lib")]
        if let Some(sys) = &self.inner.sys {
            return sys.read_prepared(self);
        }
        let mut readers = self.inner.readers.lock();
        readers.0 -= 1;
        if readers.0 > 0 {
            let serial = readers.1;
            while readers.1 == serial {
                readers = self
                    .inner
                    .readers
                    .done
                    .wait(readers)
                    .unwrap_or_else(|e| e.into_inner());
            }
            return Ok(0);
        }
        // The events are filed before a new read can be prepared.
        let read = self.read_now();
        readers.1 += 1;
        self.inner.readers.done.notify_all();
        read
    }

    /// Reads what the socket has, without waiting, and files the events in their queues;
    /// gives the number of events read.
    fn read_now(&self) -> Result<usize, WaylandError> {
        let mut guard = self.lock();
        let state = &mut *guard;
        if let Some(e) = &state.error {
            return Err(e.clone());
        }
        if matches!(state.transport, Transport::Memory { .. }) {
            return Ok(0);
        }
        // A bounded read: a compositor that writes without pause cannot keep this here.
        for _ in 0..16 {
            match state.socket().fill_incoming() {
                Ok(_) => {}
                Err(e) if e.kind() == std::io::ErrorKind::WouldBlock => break,
                Err(e) => {
                    let mut deliveries = Vec::new();
                    let _ = state.take_buffered(&mut deliveries);
                    drop(guard);
                    for d in deliveries {
                        d.deliver(self);
                    }
                    return Err(self.lock().fail(WaylandError::Io(e)));
                }
            }
        }
        let mut deliveries = Vec::new();
        let taken = state.take_buffered(&mut deliveries)?;
        drop(guard);
        for d in deliveries {
            d.deliver(self);
        }
        Ok(taken)
    }

    /// Reads and routes the events waiting on the socket; with `block`, waits for some
    /// first. Gives false when no event can ever come (an in-memory backend).
    pub fn read_events(&self, block: bool) -> Result<bool, WaylandError> {
        self.read_events_within(if block { None } else { Some(Duration::ZERO) })
    }

    /// Reads and routes the events waiting on the socket, waiting at most `timeout` for
    /// some (for ever with `None`); gives true also when none came in time. Gives false
    /// when no event can ever come (an in-memory backend).
    pub fn read_events_within(&self, timeout: Option<Duration>) -> Result<bool, WaylandError> {
        #[cfg(feature = "system-lib")]
        if let Some(sys) = &self.inner.sys {
            return sys.read_events_within(self, timeout);
        }
        let deadline = timeout.and_then(|t| Instant::now().checked_add(t));
        loop {
            let mut guard = self.lock();
            let state = &mut *guard;
            if let Some(e) = &state.error {
                return Err(e.clone());
            }
            if matches!(state.transport, Transport::Memory { .. }) {
                return Ok(false);
            }
            let mut deliveries = Vec::new();
            if state.take_buffered(&mut deliveries)? > 0 {
                drop(guard);
                for d in deliveries {
                    d.deliver(self);
                }
                return Ok(true);
            }
            match state.socket().fill_incoming() {
                Ok(_) => continue,
                Err(e) if e.kind() == std::io::ErrorKind::WouldBlock => {
                    // Requests still queued go as the socket takes them, meanwhile.
                    let unsent = match state.socket().send_queued() {
                        Ok(all) => !all,
                        Err(e) => return Err(state.fail(WaylandError::Io(e))),
                    };
                    let wait_ms = match (timeout, deadline) {
                        (None, _) | (Some(_), None) => -1,
                        (Some(_), Some(at)) => match wait_ms(at) {
                            Some(ms) => ms,
                            None => return Ok(true),
                        },
                    };
                    let fd = state.socket().stream().as_raw_fd();
                    drop(guard);
                    kestrow_backend::ffi::wait_ready(fd, unsent, wait_ms)
                        .map_err(|e| self.lock().fail(WaylandError::Io(e)))?;
                }
                Err(e) => return Err(state.fail(WaylandError::Io(e))),
            }
        }
    }
}
