// The refusals of a protocol, made once before generating: what a generator cannot
// write (an entry without a name, an argument of the destructor type, an object that
// names no interface where the code needs its type, a request creating two objects),
// names that clash with the generated code's own, and names that make no identifier.
// The macros stop with the first; the checker reports them all, in its own words where
// it says more (the owner, what to do). The generators then work on a model that has
// none of them, and do not fail.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lib.hpp"
#include "protocol.hpp"

namespace kestrow {

struct Refusal {
    std::size_t offset;   // of the construct at fault, in bytes from the start of the file
    std::string message;  // what the macro stops with
    std::string told;     // what the checker tells, when it says more than the message
};

// The refusals of `interface` by the macro `kind`, in the validator's order:
//   1. enum entries without a name, enum by enum;
//   2. arguments of the destructor type, requests then events (not for the descriptors'
//      macro: its message is its own, and it has no other refusal);
//   3. the client's requests: an object argument without interface (nor enum), then a
//      second new_id; the server's events: an object or new_id argument without interface
//      (nor enum);
//   4. names that clash with the generated code's own (reserved.hpp), requests then events.
// Within each step, in document order. The server generates nothing for wl_display.
std::vector<Refusal> refusals(const Interface& interface, MacroKind kind);

// The names of `interface` that make no identifier for `kind`: step 5 below.
std::vector<Refusal> name_faults(const Interface& interface, MacroKind kind);

// Fails with the first refusal of the protocol for `kind`: interface by interface in
// document order, each in the order above, then
//   5. names that make no identifier, with the token builder's message (or the naming
//      helpers', for keywords in paths) for the first identifier that `kind` makes of
//      each: the interface's name; each enum's entries, then its name; the requests, then
//      the events, each with its name, then its arguments' enum=, interface= and name.
//      The descriptors' macro: the interface's name, then each message's interfaces and
//      the name of its C types table.
void validate(const Protocol& protocol, MacroKind kind);

}  // namespace kestrow
