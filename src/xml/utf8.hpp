// UTF-8 checks, decoding and conversions for text read from protocol files and literals,
// and the character properties that the readers of such text need.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kestrow::xml {

// Whether `s`, of at most 16 bytes (a name, mostly), is all ASCII: its bytes OR-ed in two
// words that overlap, without a loop.
inline bool short_ascii(std::string_view s) {
    const char* const p = s.data();
    const std::size_t n = s.size();
    std::uint64_t bits = 0;
    if (n >= 8) {
        std::uint64_t first;
        std::uint64_t last;
        std::memcpy(&first, p, 8);
        std::memcpy(&last, p + n - 8, 8);
        bits = first | last;
    } else if (n >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        bits = first | last;
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            bits |= static_cast<unsigned char>(p[i]);
        }
    }
    return (bits & 0x8080808080808080ull) == 0;
}

// valid_utf8() for any text: a scan over runs of ASCII and the sequences between them.
bool valid_utf8_scan(std::string_view bytes);

// True when `bytes` is well-formed UTF-8. Inline for the short ASCII texts that names are.
inline bool valid_utf8(std::string_view bytes) {
    return (bytes.size() <= 16 && short_ascii(bytes)) || valid_utf8_scan(bytes);
}

// `bytes` with every ill-formed sequence (each maximal invalid subpart) replaced by
// U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of the scalar value `c`.
void append_utf8(std::string& out, char32_t c);

// Decodes the UTF-8 character at `text[pos]`; returns its code point and sets `length`
// to its byte count. Malformed, overlong or surrogate sequences give U+FFFD with
// length 0.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length);

// The value of the hexadecimal digit `c`, or -1 when it is none.
inline int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return 10 + (c - 'a');
    }
    if (c >= 'A' && c <= 'F') {
        return 10 + (c - 'A');
    }
    return -1;
}

// True when `c` has the Unicode White_Space property. Inline: it is called once for
// every character of the texts that are split at whitespace.
inline bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace kestrow::xml
