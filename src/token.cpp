/*
 * Decodes the text of a Rust string literal, quotation marks included, into the string it stands
 * for. `parse_lit_str` checks the UTF-8 once and picks the cooked or the raw form by the first
 * byte. The cooked form walks the text from the front and removes what it has read from its view
 * `s`; the escape helpers return the decoded value with the rest of the text, and the walk goes on
 * from there.
 */
#include "token.hpp"

#include <cstdint>
#include <cstdio>

#include "error.hpp"
#include "xml/utf8.hpp"

namespace kestrow {

using xml::hex_digit;

// Gives 0 past the end, so look-ahead needs no length test. A NUL in the text reads the same,
// which is why `parse_lit_str_cooked` asks `s.empty()` to recognize the end.
unsigned char byte(std::string_view text, std::size_t index) {
    return index < text.size() ? static_cast<unsigned char>(text[index]) : 0;
}

char32_t next_chr(std::string_view text) {
    std::size_t length = 0;
    return text.empty() ? U'\0' : xml::decode_utf8(text, 0, length);
}

namespace {

// The length of the character at the front of `text` (0 when it is empty).
std::size_t next_chr_len(std::string_view text) {
    std::size_t length = 0;
    if (!text.empty()) {
        xml::decode_utf8(text, 0, length);
    }
    return length;
}

}  // namespace

// `rest` starts after the `x`. For `4A` hi is 4 and lo is 10, giving 4 * 16 + 10 = 74, the letter
// J.
std::pair<unsigned char, std::string_view> backslash_x(std::string_view rest) {
    const int hi = hex_digit(byte(rest, 0));
    if (hi < 0) {
        fail("unexpected non-hex character after \\x");
    }
    const int lo = hex_digit(byte(rest, 1));
    if (lo < 0) {
        fail("unexpected non-hex character after \\x");
    }
    return {static_cast<unsigned char>(hi * 16 + lo), rest.substr(2)};
}

// `rest` starts at the brace. `{1F_600}` skips the underscore and gives 0x1F600; an underscore
// before the first digit is refused.
std::pair<char32_t, std::string_view> backslash_u(std::string_view rest) {
    if (byte(rest, 0) != '{') {
        fail("expected { after \\u");
    }
    rest.remove_prefix(1);
    std::uint32_t value = 0;
    int digits = 0;
    for (;;) {
        const unsigned char b = byte(rest, 0);
        const int digit = hex_digit(b);
        if (digit >= 0) {
            // Six digits keep `value` at or below 0xFFFFFF, so the multiplication cannot overflow.
            // Leading zeros count toward the six.
            if (digits == 6) {
                fail("overlong unicode escape (must have at most 6 hex digits)");
            }
            value = value * 16 + static_cast<std::uint32_t>(digit);
            ++digits;
            rest.remove_prefix(1);
        } else if (b == '_' && digits > 0) {
            rest.remove_prefix(1);
        } else if (b == '}') {
            if (digits == 0) {
                fail("invalid empty unicode escape");
            }
            rest.remove_prefix(1);
            break;
        } else {
            fail("unexpected non-hex character after \\u");
        }
    }
    // Six digits can still exceed the last code point, and the surrogates D800 to DFFF are not
    // characters of their own.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(value));
        fail(std::string("character code ") + hex + " is not a valid unicode character");
    }
    return {static_cast<char32_t>(value), rest};
}

std::string parse_lit_str_cooked(std::string_view s) {
    if (byte(s, 0) != '"') {
        fail("assertion failed: string literal opens with a double quotation mark");
    }
    s.remove_prefix(1);
    std::string content;
    for (;;) {
        const unsigned char b = byte(s, 0);
        // The text ends before the closing quotation mark (or right after a backslash).
        if (s.empty() || (b == '\\' && s.size() < 2)) {
            fail("assertion failed: string literal ends with a double quotation mark");
        }
        if (b == '"') {
            return content;  // a suffix after the closing quotation mark is ignored
        }
        // CR LF becomes a single LF, as in Rust source; a CR on its own is refused.
        if (b == '\r') {
            if (byte(s, 1) != '\n') {
                fail("assertion failed: Bare CR not allowed in string");
            }
            s.remove_prefix(2);
            content += '\n';
            continue;
        }
        if (b != '\\') {
            const std::size_t length = next_chr_len(s);
            content.append(s.substr(0, length));
            s.remove_prefix(length);
            continue;
        }
        // The length test above leaves at least two bytes behind a leading backslash, so both can
        // be removed.
        const unsigned char escape = byte(s, 1);
        s.remove_prefix(2);
        switch (escape) {
            case '\n':
            case '\r':
                // A line continuation: the line break and the indentation after it vanish.
                while (!s.empty() && xml::is_unicode_whitespace(next_chr(s))) {
                    // After a backslash and CR the LF is still in `s`; it counts as whitespace and
                    // goes here too.
                    s.remove_prefix(next_chr_len(s));
                }
                break;
            case '"':
                content += '"';
                break;
            case '\'':
                content += '\'';
                break;
            case '0':
                content += '\0';
                break;
            case '\\':
                content += '\\';
                break;
            case 'n':
                content += '\n';
                break;
            case 'r':
                content += '\r';
                break;
            case 't':
                content += '\t';
                break;
            case 'u': {
                const auto [ch, rest] = backslash_u(s);
                xml::append_utf8(content, ch);
                s = rest;
                break;
            }
            case 'x': {
                const auto [value, rest] = backslash_x(s);
                if (value > 0x7F) {
                    fail("Invalid \\x byte in string literal");
                }
                content += static_cast<char>(value);
                s = rest;
                break;
            }
            default:
                // The byte is reported as a number: `\q` gives 113.
                fail("unexpected byte " + std::to_string(escape) +
                     " after \\ character in byte literal");
        }
    }
}

// This form has no escapes, so the content is a plain slice. For `r#"ab"#` the text after `r` has
// one `#`, the opening mark at 1 and the last mark at 4, and substr(2, 2) gives `ab`.
std::string parse_lit_str_raw(std::string_view s) {
    if (byte(s, 0) != 'r') {
        fail("assertion failed: raw string literal opens with `r`");
    }
    s.remove_prefix(1);
    std::size_t pounds = 0;
    while (byte(s, pounds) == '#') {
        ++pounds;
    }
    if (byte(s, pounds) != '"') {
        fail(
            "assertion failed: raw string literal has a double quotation mark after `r` and its "
            "`#` run");
    }
    // The mark at `pounds` exists, so `rfind` finds something; when it finds that very one, there
    // is no closing mark.
    const std::size_t close = s.rfind('"');
    if (close == pounds) {
        fail("assertion failed: raw string literal ends with a double quotation mark");
    }
    for (std::size_t i = 0; i < pounds; ++i) {
        if (byte(s, close + 1 + i) != '#') {
            fail("assertion failed: raw string literal ends with as many `#` as it opens with");
        }
    }
    return std::string(s.substr(pounds + 1, close - pounds - 1));
}

std::string parse_lit_str(std::string_view literal) {
    // Comes first because the cooked form steps by whole characters and relies on valid UTF-8.
    if (!xml::valid_utf8(literal)) {
        fail("assertion failed: literal text is valid UTF-8");
    }
    switch (byte(literal, 0)) {
        case '"':
            return parse_lit_str_cooked(literal);
        case 'r':
            return parse_lit_str_raw(literal);
        default:
            fail("internal error: entered unreachable code");
    }
}

}  // namespace kestrow
