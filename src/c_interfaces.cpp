#include "c_interfaces.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "tokens/template.hpp"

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
            break;
    }
    common_type(type);  // fails: the destructor type is no argument type
    return 0;
}

TokenStream null_interface() {
    static const tokens::Template tpl(R"rs(
        null::<kestrow_backend::protocol::wl_interface>()
    )rs");
    return tpl({});
}

TokenStream type_entry(const Arg& arg) {
    static const tokens::Template named(R"rs(
        &#name as *const kestrow_backend::protocol::wl_interface
    )rs");
    if ((arg.typ == Type::Object || arg.typ == Type::NewId) && arg.interface) {
        return named({{"name", c_interface_name(*arg.interface)}});
    }
    return null_interface();
}

// `«iface»_«dir»`, the wl_message array of one direction.
TokenStream messages_array_name(const Interface& interface, std::string_view dir) {
    return tokens::ident(interface.name + "_" + std::string(dir));
}

std::string types_array_name(const Interface& interface, std::string_view dir,
                             const Message& message) {
    std::string name = interface.name;
    name.append("_").append(dir).append("_").append(message.name).append("_types");
    return name;
}

TokenStream types_array(const Interface& interface, std::string_view dir, const Message& message) {
    static const tokens::Template tpl(R"rs(
        static #name: SyncWrapper<[*const kestrow_backend::protocol::wl_interface; #count]> = SyncWrapper([
            #entries
        ]);
    )rs");
    std::vector<TokenStream> entries;
    for (const Arg& arg : message.args) {
        if (untyped_new_id(arg)) {
            for (int i = 0; i < 3; ++i) {
                entries.push_back(null_interface());
            }
        } else {
            entries.push_back(type_entry(arg));
        }
    }
    return tpl({
        {"name", tokens::ident(types_array_name(interface, dir, message))},
        {"count", tokens::int_unsuffixed(wire_argument_count(message))},
        {"entries", tokens::join(std::move(entries), ",", true)},
    });
}

TokenStream message_record(const Interface& interface, std::string_view dir,
                           const Message& message) {
    static const tokens::Template tpl(R"rs(
        kestrow_backend::protocol::wl_message {
            name: #name as *const u8 as *const std::os::raw::c_char,
            signature: #signature as *const u8 as *const std::os::raw::c_char,
            types: #types.0.as_ptr(),
        }
    )rs");
    const std::string types =
        all_null(message) ? std::string("types_null") : types_array_name(interface, dir, message);
    return tpl({
        {"name", null_terminated_byte_string_literal(message.name)},
        {"signature", tokens::byte_string_lit(message_signature(message))},
        {"types", tokens::ident(types)},
    });
}

// `«iface»_«dir».0.as_ptr()`, or the null pointer when the direction has no messages.
TokenStream messages_pointer(const Interface& interface, const std::vector<Message>& messages,
                             std::string_view dir) {
    static const tokens::Template array(R"rs( #name.0.as_ptr() )rs");
    static const tokens::Template none(R"rs(
        null::<kestrow_backend::protocol::wl_message>()
    )rs");
    if (messages.empty()) {
        return none({});
    }
    return array({{"name", messages_array_name(interface, dir)}});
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
    static const tokens::Template tpl(R"rs(
        #types_arrays
        static #name: SyncWrapper<[kestrow_backend::protocol::wl_message; #count]> = SyncWrapper([
            #records
        ]);
    )rs");
    if (messages.empty()) {
        return {};
    }
    std::vector<TokenStream> types_arrays;
    std::vector<TokenStream> records;
    for (const Message& message : messages) {
        if (!all_null(message)) {
            types_arrays.push_back(types_array(interface, dir, message));
        }
        records.push_back(message_record(interface, dir, message));
    }
    return tpl({
        {"types_arrays", tokens::concat(std::move(types_arrays))},
        {"name", messages_array_name(interface, dir)},
        {"count", tokens::int_unsuffixed(messages.size())},
        {"records", tokens::join(std::move(records), ",", true)},
    });
}

TokenStream generate_interface(const Interface& interface) {
    static const tokens::Template tpl(R"rs(
        #request_arrays
        #event_arrays
        pub static #c_name: kestrow_backend::protocol::wl_interface = kestrow_backend::protocol::wl_interface {
            name: #name as *const u8 as *const std::os::raw::c_char,
            version: #version,
            request_count: #request_count,
            requests: #requests,
            event_count: #event_count,
            events: #events,
        };
    )rs");
    return tpl({
        {"request_arrays", gen_messages(interface, interface.requests, "requests")},
        {"event_arrays", gen_messages(interface, interface.events, "events")},
        {"c_name", c_interface_name(interface.name)},
        {"name", null_terminated_byte_string_literal(interface.name)},
        {"version", tokens::int_unsuffixed(interface.version)},
        {"request_count", tokens::int_unsuffixed(interface.requests.size())},
        {"requests", messages_pointer(interface, interface.requests, "requests")},
        {"event_count", tokens::int_unsuffixed(interface.events.size())},
        {"events", messages_pointer(interface, interface.events, "events")},
    });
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
    std::string bytes(text);
    bytes += '\0';
    return tokens::byte_string_lit(bytes);
}

TokenStream c_interface_name(std::string_view iface) {
    return tokens::ident(std::string(iface) + "_interface");
}

}  // namespace kestrow::c_interfaces
