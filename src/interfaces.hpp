// The interface descriptor statics emitted by generate_interfaces.
#pragma once

#include <vector>

#include "protocol.hpp"
#include "tokens/token_stream.hpp"

namespace kestrow::interfaces {

// The whole output of generate_interfaces.
tokens::TokenStream generate(const Protocol& protocol);
tokens::TokenStream generate_interface(const Interface& interface);
tokens::TokenStream build_messagedesc_list(const std::vector<Message>& messages);

}  // namespace kestrow::interfaces
