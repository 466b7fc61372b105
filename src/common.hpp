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

// What the pieces of one generated module share, made once for all of them (protobuf's
// Context): the interface and the side, the variant identifiers of its messages (which
// the message enums declare and the bodies and methods name again), and the object types
// of the sibling modules it names (`super::«iface»::«Type»`), each made at its first use
// and copied from there at the next.
class Module {
  public:
    Module(const Interface& interface, Side side);

    const Interface& interface;
    const Side side;

    // The variants of the requests, or of the events, in order.
    const std::vector<tokens::TokenStream>& variants(bool requests) const {
        return requests ? request_variants_ : event_variants_;
    }
    tokens::TokenStream sibling(std::string_view iface);

  private:
    std::vector<tokens::TokenStream> request_variants_, event_variants_;
    std::vector<std::pair<std::string_view, tokens::TokenStream>> siblings_;
};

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

// Each writes at the end of `out`.
void generate_enums_for(const Interface& interface, tokens::TokenStream& out);
void gen_msg_constants(const std::vector<Message>& requests, const std::vector<Message>& events,
                       tokens::TokenStream& out);
// The module's `Request` enum, or its `Event` enum.
void gen_message_enum(Module& module, bool requests, tokens::TokenStream& out);
// The decoding of the messages that the module's side receives, and the encoding of those
// it sends.
void gen_parse_body(Module& module, tokens::TokenStream& out);
void gen_write_body(Module& module, tokens::TokenStream& out);

}  // namespace kestrow
