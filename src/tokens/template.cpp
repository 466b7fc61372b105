/*
 * Cuts a template into pieces once, then fills it by appending pieces and values in turn. The
 * constructor lexes the source and records each distinct placeholder name with its head; a piece
 * refers to its placeholder by index into those names. A fill first points each index at a value,
 * directly when the values come in order and through resolve() otherwise, then reserves room and
 * writes. Filling changes no member, so one template serves many fills.
 */
#include "tokens/template.hpp"

#include <utility>

#include "error.hpp"
#include "tokens/lexer.hpp"

namespace kestrow::tokens {

namespace {

// Such a token keeps its `#` in the text of an Ident, while the `#` of an attribute is a Punct and
// stays in the piece.
bool is_placeholder(const Token& t) {
    return t.kind == Token::Kind::Ident && !t.text.empty() && t.text[0] == '#';
}

// Index of the value named `name`, or values.size().
std::size_t find(std::initializer_list<Binding> values, std::string_view name) {
    std::size_t index = 0;
    for (const Binding& b : values) {
        if (b.name() == name) {
            break;
        }
        ++index;
    }
    return index;
}

}  // namespace

Template::Template(std::string_view source) : source_(source) {
    // Splits the lexed tokens into pieces at the placeholders, in source order.
    pieces_.push_back({});
    // The lambda takes itself as `self` to recurse into groups. It asks for pieces_.back() anew
    // each time, since a nested placeholder starts a new piece.
    auto split = [&](auto& self, const std::vector<Token>& tokens) -> void {
        for (const Token& t : tokens) {
            if (is_placeholder(t)) {
                const std::string name = t.text.substr(1);
                std::size_t slot = 0;
                while (slot < names_.size() && names_[slot] != name) {
                    ++slot;
                }
                // A repeated name shares its slot: `#a + #b + #a` gives slots 0, 1, 0, two names
                // and four pieces.
                if (slot == names_.size()) {
                    names_.push_back(name);
                    // Only the number is kept, as the Name's view would dangle when names_ grows
                    // and moves its strings.
                    heads_.push_back(Name(names_.back()).head);
                }
                pieces_.back().slot = slot;
                pieces_.push_back({});
            } else if (t.kind == Token::Kind::Group) {
                // A group's delimiters may land in different pieces: `(#a, #b)` becomes `(`, `,`
                // and `)`.
                pieces_.back().text.open(t.delimiter);
                self(self, t.inner);
                pieces_.back().text.close(t.delimiter);
            } else {
                pieces_.back().text.append_token(t);
            }
        }
    };
    split(split, lex(source_, true));
    // Fills keep their slots in arrays of this fixed size. Only distinct names count.
    if (names_.size() > kMaxValues) {
        fail("template has more than 32 placeholders");
    }
    for (Piece& p : pieces_) {
        size_ += p.text.text().size();
        p.padded = " ";
        p.padded += p.text.text();
    }
}

std::vector<Token> Template::tokens() const {
    return lex(source_, true);
}

TokenStream Template::operator()(std::initializer_list<Binding> values) const {
    TokenStream out;
    (*this)(out, values);
    return out;
}

void Template::resolve(std::initializer_list<Binding> values, const Binding** slots) const {
    std::size_t i = 0;
    for (const Binding& b : values) {
        // find() stops at the first match, so a repeat finds an earlier index: in a, b, a the
        // third value has i = 2 but finds 0.
        if (find(values, b.name()) != i) {
            fail("template value `" + std::string(b.name()) + "` is given twice");
        }
        ++i;
    }
    // A placeholder without a value fails (the first in the text), then a value that
    // names none (the first given).
    bool used[kMaxValues] = {};
    for (std::size_t k = 0; k < names_.size(); ++k) {
        const std::size_t index = find(values, names_[k]);
        if (index == values.size()) {
            fail("template placeholder `#" + names_[k] + "` has no value");
        }
        used[index] = true;
        slots[k] = &values.begin()[index];
    }
    i = 0;
    for (const Binding& b : values) {
        if (!used[i++]) {
            fail("template value `" + std::string(b.name()) + "` names no placeholder");
        }
    }
}

void Template::operator()(TokenStream& out, std::initializer_list<Binding> values) const {
    // Must come before resolve(), whose array `used` is indexed by a value's position.
    if (values.size() > kMaxValues) {
        fail("template takes at most 32 values");
    }
    // The common case: one value for each placeholder, in the order of their first use,
    // so none is missing, repeated or unused.
    const Binding* slots[kMaxValues];
    bool in_order = values.size() == names_.size();
    for (std::size_t k = 0; in_order && k < names_.size(); ++k) {
        in_order = names(values.begin()[k].name_, k);
        slots[k] = &values.begin()[k];
    }
    // Another order is no error: for names a, b and values b, a, resolve() points slot 0 at value
    // 1 and slot 1 at value 0. It rewrites whatever slots the loop had set.
    if (!in_order) {
        resolve(values, slots);
    }
    // Adds a byte for each piece and each name, for separating spaces. This is an estimate: a
    // value used twice is counted once, and the text grows if need be.
    std::size_t bytes = size_ + pieces_.size() + names_.size();
    for (const Binding& value : values) {
        // Must be found before the first append, which would change the very stream that the value
        // is to be read from.
        if (value.kind_ == Binding::Kind::Borrowed && value.stream_ == &out) {
            return fill_apart(out, values);
        }
        bytes += value.size_;
    }
    out.reserve(bytes);
    const Piece* piece = pieces_.data();
    // The last piece has no placeholder after it, so it is written after the loop. The constructor
    // makes at least one piece, so the subtraction cannot wrap.
    const Piece* const last = piece + pieces_.size() - 1;
    for (; piece != last; ++piece) {
        out.append_padded(piece->text, piece->padded);
        const Binding& value = *slots[piece->slot];
        switch (value.kind_) {
            case Binding::Kind::Owned:
                out.append(value.owned_);
                break;
            case Binding::Kind::Borrowed:
                out.append(*value.stream_);
                break;
            case Binding::Kind::Ident:
                out.append(value.ident_);
                break;
            case Binding::Kind::Writer:
                // Runs once for each occurrence of its placeholder, so a repeated one writes
                // again.
                value.writer_->write(out);
                break;
        }
    }
    out.append_padded(last->text, last->padded);
}

// The inner fill writes to a new stream that no value borrows, so it does not come back here. With
// `out` holding `a`, filling `#x + #x` from it appends `a + a`.
void Template::fill_apart(TokenStream& out, std::initializer_list<Binding> values) const {
    // The value is read as it stands before the fill, as a copy of it would be.
    TokenStream filled;
    (*this)(filled, values);
    out.append(filled);
}

}  // namespace kestrow::tokens
