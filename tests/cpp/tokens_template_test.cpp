// Templates: lexing Rust text into tokens, placeholders, and the programming errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rust_text.hpp"
#include "tokens/template.hpp"

namespace {

using namespace kestrow::tokens;
using kestrow::testing::failure_of;

// A compact description of a token list: kind letter, text, `+` for Joint punctuation.
std::string describe(const std::vector<Token>& tokens) {
    std::string out;
    for (const Token& t : tokens) {
        // The separator goes in before every token but the first, so an empty list gives an empty
        // string and an empty group reads as `()`.
        if (!out.empty()) {
            out += ' ';
        }
        switch (t.kind) {
            case Token::Kind::Ident:
                out += "I:" + t.text;
                break;
            case Token::Kind::Literal:
                out += "L:" + t.text;
                break;
            case Token::Kind::Punct:
                out += "P:" + t.text + (t.spacing == Spacing::Joint ? "+" : "");
                break;
            case Token::Kind::Group: {
                // Groups carry no kind letter: `f(x)` is described as `I:f (I:x)`. Both the
                // opening strings and the closing characters are indexed by the delimiter's
                // numeric value, so their order has to match the enum: parenthesis, brace,
                // bracket.
                static const char* const kOpen[] = {"(", "{", "[", "<none>"};
                out += std::string(kOpen[static_cast<int>(t.delimiter)]) + describe(t.inner) +
                       ")}]"[static_cast<int>(t.delimiter)];
                break;
            }
        }
    }
    return out;
}

// Lexing happens in the constructor, so building the template is enough to raise the error; no
// fill is needed.
std::string message_of(std::string_view source) {
    return failure_of([&] { Template t(source); });
}

TEST(TokensTemplate, LexesRustTokens) {
    struct Case {
        std::string source;
        std::string tokens;
    };
    // Multi-character operators come out as single characters, so `>>=` is `>` Joint, `>` Joint,
    // `=` Alone. A dot belongs to a number unless another dot or a name follows: `256.` is one
    // literal, while `1..2` and `1.max(2)` split after the `1`. In `0x1e+2` the `e` is a hex
    // digit, so the `+` is punctuation, unlike the sign in `1e-5`. A placeholder such as `#name`
    // is one Ident token that keeps its `#`.
    for (const Case& c : std::vector<Case>{
             {"pub fn r#type() {}", "I:pub I:fn I:r#type () {}"},
             {"a::b => c->d >>= ..=",
              "I:a P::+ P:: I:b P:=+ P:> I:c P:-+ P:> I:d P:>+ P:>+ P:= P:.+ P:.+ P:="},
             {"&'a &'static x: '_", "P:& P:'+ I:a P:& P:'+ I:static I:x P:: P:'+ I:_"},
             {"'x' '\\'' b'\\0' '\\u{1F}'", "L:'x' L:'\\'' L:b'\\0' L:'\\u{1F}'"},
             {"0u16 256. 1.5f64 1e-5 0x1e+2 1..2 x.0 1.max(2)",
              "L:0u16 L:256. L:1.5f64 L:1e-5 L:0x1e P:+ L:2 L:1 P:.+ P:. L:2 I:x P:. L:0 L:1 P:. "
              "I:max (L:2)"},
             {"(256.)", "(L:256.)"},
             {R"("a \" b" r"raw" r#"x "y" z"# b"\x00" br"q" c"c")",
              R"(L:"a \" b" L:r"raw" L:r#"x "y" z"# L:b"\x00" L:br"q" L:c"c")"},
             {"r\" The minimal...\"", "L:r\" The minimal...\""},
             {"a // comment ( \n b /* (nested /* ) */ */ c", "I:a I:b I:c"},
             {"\xc3\xa9t\xc3\xa9 _ _x", "I:\xc3\xa9t\xc3\xa9 I:_ I:_x"},
             {"ab\xc3\xa9 x\xcc\x81y", "I:ab\xc3\xa9 I:x\xcc\x81y"},
             {"#[doc = \"x\"] #![allow(x)] # [y]",
              "P:# [I:doc P:= L:\"x\"] P:#+ P:! [I:allow (I:x)] P:# [I:y]"},
             {"#name &#value f(#a, {#b})", "I:#name P:&+ I:#value I:f (I:#a P:, {I:#b})"},
             {"{ [ ( ) ] }", "{[()]}"},
             {"", ""},
         }) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(describe(Template(c.source).tokens()), c.tokens);
    }
}

TEST(TokensTemplate, RejectsUnbalancedOrUnknownText) {
    EXPECT_EQ(message_of("fn f() {\n  (x]\n}"), "template, line 2: `]` closes `(` of line 2");
    EXPECT_EQ(message_of("a }"), "template, line 1: `}` closes nothing");
    EXPECT_EQ(message_of("x\n{ ( y )"), "template, line 2: `{` is not closed");
    EXPECT_EQ(message_of("\"open"), "template, line 1: unterminated literal");
    // A quote without the matching `#` does not end the raw string, so the text runs out while
    // still inside it.
    EXPECT_EQ(message_of("r#\"open\""), "template, line 1: unterminated raw string");
    EXPECT_EQ(message_of("/* open"), "template, line 1: unterminated block comment");
    EXPECT_EQ(message_of("a \\ b"), "template, line 1: unexpected character `\\`");
}

TEST(TokensTemplate, SubstitutesWholeStreamsEverywhere) {
    static const Template tpl(R"rs(
        #[doc = #doc]
        pub const #name: u32 = #value;
        fn f(#args) -> &#ty { #body }
    )rs");
    // One placeholder takes a whole stream: these seven tokens all land inside the parentheses of
    // `f`, and the empty stream given for `body` leaves `{}`.
    TokenStream args;
    args.ident("a").punct(':').ident("u8").punct(',').ident("b").punct(':').ident("u8");
    TokenStream out = tpl({{"doc", string_lit("Doc")},
                           {"name", ident("FOO")},
                           {"value", int_suffixed(3, "u32")},
                           {"args", std::move(args)},
                           {"ty", ident("str")},
                           {"body", TokenStream()}});
    EXPECT_EQ(out.render(),
              "# [doc = \"Doc\"] pub const FOO : u32 = 3u32 ; fn f (a : u8 , b : u8) -> & str {}");
}

TEST(TokensTemplate, RepeatedPlaceholdersGetTheSameValue) {
    static const Template tpl("#x + #x * #x");
    EXPECT_EQ(tpl({{"x", ident("n")}}).render(), "n + n * n");
    // The template itself is unchanged and can be filled again.
    EXPECT_EQ(tpl({{"x", int_unsuffixed(2)}}).render(), "2 + 2 * 2");
}

TEST(TokensTemplate, SpacingIsSettledAroundSubstitutions) {
    // In the template `&` is lexed as Joint, because the `#` of a placeholder follows it. That
    // spacing can't be kept as it stands: once `x` takes the place of `#a`, it has to be settled
    // again from the token that really follows.
    static const Template tpl("&#a #b/#c");
    TokenStream out =
        tpl({{"a", ident("x")}, {"b", TokenStream().punct('/')}, {"c", TokenStream().punct('*')}});
    // `&x`: & is Alone before an identifier; `/` `/` `*` never render as a comment.
    EXPECT_EQ(out.render(), "& x / / *");
}

TEST(TokensTemplate, FillsAtTheEndOfAStream) {
    static const Template tpl("::#name() (#args)");
    TokenStream out;
    out.ident("a").punct(':', Spacing::Joint);
    // The first fill meets the Joint `:` already in the stream, giving `:::`. The second starts
    // after the closing parenthesis of the first, so its `::` stands apart.
    tpl(out, {{"name", ident("f")}, {"args", TokenStream()}});
    tpl(out, {{"name", ident("g")}, {"args", ident("x")}});
    // The Joint `:` before the first fill's `::` stays Joint; a `:` before a word is Alone.
    EXPECT_EQ(out.render(), "a ::: f () () :: g () (x)");
}

// A value written at fill time: the tokens of `make`, written into the filled stream.
class TokensWriter final : public Writer {
  public:
    // A plain function pointer is enough because the lambdas passed in capture nothing. It is
    // called at each write, so every write appends a newly made stream.
    explicit TokensWriter(TokenStream (*make)()) : Writer(4), make_(make) {}
    void write(TokenStream& out) const override { out.append(make_()); }

  private:
    TokenStream (*make_)();
};

TEST(TokensTemplate, WritersGiveTheSameTextAsStreams) {
    // Each value both as a stream and as a writer, in fills with the values in order,
    // out of order (the checked path) and at the end of a stream ending in Joint `:`.
    static const Template tpl("::#a #b/#c(#d)");
    // The values are chosen for the seams they create: `b` and `c` put `/` and `*` around the
    // template's own `/`, `c` ends in a Joint `:` just before a group, and `d` has no tokens. Each
    // fill should render as `s ::: x / / * : ()`.
    const struct {
        const char* name;
        TokenStream (*make)();
    } values[] = {
        {"a", []() -> TokenStream { return ident("x"); }},
        {"b", [] { return TokenStream().punct('/'); }},
        {"c", [] { return TokenStream().punct('*').punct(':', Spacing::Joint); }},
        {"d", [] { return TokenStream(); }},
    };
    // Each round gives exactly one value as a writer and the other three as streams, so a
    // difference points to that value's position.
    for (std::size_t written = 0; written < 4; ++written) {
        const TokensWriter writer(values[written].make);
        auto binding = [&](std::size_t i) {
            return i == written ? Binding{values[i].name, {}, writer}
                                : Binding{values[i].name, values[i].make()};
        };
        for (bool reversed : {false, true}) {
            TokenStream expected;
            expected.ident("s").punct(':', Spacing::Joint);
            // The copy is taken before either fill, so both results grow from the same `s :`
            // prefix.
            TokenStream out = expected;
            if (reversed) {
                tpl(out, {binding(3), binding(2), binding(1), binding(0)});
            } else {
                tpl(out, {binding(0), binding(1), binding(2), binding(3)});
            }
            // The reference fill uses streams only, in placeholder order, even when the other fill
            // was reversed: values are matched by name, so their order must not change the result.
            tpl(expected, {{"a", values[0].make()},
                           {"b", values[1].make()},
                           {"c", values[2].make()},
                           {"d", values[3].make()}});
            EXPECT_EQ(out.text(), expected.text()) << written << reversed;
            EXPECT_EQ(out.render(), expected.render()) << written << reversed;
        }
    }
}

TEST(TokensTemplate, MissingOrUnusedValuesFail) {
    static const Template tpl("fn #name() { #body }");
    auto message = [&](std::initializer_list<Binding> values) {
        return failure_of([&] { tpl(values); });
    };
    EXPECT_EQ(message({{"name", ident("f")}}), "template placeholder `#body` has no value");
    // The empty stream for `body` counts as a value, so the complaint is about `extra` and not
    // about a missing `#body`.
    EXPECT_EQ(message({{"name", ident("f")}, {"body", {}}, {"extra", ident("x")}}),
              "template value `extra` names no placeholder");
    EXPECT_EQ(message({{"name", ident("f")}, {"name", ident("g")}, {"body", {}}}),
              "template value `name` is given twice");
}

TEST(TokensTemplate, NamesThatShareTheirFirstEightBytesAreTold) {
    // The names agree in `value_of`, exactly eight bytes, and differ only in the tenth, so
    // comparing a leading eight-byte word would not tell them apart.
    static const Template tpl("#value_of_a = #value_of_b");
    EXPECT_EQ(tpl({{"value_of_a", ident("x")}, {"value_of_b", ident("y")}}).render(), "x = y");
    EXPECT_EQ(tpl({{"value_of_b", ident("y")}, {"value_of_a", ident("x")}}).render(), "x = y");
    // Two errors apply here, as `value_of_c` also names no placeholder; the placeholder without a
    // value is the one reported.
    EXPECT_EQ(failure_of([&] {
                  tpl({{"value_of_a", ident("x")}, {"value_of_c", ident("y")}});
              }),
              "template placeholder `#value_of_b` has no value");
    // Here one name is a prefix of the other, so the length has to count in the match too.
    static const Template short_names("#ab #a");
    EXPECT_EQ(short_names({{"ab", ident("x")}, {"a", ident("y")}}).render(), "x y");
    // `#ab` has no value either, but the repeated name is what gets reported.
    EXPECT_EQ(failure_of([&] {
                  short_names({{"a", ident("y")}, {"a", ident("y")}});
              }),
              "template value `a` is given twice");
}

TEST(TokensTemplate, StreamsGivenByNameAreReadAsTheyStandAtTheFill) {
    static const Template tpl("#a :: #b (#c)");
    // A named stream, unlike the temporaries beside it, is still in use after the fill, so it must
    // come out unchanged.
    const TokenStream a = TokenStream().ident("x");
    TokenStream out = TokenStream().ident("s");
    tpl(out, {{"a", a}, {"b", ident("y")}, {"c", TokenStream().ident("z")}});
    EXPECT_EQ(out.render(), "s x :: y (z)");
    EXPECT_EQ(a.render(), "x");
    // The stream being filled, given as a value, stands for what it held before the fill.
    tpl(out, {{"a", out}, {"b", out}, {"c", ident("w")}});
    // The old content stays at the front, then appears once for `#a` and once for `#b`. Reading
    // `out` while it grows would make the second copy include the first.
    EXPECT_EQ(out.render(), "s x :: y (z) s x :: y (z) :: s x :: y (z) (w)");
}

}  // namespace
