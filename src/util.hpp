// Naming and documentation helpers: protocol names to output identifiers, type
// paths and doc attributes.
#pragma once

#include <string>
#include <string_view>

#include "protocol.hpp"
#include "tokens/token_stream.hpp"

namespace kestrow {

bool is_keyword(std::string_view name);
bool is_camel_keyword(std::string_view name);
std::string snake_to_camel(std::string_view name);
tokens::TokenStream dotted_to_relname(std::string_view name);
tokens::TokenStream to_doc_attr(std::string_view text);
tokens::TokenStream description_to_doc_attr(const Description& description);

}  // namespace kestrow
