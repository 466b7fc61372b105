// A token stream in the shape of the Rust compiler's proc_macro::TokenStream:
// identifiers, punctuation with spacing, literals and delimited groups.
//
// The stream is held as its compact source text, the very text that the macros hand to
// the compiler: tokens separated by one space unless the first is Joint punctuation,
// groups as their delimiters. Building a token appends its text; appending a stream
// appends its text in one copy. Besides the text the stream keeps only what joining
// needs at its two ends: the class of its first token and of its last one (with the
// character of a Joint punctuation, whose spacing is settled by the token that
// follows it). There is no per-token record, no nested vector and no tree to move.
//
// Why: generation is the hot path of every macro call, and the compiler lexes our text
// in about 9 ns per byte. A token tree with a heap record per token cost twice that
// before the compiler saw a byte; the text costs what the output costs. What the tree
// guaranteed is kept by the builders: identifiers are validated by the compiler's
// rules, literals are escaped so their values survive, and Joint spacing is kept only
// where the lexer gives it back, so the text lexes into exactly the tokens built.
// `tokens()` reads the text back with the template lexer into a tree, for the layout of
// the command-line tool and for tests; the macro path never builds one.
#pragma once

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
    // What the reading layout asks of a word, marked when the lexer makes the token:
    // a keyword after which an operand follows (`return`, `in`, `match`, `if`, `while`,
    // `break`, `for`, `let`), `move`, `impl`, `fn`, `else`, and an upper-case initial.
    enum Mark : std::uint8_t {
        kOperandKeyword = 1,
        kMove = 2,
        kImpl = 4,
        kFn = 8,
        kElse = 16,
        kUpperInitial = 32,
    };
    Kind kind;
    // Ident: the identifier; Punct: the single character; Literal: the source text.
    std::string text;
    Spacing spacing = Spacing::Alone;       // Punct only
    Delimiter delimiter = Delimiter::None;  // Group only
    std::vector<Token> inner;               // Group only
    std::uint8_t marks = 0;                 // Ident only: Mark bits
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
        if (other.first_ != Edge::None) {
            before(other.first_, other.first_char_);
            text_ += other.text_;
            after(other.last_, other.last_char_, other.last_joint_);
        }
        return *this;
    }
    TokenStream& append(Identifier identifier) {
        word(Edge::Ident, identifier.text());
        return *this;
    }
    // A token of a tree, as it stands (its texts are not checked).
    TokenStream& append_token(const Token& token);

    bool empty() const { return text_.empty(); }
    // Compact source text: tokens separated by one space unless the first is Joint.
    std::string_view text() const { return text_; }
    std::string render() const { return std::string(text_); }
    // The stream's text, taken out; the stream is left empty.
    std::string take_text();
    // Room for `bytes` more bytes of text.
    void reserve(std::size_t bytes);

    // The stream read back into tokens: groups nested, spacing as the compiler's lexer
    // gives it (and the last token's pending Joint, as built).
    std::vector<Token> tokens() const;

  private:
    friend class StringLitBuilder;

    // Appends a copy of the stream to itself.
    TokenStream& append_copy();

    // The class of a token at an end of the stream, as joining sees it.
    enum class Edge : std::uint8_t { None, Ident, Literal, Punct, Open, Close };

    // Writes the separator that belongs between the stream's last token and a token of
    // class `next` (punctuation `c`), and records `next` as first when the stream is empty.
    void before(Edge next, char c = 0) {
        if (first_ == Edge::None) {
            first_ = next;
            first_char_ = c;
        } else if (next != Edge::Close && last_ != Edge::Open &&
                   !(last_ == Edge::Punct && last_joint_ && keeps_joint(next, c))) {
            text_ += ' ';
        }
    }
    // Whether the Joint punctuation that ends the stream stays Joint before a token of
    // class `next`: only where the compiler's lexer would give it back, directly before
    // another punctuation character (but never `//` or `/*`, which open comments, nor
    // before a lifetime's `'`), and for the `'` of a lifetime, directly before its
    // identifier.
    bool keeps_joint(Edge next, char c) const {
        if (last_char_ == '\'') {
            return next == Edge::Ident;
        }
        return next == Edge::Punct && !(last_char_ == '/' && (c == '/' || c == '*')) && c != '\'';
    }
    void after(Edge last, char c = 0, bool joint = false) {
        last_ = last;
        last_char_ = c;
        last_joint_ = joint;
    }
    void word(Edge kind, std::string_view text) {
        before(kind);
        text_ += text;
        after(kind);
    }

    Text text_;
    Edge first_ = Edge::None;
    char first_char_ = 0;  // first_ == Punct
    Edge last_ = Edge::None;
    char last_char_ = 0;       // last_ == Punct
    bool last_joint_ = false;  // last_ == Punct: Joint, pending the next token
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
    // feed of its own. Fails on malformed UTF-8.
    void add_lines(std::string_view text);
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
    // A place in the literal's text as an offset in the stream's text, buffer included.
    std::size_t mark() const { return out_.text_.size() + used_; }
    char at(std::size_t mark) const;
    // Drops the literal's text from `mark` on.
    void truncate(std::size_t mark) {
        const std::size_t flushed = out_.text_.size();
        if (mark >= flushed) {
            used_ = mark - flushed;
        } else {
            out_.text_.resize(mark);
            used_ = 0;
        }
    }

    TokenStream& out_;
    std::size_t used_ = 0;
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
