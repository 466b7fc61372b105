// The names that the generated client and server code uses for itself, and the protocol
// names that would clash with them: an argument bound under the name of a local of the
// generated body, a method that hides one that the body calls. The validator refuses
// such names (validate.hpp); the checker reports them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib.hpp"
#include "protocol.hpp"

namespace kestrow {

// Whether the client's request enum has a field for `arg`: a new_id of a named interface
// has none, the runtime makes the object.
bool client_field(const Arg& arg);

// Whether the written record pushes its arguments one by one into a local `vec`.
bool pushes_into_vec(const Message& message);

// Why the binding of `arg` would clash with a name that the code generated for `side`
// uses in `message` (a request when `request`, else an event); empty when it does not.
std::string binding_clash(const Interface& interface, const Message& message, const Arg& arg,
                          Side side, bool request);

// Why the method of `message` (a request when `request`) would hide a method that the
// code generated for `side` calls; empty when it does not (or `side` has no such method).
std::string method_clash(const Interface& interface, const Message& message, Side side,
                         bool request);

// The type names that the module of `interface` imports, declares or uses unqualified from
// the prelude, on either side; no type made from protocol names may take them.
std::vector<std::string_view> module_type_names(const Interface& interface);

// A problem of that kind: where it is in the protocol file, and the message.
struct Clash {
    std::size_t offset;
    std::string message;
};

// Every clash in `interface` for `side`, in document order of requests, then events (the
// arguments of a message before its method).
std::vector<Clash> clashes(const Interface& interface, Side side);

}  // namespace kestrow
