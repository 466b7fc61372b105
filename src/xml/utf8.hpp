// UTF-8 checks and conversions for text read from protocol files, and the one character
// property that the readers of such text need.
#pragma once

#include <string>
#include <string_view>

namespace kestrow::xml {

// True when `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence (each maximal invalid subpart) replaced by
// U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of the scalar value `c`.
void append_utf8(std::string& out, char32_t c);

// Decodes the code point at `pos` of the well-formed UTF-8 text `text` and moves `pos`
// past it.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);

// True when `c` has the Unicode White_Space property. Inline: it is called once for
// every character of the texts that are split at whitespace.
inline bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace kestrow::xml
