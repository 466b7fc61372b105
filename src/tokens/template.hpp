// Rust-syntax templates with `#name` placeholders, in the manner of the `quote!` macro.
//
//     static const Template tpl(R"rs(
//         pub const #name: u32 = #value;
//     )rs");
//     TokenStream out = tpl({{"name", ident("FOO")}, {"value", int_suffixed(3, "u32")}});
//
// The template text is lexed once, when the Template is built; its delimiters must
// balance. A placeholder is `#` directly followed by an identifier; `#[` and `#!` stay
// punctuation, so attributes are written as they are. Each placeholder is replaced by
// the whole stream given for it (which may be empty). A placeholder without a value,
// or a value that names no placeholder, is a programming error and fails.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "tokens/token_stream.hpp"

namespace kestrow::tokens {

// One placeholder's value. The stream is moved out when the template is filled, so
// values are never copied (initializer_list elements are const, hence `mutable`).
struct Binding {
    std::string_view name;
    mutable TokenStream value;
};

class Template {
  public:
    explicit Template(std::string_view source);

    TokenStream operator()(std::initializer_list<Binding> values) const;

    // The lexed template as it stands, placeholders included (for tests).
    const std::vector<Token>& tokens() const { return tokens_; }

  private:
    std::vector<Token> tokens_;  // placeholders are Ident tokens whose text starts with '#'
};

}  // namespace kestrow::tokens
