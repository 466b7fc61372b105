// Source text read the way the compiler's lexer reads it: templates when they are built,
// streams laid out by the command-line tool, and streams read back in tests.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "tokens/token_stream.hpp"

namespace kestrow::tokens {

// One token as it stands in the text: a group is its opening delimiter (Open), the tokens
// it holds, then its closing delimiter (Close).
struct FlatToken {
    enum class Kind { Ident, Punct, Literal, Open, Close };
    Kind kind = Kind::Ident;
    std::string_view text;                  // Ident, Punct, Literal: the source text
    Spacing spacing = Spacing::Alone;       // Punct only
    Delimiter delimiter = Delimiter::None;  // Open and Close only
};

// Reads `source` one token at a time. A punctuation character is Joint when another one
// (not `'`) follows it directly. With `placeholders`, `#name` is one Ident token whose
// text starts with '#'. Fails with "template, line N: …" on an unbalanced delimiter, an
// unterminated literal or comment, or a character that is no token.
class FlatLexer {
  public:
    FlatLexer(std::string_view source, bool placeholders);

    // The next token into `token`; false at the end of the source.
    bool next(FlatToken& token);

  private:
    struct Frame {
        Delimiter delimiter;
        char open;
        std::size_t pos;  // of the opening delimiter
    };

    [[noreturn]] void fail_at(std::size_t line, const std::string& what) const;
    [[noreturn]] void fail_here(const std::string& what) const;
    std::size_t line_at(std::size_t pos) const;
    char at(std::size_t pos) const { return pos < src_.size() ? src_[pos] : '\0'; }
    std::size_t ident_start_at(std::size_t pos) const;
    std::size_t ident_end(std::size_t pos) const;
    void skip_space();
    void skip_block_comment();
    void emit(FlatToken::Kind kind, std::size_t start, std::size_t end,
              Spacing spacing = Spacing::Alone);
    void lex_token();
    void open(Delimiter d, char c);
    void close(Delimiter d, char c);
    void quoted(std::size_t start);
    void raw(std::size_t start);
    void quote_or_lifetime();
    void word();
    void number();

    std::string_view src_;
    bool placeholders_;
    std::size_t pos_ = 0;
    std::vector<Frame> frames_;
    // The tokens of the last step (a lifetime is two), and the next of them to hand out.
    FlatToken queue_[2];
    std::size_t count_ = 0;
    std::size_t head_ = 0;
};

// The tokens of `source` as a tree, groups nested; fails as FlatLexer does.
std::vector<Token> lex(std::string_view source, bool placeholders);

}  // namespace kestrow::tokens
