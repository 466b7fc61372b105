/*
 * Runs one input through the library and throws std::logic_error when the result contradicts what
 * an earlier step accepted. Protocol bytes go through parsing, then for each macro through
 * validation, generation and both renderers. A kestrow::Error is an ordinary outcome up to the
 * validator and a finding after it. Literal text is decoded, written back as two literals and
 * decoded again.
 */
#include "inputs.hpp"

#include <stdexcept>
#include <string>

#include "error.hpp"
#include "lib.hpp"
#include "parse.hpp"
#include "token.hpp"
#include "tokens/layout.hpp"
#include "validate.hpp"

namespace kestrow::fuzz {

namespace {

// `value` written as a cooked string literal that denotes it.
std::string cooked_literal(std::string_view value) {
    std::string literal = "\"";
    for (const char c : value) {
        switch (c) {
            case '\\':
                literal += "\\\\";
                break;
            case '"':
                literal += "\\\"";
                break;
            case '\r':
                literal += "\\r";
                break;
            default:
                // Other bytes go through unchanged, so line breaks and the bytes of longer
                // characters stand in the literal as they are.
                literal += c;
        }
    }
    return literal + "\"";
}

// `form` only names the literal in the message. An Error is rethrown as std::logic_error, because
// a value that came out of the decoder once has to decode again.
void expect_decoded(const std::string& literal, const std::string& value, const char* form) {
    std::string decoded;
    try {
        decoded = parse_lit_str(literal);
    } catch (const Error& error) {
        throw std::logic_error(std::string("the ") + form +
                               " literal of a decoded value fails: " + error.message());
    }
    if (decoded != value) {
        throw std::logic_error(std::string("the ") + form +
                               " literal of a decoded value decodes to another value");
    }
}

}  // namespace

void run_protocol_input(std::string_view bytes) {
    try {
        const Protocol protocol = parse_text(bytes);
        for (const MacroKind kind :
             {MacroKind::Interfaces, MacroKind::ClientCode, MacroKind::ServerCode}) {
            try {
                // Each macro is validated by itself, so a refusal by one does not keep the others
                // from being tried.
                validate(protocol, kind);
            } catch (const Error&) {
                continue;  // A protocol the reader takes may still be refused.
            }
            // What the validator lets pass, the generators make.
            try {
                const tokens::TokenStream stream = generate_for(kind, protocol);
                (void)stream.render();
                (void)tokens::render_layout(stream);
            } catch (const Error& error) {
                // Passes through the outer handler, which takes only Error, and so reaches the
                // caller as a finding.
                throw std::logic_error("a validated protocol fails to generate: " +
                                       error.message());
            }
        }
    } catch (const Error&) {
        // Not a protocol file the reader takes.
    }
}

void run_literal_input(std::string_view text) {
    std::string value;
    try {
        value = parse_lit_str(text);
    } catch (const Error&) {
        // Text that is no literal has no value to compare, so it ends here as an ordinary input.
        return;
    }
    expect_decoded("r\"" + value + "\"", value, "raw");
    expect_decoded(cooked_literal(value), value, "cooked");
}

}  // namespace kestrow::fuzz
