// Protocol names as identifiers and paths, and doc attributes written into the stream.
#include "util.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

#include "error.hpp"
#include "tokens/lexical.hpp"
#include "tokens/template.hpp"
#include "xml/utf8.hpp"

namespace kestrow {

namespace {

// The keywords of Rust 2018 and later, strict and reserved.
constexpr std::array<std::string_view, 51> kRustKeywords = {
    "as",    "async",  "await",    "break",   "const",   "continue", "crate", "dyn",    "else",
    "enum",  "extern", "false",    "fn",      "for",     "if",       "impl",  "in",     "let",
    "loop",  "match",  "mod",      "move",    "mut",     "pub",      "ref",   "return", "self",
    "Self",  "static", "struct",   "super",   "trait",   "true",     "type",  "unsafe", "use",
    "where", "while",  "abstract", "become",  "box",     "do",       "final", "macro",  "override",
    "priv",  "try",    "typeof",   "unsized", "virtual", "yield",
};

// Escaped too, besides the keywords: words that earlier Rust reserved, and the two names
// the generated code uses for itself.
constexpr std::array<std::string_view, 7> kAlsoEscaped = {
    "alignof", "offsetof", "proc", "pure", "sizeof", "__handler", "__object",
};

// Escaped with a leading underscore wherever a snake_case name becomes an identifier.
constexpr auto kKeywords = [] {
    std::array<std::string_view, kRustKeywords.size() + kAlsoEscaped.size()> words{};
    std::copy(kAlsoEscaped.begin(), kAlsoEscaped.end(),
              std::copy(kRustKeywords.begin(), kRustKeywords.end(), words.begin()));
    return words;
}();

// A table of words with a filter in front: 2048 bits keyed by a word's length and its
// first and last bytes. Most names miss the filter, and only a name that passes it is
// compared with the words.
template <std::size_t N>
class WordSet {
  public:
    constexpr explicit WordSet(const std::array<std::string_view, N>& words) : words_(words) {
        for (std::string_view word : words) {
            const std::size_t k = key(word);
            filter_[k / 64] |= std::uint64_t{1} << (k % 64);
        }
    }
    bool contains(std::string_view name) const {
        if (name.empty()) {
            return false;
        }
        const std::size_t k = key(name);
        return (filter_[k / 64] >> (k % 64) & 1) != 0 &&
               std::find(words_.begin(), words_.end(), name) != words_.end();
    }

  private:
    static constexpr std::size_t key(std::string_view word) {
        return (word.size() * 131 + static_cast<unsigned char>(word.front()) * 17 +
                static_cast<unsigned char>(word.back())) %
               2048;
    }

    std::array<std::string_view, N> words_;
    std::uint64_t filter_[32] = {};
};

constexpr WordSet kKeywordSet(kKeywords);
constexpr WordSet kRustKeywordSet(kRustKeywords);

bool ascii_space(unsigned char c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

// Length in bytes of the white-space character at `pos`, or 0.
std::size_t space_at(std::string_view text, std::size_t pos) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
        return ascii_space(static_cast<unsigned char>(text[pos])) ? 1 : 0;
    }
    std::size_t length = 0;
    char32_t c = tokens::decode_utf8(text, pos, length);
    return length != 0 && xml::is_unicode_whitespace(c) ? length : 0;
}

// Length in bytes of the white-space character that ends `text`, or 0.
std::size_t trailing_space(std::string_view text) {
    if (!text.empty() && static_cast<unsigned char>(text.back()) < 0x80) {
        return ascii_space(static_cast<unsigned char>(text.back())) ? 1 : 0;
    }
    for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
        if (space_at(text, text.size() - len) == len) {
            return len;
        }
    }
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = text.empty() ? 0 : space_at(text, 0)) {
        text.remove_prefix(n);
    }
    while (std::size_t n = trailing_space(text)) {
        text.remove_suffix(n);
    }
    return text;
}

bool is_keyword(std::string_view name) {
    return kKeywordSet.contains(name);
}

bool is_rust_keyword(std::string_view name) {
    return kRustKeywordSet.contains(name);
}

std::string module_name_fault(std::string_view name) {
    if (name.size() == 1 && name[0] == '_') {
        return "`_` is no name";
    }
    return is_rust_keyword(name) ? "`" + std::string(name) + "` is a Rust keyword" : std::string();
}

tokens::TokenStream module_ident(std::string_view name) {
    if (std::string fault = module_name_fault(name); !fault.empty()) {
        fail("Interface name \"" + std::string(name) + "\" cannot name a module: " + fault +
             "; rename the interface");
    }
    return tokens::ident(name);
}

bool is_camel_keyword(std::string_view name) {
    return name == "Self";
}

namespace {

// Puts the ASCII letters a to z of `text` from `from` on in upper case.
template <class String>
void to_ascii_upper(String& text, std::size_t from = 0) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') {
            text[i] = static_cast<char>(text[i] - 'a' + 'A');
        }
    }
}

// Appends `name` in CamelCase: each part between underscores with its first letter in
// upper case, the underscores left out, and a leading `_` when that is a keyword.
template <class String>
void append_camel(std::string_view name, String& out) {
    const std::size_t start = out.size();
    out.resize(start + name.size());
    char* const first = out.data() + start;
    char* p = first;
    bool start_of_part = true;
    for (char c : name) {
        if (c == '_') {
            start_of_part = true;
            continue;
        }
        *p++ = start_of_part && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        start_of_part = false;
    }
    const std::size_t length = static_cast<std::size_t>(p - first);
    out.resize(start + length);
    if (is_camel_keyword(std::string_view(out).substr(start))) {
        out.insert(start, 1, '_');
    }
}

}  // namespace

std::string snake_to_camel(std::string_view name) {
    std::string out;
    append_camel(name, out);
    return out;
}

tokens::TokenStream dotted_to_relname(std::string_view name) {
    std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
        tokens::Text camel;  // a scratch buffer from the token streams' pool
        append_camel(name, camel);
        return tokens::ident(camel);
    }
    std::string_view module = name.substr(0, dot);
    std::string_view enum_name = name.substr(dot + 1);
    if (enum_name.find('.') != std::string_view::npos) {
        fail("Attribute enum=\"" + std::string(name) +
             "\" has more than one dot: write `enum` or `interface.enum`");
    }
    if (std::string fault = module_name_fault(module); !fault.empty()) {
        fail("Attribute enum=\"" + std::string(name) + "\" cannot name a module: " + fault +
             "; write `interface.enum`");
    }
    static const tokens::Template tpl(R"rs( super::#module::#Enum )rs");
    tokens::Text camel;  // a scratch buffer from the token streams' pool
    append_camel(enum_name, camel);
    return tpl({{"module", tokens::ident(module)}, {"Enum", tokens::ident(camel)}});
}

tokens::Text concatenated(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view part : parts) {
        size += part.size();
    }
    tokens::Text text;
    text.reserve(size);
    for (std::string_view part : parts) {
        text += part;
    }
    return text;
}

DocAttr::DocAttr(std::initializer_list<std::string_view> parts) : Writer(12) {
    if (parts.size() > std::size(parts_)) {
        fail("a doc text has at most 3 parts");
    }
    for (std::string_view part : parts) {
        parts_[count_++] = part;
        size += part.size();
    }
}

void DocAttr::write(tokens::TokenStream& out) const {
    if (count_ == 0) {
        return;
    }
    // `#[doc = "…"]`: the tokens before the literal made once, the literal written into
    // `out` as the parts are read (joined with "\n\n", every line trimmed, the lines
    // joined with line feeds, the whole trimmed), then the bracket closed.
    static const tokens::TokenStream opening = [] {
        tokens::TokenStream s;
        s.punct('#').open(tokens::Delimiter::Bracket).ident("doc").punct('=');
        return s;
    }();
    out.reserve(size);
    out.append(opening);
    tokens::StringLitBuilder literal(out);
    for (std::size_t i = 0; i < count_; ++i) {
        if (i > 0) {
            literal.add_line_feeds(2);  // the parts are joined with "\n\n"
        }
        literal.add_lines(parts_[i]);
    }
    literal.finish();
    out.close(tokens::Delimiter::Bracket);
}

namespace {

tokens::TokenStream written(const DocAttr& doc) {
    tokens::TokenStream out;
    doc.write(out);
    return out;
}

}  // namespace

tokens::TokenStream to_doc_attr(std::string_view text) {
    return written(DocAttr({text}));
}

DocAttr doc_attr(const std::optional<Description>& description) {
    return description ? DocAttr({description->summary, description->body}) : DocAttr();
}

DocAttr doc_attr(const std::optional<Description>& description,
                 const std::optional<std::string_view>& summary) {
    if (description) {
        return doc_attr(description);
    }
    return summary ? DocAttr({*summary}) : DocAttr();
}

tokens::TokenStream description_to_doc_attr(const Description& description) {
    return written(DocAttr({description.summary, description.body}));
}

tokens::TokenStream doc_attr_of(const std::optional<Description>& description) {
    return written(doc_attr(description));
}

tokens::TokenStream doc_attr_of(const std::optional<Description>& description,
                                const std::optional<std::string_view>& summary) {
    return written(doc_attr(description, summary));
}

DocAttr object_type_doc(const Interface& interface, std::string_view note) {
    if (interface.description) {
        return DocAttr({interface.description->summary, interface.description->body, note});
    }
    return DocAttr({interface.name, note});
}

std::string escaped_name(std::string_view name) {
    return is_keyword(name) ? "_" + std::string(name) : std::string(name);
}

std::string_view escaped_text(std::string_view name, tokens::Text& scratch) {
    if (!is_keyword(name)) {
        return name;
    }
    scratch = "_";
    scratch += name;
    return scratch;
}

tokens::TokenStream sibling_type(std::string_view iface) {
    if (std::string fault = module_name_fault(iface); !fault.empty()) {
        fail("Attribute interface=\"" + std::string(iface) + "\" cannot name a module: " + fault +
             "; name an interface");
    }
    static const tokens::Template tpl(R"rs( super::#iface::#IfaceType )rs");
    tokens::Text camel;  // a scratch buffer from the token streams' pool
    append_camel(iface, camel);
    return tpl({{"iface", tokens::ident(iface)}, {"IfaceType", tokens::ident(camel)}});
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    to_ascii_upper(out);
    return out;
}

void append_ascii_upper(std::string_view text, tokens::Text& out) {
    const std::size_t start = out.size();
    out += text;
    to_ascii_upper(out, start);
}

tokens::TokenStream descriptor_static_name(std::string_view iface) {
    tokens::Text name;  // from the token streams' pool
    append_ascii_upper(iface, name);
    name += "_INTERFACE";
    return tokens::ident(name);
}

}  // namespace kestrow
