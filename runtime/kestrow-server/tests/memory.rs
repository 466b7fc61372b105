//! The runtime's own behaviour, on in-memory clients, with two resource types
//! generated from a small fixture protocol.

use std::os::unix::io::{AsFd, AsRawFd, OwnedFd};

use kestrow_server::backend::protocol::{Argument, Message};
use kestrow_server::backend::smallvec::SmallVec;
use kestrow_server::{Display, InvalidId, ObjectId, Resource};

pub mod fixture {
    use kestrow_server;
    pub mod __interfaces {
        use kestrow_server::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("tests/protocols/memory.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_server_code!("tests/protocols/memory.xml");
}

use fixture::ks_child::KsChild;
use fixture::ks_parent::{self, KsParent};

struct State;

fn message(sender: &ObjectId, opcode: u16, args: Vec<Argument<ObjectId, OwnedFd>>) -> Message<ObjectId, OwnedFd> {
    Message { sender_id: sender.clone(), opcode, args: SmallVec::from_vec(args) }
}

#[test]
fn ids_are_unique_and_know_their_interface() {
    let display: Display<State> = Display::new();
    let dh = display.handle();
    let client = dh.create_memory_client();
    let a = client.create_object::<KsParent>(&dh, 3).unwrap();
    let b = client.create_object::<KsParent>(&dh, 3).unwrap();
    assert_ne!(a, b);
    assert!(a.protocol_id() >= 0xff00_0000 && b.protocol_id() == a.protocol_id() + 1);
    assert_eq!(a.interface().name, "ks_parent");
    assert!(!a.is_null() && ObjectId::null().is_null());
    assert_eq!(ObjectId::null(), ObjectId::null());
    assert_eq!(dh.object_info(a.clone()).unwrap().version, 3);
    // An id of another interface is refused by from_id; the null id is not.
    assert_eq!(KsChild::from_id(&dh, a.clone()).unwrap_err(), InvalidId);
    assert_eq!(KsChild::from_id(&dh, ObjectId::null()).unwrap().version(), 0);
    // A destroyed object is unknown to the display, and its id is never confused
    // with a later object's.
    dh.destroy_object(&a).unwrap();
    assert!(dh.object_info(a.clone()).is_err());
    assert_eq!(KsParent::from_id(&dh, a).unwrap().version(), 0);
}

#[test]
fn user_data_is_found_for_its_own_type_only() {
    let display: Display<State> = Display::new();
    let dh = display.handle();
    let client = dh.create_memory_client();
    let parent: KsParent = client.create_resource_with_data(&dh, 2, 41u32).unwrap();
    assert_eq!(parent.data::<u32>(), Some(&41));
    assert_eq!(parent.data::<i32>(), None);
    // from_id picks the data up from the display.
    let again = KsParent::from_id(&dh, parent.id()).unwrap();
    assert_eq!(again.data::<u32>(), Some(&41));
    assert_eq!(again, parent);
    assert!(parent == parent.downgrade());
    assert_eq!(parent.downgrade().upgrade().unwrap().version(), 2);
    let bare = KsParent::from_id(&dh, client.create_object::<KsParent>(&dh, 1).unwrap()).unwrap();
    assert!(bare.data::<u32>().is_none() && bare.object_data().is_none());
}

#[test]
fn parse_request_decodes_hand_built_messages() {
    let display: Display<State> = Display::new();
    let dh = display.handle();
    let client = dh.create_memory_client();
    let parent: KsParent = client.create_resource_with_data(&dh, 3, ()).unwrap();
    let child_id = client.create_object::<KsChild>(&dh, 3).unwrap();

    let (me, req) = KsParent::parse_request(&dh, message(&parent.id(), 0, vec![Argument::NewId(child_id.clone())])).unwrap();
    assert_eq!(me, parent);
    match req {
        ks_parent::Request::CreateChild { id } => {
            let _ = id;
        }
        other => panic!("{:?}", other),
    }

    let text = Box::new(std::ffi::CString::new("hi").unwrap());
    let (_, req) = KsParent::parse_request(
        &dh,
        message(&parent.id(), 1, vec![Argument::Str(Some(text)), Argument::Object(child_id.clone())]),
    )
    .unwrap();
    match req {
        ks_parent::Request::Set { name, obj } => {
            assert_eq!(name.as_deref(), Some("hi"));
            assert_eq!(obj.unwrap().id(), child_id);
        }
        other => panic!("{:?}", other),
    }

    let (_, req) =
        KsParent::parse_request(&dh, message(&parent.id(), 1, vec![Argument::Str(None), Argument::Object(ObjectId::null())]))
            .unwrap();
    assert!(matches!(req, ks_parent::Request::Set { name: None, obj: None }));

    // A wrong argument kind, and an object of the wrong interface, are bad messages.
    for args in [
        vec![Argument::Uint(3)],
        vec![Argument::NewId(parent.id())],
    ] {
        let err = KsParent::parse_request(&dh, message(&parent.id(), 0, args)).unwrap_err();
        let kestrow_server::DispatchError::BadMessage { interface, opcode, .. } = err;
        assert_eq!((interface, opcode), ("ks_parent", 0));
    }
}

#[test]
fn events_are_checked_and_captured() {
    let display: Display<State> = Display::new();
    let dh = display.handle();
    let client = dh.create_memory_client();
    let parent: KsParent = client.create_resource_with_data(&dh, 1, ()).unwrap();
    let child: KsChild = client.create_resource_with_data(&dh, 1, ()).unwrap();
    let file = std::fs::File::open("/dev/null").unwrap();

    parent.announce(&child, 1.5, file.as_fd());
    parent.done(); // since 2: not sent to a version-1 object
    let events = dh.take_events(&client);
    assert_eq!(events.len(), 1);
    let ev = &events[0];
    assert_eq!((ev.sender_id.clone(), ev.opcode), (parent.id(), 0));
    assert!(matches!(&ev.args[0], Argument::NewId(id) if *id == child.id()));
    assert!(matches!(ev.args[1], Argument::Fixed(384)));
    match &ev.args[2] {
        Argument::Fd(fd) => assert_ne!(fd.as_raw_fd(), file.as_raw_fd()),
        other => panic!("{:?}", other),
    }

    // A destructor event removes its object; a server-allocated id needs no delete_id.
    child.gone();
    assert_eq!(dh.take_events(&client).len(), 1);
    assert!(!child.is_alive());
    assert_eq!(child.send_event(fixture::ks_child::Event::Gone), Err(InvalidId));
}

#[test]
fn send_event_fails_once_the_display_is_gone() {
    let display: Display<State> = Display::new();
    let dh = display.handle();
    let client = dh.create_memory_client();
    let parent: KsParent = client.create_resource_with_data(&dh, 3, ()).unwrap();
    assert_eq!(parent.send_event(ks_parent::Event::Done), Ok(()));
    drop(display);
    assert_eq!(parent.send_event(ks_parent::Event::Done), Err(InvalidId));
    assert_eq!(dh.send_event(&parent, ks_parent::Event::Done), Err(InvalidId));
    assert!(parent.handle().upgrade().is_none());
    assert!(!parent.is_alive());
    parent.done(); // the event method swallows the failure
}

/// An event of a later version than its object's, one of a destroyed or inert object
/// and one naming another client's object are not sent: the call fails, and the reason
/// is written on standard error once per event and reason (the generated event methods
/// return nothing). Run in a child process, whose standard error this test reads.
#[test]
fn refused_events_fail_and_are_reported_once_on_standard_error() {
    if std::env::var_os("KESTROW_REFUSAL_CHILD").is_none() {
        let out = std::process::Command::new(std::env::current_exe().unwrap())
            .args(["--exact", "refused_events_fail_and_are_reported_once_on_standard_error", "--nocapture"])
            .env("KESTROW_REFUSAL_CHILD", "1")
            .output()
            .unwrap();
        assert!(out.status.success(), "{}", String::from_utf8_lossy(&out.stderr));
        let stderr = String::from_utf8_lossy(&out.stderr);
        let reports: Vec<&str> = stderr.lines().filter(|line| line.starts_with("kestrow_server: ")).collect();
        assert_eq!(
            reports,
            [
                "kestrow_server: ks_parent.done not sent: it needs version 2, and ks_parent@4278190080 has version 1",
                "kestrow_server: ks_child.gone not sent: ks_child@4278190081 is destroyed",
                "kestrow_server: ks_child.gone not sent: the resource is inert (the null object)",
                "kestrow_server: ks_parent.announce not sent: its new id ks_child@4278190080 is no live object of the client",
            ]
        );
        return;
    }
    let display: Display<State> = Display::new();
    let dh = display.handle();
    let client = dh.create_memory_client();
    let other = dh.create_memory_client();
    let parent: KsParent = client.create_resource_with_data(&dh, 1, ()).unwrap();
    let child: KsChild = client.create_resource_with_data(&dh, 1, ()).unwrap();
    let strange: KsChild = other.create_resource_with_data(&dh, 1, ()).unwrap();
    let inert = KsChild::from_id(&dh, ObjectId::null()).unwrap();
    let file = std::fs::File::open("/dev/null").unwrap();
    child.gone();
    dh.take_events(&client);
    for _ in 0..2 {
        assert_eq!(parent.send_event(ks_parent::Event::Done), Err(InvalidId));
        assert_eq!(child.send_event(fixture::ks_child::Event::Gone), Err(InvalidId));
        assert_eq!(inert.send_event(fixture::ks_child::Event::Gone), Err(InvalidId));
        parent.announce(&strange, 1.0, file.as_fd());
    }
    assert!(dh.take_events(&client).is_empty() && dh.take_events(&other).is_empty());
}
