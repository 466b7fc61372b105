// The lexer, one step per call of next(), and the tree that templates and tests read over it.
#include "tokens/lexer.hpp"

#include <string>
#include <utility>

#include "error.hpp"
#include "tokens/lexical.hpp"

namespace kestrow::tokens {

// Lexing is pull-driven: next() hands out tokens from a two-slot queue and, once that is drained,
// skips blanks and comments and has lex_token() dispatch on the current byte to a routine that
// queues one or two tokens and moves pos_ past them. Opening delimiters are kept in frames_, so a
// closing one is checked against the innermost, and a leftover is reported at the end. Token texts
// are views into the source, which must outlive them; lex() copies them into strings while it
// folds the flat sequence into nested groups.
FlatLexer::FlatLexer(std::string_view source, bool placeholders)
    : src_(source), placeholders_(placeholders) {
    frames_.reserve(8);
}

bool FlatLexer::next(FlatToken& token) {
    // Both indexes go back to 0 before each step, since emit(), open() and close() write at count_
    // and the queue has just two slots. At the end of the source nothing is queued, so a further
    // call returns false again.
    while (head_ == count_) {
        head_ = count_ = 0;
        skip_space();
        if (pos_ >= src_.size()) {
            if (!frames_.empty()) {
                // The innermost unclosed delimiter is the one reported, at the line where it was
                // opened rather than at the end of the text.
                const Frame& f = frames_.back();
                fail_at(line_at(f.pos), std::string("`") + f.open + "` is not closed");
            }
            return false;
        }
        lex_token();
    }
    token = queue_[head_++];
    return true;
}

// Callers rely on this not returning: close(), for one, reads frames_.back() straight after its
// check for an empty stack.
void FlatLexer::fail_at(std::size_t line, const std::string& what) const {
    fail("template, line " + std::to_string(line) + ": " + what);
}

void FlatLexer::fail_here(const std::string& what) const {
    fail_at(line_at(pos_), what);
}

std::size_t FlatLexer::line_at(std::size_t pos) const {
    std::size_t line = 1;
    for (std::size_t i = 0; i < pos && i < src_.size(); ++i) {
        line += src_[i] == '\n';
    }
    return line;
}

// Length of the identifier-start character at `pos`, or 0.
std::size_t FlatLexer::ident_start_at(std::size_t pos) const {
    if (pos < src_.size() && static_cast<unsigned char>(src_[pos]) < 0x80) {
        const char c = src_[pos];
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ? 1 : 0;
    }
    std::size_t len;
    char32_t c = decode_utf8(src_, pos, len);
    return len != 0 && (c == '_' || is_xid_start(c)) ? len : 0;
}

// Returns `pos` itself when no identifier character stands there, so callers can also use it to
// skip an optional literal suffix. In `naïve` the first loop stops after `na` and the second takes
// the rest, ASCII letters included.
std::size_t FlatLexer::ident_end(std::size_t pos) const {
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

void FlatLexer::skip_space() {
    while (pos_ < src_.size()) {
        char c = src_[pos_];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++pos_;
        } else if (c == '/' && at(pos_ + 1) == '/') {
            // The newline is left in place; the outer loop then skips it as whitespace.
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

void FlatLexer::skip_block_comment() {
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

void FlatLexer::emit(FlatToken::Kind kind, std::size_t start, std::size_t end, Spacing spacing) {
    queue_[count_++] = FlatToken{kind, src_.substr(start, end - start), spacing, Delimiter::None};
}

void FlatLexer::lex_token() {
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
            // The length serves only as a yes or no; the token runs from the `#` to the end of the
            // name. A `#` with no name after it, or with placeholders off, falls through to
            // ordinary punctuation.
            if (std::size_t len = placeholders_ ? ident_start_at(pos_ + 1) : 0; len != 0) {
                const std::size_t end = ident_end(pos_ + 1);
                emit(FlatToken::Kind::Ident, pos_, end);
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
        // Only the directly following byte counts: in `->` the `-` is Joint, in `- >` it is Alone.
        // A following `'` leaves it Alone, as in `&'a`.
        const Spacing spacing =
            is_punct_char(next) && next != '\'' ? Spacing::Joint : Spacing::Alone;
        emit(FlatToken::Kind::Punct, pos_, pos_ + 1, spacing);
        ++pos_;
        return;
    }
    fail_here(std::string("unexpected character `") + c + "`");
}

void FlatLexer::open(Delimiter d, char c) {
    frames_.push_back(Frame{d, c, pos_});
    queue_[count_++] = FlatToken{FlatToken::Kind::Open, {}, Spacing::Alone, d};
    ++pos_;
}

void FlatLexer::close(Delimiter d, char c) {
    if (frames_.empty()) {
        fail_here(std::string("`") + c + "` closes nothing");
    }
    if (frames_.back().delimiter != d) {
        const Frame& f = frames_.back();
        fail_here(std::string("`") + c + "` closes `" + f.open + "` of line " +
                  std::to_string(line_at(f.pos)));
    }
    frames_.pop_back();
    queue_[count_++] = FlatToken{FlatToken::Kind::Close, {}, Spacing::Alone, d};
    ++pos_;
}

// A quoted literal with escapes, which starts at `start` (its prefix, if any); pos_ is at
// the opening quote `q`. Emits the literal and leaves pos_ past the closing quote (and any
// suffix).
void FlatLexer::quoted(std::size_t start) {
    char q = src_[pos_];
    ++pos_;
    while (pos_ < src_.size() && src_[pos_] != q) {
        // A backslash takes the next byte with it, so the `\"` in `"a\"b"` does not end the
        // literal. A backslash as the last byte carries pos_ beyond the end, which is why the
        // check below is `>=`.
        pos_ += src_[pos_] == '\\' ? 2 : 1;
    }
    if (pos_ >= src_.size()) {
        fail_at(line_at(start), "unterminated literal");
    }
    ++pos_;
    pos_ = ident_end(pos_);
    emit(FlatToken::Kind::Literal, start, pos_);
}

// A raw string, which starts at `start`; pos_ is at the first `#` or the quote after the
// prefix. Emits the literal.
void FlatLexer::raw(std::size_t start) {
    std::size_t hashes = 0;
    while (at(pos_) == '#') {
        ++hashes, ++pos_;
    }
    if (at(pos_) != '"') {
        fail_at(line_at(start), "malformed raw string");
    }
    ++pos_;
    // The closing mark needs as many `#` as the opening: in `r##"a"#b"##` the inner `"#` does not
    // match `"##` and stays content.
    std::string close = "\"" + std::string(hashes, '#');
    std::size_t end = src_.find(close, pos_);
    if (end == std::string_view::npos) {
        fail_at(line_at(start), "unterminated raw string");
    }
    pos_ = ident_end(end + close.size());
    emit(FlatToken::Kind::Literal, start, pos_);
}

void FlatLexer::quote_or_lifetime() {
    std::size_t start = pos_;
    std::size_t len;
    decode_utf8(src_, pos_ + 1, len);
    // A backslash, or one character followed by a closing quote, makes a character literal: `'a'`
    // is one token, while `'ab` becomes a Joint `'` and the identifier `ab`. The length from
    // decoding lets a multi-byte character be tested the same way.
    if (at(pos_ + 1) == '\\' || (len != 0 && at(pos_ + 1 + len) == '\'')) {
        return quoted(start);
    }
    if (ident_start_at(pos_ + 1) == 0) {
        fail_here("malformed lifetime or character literal");
    }
    emit(FlatToken::Kind::Punct, pos_, pos_ + 1, Spacing::Joint);
    std::size_t end = ident_end(pos_ + 1);
    emit(FlatToken::Kind::Ident, pos_ + 1, end);
    pos_ = end;
}

// Identifiers, keywords, and the literals that start with a letter: b"", b'', c"", r"",
// br"", cr"" and raw identifiers r#name.
void FlatLexer::word() {
    std::size_t start = pos_;
    std::size_t end = ident_end(pos_);
    std::string_view w = src_.substr(start, end - start);
    char next = at(end);
    // pos_ must be past the prefix before quoted() or raw() runs, as both expect it there; `start`
    // keeps the prefix in the token.
    pos_ = end;
    if (((w == "b" || w == "c") && next == '"') || (w == "b" && next == '\'')) {
        return quoted(start);
    }
    // Looking one byte beyond the `#` separates `r#"x"#` and `r##"x"##` from the raw identifier
    // `r#name`, handled below.
    if ((w == "r" || w == "br" || w == "cr") &&
        (next == '"' || (next == '#' && (at(end + 1) == '"' || at(end + 1) == '#')))) {
        return raw(start);
    }
    if (w == "r" && next == '#' && ident_start_at(end + 1) != 0) {
        pos_ = ident_end(end + 1);
    }
    emit(FlatToken::Kind::Ident, start, pos_);
}

void FlatLexer::number() {
    std::size_t start = pos_;
    bool hex = src_[start] == '0' && (at(start + 1) == 'x' || at(start + 1) == 'X');
    // A sign belongs to the number only right after an exponent letter: `1e-5` is one literal. In
    // hexadecimal `e` is a digit, so `0xE+1` stays three tokens.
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
    emit(FlatToken::Kind::Literal, start, pos_);
}

std::vector<Token> lex(std::string_view source, bool placeholders) {
    FlatLexer lexer(source, placeholders);
    std::vector<std::vector<Token>> levels(1);
    levels.reserve(8);
    FlatToken t;
    while (lexer.next(t)) {
        switch (t.kind) {
            case FlatToken::Kind::Open:
                levels.emplace_back();
                break;
            case FlatToken::Kind::Close: {
                // The group takes the finished level's tokens before that level is popped, then
                // joins its parent. For `f(a)`, `a` collects in the second level and ends up
                // inside a group after `f`. The parent always exists, because the lexer rejects a
                // closing delimiter without an opening one.
                Token group = make_group(t.delimiter, std::move(levels.back()));
                levels.pop_back();
                levels.back().push_back(std::move(group));
                break;
            }
            case FlatToken::Kind::Ident:
                levels.back().push_back(make_token(Token::Kind::Ident, std::string(t.text)));
                break;
            case FlatToken::Kind::Punct:
                levels.back().push_back(
                    make_token(Token::Kind::Punct, std::string(t.text), t.spacing));
                break;
            case FlatToken::Kind::Literal:
                levels.back().push_back(make_token(Token::Kind::Literal, std::string(t.text)));
                break;
        }
    }
    return std::move(levels.front());
}

}  // namespace kestrow::tokens
