#include "server_gen.hpp"

namespace kestrow::server_gen {

// Not generated yet: an empty stream.
tokens::TokenStream generate_server_objects(const Protocol&) { return {}; }

}  // namespace kestrow::server_gen
