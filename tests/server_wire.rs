//! The server runtime on the wire, in process: generated wayland.xml resources
//! served to a raw client over a socket pair.

mod support;

use std::io::{ErrorKind, Write};
use std::os::unix::net::{UnixListener, UnixStream};

use kestrow_server::{
    Client, ClientId, DataInit, Dispatch, Display, DisplayHandle, GlobalDispatch, ListeningSocket, New, Resource,
};
use support::{RawClient, RuntimeDir, A};

#[allow(dead_code, unused, non_camel_case_types, non_upper_case_globals, clippy::all)]
mod wayland {
    use kestrow_server;
    pub mod __interfaces {
        use kestrow_server::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("/usr/share/wayland/wayland.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_server_code!("/usr/share/wayland/wayland.xml");
}

use wayland::{
    wl_compositor::WlCompositor, wl_data_device::WlDataDevice, wl_data_device_manager::WlDataDeviceManager,
    wl_data_offer::WlDataOffer, wl_output, wl_output::WlOutput, wl_seat::WlSeat, wl_shm::WlShm,
    wl_surface::WlSurface,
};

#[derive(Default)]
struct St {
    log: Vec<String>,
}

macro_rules! plain_global {
    ($($ty:ty),*) => {$(
        impl GlobalDispatch<$ty, ()> for St {
            fn bind(st: &mut St, _: &DisplayHandle, _: &Client, r: New<$ty>, _: &(), init: &mut DataInit<'_, St>) {
                let r = init.init(r, ());
                st.log.push(format!("bound {} v{}", <$ty as Resource>::interface().name, r.version()));
            }
        }
    )*};
}
plain_global!(WlCompositor, WlSeat, WlDataDeviceManager, WlShm);

macro_rules! destroyed_logged {
    ($($ty:ty),*) => {$(
        impl Dispatch<$ty, ()> for St {
            fn request(_: &mut St, _: &Client, _: &$ty, _: <$ty as Resource>::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, St>) {}
            fn destroyed(st: &mut St, _: ClientId, r: &$ty, _: &()) {
                st.log.push(format!("destroyed {}", r.id()));
            }
        }
    )*};
}
destroyed_logged!(WlSeat, WlOutput, WlDataOffer, WlDataDevice, WlSurface, WlShm);

impl GlobalDispatch<WlOutput, ()> for St {
    fn bind(st: &mut St, _: &DisplayHandle, _: &Client, r: New<WlOutput>, _: &(), init: &mut DataInit<'_, St>) {
        let out = init.init(r, ());
        st.log.push(format!("bound wl_output v{}", out.version()));
        out.mode(wl_output::Mode::Current, 640, 480, 60000);
        out.done(); // since version 2: not sent to an older binding
    }
}

impl Dispatch<WlCompositor, ()> for St {
    fn request(_: &mut St, _: &Client, _: &WlCompositor, req: wayland::wl_compositor::Request, _: &(), _: &DisplayHandle, init: &mut DataInit<'_, St>) {
        if let wayland::wl_compositor::Request::CreateSurface { id } = req {
            init.init(id, ());
        }
    }
}

impl Dispatch<WlDataDeviceManager, ()> for St {
    fn request(_: &mut St, client: &Client, _: &WlDataDeviceManager, req: wayland::wl_data_device_manager::Request, _: &(), dh: &DisplayHandle, init: &mut DataInit<'_, St>) {
        if let wayland::wl_data_device_manager::Request::GetDataDevice { id, .. } = req {
            let device = init.init(id, ());
            // A new object made by the server travels in an event.
            let offer = client.create_resource::<WlDataOffer, (), St>(dh, device.version(), ()).unwrap();
            device.data_offer(&offer);
            offer.offer("text/plain".into());
        }
    }
}

fn pump(display: &mut Display<St>, st: &mut St) {
    display.dispatch_clients(st).unwrap();
    display.flush_clients().unwrap();
}

#[test]
fn globals_binding_ids_and_destruction_over_the_wire() {
    let mut display: Display<St> = Display::new();
    let dh = display.handle();
    let mut st = St::default();
    dh.create_global::<St, WlCompositor, ()>(5, ());
    dh.create_global::<St, WlOutput, ()>(3, ());
    dh.create_global::<St, WlSeat, ()>(1, ());
    dh.create_global::<St, WlDataDeviceManager, ()>(3, ());
    let (server_end, client_end) = UnixStream::pair().unwrap();
    dh.insert_client(server_end).unwrap();
    let mut c = RawClient::from_stream(client_end);

    // The registry lists the globals; the sync callback is released after its done.
    c.send(1, 1, &[A::U(2)]);
    c.send(1, 0, &[A::U(3)]);
    pump(&mut display, &mut st);
    c.read_until_done(3);
    let globals = c.globals(2);
    let names: Vec<&str> = globals.iter().map(|g| g.1.as_str()).collect();
    assert_eq!(names, ["wl_compositor", "wl_output", "wl_seat", "wl_data_device_manager"]);
    assert_eq!(globals[1].2, 3);
    let delete = c.next().unwrap();
    assert_eq!((delete.sender, delete.opcode, delete.word(0)), (1, 1, 3));
    let name = |iface: &str| globals.iter().find(|g| g.1 == iface).unwrap().0;

    // A global added later is announced to the existing registry.
    dh.create_global::<St, WlShm, ()>(1, ());
    c.send(1, 0, &[A::U(4)]);
    pump(&mut display, &mut st);
    let before = c.read_until_done(4);
    assert!(before.iter().any(|m| m.sender == 2 && m.opcode == 0 && m.string(1) == "wl_shm"));

    // Binding gives the version asked for; events newer than it are not sent.
    c.send(2, 0, &[A::U(name("wl_output")), A::S("wl_output"), A::U(1), A::U(10)]);
    c.send(2, 0, &[A::U(name("wl_output")), A::S("wl_output"), A::U(3), A::U(11)]);
    c.send(2, 0, &[A::U(name("wl_seat")), A::S("wl_seat"), A::U(1), A::U(12)]);
    c.send(2, 0, &[A::U(name("wl_data_device_manager")), A::S("wl_data_device_manager"), A::U(3), A::U(13)]);
    c.send(13, 1, &[A::U(14), A::U(12)]); // get_data_device(id 14, seat 12)
    c.send(2, 0, &[A::U(name("wl_compositor")), A::S("wl_compositor"), A::U(5), A::U(15)]);
    c.send(15, 0, &[A::U(16)]); // create_surface
    c.send(16, 0, &[]); // wl_surface.destroy
    c.send(1, 0, &[A::U(5)]);
    pump(&mut display, &mut st);
    let got = c.read_until_done(5);
    assert!(st.log.contains(&"bound wl_output v1".to_string()) && st.log.contains(&"bound wl_output v3".to_string()));
    let events_of = |id: u32| got.iter().filter(|m| m.sender == id).map(|m| m.opcode).collect::<Vec<_>>();
    assert_eq!(events_of(10), [1]); // mode only
    assert_eq!(events_of(11), [1, 2]); // mode, done

    // data_offer carries a server-allocated id, which the following event uses.
    let offer = got.iter().find(|m| m.sender == 14 && m.opcode == 0).expect("no data_offer");
    let offer_id = offer.word(0);
    assert!(offer_id >= 0xff00_0000, "server id {:#x}", offer_id);
    let mime = got.iter().find(|m| m.sender == offer_id && m.opcode == 0).expect("no offer on the new object");
    assert_eq!(mime.string(0), "text/plain");

    // The destroyed surface is released with delete_id and its handler told.
    assert!(got.iter().any(|m| (m.sender, m.opcode) == (1, 1) && m.word(0) == 16));
    assert!(st.log.iter().any(|l| l == "destroyed wl_surface@16"), "{:?}", st.log);

    // When the client leaves, every resource it had is destroyed.
    drop(c);
    pump(&mut display, &mut st);
    assert!(dh.clients().is_empty());
    for gone in ["wl_output@10", "wl_output@11", "wl_seat@12", "wl_data_device@14"] {
        assert!(st.log.iter().any(|l| *l == format!("destroyed {}", gone)), "{} not destroyed: {:?}", gone, st.log);
    }
    assert!(st.log.iter().any(|l| *l == format!("destroyed wl_data_offer@{}", offer_id)));
}

#[test]
fn a_live_socket_is_kept_and_a_stale_one_replaced() {
    let dir = RuntimeDir::new("lock");
    let live = ListeningSocket::bind_in(&dir.0, "wayland-k").unwrap();
    let err = ListeningSocket::bind_in(&dir.0, "wayland-k").err().expect("took a live server's socket");
    assert_eq!(err.kind(), ErrorKind::AddrInUse);
    UnixStream::connect(dir.0.join("wayland-k")).unwrap();
    assert!(live.accept().unwrap().is_some());
    drop(live);
    assert!(!dir.0.join("wayland-k").exists() && !dir.0.join("wayland-k.lock").exists());

    // A socket file left behind with no server holding the lock.
    drop(UnixListener::bind(dir.0.join("wayland-s")).unwrap());
    assert!(dir.0.join("wayland-s").exists());
    assert!(UnixStream::connect(dir.0.join("wayland-s")).is_err());
    let fresh = ListeningSocket::bind_in(&dir.0, "wayland-s").unwrap();
    UnixStream::connect(dir.0.join("wayland-s")).unwrap();
    assert!(fresh.accept().unwrap().is_some());
}

#[test]
fn a_flooding_client_delays_another_by_a_bounded_number_of_requests() {
    let mut display: Display<St> = Display::new();
    let dh = display.handle();
    let mut st = St::default();

    // The flooder's syncs are all there before the probe's one (it reuses its callback
    // id, which each sync frees again).
    const FLOOD: usize = 3000;
    let (server_end, mut flooder) = UnixStream::pair().unwrap();
    dh.insert_client(server_end).unwrap();
    let syncs: Vec<u8> = (0..FLOOD).flat_map(|_| support::encode(1, 0, &[A::U(3)], None)).collect();
    flooder.write_all(&syncs).unwrap();
    let (server_end, probe_end) = UnixStream::pair().unwrap();
    dh.insert_client(server_end).unwrap();
    let mut probe = RawClient::from_stream(probe_end);
    probe.send(1, 0, &[A::U(3)]);

    // Requests dispatched until the probe's callback is done: the probe's own and what
    // the flooder had handled in the same pass.
    let mut handled = 0;
    let mut answered = false;
    while !answered {
        handled += display.dispatch_clients(&mut st).unwrap();
        display.flush_clients().unwrap();
        answered = probe.ready().iter().any(|m| (m.sender, m.opcode) == (3, 0));
        assert!(handled <= FLOOD + 1, "every request was handled and the probe got no answer");
    }
    let flooders = handled - 1;
    assert!(
        flooders <= kestrow_server::MAX_REQUESTS_PER_PASS,
        "the probe was answered after {} of the flooder's requests",
        flooders
    );

    // The flood is served in full all the same, in later passes.
    while handled < FLOOD + 1 {
        let n = display.dispatch_clients(&mut st).unwrap();
        assert!(n > 0, "requests of the flooder were lost: {} handled", handled);
        handled += n;
    }
}
