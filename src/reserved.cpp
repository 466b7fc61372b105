/*
 * Finds protocol names that would clash with names in the generated code and says why. `clashes`
 * walks an interface's messages and asks `binding_clash` about the arguments and `method_clash`
 * about the message itself; both return a reason, or an empty string when the name is free.
 * Whether a message is received or sent on the given side picks the rules, as decoding and
 * encoding use different locals. `module_type_names` stands apart and lists type names that are
 * already taken. The conditions mirror the generated bodies, so a change to a local or a called
 * method there needs one here.
 */
#include "reserved.hpp"

#include <algorithm>
#include <array>

#include "error.hpp"
#include "util.hpp"

namespace kestrow {

namespace {

// The identifier that `name` becomes, as the names below are compared with it: none of them
// begins with `_`, so a keyword, which becomes `_«name»`, is none of them (empty), and any
// other name is its own identifier. Nothing is allocated for the many names that clash
// with nothing.
std::string_view compared_name(std::string_view name) {
    return is_keyword(name) ? std::string_view() : name;
}

// Whether a received message's decoding looks objects up, which uses `conn` and `msg`.
bool looks_up_objects(const Message& message) {
    // An object or new_id without a named interface does not count, so `conn` and `msg` stay free
    // in a message that has no other kind.
    return std::any_of(message.args.begin(), message.args.end(), [](const Arg& arg) {
        return (arg.typ == Type::Object || arg.typ == Type::NewId) && arg.interface;
    });
}

// The decoding of received messages, shared by the client's events and the server's
// requests; the server does not decode wl_registry's requests.
std::string received_clash(const Interface& interface, const Message& message,
                           std::string_view name, Side side) {
    if (side == Side::Server && interface.name == "wl_registry") {
        return {};
    }
    if (name == "me") {
        return "is the decoded object in the generated decoding";
    }
    if ((name == "conn" || name == "msg") && looks_up_objects(message)) {
        return name == "conn" ? "is the connection in the generated decoding"
                              : "is the received message in the generated decoding";
    }
    return {};
}

std::string sent_clash(const Message& message, const Arg& arg, std::string_view name, Side side) {
    // A server event carries its arguments as fields without exception, while the client's request
    // leaves out a typed new_id, which is then not bound and cannot clash with a local.
    const bool field = side == Side::Server || client_field(arg);
    if (name == "vec" && field && pushes_into_vec(message)) {
        return "is the argument vector in the generated encoding";
    }
    // The names below belong to the client's request code; for the server's events `vec` is the
    // one local to avoid.
    if (side == Side::Server) {
        return {};
    }
    const Arg* created = first_new_id(message);
    if (name == "child_spec" && field) {
        return "is the created object's specification in the generated encoding";
    }
    // `conn` is taken in two cases: the message creates nothing, or it creates an object of a
    // named interface. With an untyped new_id neither holds and the name is free.
    if (name == "conn" && field && (!created || created->interface)) {
        return created ? "is the connection in the generated encoding"
                       : "is the connection in the generated request method";
    }
    if (name == "backend" && field && !created) {
        return "is the connection's backend in the generated request method";
    }
    // A new_id is not a parameter of the constructor method, so it may itself be called `qh`,
    // `udata` or `version`.
    const bool param = arg.typ != Type::NewId;
    if ((name == "qh" || name == "udata") && created && param) {
        return "is a parameter of the generated constructor method";
    }
    if (name == "version" && created && !created->interface && param) {
        return "is a parameter of the generated constructor method";
    }
    return {};
}

// Imported or declared by the modules of one side or the other, or used unqualified from
// the prelude by every module.
constexpr std::array<std::string_view, 30> kModuleTypeNames = {
    "Arc",        "OwnedFd",    "Backend",       "WeakBackend",  "ObjectData",    "ObjectId",
    "InvalidId",  "WEnum",      "Argument",      "Message",      "Interface",     "QueueProxyData",
    "Proxy",      "Connection", "Dispatch",      "QueueHandle",  "DispatchError", "Weak",
    "WeakHandle", "Resource",   "DisplayHandle", "ResourceData", "New",           "Request",
    "Event",      "Option",     "Result",        "PartialEq",    "Send",          "Sync",
};

// Whether some argument of `interface` passes `test`.
template <typename F>
bool any_arg(const Interface& interface, F test) {
    // The list holds pointers, since an initializer list of the vectors themselves would copy the
    // messages.
    for (const auto* messages : {&interface.requests, &interface.events}) {
        for (const Message& message : *messages) {
            if (std::any_of(message.args.begin(), message.args.end(), test)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool client_field(const Arg& arg) {
    return !(arg.typ == Type::NewId && arg.interface);
}

bool pushes_into_vec(const Message& message) {
    return !message.args.empty() && message.args.size() <= 4;
}

std::string binding_clash(const Interface& interface, const Message& message, const Arg& arg,
                          Side side, bool request) {
    const std::string_view name = compared_name(arg.name);
    // A client receives events and a server receives requests. For the client and an event, true
    // != false gives true, so the decoding rules apply; for the client and a request, true != true
    // gives false, and the encoding rules do.
    const bool received = (side == Side::Client) != request;
    return received ? received_clash(interface, message, name, side)
                    : sent_clash(message, arg, name, side);
}

std::string method_clash(const Interface& interface, const Message& message, Side side,
                         bool request) {
    // The sender alone gets a method: the client for requests, the server for events. The server
    // with a request gives false != true and ends here.
    if ((side == Side::Client) != request) {
        return {};  // no method of this side
    }
    const std::string_view name = compared_name(message.name);
    // The server's wl_registry has no generated decoding, so nothing there calls `from_id` or
    // `interface`.
    const bool decodes = !(side == Side::Server && interface.name == "wl_registry");
    if ((name == "from_id" || name == "interface") && decodes) {
        return "hides the method of the same name that the generated decoding calls";
    }
    if (side == Side::Server) {
        return name == "send_event" ? "hides the method that the generated event methods call"
                                    : std::string();
    }
    if (name != "send_constructor" && name != "id") {
        return {};
    }
    // The whole list of requests is examined, not just `message`, because the methods share one
    // type: a request named `send_constructor` gets in the way of any constructor of the
    // interface. `typed` is kept apart because `id` matters only where a created object's
    // interface is named.
    bool constructor = false, typed = false;
    for (const Message& other : interface.requests) {
        if (const Arg* created = first_new_id(other)) {
            constructor = true;
            typed = typed || created->interface.has_value();
        }
    }
    if (name == "send_constructor" && constructor) {
        return "hides the method that the generated constructor methods call";
    }
    if (name == "id" && typed) {
        return "hides the method that the generated encoding of a constructor calls";
    }
    return {};
}

std::vector<std::string_view> module_type_names(const Interface& interface) {
    // The views point to string literals, so the result may outlive `interface`.
    std::vector<std::string_view> names(kModuleTypeNames.begin(), kModuleTypeNames.end());
    // Prelude names that only some arguments' code uses.
    if (any_arg(interface,
                [](const Arg& arg) { return arg.typ == Type::String || untyped_new_id(arg); })) {
        names.push_back("String");
    }
    if (any_arg(interface, [](const Arg& arg) { return arg.typ == Type::Array; })) {
        names.push_back("Vec");
    }
    if (any_arg(interface, [](const Arg& arg) {
            return arg.typ == Type::String || arg.typ == Type::Array || untyped_new_id(arg);
        })) {
        names.push_back("Box");
    }
    if (any_arg(interface, [](const Arg& arg) { return arg.enum_.has_value(); })) {
        names.push_back("From");
    }
    // An enum argument of type Uint adds `From` alone; one of type Int adds `Into` as well.
    if (any_arg(interface, [](const Arg& arg) { return arg.enum_ && arg.typ == Type::Int; })) {
        names.push_back("Into");
    }
    return names;
}

std::vector<Clash> clashes(const Interface& interface, Side side) {
    std::vector<Clash> out;
    if (side == Side::Server && interface.name == "wl_display") {
        return out;  // the server has no module for it
    }
    for (const bool request : {true, false}) {
        const std::vector<Message>& messages = request ? interface.requests : interface.events;
        const char* kind = request ? "Request" : "Event";
        for (const Message& message : messages) {
            // Built on demand, so a message without a clash costs no string here.
            auto path = [&] { return interface.name + "." + message.name; };
            for (const Arg& arg : message.args) {
                if (std::string why = binding_clash(interface, message, arg, side, request);
                    !why.empty()) {
                    out.push_back({arg.at.name, "Argument " + path() + "." + arg.name + ": `" +
                                                    escaped_name(arg.name) + "` " + why +
                                                    "; rename the argument"});
                }
            }
            if (std::string why = method_clash(interface, message, side, request); !why.empty()) {
                out.push_back({message.at.name, std::string(kind) + " " + path() +
                                                    ": the method `" + escaped_name(message.name) +
                                                    "` " + why + "; rename the " +
                                                    (request ? "request" : "event")});
            }
        }
    }
    return out;
}

}  // namespace kestrow
