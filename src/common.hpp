// The pieces that client and server modules share: enums, opcode constants, message
// enums, and the bodies that decode received and encode sent messages.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "lib.hpp"
#include "protocol.hpp"
#include "tokens/template.hpp"
#include "tokens/token_stream.hpp"
#include "util.hpp"

namespace kestrow {

// True when the first character of `text` is numeric (an enum entry of that name gets a
// leading `_`). `text` is not empty.
bool starts_numeric(std::string_view text);

// An interface version as the generated code writes it, `«version»u32`.
tokens::TokenStream version_lit(std::uint32_t version);

// The comma before the next item of a comma-separated list: none before the first.
void separate(tokens::TokenStream& list);

// The object types of the sibling modules that one module names (`super::«iface»::«Type»`),
// each made, and checked, at its first use and copied from there at the next.
class SiblingTypes {
  public:
    tokens::TokenStream operator()(std::string_view iface);

  private:
    std::vector<std::pair<std::string_view, tokens::TokenStream>> made_;
};

// `(*siblings)(iface)`, or, without them, sibling_type(iface).
tokens::TokenStream sibling(SiblingTypes* siblings, std::string_view iface);

// A part of a generated item (a module's enums, bodies and methods, an enum's variants)
// written by `write` straight at its place when the item's template is filled, instead of
// being built apart and copied in. The model is validated before generating
// (validate.hpp), so a section does not fail.
template <class Write>
class Section final : public tokens::Writer {
  public:
    explicit Section(Write write) : Writer(0), write_(std::move(write)) {}
    void write(tokens::TokenStream& out) const override { write_(out); }

  private:
    Write write_;
};

// Each writes at the end of `out`; the forms without `out` return a stream of their own.
void generate_enums_for(const Interface& interface, tokens::TokenStream& out);
void gen_msg_constants(const std::vector<Message>& requests, const std::vector<Message>& events,
                       tokens::TokenStream& out);
// The message enum `name` (`Request` or `Event`); `variant_names`, when given, receives the
// identifier of each message's variant, in order, for the bodies below.
void gen_message_enum(std::string_view name, Side side, bool receiver,
                      const std::vector<Message>& messages, tokens::TokenStream& out,
                      std::vector<tokens::TokenStream>* variant_names = nullptr,
                      SiblingTypes* siblings = nullptr);
// `variants`: the message enum's variant identifiers (made by gen_message_enum)
// of the messages that the body matches; without them each arm makes its own.
void gen_parse_body(const Interface& interface, Side side, tokens::TokenStream& out,
                    const std::vector<tokens::TokenStream>* variants = nullptr,
                    SiblingTypes* siblings = nullptr);
void gen_write_body(const Interface& interface, Side side, tokens::TokenStream& out,
                    const std::vector<tokens::TokenStream>* variants = nullptr,
                    SiblingTypes* siblings = nullptr);
tokens::TokenStream generate_enums_for(const Interface& interface);
tokens::TokenStream gen_msg_constants(const std::vector<Message>& requests,
                                      const std::vector<Message>& events);
tokens::TokenStream gen_message_enum(std::string_view name, Side side, bool receiver,
                                     const std::vector<Message>& messages);
tokens::TokenStream gen_parse_body(const Interface& interface, Side side);
tokens::TokenStream gen_write_body(const Interface& interface, Side side);

}  // namespace kestrow
