#include "interfaces.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "c_interfaces.hpp"
#include "tokens/template.hpp"
#include "util.hpp"

namespace kestrow::interfaces {

using tokens::TokenStream;

namespace {

TokenStream plain_type(Type type) {
    static const tokens::Template tpl(R"rs(
        kestrow_backend::protocol::ArgumentType::#variant
    )rs");
    return tpl({{"variant", common_type(type)}});
}

TokenStream nullable_type(Type type, bool allow_null) {
    static const tokens::Template tpl(R"rs(
        kestrow_backend::protocol::ArgumentType::#variant(kestrow_backend::protocol::AllowNull::#allow)
    )rs");
    return tpl(
        {{"variant", common_type(type)}, {"allow", tokens::ident(allow_null ? "Yes" : "No")}});
}

// The signature entries of one argument: one, or three for a new_id of no named interface
// (the interface name and version travel on the wire before the id).
void append_argument_types(const Arg& arg, std::vector<TokenStream>& out) {
    if (untyped_new_id(arg)) {
        out.push_back(nullable_type(Type::String, false));
        out.push_back(plain_type(Type::Uint));
        out.push_back(plain_type(Type::NewId));
    } else if (nullable(arg.typ)) {
        out.push_back(nullable_type(arg.typ, arg.allow_null));
    } else {
        out.push_back(plain_type(arg.typ));
    }
}

TokenStream child_interface(const Message& message) {
    static const tokens::Template some(R"rs( Some(&#name) )rs");
    const Arg* created = first_new_id(message);
    if (created && created->interface) {
        return some({{"name", descriptor_static_name(*created->interface)}});
    }
    return tokens::ident("None");
}

TokenStream arg_interface(const Arg& arg) {
    static const tokens::Template named(R"rs( &#name )rs");
    static const tokens::Template anonymous(R"rs(
        &kestrow_backend::protocol::ANONYMOUS_INTERFACE
    )rs");
    return arg.interface ? named({{"name", descriptor_static_name(*arg.interface)}})
                         : anonymous({});
}

TokenStream message_desc(const Message& message) {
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
    std::vector<TokenStream> signature;
    std::vector<TokenStream> arg_interfaces;
    for (const Arg& arg : message.args) {
        append_argument_types(arg, signature);
        if (arg.typ == Type::Object) {
            arg_interfaces.push_back(arg_interface(arg));
        }
    }
    const bool destructor = message.typ == Type::Destructor;
    return tpl({
        {"name", tokens::string_lit(message.name)},
        {"signature", tokens::join(std::move(signature), ",")},
        {"since", tokens::int_suffixed(std::uint64_t{message.since}, "u32")},
        {"is_destructor", tokens::ident(destructor ? "true" : "false")},
        {"child_interface", child_interface(message)},
        {"arg_interfaces", tokens::join(std::move(arg_interfaces), ",")},
    });
}

}  // namespace

TokenStream build_messagedesc_list(const std::vector<Message>& messages) {
    static const tokens::Template tpl(R"rs( &[#messages] )rs");
    std::vector<TokenStream> descs;
    descs.reserve(messages.size());
    for (const Message& message : messages) {
        descs.push_back(message_desc(message));
    }
    return tpl({{"messages", tokens::join(std::move(descs), ",")}});
}

void generate_interface(const Interface& interface, TokenStream& out) {
    static const tokens::Template tpl(R"rs(
        pub static #static_name: kestrow_backend::protocol::Interface = kestrow_backend::protocol::Interface {
            name: #name,
            version: #version,
            requests: #requests,
            events: #events,
            c_ptr: Some(unsafe { &#c_name }),
        };
        #c_tables
    )rs");
    // The descriptor comes first: it is where an argument of the destructor type fails.
    TokenStream requests = build_messagedesc_list(interface.requests);
    TokenStream events = build_messagedesc_list(interface.events);
    tpl(out, {
                 {"static_name", descriptor_static_name(interface.name)},
                 {"name", tokens::string_lit(interface.name)},
                 {"version", tokens::int_suffixed(std::uint64_t{interface.version}, "u32")},
                 {"requests", std::move(requests)},
                 {"events", std::move(events)},
                 {"c_name", c_interfaces::c_interface_name(interface.name)},
                 {"c_tables", c_interfaces::generate_interface(interface)},
             });
}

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
