// Rust-syntax templates with `#name` placeholders, in the manner of the `quote!` macro.
//
//     static const Template tpl(R"rs(
//         pub const #name: u32 = #value;
//     )rs");
//     TokenStream out = tpl({{"name", ident("FOO")}, {"value", int_suffixed(3, "u32")}});
//     tpl(out, {...});  // the same, written at the end of `out`
//
// The template text is lexed once, when the Template is built; its delimiters must
// balance. A placeholder is `#` directly followed by an identifier; `#[` and `#!` stay
// punctuation, so attributes are written as they are. Each placeholder is replaced by
// the whole stream given for it (which may be empty). A placeholder without a value,
// or a value that names no placeholder, is a programming error and fails.
//
// Built, the template is its text between placeholders, each piece a finished stream
// (compact text, group delimiters included); filling appends piece, value, piece, ...,
// so a fill costs a few bulk copies whatever the template's length.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tokens/token_stream.hpp"

namespace kestrow::tokens {

// One placeholder's value.
struct Binding {
    std::string_view name;
    TokenStream value;
};

class Template {
  public:
    explicit Template(std::string_view source);

    TokenStream operator()(std::initializer_list<Binding> values) const;
    // The filled template written at the end of `out`.
    void operator()(TokenStream& out, std::initializer_list<Binding> values) const;

    // The lexed template as it stands, placeholders included (for tests).
    std::vector<Token> tokens() const;

  private:
    struct Piece {
        TokenStream text;      // what precedes the placeholder
        std::size_t slot = 0;  // the placeholder that follows it, in names_ (not after the last)
    };

    static constexpr std::size_t kMaxValues = 32;
    // Points each of names_ at its value in `slots`; fails on a value given twice, a
    // placeholder without a value and a value that names no placeholder.
    void resolve(std::initializer_list<Binding> values, const TokenStream** slots) const;

    std::string source_;
    std::vector<Piece> pieces_;
    std::vector<std::string> names_;  // the placeholders' names, by first use
    std::size_t size_ = 0;            // bytes of text of all pieces
};

}  // namespace kestrow::tokens
