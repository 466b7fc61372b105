// Naming and documentation helpers: protocol names to output identifiers, type
// paths and doc attributes.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "protocol.hpp"
#include "tokens/template.hpp"
#include "tokens/token_stream.hpp"

namespace kestrow {

bool is_keyword(std::string_view name);
// True for the keywords of Rust 2018 and later, strict and reserved.
bool is_rust_keyword(std::string_view name);
// Why protocol text cannot name a module (a Rust keyword, or `_`), for messages; empty
// when it can as far as keywords go.
std::string module_name_fault(std::string_view name);
// The identifier of an interface's module, for the interface named `name`. Fails when
// `name` cannot name a module, and as `tokens::ident` does.
tokens::TokenStream module_ident(std::string_view name);
bool is_camel_keyword(std::string_view name);
std::string snake_to_camel(std::string_view name);
tokens::TokenStream dotted_to_relname(std::string_view name);
// `parts` one after the other, in a scratch buffer from the token streams' pool (for
// texts that are only read, such as a doc text before it becomes a literal).
tokens::Text concatenated(std::initializer_list<std::string_view> parts);
// A doc attribute `#[doc = "…"]` whose text is `parts` (at most 3) joined with "\n\n" (every line
// trimmed, the lines joined with line feeds, the whole trimmed), or nothing when made
// without parts. Bound to a placeholder, it is written straight into the filled
// template's stream; the parts must live until then. Writing it cannot fail: every text
// of a protocol is valid UTF-8 by then (the parser keeps only valid runs of a body,
// repairs summaries and refuses names that are not), and the notes are ours.
class DocAttr final : public tokens::Writer {
  public:
    DocAttr() : Writer(0) {}
    DocAttr(std::initializer_list<std::string_view> parts);

    void write(tokens::TokenStream& out) const override;

  private:
    std::string_view parts_[3];
    std::size_t count_ = 0;
};

tokens::TokenStream to_doc_attr(std::string_view text);
tokens::TokenStream description_to_doc_attr(const Description& description);
// The doc attribute of an optional description; nothing without one.
DocAttr doc_attr(const std::optional<Description>& description);
// The doc attribute of a record that has a description and a summary: the description
// wins, the summary is the fallback.
DocAttr doc_attr(const std::optional<Description>& description,
                 const std::optional<std::string_view>& summary);
// The same as streams.
tokens::TokenStream doc_attr_of(const std::optional<Description>& description);
tokens::TokenStream doc_attr_of(const std::optional<Description>& description,
                                const std::optional<std::string_view>& summary);
// The doc attribute of a module's object type: the interface's description (or, without
// one, its name), then `note`.
DocAttr object_type_doc(const Interface& interface, std::string_view note);
// Shared by the generators of both sides:
// a snake_case name as identifier text, with one leading `_` when it is a keyword;
std::string escaped_name(std::string_view name);
// the same without a string of its own: the name itself, or, for a keyword, `_«name»`
// put together in `scratch`;
std::string_view escaped_text(std::string_view name, tokens::Text& scratch);
// `super::«iface»::«IfaceType»`, the object type of a sibling interface module;
tokens::TokenStream sibling_type(std::string_view iface);
// `text` with the ASCII letters a to z in upper case;
std::string ascii_upper(std::string_view text);
// the same appended to `out`;
void append_ascii_upper(std::string_view text, tokens::Text& out);
// `text` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// `«IFACE»_INTERFACE`, the name of an interface's descriptor static, which the
// descriptors define and the modules of both sides refer to.
tokens::TokenStream descriptor_static_name(std::string_view iface);

}  // namespace kestrow
