//! Event queues: events of objects are queued at read time and handed to the program's
//! state, through its [`Dispatch`] implementations, when the queue is dispatched.

use std::any::Any;
use std::collections::VecDeque;
use std::fmt;
use std::io;
use std::marker::PhantomData;
use std::os::unix::io::OwnedFd;
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::{Arc, Mutex};
use std::time::{Duration, Instant};

use crate::backend::protocol::{Argument, Message};
use crate::backend::{Backend, IgnoreData, ObjectData, ObjectId};
use crate::conn::Connection;
use crate::error::{DispatchError, WaylandError};
use crate::proxy::Proxy;
use kestrow_backend::core_interfaces::WL_CALLBACK;

/// How state of type `Self` handles the events of objects of type `I` with user data `U`.
pub trait Dispatch<I: Proxy, U>: Sized {
    /// Handles one event of `proxy`.
    fn event(
        state: &mut Self,
        proxy: &I,
        event: I::Event,
        data: &U,
        conn: &Connection,
        qhandle: &QueueHandle<Self>,
    );

    /// The data of an object that the compositor creates with event `opcode` of an object
    /// of type `I`. By default its events are dropped.
    fn event_created_child(opcode: u16, qhandle: &QueueHandle<Self>) -> Arc<dyn ObjectData> {
        let _ = (opcode, qhandle);
        Arc::new(IgnoreData)
    }
}

type QueuedEvent<D> =
    Box<dyn FnOnce(&mut D, &Connection, &QueueHandle<D>) -> Result<(), DispatchError> + Send>;

struct QueueInner<D> {
    events: Mutex<VecDeque<QueuedEvent<D>>>,
}

/// Handle on an event queue, used to direct the events of new objects to it.
pub struct QueueHandle<D> {
    inner: Arc<QueueInner<D>>,
}

impl<D> Clone for QueueHandle<D> {
    fn clone(&self) -> Self {
        QueueHandle {
            inner: self.inner.clone(),
        }
    }
}

impl<D> fmt::Debug for QueueHandle<D> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("QueueHandle { .. }")
    }
}

impl<D> QueueHandle<D> {
    fn push(&self, event: QueuedEvent<D>) {
        self.inner
            .events
            .lock()
            .unwrap_or_else(|e| e.into_inner())
            .push_back(event);
    }

    fn pop(&self) -> Option<QueuedEvent<D>> {
        self.inner
            .events
            .lock()
            .unwrap_or_else(|e| e.into_inner())
            .pop_front()
    }

    /// Object data that queues the events of an object of type `I` here, for
    /// `D`'s `Dispatch<I, U>`, with `udata` as the object's user data.
    pub fn make_data<I: Proxy + 'static, U: Send + Sync + 'static>(
        &self,
        udata: U,
    ) -> Arc<dyn ObjectData>
    where
        D: Dispatch<I, U> + 'static,
    {
        Arc::new(QueueProxyData::<I, U, D> {
            udata,
            handle: self.clone(),
            _proxy: PhantomData,
        })
    }
}

/// The object data made by [`QueueHandle::make_data`].
pub struct QueueProxyData<I, U, D> {
    /// The user data of the object.
    pub udata: U,
    handle: QueueHandle<D>,
    _proxy: PhantomData<fn() -> I>,
}

impl<I, U, D> ObjectData for QueueProxyData<I, U, D>
where
    I: Proxy + 'static,
    U: Send + Sync + 'static,
    D: Dispatch<I, U> + 'static,
{
    fn event(self: Arc<Self>, backend: &Backend, msg: Message<ObjectId, OwnedFd>) {
        let data = self.clone();
        let pending = backend.pending_token();
        self.handle.push(Box::new(move |state, conn, qh| {
            let _pending = pending;
            let (proxy, event) = I::parse_event(conn, msg)?;
            <D as Dispatch<I, U>>::event(state, &proxy, event, &data.udata, conn, qh);
            Ok(())
        }));
    }

    fn event_created_child(&self, opcode: u16) -> Arc<dyn ObjectData> {
        <D as Dispatch<I, U>>::event_created_child(opcode, &self.handle)
    }

    fn data_as_any(&self) -> &dyn Any {
        &self.udata
    }

    fn debug(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "QueueProxyData<{}> {{ .. }}", I::interface().name)
    }
}

/// The end of a roundtrip: set when its `wl_callback.done` arrives.
struct SyncDone(AtomicBool);

impl ObjectData for SyncDone {
    fn event(self: Arc<Self>, _backend: &Backend, _msg: Message<ObjectId, OwnedFd>) {
        self.0.store(true, Ordering::SeqCst);
    }
    fn data_as_any(&self) -> &dyn Any {
        self
    }
}

/// A queue of events for state of type `D`.
pub struct EventQueue<D> {
    handle: QueueHandle<D>,
    conn: Connection,
}

impl<D> fmt::Debug for EventQueue<D> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("EventQueue { .. }")
    }
}

impl<D> EventQueue<D> {
    pub(crate) fn new(conn: Connection) -> EventQueue<D> {
        EventQueue {
            handle: QueueHandle {
                inner: Arc::new(QueueInner {
                    events: Mutex::new(VecDeque::new()),
                }),
            },
            conn,
        }
    }

    /// The handle of this queue.
    pub fn handle(&self) -> QueueHandle<D> {
        self.handle.clone()
    }

    /// Dispatches the events already queued, without reading; gives their number. On the
    /// system backend that includes events that C code on the same display read for us.
    pub fn dispatch_pending(&mut self, state: &mut D) -> Result<usize, DispatchError> {
        self.conn.backend().file_read_events()?;
        let mut count = 0;
        while let Some(event) = self.handle.pop() {
            event(state, &self.conn, &self.handle)?;
            count += 1;
        }
        Ok(count)
    }

    /// [`Connection::prepare_read`] for this queue alone: `None` while this queue holds
    /// events (dispatch them first); events of other queues do not hold it back, so each
    /// thread with a queue of its own can run the read discipline.
    pub fn prepare_read(&self) -> Option<crate::ReadEventsGuard> {
        let events = &self.handle.inner.events;
        self.conn
            .prepare_read_if(|| events.lock().unwrap_or_else(|e| e.into_inner()).is_empty())
    }

    /// Sends what is buffered (waiting while the compositor does not read), then
    /// dispatches queued events; when there are none, waits for events from the
    /// compositor until at least one lands in this queue.
    pub fn blocking_dispatch(&mut self, state: &mut D) -> Result<usize, DispatchError> {
        self.conn.backend().flush_within(None)?;
        loop {
            let count = self.dispatch_pending(state)?;
            if count > 0 || !self.conn.backend().read_events(true)? {
                return Ok(count);
            }
        }
    }

    /// Sends `wl_display.sync` and dispatches events until the compositor answers it, so
    /// that every request sent before has been handled; gives the number of events.
    pub fn roundtrip(&mut self, state: &mut D) -> Result<usize, DispatchError> {
        self.roundtrip_until(state, None)
    }

    /// [`EventQueue::roundtrip`], waiting at most `timeout` for the answer. Without
    /// it in time the result is an I/O error of kind `TimedOut`; the connection stays
    /// usable (the late answer is dropped when it comes).
    pub fn roundtrip_timeout(
        &mut self,
        state: &mut D,
        timeout: Duration,
    ) -> Result<usize, DispatchError> {
        match Instant::now().checked_add(timeout) {
            Some(deadline) => self.roundtrip_until(state, Some((deadline, timeout))),
            None => self.roundtrip_until(state, None),
        }
    }

    /// The roundtrip, given up at the deadline when there is one (the timeout it was
    /// made of goes into the error).
    fn roundtrip_until(
        &mut self,
        state: &mut D,
        deadline: Option<(Instant, Duration)>,
    ) -> Result<usize, DispatchError> {
        let done = Arc::new(SyncDone(AtomicBool::new(false)));
        let backend = self.conn.backend().clone();
        let msg = Message {
            sender_id: backend.display_id(),
            opcode: 0,
            args: [Argument::NewId(ObjectId::null())].into_iter().collect(),
        };
        backend
            .send_request(msg, Some(done.clone()), Some((&WL_CALLBACK, 1)))
            .map_err(|_| DispatchError::Backend(backend.broken()))?;
        let timed_out = |timeout: Duration| {
            let e = io::Error::new(
                io::ErrorKind::TimedOut,
                format!("the compositor did not answer within {:?}", timeout),
            );
            DispatchError::Backend(WaylandError::Io(e))
        };
        let left = deadline.map(|(at, _)| at.saturating_duration_since(Instant::now()));
        match backend.flush_within(left) {
            Err(WaylandError::Io(e)) if e.kind() == io::ErrorKind::TimedOut => {
                return Err(timed_out(deadline.map_or(Duration::ZERO, |(_, t)| t)))
            }
            other => other?,
        }
        let mut count = 0;
        loop {
            count += self.dispatch_pending(state)?;
            if done.0.load(Ordering::SeqCst) {
                return Ok(count);
            }
            let wait = match deadline {
                None => None,
                Some((at, timeout)) => match at.checked_duration_since(Instant::now()) {
                    Some(left) if !left.is_zero() => Some(left),
                    _ => return Err(timed_out(timeout)),
                },
            };
            if !backend.read_events_within(wait)? {
                return Ok(count);
            }
        }
    }

    /// Sends what is buffered, without waiting: an I/O error of kind `WouldBlock` when
    /// the compositor does not read now (see [`Connection::flush`]).
    pub fn flush(&self) -> Result<(), DispatchError> {
        Ok(self.conn.backend().flush()?)
    }
}
