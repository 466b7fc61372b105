// Test helpers for generated token streams: a rendering that compares token
// sequences, the rendering of generator output, and the failure message of a call.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "error.hpp"
#include "tokens/template.hpp"

namespace kestrow::testing {

// Tokens separated by one space, except between two punctuation tokens, where the
// spacing flag (which only the next character of a template's source decides, and
// which never changes how the compiler reads `>,` or `);`) is left out.
inline void flat_into(const std::vector<tokens::Token>& tokens, std::string& out) {
    bool last_punct = false;
    for (const tokens::Token& t : tokens) {
        bool punct = t.kind == tokens::Token::Kind::Punct;
        if (!out.empty() && out.back() != ' ' && !(punct && last_punct)) {
            out += ' ';
        }
        if (t.kind == tokens::Token::Kind::Group) {
            static constexpr std::string_view open = "({[", close = ")}]";
            auto d = static_cast<std::size_t>(t.delimiter);
            if (d < 3) {
                out += open[d];
            }
            flat_into(t.inner, out);
            if (d < 3) {
                out += close[d];
            }
        } else {
            out += t.text;
        }
        last_punct = punct;
    }
}

inline std::string flat(const tokens::TokenStream& stream) {
    std::string out;
    flat_into(stream.tokens(), out);
    return out;
}

// The flat rendering of Rust source text, lexed as a template without placeholders.
inline std::string rs(std::string_view source) {
    return flat(tokens::Template(source)({}));
}

// Rust source text lexed and rendered the way generator output is rendered.
inline std::string rendered(std::string_view source) {
    return tokens::Template(source)({}).render();
}

// Passes when `part` occurs in `text`.
inline ::testing::AssertionResult Contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\n  " << part << "\nis not in\n  " << text;
}

// The message of the kestrow::Error that `call` throws.
inline std::string failure_of(auto&& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.message();
    }
    return "(no failure)";
}

}  // namespace kestrow::testing
