//! Procedural macros that generate Rust bindings for Wayland protocol XML files.
extern crate proc_macro;
