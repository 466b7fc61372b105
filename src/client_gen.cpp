#include "client_gen.hpp"

namespace kestrow::client_gen {

// Not generated yet: an empty stream.
tokens::TokenStream generate_client_objects(const Protocol&) { return {}; }

}  // namespace kestrow::client_gen
