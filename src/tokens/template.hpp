// Rust-syntax templates with `#name` placeholders, in the manner of the `quote!` macro.
//
//     static const Template tpl(R"rs(
//         pub const #name: u32 = #value;
//     )rs");
//     TokenStream out = tpl({{"name", ident("FOO")}, {"value", int_suffixed(3, "u32")}});
//     tpl(out, {...});  // the same, written at the end of `out`
//
// The template text is lexed once, when the Template is built; its delimiters must
// balance. A placeholder is `#` directly followed by an identifier; `#[` and `#!` stay
// punctuation, so attributes are written as they are. Each placeholder is replaced by
// the whole stream given for it (which may be empty). A placeholder without a value,
// or a value that names no placeholder, is a programming error and fails.
//
// Built, the template is its text between placeholders, each piece a finished stream
// (compact text, group delimiters included); filling appends piece, value, piece, ...,
// so a fill costs a few bulk copies whatever the template's length.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tokens/token_stream.hpp"

namespace kestrow::tokens {

// A value that is written straight at its place in the output when the template is
// filled, instead of being built as a stream of its own and copied: `write(out)` appends
// it to `out`, about `size` bytes (room is made for them first). It runs during the fill,
// after every other value has been made, and the writers of one fill in the order of
// their placeholders.
class Writer {
  public:
    explicit Writer(std::size_t size) : size(size) {}
    virtual void write(TokenStream& out) const = 0;

    std::size_t size;

  protected:
    ~Writer() = default;
};

// A placeholder's name as a value gives it, with its first eight bytes read as one
// number (zero past its end), so that a fill matches a name in a compare or two. For a
// literal, which is what values name, the compiler works the number out.
struct Name {
    [[gnu::always_inline]] Name(const char* text) : Name(std::string_view(text)) {}
    [[gnu::always_inline]] Name(std::string_view text) : text(text) {
        if (!text.empty()) {
            std::memcpy(&head, text.data(), text.size() < 8 ? text.size() : 8);
        }
    }

    std::string_view text;
    std::uint64_t head = 0;
};

// One placeholder's value: a stream (taken over when it is a temporary, else read where
// it stands when the template is filled, so it must outlive the fill), an identifier
// from `ident()`, or (`{"name", {}, writer}`) a writer.
class Binding {
  public:
    Binding(Name name, TokenStream&& value) : name_(name), kind_(Kind::Owned) {
        new (&owned_) TokenStream(std::move(value));
        size_ = owned_.text().size();
    }
    Binding(Name name, const TokenStream& value)
        : name_(name), kind_(Kind::Borrowed), size_(value.text().size()), stream_(&value) {}
    Binding(Name name, Identifier value)
        : name_(name), kind_(Kind::Ident), size_(value.text().size()), ident_(value) {}
    // `{"name", {}, writer}`: the writer is held by reference, and must outlive the fill.
    Binding(Name name, TokenStream&&, const Writer& writer)
        : name_(name), kind_(Kind::Writer), size_(writer.size), writer_(&writer) {}
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
    ~Binding() {
        if (kind_ == Kind::Owned) {
            owned_.~TokenStream();
        }
    }

    std::string_view name() const { return name_.text; }

  private:
    friend class Template;
    enum class Kind : std::uint8_t { Owned, Borrowed, Ident, Writer };

    Name name_;
    Kind kind_;
    std::size_t size_;  // bytes of text, about (a writer's size)
    union {
        TokenStream owned_;
        const TokenStream* stream_;
        Identifier ident_;
        const Writer* writer_;
    };
};

class Template {
  public:
    explicit Template(std::string_view source);

    TokenStream operator()(std::initializer_list<Binding> values) const;
    // The filled template written at the end of `out`.
    void operator()(TokenStream& out, std::initializer_list<Binding> values) const;

    // The lexed template as it stands, placeholders included (for tests).
    std::vector<Token> tokens() const;

  private:
    struct Piece {
        TokenStream text;      // what precedes the placeholder
        std::string padded;    // its text after a space
        std::size_t slot = 0;  // the placeholder that follows it, in names_ (not after the last)
    };

    static constexpr std::size_t kMaxValues = 32;
    // Points each of names_ at its value in `slots`; fails on a value given twice, a
    // placeholder without a value and a value that names no placeholder.
    void resolve(std::initializer_list<Binding> values, const Binding** slots) const;

    std::string source_;
    std::vector<Piece> pieces_;
    // Whether `name` is the name of placeholder `k`.
    bool names(const Name& name, std::size_t k) const {
        const std::string& own = names_[k];
        return name.head == heads_[k] && name.text.size() == own.size() &&
               (own.size() <= 8 ||
                std::memcmp(name.text.data() + 8, own.data() + 8, own.size() - 8) == 0);
    }
    // Fills a stream of its own and appends that: for a value that is `out` itself.
    void fill_apart(TokenStream& out, std::initializer_list<Binding> values) const;

    std::vector<std::string> names_;    // the placeholders' names, by first use
    std::vector<std::uint64_t> heads_;  // and their Name::head
    std::size_t size_ = 0;              // bytes of text of all pieces
};

}  // namespace kestrow::tokens
