/*
 * Checks, repairs, encodes and decodes UTF-8. Validation and repair work alike: a fast scan passes
 * over a run of ASCII, then the sequence where it stopped is measured, and an ill-formed one
 * either ends the check or becomes U+FFFD. Decoding does not use these two helpers; it puts the
 * code point together first and rejects bad values afterwards. No state is kept between calls.
 */
#include "xml/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "blocks.hpp"

namespace kestrow::xml {

namespace {

// The end of the run of ASCII bytes that starts at `i`, read 32 bytes at a time (two
// blocks), then eight.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
    // Each loop stops in front of the block that has a high bit, and the next, finer loop narrows
    // it down. In 64 bytes whose first non-ASCII byte is at 45, `i` goes to 32, then 40, then 45.
    while (i + 32 <= s.size()) {
        if (blocks::any_high_bit(blocks::load(s.data() + i) | blocks::load(s.data() + i + 16))) {
            break;
        }
        i += 32;
    }
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if ((word & 0x8080808080808080ull) != 0) {
            break;
        }
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
        ++i;
    }
    return i;
}

// The length of the well-formed sequence starting at `i`, or 0 when there is none; in
// that case `bad` receives the length of the maximal invalid subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // Only the second byte can have a range narrower than 80 to BF: A0 after E0 and 90 after F0
    // keep out overlong forms, 9F after ED keeps out surrogates, and 8F after F4 keeps out values
    // above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) {
            low = 0xA0;
        } else if (b == 0xED) {
            high = 0x9F;
        }
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) {
            low = 0x90;
        } else if (b == 0xF4) {
            high = 0x8F;
        }
    } else {
        // Stray continuation bytes, C0 and C1 (which could only begin overlong forms) and F5 to FF
        // end here.
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const unsigned char c = byte(i + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            // The byte at fault is not counted, since it may begin a sequence itself: E2 82 41
            // gives `bad` 2, and 41 is then read as `A`.
            bad = k;
            return 0;
        }
    }
    return length;
}

}  // namespace

bool valid_utf8_scan(std::string_view bytes) {
    std::size_t i = 0;
    while ((i = ascii_run_end(bytes, i)) < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t length = sequence_at(bytes, i, bad);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t ascii = ascii_run_end(bytes, i);
        out.append(bytes.data() + i, ascii - i);
        if ((i = ascii) == bytes.size()) {
            break;
        }
        std::size_t bad = 0;
        const std::size_t length = sequence_at(bytes, i, bad);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // `bad` is at least 1 here, so the loop moves on even over garbage.
            i += bad;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

// The value picks the byte count, and each trailing byte carries six bits: U+20AC takes three
// bytes, E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length) {
    // The length stays 0 on every failing path, so a caller that wants to go on must choose its
    // own step.
    length = 0;
    if (pos >= text.size()) {
        return 0xFFFD;
    }
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    std::size_t n;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0xFFFD;
    }
    if (pos + n > text.size()) {
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < n; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms: C0 80 decodes to 0, below the two-byte
    // minimum of 0x80, and is rejected here.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0xFFFD;
    }
    length = n;
    return c;
}

}  // namespace kestrow::xml
