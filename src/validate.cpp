#include "validate.hpp"

#include "error.hpp"
#include "reserved.hpp"

namespace kestrow {

namespace {

std::string path_of(const Interface& interface, const Message& message, const Arg& arg) {
    return interface.name + "." + message.name + "." + arg.name;
}

void entries_without_name(const Interface& interface, std::vector<Refusal>& out) {
    for (const Enum& e : interface.enums) {
        for (const Entry& entry : e.entries) {
            if (entry.name.empty()) {
                out.push_back(
                    {entry.at.tag,
                     "Enum " + interface.name + "." + e.name + " has an entry without a name",
                     {}});
            }
        }
    }
}

// The modules' message enums give an enum argument its enum's type, so such an argument
// of the destructor type is found later, where its value is decoded or encoded.
void destructor_arguments(const Interface& interface, MacroKind kind, std::vector<Refusal>& out) {
    for (const auto* messages : {&interface.requests, &interface.events}) {
        for (const Message& m : *messages) {
            for (const Arg& arg : m.args) {
                if (arg.typ == Type::Destructor) {
                    std::string message =
                        kind == MacroKind::Interfaces ? "Destructor is not a valid argument type."
                        : arg.enum_
                            ? "Argument " + path_of(interface, m, arg) + " has type destructor ?!"
                            : "An argument cannot have type \"destructor\".";
                    out.push_back({arg.at.type, std::move(message),
                                   "Argument " + path_of(interface, m, arg) +
                                       ": type=\"destructor\" is a kind of message, not a type of "
                                       "argument; give the argument a type"});
                }
            }
        }
    }
}

void client_requests(const Interface& interface, std::vector<Refusal>& out) {
    for (const Message& request : interface.requests) {
        for (const Arg& arg : request.args) {
            if (arg.typ == Type::Object && !arg.interface && !arg.enum_) {
                out.push_back({arg.at.type,
                               "Argument " + path_of(interface, request, arg) +
                                   " is missing a required value: a request parameter of type "
                                   "object needs the interface attribute.",
                               {}});
            }
        }
    }
    for (const Message& request : interface.requests) {
        std::size_t new_ids = 0;
        for (const Arg& arg : request.args) {
            if (arg.typ == Type::NewId && ++new_ids == 2) {
                out.push_back({arg.at.type, "assertion failed: child_spec.is_none()",
                               "Request " + interface.name + "." + request.name +
                                   " has a second new_id argument, " + arg.name +
                                   "; a request creates one object at most, so split the "
                                   "request"});
            }
        }
    }
}

void server_events(const Interface& interface, std::vector<Refusal>& out) {
    for (const Message& event : interface.events) {
        for (const Arg& arg : event.args) {
            if ((arg.typ == Type::Object || arg.typ == Type::NewId) && !arg.interface &&
                !arg.enum_) {
                out.push_back({arg.at.type,
                               "Argument " + path_of(interface, event, arg) +
                                   " is missing a required value: an event parameter of type "
                                   "object or new_id needs the interface attribute.",
                               {}});
            }
        }
    }
}

}  // namespace

std::vector<Refusal> refusals(const Interface& interface, MacroKind kind) {
    std::vector<Refusal> out;
    if (kind == MacroKind::Interfaces) {
        destructor_arguments(interface, kind, out);
        return out;
    }
    const Side side = kind == MacroKind::ClientCode ? Side::Client : Side::Server;
    if (side == Side::Server && interface.name == "wl_display") {
        return out;
    }
    entries_without_name(interface, out);
    destructor_arguments(interface, kind, out);
    if (side == Side::Client) {
        client_requests(interface, out);
    } else {
        server_events(interface, out);
    }
    for (Clash& clash : clashes(interface, side)) {
        out.push_back({clash.offset, std::move(clash.message), {}});
    }
    return out;
}

void validate(const Protocol& protocol, MacroKind kind) {
    for (const Interface& interface : protocol.interfaces) {
        std::vector<Refusal> found = refusals(interface, kind);
        if (!found.empty()) {
            fail_at(found.front().offset, std::move(found.front().message));
        }
    }
}

}  // namespace kestrow
