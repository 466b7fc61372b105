// A token stream in the shape of the Rust compiler's proc_macro::TokenStream:
// identifiers, punctuation with spacing, literals and delimited groups.
//
// The stream is held as its compact source text, the very text that the macros hand to
// the compiler: tokens separated by one space unless the first is Joint punctuation,
// groups as their delimiters. Building a token appends its text; appending a stream
// appends its text in one copy. Besides the text the stream keeps only what joining
// needs at its two ends, a byte each: the class of its first token and of its last one
// (for punctuation, whether it is one of the characters that joining tells apart, and
// at the end whether it is Joint, pending the token that follows), so that the space
// between two streams is one look-up in a table. There is no per-token record, no
// nested vector and no tree to move.
//
// Why: generation is the hot path of every macro call, and the compiler lexes our text
// in about 9 ns per byte. A token tree with a heap record per token cost twice that
// before the compiler saw a byte; the text costs what the output costs. What the tree
// guaranteed is kept by the builders: identifiers are validated by the compiler's
// rules, literals are escaped so their values survive, and Joint spacing is kept only
// where the lexer gives it back, so the text lexes into exactly the tokens built.
// `tokens()` reads the text back with the template lexer into a tree, for tests; the
// macro path and the tool's layout never build one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokens/text_buffer.hpp"

namespace kestrow::tokens {

enum class Delimiter { Parenthesis, Brace, Bracket, None };

// Joint: the punctuation is immediately followed by the next punctuation character
// (`::`, `=>`, the `'` of a lifetime); Alone: it is not.
enum class Spacing { Alone, Joint };

// One token of a stream read back as a tree (TokenStream::tokens).
struct Token {
    enum class Kind { Ident, Punct, Literal, Group };
    Kind kind;
    // Ident: the identifier; Punct: the single character; Literal: the source text.
    std::string text;
    Spacing spacing = Spacing::Alone;       // Punct only
    Delimiter delimiter = Delimiter::None;  // Group only
    std::vector<Token> inner;               // Group only
};

class TokenStream;

// An identifier checked by `ident()`, holding its text by reference: the cheap form of a
// one-token value, written where it is used without a stream of its own. It must not
// outlive the text it was made from, so it is meant to be used in the expression that
// makes it (a template value, an append); wherever a stream is wanted it converts to
// one, which copies the text.
class Identifier {
  public:
    std::string_view text() const { return text_; }
    operator TokenStream() const;

  private:
    friend Identifier ident(std::string_view text);
    explicit Identifier(std::string_view text) : text_(text) {}

    std::string_view text_;
};

// What joining sees at the two ends of a stream (TokenStream's first_ and last_).
namespace edges {

// The first token of a stream as joining sees it, when the stream is appended:
// its class, and for punctuation whether it is one of the characters that decide
// whether a Joint punctuation before it stays Joint.
enum class First : std::uint8_t {
    None,
    Ident,
    Literal,
    Punct,
    Slash,
    Star,
    Apostrophe,
    Open,
    Close
};
// The last token of a stream as joining sees it: its class, and for punctuation that
// is Joint (pending the next token) whether it is `/` or `'`.
enum class Last : std::uint8_t {
    None,
    Ident,
    Literal,
    Punct,
    Open,
    Close,
    Joint,
    JointSlash,
    JointApostrophe
};
inline constexpr std::size_t kFirsts = 9;
inline constexpr std::size_t kLasts = 9;

// Whether a space separates a last token of class `last` from a first token `next`.
// None after an open delimiter and before a close one; and none after a Joint
// punctuation where the compiler's lexer would give the Joint back: directly before
// another punctuation character (but never `//` or `/*`, which open comments, nor
// before a lifetime's `'`), and for the `'` of a lifetime, directly before its
// identifier.
constexpr bool spaced(Last last, First next) {
    if (last == Last::None || last == Last::Open || next == First::Close) {
        return false;
    }
    switch (last) {
        case Last::Joint:
            return next != First::Punct && next != First::Slash && next != First::Star;
        case Last::JointSlash:
            return next != First::Punct;
        case Last::JointApostrophe:
            return next != First::Ident;
        default:
            return true;
    }
}
inline constexpr std::array<bool, kLasts* kFirsts> kSpaced = [] {
    std::array<bool, kLasts * kFirsts> table{};
    for (std::size_t last = 0; last < kLasts; ++last) {
        for (std::size_t next = 0; next < kFirsts; ++next) {
            table[last * kFirsts + next] =
                spaced(static_cast<Last>(last), static_cast<First>(next));
        }
    }
    return table;
}();

}  // namespace edges

class StringLitBuilder;

class TokenStream {
  public:
    TokenStream() = default;

    // An identifier with the call-site span. Fails with "`{text}` is not a valid identifier"
    // unless `text` is one by the compiler's rules (XID_Start or `_`, then XID_Continue).
    TokenStream& ident(std::string_view text);
    // One punctuation character.
    TokenStream& punct(char c, Spacing spacing = Spacing::Alone);
    // Several punctuation characters as one operator: every one but the last is Joint
    // (`::`, `->`, `=>`, `==`, `&&`, `>>`, `..`).
    TokenStream& puncts(std::string_view ops);
    // A lifetime, named without its apostrophe: lifetime("a") is `'a`.
    TokenStream& lifetime(std::string_view name);
    TokenStream& int_unsuffixed(std::uint64_t value);
    // suffix: "u16", "u32", "i32", ...
    TokenStream& int_suffixed(std::uint64_t value, std::string_view suffix);
    TokenStream& int_suffixed(std::int64_t value, std::string_view suffix);
    // The narrower overloads keep calls such as int_suffixed(3, "u32") unambiguous.
    TokenStream& int_suffixed(std::uint32_t value, std::string_view suffix);
    TokenStream& int_suffixed(std::int32_t value, std::string_view suffix);
    // An ordinary string literal whose value is `value` (UTF-8).
    TokenStream& string_lit(std::string_view value);
    // A raw string literal r"…" (with as many # as `value` needs).
    TokenStream& raw_string_lit(std::string_view value);
    // A byte-string literal b"…" holding exactly `bytes`.
    TokenStream& byte_string_lit(std::string_view bytes);
    // A literal given as its source text, e.g. "256." or "1.5f64"; not checked.
    TokenStream& literal_source(std::string_view text);
    TokenStream& group(Delimiter delimiter, const TokenStream& inner);
    // A group written in place: open, then its contents, then close with the same
    // delimiter (Delimiter::None writes nothing: its tokens stand in line).
    TokenStream& open(Delimiter delimiter);
    TokenStream& close(Delimiter delimiter);
    // Inlined always: a template's fill is mostly these appends.
    [[gnu::always_inline]] TokenStream& append(const TokenStream& other) {
        if (&other == this) {
            return append_copy();
        }
        if (other.first_ != First::None) {
            before(other.first_);
            text_.append(other.text_);
            after(other.last_);
        }
        return *this;
    }
    TokenStream& append(Identifier identifier) {
        word(First::Ident, Last::Ident, identifier.text());
        return *this;
    }
    // A token of a tree, as it stands (its texts are not checked).
    TokenStream& append_token(const Token& token);

    bool empty() const { return text_.empty(); }
    // Compact source text: tokens separated by one space unless the first is Joint.
    std::string_view text() const { return text_; }
    std::string render() const { return std::string(text()); }
    // The stream's text, taken out; the stream is left empty.
    std::string take_text();
    // Room for `bytes` more bytes of text.
    void reserve(std::size_t bytes) { text_.reserve(bytes); }

    // The stream read back into tokens: groups nested, spacing as the compiler's lexer
    // gives it (and the last token's pending Joint, as built).
    std::vector<Token> tokens() const;
    // Whether the last token is punctuation built Joint, pending the next token (which
    // the text cannot show).
    bool ends_joint() const { return last_ >= edges::Last::Joint; }

  private:
    friend class StringLitBuilder;

    // Appends a copy of the stream to itself.
    TokenStream& append_copy();
    // Appends `other`, whose text is also given as `padded`, after a space: in one copy
    // whether the space belongs between or not (for a template's pieces).
    friend class Template;
    void append_padded(const TokenStream& other, std::string_view padded) {
        if (other.first_ == First::None) {
            return;
        }
        bool space = false;
        if (last_ == Last::None) {
            first_ = other.first_;
        } else {
            space = edges::kSpaced[static_cast<std::size_t>(last_) * edges::kFirsts +
                                   static_cast<std::size_t>(other.first_)];
        }
        text_.append(padded.data() + !space, padded.size() - !space);
        last_ = other.last_;
    }

    using First = edges::First;
    using Last = edges::Last;

    static constexpr First first_of_punct(char c) {
        return c == '/'    ? First::Slash
               : c == '*'  ? First::Star
               : c == '\'' ? First::Apostrophe
                           : First::Punct;
    }
    static constexpr Last last_of_punct(char c, bool joint) {
        return !joint      ? Last::Punct
               : c == '/'  ? Last::JointSlash
               : c == '\'' ? Last::JointApostrophe
                           : Last::Joint;
    }

    // Writes the separator that belongs between the stream's last token and a first
    // token `next`, and records `next` as first when the stream is empty.
    void before(First next) {
        if (last_ == Last::None) {
            first_ = next;
        } else if (edges::kSpaced[static_cast<std::size_t>(last_) * edges::kFirsts +
                                  static_cast<std::size_t>(next)]) {
            text_.push_back(' ');
        }
    }
    void after(Last last) { last_ = last; }
    void punctuation(char c, bool joint) {
        before(first_of_punct(c));
        text_.push_back(c);
        after(last_of_punct(c, joint));
    }
    void word(First first, Last last, std::string_view text) {
        before(first);
        text_.append(text);
        after(last);
    }

    TextBuffer text_;
    First first_ = First::None;
    Last last_ = Last::None;
};

inline Identifier::operator TokenStream() const {
    TokenStream stream;
    stream.append(*this);
    return stream;
}

// The identifier `text`, checked as TokenStream::ident checks it (and failing with its
// message), borrowing `text`.
Identifier ident(std::string_view text);

// An ordinary string literal written at the end of a stream in pieces, for a long value
// that is put together from other texts (a doc attribute's): the literal's value is what
// the pieces add up to, each valid UTF-8. The escaped text is gathered in the builder's
// own buffer and copied to the stream a few hundred bytes at a time; the stream gets
// nothing else until finish() has closed the literal.
class StringLitBuilder {
  public:
    // Opens the literal at the end of `out`.
    explicit StringLitBuilder(TokenStream& out);
    StringLitBuilder(const StringLitBuilder&) = delete;
    StringLitBuilder& operator=(const StringLitBuilder&) = delete;

    // Adds `value` as it is. Fails on malformed UTF-8.
    void add(std::string_view value);
    // Adds the lines of `text` (split at line feeds), each without the Unicode white space
    // around it, in one pass. A line feed is held back until a line with text follows
    // it, so that an empty line is one more line feed between the lines around it, and
    // the line feeds before the literal's first line with text and after its last are
    // left out. A text's first line follows what was added before it without a line
    // feed of its own. Fails on malformed UTF-8. Returns where the text of its first line
    // with text begins in the stream's text (after the line feeds before it), or kNoLine.
    std::size_t add_lines(std::string_view text);
    static constexpr std::size_t kNoLine = static_cast<std::size_t>(-1);
    // Adds `count` line feeds as add_lines adds those of empty lines: held back until a
    // line with text follows, and left out before the literal's first one.
    void add_line_feeds(std::size_t count) {
        if (written_) {
            line_feeds_ += count;
        }
    }
    // Closes the literal.
    void finish();

  private:
    static constexpr std::size_t kBuffer = 256;
    // Room kept for a block of 16 plain bytes copied whole, the rest of the block before it and the
    // longest escape, `\u{10ffff}`.
    static constexpr std::size_t kSlack = 48;

    // Copies the run of plain bytes (printable ASCII but `"` and `\`) of `data`, which
    // has `size` bytes, from `pos` on, and returns the run's end.
    std::size_t copy_plain_run(const char* data, std::size_t pos, std::size_t size);
    // Writes the character at `pos` of `text`, which is not plain (escaped, or as it is
    // when it may stand in a literal), tells whether it is white space and returns its
    // length. Room for it must have been made.
    std::size_t escape_char(std::string_view text, std::size_t pos, bool& white);
    void make_room(std::size_t bytes) {
        if (used_ + bytes > kBuffer) {
            flush();
        }
    }
    void flush();
    // Writes the line feeds held back, if a line with text was written before them.
    void write_held_line_feeds();
    // A place in the literal's text as an offset in the stream's text, buffer included.
    std::size_t mark() const { return out_.text_.size() + used_; }
    char at(std::size_t mark) const;
    // Drops the literal's text from `mark` on.
    void truncate(std::size_t mark) {
        const std::size_t flushed = out_.text_.size();
        if (mark >= flushed) {
            used_ = mark - flushed;
        } else {
            out_.text_.truncate(mark);
            used_ = 0;
        }
    }

    TokenStream& out_;
    std::size_t used_ = 0;
    std::size_t begin_ = 0;  // where the value's text begins in the stream's text
    // add_lines: whether a line with text was written, and the line feeds held back.
    bool written_ = false;
    std::size_t line_feeds_ = 0;
    char buffer_[kBuffer];
};

// One-token streams, for template values.
TokenStream string_lit(std::string_view value);
TokenStream raw_string_lit(std::string_view value);
TokenStream byte_string_lit(std::string_view bytes);
TokenStream int_unsuffixed(std::uint64_t value);
TokenStream int_suffixed(std::uint64_t value, std::string_view suffix);
TokenStream literal_source(std::string_view text);

// `items` concatenated with `separator` (punctuation such as "," or "::") between
// neighbours; with `trailing`, also after the last item.
TokenStream join(const std::vector<TokenStream>& items, std::string_view separator,
                 bool trailing = false);
// `items` concatenated.
TokenStream concat(const std::vector<TokenStream>& items);

}  // namespace kestrow::tokens
