#include "tokens/token_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "error.hpp"
#include "tokens/lexer.hpp"
#include "tokens/lexical.hpp"

namespace kestrow::tokens {

namespace {

bool is_int_suffix(std::string_view suffix) {
    static constexpr std::array<std::string_view, 12> kSuffixes = {
        "u8", "u16", "u32", "u64", "u128", "usize", "i8", "i16", "i32", "i64", "i128", "isize"};
    return std::find(kSuffixes.begin(), kSuffixes.end(), suffix) != kSuffixes.end();
}

void check_suffix(std::string_view suffix) {
    if (!is_int_suffix(suffix)) {
        fail("`" + std::string(suffix) + "` is not an integer suffix");
    }
}

constexpr char kHex[] = "0123456789abcdef";

// Characters that are valid in a literal but kept out of the text all the same: other
// control characters, and the bidirectional overrides that the compiler rejects in
// literals.
bool needs_unicode_escape(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

void append_unicode_escape(Text& out, char32_t c) {
    out += "\\u{";
    std::string digits;
    do {
        digits += kHex[c & 0xF];
        c >>= 4;
    } while (c != 0);
    out.append(digits.rbegin(), digits.rend());
    out += '}';
}

// The character of a literal's value at `pos`, of `len` bytes; fails on malformed UTF-8.
char32_t literal_char(std::string_view value, std::size_t pos, std::size_t& len) {
    const char32_t c = decode_utf8(value, pos, len);
    if (len == 0) {
        fail("a string literal's value is not valid UTF-8");
    }
    return c;
}

// True when `c` needs no escape in a string literal: printable ASCII but `"` and `\\`.
constexpr std::array<bool, 256> kPlainAscii = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x7F; ++c) {
        table[c] = c != '"' && c != '\\';
    }
    return table;
}();

bool plain_ascii(unsigned char c) {
    return kPlainAscii[c];
}

// True when none of the eight bytes of `w` is one of the others. Once no byte has its high
// bit set, each test below sets a byte's high bit without a carry into its neighbour:
// b + 0x60 reaches 0x80 from 0x20 up, b + 0x01 only for 0x7F, and (b ^ c) + 0x7F unless
// b == c. A word with a high bit set fails in its first term, whatever the others give.
bool all_plain(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x80 * kOnes;
    const std::uint64_t special = w | ~(w + 0x60 * kOnes) | (w + kOnes) |
                                  ~((w ^ ('"' * kOnes)) + 0x7F * kOnes) |
                                  ~((w ^ ('\\' * kOnes)) + 0x7F * kOnes);
    return (special & kHigh) == 0;
}

// True when the eight bytes of `w` are ASCII and none is a carriage return (the test of
// all_plain's for one character).
bool ascii_without_cr(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    return ((w | ~((w ^ ('\r' * kOnes)) + 0x7F * kOnes)) & (0x80 * kOnes)) == 0;
}

// The end of the run of plain ASCII that starts at `pos`, read eight bytes at a time.
std::size_t plain_run_end(std::string_view value, std::size_t pos) {
    while (pos + 8 <= value.size()) {
        std::uint64_t w;
        std::memcpy(&w, value.data() + pos, 8);
        if (!all_plain(w)) {
            break;
        }
        pos += 8;
    }
    while (pos < value.size() && plain_ascii(static_cast<unsigned char>(value[pos]))) {
        ++pos;
    }
    return pos;
}

// Appends `value` as the text of an ordinary string literal. Runs of characters that
// stand for themselves are copied whole; only what must be escaped is looked at.
void append_quoted(Text& out, std::string_view value) {
    out += '"';
    std::size_t pos = 0;
    while (pos < value.size()) {
        std::size_t run = plain_run_end(value, pos);
        out.append(value.data() + pos, run - pos);
        pos = run;
        if (pos == value.size()) {
            break;
        }
        const unsigned char b = static_cast<unsigned char>(value[pos]);
        if (b < 0x80) {
            switch (b) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case 0:
                    out += "\\0";
                    break;
                default:
                    append_unicode_escape(out, b);
            }
            ++pos;
            continue;
        }
        std::size_t len;
        const char32_t c = literal_char(value, pos, len);
        if (needs_unicode_escape(c)) {
            append_unicode_escape(out, c);
        } else {
            out.append(value.data() + pos, len);
        }
        pos += len;
    }
    out += '"';
}

// True for the bytes of an ASCII identifier: letters, digits and `_`.
constexpr std::array<bool, 256> kAsciiWord = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    return table;
}();

// True when an identifier of only ASCII letters, digits and `_` (the common case,
// checked by one table look-up a byte, without decoding), or any identifier by the compiler's
// rules.
bool valid_identifier(std::string_view text) {
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) {
        return false;
    }
    for (char ch : text) {
        if (!kAsciiWord[static_cast<unsigned char>(ch)]) {
            return is_identifier(text);
        }
    }
    return true;
}

constexpr char kOpen[] = {'(', '{', '['};
constexpr char kClose[] = {')', '}', ']'};

}  // namespace

void TokenStream::reserve(std::size_t bytes) {
    const std::size_t need = text_.size() + bytes;
    if (need > text_.capacity()) {
        text_.reserve(std::max(need, 2 * text_.capacity()));
    }
}

TokenStream& TokenStream::append_copy() {
    const TokenStream copy(*this);
    return append(copy);
}

std::string TokenStream::take_text() {
    std::string text(text_);
    *this = TokenStream();
    return text;
}

TokenStream& TokenStream::ident(std::string_view text) {
    return append(tokens::ident(text));
}

TokenStream& TokenStream::punct(char c, Spacing spacing) {
    if (!is_punct_char(c) || c == '\'') {
        fail("`" + std::string(1, c) + "` is not a punctuation character");
    }
    before(Edge::Punct, c);
    text_ += c;
    after(Edge::Punct, c, spacing == Spacing::Joint);
    return *this;
}

TokenStream& TokenStream::puncts(std::string_view ops) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
        punct(ops[i], i + 1 < ops.size() ? Spacing::Joint : Spacing::Alone);
    }
    return *this;
}

TokenStream& TokenStream::lifetime(std::string_view name) {
    if (!valid_identifier(name)) {
        fail("`'" + std::string(name) + "` is not a valid lifetime");
    }
    // The `'` is Joint and its identifier follows it: no space between.
    before(Edge::Punct, '\'');
    text_ += '\'';
    text_ += name;
    after(Edge::Ident);
    return *this;
}

TokenStream& TokenStream::int_unsuffixed(std::uint64_t value) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    word(Edge::Literal, std::string_view(p, static_cast<std::size_t>(end - p)));
    return *this;
}

TokenStream& TokenStream::int_suffixed(std::uint64_t value, std::string_view suffix) {
    check_suffix(suffix);
    int_unsuffixed(value);
    text_ += suffix;
    return *this;
}

TokenStream& TokenStream::int_suffixed(std::int64_t value, std::string_view suffix) {
    check_suffix(suffix);
    // The lexer reads `-1i32` as `-` and `1i32`, so that is how a negative value is built.
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
        punct('-');
        magnitude = ~magnitude + 1;
    }
    int_unsuffixed(magnitude);
    text_ += suffix;
    return *this;
}

TokenStream& TokenStream::int_suffixed(std::uint32_t value, std::string_view suffix) {
    return int_suffixed(static_cast<std::uint64_t>(value), suffix);
}

TokenStream& TokenStream::int_suffixed(std::int32_t value, std::string_view suffix) {
    return int_suffixed(static_cast<std::int64_t>(value), suffix);
}

TokenStream& TokenStream::string_lit(std::string_view value) {
    // Room for the value, its quotes and a few escapes, so that a long text is not
    // copied again and again as it grows.
    reserve(value.size() + value.size() / 16 + 3);
    before(Edge::Literal);
    append_quoted(text_, value);
    after(Edge::Literal);
    return *this;
}

TokenStream& TokenStream::raw_string_lit(std::string_view value) {
    // A raw string can hold neither a carriage return nor the characters that the
    // compiler refuses in literals; such a value becomes an ordinary string.
    bool raw_ok = true;
    for (std::size_t pos = 0; pos < value.size();) {
        if (pos + 8 <= value.size()) {
            std::uint64_t w;
            std::memcpy(&w, value.data() + pos, 8);
            if (ascii_without_cr(w)) {
                pos += 8;
                continue;
            }
        }
        const unsigned char b = static_cast<unsigned char>(value[pos]);
        if (b < 0x80) {
            raw_ok = raw_ok && b != '\r';
            ++pos;
            continue;
        }
        std::size_t len;
        const char32_t c = literal_char(value, pos, len);
        if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
            raw_ok = false;
        }
        pos += len;
    }
    if (!raw_ok) {
        return string_lit(value);
    }
    // One more `#` than the longest run of them after any `"` of the value.
    std::size_t hashes = 0;
    for (std::size_t i = value.find('"'); i != std::string_view::npos; i = value.find('"', i + 1)) {
        std::size_t run = 0;
        while (i + 1 + run < value.size() && value[i + 1 + run] == '#') {
            ++run;
        }
        hashes = std::max(hashes, run + 1);
    }
    before(Edge::Literal);
    text_ += 'r';
    text_.append(hashes, '#');
    text_ += '"';
    text_ += value;
    text_ += '"';
    text_.append(hashes, '#');
    after(Edge::Literal);
    return *this;
}

TokenStream& TokenStream::byte_string_lit(std::string_view bytes) {
    before(Edge::Literal);
    text_ += "b\"";
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b == 0) {
            text_ += "\\0";
        } else if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            text_ += ch;
        } else {
            text_ += "\\x";
            text_ += kHex[b >> 4];
            text_ += kHex[b & 0xF];
        }
    }
    text_ += '"';
    after(Edge::Literal);
    return *this;
}

TokenStream& TokenStream::literal_source(std::string_view text) {
    word(Edge::Literal, text);
    return *this;
}

TokenStream& TokenStream::open(Delimiter delimiter) {
    if (delimiter != Delimiter::None) {
        before(Edge::Open);
        text_ += kOpen[static_cast<std::size_t>(delimiter)];
        after(Edge::Open);
    }
    return *this;
}

TokenStream& TokenStream::close(Delimiter delimiter) {
    if (delimiter != Delimiter::None) {
        before(Edge::Close);
        text_ += kClose[static_cast<std::size_t>(delimiter)];
        after(Edge::Close);
    }
    return *this;
}

TokenStream& TokenStream::group(Delimiter delimiter, const TokenStream& inner) {
    reserve(inner.text_.size() + 3);
    open(delimiter);
    append(inner);
    return close(delimiter);
}

TokenStream& TokenStream::append_token(const Token& token) {
    switch (token.kind) {
        case Token::Kind::Ident:
            word(Edge::Ident, token.text);
            break;
        case Token::Kind::Literal:
            word(Edge::Literal, token.text);
            break;
        case Token::Kind::Punct:
            before(Edge::Punct, token.text[0]);
            text_ += token.text[0];
            after(Edge::Punct, token.text[0], token.spacing == Spacing::Joint);
            break;
        case Token::Kind::Group:
            open(token.delimiter);
            for (const Token& t : token.inner) {
                append_token(t);
            }
            close(token.delimiter);
            break;
    }
    return *this;
}

std::vector<Token> TokenStream::tokens() const {
    std::vector<Token> out = lex(text_, false);
    if (last_ == Edge::Punct && last_joint_ && !out.empty()) {
        out.back().spacing = Spacing::Joint;
    }
    return out;
}

Identifier ident(std::string_view text) {
    if (!valid_identifier(text)) {
        fail("`" + std::string(text) + "` is not a valid identifier");
    }
    return Identifier(text);
}

TokenStream string_lit(std::string_view value) {
    return std::move(TokenStream().string_lit(value));
}

TokenStream raw_string_lit(std::string_view value) {
    return std::move(TokenStream().raw_string_lit(value));
}

TokenStream byte_string_lit(std::string_view bytes) {
    return std::move(TokenStream().byte_string_lit(bytes));
}

TokenStream int_unsuffixed(std::uint64_t value) {
    return std::move(TokenStream().int_unsuffixed(value));
}

TokenStream int_suffixed(std::uint64_t value, std::string_view suffix) {
    return std::move(TokenStream().int_suffixed(value, suffix));
}

TokenStream literal_source(std::string_view text) {
    return std::move(TokenStream().literal_source(text));
}

TokenStream join(const std::vector<TokenStream>& items, std::string_view separator, bool trailing) {
    TokenStream out;
    std::size_t bytes = 0;
    for (const TokenStream& item : items) {
        bytes += item.text().size() + separator.size() + 2;
    }
    out.reserve(bytes);
    for (std::size_t i = 0; i < items.size(); ++i) {
        out.append(items[i]);
        if (i + 1 < items.size() || trailing) {
            out.puncts(separator);
        }
    }
    return out;
}

TokenStream concat(const std::vector<TokenStream>& items) {
    TokenStream out;
    std::size_t bytes = 0;
    for (const TokenStream& item : items) {
        bytes += item.text().size() + 1;
    }
    out.reserve(bytes);
    for (const TokenStream& item : items) {
        out.append(item);
    }
    return out;
}

}  // namespace kestrow::tokens
