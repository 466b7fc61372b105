/*
 * Turns UTF-8 text into NFD in two stages. Pure ASCII text is returned as a copy at once;
 * otherwise each decoded character is expanded into a pending buffer, and a flush puts the
 * buffer's combining marks in order and appends it to the result as UTF-8. Marks can only be
 * sorted once their whole run is known, so flushing waits for an undecodable byte or the end of
 * the text.
 */
#include "nfd.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "tokens/lexical.hpp"
#include "xml/utf8.hpp"

namespace kestrow {

namespace {

struct Decomposition {
    char32_t code;
    std::uint16_t start;  // in kDecomposed
    std::uint8_t length;
};

struct CombiningClass {
    char32_t code;
    std::uint8_t value;
};

#include "nfd_tables.inc"

// Hangul syllables decompose by arithmetic into their leading, vowel and trailing jamo.
constexpr char32_t kHangulFirst = 0xAC00, kHangulLast = 0xD7A3;
// kTrailBase lies one below the first trailing jamo, since remainder 0 means the syllable has
// none.
constexpr char32_t kLeadBase = 0x1100, kVowelBase = 0x1161, kTrailBase = 0x11A7;
constexpr char32_t kVowels = 21, kTrails = 28;

void decompose(char32_t c, std::vector<char32_t>& out) {
    if (c >= kHangulFirst && c <= kHangulLast) {
        // For U+D55C the index is 10588: lead 18 gives U+1112, vowel 0 gives U+1161 and trail 4
        // gives U+11AB.
        const char32_t index = c - kHangulFirst;
        out.push_back(kLeadBase + index / (kVowels * kTrails));
        out.push_back(kVowelBase + index % (kVowels * kTrails) / kTrails);
        if (index % kTrails != 0) {
            out.push_back(kTrailBase + index % kTrails);
        }
        return;
    }
    // The binary search needs the table sorted by code. A match is copied without being expanded
    // again, so entries must already be full decompositions.
    const auto* it =
        std::lower_bound(std::begin(kDecompositions), std::end(kDecompositions), c,
                         [](const Decomposition& d, char32_t code) { return d.code < code; });
    if (it != std::end(kDecompositions) && it->code == c) {
        out.insert(out.end(), kDecomposed + it->start, kDecomposed + it->start + it->length);
    } else {
        out.push_back(c);
    }
}

// Characters absent from the table, which must be sorted by code, get class 0 and so end a run in
// the flush.
std::uint8_t combining_class(char32_t c) {
    const auto* it =
        std::lower_bound(std::begin(kCombiningClasses), std::end(kCombiningClasses), c,
                         [](const CombiningClass& d, char32_t code) { return d.code < code; });
    return it != std::end(kCombiningClasses) && it->code == c ? it->value : 0;
}

}  // namespace

std::string canonical_decomposition(std::string_view text) {
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(text);
    }
    std::string out;
    std::vector<char32_t> chars;
    const auto flush = [&] {
        // Canonical order: each run of combining characters sorted by class, stably.
        for (auto start = chars.begin(); start != chars.end();) {
            // When start is itself of class 0 the range is empty, and the loop just steps past it.
            auto end = std::find_if(start, chars.end(),
                                    [](char32_t c) { return combining_class(c) == 0; });
            std::stable_sort(start, end, [](char32_t a, char32_t b) {
                return combining_class(a) < combining_class(b);
            });
            start = end == chars.end() ? end : end + 1;
        }
        for (const char32_t c : chars) {
            xml::append_utf8(out, c);
        }
        chars.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        const char32_t c = tokens::decode_utf8(text, pos, length);
        if (length == 0) {
            // Pending characters must go out first, or the raw byte would overtake them.
            flush();
            out.push_back(text[pos++]);  // not UTF-8: kept as it is
            continue;
        }
        decompose(c, chars);
        pos += length;
    }
    flush();
    return out;
}

}  // namespace kestrow
