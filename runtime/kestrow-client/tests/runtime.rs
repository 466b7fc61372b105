//! The runtime's own behaviour, through a proxy generated from a small fixture protocol.

use std::sync::Arc;

use kestrow_client::backend::protocol::{Argument, Message};
use kestrow_client::backend::{InvalidId, ObjectData, ObjectId};
use kestrow_client::{Connection, Dispatch, Proxy, QueueHandle};

pub mod proto {
    use kestrow_client;
    pub mod __interfaces {
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("tests/protocols/runtime.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_client_code!("tests/protocols/runtime.xml");
}

use proto::__interfaces::DEMO_INTERFACE as DEMO;
use proto::demo::{Demo, Event, Request};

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

/// The connection's own `send_request` says what was refused: the request, the object
/// and the versions.
#[test]
fn refused_requests_name_the_request_the_object_and_the_version() {
    let conn = Connection::new_in_memory();
    let qh = conn.new_event_queue::<State>().handle();
    let old = demo(&conn, &qh, 1, "old");
    let gone = demo(&conn, &qh, 2, "gone");
    gone.destroy();
    let inert = Demo::inert(conn.backend().downgrade());
    let make = || Request::Make { name: None };
    let cases: [(&Demo, Request<'_>, &str); 5] = [
        (&old, Request::Later, "demo.later not sent: it needs version 2, and demo@2 has version 1"),
        (&gone, Request::Destroy, "demo.destroy not sent: demo@3 is destroyed"),
        (&gone, make(), "demo.make not sent: demo@3 is destroyed"),
        (
            &inert,
            Request::Later,
            "demo.later not sent: the demo proxy is inert (the null object that a failed request gives)",
        ),
        (
            &old,
            Request::Adopt { parent: Some(gone.clone()) },
            "demo.adopt not sent on demo@2: argument 1 (demo@3) is not a live object",
        ),
    ];
    conn.take_sent();
    for (proxy, request, text) in cases {
        let error = conn.send_request(proxy, request, None).unwrap_err();
        assert_eq!(error.to_string(), text);
    }
    assert!(conn.take_sent().is_empty());
    assert!(matches!(
        conn.send_request(&old, Request::Later, None),
        Err(kestrow_client::RequestError::Version {
            version: 1,
            since: 2,
            ..
        })
    ));
}

/// Generated request methods return nothing: a refused request is written on standard
/// error, once per request and reason. Run in a child process, whose standard error
/// this test reads.
#[test]
fn refused_requests_are_reported_once_on_standard_error() {
    if std::env::var_os("KESTROW_REFUSAL_CHILD").is_none() {
        let out = std::process::Command::new(std::env::current_exe().unwrap())
            .args([
                "--exact",
                "refused_requests_are_reported_once_on_standard_error",
                "--nocapture",
            ])
            .env("KESTROW_REFUSAL_CHILD", "1")
            .output()
            .unwrap();
        assert!(
            out.status.success(),
            "{}",
            String::from_utf8_lossy(&out.stderr)
        );
        let reports: Vec<String> = String::from_utf8_lossy(&out.stderr)
            .lines()
            .filter(|line| line.starts_with("kestrow_client: "))
            .map(str::to_owned)
            .collect();
        assert_eq!(
            reports,
            [
                "kestrow_client: demo.later not sent: it needs version 2, and demo@2 has version 1",
                "kestrow_client: demo.destroy not sent: demo@2 is destroyed",
                "kestrow_client: demo.later not sent: demo@2 is destroyed",
            ]
        );
        return;
    }
    let conn = Connection::new_in_memory();
    let qh = conn.new_event_queue::<State>().handle();
    let old = demo(&conn, &qh, 1, "old");
    for _ in 0..3 {
        old.later();
    }
    old.destroy();
    for _ in 0..3 {
        old.destroy();
        old.later();
    }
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
    // Once the connection has ended, that is why nothing is sent, also for dead objects.
    let gone = Demo::inert(conn.backend().downgrade());
    for proxy in [&a, &gone] {
        let refused = conn.send_request(proxy, Request::Make { name: None }, None);
        assert_eq!(
            refused.unwrap_err().to_string(),
            "request not sent: protocol error 3 on object demo@2: bad value"
        );
    }
}
