//! Types shared by the client and server halves of the kestrow runtime: interface
//! descriptors, the untyped message layer, a small vector, the descriptors of the core
//! objects both sides speak, the Wayland wire format over Unix sockets, and the protocol
//! trace that `WAYLAND_DEBUG` turns on.
//!
//! This crate is a reference runtime used by the tests of kestrow-codegen.

#![warn(missing_docs)]

pub mod core_interfaces;
pub mod ffi;
pub mod protocol;
pub mod smallvec;
pub mod socket;
pub mod trace;
pub mod wire;
