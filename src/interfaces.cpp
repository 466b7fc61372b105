#include "interfaces.hpp"

namespace kestrow::interfaces {

// Not generated yet: an empty stream.
tokens::TokenStream generate(const Protocol&) { return {}; }

}  // namespace kestrow::interfaces
