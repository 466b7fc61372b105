// The token-stream builder: identifier rules, literal spelling, spacing and rendering.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rust_text.hpp"
#include "tokens/lexical.hpp"
#include "tokens/token_stream.hpp"

namespace {

using namespace kestrow::tokens;
using kestrow::testing::failure_of;

TEST(TokensIdent, AcceptsWhatTheCompilerAccepts) {
    for (const char* text : {"a", "_", "_x", "a1", "A_b_9", "\xc3\xa9", "\xc3\xa9t\xc3\xa9",
                             "\xe6\x9d\xb1\xe4\xba\xac", "x\xcc\x81", "fn", "self", "__phantom"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ident(text).text(), text);
        EXPECT_EQ(TokenStream(ident(text)).render(), text);
        EXPECT_EQ(TokenStream().ident(text).render(), text);
    }
}

TEST(TokensIdent, RejectsEverythingElseWithTheText) {
    struct Case {
        std::string text;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"", "`` is not a valid identifier"},
             {"1a", "`1a` is not a valid identifier"},
             {"a-b", "`a-b` is not a valid identifier"},
             {" ", "` ` is not a valid identifier"},
             {"a b", "`a b` is not a valid identifier"},
             {"r#type", "`r#type` is not a valid identifier"},
             {"\xcc\x81x", "`\xcc\x81x` is not a valid identifier"},        // combining mark first
             {"\xe2\x82\xac", "`\xe2\x82\xac` is not a valid identifier"},  // euro sign
             {"a\xff", "`a\xff` is not a valid identifier"},                // not UTF-8
             {"\xc0\xa1", "`\xc0\xa1` is not a valid identifier"},          // overlong
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure_of([&] { ident(c.text); }), c.message);
        EXPECT_EQ(failure_of([&] { TokenStream().ident(c.text); }), c.message);
    }
}

TEST(TokensLiterals, StringsEscapeExactlyWhatTheyMust) {
    struct Case {
        std::string value;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {"", R"("")"},
             {"plain text", R"("plain text")"},
             {"\"q\" \\", R"("\"q\" \\")"},
             {"a\nb\rc\td", R"("a\nb\rc\td")"},
             {std::string("\0", 1), R"("\0")"},
             {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
             {"'single'", R"("'single'")"},
             {"caf\xc3\xa9 \xf0\x9f\xa6\x80", "\"caf\xc3\xa9 \xf0\x9f\xa6\x80\""},
             {"\xc2\x85", R"("\u{85}")"},
             {"\xe2\x80\xae\xe2\x81\xa6", R"("\u{202e}\u{2066}")"},  // bidi controls
         }) {
        EXPECT_EQ(string_lit(c.value).render(), c.text);
    }
    EXPECT_EQ(failure_of([] { string_lit("bad \xff"); }),
              "a string literal's value is not valid UTF-8");
}

TEST(TokensLiterals, RawStringsTakeEnoughHashes) {
    EXPECT_EQ(raw_string_lit("plain").render(), R"(r"plain")");
    EXPECT_EQ(raw_string_lit("a \\n b").render(), R"(r"a \n b")");
    EXPECT_EQ(raw_string_lit("say \"hi\"").render(), R"(r#"say "hi""#)");
    EXPECT_EQ(raw_string_lit("\"#").render(), R"(r##""#"##)");
    EXPECT_EQ(raw_string_lit("#\"##x\"#").render(), R"(r###"#"##x"#"###)");
    // No carriage return in a raw string: such a value is spelled as an ordinary string.
    EXPECT_EQ(raw_string_lit("a\r\nb").render(), R"("a\r\nb")");
    // A carriage return past the first eight bytes, and quotes far from the start.
    EXPECT_EQ(raw_string_lit(std::string(8, 'a') + "\r" + std::string(8, 'b')).render(),
              R"("aaaaaaaa\rbbbbbbbb")");
    EXPECT_EQ(raw_string_lit(std::string(10, 'a') + "\"#" + std::string(10, 'b') + "\"").render(),
              "r##\"aaaaaaaaaa\"#bbbbbbbbbb\"\"##");
}

TEST(TokensLiterals, ByteStringsKeepPrintableAsciiOnly) {
    EXPECT_EQ(byte_string_lit(std::string("wl_display\0", 11)).render(), R"(b"wl_display\0")");
    EXPECT_EQ(byte_string_lit("\"\\\n\x7f\x80\xff ~").render(), R"(b"\x22\x5c\x0a\x7f\x80\xff ~")");
    EXPECT_EQ(byte_string_lit("").render(), R"(b"")");
}

TEST(TokensLiterals, IntegersWithAndWithoutSuffix) {
    TokenStream s;
    s.int_unsuffixed(0).int_unsuffixed(18446744073709551615u).int_suffixed(3, "u32");
    s.int_suffixed(std::uint64_t{7}, "u16").int_suffixed(-2, "i32");
    s.int_suffixed(INT64_MIN, "i64");
    EXPECT_EQ(s.render(), "0 18446744073709551615 3u32 7u16 - 2i32 - 9223372036854775808i64");
    EXPECT_EQ(int_suffixed(1, "u16").render(), "1u16");
    EXPECT_EQ(failure_of([] { int_suffixed(1, "f32"); }), "`f32` is not an integer suffix");
    EXPECT_EQ(literal_source("256.").render(), "256.");
}

TEST(TokensRender, SpacesEverywhereButAfterJointPunctuation) {
    TokenStream s;
    s.ident("a").puncts("::").ident("b").puncts("=>").punct('&').lifetime("static");
    s.ident("str").puncts(">>=").puncts("..").punct(';');
    EXPECT_EQ(s.render(), "a :: b => & 'static str >>= .. ;");
    ASSERT_EQ(s.tokens().size(), 16u);
    EXPECT_EQ(s.tokens()[1].spacing, Spacing::Joint);
    EXPECT_EQ(s.tokens()[2].spacing, Spacing::Alone);
}

TEST(TokensRender, JointOnlyWhereTheLexerWouldSayJoint) {
    // Before an identifier, a group or a lifetime, and in `//` or `/*`, punctuation is
    // Alone: rendered without the space, those would read back differently.
    TokenStream s;
    s.punct('#', Spacing::Joint).group(Delimiter::Bracket, ident("x"));
    s.punct('&', Spacing::Joint).lifetime("a");
    s.punct('/', Spacing::Joint).punct('/', Spacing::Joint).punct('*');
    s.punct('-', Spacing::Joint).ident("x");
    s.group(Delimiter::Parenthesis, TokenStream().punct(':', Spacing::Joint));
    EXPECT_EQ(s.render(), "# [x] & 'a / / * - x (:)");
    for (const Token& t : s.tokens()) {
        if (t.kind == Token::Kind::Punct && t.text != "'") {
            EXPECT_EQ(t.spacing, Spacing::Alone) << t.text;
        }
    }
    EXPECT_EQ(s.tokens().back().inner.at(0).spacing, Spacing::Alone);
    EXPECT_EQ(failure_of([] { TokenStream().punct('\''); }), "`'` is not a punctuation character");
    EXPECT_EQ(failure_of([] { TokenStream().punct('a'); }), "`a` is not a punctuation character");
    EXPECT_EQ(failure_of([] { TokenStream().lifetime("1"); }), "`'1` is not a valid lifetime");
}

TEST(TokensRender, StreamsJoinAsTheirTokensWouldOneByOne) {
    // Every kind of last token before every kind of first token: appending the second
    // stream gives the text of writing its tokens one by one, which reads back into the
    // tokens of both, a Joint kept only where the lexer gives it back.
    using Build = void (*)(TokenStream&);
    const Build ends[] = {
        [](TokenStream& s) { s.ident("a"); },
        [](TokenStream& s) { s.int_unsuffixed(1); },
        [](TokenStream& s) { s.punct(':'); },
        [](TokenStream& s) { s.punct(':', Spacing::Joint); },
        [](TokenStream& s) { s.punct('/', Spacing::Joint); },
        [](TokenStream& s) { s.append_token(make_token(Token::Kind::Punct, "'", Spacing::Joint)); },
        [](TokenStream& s) { s.open(Delimiter::Parenthesis); },
        [](TokenStream& s) { s.close(Delimiter::Bracket); },
    };
    const Build starts[] = {
        [](TokenStream& s) { s.ident("b"); },
        [](TokenStream& s) { s.string_lit("c"); },
        [](TokenStream& s) { s.punct(':'); },
        [](TokenStream& s) { s.punct('/'); },
        [](TokenStream& s) { s.punct('*'); },
        [](TokenStream& s) { s.lifetime("b"); },
        [](TokenStream& s) { s.open(Delimiter::Brace); },
        [](TokenStream& s) { s.close(Delimiter::Parenthesis); },
    };
    for (std::size_t e = 0; e < std::size(ends); ++e) {
        for (std::size_t f = 0; f < std::size(starts); ++f) {
            TokenStream one_by_one;
            ends[e](one_by_one);
            starts[f](one_by_one);
            TokenStream first;
            TokenStream second;
            ends[e](first);
            starts[f](second);
            const std::size_t apart = first.text().size() + second.text().size();
            first.append(second);
            EXPECT_EQ(first.text(), one_by_one.text()) << e << " " << f;
            // (A lone `'` reads back only before an identifier, as in a lifetime.)
            if (e < 6 && f < 6 && (e != 5 || f == 0)) {
                // Read back: the tokens of both, the last of the first Joint exactly when
                // no space was written (`//` and `/*` would read as comments).
                std::vector<Token> tokens = first.tokens();
                ASSERT_EQ(tokens.size(), 1 + (f == 5 ? 2 : 1)) << first.text();
                const bool spaced = first.text().size() > apart;
                EXPECT_EQ(tokens[0].kind == Token::Kind::Punct && !spaced,
                          tokens[0].spacing == Spacing::Joint)
                    << first.text();
                const bool joins =
                    (e == 3 && f >= 2 && f <= 4) || (e == 4 && f == 2) || (e == 5 && f == 0);
                EXPECT_EQ(spaced, !joins) << first.text();
            }
        }
    }
}

TEST(TokensRender, GroupsJoinAndConcat) {
    TokenStream s;
    s.ident("f").group(Delimiter::Parenthesis,
                       join({ident("a"), ident("b"), TokenStream().punct('&').ident("c")}, ","));
    s.group(Delimiter::Brace, TokenStream()).group(Delimiter::Bracket, int_unsuffixed(1));
    s.group(Delimiter::None, ident("flat"));
    EXPECT_EQ(s.render(), "f (a , b , & c) {} [1] flat");
    EXPECT_EQ(join({ident("a"), ident("b")}, "::", true).render(), "a :: b ::");
    EXPECT_EQ(join({}, ",", true).render(), "");
    EXPECT_EQ(concat({ident("a"), TokenStream(), ident("b")}).render(), "a b");
    // Spacing is settled where streams meet.
    TokenStream joint;
    joint.punct('&', Spacing::Joint);
    EXPECT_EQ(concat({std::move(joint), ident("x")}).render(), "& x");
}

TEST(TokensRender, AppendTokenFlattensInvisibleGroupsAndSettlesSpacing) {
    Token colon{Token::Kind::Punct, ":", Spacing::Joint, Delimiter::None, {}};
    Token group{Token::Kind::Group, "", Spacing::Alone, Delimiter::Parenthesis, {colon}};
    Token none{Token::Kind::Group,
               "",
               Spacing::Alone,
               Delimiter::None,
               {Token{Token::Kind::Ident, "x", Spacing::Alone, Delimiter::None, {}}}};
    TokenStream s;
    s.append_token(group).append_token(none);
    EXPECT_EQ(s.render(), "(:) x");
    EXPECT_EQ(s.tokens()[0].inner[0].spacing, Spacing::Alone);
}

}  // namespace

namespace {

TEST(TokensLiterals, EscapesAreFoundAtEveryOffsetOfALongRun) {
    // Plain text is copied in runs read sixteen bytes at a time: a character that needs an
    // escape, or one that needs none, must be found wherever it stands in a run, in the
    // first block, the second or the bytes left after the last whole one.
    struct Case {
        std::string value;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {"\"", "\\\""},
             {"\\", "\\\\"},
             {"\n", "\\n"},
             {"\x01", "\\u{1}"},
             {"\x1f", "\\u{1f}"},
             {"\x7f", "\\u{7f}"},
             {std::string(1, '\0'), "\\0"},
             {"~", "~"},
             {" ", " "},
             // The neighbours of `"` and `\`, which stand for themselves.
             {"!#[]", "!#[]"},
             {"\xc3\xa9", "\xc3\xa9"},
             {"\xc2\x85", "\\u{85}"},
             {"\xe2\x80\xae", "\\u{202e}"},
         }) {
        for (std::size_t at = 0; at <= 40; ++at) {
            const std::string before(at, 'a');
            const std::string after(40 - at, 'z');
            SCOPED_TRACE(c.text + " at " + std::to_string(at));
            EXPECT_EQ(string_lit(before + c.value + after).render(),
                      "\"" + before + c.text + after + "\"");
        }
    }
    EXPECT_EQ(failure_of([] { string_lit(std::string(17, 'a') + "\xff"); }),
              "a string literal's value is not valid UTF-8");
    EXPECT_EQ(failure_of([] { raw_string_lit(std::string(17, 'a') + "\xc3"); }),
              "a string literal's value is not valid UTF-8");
    EXPECT_EQ(raw_string_lit(std::string(9, 'a') + "\xe2\x81\xa6").render(),
              "\"aaaaaaaaa\\u{2066}\"");
}

TEST(TokensRender, GroupsWrittenInPlaceAndStreamsJoinedAtTheirEnds) {
    TokenStream s;
    s.ident("f").open(Delimiter::Parenthesis).punct('&', Spacing::Joint);
    s.close(Delimiter::Parenthesis).open(Delimiter::None).ident("x").close(Delimiter::None);
    EXPECT_EQ(s.render(), "f (&) x");
    // A Joint punctuation at the end of a stream waits for what follows it.
    TokenStream colon;
    colon.punct(':', Spacing::Joint);
    ASSERT_EQ(colon.tokens().size(), 1u);
    EXPECT_EQ(colon.tokens()[0].spacing, Spacing::Joint);
    EXPECT_EQ(TokenStream(colon).append(TokenStream().punct(':')).render(), "::");
    EXPECT_EQ(TokenStream(colon).append(ident("a")).render(), ": a");
    EXPECT_EQ(TokenStream(colon).append(TokenStream()).append(ident("a")).render(), ": a");
    EXPECT_EQ(TokenStream().append(colon).append(TokenStream().punct('=')).render(), ":=");
    TokenStream twice = ident("a");
    EXPECT_EQ(twice.append(twice).render(), "a a");
    std::string text = s.take_text();
    EXPECT_EQ(text, "f (&) x");
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.append(ident("y")).render(), "y");
}

// A literal built of lines: each trimmed, line feeds held back until text follows them.
TEST(TokensStringLitBuilder, AddsLinesTrimmedWithLineFeedsOnlyBetweenThem) {
    struct Case {
        std::vector<std::string> texts;
        std::string value;
    };
    const std::string spaces(300, ' ');
    for (const Case& c : std::vector<Case>{
             {{"plain"}, "plain"},
             {{"  a  \n\n\n  b \t\r\n"}, "a\n\n\nb"},
             {{"\n\n a"}, "a"},
             {{" \t\r\n \n"}, ""},
             {{}, ""},
             {{"a", "\n\n", "b"}, "a\n\nb"},
             {{"a\n", "\n\n", "b"}, "a\n\n\nb"},
             {{"", "\n\n", "b"}, "b"},
             {{"a", "\n\n", ""}, "a"},
             {{"a", "b"}, "ab"},  // a text's first line continues the line before
             {{"a \t", " b"}, "ab"},
             // CR, VT and FF are white space at a line's ends, and CR is kept inside one.
             {{"a\rb\r\n\r\nc\x0b\x0c"}, "a\rb\n\nc"},
             {{"a\r\r\n\r\nb"}, "a\n\nb"},
             // Unicode white space at both ends is trimmed, inside a line it is kept.
             {{"\xc2\x85x\xc2\x85"}, "x"},
             {{"\xe2\x80\xa8x\xe2\x80\xa9\n\xe3\x80\x80y\xc2\xa0"}, "x\ny"},
             {{"a\xc2\xa0\tb\xc2\x85"
               "c"},
              "a\xc2\xa0\tb\xc2\x85"
              "c"},
             // Other control characters, bidi overrides, quotes and backslashes are text.
             {{" \x01\"a\\ \n \xe2\x80\xae"}, "\x01\"a\\\n\xe2\x80\xae"},
             {{std::string("\0 ", 2)}, std::string("\0", 1)},
             // Long lines: trailing white space that crosses blocks, and the builder's
             // buffer, is dropped back to the line's last character of text.
             {{"x" + std::string(40, ' ') + "\ny"}, "x\ny"},
             {{std::string(300, 'a') + spaces + "\nb"}, std::string(300, 'a') + "\nb"},
             {{"a" + spaces + spaces + "\t" + spaces + "\xe3\x80\x80" + spaces}, "a"},
             {{std::string(250, 'a') + std::string(100, '"') + " \\"},
              std::string(250, 'a') + std::string(100, '"') + " \\"},
             {{"a" + std::string(200, '\n') + "b"}, "a" + std::string(200, '\n') + "b"},
         }) {
        // The texts "\n\n" given as text, and as two line feeds.
        for (bool feeds : {false, true}) {
            SCOPED_TRACE(c.value);
            TokenStream out;
            StringLitBuilder literal(out);
            for (const std::string& text : c.texts) {
                if (feeds && text == "\n\n") {
                    literal.add_line_feeds(2);
                } else {
                    literal.add_lines(text);
                }
            }
            literal.finish();
            EXPECT_EQ(out.render(), string_lit(c.value).render());
        }
    }
}

TEST(TokensStringLitBuilder, IsOneLiteralTokenAmongOthers) {
    TokenStream out;
    out.ident("x").punct('=', Spacing::Joint);
    StringLitBuilder literal(out);
    literal.add("say \"");
    literal.add_lines(" hi \n there ");
    literal.finish();
    out.punct(',');
    EXPECT_EQ(out.render(), R"(x = "say \"hi\nthere" ,)");
    EXPECT_EQ(failure_of([] {
                  TokenStream s;
                  StringLitBuilder literal(s);
                  literal.add_lines("ok\n bad \xff");
              }),
              "a string literal's value is not valid UTF-8");
}

}  // namespace
