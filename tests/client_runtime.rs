//! Generated client code run against the reference runtime: events decoded from
//! hand-built messages, requests encoded into messages, and the request methods sending
//! through an in-memory connection.

use std::ffi::CString;
use std::os::unix::io::OwnedFd;

use kestrow_client::backend::protocol::{same_interface, Argument, Message, WEnum};
use kestrow_client::backend::{InvalidId, ObjectId};
use kestrow_client::{Connection, Dispatch, DispatchError, Proxy, QueueHandle};

pub mod probe {
    use kestrow_client;
    pub mod __interfaces {
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("tests/protocols/client_probe.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_client_code!("tests/protocols/client_probe.xml");
}

pub mod wayland {
    use kestrow_client;
    pub mod __interfaces {
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("/usr/share/wayland/wayland.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_client_code!("/usr/share/wayland/wayland.xml");
}

use probe::kt_child::{self, KtChild};
use probe::kt_probe::{Caps, Event, KtProbe, Mode, Request};

type Args = Vec<Argument<ObjectId, OwnedFd>>;

fn string(text: &str) -> Argument<ObjectId, OwnedFd> {
    Argument::Str(Some(Box::new(CString::new(text).unwrap())))
}

/// A connection with one live `kt_probe` of version 3.
fn probe() -> (Connection, KtProbe) {
    let conn = Connection::new_in_memory();
    let id = conn.create_object(&probe::__interfaces::KT_PROBE_INTERFACE, 3, None);
    let proxy = KtProbe::from_id(&conn, id).unwrap();
    (conn, proxy)
}

fn child_of(conn: &Connection) -> KtChild {
    let id = conn.create_object(&probe::__interfaces::KT_CHILD_INTERFACE, 1, None);
    KtChild::from_id(conn, id).unwrap()
}

fn parse(
    conn: &Connection,
    sender: &KtProbe,
    opcode: u16,
    args: Args,
) -> Result<Event, DispatchError> {
    let msg = Message {
        sender_id: sender.id(),
        opcode,
        args: args.into_iter().collect(),
    };
    let (me, event) = KtProbe::parse_event(conn, msg)?;
    assert_eq!(&me, sender);
    Ok(event)
}

// ---- decoding ----

#[test]
fn fixed_point_events_divide_by_256() {
    let (conn, p) = probe();
    for (wire, value) in [(384, 1.5), (-384, -1.5), (1, 1.0 / 256.0), (0, 0.0)] {
        match parse(&conn, &p, 0, vec![Argument::Fixed(wire)]).unwrap() {
            Event::Scaled { scale } => assert_eq!(scale, value),
            e => panic!("{:?}", e),
        }
    }
}

#[test]
fn nullable_objects_and_arrays() {
    let (conn, p) = probe();
    match parse(
        &conn,
        &p,
        1,
        vec![
            Argument::Object(ObjectId::null()),
            Argument::Object(ObjectId::null()),
        ],
    )
    .unwrap()
    {
        Event::Pointed { target, raw } => {
            assert!(target.is_none());
            assert!(
                raw.is_null(),
                "an object without interface keeps the null id"
            );
        }
        e => panic!("{:?}", e),
    }
    match parse(
        &conn,
        &p,
        1,
        vec![Argument::Object(p.id()), Argument::Object(p.id())],
    )
    .unwrap()
    {
        Event::Pointed { target, raw } => {
            assert_eq!(target, Some(p.clone()));
            assert_eq!(target.unwrap().version(), 3);
            assert_eq!(raw, p.id());
        }
        e => panic!("{:?}", e),
    }
    let empty = || Argument::Array(Box::default());
    match parse(&conn, &p, 2, vec![empty(), empty()]).unwrap() {
        Event::Blob { data, plain } => {
            assert_eq!(data, None);
            assert_eq!(plain, Vec::<u8>::new());
        }
        e => panic!("{:?}", e),
    }
    match parse(
        &conn,
        &p,
        2,
        vec![
            Argument::Array(Box::new(vec![1, 2])),
            Argument::Array(Box::new(vec![3])),
        ],
    )
    .unwrap()
    {
        Event::Blob { data, plain } => {
            assert_eq!(data, Some(vec![1, 2]));
            assert_eq!(plain, vec![3]);
        }
        e => panic!("{:?}", e),
    }
}

#[test]
fn enums_strings_and_new_objects() {
    let (conn, p) = probe();
    match parse(&conn, &p, 3, vec![Argument::Uint(2), Argument::Uint(3)]).unwrap() {
        Event::Moded { mode, caps } => {
            assert_eq!(mode, WEnum::Value(Mode::_2x));
            assert_eq!(caps, WEnum::Value(Caps::Read | Caps::Write));
        }
        e => panic!("{:?}", e),
    }
    match parse(&conn, &p, 3, vec![Argument::Uint(9), Argument::Uint(4)]).unwrap() {
        Event::Moded { mode, caps } => {
            assert_eq!(mode, WEnum::Unknown(9));
            assert_eq!(caps, WEnum::Unknown(4), "a bit no flag declares");
        }
        e => panic!("{:?}", e),
    }
    let invalid = Argument::Str(Some(Box::new(CString::new(vec![b'a', 0xff]).unwrap())));
    match parse(&conn, &p, 4, vec![invalid, Argument::Str(None)]).unwrap() {
        Event::Named { _type, nick } => {
            assert_eq!(_type, "a\u{fffd}");
            assert_eq!(nick, None);
        }
        e => panic!("{:?}", e),
    }
    let child = child_of(&conn);
    match parse(&conn, &p, 5, vec![Argument::NewId(child.id())]).unwrap() {
        Event::Spawned { child: c } => assert_eq!(c, child),
        e => panic!("{:?}", e),
    }
    match parse(
        &conn,
        &p,
        6,
        vec![
            string("kt_child"),
            Argument::Uint(1),
            Argument::NewId(child.id()),
            Argument::Uint(7),
        ],
    )
    .unwrap()
    {
        Event::Adopted { id, id_version } => {
            assert_eq!(id, ("kt_child".to_string(), 1, child.id()));
            assert_eq!(id_version, 7);
        }
        e => panic!("{:?}", e),
    }
}

#[test]
fn malformed_events_are_bad_messages() {
    let (conn, p) = probe();
    let child = child_of(&conn);
    let cases: Vec<(&str, u16, Args)> = vec![
        ("unknown opcode", 7, vec![]),
        ("wrong argument kind", 0, vec![Argument::Int(384)]),
        ("missing argument", 0, vec![]),
        (
            "missing second argument",
            2,
            vec![Argument::Array(Box::default())],
        ),
        (
            "object of another interface",
            1,
            vec![
                Argument::Object(child.id()),
                Argument::Object(ObjectId::null()),
            ],
        ),
        (
            "new object of another interface",
            5,
            vec![Argument::NewId(p.id())],
        ),
        (
            "untyped new object without its interface name",
            6,
            vec![
                Argument::Str(None),
                Argument::Uint(1),
                Argument::NewId(child.id()),
            ],
        ),
        (
            "untyped new object without its version",
            6,
            vec![string("kt_child"), Argument::NewId(child.id())],
        ),
    ];
    for (what, opcode, args) in cases {
        match parse(&conn, &p, opcode, args) {
            Err(DispatchError::BadMessage {
                sender_id,
                interface,
                opcode: o,
            }) => {
                assert_eq!(sender_id, p.id(), "{}", what);
                assert_eq!(interface, "kt_probe", "{}", what);
                assert_eq!(o, opcode, "{}", what);
            }
            other => panic!("{}: {:?}", what, other),
        }
    }
    // Arguments beyond the expected ones are ignored.
    assert!(parse(&conn, &p, 0, vec![Argument::Fixed(256), Argument::Int(1)]).is_ok());
}

// ---- encoding ----

fn written<'a>(
    conn: &Connection,
    p: &KtProbe,
    req: Request<'a>,
) -> (u16, Vec<String>, Option<(&'static str, u32)>) {
    let (msg, child) = p.write_request(conn, req).unwrap();
    assert_eq!(msg.sender_id, p.id());
    let args = msg.args.iter().map(|a| format!("{:?}", a)).collect();
    (msg.opcode, args, child.map(|(i, v)| (i.name, v)))
}

fn debug(args: Vec<Argument<ObjectId, OwnedFd>>) -> Vec<String> {
    args.iter().map(|a| format!("{:?}", a)).collect()
}

#[test]
fn requests_become_messages() {
    let (conn, p) = probe();
    assert_eq!(
        written(&conn, &p, Request::SetScale { scale: 1.5 }),
        (0, debug(vec![Argument::Fixed(384)]), None)
    );
    assert_eq!(
        written(&conn, &p, Request::SetScale { scale: -0.5 }),
        (0, debug(vec![Argument::Fixed(-128)]), None)
    );
    assert_eq!(
        written(
            &conn,
            &p,
            Request::Attach {
                target: None,
                data: None,
                label: None
            }
        ),
        (
            1,
            debug(vec![
                Argument::Object(ObjectId::null()),
                Argument::Array(Box::default()),
                Argument::Str(None)
            ]),
            None
        )
    );
    assert_eq!(
        written(
            &conn,
            &p,
            Request::Attach {
                target: Some(p.clone()),
                data: Some(vec![7]),
                label: Some("hi".into())
            }
        ),
        (
            1,
            debug(vec![
                Argument::Object(p.id()),
                Argument::Array(Box::new(vec![7])),
                string("hi")
            ]),
            None
        )
    );
    assert_eq!(
        written(
            &conn,
            &p,
            Request::SetMode {
                mode: WEnum::Value(Mode::On),
                caps: WEnum::Value(Caps::Write),
                offset: WEnum::Unknown(u32::MAX)
            }
        ),
        (
            2,
            debug(vec![
                Argument::Uint(1),
                Argument::Uint(2),
                Argument::Int(-1)
            ]),
            None
        )
    );
    assert_eq!(
        written(
            &conn,
            &p,
            Request::Many {
                a: -1,
                b: 2,
                c: 0.25,
                _type: "t".into(),
                e: vec![9]
            }
        ),
        (
            5,
            debug(vec![
                Argument::Int(-1),
                Argument::Uint(2),
                Argument::Fixed(64),
                string("t"),
                Argument::Array(Box::new(vec![9]))
            ]),
            None
        )
    );
    assert_eq!(written(&conn, &p, Request::Destroy), (6, vec![], None));
}

#[test]
fn constructors_name_the_new_object() {
    let (conn, p) = probe();
    // A typed constructor: the new object's interface, at the sender's version.
    assert_eq!(
        written(&conn, &p, Request::MakeChild { name: "c".into() }),
        (
            3,
            debug(vec![Argument::NewId(ObjectId::null()), string("c")]),
            Some(("kt_child", 3))
        )
    );
    let (_, child) = p
        .write_request(&conn, Request::MakeChild { name: "c".into() })
        .unwrap();
    assert!(same_interface(
        child.unwrap().0,
        &probe::__interfaces::KT_CHILD_INTERFACE
    ));
    // An untyped one: the interface and version that the program chose.
    assert_eq!(
        written(
            &conn,
            &p,
            Request::MakeAny {
                id: (KtChild::interface(), 1)
            }
        ),
        (
            4,
            debug(vec![
                string("kt_child"),
                Argument::Uint(1),
                Argument::NewId(ObjectId::null())
            ]),
            Some(("kt_child", 1))
        )
    );
    // A sender that the connection does not know cannot give its version.
    let stranger = KtProbe::inert(conn.backend().downgrade());
    assert_eq!(
        stranger
            .write_request(&conn, Request::MakeChild { name: "c".into() })
            .err(),
        Some(InvalidId)
    );
}

// ---- request methods ----

#[derive(Default)]
struct State {
    done: Vec<i32>,
}

impl Dispatch<KtChild, u32> for State {
    fn event(
        state: &mut Self,
        child: &KtChild,
        event: kt_child::Event,
        data: &u32,
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        assert_eq!(child.data::<u32>(), Some(data));
        let kt_child::Event::Done { value } = event;
        state.done.push(value + *data as i32);
    }
}

impl Dispatch<wayland::wl_compositor::WlCompositor, ()> for State {
    fn event(
        _: &mut Self,
        _: &wayland::wl_compositor::WlCompositor,
        _: wayland::wl_compositor::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
    }
}

impl Dispatch<wayland::wl_registry::WlRegistry, ()> for State {
    fn event(
        _: &mut Self,
        _: &wayland::wl_registry::WlRegistry,
        _: wayland::wl_registry::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
    }
}

impl Dispatch<wayland::wl_callback::WlCallback, ()> for State {
    fn event(
        _: &mut Self,
        _: &wayland::wl_callback::WlCallback,
        _: wayland::wl_callback::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
    }
}

fn sent(conn: &Connection) -> Vec<(u16, Vec<String>)> {
    conn.take_sent()
        .into_iter()
        .map(|m| (m.opcode, debug(m.args.into_iter().collect())))
        .collect()
}

#[test]
fn methods_send_requests() {
    let (conn, p) = probe();
    p.set_scale(1.5);
    p.attach(None, None, None);
    p.attach(Some(&p), Some(vec![1]), Some("x".into()));
    p.set_mode(Mode::Off, Caps::Read | Caps::Write, Mode::On);
    p.many(1, 2, 3.0, "four".into(), vec![5]);
    p.destroy();
    assert_eq!(
        sent(&conn),
        vec![
            (0, debug(vec![Argument::Fixed(384)])),
            (
                1,
                debug(vec![
                    Argument::Object(ObjectId::null()),
                    Argument::Array(Box::default()),
                    Argument::Str(None)
                ])
            ),
            (
                1,
                debug(vec![
                    Argument::Object(p.id()),
                    Argument::Array(Box::new(vec![1])),
                    string("x")
                ])
            ),
            (
                2,
                debug(vec![Argument::Uint(0), Argument::Uint(3), Argument::Int(1)])
            ),
            (
                5,
                debug(vec![
                    Argument::Int(1),
                    Argument::Uint(2),
                    Argument::Fixed(768),
                    string("four"),
                    Argument::Array(Box::new(vec![5]))
                ])
            ),
            (6, vec![]),
        ]
    );
}

#[test]
fn constructor_methods_return_live_proxies() {
    let (conn, p) = probe();
    let mut queue = conn.new_event_queue::<State>();
    let qh = queue.handle();

    let child = p.make_child("kid".into(), &qh, 10u32);
    assert!(!child.id().is_null());
    assert!(same_interface(child.id().interface(), KtChild::interface()));
    assert_eq!(
        child.version(),
        3,
        "the new object has the sender's version"
    );
    assert_eq!(child.data::<u32>(), Some(&10));
    let any: KtChild = p.make_any(1, &qh, 20u32);
    assert_eq!(
        any.version(),
        1,
        "the untyped constructor uses the version asked for"
    );
    assert_eq!(
        sent(&conn),
        vec![
            (3, debug(vec![Argument::NewId(child.id()), string("kid")])),
            (
                4,
                debug(vec![
                    string("kt_child"),
                    Argument::Uint(1),
                    Argument::NewId(any.id())
                ])
            ),
        ]
    );

    // Events of the new objects reach the program through the queue, decoded.
    conn.inject_event(Message {
        sender_id: child.id().protocol_id(),
        opcode: 0,
        args: [Argument::Int(1)].into_iter().collect(),
    })
    .unwrap();
    conn.inject_event(Message {
        sender_id: any.id().protocol_id(),
        opcode: 0,
        args: [Argument::Int(2)].into_iter().collect(),
    })
    .unwrap();
    let mut state = State::default();
    queue.dispatch_pending(&mut state).unwrap();
    assert_eq!(state.done, vec![11, 22]);

    // Without a connection, plain methods do nothing and constructors give inert proxies.
    drop(queue);
    drop(conn);
    p.set_scale(2.0);
    let gone = p.make_child("gone".into(), &qh, 0u32);
    assert!(gone.id().is_null());
    assert_eq!(gone.version(), 0);
}

#[test]
fn wayland_core_requests() {
    let conn = Connection::new_in_memory();
    let display: wayland::wl_display::WlDisplay = conn.display();
    let queue = conn.new_event_queue::<State>();
    let qh = queue.handle();

    let callback = display.sync(&qh, ());
    assert!(same_interface(
        callback.id().interface(),
        &wayland::__interfaces::WL_CALLBACK_INTERFACE
    ));
    let registry = display.get_registry(&qh, ());
    let compositor: wayland::wl_compositor::WlCompositor = registry.bind(7, 4, &qh, ());
    assert_eq!(compositor.version(), 4);
    assert_eq!(
        sent(&conn),
        vec![
            (0, debug(vec![Argument::NewId(callback.id())])),
            (1, debug(vec![Argument::NewId(registry.id())])),
            (
                0,
                debug(vec![
                    Argument::Uint(7),
                    string("wl_compositor"),
                    Argument::Uint(4),
                    Argument::NewId(compositor.id())
                ])
            ),
        ]
    );
}
