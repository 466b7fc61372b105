// Reads one protocol file into the model, in one forward pass over the XML pull reader.
#pragma once

#include <string_view>

#include "protocol.hpp"

namespace kestrow {

// Reads the protocol from the open file descriptor `fd`, which it takes over and
// closes before returning (also on failure). Fails with kestrow::Error.
Protocol parse(int fd);

// The same reading over text in memory (fixtures in tests).
Protocol parse_text(std::string_view text);

}  // namespace kestrow
