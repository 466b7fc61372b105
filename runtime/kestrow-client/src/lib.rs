//! Client half of the kestrow reference runtime: proxies, the connection, event queues.
//!
//! Generated client modules compile against this crate. A [`Connection`] either talks to a
//! compositor over a Unix socket ([`Connection::connect_to_env`]) or runs in memory
//! ([`Connection::new_in_memory`]), where requests are recorded instead of sent and events
//! are injected by hand; the in-memory form exists for tests.
//!
//! ```ignore
//! pub mod wayland {
//!     use kestrow_client;
//!     pub mod __interfaces {
//!         use kestrow_client::backend as kestrow_backend;
//!         kestrow_codegen::generate_interfaces!("protocols/wayland.xml");
//!     }
//!     use self::__interfaces::*;
//!     kestrow_codegen::generate_client_code!("protocols/wayland.xml");
//! }
//! ```
//!
//! The module [`example`] is that output for a small protocol: the proxy types, their
//! request methods, `Request` and `Event`, enums and constants, as rustdoc shows them. A
//! request that the runtime does not send (newer than its object, on a destroyed or inert
//! object) is reported once on standard error and, through
//! [`Connection::send_request`], as a [`RequestError`].

pub mod backend;
mod conn;
mod error;
pub mod example;
#[cfg(feature = "system-lib")]
mod libwayland;
mod proxy;
mod queue;
#[cfg(feature = "system-lib")]
mod sys;

pub use backend::protocol::{WEnum, WEnumError};
pub use backend::ObjectId;
pub use conn::{Connection, ObjectInfo, ReadEventsGuard};
pub use error::{ConnectError, DispatchError, ProtocolError, RequestError, WaylandError};
pub use proxy::{Proxy, Weak};
pub use queue::{Dispatch, EventQueue, QueueHandle, QueueProxyData};

/// Implements [`Dispatch`] with user data `()` for proxy types whose events the state
/// drops: `ignore_events!(State; wl_seat::WlSeat, wl_shm::WlShm);`.
#[macro_export]
macro_rules! ignore_events {
    ($state:ty; $($proxy:ty),* $(,)?) => {$(
        impl $crate::Dispatch<$proxy, ()> for $state {
            fn event(
                _: &mut Self,
                _: &$proxy,
                _: <$proxy as $crate::Proxy>::Event,
                _: &(),
                _: &$crate::Connection,
                _: &$crate::QueueHandle<Self>,
            ) {
            }
        }
    )*};
}
