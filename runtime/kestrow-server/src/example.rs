//! What `generate_interfaces!` and `generate_server_code!` generate, shown on a small
//! protocol: the items of this module are the macros' output for
//! `runtime/protocols/kettle.xml` of the kestrow-codegen repository, two interfaces
//! `ex_kettle` (version 2) and `ex_timer`. This page is written by rustdoc from that
//! output, so it shows the real API; the example below is compiled and run as a test.
//!
//! The module is made as a program makes its own (with `use crate as kestrow_server;`
//! here, where a program writes `use kestrow_server;`):
//!
//! ```ignore
//! pub mod example {
//!     use kestrow_server;
//!     pub mod __interfaces {
//!         use kestrow_server::backend as kestrow_backend;
//!         kestrow_codegen::generate_interfaces!("protocols/kettle.xml");
//!     }
//!     use self::__interfaces::*;
//!     kestrow_codegen::generate_server_code!("protocols/kettle.xml");
//! }
//! ```
//!
//! For each interface there is one module, named as the interface ([`ex_kettle`]),
//! holding:
//!
//! - the resource type, the interface's name in CamelCase ([`ex_kettle::ExKettle`]),
//!   which implements [`Resource`](crate::Resource), `Clone`, `Eq` and `Hash`; one
//!   method per event, which sends it ([`features`](ex_kettle::ExKettle::features),
//!   [`id`](ex_kettle::ExKettle::id));
//! - [`ex_kettle::Request`] (what the client sends, owning its values; a new object
//!   arrives as a [`New`](crate::New), to be given its user data with
//!   [`DataInit::init`](crate::DataInit::init)) and [`ex_kettle::Event`] (what the
//!   methods send, borrowing their file descriptors), one variant per message;
//! - one type per enum: a bitfield becomes a flag struct ([`ex_kettle::Features`], whose
//!   `Debug` names the flags set), any other enum a Rust enum ([`ex_kettle::Error`]),
//!   whose values go to [`Resource::post_error`](crate::Resource::post_error); enum
//!   arguments of requests arrive as [`WEnum`](crate::WEnum);
//! - `REQ_«NAME»_SINCE`, `REQ_«NAME»_OPCODE`, `EVT_«NAME»_SINCE` and
//!   `EVT_«NAME»_OPCODE`: the version that brought each message and its wire opcode.
//!
//! [`__interfaces`] holds the descriptor of every interface (`EX_KETTLE_INTERFACE`) and
//! its C-ABI table (`ex_kettle_interface`).
//!
//! # Sending events
//!
//! - An event exists from its `since` version on: sent to an object of an older version
//!   (the version the client bound), or on a destroyed or inert resource, it is not sent.
//!   The generated methods return nothing, so the runtime writes the reason once on
//!   standard error, naming the event, the object and the versions; `send_event` returns
//!   [`InvalidId`](crate::InvalidId). Check [`Resource::version`](crate::Resource::version)
//!   before sending a newer event.
//! - Strings go on the wire as C strings: a `String` argument must hold no NUL byte; one
//!   that does panics in the generated encoding.
//!
//! # Methods hidden by generated ones
//!
//! An event named as a method of a trait the resource implements hides that method when
//! called as `kettle.name(..)`: here [`id`](ex_kettle::ExKettle::id) sends the event, and
//! the resource's id is `Resource::id(&kettle)`. The same goes for
//! `Resource::handle(&r)`, `Resource::version(&r)`, `Clone::clone(&r)` and the others
//! (generated names are the protocol's and do not change).
//!
//! ```
//! use kestrow_server::backend::protocol::Argument;
//! use kestrow_server::example::ex_kettle::{self, ExKettle, Features};
//! use kestrow_server::{Client, DataInit, Dispatch, Display, DisplayHandle, Resource};
//!
//! #[derive(Default)]
//! struct Kitchen {
//!     titles: Vec<String>,
//! }
//!
//! // How a compositor takes the requests of its kettles (registered for a global, or
//! // for resources its requests create).
//! impl Dispatch<ExKettle, ()> for Kitchen {
//!     fn request(state: &mut Self, _: &Client, kettle: &ExKettle, request: ex_kettle::Request,
//!                _: &(), _: &DisplayHandle, data_init: &mut DataInit<'_, Self>) {
//!         match request {
//!             ex_kettle::Request::SetTitle { title } => state.titles.push(title),
//!             ex_kettle::Request::Clone { id } => {
//!                 data_init.init(id, ());
//!             }
//!             ex_kettle::Request::Fill { millilitres } if millilitres > 2000 => {
//!                 kettle.post_error(ex_kettle::Error::Overfull, "more than 2 l");
//!             }
//!             _ => {}
//!         }
//!     }
//! }
//!
//! // An in-memory client keeps the events sent to it; the kettle is made by hand here,
//! // as a client's bind would make it.
//! let display: Display<Kitchen> = Display::new();
//! let dh = display.handle();
//! let client = dh.create_memory_client();
//! let kettle: ExKettle = client.create_resource::<ExKettle, (), Kitchen>(&dh, 1, ()).unwrap();
//!
//! kettle.features(Features::Whistle | Features::Lid);
//! kettle.id(1234); // the event `id`
//! let events = dh.take_events(&client);
//! assert_eq!(events.len(), 2);
//! assert_eq!(events[0].sender_id, Resource::id(&kettle)); // the trait method
//! assert_eq!(events[1].opcode, ex_kettle::EVT_ID_OPCODE);
//! assert!(matches!(events[1].args[0], Argument::Uint(1234)));
//!
//! assert_eq!(format!("{:?}", Features::Whistle | Features::Lid), "Features(Whistle | Lid)");
//! assert_eq!(ex_kettle::Error::Overfull as u32, 1);
//! ```

// The generated items carry the descriptions the protocol gives; not every item has one.
#![allow(missing_docs)]

use crate as kestrow_server;

pub mod __interfaces {
    //! The interface descriptors and C-ABI tables of the example protocol.
    use crate::backend as kestrow_backend;
    kestrow_codegen::generate_interfaces!("../protocols/kettle.xml");
}
use self::__interfaces::*;
kestrow_codegen::generate_server_code!("../protocols/kettle.xml");
