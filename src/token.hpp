// Decoding of the macro argument: the source text of one string literal, as the
// compiler renders it, into the string value it denotes.
#pragma once

#include <string>
#include <string_view>

namespace kestrow {

// The decoded value of a cooked ("…") or raw (r#"…"#) string literal. Fails with
// kestrow::Error for any other literal or a bad escape.
std::string parse_lit_str(std::string_view literal);

}  // namespace kestrow
