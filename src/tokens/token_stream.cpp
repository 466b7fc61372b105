#include "tokens/token_stream.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "error.hpp"
#include "tokens/lexical.hpp"

namespace kestrow::tokens {

namespace {

bool is_joint(const Token& t) {
    return t.kind == Token::Kind::Punct && t.spacing == Spacing::Joint;
}

// A Joint punctuation keeps its spacing only where the compiler's lexer would give it
// back: directly before another punctuation character (but never `//` or `/*`, which
// open comments), and for the `'` of a lifetime, directly before its identifier.
void settle_spacing(Token& prev, const Token* next) {
    if (!is_joint(prev)) {
        return;
    }
    bool keep = false;
    if (next != nullptr) {
        if (prev.text == "'") {
            keep = next->kind == Token::Kind::Ident;
        } else if (next->kind == Token::Kind::Punct) {
            keep = !(prev.text == "/" && (next->text == "/" || next->text == "*")) &&
                   next->text != "'";
        }
    }
    if (!keep) {
        prev.spacing = Spacing::Alone;
    }
}

// Settles the spacing of every token of a group's contents, the last one included
// (a closing delimiter follows it).
void settle_all(std::vector<Token>& tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        settle_spacing(tokens[i], i + 1 < tokens.size() ? &tokens[i + 1] : nullptr);
        if (tokens[i].kind == Token::Kind::Group) {
            settle_all(tokens[i].inner);
        }
    }
}

void push(std::vector<Token>& tokens, Token token) {
    if (!tokens.empty()) {
        settle_spacing(tokens.back(), &token);
    }
    tokens.push_back(std::move(token));
}

Token punct_token(char c, Spacing spacing) {
    return make_token(Token::Kind::Punct, std::string(1, c), spacing);
}

Token literal_token(std::string text) {
    return make_token(Token::Kind::Literal, std::move(text));
}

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

void append_unicode_escape(std::string& out, char32_t c) {
    out += "\\u{";
    std::string digits;
    do {
        digits += kHex[c & 0xF];
        c >>= 4;
    } while (c != 0);
    out.append(digits.rbegin(), digits.rend());
    out += '}';
}

// Walks the UTF-8 text `value`, calling `each(code_point, bytes)`; fails on malformed text.
template <typename F>
void for_each_char(std::string_view value, F each) {
    std::size_t pos = 0;
    while (pos < value.size()) {
        std::size_t len;
        char32_t c = decode_utf8(value, pos, len);
        if (len == 0) {
            fail("a string literal's value is not valid UTF-8");
        }
        each(c, value.substr(pos, len));
        pos += len;
    }
}

std::string quote_string(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for_each_char(value, [&](char32_t c, std::string_view bytes) {
        switch (c) {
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
                if (needs_unicode_escape(c)) {
                    append_unicode_escape(out, c);
                } else {
                    out += bytes;
                }
        }
    });
    out += '"';
    return out;
}

void render_tokens(const std::vector<Token>& tokens, std::string& out);

void render_token(const Token& t, std::string& out) {
    if (t.kind != Token::Kind::Group) {
        out += t.text;
        return;
    }
    static constexpr char kOpen[] = {'(', '{', '['};
    static constexpr char kClose[] = {')', '}', ']'};
    auto d = static_cast<std::size_t>(t.delimiter);
    if (d < 3) {
        out += kOpen[d];
    }
    render_tokens(t.inner, out);
    if (d < 3) {
        out += kClose[d];
    }
}

void render_tokens(const std::vector<Token>& tokens, std::string& out) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0 && !is_joint(tokens[i - 1])) {
            out += ' ';
        }
        render_token(tokens[i], out);
    }
}

}  // namespace

TokenStream& TokenStream::ident(std::string_view text) {
    if (!is_identifier(text)) {
        fail("`" + std::string(text) + "` is not a valid identifier");
    }
    push(tokens_, make_token(Token::Kind::Ident, std::string(text)));
    return *this;
}

TokenStream& TokenStream::punct(char c, Spacing spacing) {
    if (!is_punct_char(c) || c == '\'') {
        fail("`" + std::string(1, c) + "` is not a punctuation character");
    }
    push(tokens_, punct_token(c, spacing));
    return *this;
}

TokenStream& TokenStream::puncts(std::string_view ops) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
        punct(ops[i], i + 1 < ops.size() ? Spacing::Joint : Spacing::Alone);
    }
    return *this;
}

TokenStream& TokenStream::lifetime(std::string_view name) {
    if (!is_identifier(name)) {
        fail("`'" + std::string(name) + "` is not a valid lifetime");
    }
    push(tokens_, punct_token('\'', Spacing::Joint));
    push(tokens_, make_token(Token::Kind::Ident, std::string(name)));
    return *this;
}

TokenStream& TokenStream::int_unsuffixed(std::uint64_t value) {
    push(tokens_, literal_token(std::to_string(value)));
    return *this;
}

TokenStream& TokenStream::int_suffixed(std::uint64_t value, std::string_view suffix) {
    check_suffix(suffix);
    push(tokens_, literal_token(std::to_string(value) + std::string(suffix)));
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
    push(tokens_, literal_token(std::to_string(magnitude) + std::string(suffix)));
    return *this;
}

TokenStream& TokenStream::int_suffixed(std::uint32_t value, std::string_view suffix) {
    return int_suffixed(static_cast<std::uint64_t>(value), suffix);
}

TokenStream& TokenStream::int_suffixed(std::int32_t value, std::string_view suffix) {
    return int_suffixed(static_cast<std::int64_t>(value), suffix);
}

TokenStream& TokenStream::string_lit(std::string_view value) {
    push(tokens_, literal_token(quote_string(value)));
    return *this;
}

TokenStream& TokenStream::raw_string_lit(std::string_view value) {
    // A raw string can hold neither a carriage return nor the characters that the
    // compiler refuses in literals; such a value becomes an ordinary string.
    bool raw_ok = true;
    for_each_char(value, [&](char32_t c, std::string_view) {
        if (c == '\r' || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
            raw_ok = false;
        }
    });
    if (!raw_ok) {
        return string_lit(value);
    }
    // One more `#` than the longest run of them after any `"` of the value.
    std::size_t hashes = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '"') {
            continue;
        }
        std::size_t run = 0;
        while (i + 1 + run < value.size() && value[i + 1 + run] == '#') {
            ++run;
        }
        hashes = std::max(hashes, run + 1);
    }
    std::string text;
    text.reserve(value.size() + 2 * hashes + 3);
    text += 'r';
    text.append(hashes, '#');
    text += '"';
    text += value;
    text += '"';
    text.append(hashes, '#');
    push(tokens_, literal_token(std::move(text)));
    return *this;
}

TokenStream& TokenStream::byte_string_lit(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() + 3);
    text += "b\"";
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b == 0) {
            text += "\\0";
        } else if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            text += ch;
        } else {
            text += "\\x";
            text += kHex[b >> 4];
            text += kHex[b & 0xF];
        }
    }
    text += '"';
    push(tokens_, literal_token(std::move(text)));
    return *this;
}

TokenStream& TokenStream::literal_source(std::string_view text) {
    push(tokens_, literal_token(std::string(text)));
    return *this;
}

TokenStream& TokenStream::group(Delimiter delimiter, TokenStream inner) {
    // An invisible group has no text of its own; its tokens stand in line.
    if (delimiter == Delimiter::None) {
        return append(std::move(inner));
    }
    Token t = make_group(delimiter, std::move(inner.tokens_));
    if (!t.inner.empty()) {
        settle_spacing(t.inner.back(), nullptr);
    }
    push(tokens_, std::move(t));
    return *this;
}

TokenStream& TokenStream::append(TokenStream other) {
    if (tokens_.empty()) {
        tokens_ = std::move(other.tokens_);
        return *this;
    }
    if (other.tokens_.empty()) {
        return *this;
    }
    settle_spacing(tokens_.back(), &other.tokens_.front());
    tokens_.insert(tokens_.end(), std::make_move_iterator(other.tokens_.begin()),
                   std::make_move_iterator(other.tokens_.end()));
    return *this;
}

TokenStream& TokenStream::append_token(Token token) {
    if (token.kind == Token::Kind::Group) {
        if (token.delimiter == Delimiter::None) {
            TokenStream inner;
            for (Token& t : token.inner) {
                inner.append_token(std::move(t));
            }
            return append(std::move(inner));
        }
        settle_all(token.inner);
    }
    push(tokens_, std::move(token));
    return *this;
}

std::string TokenStream::render() const {
    std::string out;
    render_tokens(tokens_, out);
    return out;
}

TokenStream ident(std::string_view text) {
    return std::move(TokenStream().ident(text));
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

TokenStream join(std::vector<TokenStream> items, std::string_view separator, bool trailing) {
    TokenStream out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        out.append(std::move(items[i]));
        if (i + 1 < items.size() || trailing) {
            out.puncts(separator);
        }
    }
    return out;
}

TokenStream concat(std::vector<TokenStream> items) {
    TokenStream out;
    for (TokenStream& item : items) {
        out.append(std::move(item));
    }
    return out;
}

}  // namespace kestrow::tokens
