// The C-ABI tables (wl_interface, wl_message) emitted beside the descriptor statics.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"
#include "tokens/token_stream.hpp"

namespace kestrow::c_interfaces {

tokens::TokenStream generate_interfaces_prefix(const Protocol& protocol);
// Writes at the end of `out`; the form without `out` returns a stream of its own.
void generate_interface(const Interface& interface, tokens::TokenStream& out);
tokens::TokenStream generate_interface(const Interface& interface);
tokens::TokenStream gen_messages(const Interface& interface, const std::vector<Message>& messages,
                                 std::string_view dir);
std::string message_signature(const Message& message);
tokens::TokenStream null_terminated_byte_string_literal(std::string_view text);
// `«iface»_interface`, the name of an interface's wl_interface static.
tokens::TokenStream c_interface_name(std::string_view iface);

}  // namespace kestrow::c_interfaces
