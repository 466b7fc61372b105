// The reading layout, in one pass over the stream's text: the tokens are read flat, a
// group as its two delimiters, and each level of nesting keeps the last three tokens it
// saw (a group as one) and the state of its line, so the tool holds the text and the
// output, no tree.
#include "tokens/layout.hpp"

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "tokens/lexer.hpp"
#include "tokens/lexical.hpp"

namespace kestrow::tokens {

namespace {

using Kind = Token::Kind;

// What the layout knows of a token at its level: a group as one token.
struct Seen {
    Kind kind = Kind::Ident;
    std::string_view text;  // not of a group
    Spacing spacing = Spacing::Alone;
    Delimiter delimiter = Delimiter::None;
    std::uint8_t marks = 0;  // of a word: WordMark bits
};

Seen seen_of(const FlatToken& t) {
    switch (t.kind) {
        case FlatToken::Kind::Open:
        case FlatToken::Kind::Close:
            return Seen{Kind::Group, {}, Spacing::Alone, t.delimiter, 0};
        case FlatToken::Kind::Ident:
            return Seen{Kind::Ident, t.text, Spacing::Alone, Delimiter::None, word_marks(t.text)};
        case FlatToken::Kind::Punct:
            return Seen{Kind::Punct, t.text, t.spacing, Delimiter::None, 0};
        case FlatToken::Kind::Literal:
            break;
    }
    return Seen{Kind::Literal, t.text, Spacing::Alone, Delimiter::None, 0};
}

bool is_punct(const Seen* t, char c) {
    return t != nullptr && t->kind == Kind::Punct && t->text[0] == c;
}

bool is_joint(const Seen* t) {
    return t != nullptr && t->kind == Kind::Punct && t->spacing == Spacing::Joint;
}

bool is_alone_punct(const Seen* t) {
    return t != nullptr && t->kind == Kind::Punct && t->spacing == Spacing::Alone;
}

bool is_group(const Seen* t, Delimiter d) {
    return t != nullptr && t->kind == Kind::Group && t->delimiter == d;
}

bool is_word(const Seen* t) {
    return t != nullptr && t->kind == Kind::Ident;
}

bool has_mark(const Seen* t, std::uint8_t mark) {
    return is_word(t) && (t->marks & mark) != 0;
}

bool is_keyword_before_operand(const Seen* t) {
    return has_mark(t, kOperandKeyword);
}

// Places where whitespace is required for the text to lex back into the same tokens:
// two Alone punctuation characters would join (except before a lifetime); a word or literal would
// run into the next one (`1` `2`, `r` `"x"`, a literal's suffix); `1.` and `.` would read as `1..`;
// an identifier or literal before `#` or `'` would read as a prefixed literal.
bool needs_space(const Seen& prev, const Seen& next) {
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

// Whether `t` is written directly after `prev`, for reading: `a::b`, `x.y`, `f(x)`,
// `x: u32`, `a, b`, `&self`, `Vec<u8>`, `#[doc]`, `vec![]`.
bool glued(const Seen& t, const Seen* prev, const Seen* prev2, const Seen* next,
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

// One level of nesting: the top level, or a group's inside.
struct Level {
    Delimiter delimiter = Delimiter::None;
    bool lines = true;               // items one per line (top level and inside braces)
    Seen seen[3];                    // the last tokens of the level, the latest first
    std::size_t count = 0;           // how many of them there are
    int angles = 0;                  // open generic argument lists
    bool in_closure_params = false;  // between a closure's `|` and `|`
    bool glue_after = false;         // the previous token is a prefix operator, `<` or `|`
    bool after_close_angle = false;
    bool after_open_pipe = false;

    const Seen* back(std::size_t k) const { return k < count ? &seen[k] : nullptr; }
    void push(const Seen& t) {
        seen[2] = seen[1];
        seen[1] = seen[0];
        seen[0] = t;
        count += count < 3;
    }
};

class Layout {
  public:
    Layout(std::string_view text, bool ends_joint) : lexer_(text, false), ends_joint_(ends_joint) {
        levels_.emplace_back();
    }

    std::string run() {
        while (fill(3)) {
            const FlatToken t = ahead_.front();
            ahead_.pop_front();
            if (t.kind == FlatToken::Kind::Close) {
                close(levels_.back().delimiter);
                levels_.pop_back();
            } else {
                item(t);
            }
        }
        if (!out_.empty()) {
            out_ += '\n';
        }
        return std::move(out_);
    }

  private:
    // At least `n` tokens ahead, as far as the text has them; false when none is left. The
    // last token of the stream is Joint when the stream says so: the text cannot show it.
    bool fill(std::size_t n) {
        FlatToken t;
        while (!done_ && ahead_.size() < n) {
            if (lexer_.next(t)) {
                ahead_.push_back(t);
            } else {
                done_ = true;
                if (ends_joint_ && !ahead_.empty() &&
                    ahead_.back().kind == FlatToken::Kind::Punct) {
                    ahead_.back().spacing = Spacing::Joint;
                }
            }
        }
        return !ahead_.empty();
    }

    // The token `k` places ahead at the current level, if the level has it: none past the
    // level's end; `k` is 0, or 1 after a token that is no group.
    const Seen* ahead(std::size_t k, Seen& slot) const {
        if (k >= ahead_.size() || ahead_[k].kind == FlatToken::Kind::Close) {
            return nullptr;
        }
        slot = seen_of(ahead_[k]);
        return &slot;
    }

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

    void close(Delimiter delimiter) {
        switch (delimiter) {
            case Delimiter::Brace:
                --depth_;
                newline();
                write("}");
                return;
            case Delimiter::Parenthesis:
                write(")");
                return;
            case Delimiter::Bracket:
                write("]");
                return;
            case Delimiter::None:
                return;
        }
    }

    // A token of the current level, a group by its opening delimiter: the space or line
    // break before it, the token, and what it leaves for the next one.
    void item(const FlatToken& token) {
        Level& level = levels_.back();
        const Seen t = seen_of(token);
        const Seen* prev = level.back(0);
        const Seen* prev2 = level.back(1);
        const Seen* prev3 = level.back(2);
        Seen next_slot, next2_slot;
        const Seen* next = ahead(0, next_slot);
        const Seen* next2 =
            next != nullptr && next->kind != Kind::Group ? ahead(1, next2_slot) : nullptr;

        bool attribute_start = is_punct(&t, '#') && t.spacing == Spacing::Alone &&
                               (is_group(next, Delimiter::Bracket) ||
                                (is_punct(next, '!') && is_group(next2, Delimiter::Bracket)));
        bool attribute_end =
            is_group(prev, Delimiter::Bracket) &&
            (is_punct(prev2, '#') || (is_punct(prev2, '!') && is_punct(prev3, '#')));
        bool open_angle =
            is_alone_punct(&t) && t.text[0] == '<' &&
            (has_mark(prev, kUpperInitial | kImpl) || (is_word(prev) && has_mark(prev2, kFn)));
        if (is_alone_punct(&t) && t.text[0] == '<' && is_punct(prev, ':') && is_joint(prev2)) {
            open_angle = true;  // turbofish ::<
        }
        bool close_angle = level.angles > 0 && is_punct(&t, '>') &&
                           !(is_punct(prev, '-') && is_joint(prev)) &&
                           !(is_punct(prev, '=') && is_joint(prev));
        // In operand position, an operator is a prefix one: `&self`, `= -1`, `(*p)`.
        bool operand_position = prev == nullptr || level.after_open_pipe ||
                                (is_alone_punct(prev) && !level.after_close_angle) ||
                                has_mark(prev, kOperandKeyword | kMove);
        // `||` is an operator or an empty parameter list, neither of them spaced.
        bool pipe = is_punct(&t, '|') && !(is_joint(&t) && is_punct(next, '|')) &&
                    !(is_joint(prev) && is_punct(prev, '|'));
        bool open_pipe = pipe && !level.in_closure_params && operand_position;
        bool close_pipe = pipe && level.in_closure_params;

        if (prev != nullptr) {
            if (is_joint(prev)) {
                // nothing between: the two characters form one operator
            } else if (level.lines &&
                       (is_punct(prev, ';') || (is_punct(prev, ',') && level.angles == 0) ||
                        attribute_end || attribute_start ||
                        (is_group(prev, Delimiter::Brace) &&
                         !(t.kind == Kind::Punct &&
                           std::string_view(",;.?").find(t.text[0]) != std::string_view::npos) &&
                         !has_mark(&t, kElse)))) {
                newline();
            } else if (needs_space(*prev, t)) {
                write(" ");
            } else if (!level.glue_after && !open_angle && !close_angle && !close_pipe &&
                       !glued(t, prev, prev2, next, level.after_close_angle)) {
                write(" ");
            }
        }

        bool unary = is_alone_punct(&t) &&
                     std::string_view("&*-!").find(t.text[0]) != std::string_view::npos &&
                     operand_position;
        if (open_pipe || close_pipe) {
            level.in_closure_params = open_pipe;
        }
        if (open_angle) {
            ++level.angles;
        }
        if (close_angle) {
            --level.angles;
        }
        level.glue_after = unary || open_angle || open_pipe;
        level.after_close_angle = close_angle;
        level.after_open_pipe = open_pipe;
        level.push(t);

        if (token.kind != FlatToken::Kind::Open) {
            write(token.text);
        } else {
            open(token.delimiter);  // after the level's own state: it may add a level
        }
    }

    void open(Delimiter delimiter) {
        switch (delimiter) {
            case Delimiter::Brace:
                if (!ahead_.empty() && ahead_.front().kind == FlatToken::Kind::Close) {
                    ahead_.pop_front();
                    write("{}");
                    return;
                }
                write("{");
                ++depth_;
                newline();
                push_level(delimiter, true);
                return;
            case Delimiter::Parenthesis:
                write("(");
                push_level(delimiter, false);
                return;
            case Delimiter::Bracket:
                write("[");
                push_level(delimiter, false);
                return;
            case Delimiter::None:
                push_level(delimiter, false);
                return;
        }
    }

    void push_level(Delimiter delimiter, bool lines) {
        Level& level = levels_.emplace_back();
        level.delimiter = delimiter;
        level.lines = lines;
    }

    FlatLexer lexer_;
    bool ends_joint_;
    bool done_ = false;
    std::deque<FlatToken> ahead_;
    std::vector<Level> levels_;
    std::string out_;
    std::size_t depth_ = 0;
    bool at_line_start_ = true;
};

}  // namespace

std::string render_layout(const TokenStream& stream) {
    return Layout(stream.text(), stream.ends_joint()).run();
}

}  // namespace kestrow::tokens
