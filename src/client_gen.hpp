// The client modules emitted by generate_client_code.
#pragma once

#include "common.hpp"
#include "protocol.hpp"
#include "tokens/token_stream.hpp"

namespace kestrow::client_gen {

// Each writes at the end of `out`; the forms without `out` return a stream of their own.
void generate_client_objects(const Protocol& protocol, tokens::TokenStream& out);
void generate_objects_for(const Interface& interface, tokens::TokenStream& out);
// The methods of the module's object type, one per request.
void gen_methods(Module& module, tokens::TokenStream& out);
tokens::TokenStream generate_client_objects(const Protocol& protocol);
tokens::TokenStream generate_objects_for(const Interface& interface);

}  // namespace kestrow::client_gen
