// The pieces that client and server modules share: enums, opcode constants, message
// enums, and the bodies that decode received and encode sent messages.
#pragma once

#include <string_view>
#include <vector>

#include "lib.hpp"
#include "protocol.hpp"
#include "tokens/token_stream.hpp"

namespace kestrow {

// True when the first character of `text` is numeric (an enum entry of that name gets a
// leading `_`). `text` is not empty.
bool starts_numeric(std::string_view text);

// Each writes at the end of `out`; the forms without `out` return a stream of their own.
void generate_enums_for(const Interface& interface, tokens::TokenStream& out);
void gen_msg_constants(const std::vector<Message>& requests, const std::vector<Message>& events,
                       tokens::TokenStream& out);
tokens::TokenStream generate_enums_for(const Interface& interface);
tokens::TokenStream gen_msg_constants(const std::vector<Message>& requests,
                                      const std::vector<Message>& events);
tokens::TokenStream gen_message_enum(std::string_view name, Side side, bool receiver,
                                     const std::vector<Message>& messages);
tokens::TokenStream gen_parse_body(const Interface& interface, Side side);
tokens::TokenStream gen_write_body(const Interface& interface, Side side);

}  // namespace kestrow
