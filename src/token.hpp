// Decoding of the macro argument: the source text of one string literal, as the
// compiler renders it, into the string value it denotes.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kestrow {

// The decoded value of a cooked ("…") or raw (r#"…"#) string literal. Fails with
// kestrow::Error for any other literal or a bad escape.
std::string parse_lit_str(std::string_view literal);

// The pieces of parse_lit_str, each failing with kestrow::Error like it. They take
// well-formed UTF-8, which parse_lit_str checks first.

// `literal` starts with `"`: escapes decoded, CR LF turned into LF, a suffix ignored.
std::string parse_lit_str_cooked(std::string_view literal);
// `literal` starts with `r`: the text between the quotation marks, verbatim.
std::string parse_lit_str_raw(std::string_view literal);
// `rest` follows `\x`: the byte value of the two hex digits, and the text after them.
std::pair<unsigned char, std::string_view> backslash_x(std::string_view rest);
// `rest` follows `\u`: the scalar value of `{…}`, and the text after the brace.
std::pair<char32_t, std::string_view> backslash_u(std::string_view rest);
// The byte at `index`, or 0 at or past the end.
unsigned char byte(std::string_view text, std::size_t index);
// The first character of the well-formed UTF-8 `text` (U+0000 when it is empty).
char32_t next_chr(std::string_view text);

}  // namespace kestrow
