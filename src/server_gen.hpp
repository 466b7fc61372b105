// The server modules emitted by generate_server_code.
#pragma once

#include "protocol.hpp"
#include "tokens/token_stream.hpp"

namespace kestrow::server_gen {

tokens::TokenStream generate_server_objects(const Protocol& protocol);
tokens::TokenStream generate_objects_for(const Interface& interface);
tokens::TokenStream gen_methods(const Interface& interface);

}  // namespace kestrow::server_gen
