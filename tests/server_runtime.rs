//! The generated server code, run against the reference runtime's in-memory clients:
//! requests decoded from hand-built messages, events encoded and sent, user data,
//! identity, and sending once the display is gone.

use std::collections::HashSet;
use std::ffi::CString;
use std::os::unix::io::{AsFd, AsRawFd, OwnedFd, RawFd};
use std::sync::Arc;

use kestrow_server::backend::protocol::{Argument, Message, WEnum};
use kestrow_server::backend::smallvec::SmallVec;
use kestrow_server::{
    Client, DispatchError, Display, DisplayHandle, InvalidId, New, ObjectId, Resource, ResourceData,
};

pub mod proto {
    use kestrow_server;
    pub mod __interfaces {
        use kestrow_server::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("tests/protocols/server_runtime.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_server_code!("tests/protocols/server_runtime.xml");

    // The fixture declares wl_display; the server output has no module for it, or
    // this one would clash.
    pub mod wl_display {}
}

use proto::tr_callback::TrCallback;
use proto::tr_factory::{self, Kind, Request, TrFactory};
use proto::tr_surface::TrSurface;

/// The arguments of a message as the server receives them.
type Args = Vec<Argument<ObjectId, OwnedFd>>;

struct State;

/// A display with one in-memory client and a factory resource (version 2) of it.
struct Fixture {
    display: Option<Display<State>>,
    dh: DisplayHandle,
    client: Client,
    factory: TrFactory,
}

impl Fixture {
    fn new() -> Fixture {
        let display: Display<State> = Display::new();
        let dh = display.handle();
        let client = dh.create_memory_client();
        let factory = client
            .create_resource_with_data::<TrFactory, _>(&dh, 2, ())
            .unwrap();
        Fixture {
            display: Some(display),
            dh,
            client,
            factory,
        }
    }

    fn object<I: Resource>(&self) -> I {
        let id = self.client.create_object::<I>(&self.dh, 1).unwrap();
        I::from_id(&self.dh, id).unwrap()
    }

    fn parse(&self, opcode: u16, args: Vec<Argument<ObjectId, OwnedFd>>) -> Result<Request, DispatchError> {
        let msg = Message {
            sender_id: self.factory.id(),
            opcode,
            args: SmallVec::from_vec(args),
        };
        let (me, request) = TrFactory::parse_request(&self.dh, msg)?;
        assert_eq!(me, self.factory);
        Ok(request)
    }

    /// The message that `write_event` makes of `event`, with its fds as raw numbers.
    fn write(&self, event: tr_factory::Event<'_>) -> Message<ObjectId, RawFd> {
        let msg = self.factory.write_event(&self.dh, event).unwrap();
        msg.map_fd(|fd| fd.as_raw_fd())
    }
}

fn string(text: &str) -> Argument<ObjectId, OwnedFd> {
    Argument::Str(Some(Box::new(CString::new(text).unwrap())))
}

fn array(bytes: &[u8]) -> Argument<ObjectId, OwnedFd> {
    Argument::Array(Box::new(bytes.to_vec()))
}

/// A `New` compared through its Debug form, which shows the wrapped resource.
fn same_new<I: Resource>(new: &New<I>, resource: &I) -> bool {
    format!("{:?}", new) == format!("{:?}", New::wrap(resource.clone()))
}

#[test]
fn parse_request_wraps_a_typed_new_id_in_new() {
    let f = Fixture::new();
    let callback: TrCallback = f.object();
    let request = f
        .parse(
            0,
            vec![
                Argument::NewId(callback.id()),
                Argument::Uint(1),
                Argument::Fixed(-384),
                Argument::Int(-7),
            ],
        )
        .unwrap();
    match request {
        Request::Create {
            id,
            kind,
            scale,
            delta,
        } => {
            assert!(same_new(&id, &callback), "{:?}", id);
            assert_eq!(kind, WEnum::Value(Kind::Fancy));
            assert_eq!(scale, -1.5);
            assert_eq!(delta, -7);
        }
        other => panic!("{:?}", other),
    }
    // An enum value the protocol does not declare arrives as Unknown.
    match f.parse(
        0,
        vec![
            Argument::NewId(callback.id()),
            Argument::Uint(9),
            Argument::Fixed(0),
            Argument::Int(0),
        ],
    ) {
        Ok(Request::Create { kind, .. }) => assert_eq!(kind, WEnum::Unknown(9)),
        other => panic!("{:?}", other),
    }
}

#[test]
fn parse_request_nullable_arguments() {
    let f = Fixture::new();
    let surface: TrSurface = f.object();
    let callback: TrCallback = f.object();
    let raw = f.client.create_object::<TrCallback>(&f.dh, 1).unwrap();

    // Nulls: a null object, an absent string and an empty array become None; a
    // non-nullable object without an interface keeps the null id.
    let nulls = vec![
        Argument::Object(ObjectId::null()),
        Argument::Str(None),
        array(&[]),
        Argument::Object(ObjectId::null()),
        string(""),
        array(&[]),
    ];
    match f.parse(1, nulls).unwrap() {
        Request::Attach {
            surface,
            title,
            data,
            raw,
            name,
            bytes,
        } => {
            assert!(surface.is_none());
            assert_eq!(title, None);
            assert_eq!(data, None);
            assert!(raw.is_null());
            assert_eq!(name, "");
            assert_eq!(bytes, Vec::<u8>::new());
        }
        other => panic!("{:?}", other),
    }

    // Values: a typed object is looked up, strings are decoded lossily.
    let values = vec![
        Argument::Object(surface.id()),
        string("title"),
        array(&[1, 2, 3]),
        Argument::Object(raw.clone()),
        Argument::Str(Some(Box::new(
            CString::new(b"caf\xc3\xa9 \xff".to_vec()).unwrap(),
        ))),
        array(&[0]),
    ];
    match f.parse(1, values).unwrap() {
        Request::Attach {
            surface: got,
            title,
            data,
            raw: got_raw,
            name,
            bytes,
        } => {
            assert_eq!(got.unwrap(), surface);
            assert_eq!(title.as_deref(), Some("title"));
            assert_eq!(data, Some(vec![1, 2, 3]));
            assert_eq!(got_raw, raw);
            assert_eq!(name, "café \u{fffd}");
            assert_eq!(bytes, vec![0]);
        }
        other => panic!("{:?}", other),
    }

    // A nullable new_id: None for the null id, New otherwise.
    match f
        .parse(
            2,
            vec![Argument::Object(surface.id()), Argument::NewId(ObjectId::null())],
        )
        .unwrap()
    {
        Request::Adopt { surface: got, maybe } => {
            assert_eq!(got, surface);
            assert!(maybe.is_none());
        }
        other => panic!("{:?}", other),
    }
    match f
        .parse(
            2,
            vec![Argument::Object(surface.id()), Argument::NewId(callback.id())],
        )
        .unwrap()
    {
        Request::Adopt { maybe: Some(new), .. } => assert!(same_new(&new, &callback)),
        other => panic!("{:?}", other),
    }
}

#[test]
fn parse_request_passes_fds_on() {
    let f = Fixture::new();
    let file: OwnedFd = std::fs::File::open("/dev/null").unwrap().into();
    let raw = file.as_raw_fd();
    match f.parse(3, vec![Argument::Fd(file)]).unwrap() {
        Request::Share { fd } => assert_eq!(fd.as_raw_fd(), raw),
        other => panic!("{:?}", other),
    }
}

#[test]
fn parse_request_reports_bad_messages() {
    let f = Fixture::new();
    let surface: TrSurface = f.object();
    let callback: TrCallback = f.object();
    let create = |first: Argument<ObjectId, OwnedFd>| {
        vec![first, Argument::Uint(0), Argument::Fixed(0), Argument::Int(0)]
    };
    let cases: Vec<(&str, u16, Args)> = vec![
        ("unknown opcode", 4, vec![]),
        ("no arguments", 0, vec![]),
        (
            "one argument short",
            0,
            create(Argument::NewId(callback.id()))
                .into_iter()
                .take(3)
                .collect(),
        ),
        ("uint for a new_id", 0, create(Argument::Uint(5))),
        ("object for a new_id", 0, create(Argument::Object(callback.id()))),
        (
            "new_id of another interface",
            0,
            create(Argument::NewId(surface.id())),
        ),
        (
            "object of another interface",
            2,
            vec![Argument::Object(callback.id()), Argument::NewId(ObjectId::null())],
        ),
        ("int for an fd", 3, vec![Argument::Int(3)]),
        (
            "string for an array",
            1,
            vec![
                Argument::Object(ObjectId::null()),
                Argument::Str(None),
                string("x"),
                Argument::Object(ObjectId::null()),
                string(""),
                array(&[]),
            ],
        ),
    ];
    for (what, opcode, args) in cases {
        match f.parse(opcode, args) {
            Err(DispatchError::BadMessage {
                sender_id,
                interface,
                opcode: got,
            }) => {
                assert_eq!(
                    (sender_id, interface, got),
                    (f.factory.id(), "tr_factory", opcode),
                    "{}",
                    what
                );
            }
            Ok(request) => panic!("{}: decoded {:?}", what, request),
        }
    }
    // Arguments beyond the expected ones are ignored.
    let mut extra = create(Argument::NewId(callback.id()));
    extra.push(Argument::Uint(99));
    assert!(matches!(f.parse(0, extra), Ok(Request::Create { .. })));
}

#[test]
fn write_event_encodes_every_kind() {
    let f = Fixture::new();
    let callback: TrCallback = f.object();
    let surface: TrSurface = f.object();
    let id = f.factory.id();
    let msg = |opcode: u16, args: Vec<Argument<ObjectId, RawFd>>| Message {
        sender_id: id.clone(),
        opcode,
        args: SmallVec::from_vec(args),
    };
    let text = |s: &str| Argument::Str(Some(Box::new(CString::new(s).unwrap())));
    let bytes = |b: &[u8]| Argument::Array(Box::new(b.to_vec()));
    use tr_factory::Event;

    let cases: Vec<(Event<'_>, Message<ObjectId, RawFd>)> = vec![
        // new_id: the id of the resource passed in; fixed: units of 1/256, truncated.
        (
            Event::Created {
                id: callback.clone(),
                scale: 1.5,
            },
            msg(0, vec![Argument::NewId(callback.id()), Argument::Fixed(384)]),
        ),
        (
            Event::Created {
                id: callback.clone(),
                scale: -0.01,
            },
            msg(0, vec![Argument::NewId(callback.id()), Argument::Fixed(-2)]),
        ),
        // Five arguments, all nullable ones absent.
        (
            Event::Info {
                surface: None,
                name: "n".into(),
                label: None,
                blob: vec![],
                maybe_blob: None,
            },
            msg(
                1,
                vec![
                    Argument::Object(ObjectId::null()),
                    text("n"),
                    Argument::Str(None),
                    bytes(&[]),
                    bytes(&[]),
                ],
            ),
        ),
        (
            Event::Info {
                surface: Some(surface.clone()),
                name: "é".into(),
                label: Some("l".into()),
                blob: vec![1, 2],
                maybe_blob: Some(vec![3]),
            },
            msg(
                1,
                vec![
                    Argument::Object(surface.id()),
                    text("é"),
                    text("l"),
                    bytes(&[1, 2]),
                    bytes(&[3]),
                ],
            ),
        ),
        // An int enum and a keyword-named argument.
        (
            Event::Kind {
                kind: WEnum::Value(Kind::Fancy),
                _type: 7,
            },
            msg(2, vec![Argument::Int(1), Argument::Uint(7)]),
        ),
        (
            Event::Kind {
                kind: WEnum::Unknown(u32::MAX),
                _type: 0,
            },
            msg(2, vec![Argument::Int(-1), Argument::Uint(0)]),
        ),
        (Event::Ping {}, msg(3, vec![])),
    ];
    for (event, expected) in cases {
        let what = format!("{:?}", event);
        assert_eq!(event.opcode(), expected.opcode, "{}", what);
        assert_eq!(f.write(event), expected, "{}", what);
    }
}

#[test]
fn write_event_borrows_fds() {
    let f = Fixture::new();
    let file = std::fs::File::open("/dev/null").unwrap();
    let msg = f.write(tr_factory::Event::Give { fd: file.as_fd() });
    assert_eq!(msg.opcode, 4);
    assert!(matches!(msg.args[..], [Argument::Fd(fd)] if fd == file.as_raw_fd()));
}

#[test]
fn event_methods_send_through_the_display() {
    let f = Fixture::new();
    let callback: TrCallback = f.object();
    let surface: TrSurface = f.object();
    f.factory.created(&callback, 0.5);
    f.factory.info(Some(&surface), "name".into(), None, vec![9], None);
    f.factory.kind(Kind::Plain, 3);
    f.factory.ping();
    let events: Vec<Message<ObjectId, RawFd>> =
        f.dh.take_events(&f.client)
            .into_iter()
            .map(|m| m.map_fd(|fd| fd.as_raw_fd()))
            .collect();
    let sent: Vec<(u16, Vec<Argument<ObjectId, RawFd>>)> = events
        .into_iter()
        .map(|m| {
            assert_eq!(m.sender_id, f.factory.id());
            (m.opcode, m.args.into_iter().collect())
        })
        .collect();
    assert_eq!(
        sent,
        vec![
            (0, vec![Argument::NewId(callback.id()), Argument::Fixed(128)]),
            (
                1,
                vec![
                    Argument::Object(surface.id()),
                    Argument::Str(Some(Box::new(CString::new("name").unwrap()))),
                    Argument::Str(None),
                    Argument::Array(Box::new(vec![9])),
                    Argument::Array(Box::default()),
                ]
            ),
            (2, vec![Argument::Int(0), Argument::Uint(3)]),
            (3, vec![]),
        ]
    );
}

#[derive(Debug, PartialEq)]
struct Counter(u32);

#[test]
fn data_finds_the_user_data_for_its_own_type_only() {
    let f = Fixture::new();
    let counted: TrFactory = f.client.create_resource_with_data(&f.dh, 2, Counter(5)).unwrap();
    assert_eq!(counted.data::<Counter>(), Some(&Counter(5)));
    assert_eq!(counted.data::<u32>(), None);
    assert_eq!(counted.data::<()>(), None);
    assert_eq!(f.factory.data::<()>(), Some(&()));
    assert_eq!(f.factory.data::<Counter>(), None);
    // from_id finds the data the display holds.
    let again = TrFactory::from_id(&f.dh, counted.id()).unwrap();
    assert_eq!(again.data::<Counter>(), Some(&Counter(5)));
    assert!(again.object_data().is_some());
    // No data at all.
    let bare: TrSurface = f.object();
    assert_eq!(bare.data::<Counter>(), None);
    assert!(bare.object_data().is_none());

    // Replaced data: found only as ResourceData of this resource type and that U.
    let mut replaced = again.clone();
    replaced.__set_object_data(Arc::new(ResourceData::<TrFactory, u32>::new(9)));
    assert_eq!(replaced.data::<u32>(), Some(&9));
    assert_eq!(replaced.data::<Counter>(), None);
    replaced.__set_object_data(Arc::new(ResourceData::<TrSurface, u32>::new(9)));
    assert_eq!(replaced.data::<u32>(), None);
    replaced.__set_object_data(Arc::new(9u32));
    assert_eq!(replaced.data::<u32>(), None);
    // The original keeps its own data.
    assert_eq!(again.data::<Counter>(), Some(&Counter(5)));
}

#[test]
fn identity_goes_through_the_id() {
    let f = Fixture::new();
    let other: TrFactory = f.client.create_resource_with_data(&f.dh, 1, Counter(1)).unwrap();
    let copy = TrFactory::from_id(&f.dh, f.factory.id()).unwrap();
    assert_eq!(copy, f.factory);
    assert_ne!(other, f.factory);
    assert!(f.factory == f.factory.downgrade());
    assert!(!(other == f.factory.downgrade()));
    assert_eq!((copy.version(), other.version()), (2, 1));
    // Hashing and borrowing as the id: a set of resources is searched by id.
    let set: HashSet<TrFactory> = [f.factory.clone(), other.clone()].into_iter().collect();
    assert!(set.contains(&f.factory.id()));
    assert!(set.contains(&other.id()));
    let surface: TrSurface = f.object();
    assert!(!set.contains(&surface.id()));
    // from_id refuses an id of another interface, but not the null id.
    assert_eq!(TrFactory::from_id(&f.dh, surface.id()), Err(InvalidId));
    let null = TrFactory::from_id(&f.dh, ObjectId::null()).unwrap();
    assert!(null.id().is_null() && null.version() == 0 && null.data::<()>().is_none());
    assert_eq!(<TrFactory as Resource>::interface().name, "tr_factory");
}

#[test]
fn send_event_fails_once_the_display_is_gone() {
    let mut f = Fixture::new();
    let callback: TrCallback = f.object();
    assert_eq!(f.factory.send_event(tr_factory::Event::Ping {}), Ok(()));
    assert_eq!(f.dh.take_events(&f.client).len(), 1);
    drop(f.display.take());
    assert_eq!(f.factory.send_event(tr_factory::Event::Ping {}), Err(InvalidId));
    assert_eq!(
        f.factory.send_event(tr_factory::Event::Created {
            id: callback.clone(),
            scale: 1.0
        }),
        Err(InvalidId)
    );
    // The event methods swallow the failure.
    f.factory.ping();
    f.factory.created(&callback, 1.0);
}
