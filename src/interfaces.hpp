// The interface descriptor statics emitted by generate_interfaces.
#pragma once

#include <vector>

#include "protocol.hpp"
#include "tokens/token_stream.hpp"

namespace kestrow::interfaces {

// The whole output of generate_interfaces, and one interface's part of it. Each writes
// at the end of `out`; the forms without `out` return a stream of their own.
void generate(const Protocol& protocol, tokens::TokenStream& out);
void generate_interface(const Interface& interface, tokens::TokenStream& out);
tokens::TokenStream generate(const Protocol& protocol);
tokens::TokenStream generate_interface(const Interface& interface);
tokens::TokenStream build_messagedesc_list(const std::vector<Message>& messages);

}  // namespace kestrow::interfaces
