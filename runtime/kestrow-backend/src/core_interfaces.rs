//! The core objects that both runtimes serve or speak themselves: `wl_display` (errors,
//! id release, sync, the registry), `wl_registry` and `wl_callback` (the end of a
//! roundtrip), with the fixed ids and error codes of the display. Generated descriptors
//! of the same interfaces compare equal to these by name.

use crate::protocol::{AllowNull, ArgumentType, Interface, MessageDesc, ANONYMOUS_INTERFACE};

/// Protocol id of `wl_display`.
pub const DISPLAY_ID: u32 = 1;

/// First protocol id of the range that the server allocates in; below it, the client's.
pub const SERVER_ID_START: u32 = 0xff00_0000;

/// Codes of `wl_display.error`.
pub mod display_error {
    /// The request named an object that does not exist, or one of the wrong kind.
    pub const INVALID_OBJECT: u32 = 0;
    /// The request does not fit its descriptor (opcode, size, arguments).
    pub const INVALID_METHOD: u32 = 1;
    /// The server ran out of memory.
    pub const NO_MEMORY: u32 = 2;
    /// The compositor failed to implement the protocol.
    pub const IMPLEMENTATION: u32 = 3;
}

/// `wl_display`: `sync` and `get_registry`; `error` and `delete_id`.
pub static WL_DISPLAY: Interface = Interface {
    name: "wl_display",
    version: 1,
    requests: &[
        MessageDesc {
            name: "sync",
            signature: &[ArgumentType::NewId],
            since: 1,
            is_destructor: false,
            child_interface: Some(&WL_CALLBACK),
            arg_interfaces: &[],
        },
        MessageDesc {
            name: "get_registry",
            signature: &[ArgumentType::NewId],
            since: 1,
            is_destructor: false,
            child_interface: Some(&WL_REGISTRY),
            arg_interfaces: &[],
        },
    ],
    events: &[
        MessageDesc {
            name: "error",
            signature: &[
                ArgumentType::Object(AllowNull::No),
                ArgumentType::Uint,
                ArgumentType::Str(AllowNull::No),
            ],
            since: 1,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[&ANONYMOUS_INTERFACE],
        },
        MessageDesc {
            name: "delete_id",
            signature: &[ArgumentType::Uint],
            since: 1,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[],
        },
    ],
    c_ptr: None,
};

/// `wl_callback`: its one event `done`, which destroys it.
pub static WL_CALLBACK: Interface = Interface {
    name: "wl_callback",
    version: 1,
    requests: &[],
    events: &[MessageDesc {
        name: "done",
        signature: &[ArgumentType::Uint],
        since: 1,
        is_destructor: true,
        child_interface: None,
        arg_interfaces: &[],
    }],
    c_ptr: None,
};

/// `wl_registry`: `bind`; `global` and `global_remove`.
pub static WL_REGISTRY: Interface = Interface {
    name: "wl_registry",
    version: 1,
    requests: &[MessageDesc {
        name: "bind",
        signature: &[
            ArgumentType::Uint,
            ArgumentType::Str(AllowNull::No),
            ArgumentType::Uint,
            ArgumentType::NewId,
        ],
        since: 1,
        is_destructor: false,
        child_interface: None,
        arg_interfaces: &[],
    }],
    events: &[
        MessageDesc {
            name: "global",
            signature: &[
                ArgumentType::Uint,
                ArgumentType::Str(AllowNull::No),
                ArgumentType::Uint,
            ],
            since: 1,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[],
        },
        MessageDesc {
            name: "global_remove",
            signature: &[ArgumentType::Uint],
            since: 1,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[],
        },
    ],
    c_ptr: None,
};
