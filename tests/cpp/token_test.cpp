// Decoding of the macro argument's literal text.
#include "token.hpp"

#include <gtest/gtest.h>

#include <string>

#include "error.hpp"

namespace {

using kestrow::parse_lit_str;

// The tests run parse_lit_str, which turns the source text of a Rust string literal into the value
// it denotes or throws kestrow::Error. Accepted literals are compared with their values directly;
// rejected ones go through failure_of, which turns either outcome into one string. Tables drive
// both kinds of test, and a last test calls the lower-level helpers on their own.
std::string failure_of(std::string_view literal) {
    try {
        const std::string value = parse_lit_str(literal);
        // Returning the decoded value makes a literal that was wrongly accepted show what it
        // became; the text can't be confused with an expected message.
        return "no failure, decoded to [" + value + "]";
    } catch (const kestrow::Error& error) {
        return error.message();
    }
}

// Both members are std::string, so a value can hold NUL bytes.
struct Decoding {
    std::string literal;
    std::string value;
};

TEST(ParseLitStr, DecodesCookedAndRawStrings) {
    using namespace std::string_literals;
    const Decoding cases[] = {
        {R"("protocol/foo.xml")", "protocol/foo.xml"},
        {R"(r##"protocol/foo.xml"##)", "protocol/foo.xml"},
        {R"(r"protocol/foo.xml")", "protocol/foo.xml"},
        {R"("")", ""},
        {R"(r"")", ""},
        // suffixes are ignored
        {R"("foo.xml"suffix)", "foo.xml"},
        {R"(r#"foo.xml"#suffix)", "foo.xml"},
        {R"(r#"a"b"#)", "a\"b"},
        {R"(r#"a\nb"#)", R"(a\nb)"},
        {"r\"a\r\nb\"", "a\r\nb"},  // raw strings keep line endings
        // simple escapes
        {R"("\"\'\\\n\r\t")", "\"'\\\n\r\t"},
        {R"("a\0b")", "a\0b"s},
        {R"("\x41")", "A"},
        {R"("\x7F")", "\x7F"},
        {R"("\x7f\x00")", "\x7F\0"s},
        // unicode escapes
        {R"("\u{41}")", "A"},
        {R"("\u{1F600}")", "\U0001F600"},
        {R"("\u{1_F600}")", "\U0001F600"},
        {R"("\u{1F6__00_}")", "\U0001F600"},
        {R"("\u{10FFFF}")", "\U0010FFFF"},
        {R"("\u{00e9}")", "\u00e9"},
        {R"("\u{000041}")", "A"},
        // line continuation skips every White_Space character after the break
        {"\"one\\\n    two\"", "onetwo"},
        {"\"one\\\r\n\t \n two\"", "onetwo"},
        {"\"one\\\n\u00A0\u3000\u2028two\"", "onetwo"},
        {"\"one\\\n\"", "one"},
        // CR LF becomes LF
        {"\"a\r\nb\"", "a\nb"},
        // UTF-8 passes through
        {"\"pr\u00f6to\U0001F600/\u00e9\"", "pr\u00f6to\U0001F600/\u00e9"},
    };
    for (const Decoding& c : cases) {
        EXPECT_EQ(parse_lit_str(c.literal), c.value) << c.literal;
    }
}

// The message is compared in full, so a change of wording in the parser must be repeated in the
// table.
struct Failing {
    std::string literal;
    std::string message;
};

TEST(ParseLitStr, ReportsEachProblem) {
    const Failing cases[] = {
        {"42", "internal error: entered unreachable code"},
        {"42u32", "internal error: entered unreachable code"},
        {"'c'", "internal error: entered unreachable code"},
        {R"(b"foo")", "internal error: entered unreachable code"},
        {R"(br"foo")", "internal error: entered unreachable code"},
        {R"(c"foo")", "internal error: entered unreachable code"},
        {"", "internal error: entered unreachable code"},
        {R"("\q")", R"(unexpected byte 113 after \ character in byte literal)"},
        {R"("\a")", R"(unexpected byte 97 after \ character in byte literal)"},
        {R"("\xG1")", R"(unexpected non-hex character after \x)"},
        {R"("\x1G")", R"(unexpected non-hex character after \x)"},
        {R"("\x4")", R"(unexpected non-hex character after \x)"},
        {R"("\x80")", R"(Invalid \x byte in string literal)"},
        {R"("\xFF")", R"(Invalid \x byte in string literal)"},
        {R"("\u41")", R"(expected { after \u)"},
        {R"("\u{_1}")", R"(unexpected non-hex character after \u)"},
        {R"("\u{12G}")", R"(unexpected non-hex character after \u)"},
        {R"("\u{12")", R"(unexpected non-hex character after \u)"},
        {R"("\u{}")", "invalid empty unicode escape"},
        {R"("\u{0000001}")", "overlong unicode escape (must have at most 6 hex digits)"},
        {R"("\u{D800}")", "character code d800 is not a valid unicode character"},
        {R"("\u{dfff}")", "character code dfff is not a valid unicode character"},
        {R"("\u{110000}")", "character code 110000 is not a valid unicode character"},
        {R"("\u{FF_FFFF}")", "character code ffffff is not a valid unicode character"},
    };
    for (const Failing& c : cases) {
        EXPECT_EQ(failure_of(c.literal), c.message) << c.literal;
    }
}

// Text the compiler never renders for a well-formed literal still fails cleanly,
// with an assertion message.
TEST(ParseLitStr, MalformedLiteralTextFailsAnAssertion) {
    // A CR is accepted only with an LF after it; here it is followed by a letter, then by the end
    // of the text.
    EXPECT_EQ(failure_of("\"a\rb\""), "assertion failed: Bare CR not allowed in string");
    EXPECT_EQ(failure_of("\"a\r"), "assertion failed: Bare CR not allowed in string");
    // Raw strings must close with as many `#` as they opened with, so `r##"a"#` is still open at
    // its end. In the last entry, byte C3 announces a two-byte character but `(` can't continue
    // it.
    const std::string malformed[] = {
        // unterminated cooked strings
        "\"",
        "\"abc",
        "\"abc\\",
        "\"abc\\\n  ",
        "\"\\u{41}",
        // raw strings without their opening quotation mark or closing `#` run
        "r#abc\"#",
        "r#",
        "r",
        "r\"",
        "r#\"abc\"",
        "r##\"a\"#",
        "r##\"a\"#x",
        "rabc\"",
        // text that is not UTF-8
        "\"a\xFF\"",
        "r\"\xC3(\"",
    };
    for (const std::string& literal : malformed) {
        // Only the common prefix is checked, so the rest of each message may vary.
        EXPECT_TRUE(failure_of(literal).starts_with("assertion failed: ")) << literal;
    }
}

TEST(ParseLitStr, Helpers) {
    EXPECT_EQ(kestrow::byte("ab", 1), 'b');
    // Reading at the end yields 0 instead of going out of range, and next_chr likewise gives NUL
    // for empty text.
    EXPECT_EQ(kestrow::byte("ab", 2), 0);
    EXPECT_EQ(kestrow::next_chr(""), U'\0');
    EXPECT_EQ(kestrow::next_chr("\u00e9x"), U'\u00e9');
    // The input starts after the `\x`. Two digits are consumed, 4a giving 74, and the remainder
    // keeps its leading space.
    EXPECT_EQ(kestrow::backslash_x("4a rest").first, 0x4A);
    EXPECT_EQ(kestrow::backslash_x("4a rest").second, " rest");
    // Here the input starts at the brace, and the remainder begins after the closing one.
    EXPECT_EQ(kestrow::backslash_u("{1F600}rest").first, U'\U0001F600');
    EXPECT_EQ(kestrow::backslash_u("{1F600}rest").second, "rest");
}

}  // namespace
