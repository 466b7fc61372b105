// The refusals, rule by rule; each message is made here once, or taken from the helper
// that makes the identifier, so that it is the one that a generator would stop with.
#include "validate.hpp"

#include "common.hpp"
#include "error.hpp"
#include "reserved.hpp"
#include "tokens/lexical.hpp"
#include "util.hpp"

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

// How the checker tells a name fault: its owner ("Argument a.r.x"), the identifier made
// ("the field"), the validator's message and what to do.
std::string told(const std::string& owner, std::string_view made, const std::string& message,
                 std::string_view hint) {
    std::string out = owner + ": ";
    if (!made.empty()) {
        out += "the " + std::string(made) + " ";
    }
    out += message;
    if (!hint.empty()) {
        out += "; " + std::string(hint);
    }
    return out;
}

// For a message that the checker tells as it is.
std::string as_it_is(const std::string&) {
    return {};
}

// What `make`, which makes the identifiers of a protocol name as the generators do,
// fails with, and what `tell` makes of that for the checker; nothing when it does not
// fail.
template <class Make, class Tell = decltype(&as_it_is)>
void refused(std::size_t at, Make make, std::vector<Refusal>& out, Tell tell = &as_it_is) {
    try {
        make();
    } catch (Error& error) {
        std::string message = error.message();
        std::string checker = tell(message);
        out.push_back({at, std::move(message), std::move(checker)});
    }
}

// The token builder's refusal of the identifier `text` (made by `make` only then), when
// `valid` is false.
template <class Make, class Tell = decltype(&as_it_is)>
void identifier(bool valid, std::size_t at, Make make, std::vector<Refusal>& out,
                Tell tell = &as_it_is) {
    if (!valid) {
        refused(
            at, [&] { tokens::ident(make()); }, out, tell);
    }
}

// Whether these texts are identifiers, judged from the protocol name without making
// them: upper-casing keeps an ASCII letter a letter, and a name that continues an
// identifier still does after `REQ_` or `«iface»_`.
//   `«NAME»_INTERFACE` and `«name»_interface`:
bool static_ok(std::string_view name) {
    return name.empty() || tokens::is_identifier(name);
}
//   snake_to_camel(name): its first letter after leading underscores starts it, and a
//   Camel name that is `Self` gains a `_`;
bool camel_ok(std::string_view name) {
    const std::size_t first = name.find_first_not_of('_');
    return first != std::string_view::npos && tokens::is_identifier(name.substr(first));
}
//   escaped_name(name): a keyword gains a `_`.
bool escaped_ok(std::string_view name) {
    return tokens::is_identifier(name) || is_keyword(name);
}
// Whether sibling_type(iface) and dotted_to_relname(reference) are made without a fault.
bool module_path_ok(std::string_view iface) {
    return module_name_fault(iface).empty() && tokens::is_identifier(iface) && camel_ok(iface);
}
bool enum_path_ok(std::string_view reference) {
    const std::size_t dot = reference.find('.');
    if (dot == std::string_view::npos) {
        return camel_ok(reference);
    }
    const std::string_view module = reference.substr(0, dot);
    const std::string_view name = reference.substr(dot + 1);
    return name.find('.') == std::string_view::npos && module_name_fault(module).empty() &&
           tokens::is_identifier(module) && camel_ok(name);
}

// The descriptors name an interface by its static, `«NAME»_INTERFACE`, and its C table,
// `«name»_interface`; the C tables name a message's interfaces `«iface»_«dir»_«msg»_types`.
void descriptor_names(const Interface& interface, std::vector<Refusal>& out) {
    const auto static_name = [](std::string_view iface) {
        return ascii_upper(iface) + "_INTERFACE";
    };
    identifier(
        static_ok(interface.name), interface.at.name, [&] { return static_name(interface.name); },
        out);
    for (const bool requests : {true, false}) {
        for (const Message& message : requests ? interface.requests : interface.events) {
            const Arg* created = first_new_id(message);
            for (const Arg& arg : message.args) {
                if (!arg.interface || (arg.typ != Type::Object && arg.typ != Type::NewId)) {
                    continue;
                }
                // An object's interface and the created one's are in the descriptor, the
                // other new_ids' only in the C table.
                identifier(
                    static_ok(*arg.interface), arg.at.interface,
                    [&] {
                        return arg.typ == Type::Object || &arg == created
                                   ? static_name(*arg.interface)
                                   : std::string(*arg.interface) + "_interface";
                    },
                    out);
            }
            if (!all_null(message)) {
                identifier(
                    static_ok(interface.name) && tokens::continues_identifier(message.name),
                    message.at.name,
                    [&] {
                        return interface.name + (requests ? "_requests_" : "_events_") +
                               message.name + "_types";
                    },
                    out);
            }
        }
    }
}

// The names of a module of `side`: its own, its enums', its constants', variants' and
// methods', and its arguments' with the paths of the enums and interfaces they name.
void module_names(const Interface& interface, Side side, std::vector<Refusal>& out) {
    const auto of_interface = [&](std::string_view made) {
        return [&, made](const std::string& message) {
            return told("Interface " + interface.name, made, message, "rename the interface");
        };
    };
    if (!module_name_fault(interface.name).empty()) {
        refused(
            interface.at.name, [&] { module_ident(interface.name); }, out);
    } else if (!tokens::is_identifier(interface.name)) {
        identifier(
            false, interface.at.name, [&] { return std::string(interface.name); }, out,
            of_interface("module"));
    } else {
        identifier(
            camel_ok(interface.name), interface.at.name,
            [&] { return snake_to_camel(interface.name); }, out, of_interface("type name"));
    }
    for (const Enum& e : interface.enums) {
        const auto owner = [&] { return interface.name + "." + e.name; };
        for (const Entry& entry : e.entries) {
            if (entry.name.empty()) {
                continue;
            }
            const bool numeric = starts_numeric(entry.name);
            identifier(
                numeric ? tokens::continues_identifier(entry.name) : camel_ok(entry.name),
                entry.at.name,
                [&] {
                    const std::string camel = snake_to_camel(entry.name);
                    return numeric ? "_" + camel : camel;
                },
                out,
                [&](const std::string& message) {
                    return told("Entry " + owner() + "." + entry.name, "variant", message,
                                "rename the entry");
                });
        }
        identifier(
            camel_ok(e.name), e.at.name, [&] { return snake_to_camel(e.name); }, out,
            [&](const std::string& message) {
                return told("Enum " + owner(), "type name", message, "rename the enum");
            });
    }
    for (const bool requests : {true, false}) {
        const bool sent = requests == (side == Side::Client);
        for (const Message& message : requests ? interface.requests : interface.events) {
            // The constant, the variant, then the method of the message's name.
            const std::string_view name = message.name;
            const auto of_message = [&](std::string_view made) {
                return [&, made](const std::string& text) {
                    return told(
                        (requests ? "Request " : "Event ") + interface.name + "." + message.name,
                        made, text, requests ? "rename the request" : "rename the event");
                };
            };
            if (!tokens::continues_identifier(name)) {
                identifier(
                    false, message.at.name,
                    [&] { return (requests ? "REQ_" : "EVT_") + ascii_upper(name) + "_SINCE"; },
                    out, of_message("constant"));
            } else if (!camel_ok(name)) {
                identifier(
                    false, message.at.name, [&] { return snake_to_camel(name); }, out,
                    of_message("variant"));
            } else if (sent) {
                identifier(
                    escaped_ok(name), message.at.name, [&] { return escaped_name(name); }, out,
                    of_message("method"));
            }
            for (const Arg& arg : message.args) {
                const auto of_arg = [&](std::string_view made, std::string_view hint) {
                    return [&, made, hint](const std::string& text) {
                        return told("Argument " + path_of(interface, message, arg), made, text,
                                    hint);
                    };
                };
                if (arg.enum_ && !enum_path_ok(*arg.enum_)) {
                    refused(
                        arg.at.enum_, [&] { dotted_to_relname(*arg.enum_); }, out, of_arg({}, {}));
                }
                // An argument of an enum has the enum's type, but the object that a
                // client's request creates is made of its interface all the same.
                const bool object = arg.typ == Type::Object || arg.typ == Type::NewId;
                if (arg.interface && object &&
                    (!arg.enum_ || (side == Side::Client && requests && arg.typ == Type::NewId)) &&
                    !module_path_ok(*arg.interface)) {
                    // A keyword's message says what to do; a name that is no identifier's
                    // does not.
                    refused(
                        arg.at.interface, [&] { sibling_type(*arg.interface); }, out,
                        of_arg({}, module_name_fault(*arg.interface).empty() ? "name an interface"
                                                                             : ""));
                }
                identifier(
                    escaped_ok(arg.name), arg.at.name, [&] { return escaped_name(arg.name); }, out,
                    of_arg("field", "rename the argument"));
            }
        }
    }
}

}  // namespace

std::vector<Refusal> name_faults(const Interface& interface, MacroKind kind) {
    std::vector<Refusal> out;
    if (kind == MacroKind::Interfaces) {
        descriptor_names(interface, out);
    } else if (kind == MacroKind::ClientCode) {
        module_names(interface, Side::Client, out);
    } else if (interface.name != "wl_display") {
        module_names(interface, Side::Server, out);
    }
    return out;
}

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
        if (found.empty()) {
            found = name_faults(interface, kind);
        }
        if (!found.empty()) {
            fail_at(found.front().offset, std::move(found.front().message));
        }
    }
}

}  // namespace kestrow
