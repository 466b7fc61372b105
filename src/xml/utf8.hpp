// UTF-8 checks and conversions for text read from protocol files.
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

}  // namespace kestrow::xml
