#include "tokens/lexer.hpp"

#include <utility>

#include "error.hpp"
#include "tokens/lexical.hpp"

namespace kestrow::tokens {

namespace {

// Lexes text into tokens the way the compiler's lexer does; with `placeholders`, `#name`
// is a placeholder (an Ident token whose text starts with '#').
class Lexer {
  public:
    Lexer(std::string_view src, bool placeholders) : src_(src), placeholders_(placeholders) {}

    std::vector<Token> run() {
        frames_.reserve(8);
        frames_.push_back(Frame{Delimiter::None, 0, {}, {}});
        while (skip_space(), pos_ < src_.size()) {
            lex_token();
        }
        if (frames_.size() > 1) {
            const Frame& f = frames_.back();
            fail_at(line_at(f.pos), std::string("`") + f.open + "` is not closed");
        }
        return std::move(frames_.back().tokens);
    }

  private:
    struct Frame {
        Delimiter delimiter;
        char open;
        std::size_t pos;  // of the opening delimiter
        std::vector<Token> tokens;
    };

    [[noreturn]] void fail_at(std::size_t line, const std::string& what) const {
        fail("template, line " + std::to_string(line) + ": " + what);
    }

    std::size_t line_at(std::size_t pos) const {
        std::size_t line = 1;
        for (std::size_t i = 0; i < pos && i < src_.size(); ++i) {
            line += src_[i] == '\n';
        }
        return line;
    }

    [[noreturn]] void fail_here(const std::string& what) const { fail_at(line_at(pos_), what); }

    char at(std::size_t pos) const { return pos < src_.size() ? src_[pos] : '\0'; }

    // Length of the identifier-start character at `pos`, or 0.
    std::size_t ident_start_at(std::size_t pos) const {
        if (pos < src_.size() && static_cast<unsigned char>(src_[pos]) < 0x80) {
            const char c = src_[pos];
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ? 1 : 0;
        }
        std::size_t len;
        char32_t c = decode_utf8(src_, pos, len);
        return len != 0 && (c == '_' || is_xid_start(c)) ? len : 0;
    }

    std::size_t ident_end(std::size_t pos) const {
        // ASCII without decoding; any other character by its class.
        while (pos < src_.size() && is_ascii_word_byte(src_[pos])) {
            ++pos;
        }
        while (pos < src_.size()) {
            std::size_t len;
            char32_t c = decode_utf8(src_, pos, len);
            if (len == 0 || !is_xid_continue(c)) {
                break;
            }
            pos += len;
        }
        return pos;
    }

    void skip_space() {
        while (pos_ < src_.size()) {
            char c = src_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (c == '/' && at(pos_ + 1) == '/') {
                while (pos_ < src_.size() && src_[pos_] != '\n') {
                    ++pos_;
                }
            } else if (c == '/' && at(pos_ + 1) == '*') {
                skip_block_comment();
            } else {
                break;
            }
        }
    }

    void skip_block_comment() {
        std::size_t start = pos_;
        int depth = 0;
        while (pos_ < src_.size()) {
            if (src_[pos_] == '/' && at(pos_ + 1) == '*') {
                ++depth, pos_ += 2;
            } else if (src_[pos_] == '*' && at(pos_ + 1) == '/') {
                pos_ += 2;
                if (--depth == 0) {
                    return;
                }
            } else {
                ++pos_;
            }
        }
        fail_at(line_at(start), "unterminated block comment");
    }

    void emit(Token&& t) { frames_.back().tokens.push_back(std::move(t)); }

    void emit_word(std::string_view text) {
        emit(make_token(Token::Kind::Ident, std::string(text)));
        frames_.back().tokens.back().marks = word_marks(text);
    }

    void emit_literal(std::size_t start) {
        emit(make_token(Token::Kind::Literal, std::string(src_.substr(start, pos_ - start))));
    }

    void lex_token() {
        char c = src_[pos_];
        switch (c) {
            case '(':
                return open(Delimiter::Parenthesis, c);
            case '{':
                return open(Delimiter::Brace, c);
            case '[':
                return open(Delimiter::Bracket, c);
            case ')':
                return close(Delimiter::Parenthesis, c);
            case '}':
                return close(Delimiter::Brace, c);
            case ']':
                return close(Delimiter::Bracket, c);
            case '"':
                return quoted(pos_);
            case '\'':
                return quote_or_lifetime();
            case '#':
                if (std::size_t len = placeholders_ ? ident_start_at(pos_ + 1) : 0; len != 0) {
                    std::size_t end = ident_end(pos_ + 1);
                    emit(
                        make_token(Token::Kind::Ident, std::string(src_.substr(pos_, end - pos_))));
                    pos_ = end;
                    return;
                }
                break;
            default:
                break;
        }
        if (c >= '0' && c <= '9') {
            return number();
        }
        if (ident_start_at(pos_) != 0) {
            return word();
        }
        if (is_punct_char(c)) {
            char next = at(pos_ + 1);
            const Spacing spacing =
                is_punct_char(next) && next != '\'' ? Spacing::Joint : Spacing::Alone;
            ++pos_;
            return emit(make_token(Token::Kind::Punct, std::string(1, c), spacing));
        }
        fail_here(std::string("unexpected character `") + c + "`");
    }

    void open(Delimiter d, char c) {
        frames_.push_back(Frame{d, c, pos_, {}});
        ++pos_;
    }

    void close(Delimiter d, char c) {
        if (frames_.size() == 1) {
            fail_here(std::string("`") + c + "` closes nothing");
        }
        if (frames_.back().delimiter != d) {
            const Frame& f = frames_.back();
            fail_here(std::string("`") + c + "` closes `" + f.open + "` of line " +
                      std::to_string(line_at(f.pos)));
        }
        Token t = make_group(d, std::move(frames_.back().tokens));
        frames_.pop_back();
        ++pos_;
        emit(std::move(t));
    }

    // A quoted literal with escapes, which starts at `start` (its prefix, if any); pos_
    // is at the opening quote `q`. Emits the literal and leaves pos_ past the closing
    // quote (and any suffix).
    void quoted(std::size_t start) {
        char q = src_[pos_];
        ++pos_;
        while (pos_ < src_.size() && src_[pos_] != q) {
            pos_ += src_[pos_] == '\\' ? 2 : 1;
        }
        if (pos_ >= src_.size()) {
            fail_at(line_at(start), "unterminated literal");
        }
        ++pos_;
        pos_ = ident_end(pos_);
        emit_literal(start);
    }

    // A raw string, which starts at `start`; pos_ is at the first `#` or the quote after
    // the prefix. Emits the literal.
    void raw(std::size_t start) {
        std::size_t hashes = 0;
        while (at(pos_) == '#') {
            ++hashes, ++pos_;
        }
        if (at(pos_) != '"') {
            fail_at(line_at(start), "malformed raw string");
        }
        ++pos_;
        std::string close = "\"" + std::string(hashes, '#');
        std::size_t end = src_.find(close, pos_);
        if (end == std::string_view::npos) {
            fail_at(line_at(start), "unterminated raw string");
        }
        pos_ = ident_end(end + close.size());
        emit_literal(start);
    }

    void quote_or_lifetime() {
        std::size_t start = pos_;
        std::size_t len;
        decode_utf8(src_, pos_ + 1, len);
        if (at(pos_ + 1) == '\\' || (len != 0 && at(pos_ + 1 + len) == '\'')) {
            return quoted(start);
        }
        if (ident_start_at(pos_ + 1) == 0) {
            fail_here("malformed lifetime or character literal");
        }
        emit(make_token(Token::Kind::Punct, "'", Spacing::Joint));
        std::size_t end = ident_end(pos_ + 1);
        emit_word(src_.substr(pos_ + 1, end - pos_ - 1));
        pos_ = end;
    }

    // Identifiers, keywords, and the literals that start with a letter: b"", b'', c"",
    // r"", br"", cr"" and raw identifiers r#name.
    void word() {
        std::size_t start = pos_;
        std::size_t end = ident_end(pos_);
        std::string_view w = src_.substr(start, end - start);
        char next = at(end);
        pos_ = end;
        if (((w == "b" || w == "c") && next == '"') || (w == "b" && next == '\'')) {
            return quoted(start);
        }
        if ((w == "r" || w == "br" || w == "cr") &&
            (next == '"' || (next == '#' && (at(end + 1) == '"' || at(end + 1) == '#')))) {
            return raw(start);
        }
        if (w == "r" && next == '#' && ident_start_at(end + 1) != 0) {
            pos_ = ident_end(end + 1);
        }
        emit_word(src_.substr(start, pos_ - start));
    }

    void number() {
        std::size_t start = pos_;
        bool hex = src_[start] == '0' && (at(start + 1) == 'x' || at(start + 1) == 'X');
        auto run = [&] {
            while (is_ascii_word_byte(at(pos_))) {
                ++pos_;
            }
            char last = src_[pos_ - 1];
            if (!hex && (last == 'e' || last == 'E') && (at(pos_) == '+' || at(pos_) == '-')) {
                ++pos_;
                while (is_ascii_word_byte(at(pos_))) {
                    ++pos_;
                }
            }
        };
        run();
        // `1.` and `1.5` are floats; `1..2`, `1.max(2)` and `x.0.1` are not.
        if (at(pos_) == '.' && at(pos_ + 1) != '.' && ident_start_at(pos_ + 1) == 0) {
            ++pos_;
            if (is_ascii_word_byte(at(pos_))) {
                run();
            }
        }
        emit_literal(start);
    }

    std::string_view src_;
    bool placeholders_;
    std::size_t pos_ = 0;
    std::vector<Frame> frames_;
};

}  // namespace

std::vector<Token> lex(std::string_view source, bool placeholders) {
    return Lexer(source, placeholders).run();
}

}  // namespace kestrow::tokens
