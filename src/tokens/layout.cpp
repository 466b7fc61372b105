#include "tokens/layout.hpp"

#include <cstdint>
#include <string_view>

namespace kestrow::tokens {

namespace {

using Kind = Token::Kind;

bool is_punct(const Token* t, char c) {
    return t != nullptr && t->kind == Kind::Punct && t->text[0] == c;
}

bool is_joint(const Token* t) {
    return t != nullptr && t->kind == Kind::Punct && t->spacing == Spacing::Joint;
}

bool is_alone_punct(const Token* t) {
    return t != nullptr && t->kind == Kind::Punct && t->spacing == Spacing::Alone;
}

bool is_group(const Token* t, Delimiter d) {
    return t != nullptr && t->kind == Kind::Group && t->delimiter == d;
}

bool is_word(const Token* t) {
    return t != nullptr && t->kind == Kind::Ident;
}

bool has_mark(const Token* t, std::uint8_t mark) {
    return is_word(t) && (t->marks & mark) != 0;
}

bool is_keyword_before_operand(const Token* t) {
    return has_mark(t, Token::kOperandKeyword);
}

// Places where whitespace is required for the text to lex back into the same tokens:
// two Alone punctuation characters would join (except before a lifetime); a word or literal would
// run into the next one (`1` `2`, `r` `"x"`, a literal's suffix); `1.` and `.` would read as `1..`;
// an identifier or literal before `#` or `'` would read as a prefixed literal.
bool needs_space(const Token& prev, const Token& next) {
    bool prev_word = prev.kind == Kind::Ident || prev.kind == Kind::Literal;
    bool next_word = next.kind == Kind::Ident || next.kind == Kind::Literal;
    if (prev.kind == Kind::Punct) {
        // The lexer gives punctuation before a lifetime's `'` Alone: `&'a`, `<'a>`.
        return next.kind == Kind::Punct && next.text[0] != '\'';
    }
    if (prev_word && next_word) {
        return true;
    }
    if (prev_word && next.kind == Kind::Punct) {
        return next.text[0] == '#' || next.text[0] == '\'' ||
               (prev.kind == Kind::Literal && next.text[0] == '.');
    }
    return false;
}

class Layout {
  public:
    std::string run(const std::vector<Token>& tokens) {
        sequence(tokens, true);
        if (!out_.empty()) {
            out_ += '\n';
        }
        return std::move(out_);
    }

  private:
    void newline() {
        if (!at_line_start_) {
            out_ += '\n';
            at_line_start_ = true;
        }
    }

    void write(std::string_view text) {
        if (at_line_start_) {
            out_.append(4 * depth_, ' ');
            at_line_start_ = false;
        }
        out_ += text;
    }

    void group(const Token& g) {
        switch (g.delimiter) {
            case Delimiter::Brace:
                if (g.inner.empty()) {
                    write("{}");
                    return;
                }
                write("{");
                ++depth_;
                newline();
                sequence(g.inner, true);
                --depth_;
                newline();
                write("}");
                return;
            case Delimiter::Parenthesis:
                write("(");
                sequence(g.inner, false);
                write(")");
                return;
            case Delimiter::Bracket:
                write("[");
                sequence(g.inner, false);
                write("]");
                return;
            case Delimiter::None:
                sequence(g.inner, false);
                return;
        }
    }

    // Tokens at one nesting level; `lines` where items go one per line (top level and
    // inside braces).
    void sequence(const std::vector<Token>& tokens, bool lines) {
        int angles = 0;                  // open generic argument lists
        bool in_closure_params = false;  // between a closure's `|` and `|`
        bool glue_after = false;         // the previous token is a prefix operator, `<` or `|`
        bool after_close_angle = false;
        bool after_open_pipe = false;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            auto at = [&](std::size_t k) { return k < tokens.size() ? &tokens[k] : nullptr; };
            const Token& t = tokens[i];
            const Token* prev = i > 0 ? &tokens[i - 1] : nullptr;
            const Token* prev2 = i > 1 ? &tokens[i - 2] : nullptr;
            const Token* next = at(i + 1);

            bool attribute_start =
                is_punct(&t, '#') && t.spacing == Spacing::Alone &&
                (is_group(next, Delimiter::Bracket) ||
                 (is_punct(next, '!') && is_group(at(i + 2), Delimiter::Bracket)));
            bool attribute_end = is_group(prev, Delimiter::Bracket) &&
                                 (is_punct(prev2, '#') ||
                                  (is_punct(prev2, '!') && i > 2 && is_punct(&tokens[i - 3], '#')));
            bool open_angle = is_alone_punct(&t) && t.text[0] == '<' &&
                              (has_mark(prev, Token::kUpperInitial | Token::kImpl) ||
                               (is_word(prev) && has_mark(prev2, Token::kFn)));
            if (is_alone_punct(&t) && t.text[0] == '<' && is_punct(prev, ':') && is_joint(prev2)) {
                open_angle = true;  // turbofish ::<
            }
            bool close_angle = angles > 0 && is_punct(&t, '>') &&
                               !(is_punct(prev, '-') && is_joint(prev)) &&
                               !(is_punct(prev, '=') && is_joint(prev));
            // In operand position, an operator is a prefix one: `&self`, `= -1`, `(*p)`.
            bool operand_position = prev == nullptr || after_open_pipe ||
                                    (is_alone_punct(prev) && !after_close_angle) ||
                                    has_mark(prev, Token::kOperandKeyword | Token::kMove);
            // `||` is an operator or an empty parameter list, neither of them spaced.
            bool pipe = is_punct(&t, '|') && !(is_joint(&t) && is_punct(next, '|')) &&
                        !(is_joint(prev) && is_punct(prev, '|'));
            bool open_pipe = pipe && !in_closure_params && operand_position;
            bool close_pipe = pipe && in_closure_params;

            if (prev != nullptr) {
                if (is_joint(prev)) {
                    // nothing between: the two characters form one operator
                } else if (lines &&
                           (is_punct(prev, ';') || (is_punct(prev, ',') && angles == 0) ||
                            attribute_end || attribute_start ||
                            (is_group(prev, Delimiter::Brace) &&
                             !(t.kind == Kind::Punct && std::string_view(",;.?").find(t.text[0]) !=
                                                            std::string_view::npos) &&
                             !has_mark(&t, Token::kElse)))) {
                    newline();
                } else if (needs_space(*prev, t)) {
                    write(" ");
                } else if (!glue_after && !open_angle && !close_angle && !close_pipe &&
                           !glued(t, prev, prev2, next, after_close_angle)) {
                    write(" ");
                }
            }
            if (t.kind == Kind::Group) {
                group(t);
            } else {
                write(t.text);
            }

            bool unary = is_alone_punct(&t) &&
                         std::string_view("&*-!").find(t.text[0]) != std::string_view::npos &&
                         operand_position;
            if (open_pipe || close_pipe) {
                in_closure_params = open_pipe;
            }
            if (open_angle) {
                ++angles;
            }
            if (close_angle) {
                --angles;
            }
            glue_after = unary || open_angle || open_pipe;
            after_close_angle = close_angle;
            after_open_pipe = open_pipe;
        }
    }

    // Whether `t` is written directly after `prev`, for reading: `a::b`, `x.y`, `f(x)`,
    // `x: u32`, `a, b`, `&self`, `Vec<u8>`, `#[doc]`, `vec![]`.
    static bool glued(const Token& t, const Token* prev, const Token* prev2, const Token* next,
                      bool after_close_angle) {
        if (t.kind == Kind::Punct &&
            std::string_view(",;.?:").find(t.text[0]) != std::string_view::npos) {
            return true;
        }
        bool range = is_punct(&t, '.') && t.spacing == Spacing::Joint;
        if (range || (is_punct(prev, '.') && is_joint(prev2))) {
            return false;  // `a .. b`
        }
        if (is_punct(prev, '.') || (is_punct(prev, ':') && is_joint(prev2))) {
            return true;
        }
        bool call = t.kind == Kind::Group && t.delimiter != Delimiter::Brace;
        bool after_lifetime = is_punct(prev2, '\'');
        if (call && ((is_word(prev) && !is_keyword_before_operand(prev) && !after_lifetime) ||
                     after_close_angle)) {
            return true;
        }
        if (is_group(&t, Delimiter::Bracket) && (is_punct(prev, '#') || is_punct(prev, '!'))) {
            return true;
        }
        if (is_punct(&t, '!') && is_word(prev) && next != nullptr && next->kind == Kind::Group) {
            return true;  // macro call
        }
        if (call && is_punct(prev, '!') && is_word(prev2)) {
            return true;
        }
        return false;
    }

    std::string out_;
    std::size_t depth_ = 0;
    bool at_line_start_ = true;
};

}  // namespace

std::string render_layout(const TokenStream& stream) {
    return Layout().run(stream.tokens());
}

}  // namespace kestrow::tokens
