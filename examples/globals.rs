//! Lists the globals of the compositor, one a line: `interface version name`.
//!
//! Connects as `WAYLAND_DISPLAY` and `XDG_RUNTIME_DIR` say, reads the registry after one
//! roundtrip, prints, and exits 0 (1 when the connection fails).

use kestrow_client::{Connection, Dispatch, QueueHandle};

pub mod wayland {
    use kestrow_client;
    pub mod __interfaces {
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("/usr/share/wayland/wayland.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_client_code!("/usr/share/wayland/wayland.xml");
}

use wayland::wl_display::WlDisplay;
use wayland::wl_registry::{self, WlRegistry};

#[derive(Default)]
struct Globals {
    list: Vec<(u32, String, u32)>,
}

impl Dispatch<WlRegistry, ()> for Globals {
    fn event(
        state: &mut Self,
        _: &WlRegistry,
        event: wl_registry::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        match event {
            wl_registry::Event::Global {
                name,
                interface,
                version,
            } => state.list.push((name, interface, version)),
            wl_registry::Event::GlobalRemove { name } => state.list.retain(|g| g.0 != name),
        }
    }
}

fn main() {
    let conn = match Connection::connect_to_env() {
        Ok(conn) => conn,
        Err(e) => {
            eprintln!("globals: {}", e);
            std::process::exit(1);
        }
    };
    let mut queue = conn.new_event_queue::<Globals>();
    let display: WlDisplay = conn.display();
    let _registry = display.get_registry(&queue.handle(), ());
    let mut globals = Globals::default();
    if let Err(e) = queue.roundtrip(&mut globals) {
        eprintln!("globals: {}", e);
        std::process::exit(1);
    }
    for (name, interface, version) in &globals.list {
        println!("{} {} {}", interface, version, name);
    }
}
