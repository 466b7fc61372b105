//! The runtime's own behaviour, through a hand-written proxy shaped like generated ones.

use std::os::unix::io::{BorrowedFd, OwnedFd};
use std::sync::Arc;

use kestrow_client::backend::protocol::{
    AllowNull, Argument, ArgumentType, Interface, Message, MessageDesc,
};
use kestrow_client::backend::{InvalidId, ObjectData, ObjectId, WeakBackend};
use kestrow_client::{Connection, Dispatch, DispatchError, Proxy, QueueHandle};

static DEMO: Interface = Interface {
    name: "demo",
    version: 2,
    requests: &[
        MessageDesc {
            name: "make",
            signature: &[ArgumentType::NewId, ArgumentType::Str(AllowNull::Yes)],
            since: 1,
            is_destructor: false,
            child_interface: Some(&DEMO),
            arg_interfaces: &[],
        },
        MessageDesc {
            name: "destroy",
            signature: &[],
            since: 1,
            is_destructor: true,
            child_interface: None,
            arg_interfaces: &[],
        },
        MessageDesc {
            name: "later",
            signature: &[],
            since: 2,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[],
        },
        MessageDesc {
            name: "adopt",
            signature: &[ArgumentType::NewId, ArgumentType::Object(AllowNull::Yes)],
            since: 1,
            is_destructor: false,
            child_interface: Some(&DEMO),
            arg_interfaces: &[&DEMO],
        },
    ],
    events: &[
        MessageDesc {
            name: "value",
            signature: &[ArgumentType::Uint, ArgumentType::Object(AllowNull::Yes)],
            since: 1,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[&DEMO],
        },
        MessageDesc {
            name: "spawned",
            signature: &[ArgumentType::NewId],
            since: 1,
            is_destructor: false,
            child_interface: Some(&DEMO),
            arg_interfaces: &[],
        },
    ],
    c_ptr: None,
};

#[derive(Debug)]
enum Request {
    Make { name: Option<String> },
    Destroy,
    Later,
    Adopt { parent: Option<Demo> },
}

#[derive(Debug)]
enum Event {
    Value { v: u32, other: Option<Demo> },
    Spawned { child: Demo },
}

#[derive(Debug, Clone)]
struct Demo {
    id: ObjectId,
    version: u32,
    data: Option<Arc<dyn ObjectData>>,
    backend: WeakBackend,
}

impl Proxy for Demo {
    type Request<'request> = Request;
    type Event = Event;
    fn interface() -> &'static Interface {
        &DEMO
    }
    fn id(&self) -> ObjectId {
        self.id.clone()
    }
    fn version(&self) -> u32 {
        self.version
    }
    fn data<U: Send + Sync + 'static>(&self) -> Option<&U> {
        self.data
            .as_ref()
            .and_then(|arc| arc.data_as_any().downcast_ref::<U>())
    }
    fn object_data(&self) -> Option<&Arc<dyn ObjectData>> {
        self.data.as_ref()
    }
    fn backend(&self) -> &WeakBackend {
        &self.backend
    }
    fn send_request(&self, req: Request) -> Result<(), InvalidId> {
        let conn = Connection::from_backend(self.backend.upgrade().ok_or(InvalidId)?);
        conn.send_request(self, req, None).map(|_| ())
    }
    fn send_constructor<I: Proxy>(
        &self,
        req: Request,
        data: Arc<dyn ObjectData>,
    ) -> Result<I, InvalidId> {
        let conn = Connection::from_backend(self.backend.upgrade().ok_or(InvalidId)?);
        let id = conn.send_request(self, req, Some(data))?;
        Proxy::from_id(&conn, id)
    }
    fn from_id(conn: &Connection, id: ObjectId) -> Result<Self, InvalidId> {
        if !kestrow_client::backend::protocol::same_interface(id.interface(), Self::interface())
            && !id.is_null()
        {
            return Err(InvalidId);
        }
        let version = conn
            .object_info(id.clone())
            .map(|info| info.version)
            .unwrap_or(0);
        let data = conn.get_object_data(id.clone()).ok();
        Ok(Demo {
            id,
            data,
            version,
            backend: conn.backend().downgrade(),
        })
    }
    fn inert(backend: WeakBackend) -> Self {
        Demo {
            id: ObjectId::null(),
            data: None,
            version: 0,
            backend,
        }
    }
    fn parse_event(
        conn: &Connection,
        msg: Message<ObjectId, OwnedFd>,
    ) -> Result<(Self, Event), DispatchError> {
        let me = Self::from_id(conn, msg.sender_id.clone()).unwrap();
        let bad = DispatchError::BadMessage {
            sender_id: msg.sender_id.clone(),
            interface: "demo",
            opcode: msg.opcode,
        };
        let mut args = msg.args.into_iter();
        match (msg.opcode, args.next(), args.next()) {
            (0, Some(Argument::Uint(v)), Some(Argument::Object(o))) => {
                let other = if o.is_null() {
                    None
                } else {
                    Some(Demo::from_id(conn, o).map_err(|_| bad)?)
                };
                Ok((me, Event::Value { v, other }))
            }
            (1, Some(Argument::NewId(c)), None) => Ok((
                me,
                Event::Spawned {
                    child: Demo::from_id(conn, c).map_err(|_| bad)?,
                },
            )),
            _ => Err(bad),
        }
    }
    fn write_request<'a>(
        &self,
        conn: &Connection,
        req: Request,
    ) -> Result<
        (
            Message<ObjectId, BorrowedFd<'a>>,
            Option<(&'static Interface, u32)>,
        ),
        InvalidId,
    > {
        let (opcode, args, child) = match req {
            Request::Make { name } => {
                let info = conn.object_info(self.id())?;
                let name =
                    Argument::Str(name.map(|s| Box::new(std::ffi::CString::new(s).unwrap())));
                (
                    0,
                    vec![Argument::NewId(ObjectId::null()), name],
                    Some((Self::interface(), info.version)),
                )
            }
            Request::Destroy => (1, vec![], None),
            Request::Later => (2, vec![], None),
            Request::Adopt { parent } => {
                let info = conn.object_info(self.id())?;
                let parent = parent.map_or_else(ObjectId::null, |p| p.id());
                (
                    3,
                    vec![Argument::NewId(ObjectId::null()), Argument::Object(parent)],
                    Some((Self::interface(), info.version)),
                )
            }
        };
        Ok((
            Message {
                sender_id: self.id.clone(),
                opcode,
                args: kestrow_client::backend::smallvec::SmallVec::from_vec(args),
            },
            child,
        ))
    }
}

#[derive(Default)]
struct State {
    seen: Vec<(u32, Option<u32>, String)>,
    children: Vec<Demo>,
}

impl Dispatch<Demo, String> for State {
    fn event(
        state: &mut Self,
        proxy: &Demo,
        event: Event,
        data: &String,
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        match event {
            Event::Value { v, other } => {
                state
                    .seen
                    .push((v, other.map(|o| o.id().protocol_id()), data.clone()));
                assert_eq!(proxy.data::<String>(), Some(data));
            }
            Event::Spawned { child } => state.children.push(child),
        }
    }
    fn event_created_child(_opcode: u16, qh: &QueueHandle<Self>) -> Arc<dyn ObjectData> {
        qh.make_data::<Demo, String>("spawned".to_string())
    }
}

fn demo(conn: &Connection, qh: &QueueHandle<State>, version: u32, name: &str) -> Demo {
    let id = conn.create_object(
        &DEMO,
        version,
        Some(qh.make_data::<Demo, String>(name.to_string())),
    );
    Demo::from_id(conn, id).unwrap()
}

#[test]
fn ids_info_and_user_data() {
    let conn = Connection::new_in_memory();
    let queue = conn.new_event_queue::<State>();
    let a = demo(&conn, &queue.handle(), 2, "a");
    assert_eq!(a.id().protocol_id(), 2, "wl_display holds id 1");
    assert_eq!(a.id().interface().name, "demo");
    assert_eq!(a.version(), 2);
    assert_eq!(a.data::<String>().map(String::as_str), Some("a"));
    assert_eq!(a.data::<u32>(), None);
    assert!(ObjectId::null().is_null() && !a.id().is_null());
    assert_eq!(ObjectId::null(), ObjectId::null());
    assert_ne!(a.id(), ObjectId::null());
    assert_eq!(a.downgrade().upgrade().unwrap().id(), a.id());
    // Another interface's proxy type refuses the id; the null id is accepted as inert.
    assert!(Demo::from_id(&conn, conn.backend().display_id()).is_err());
    assert_eq!(Demo::from_id(&conn, ObjectId::null()).unwrap().version(), 0);
}

#[test]
fn constructor_creates_child_and_records_the_request() {
    let conn = Connection::new_in_memory();
    let queue = conn.new_event_queue::<State>();
    let qh = queue.handle();
    let a = demo(&conn, &qh, 2, "a");
    let child: Demo = a
        .send_constructor(
            Request::Make { name: None },
            qh.make_data::<Demo, String>("c".into()),
        )
        .unwrap();
    assert_eq!(
        (child.version(), child.data::<String>().unwrap().as_str()),
        (2, "c")
    );
    let sent = conn.take_sent();
    assert_eq!(sent.len(), 1);
    assert_eq!((sent[0].sender_id.clone(), sent[0].opcode), (a.id(), 0));
    assert!(matches!(&sent[0].args[0], Argument::NewId(id) if *id == child.id()));
    assert!(matches!(&sent[0].args[1], Argument::Str(None)));
    assert!(conn.take_sent().is_empty());

    // Only the new id names the new object: a null object beside it stays null.
    let adopted: Demo = a
        .send_constructor(
            Request::Adopt { parent: None },
            qh.make_data::<Demo, String>("d".into()),
        )
        .unwrap();
    let sent = conn.take_sent();
    assert!(matches!(&sent[0].args[0], Argument::NewId(id) if *id == adopted.id()));
    assert!(
        matches!(&sent[0].args[1], Argument::Object(id) if id.is_null()),
        "{:?}",
        sent[0].args
    );
}

#[test]
fn requests_of_later_versions_and_dead_objects_are_refused() {
    let conn = Connection::new_in_memory();
    let queue = conn.new_event_queue::<State>();
    let old = demo(&conn, &queue.handle(), 1, "old");
    assert_eq!(old.send_request(Request::Later), Err(InvalidId));
    old.send_request(Request::Destroy).unwrap();
    assert!(!old.is_alive());
    assert_eq!(old.send_request(Request::Destroy), Err(InvalidId));
    assert!(old.downgrade().upgrade().is_err());
    assert_eq!(conn.take_sent().len(), 1);
}

#[test]
fn released_ids_are_reused_as_new_objects() {
    let conn = Connection::new_in_memory();
    let queue = conn.new_event_queue::<State>();
    let qh = queue.handle();
    let a = demo(&conn, &qh, 1, "a");
    a.send_request(Request::Destroy).unwrap();
    // Until the compositor releases the id, it stays reserved.
    assert_eq!(demo(&conn, &qh, 1, "b").id().protocol_id(), 3);
    let delete_id = Message {
        sender_id: 1,
        opcode: 1,
        args: [Argument::Uint(2)].into_iter().collect(),
    };
    conn.inject_event(delete_id).unwrap();
    let c = demo(&conn, &qh, 1, "c");
    assert_eq!(c.id().protocol_id(), 2);
    assert_ne!(c.id(), a.id(), "a reused number is another object");
    assert!(!a.is_alive() && c.is_alive());
}

#[test]
fn injected_events_reach_dispatch_with_user_data() {
    let conn = Connection::new_in_memory();
    let mut queue = conn.new_event_queue::<State>();
    let qh = queue.handle();
    let a = demo(&conn, &qh, 1, "a");
    let b = demo(&conn, &qh, 1, "b");
    let value = |v, o| Message {
        sender_id: a.id().protocol_id(),
        opcode: 0,
        args: [Argument::Uint(v), Argument::Object(o)]
            .into_iter()
            .collect(),
    };
    conn.inject_event(value(7, 0)).unwrap();
    conn.inject_event(value(8, b.id().protocol_id())).unwrap();
    let spawned = Message {
        sender_id: b.id().protocol_id(),
        opcode: 1,
        args: [Argument::NewId(0xff00_0000)].into_iter().collect(),
    };
    conn.inject_event(spawned).unwrap();
    let mut state = State::default();
    assert_eq!(queue.dispatch_pending(&mut state).unwrap(), 3);
    assert_eq!(
        state.seen,
        vec![(7, None, "a".to_string()), (8, Some(3), "a".to_string())]
    );
    let child = &state.children[0];
    assert_eq!(child.id().protocol_id(), 0xff00_0000);
    assert_eq!(child.data::<String>().map(String::as_str), Some("spawned"));
}

#[test]
fn malformed_events_and_display_errors_end_the_connection() {
    let conn = Connection::new_in_memory();
    let queue = conn.new_event_queue::<State>();
    let a = demo(&conn, &queue.handle(), 1, "a");
    // One argument short of the signature.
    let missing_arg = Message {
        sender_id: a.id().protocol_id(),
        opcode: 0,
        args: [Argument::Uint(1)].into_iter().collect(),
    };
    let err = conn.inject_event(missing_arg).unwrap_err();
    assert!(err.to_string().contains("demo.value"), "{}", err);
    assert!(
        a.send_request(Request::Destroy).is_err(),
        "a broken connection sends nothing"
    );

    let conn = Connection::new_in_memory();
    let queue = conn.new_event_queue::<State>();
    let a = demo(&conn, &queue.handle(), 1, "a");
    let error = Message {
        sender_id: 1,
        opcode: 0,
        args: [
            Argument::Object(a.id().protocol_id()),
            Argument::Uint(3),
            Argument::Str(Some(Box::new(std::ffi::CString::new("bad value").unwrap()))),
        ]
        .into_iter()
        .collect(),
    };
    let err = conn.inject_event(error).unwrap_err();
    assert_eq!(
        err.to_string(),
        "protocol error 3 on object demo@2: bad value"
    );
    assert_eq!(conn.protocol_error().unwrap().to_string(), err.to_string());
}
