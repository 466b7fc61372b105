// Reads one protocol file into the model, in one forward pass over the XML pull reader.
#pragma once

#include <string_view>

#include "protocol.hpp"
#include "xml/reader.hpp"

namespace kestrow {

// Reads the protocol from the open file descriptor `fd`, which it takes over and
// closes before returning (also on failure). Fails with kestrow::Error.
Protocol parse(int fd);

// The same reading over any source of bytes. A failure carries the offset of the
// construct at fault when it has one.
Protocol read_protocol(xml::Source& source);

// The same reading over text in memory (fixtures in tests).
Protocol parse_text(std::string_view text);

}  // namespace kestrow
