//! What `generate_interfaces!` and `generate_client_code!` generate, shown on a small
//! protocol: the items of this module are the macros' output for
//! `runtime/protocols/kettle.xml` of the kestrow-codegen repository, two interfaces
//! `ex_kettle` (version 2) and `ex_timer`. This page is written by rustdoc from that
//! output, so it shows the real API; the example below is compiled and run as a test.
//!
//! The module is made as a program makes its own (with `use crate as kestrow_client;`
//! here, where a program writes `use kestrow_client;`):
//!
//! ```ignore
//! pub mod example {
//!     use kestrow_client;
//!     pub mod __interfaces {
//!         use kestrow_client::backend as kestrow_backend;
//!         kestrow_codegen::generate_interfaces!("protocols/kettle.xml");
//!     }
//!     use self::__interfaces::*;
//!     kestrow_codegen::generate_client_code!("protocols/kettle.xml");
//! }
//! ```
//!
//! For each interface there is one module, named as the interface ([`ex_kettle`]),
//! holding:
//!
//! - the proxy type, the interface's name in CamelCase ([`ex_kettle::ExKettle`]), which
//!   implements [`Proxy`](crate::Proxy), `Clone`, `Eq` and `Hash`; one method per
//!   request: [`set_title`](ex_kettle::ExKettle::set_title) and
//!   [`fill`](ex_kettle::ExKettle::fill) send and return nothing,
//!   [`boil`](ex_kettle::ExKettle::boil) creates an object and returns its proxy, whose
//!   events go to the `Dispatch` implementation of the `QueueHandle`'s state, with the
//!   user data given; [`destroy`](ex_kettle::ExKettle::destroy) is the destructor;
//! - [`ex_kettle::Request`] (what the methods send, borrowing their file descriptors)
//!   and [`ex_kettle::Event`] (what the compositor sends, owning its values), one
//!   variant per message;
//! - one type per enum: a bitfield becomes a flag struct ([`ex_kettle::Features`], whose
//!   `Debug` names the flags set), any other enum a Rust enum ([`ex_kettle::Error`]);
//!   enum arguments of events arrive as [`WEnum`](crate::WEnum), which keeps a value
//!   that the enum does not declare;
//! - `REQ_«NAME»_SINCE`, `REQ_«NAME»_OPCODE`, `EVT_«NAME»_SINCE` and
//!   `EVT_«NAME»_OPCODE`: the version that brought each message and its wire opcode.
//!
//! [`__interfaces`] holds the descriptor of every interface (`EX_KETTLE_INTERFACE`) and
//! its C-ABI table (`ex_kettle_interface`).
//!
//! # Sending requests
//!
//! - A request exists from its `since` version on: sent on an object of an older
//!   version (as [`boil`](ex_kettle::ExKettle::boil) on a version-1 kettle), or on a
//!   destroyed or inert proxy, it is not sent. The generated methods return nothing, so
//!   the runtime writes the reason once on standard error, naming the request, the
//!   object and the versions; [`Connection::send_request`](crate::Connection::send_request)
//!   returns it as a [`RequestError`](crate::RequestError). A constructor that is
//!   refused returns an inert proxy. Check [`Proxy::version`](crate::Proxy::version)
//!   before sending a newer request.
//! - Strings go on the wire as C strings: a `String` argument must hold no NUL byte.
//!   `set_title("a\0b".into())` panics in the generated encoding (the NUL byte cannot be
//!   sent, and the generated code has no error to return it with).
//!
//! # Methods hidden by generated ones
//!
//! A request named as a method of a trait the proxy implements hides that method when
//! called as `kettle.name(..)`: here [`clone`](ex_kettle::ExKettle::clone) is the
//! request, so the proxy's `Clone` is called as `Clone::clone(&kettle)`. The same goes
//! for `Proxy::id(&kettle)`, `Proxy::version(&kettle)` and the others (generated names
//! are the protocol's and do not change).
//!
//! ```
//! use kestrow_client::backend::protocol::Argument;
//! use kestrow_client::example::__interfaces::EX_KETTLE_INTERFACE;
//! use kestrow_client::example::ex_kettle::{self, ExKettle, Features};
//! use kestrow_client::example::ex_timer::{self, ExTimer};
//! use kestrow_client::{Connection, Dispatch, Proxy, QueueHandle, WEnum};
//!
//! #[derive(Default)]
//! struct Kitchen {
//!     seconds: Vec<u32>,
//! }
//!
//! impl Dispatch<ExTimer, ()> for Kitchen {
//!     fn event(state: &mut Self, _: &ExTimer, event: ex_timer::Event, _: &(),
//!              _: &Connection, _: &QueueHandle<Self>) {
//!         let ex_timer::Event::Done { seconds } = event else { return };
//!         state.seconds.push(seconds);
//!     }
//! }
//!
//! // An in-memory connection records what is sent; the kettle is made by hand here, as
//! // a bind through the registry would make it.
//! let conn = Connection::new_in_memory();
//! let queue = conn.new_event_queue::<Kitchen>();
//! let id = conn.create_object(&EX_KETTLE_INTERFACE, 2, None);
//! let kettle = ExKettle::from_id(&conn, id).unwrap();
//!
//! kettle.set_title("tea".into());
//! kettle.fill(500);
//! let timer: ExTimer = kettle.boil(&queue.handle(), ());
//! let sent = conn.take_sent();
//! assert_eq!(sent.len(), 3);
//! assert_eq!(sent[1].opcode, ex_kettle::REQ_FILL_OPCODE);
//! assert!(matches!(&sent[2].args[0], Argument::NewId(id) if *id == timer.id()));
//!
//! // The trait methods that generated methods hide.
//! let same = Clone::clone(&kettle);
//! assert_eq!(Proxy::id(&same), Proxy::id(&kettle));
//!
//! // A request of a later version than the object's is not sent.
//! let old = ExKettle::from_id(&conn, conn.create_object(&EX_KETTLE_INTERFACE, 1, None)).unwrap();
//! assert!(old.version() < ex_kettle::REQ_BOIL_SINCE);
//! let error = conn.send_request(&old, ex_kettle::Request::Boil {}, None).unwrap_err();
//! assert_eq!(
//!     error.to_string(),
//!     "ex_kettle.boil not sent: it needs version 2, and ex_kettle@4 has version 1"
//! );
//!
//! // Flag structs and enum values.
//! let features = Features::Whistle | Features::Lid;
//! assert_eq!(format!("{:?}", features), "Features(Whistle | Lid)");
//! assert_eq!(u32::from(features), 3);
//! assert_eq!(WEnum::<Features>::from(2), WEnum::Value(Features::Lid));
//! assert_eq!(WEnum::<Features>::from(8), WEnum::Unknown(8));
//! assert_eq!(ex_kettle::Error::try_from(1), Ok(ex_kettle::Error::Overfull));
//! ```

use crate as kestrow_client;

pub mod __interfaces {
    //! The interface descriptors and C-ABI tables of the example protocol.
    use crate::backend as kestrow_backend;
    kestrow_codegen::generate_interfaces!("../protocols/kettle.xml");
}
use self::__interfaces::*;
kestrow_codegen::generate_client_code!("../protocols/kettle.xml");
