/*
 * Sorts characters and words into the lexer's classes and tags words with marks. The two XID tests
 * answer ASCII by plain comparison and search sorted range tables for the rest. The two whole-text
 * tests try the ASCII byte table first and decode UTF-8 only once a byte falls outside it;
 * malformed UTF-8 makes them false.
 */
#include "tokens/lexical.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace kestrow::tokens {

namespace {

// Both ends are inclusive. in_table() needs its ranges sorted by `lo` and not overlapping.
struct CodePointRange {
    char32_t lo;
    char32_t hi;
};

#include "tokens/xid_tables.inc"

template <std::size_t N>
bool in_table(const CodePointRange (&table)[N], char32_t c) {
    // Finds the first range that starts above `c`, so only the one before it can hold `c`. With
    // {10,20} and {30,40}, 25 finds the second, steps back to the first and fails 25 <= 20.
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const CodePointRange& r) { return v < r.lo; });
    return it != std::begin(table) && c <= std::prev(it)->hi;
}

}  // namespace

bool is_xid_start(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    return in_table(kXidStart, c);
}

bool is_xid_continue(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    }
    return in_table(kXidContinue, c);
}

namespace {

// is_identifier() character by character, decoded.
bool is_identifier_decoded(std::string_view text) {
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        std::size_t len;
        char32_t c = decode_utf8(text, pos, len);
        // Malformed UTF-8 has length 0, and going on would leave `pos` where it is for ever.
        if (len == 0) {
            return false;
        }
        bool ok = first ? (c == '_' || is_xid_start(c)) : is_xid_continue(c);
        if (!ok) {
            return false;
        }
        first = false;
        pos += len;
    }
    return true;
}

}  // namespace

bool continues_identifier(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && is_ascii_word_byte(text[pos])) {
        ++pos;
    }
    while (pos < text.size()) {
        std::size_t len;
        const char32_t c = decode_utf8(text, pos, len);
        if (len == 0 || !is_xid_continue(c)) {
            return false;
        }
        pos += len;
    }
    return true;
}

// Names of ASCII letters, digits and `_` (the common case) are judged by the table, four
// bytes at a time, without decoding.
bool is_identifier(std::string_view text) {
    // The table accepts digits, so a leading one is refused here. So is the empty text, which
    // is_identifier_decoded() would accept.
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) {
        return false;
    }
    auto word_byte = [&](std::size_t i) {
        return static_cast<unsigned>(kAsciiWordByte[static_cast<unsigned char>(text[i])]);
    };
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        // The decoded check starts again from the first character, because that one has the
        // stricter rule.
        if (!(word_byte(i) & word_byte(i + 1) & word_byte(i + 2) & word_byte(i + 3))) {
            return is_identifier_decoded(text);
        }
    }
    for (; i < text.size(); ++i) {
        if (!word_byte(i)) {
            return is_identifier_decoded(text);
        }
    }
    return true;
}

// The keywords are all lower case and differ, so at most one bit is set: `while` gives 1, `Foo`
// gives 32, `foo` gives 0.
std::uint8_t word_marks(std::string_view text) {
    static constexpr std::array<std::string_view, 8> kOperandKeywords = {
        "return", "in", "match", "if", "while", "break", "for", "let"};
    std::uint8_t marks = 0;
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        marks |= kUpperInitial;
    }
    if (std::find(kOperandKeywords.begin(), kOperandKeywords.end(), text) !=
        kOperandKeywords.end()) {
        marks |= kOperandKeyword;
    }
    marks |= text == "move" ? kMove : 0;
    marks |= text == "impl" ? kImpl : 0;
    marks |= text == "fn" ? kFn : 0;
    marks |= text == "else" ? kElse : 0;
    return marks;
}

bool is_punct_char(char c) {
    constexpr std::string_view kPunct = "=<>!~+-*/%^&|@.,;:#$?'";
    return c != '\0' && kPunct.find(c) != std::string_view::npos;
}

}  // namespace kestrow::tokens
