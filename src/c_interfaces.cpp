// The C tables: per interface, a types array per message that names interfaces, the
// message arrays of both directions, then the wl_interface that points at them.
#include "c_interfaces.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "tokens/template.hpp"
#include "util.hpp"

namespace kestrow::c_interfaces {

using tokens::TokenStream;

namespace {

// The number of wire arguments of `message`: the letters of its signature.
std::uint64_t wire_argument_count(const Message& message) {
    std::uint64_t count = 0;
    for (const Arg& arg : message.args) {
        count += untyped_new_id(arg) ? 3 : 1;
    }
    return count;
}

char type_letter(Type type) {
    switch (type) {
        case Type::Int:
            return 'i';
        case Type::Uint:
            return 'u';
        case Type::Fixed:
            return 'f';
        case Type::String:
            return 's';
        case Type::Object:
            return 'o';
        case Type::NewId:
            return 'n';
        case Type::Array:
            return 'a';
        case Type::Fd:
            return 'h';
        case Type::Destructor:
            break;  // refused before generating
    }
    return 0;
}

// One entry of a types array, added to `out` with its comma.
void null_interface(TokenStream& out) {
    static const tokens::Template tpl(R"rs(
        null::<kestrow_backend::protocol::wl_interface>(),
    )rs");
    tpl(out, {});
}

void type_entry(const Arg& arg, TokenStream& out) {
    static const tokens::Template named(R"rs(
        &#name as *const kestrow_backend::protocol::wl_interface,
    )rs");
    if ((arg.typ == Type::Object || arg.typ == Type::NewId) && arg.interface) {
        return named(out, {{"name", c_interface_name(*arg.interface)}});
    }
    null_interface(out);
}

// `«iface»_«dir»`, the wl_message array of one direction.
TokenStream messages_array_name(const Interface& interface, std::string_view dir) {
    return tokens::ident(concatenated({interface.name, "_", dir}));
}

// The types array of `message`, written at the end of `out`; returns its name.
TokenStream types_array(const Interface& interface, std::string_view dir, const Message& message,
                        TokenStream& out) {
    static const tokens::Template tpl(R"rs(
        static #name: SyncWrapper<[*const kestrow_backend::protocol::wl_interface; #count]> = SyncWrapper([
            #entries
        ]);
    )rs");
    TokenStream entries;
    for (const Arg& arg : message.args) {
        if (untyped_new_id(arg)) {
            for (int i = 0; i < 3; ++i) {
                null_interface(entries);
            }
        } else {
            type_entry(arg, entries);
        }
    }
    TokenStream name =
        tokens::ident(concatenated({interface.name, "_", dir, "_", message.name, "_types"}));
    tpl(out, {
                 {"name", name},
                 {"count", tokens::int_unsuffixed(wire_argument_count(message))},
                 {"entries", std::move(entries)},
             });
    return name;
}

// The wl_message record of `message`, whose types array is `types`, added to `out` with
// its comma.
void message_record(const Message& message, TokenStream types, TokenStream& out) {
    static const tokens::Template tpl(R"rs(
        kestrow_backend::protocol::wl_message {
            name: #name as *const u8 as *const std::os::raw::c_char,
            signature: #signature as *const u8 as *const std::os::raw::c_char,
            types: #types.0.as_ptr(),
        },
    )rs");
    tpl(out, {
                 {"name", null_terminated_byte_string_literal(message.name)},
                 {"signature", tokens::byte_string_lit(message_signature(message))},
                 {"types", std::move(types)},
             });
}

// The arrays of one direction, written at the end of `out`; returns the name of its
// wl_message array (nothing when the direction has no messages, and so no array).
TokenStream write_messages(const Interface& interface, const std::vector<Message>& messages,
                           std::string_view dir, TokenStream& out) {
    static const tokens::Template tpl(R"rs(
        static #name: SyncWrapper<[kestrow_backend::protocol::wl_message; #count]> = SyncWrapper([
            #records
        ]);
    )rs");
    if (messages.empty()) {
        return {};
    }
    // The types arrays come before the records that point at them.
    TokenStream records;
    for (const Message& message : messages) {
        TokenStream types = all_null(message) ? tokens::ident("types_null")
                                              : types_array(interface, dir, message, out);
        message_record(message, std::move(types), records);
    }
    TokenStream name = messages_array_name(interface, dir);
    tpl(out, {
                 {"name", name},
                 {"count", tokens::int_unsuffixed(messages.size())},
                 {"records", std::move(records)},
             });
    return name;
}

// `«iface»_«dir».0.as_ptr()` for the array `name`, or the null pointer when the direction
// has no messages (and `name` is empty).
TokenStream messages_pointer(TokenStream name) {
    static const tokens::Template array(R"rs( #name.0.as_ptr() )rs");
    static const tokens::Template none(R"rs(
        null::<kestrow_backend::protocol::wl_message>()
    )rs");
    if (name.empty()) {
        return none({});
    }
    return array({{"name", std::move(name)}});
}

}  // namespace

TokenStream generate_interfaces_prefix(const Protocol& protocol) {
    static const tokens::Template tpl(R"rs(
        use std::ptr::null;
        struct SyncWrapper<T>(T);
        unsafe impl<T> Sync for SyncWrapper<T> {}
        static types_null: SyncWrapper<[*const kestrow_backend::protocol::wl_interface; #size]> = SyncWrapper([null::<kestrow_backend::protocol::wl_interface>(); #size]);
    )rs");
    std::uint64_t size = 0;
    for (const Interface& interface : protocol.interfaces) {
        for (const auto* messages : {&interface.requests, &interface.events}) {
            for (const Message& message : *messages) {
                if (all_null(message)) {
                    size = std::max(size, wire_argument_count(message));
                }
            }
        }
    }
    return tpl({{"size", tokens::int_unsuffixed(size)}});
}

TokenStream gen_messages(const Interface& interface, const std::vector<Message>& messages,
                         std::string_view dir) {
    TokenStream out;
    write_messages(interface, messages, dir, out);
    return out;
}

void generate_interface(const Interface& interface, TokenStream& out) {
    static const tokens::Template tpl(R"rs(
        pub static #c_name: kestrow_backend::protocol::wl_interface = kestrow_backend::protocol::wl_interface {
            name: #name as *const u8 as *const std::os::raw::c_char,
            version: #version,
            request_count: #request_count,
            requests: #requests,
            event_count: #event_count,
            events: #events,
        };
    )rs");
    // The arrays of both directions come first: the interface points at them.
    TokenStream requests = write_messages(interface, interface.requests, "requests", out);
    TokenStream events = write_messages(interface, interface.events, "events", out);
    tpl(out, {
                 {"c_name", c_interface_name(interface.name)},
                 {"name", null_terminated_byte_string_literal(interface.name)},
                 {"version", tokens::int_unsuffixed(interface.version)},
                 {"request_count", tokens::int_unsuffixed(interface.requests.size())},
                 {"requests", messages_pointer(std::move(requests))},
                 {"event_count", tokens::int_unsuffixed(interface.events.size())},
                 {"events", messages_pointer(std::move(events))},
             });
}

TokenStream generate_interface(const Interface& interface) {
    TokenStream out;
    generate_interface(interface, out);
    return out;
}

std::string message_signature(const Message& message) {
    std::string signature;
    if (message.since > 1) {
        signature = std::to_string(message.since);
    }
    for (const Arg& arg : message.args) {
        if (untyped_new_id(arg)) {
            signature += "su";
        } else if (nullable(arg.typ) && arg.allow_null) {
            signature += '?';
        }
        signature += type_letter(arg.typ);
    }
    signature += '\0';
    return signature;
}

TokenStream null_terminated_byte_string_literal(std::string_view text) {
    return tokens::byte_string_lit(concatenated({text, std::string_view("", 1)}));
}

TokenStream c_interface_name(std::string_view iface) {
    return tokens::ident(concatenated({iface, "_interface"}));
}

}  // namespace kestrow::c_interfaces
