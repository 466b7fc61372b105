//! The runtime's own behaviour, on in-memory clients, with two resource types
//! written out as the server generator lays them out.

use std::os::unix::io::{AsFd, AsRawFd, OwnedFd};

use kestrow_server::backend::protocol::{Argument, Message};
use kestrow_server::backend::smallvec::SmallVec;
use kestrow_server::{Display, InvalidId, ObjectId, Resource};

#[allow(dead_code, unused, non_camel_case_types, unused_parens)]
mod fixture {
    pub use kestrow_server;
    use kestrow_backend::protocol::{AllowNull, ArgumentType, Interface, MessageDesc};

    pub static KS_PARENT_INTERFACE: Interface = Interface {
        name: "ks_parent",
        version: 3,
        requests: &[
            MessageDesc {
                name: "create_child",
                signature: &[ArgumentType::NewId],
                since: 1,
                is_destructor: false,
                child_interface: Some(&KS_CHILD_INTERFACE),
                arg_interfaces: &[],
            },
            MessageDesc {
                name: "set",
                signature: &[ArgumentType::Str(AllowNull::Yes), ArgumentType::Object(AllowNull::Yes)],
                since: 1,
                is_destructor: false,
                child_interface: None,
                arg_interfaces: &[&KS_CHILD_INTERFACE],
            },
        ],
        events: &[
            MessageDesc {
                name: "announce",
                signature: &[ArgumentType::NewId, ArgumentType::Fixed, ArgumentType::Fd],
                since: 1,
                is_destructor: false,
                child_interface: Some(&KS_CHILD_INTERFACE),
                arg_interfaces: &[],
            },
            MessageDesc {
                name: "done",
                signature: &[],
                since: 2,
                is_destructor: false,
                child_interface: None,
                arg_interfaces: &[],
            },
        ],
        c_ptr: None,
    };

    pub static KS_CHILD_INTERFACE: Interface = Interface {
        name: "ks_child",
        version: 1,
        requests: &[],
        events: &[MessageDesc {
            name: "gone",
            signature: &[],
            since: 1,
            is_destructor: true,
            child_interface: None,
            arg_interfaces: &[],
        }],
        c_ptr: None,
    };

    pub mod ks_parent {
        use std::sync::Arc;
        use std::os::unix::io::OwnedFd;
        use super::kestrow_server::{
            backend::{
                smallvec, ObjectData, ObjectId, InvalidId, WeakHandle,
                protocol::{WEnum, Argument, Message, Interface, same_interface}
            },
            Resource, Dispatch, DisplayHandle, DispatchError, ResourceData, New, Weak,
        };
        #[derive(Debug)]
        #[non_exhaustive]
        pub enum Request<> {
            CreateChild { id: New<super::ks_child::KsChild> },
            Set { name: Option<String>, obj: Option<super::ks_child::KsChild> },
        }
        #[derive(Debug)]
        #[non_exhaustive]
        pub enum Event<'a> {
            Announce { child: super::ks_child::KsChild, value: f64, fd: std::os::unix::io::BorrowedFd<'a> },
            Done,
            #[doc(hidden)]
            __phantom_lifetime { phantom: std::marker::PhantomData<&'a ()>, never: std::convert::Infallible },
        }
        #[derive(Debug, Clone)]
        pub struct KsParent {
            id: ObjectId,
            version: u32,
            data: Option<Arc<dyn std::any::Any + Send + Sync + 'static>>,
            handle: WeakHandle,
        }
        impl std::cmp::PartialEq for KsParent {
            #[inline]
            fn eq(&self, other: &KsParent) -> bool { self.id == other.id }
        }
        impl std::cmp::Eq for KsParent {}
        impl PartialEq<Weak<KsParent>> for KsParent {
            #[inline]
            fn eq(&self, other: &Weak<KsParent>) -> bool { self.id == other.id() }
        }
        impl std::borrow::Borrow<ObjectId> for KsParent {
            #[inline]
            fn borrow(&self) -> &ObjectId { &self.id }
        }
        impl std::hash::Hash for KsParent {
            #[inline]
            fn hash<H: std::hash::Hasher>(&self, state: &mut H) { self.id.hash(state) }
        }
        impl super::kestrow_server::Resource for KsParent {
            type Request = Request;
            type Event<'event> = Event<'event>;
            #[inline]
            fn interface() -> &'static Interface { &super::KS_PARENT_INTERFACE }
            #[inline]
            fn id(&self) -> ObjectId { self.id.clone() }
            #[inline]
            fn version(&self) -> u32 { self.version }
            #[inline]
            fn data<U: 'static>(&self) -> Option<&U> {
                self.data.as_ref().and_then(|arc| (&**arc).downcast_ref::<ResourceData<Self, U>>()).map(|data| &data.udata)
            }
            #[inline]
            fn object_data(&self) -> Option<&Arc<dyn std::any::Any + Send + Sync>> { self.data.as_ref() }
            fn handle(&self) -> &WeakHandle { &self.handle }
            #[inline]
            fn from_id(conn: &DisplayHandle, id: ObjectId) -> Result<Self, InvalidId> {
                if !same_interface(id.interface(), Self::interface()) && !id.is_null() {
                    return Err(InvalidId)
                }
                let version = conn.object_info(id.clone()).map(|info| info.version).unwrap_or(0);
                let data = conn.get_object_data(id.clone()).ok();
                Ok(KsParent { id, data, version, handle: conn.backend_handle().downgrade() })
            }
            fn send_event(&self, evt: Self::Event<'_>) -> Result<(), InvalidId> {
                let handle = DisplayHandle::from(self.handle.upgrade().ok_or(InvalidId)?);
                handle.send_event(self, evt)
            }
            fn parse_request(conn: &DisplayHandle, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Request), DispatchError> {
                let me = Self::from_id(conn, msg.sender_id.clone()).unwrap();
                let mut arg_iter = msg.args.into_iter();
                match msg.opcode {
                    0u16 => {
                        if let (Some(Argument::NewId(id))) = (arg_iter.next()) {
                            Ok((me, Request::CreateChild { id: New::wrap(match <super::ks_child::KsChild as Resource>::from_id(conn, id.clone()) {
                                Ok(p) => p,
                                Err(_) => return Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode }),
                            }) }))
                        } else {
                            Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode })
                        }
                    }
                    1u16 => {
                        if let (Some(Argument::Str(name)), Some(Argument::Object(obj))) = (arg_iter.next(), arg_iter.next()) {
                            Ok((me, Request::Set {
                                name: name.as_ref().map(|s| String::from_utf8_lossy(s.as_bytes()).into_owned()),
                                obj: if obj.is_null() { None } else { Some(match <super::ks_child::KsChild as Resource>::from_id(conn, obj.clone()) {
                                    Ok(p) => p,
                                    Err(_) => return Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode }),
                                }) },
                            }))
                        } else {
                            Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode })
                        }
                    }
                    _ => Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode }),
                }
            }
            fn write_event<'a>(&self, conn: &DisplayHandle, msg: Self::Event<'a>) -> Result<Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>, InvalidId> {
                match msg {
                    Event::Announce { child, value, fd } => Ok(Message { sender_id: self.id.clone(), opcode: 0u16, args: {
                        let mut vec = smallvec::SmallVec::new();
                        vec.push(Argument::NewId(Resource::id(&child)));
                        vec.push(Argument::Fixed((value * 256.) as i32));
                        vec.push(Argument::Fd(fd));
                        vec
                    }, }),
                    Event::Done {} => Ok(Message { sender_id: self.id.clone(), opcode: 1u16, args: smallvec::SmallVec::new(), }),
                    Event::__phantom_lifetime { never, .. } => match never {},
                }
            }
            fn __set_object_data(&mut self, odata: std::sync::Arc<dyn std::any::Any + Send + Sync + 'static>) {
                self.data = Some(odata);
            }
        }
        impl KsParent {
            #[allow(clippy::too_many_arguments)]
            pub fn announce(&self, child: &super::ks_child::KsChild, value: f64, fd: ::std::os::unix::io::BorrowedFd<'_>) {
                let _ = self.send_event(Event::Announce { child: child.clone(), value, fd });
            }
            #[allow(clippy::too_many_arguments)]
            pub fn done(&self,) {
                let _ = self.send_event(Event::Done {});
            }
        }
    }

    pub mod ks_child {
        use std::sync::Arc;
        use std::os::unix::io::OwnedFd;
        use super::kestrow_server::{
            backend::{
                smallvec, ObjectData, ObjectId, InvalidId, WeakHandle,
                protocol::{WEnum, Argument, Message, Interface, same_interface}
            },
            Resource, Dispatch, DisplayHandle, DispatchError, ResourceData, New, Weak,
        };
        #[derive(Debug)]
        #[non_exhaustive]
        pub enum Request<> {}
        #[derive(Debug)]
        #[non_exhaustive]
        pub enum Event<'a> {
            Gone,
            #[doc(hidden)]
            __phantom_lifetime { phantom: std::marker::PhantomData<&'a ()>, never: std::convert::Infallible },
        }
        #[derive(Debug, Clone)]
        pub struct KsChild {
            id: ObjectId,
            version: u32,
            data: Option<Arc<dyn std::any::Any + Send + Sync + 'static>>,
            handle: WeakHandle,
        }
        impl std::cmp::PartialEq for KsChild {
            #[inline]
            fn eq(&self, other: &KsChild) -> bool { self.id == other.id }
        }
        impl super::kestrow_server::Resource for KsChild {
            type Request = Request;
            type Event<'event> = Event<'event>;
            #[inline]
            fn interface() -> &'static Interface { &super::KS_CHILD_INTERFACE }
            #[inline]
            fn id(&self) -> ObjectId { self.id.clone() }
            #[inline]
            fn version(&self) -> u32 { self.version }
            #[inline]
            fn data<U: 'static>(&self) -> Option<&U> {
                self.data.as_ref().and_then(|arc| (&**arc).downcast_ref::<ResourceData<Self, U>>()).map(|data| &data.udata)
            }
            #[inline]
            fn object_data(&self) -> Option<&Arc<dyn std::any::Any + Send + Sync>> { self.data.as_ref() }
            fn handle(&self) -> &WeakHandle { &self.handle }
            #[inline]
            fn from_id(conn: &DisplayHandle, id: ObjectId) -> Result<Self, InvalidId> {
                if !same_interface(id.interface(), Self::interface()) && !id.is_null() {
                    return Err(InvalidId)
                }
                let version = conn.object_info(id.clone()).map(|info| info.version).unwrap_or(0);
                let data = conn.get_object_data(id.clone()).ok();
                Ok(KsChild { id, data, version, handle: conn.backend_handle().downgrade() })
            }
            fn send_event(&self, evt: Self::Event<'_>) -> Result<(), InvalidId> {
                let handle = DisplayHandle::from(self.handle.upgrade().ok_or(InvalidId)?);
                handle.send_event(self, evt)
            }
            fn parse_request(conn: &DisplayHandle, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Request), DispatchError> {
                let me = Self::from_id(conn, msg.sender_id.clone()).unwrap();
                let mut arg_iter = msg.args.into_iter();
                match msg.opcode {
                    _ => Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode }),
                }
            }
            fn write_event<'a>(&self, conn: &DisplayHandle, msg: Self::Event<'a>) -> Result<Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>, InvalidId> {
                match msg {
                    Event::Gone {} => Ok(Message { sender_id: self.id.clone(), opcode: 0u16, args: smallvec::SmallVec::new(), }),
                    Event::__phantom_lifetime { never, .. } => match never {},
                }
            }
            fn __set_object_data(&mut self, odata: std::sync::Arc<dyn std::any::Any + Send + Sync + 'static>) {
                self.data = Some(odata);
            }
        }
        impl KsChild {
            #[allow(clippy::too_many_arguments)]
            pub fn gone(&self,) {
                let _ = self.send_event(Event::Gone {});
            }
        }
    }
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
