// Source text laid out for people to read: indented by nesting, one item per line.
// Used by the command-line tool; the macros use TokenStream::render.
#pragma once

#include <string>

#include "tokens/token_stream.hpp"

namespace kestrow::tokens {

std::string render_layout(const TokenStream& stream);

}  // namespace kestrow::tokens
