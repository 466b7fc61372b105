// The server modules emitted by generate_server_code.
#pragma once

#include "common.hpp"
#include "protocol.hpp"
#include "tokens/token_stream.hpp"

namespace kestrow::server_gen {

// Each writes at the end of `out`; the forms without `out` return a stream of their own.
void generate_server_objects(const Protocol& protocol, tokens::TokenStream& out);
void generate_objects_for(const Interface& interface, tokens::TokenStream& out);
// The methods of the module's object type, one per event.
void gen_methods(Module& module, tokens::TokenStream& out);
tokens::TokenStream generate_server_objects(const Protocol& protocol);
tokens::TokenStream generate_objects_for(const Interface& interface);

}  // namespace kestrow::server_gen
