// A token stream in the shape of the Rust compiler's proc_macro::TokenStream:
// identifiers, punctuation with spacing, literals (held as their source text) and
// delimited groups. `render` gives source text that rustc lexes back into exactly
// these tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::tokens {

enum class Delimiter { Parenthesis, Brace, Bracket, None };

// Joint: the punctuation is immediately followed by the next punctuation character
// (`::`, `=>`, the `'` of a lifetime); Alone: it is not.
enum class Spacing { Alone, Joint };

class TokenStream;

struct Token {
    enum class Kind { Ident, Punct, Literal, Group };
    Kind kind;
    // Ident: the identifier; Punct: the single character; Literal: the source text.
    std::string text;
    Spacing spacing = Spacing::Alone;       // Punct only
    Delimiter delimiter = Delimiter::None;  // Group only
    std::vector<Token> inner;               // Group only
};

class TokenStream {
  public:
    TokenStream() = default;

    // An identifier with the call-site span. Fails with "`{text}` is not a valid identifier"
    // unless `text` is one by the compiler's rules (XID_Start or `_`, then XID_Continue).
    TokenStream& ident(std::string_view text);
    // One punctuation character.
    TokenStream& punct(char c, Spacing spacing = Spacing::Alone);
    // Several punctuation characters as one operator: every one but the last is Joint
    // (`::`, `->`, `=>`, `==`, `&&`, `>>`, `..`).
    TokenStream& puncts(std::string_view ops);
    // A lifetime, named without its apostrophe: lifetime("a") is `'a`.
    TokenStream& lifetime(std::string_view name);
    TokenStream& int_unsuffixed(std::uint64_t value);
    // suffix: "u16", "u32", "i32", ...
    TokenStream& int_suffixed(std::uint64_t value, std::string_view suffix);
    TokenStream& int_suffixed(std::int64_t value, std::string_view suffix);
    // The narrower overloads keep calls such as int_suffixed(3, "u32") unambiguous.
    TokenStream& int_suffixed(std::uint32_t value, std::string_view suffix);
    TokenStream& int_suffixed(std::int32_t value, std::string_view suffix);
    // An ordinary string literal whose value is `value` (UTF-8).
    TokenStream& string_lit(std::string_view value);
    // A raw string literal r"…" (with as many # as `value` needs).
    TokenStream& raw_string_lit(std::string_view value);
    // A byte-string literal b"…" holding exactly `bytes`.
    TokenStream& byte_string_lit(std::string_view bytes);
    // A literal given as its source text, e.g. "256." or "1.5f64"; not checked.
    TokenStream& literal_source(std::string_view text);
    TokenStream& group(Delimiter delimiter, TokenStream inner);
    TokenStream& append(TokenStream other);
    TokenStream& append_token(Token token);

    bool empty() const { return tokens_.empty(); }
    const std::vector<Token>& tokens() const { return tokens_; }

    // Compact source text: tokens separated by one space unless the first is Joint.
    std::string render() const;

  private:
    std::vector<Token> tokens_;
};

// One-token streams, for template values.
TokenStream ident(std::string_view text);
TokenStream string_lit(std::string_view value);
TokenStream raw_string_lit(std::string_view value);
TokenStream byte_string_lit(std::string_view bytes);
TokenStream int_unsuffixed(std::uint64_t value);
TokenStream int_suffixed(std::uint64_t value, std::string_view suffix);
TokenStream literal_source(std::string_view text);

// `items` concatenated with `separator` (punctuation such as "," or "::") between
// neighbours; with `trailing`, also after the last item.
TokenStream join(std::vector<TokenStream> items, std::string_view separator, bool trailing = false);
// `items` concatenated.
TokenStream concat(std::vector<TokenStream> items);

}  // namespace kestrow::tokens
