// The descriptor statics: per interface, its message descriptions, then its C tables.
#include "interfaces.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "c_interfaces.hpp"
#include "common.hpp"
#include "tokens/template.hpp"
#include "util.hpp"

namespace kestrow::interfaces {

using tokens::TokenStream;

namespace {

// The signature entries are the same few texts over and over: each is filled once, for every
// argument type but the destructor (refused before generating).
constexpr std::size_t kEntryTypes = static_cast<std::size_t>(Type::Destructor);

// One signature entry, added to the list `out`.
void plain_type(Type type, TokenStream& out) {
    // Declared ahead of `kEntries` because the lambda that fills the table uses it. Both are
    // function-local statics, so they are set up at the first call, in this order, and the lambda
    // needs no capture to reach `tpl`.
    static const tokens::Template tpl(R"rs(
        kestrow_backend::protocol::ArgumentType::#variant
    )rs");
    static const std::array<TokenStream, kEntryTypes> kEntries = [] {
        std::array<TokenStream, kEntryTypes> entries;
        // Casts each index back to a `Type`, so the types an argument can have must number from 0
        // without gaps, all below `Destructor`. A type added after it would get no entry here or
        // in the table of `nullable_type`.
        for (std::size_t t = 0; t < kEntryTypes; ++t) {
            entries[t] = tpl({{"variant", common_type(static_cast<Type>(t))}});
        }
        return entries;
    }();
    separate(out);
    // The index is not checked, so `type` must be below `Destructor`.
    out.append(kEntries[static_cast<std::size_t>(type)]);
}

// Both variants of a type are made up front, so a call only picks one and appends it. The table
// has a row for every type below `Destructor`, and `append_argument_types` decides which of them
// are written in this form.
void nullable_type(Type type, bool allow_null, TokenStream& out) {
    static const tokens::Template tpl(R"rs(
        kestrow_backend::protocol::ArgumentType::#variant(kestrow_backend::protocol::AllowNull::#allow)
    )rs");
    // By type, then by whether null is allowed.
    static const std::array<std::array<TokenStream, 2>, kEntryTypes> kEntries = [] {
        std::array<std::array<TokenStream, 2>, kEntryTypes> entries;
        for (std::size_t t = 0; t < kEntryTypes; ++t) {
            for (const bool allow : {false, true}) {
                // The bool is the column: false is 0 and gives `AllowNull::No`, true is 1 and
                // gives `AllowNull::Yes`. The lookup below relies on the same order.
                entries[t][allow] = tpl({{"variant", common_type(static_cast<Type>(t))},
                                         {"allow", tokens::ident(allow ? "Yes" : "No")}});
            }
        }
        return entries;
    }();
    separate(out);
    out.append(kEntries[static_cast<std::size_t>(type)][allow_null]);
}

// The signature entries of one argument: one, or three for a new_id of no named interface
// (the interface name and version travel on the wire before the id).
void append_argument_types(const Arg& arg, TokenStream& out) {
    // Tested first, since either branch below would write a single entry for such an argument. The
    // three entries keep the wire order: the name, a string that may not be null, then the version
    // and the id.
    if (untyped_new_id(arg)) {
        nullable_type(Type::String, false, out);
        plain_type(Type::Uint, out);
        plain_type(Type::NewId, out);
    } else if (nullable(arg.typ)) {
        nullable_type(arg.typ, arg.allow_null, out);
    } else {
        plain_type(arg.typ, out);
    }
}

// `None` covers two cases: no new_id at all, and a first new_id that names no interface. Later
// new_ids are not looked at.
TokenStream child_interface(const Message& message) {
    static const tokens::Template some(R"rs( Some(&#name) )rs");
    const Arg* created = first_new_id(message);
    if (created && created->interface) {
        return some({{"name", descriptor_static_name(*created->interface)}});
    }
    return tokens::ident("None");
}

// The interface of an object argument, added to the list `out`.
void arg_interface(const Arg& arg, TokenStream& out) {
    static const tokens::Template named(R"rs( &#name )rs");
    static const tokens::Template anonymous(R"rs(
        &kestrow_backend::protocol::ANONYMOUS_INTERFACE
    )rs");
    if (arg.interface) {
        TokenStream name = descriptor_static_name(*arg.interface);
        separate(out);
        return named(out, {{"name", std::move(name)}});
    }
    // An object of no named interface still takes a place, so that the nth entry belongs to the
    // nth object argument.
    separate(out);
    anonymous(out, {});
}

void message_desc(const Message& message, TokenStream& out) {
    static const tokens::Template tpl(R"rs(
        kestrow_backend::protocol::MessageDesc {
            name: #name,
            signature: &[#signature],
            since: #since,
            is_destructor: #is_destructor,
            child_interface: #child_interface,
            arg_interfaces: &[#arg_interfaces],
        }
    )rs");
    // One pass fills both lists, whose lengths differ. For the arguments uint, new_id of no named
    // interface and object, `signature` gets 1 + 3 + 1 = 5 entries and `arg_interfaces` gets 1.
    // The interface of a new_id goes to `child_interface` instead.
    TokenStream signature;
    TokenStream arg_interfaces;
    for (const Arg& arg : message.args) {
        append_argument_types(arg, signature);
        if (arg.typ == Type::Object) {
            arg_interface(arg, arg_interfaces);
        }
    }
    const bool destructor = message.typ == Type::Destructor;
    tpl(out, {
                 {"name", tokens::string_lit(message.name)},
                 {"signature", std::move(signature)},
                 {"since", version_lit(message.since)},
                 {"is_destructor", tokens::ident(destructor ? "true" : "false")},
                 {"child_interface", child_interface(message)},
                 {"arg_interfaces", std::move(arg_interfaces)},
             });
}

// `descs` holds `messages` by reference and runs while `tpl` fills `out`, so both must live until
// that call returns. No messages gives `&[]`.
void build_messagedesc_list(const std::vector<Message>& messages, TokenStream& out) {
    static const tokens::Template tpl(R"rs( &[#messages] )rs");
    const Section descs([&](TokenStream& out) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // Goes by the index and not by `separate`, because this stream already holds the text
            // before the list, not the list alone. Three messages get two commas.
            if (i > 0) {
                out.punct(',');
            }
            message_desc(messages[i], out);
        }
    });
    tpl(out, {{"messages", {}, descs}});
}

}  // namespace

TokenStream build_messagedesc_list(const std::vector<Message>& messages) {
    TokenStream out;
    build_messagedesc_list(messages, out);
    return out;
}

// The static's name comes from `descriptor_static_name`, as do the references in `child_interface`
// and `arg_interface`. They match only while all three use it.
void generate_interface(const Interface& interface, TokenStream& out) {
    static const tokens::Template tpl(R"rs(
        pub static #static_name: kestrow_backend::protocol::Interface = kestrow_backend::protocol::Interface {
            name: #name,
            version: #version,
            requests: #requests,
            events: #events,
            c_ptr: Some(unsafe { &#c_name }),
        };
    )rs");
    TokenStream requests, events;
    build_messagedesc_list(interface.requests, requests);
    build_messagedesc_list(interface.events, events);
    tpl(out, {
                 {"static_name", descriptor_static_name(interface.name)},
                 {"name", tokens::string_lit(interface.name)},
                 {"version", version_lit(interface.version)},
                 {"requests", std::move(requests)},
                 {"events", std::move(events)},
                 {"c_name", c_interfaces::c_interface_name(interface.name)},
             });
    // The C tables follow the descriptor that points at them.
    c_interfaces::generate_interface(interface, out);
}

// The prefix is written once, ahead of all interfaces, which follow in the order of the protocol.
void generate(const Protocol& protocol, TokenStream& out) {
    out.append(c_interfaces::generate_interfaces_prefix(protocol));
    for (const Interface& interface : protocol.interfaces) {
        generate_interface(interface, out);
    }
}

TokenStream generate_interface(const Interface& interface) {
    TokenStream out;
    generate_interface(interface, out);
    return out;
}

TokenStream generate(const Protocol& protocol) {
    TokenStream out;
    generate(protocol, out);
    return out;
}

}  // namespace kestrow::interfaces
