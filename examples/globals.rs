//! Lists the globals of the compositor, one a line: `interface version name`.
//!
//! Usage: globals [--timeout SECONDS]
//!
//! Connects as `WAYLAND_DISPLAY` and `XDG_RUNTIME_DIR` say, reads the registry after one
//! roundtrip, prints, and exits 0; exits 1 when the connection fails or the compositor
//! does not answer within the timeout (5 seconds unless given).

use std::time::Duration;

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

const DEFAULT_TIMEOUT: Duration = Duration::from_secs(5);

fn usage() -> ! {
    eprintln!("usage: globals [--timeout SECONDS]");
    std::process::exit(2);
}

fn main() {
    let mut timeout = DEFAULT_TIMEOUT;
    let mut args = std::env::args().skip(1);
    while let Some(arg) = args.next() {
        match arg.as_str() {
            "--timeout" => {
                let seconds = args.next().and_then(|s| s.parse::<f64>().ok());
                timeout = match seconds.map(Duration::try_from_secs_f64) {
                    Some(Ok(t)) => t,
                    _ => usage(),
                };
            }
            _ => usage(),
        }
    }
    let conn = match Connection::connect_to_env_timeout(timeout) {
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
    if let Err(e) = queue.roundtrip_timeout(&mut globals, timeout) {
        eprintln!("globals: {}", e);
        std::process::exit(1);
    }
    for (name, interface, version) in &globals.list {
        println!("{} {} {}", interface, version, name);
    }
}
