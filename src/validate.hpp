// The refusals of a protocol, made once before generating: what a generator cannot
// write (an entry without a name, an argument of the destructor type, an object that
// names no interface where the code needs its type, a request creating two objects) and
// names that clash with the generated code's own. The macros stop with the first; the
// checker reports them all. The generators then work on a model that has none of them.
//
// Identifiers that the token builder refuses (protocol names that are no identifiers)
// are not among them: they stop the generator where the identifier is made.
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

// Fails with the first refusal of the protocol for `kind`: interface by interface in
// document order, each in the order above.
void validate(const Protocol& protocol, MacroKind kind);

}  // namespace kestrow
