// What the fuzz targets do with one input, shared with the C++ suite, which runs the
// seeds and every input that ever failed (fuzz/regressions/) through the same code.
//
// An input is fine when it gives output or a kestrow::Error. A finding is a crash, a
// sanitizer report, or a std::logic_error thrown here when output breaks a property
// that must hold for every input.
#pragma once

#include <string_view>

namespace kestrow::fuzz {

// Reads `bytes` as a protocol file and, when that succeeds, runs the three generators
// and renders each stream both ways (the macros' compact text and the command-line
// tool's layout).
void run_protocol_input(std::string_view bytes);

// Decodes `text` as the source text of the macro's string literal. A decoded value
// must come back unchanged from a raw literal around it and from a cooked literal
// with its backslashes, quotation marks and carriage returns escaped.
void run_literal_input(std::string_view text);

}  // namespace kestrow::fuzz
