// Canonical decomposition (Unicode NFD). Two texts are canonically equivalent, and so
// one identifier to the Rust compiler (which reads identifiers in NFC), exactly when
// their decompositions are equal.
#pragma once

#include <string>
#include <string_view>

namespace kestrow {

// The NFD form of the UTF-8 text `text`; bytes that are no UTF-8 are kept as they are.
std::string canonical_decomposition(std::string_view text);

}  // namespace kestrow
