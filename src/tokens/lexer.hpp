// Source text read into a token tree the way the compiler's lexer reads it: templates
// when they are built, and streams read back for the layout and for tests.
#pragma once

#include <string_view>
#include <vector>

#include "tokens/token_stream.hpp"

namespace kestrow::tokens {

// The tokens of `source`, groups nested. A punctuation character is Joint when another
// one (not `'`) follows it directly. With `placeholders`, `#name` is one Ident token
// whose text starts with '#'. Fails with "template, line N: …" on an unbalanced
// delimiter, an unterminated literal or comment, or a character that is no token.
std::vector<Token> lex(std::string_view source, bool placeholders);

}  // namespace kestrow::tokens
