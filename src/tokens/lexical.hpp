// The compiler's lexical classes: XID_Start / XID_Continue, identifiers, the characters
// that are punctuation tokens, and what the reading layout asks of a word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokens/token_stream.hpp"
#include "xml/utf8.hpp"

namespace kestrow::tokens {

// True for the bytes of an ASCII identifier: letters, digits and `_`.
inline constexpr std::array<bool, 256> kAsciiWordByte = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    return table;
}();

inline bool is_ascii_word_byte(char c) {
    return kAsciiWordByte[static_cast<unsigned char>(c)];
}

bool is_xid_start(char32_t c);
bool is_xid_continue(char32_t c);

using xml::decode_utf8;

// True when `text` is one identifier token: XID_Start or `_`, then XID_Continue.
bool is_identifier(std::string_view text);
// True when every character of `text` is XID_Continue: it may follow the start of an
// identifier (true for the empty text).
bool continues_identifier(std::string_view text);

// What the reading layout asks of a word: a keyword after which an operand follows
// (`return`, `in`, `match`, `if`, `while`, `break`, `for`, `let`), `move`, `impl`, `fn`,
// `else`, and an upper-case initial.
enum WordMark : std::uint8_t {
    kOperandKeyword = 1,
    kMove = 2,
    kImpl = 4,
    kFn = 8,
    kElse = 16,
    kUpperInitial = 32,
};

// The WordMark bits of the identifier `text`.
std::uint8_t word_marks(std::string_view text);

// One of the characters that the compiler's lexer gives as a punctuation token:
// = < > ! ~ + - * / % ^ & | @ . , ; : # $ ? '
bool is_punct_char(char c);

// A token with every field given (aggregate initialisation would leave some implicit).
inline Token make_token(Token::Kind kind, std::string text, Spacing spacing = Spacing::Alone) {
    return Token{kind, std::move(text), spacing, Delimiter::None, {}};
}

// A group token of `delimiter` around `inner`.
inline Token make_group(Delimiter delimiter, std::vector<Token> inner) {
    return Token{Token::Kind::Group, {}, Spacing::Alone, delimiter, std::move(inner)};
}

}  // namespace kestrow::tokens
