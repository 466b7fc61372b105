//! Generated client bindings over the wire, against a scripted compositor on the other
//! end of a socket pair: object ids and their release, objects made by the compositor,
//! file descriptors in events, and malformed events.

mod support;

use std::ffi::CString;
use std::io::{Read, Seek, Write};
use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::sync::Arc;
use std::thread::JoinHandle;

use kestrow_backend::socket::BufferedSocket;
use kestrow_backend::wire;
use kestrow_client::backend::protocol::{Argument, Interface, Message};
use kestrow_client::backend::{Backend, ObjectData};
use kestrow_client::{Connection, Dispatch, DispatchError, Proxy, QueueHandle, WaylandError};

pub mod wayland {
    use kestrow_client;
    pub mod __interfaces {
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("/usr/share/wayland/wayland.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_client_code!("/usr/share/wayland/wayland.xml");
}

use wayland::__interfaces::*;
use wayland::{
    wl_callback, wl_data_device, wl_data_device_manager, wl_data_offer, wl_display, wl_keyboard,
    wl_registry, wl_seat,
};

/// The compositor's end: reads requests by their descriptors and writes events.
struct Peer {
    sock: BufferedSocket,
}

impl Peer {
    fn recv(&mut self, interface: &Interface, opcode: u16) -> Message<u32, OwnedFd> {
        while self.sock.next_header().unwrap().is_none() {
            assert!(self.sock.wait_readable(5000).unwrap(), "no request arrived");
            self.sock.fill_incoming().unwrap();
        }
        let header = self.sock.next_header().unwrap().unwrap();
        assert_eq!(
            header.opcode, opcode,
            "request {} of {}",
            opcode, interface.name
        );
        self.sock
            .take_message(interface.requests[opcode as usize].signature)
            .unwrap()
    }

    fn send(&mut self, sender_id: u32, opcode: u16, args: Vec<Argument<u32, BorrowedFd<'_>>>) {
        self.sock
            .write_message(&Message {
                sender_id,
                opcode,
                args: args.into_iter().collect(),
            })
            .unwrap();
    }

    fn raw(&mut self, words: &[u32]) {
        let bytes: Vec<u8> = words.iter().flat_map(|w| w.to_ne_bytes()).collect();
        self.sock.stream().write_all(&bytes).unwrap();
    }

    /// Answers a `wl_display.sync` as a compositor does: `done`, then the id's release,
    /// written at once.
    fn answer_sync(&mut self) -> u32 {
        let sync = self.recv(&WL_DISPLAY_INTERFACE, wl_display::REQ_SYNC_OPCODE);
        let Argument::NewId(id) = sync.args[0] else {
            panic!("sync without new id")
        };
        let (mut bytes, mut fds) = (Vec::new(), Vec::new());
        for (sender_id, opcode, arg) in [
            (id, wl_callback::EVT_DONE_OPCODE, 0),
            (1, wl_display::EVT_DELETE_ID_OPCODE, id),
        ] {
            let msg: Message<u32, BorrowedFd<'_>> = Message {
                sender_id,
                opcode,
                args: [Argument::Uint(arg)].into_iter().collect(),
            };
            wire::encode_message(&msg, &mut bytes, &mut fds).unwrap();
        }
        self.sock.stream().write_all(&bytes).unwrap();
        id
    }
}

fn new_id(msg: &Message<u32, OwnedFd>) -> u32 {
    msg.args
        .iter()
        .find_map(|a| {
            if let Argument::NewId(id) = a {
                Some(*id)
            } else {
                None
            }
        })
        .expect("a new id")
}

fn text(s: &str) -> Argument<u32, BorrowedFd<'static>> {
    Argument::Str(Some(Box::new(CString::new(s).unwrap())))
}

fn connect(script: impl FnOnce(&mut Peer) + Send + 'static) -> (Connection, JoinHandle<()>) {
    let (client, server) = UnixStream::pair().unwrap();
    let peer = std::thread::spawn(move || {
        script(&mut Peer {
            sock: BufferedSocket::new(server),
        })
    });
    // The Rust backend, whose reading of malformed events these tests check.
    (Connection::from_backend(Backend::connect(client)), peer)
}

#[derive(Default)]
struct State {
    globals: Vec<(u32, String, u32)>,
    keymap: Option<(u32, String)>,
    offers: Vec<wl_data_offer::WlDataOffer>,
    mime_types: Vec<(String, &'static str)>,
    selection: Option<Option<wl_data_offer::WlDataOffer>>,
}

impl Dispatch<wl_registry::WlRegistry, ()> for State {
    fn event(
        state: &mut Self,
        _: &wl_registry::WlRegistry,
        event: wl_registry::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        if let wl_registry::Event::Global {
            name,
            interface,
            version,
        } = event
        {
            state.globals.push((name, interface, version));
        }
    }
}

impl Dispatch<wl_keyboard::WlKeyboard, ()> for State {
    fn event(
        state: &mut Self,
        _: &wl_keyboard::WlKeyboard,
        event: wl_keyboard::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        if let wl_keyboard::Event::Keymap { format, fd, size } = event {
            let mut file = std::fs::File::from(fd);
            let mut content = String::new();
            file.rewind().unwrap();
            file.read_to_string(&mut content).unwrap();
            assert_eq!(content.len() as u32, size);
            state.keymap = Some((u32::from(format), content));
        }
    }
}

impl Dispatch<wl_data_device::WlDataDevice, ()> for State {
    fn event(
        state: &mut Self,
        _: &wl_data_device::WlDataDevice,
        event: wl_data_device::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        match event {
            wl_data_device::Event::DataOffer { id } => state.offers.push(id),
            wl_data_device::Event::Selection { id } => state.selection = Some(id),
            _ => {}
        }
    }

    fn event_created_child(_opcode: u16, qh: &QueueHandle<Self>) -> Arc<dyn ObjectData> {
        qh.make_data::<wl_data_offer::WlDataOffer, &'static str>("from data_offer")
    }
}

impl Dispatch<wl_data_offer::WlDataOffer, &'static str> for State {
    fn event(
        state: &mut Self,
        _: &wl_data_offer::WlDataOffer,
        event: wl_data_offer::Event,
        data: &&'static str,
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        if let wl_data_offer::Event::Offer { mime_type } = event {
            state.mime_types.push((mime_type, *data));
        }
    }
}

kestrow_client::ignore_events!(State; wl_seat::WlSeat, wl_data_device_manager::WlDataDeviceManager);

#[test]
fn ids_are_allocated_released_and_reused() {
    let (conn, peer) = connect(|peer| {
        let get_registry = peer.recv(&WL_DISPLAY_INTERFACE, wl_display::REQ_GET_REGISTRY_OPCODE);
        assert_eq!(
            (get_registry.sender_id, new_id(&get_registry)),
            (1, 2),
            "wl_display is 1, the first new id 2"
        );
        peer.send(
            2,
            wl_registry::EVT_GLOBAL_OPCODE,
            vec![Argument::Uint(1), text("wl_seat"), Argument::Uint(7)],
        );
        assert_eq!(peer.answer_sync(), 3);
        // The callback's id was released, so the next sync gets it again.
        assert_eq!(peer.answer_sync(), 3);
    });
    let mut queue = conn.new_event_queue::<State>();
    let display: wl_display::WlDisplay = conn.display();
    let registry = display.get_registry(&queue.handle(), ());
    let mut state = State::default();
    queue.roundtrip(&mut state).unwrap();
    assert_eq!(state.globals, vec![(1, "wl_seat".to_string(), 7)]);
    queue.roundtrip(&mut state).unwrap();
    assert_eq!(registry.id().protocol_id(), 2);
    peer.join().unwrap();
}

#[test]
fn compositor_made_objects_and_fds_reach_dispatch() {
    let (conn, peer) = connect(|peer| {
        peer.recv(&WL_DISPLAY_INTERFACE, wl_display::REQ_GET_REGISTRY_OPCODE);
        let bind = peer.recv(&WL_REGISTRY_INTERFACE, wl_registry::REQ_BIND_OPCODE);
        let seat = new_id(&bind);
        assert!(
            matches!(&bind.args[1], Argument::Str(Some(s)) if s.to_str() == Ok("wl_seat")),
            "{:?}",
            bind.args
        );
        let keyboard = new_id(&peer.recv(&WL_SEAT_INTERFACE, wl_seat::REQ_GET_KEYBOARD_OPCODE));
        peer.recv(&WL_REGISTRY_INTERFACE, wl_registry::REQ_BIND_OPCODE);
        let device = new_id(&peer.recv(
            &WL_DATA_DEVICE_MANAGER_INTERFACE,
            wl_data_device_manager::REQ_GET_DATA_DEVICE_OPCODE,
        ));
        assert!(seat < keyboard && keyboard < device);

        let mut keymap = support::temp_file("keymap");
        keymap.write_all(b"xkb keymap").unwrap();
        peer.send(
            keyboard,
            wl_keyboard::EVT_KEYMAP_OPCODE,
            vec![
                Argument::Uint(1),
                Argument::Fd(keymap.as_fd()),
                Argument::Uint(10),
            ],
        );
        let offer = 0xff00_0000;
        peer.send(
            device,
            wl_data_device::EVT_DATA_OFFER_OPCODE,
            vec![Argument::NewId(offer)],
        );
        peer.send(
            offer,
            wl_data_offer::EVT_OFFER_OPCODE,
            vec![text("text/plain")],
        );
        peer.send(
            device,
            wl_data_device::EVT_SELECTION_OPCODE,
            vec![Argument::Object(offer)],
        );
        peer.answer_sync();
    });
    let mut queue = conn.new_event_queue::<State>();
    let qh = queue.handle();
    let display: wl_display::WlDisplay = conn.display();
    let registry = display.get_registry(&qh, ());
    let seat: wl_seat::WlSeat = registry.bind(1, 7, &qh, ());
    let _keyboard = seat.get_keyboard(&qh, ());
    let manager: wl_data_device_manager::WlDataDeviceManager = registry.bind(2, 3, &qh, ());
    let _device = manager.get_data_device(&seat, &qh, ());
    let mut state = State::default();
    queue.roundtrip(&mut state).unwrap();
    peer.join().unwrap();

    assert_eq!(state.keymap, Some((1, "xkb keymap".to_string())));
    assert_eq!(state.offers.len(), 1);
    let offer = &state.offers[0];
    assert_eq!(
        (offer.id().protocol_id(), offer.version()),
        (0xff00_0000, 3),
        "the offer takes its device's version"
    );
    assert_eq!(
        state.mime_types,
        vec![("text/plain".to_string(), "from data_offer")]
    );
    assert_eq!(state.selection.as_ref().unwrap().as_ref(), Some(offer));
}

/// Asks for the registry and makes a roundtrip that must fail; gives its error.
fn failed_registry_roundtrip(conn: &Connection) -> DispatchError {
    let mut queue = conn.new_event_queue::<State>();
    let display: wl_display::WlDisplay = conn.display();
    let _registry = display.get_registry(&queue.handle(), ());
    queue.roundtrip(&mut State::default()).unwrap_err()
}

#[test]
fn malformed_events_end_the_connection_with_an_error() {
    let global = wl_registry::EVT_GLOBAL_OPCODE as u32;
    let cases: Vec<(&str, Vec<u32>, &str)> = vec![
        (
            "unknown object",
            vec![99, (12 << 16) | global, 0],
            "unknown object 99",
        ),
        (
            "unknown opcode",
            vec![2, (8 << 16) | 7],
            "invalid event opcode 7",
        ),
        (
            "missing arguments",
            vec![2, (12 << 16) | global, 1],
            "shorter than its signature",
        ),
        (
            "null interface name",
            vec![2, (20 << 16) | global, 1, 0, 1],
            "null value",
        ),
        (
            "size below the header",
            vec![2, 4 << 16],
            "invalid message size 4",
        ),
        // Refused at the header: the body never comes.
        (
            "event larger than the protocol allows",
            vec![2, (4100 << 16) | global, 1],
            "message of 4100 bytes is too large",
        ),
        (
            "event of the largest size a header can say",
            vec![2, (65532 << 16) | global, 1],
            "message of 65532 bytes is too large",
        ),
    ];
    for (name, words, expected) in cases {
        let (conn, peer) = connect(move |peer| {
            peer.recv(&WL_DISPLAY_INTERFACE, wl_display::REQ_GET_REGISTRY_OPCODE);
            peer.recv(&WL_DISPLAY_INTERFACE, wl_display::REQ_SYNC_OPCODE);
            peer.raw(&words);
            // Stay open until the client has given up on the connection.
            let mut rest = Vec::new();
            let _ = peer.sock.stream().read_to_end(&mut rest);
        });
        let err = failed_registry_roundtrip(&conn);
        match &err {
            DispatchError::Backend(WaylandError::Protocol(p)) => {
                assert!(p.message.contains(expected), "{}: {}", name, p)
            }
            other => panic!("{}: expected a protocol error, got {:?}", name, other),
        }
        assert!(conn.protocol_error().is_some(), "{}", name);
        drop(conn);
        peer.join().unwrap();
    }
}

/// How many of this process's descriptors are open on the file of `inode` (device and
/// inode number). Other tests of the process open other files.
fn descriptors_open_on(inode: (u64, u64)) -> usize {
    use std::os::unix::fs::MetadataExt;
    std::fs::read_dir("/proc/self/fd")
        .unwrap()
        .filter_map(|entry| std::fs::metadata(entry.ok()?.path()).ok())
        .filter(|m| (m.dev(), m.ino()) == inode)
        .count()
}

#[test]
fn descriptors_that_no_event_takes_are_closed() {
    use std::os::unix::fs::MetadataExt;
    let file = support::temp_file("unclaimed");
    let inode = file.metadata().map(|m| (m.dev(), m.ino())).unwrap();
    assert_eq!(descriptors_open_on(inode), 1);
    let (conn, peer) = connect(move |peer| {
        let sync = peer.recv(&WL_DISPLAY_INTERFACE, wl_display::REQ_SYNC_OPCODE);
        let callback = new_id(&sync);
        // wl_callback.done takes no descriptor; 250 come with it, then the id's release.
        let words = [callback, (12 << 16) | wl_callback::EVT_DONE_OPCODE as u32, 0];
        let bytes: Vec<u8> = words.iter().flat_map(|w| w.to_ne_bytes()).collect();
        let fds = vec![file.as_raw_fd(); 250];
        let fd = peer.sock.stream().as_raw_fd();
        assert_eq!(kestrow_backend::ffi::send_with_fds(fd, &bytes, &fds).unwrap(), bytes.len());
        peer.raw(&[1, (12 << 16) | wl_display::EVT_DELETE_ID_OPCODE as u32, callback]);
        peer.answer_sync();
    });
    let mut queue = conn.new_event_queue::<State>();
    queue.roundtrip(&mut State::default()).unwrap();
    // The descriptors came with the first answer; the second shows the connection
    // still works.
    queue.roundtrip(&mut State::default()).unwrap();
    peer.join().unwrap();
    // The peer's own descriptor is closed with its thread: none is left.
    assert_eq!(descriptors_open_on(inode), 0);
}

#[test]
fn a_roundtrip_with_a_timeout_gives_up_on_a_silent_compositor() {
    let (conn, peer) = connect(|peer| {
        peer.recv(&WL_DISPLAY_INTERFACE, wl_display::REQ_SYNC_OPCODE);
        // A partial event, then silence until the client gives up and closes.
        peer.raw(&[1, 12 << 16]);
        let mut rest = Vec::new();
        let _ = peer.sock.stream().read_to_end(&mut rest);
    });
    let mut queue = conn.new_event_queue::<State>();
    let err = queue
        .roundtrip_timeout(&mut State::default(), std::time::Duration::from_millis(50))
        .unwrap_err();
    match &err {
        DispatchError::Backend(WaylandError::Io(e)) => {
            assert_eq!(e.kind(), std::io::ErrorKind::TimedOut, "{}", e)
        }
        other => panic!("expected a timeout, got {:?}", other),
    }
    assert!(conn.protocol_error().is_none(), "a timeout does not end the connection");
    drop((queue, conn));
    peer.join().unwrap();
}

#[test]
fn a_display_error_names_object_code_and_message() {
    let (conn, peer) = connect(|peer| {
        peer.recv(&WL_DISPLAY_INTERFACE, wl_display::REQ_GET_REGISTRY_OPCODE);
        peer.recv(&WL_DISPLAY_INTERFACE, wl_display::REQ_SYNC_OPCODE);
        peer.send(
            1,
            wl_display::EVT_ERROR_OPCODE,
            vec![
                Argument::Object(2),
                Argument::Uint(4),
                text("no such global"),
            ],
        );
    });
    let mut queue = conn.new_event_queue::<State>();
    let display: wl_display::WlDisplay = conn.display();
    let registry = display.get_registry(&queue.handle(), ());
    let err = queue.roundtrip(&mut State::default()).unwrap_err();
    assert_eq!(
        err.to_string(),
        "protocol error 4 on object wl_registry@2: no such global"
    );
    peer.join().unwrap();
    // The connection stays failed; requests are refused instead of sent.
    assert!(registry
        .send_request(wl_registry::Request::Bind {
            name: 1,
            id: (wl_seat::WlSeat::interface(), 1)
        })
        .is_err());
}

/// A compositor that starts a message and then sends descriptors without end: the client
/// holds at most a bounded number of them, then ends the connection with the reason.
#[test]
fn descriptors_held_for_an_unfinished_message_are_bounded() {
    use std::os::unix::fs::MetadataExt;
    let file = support::temp_file("dribble");
    let inode = file.metadata().map(|m| (m.dev(), m.ino())).unwrap();
    let sent = Arc::new(std::sync::atomic::AtomicUsize::new(0));
    let count = sent.clone();
    let (conn, peer) = connect(move |peer| {
        peer.recv(&WL_DISPLAY_INTERFACE, wl_display::REQ_GET_REGISTRY_OPCODE);
        peer.recv(&WL_DISPLAY_INTERFACE, wl_display::REQ_SYNC_OPCODE);
        let raw = peer.sock.stream().as_raw_fd();
        let fds = [file.as_raw_fd(); 28];
        // The first byte of a header, then one byte at a time: the message never ends.
        for _ in 0..40 {
            if kestrow_backend::ffi::send_with_fds(raw, &[2], &fds).is_err() {
                break;
            }
            count.fetch_add(fds.len(), std::sync::atomic::Ordering::SeqCst);
            std::thread::sleep(std::time::Duration::from_millis(2));
        }
        let mut rest = Vec::new();
        let _ = peer.sock.stream().read_to_end(&mut rest);
    });
    let err = failed_registry_roundtrip(&conn);
    assert!(
        err.to_string().contains("file descriptors that no message took (at most 56 may wait)"),
        "{}",
        err
    );
    assert!(sent.load(std::sync::atomic::Ordering::SeqCst) > 56);
    // What the client held is closed; the peer's thread holds its own file only.
    assert!(descriptors_open_on(inode) <= 1 + 28, "{}", descriptors_open_on(inode));
    drop(conn);
    peer.join().unwrap();
}
