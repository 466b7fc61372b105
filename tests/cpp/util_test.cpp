#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rust_text.hpp"
#include "tokens/template.hpp"
#include "util.hpp"

namespace kestrow {
namespace {

using testing::failure_of;
using testing::flat;
using testing::rs;

// The rendering of `#[doc = "«value»"]`.
std::string doc(std::string_view value) {
    static const tokens::Template tpl(R"rs( #[doc = #value] )rs");
    return flat(tpl({{"value", tokens::string_lit(value)}}));
}

// The source text of `#[doc = "«value»"]`, as the streams write it.
std::string doc_source(std::string_view value) {
    static const tokens::Template tpl(R"rs( #[doc = #value] )rs");
    return tpl({{"value", tokens::string_lit(value)}}).render();
}

TEST(SnakeToCamel, ConvertsEachPart) {
    struct Case {
        std::string_view name, camel;
    };
    for (const Case& c : {
             Case{"wl_display", "WlDisplay"},
             Case{"zwp_linux_dmabuf_v1", "ZwpLinuxDmabufV1"},
             Case{"top_left", "TopLeft"},
             Case{"wl_XDG_shell", "WlXDGShell"},  // later letters are kept as they are
             Case{"__a__b_", "AB"},               // empty parts contribute nothing
             Case{"", ""},
             Case{"270", "270"},  // a leading digit stays
             Case{"2x_scale", "2xScale"},
             Case{"\xC3\xA9t\xC3\xA9_b",
                  "\xC3\xA9t\xC3\xA9"
                  "B"},  // non-ASCII is not upper-cased
             Case{"self", "_Self"},
             Case{"Self", "_Self"},
             Case{"self_", "_Self"},
             Case{"selfish", "Selfish"},
         }) {
        EXPECT_EQ(snake_to_camel(c.name), c.camel) << c.name;
    }
}

TEST(Keywords, MatchWholeWordsCaseSensitively) {
    // The keywords of Rust 2018 (async, await, dyn, try) are escaped like the others.
    for (std::string_view word :
         {"type", "Self", "self", "__object", "__handler", "yield", "abstract", "offsetof", "move",
          "virtual", "dyn", "async", "await", "try"}) {
        EXPECT_TRUE(is_keyword(word)) << word;
    }
    for (std::string_view word :
         {"Type", "union", "gen", "object", "types", "typ", "", "_type", "Async"}) {
        EXPECT_FALSE(is_keyword(word)) << word;
    }
    // Module names: the language's own keywords (no `__object`, no retired `offsetof`).
    for (std::string_view word :
         {"type", "Self", "self", "super", "crate", "dyn", "try", "yield"}) {
        EXPECT_TRUE(is_rust_keyword(word)) << word;
    }
    for (std::string_view word : {"offsetof", "proc", "__object", "union", "Super", "_"}) {
        EXPECT_FALSE(is_rust_keyword(word)) << word;
    }
    EXPECT_TRUE(is_camel_keyword("Self"));
    EXPECT_FALSE(is_camel_keyword("self"));
    EXPECT_FALSE(is_camel_keyword("Type"));
}

TEST(SharedNaming, EscapesUpperCasesAndPathsToSiblings) {
    EXPECT_EQ(escaped_name("type"), "_type");
    EXPECT_EQ(escaped_name("__object"), "___object");
    EXPECT_EQ(escaped_name("interface"), "interface");
    EXPECT_EQ(ascii_upper("set_fullscreen_v2\xC3\xA9"), "SET_FULLSCREEN_V2\xC3\xA9");
    EXPECT_EQ(flat(sibling_type("wl_surface")), rs("super::wl_surface::WlSurface"));
    EXPECT_EQ(flat(descriptor_static_name("zwp_tablet_v2")), rs("ZWP_TABLET_V2_INTERFACE"));
    EXPECT_EQ(trim_white_space("\xE3\x80\x80 \n a b\t\xC2\xA0"), "a b");
    EXPECT_EQ(trim_white_space(" \r\n"), "");
}

TEST(DottedToRelname, GivesSiblingPathOrLocalName) {
    struct Case {
        std::string_view reference, path;
    };
    for (const Case& c : {
             Case{"wl_output.transform", "super::wl_output::Transform"},
             Case{"transform", "Transform"},
             Case{"wl_shm.format", "super::wl_shm::Format"},
             Case{"WL_x.error_code", "super::WL_x::ErrorCode"},  // the module is kept as written
             Case{"self", "_Self"},
         }) {
        EXPECT_EQ(flat(dotted_to_relname(c.reference)), rs(c.path)) << c.reference;
    }
}

TEST(DottedToRelname, BadNamesStopWithTheBuildersMessage) {
    struct Case {
        std::string_view reference, message;
    };
    for (const Case& c : {
             Case{"wl-output.transform", "`wl-output` is not a valid identifier"},
             Case{"wl_output.", "`` is not a valid identifier"},
             Case{"3d", "`3d` is not a valid identifier"},
         }) {
        EXPECT_EQ(failure_of([&] { dotted_to_relname(c.reference); }), c.message) << c.reference;
    }
}

// Protocol text never becomes a path keyword: `super.mode` would leave the generated
// modules. Nor does a reference silently drop what follows a second dot.
TEST(DottedToRelname, RefusesKeywordModulesAndSecondDots) {
    struct Case {
        std::string_view reference, message;
    };
    for (const Case& c : {
             Case{"super.mode",
                  "Attribute enum=\"super.mode\" cannot name a module: `super` is a Rust "
                  "keyword; write `interface.enum`"},
             Case{"self.mode",
                  "Attribute enum=\"self.mode\" cannot name a module: `self` is a Rust keyword; "
                  "write `interface.enum`"},
             Case{"_.mode",
                  "Attribute enum=\"_.mode\" cannot name a module: `_` is no name; write "
                  "`interface.enum`"},
             Case{"one.two.three",
                  "Attribute enum=\"one.two.three\" has more than one dot: write `enum` or "
                  "`interface.enum`"},
         }) {
        EXPECT_EQ(failure_of([&] { dotted_to_relname(c.reference); }), c.message) << c.reference;
    }
    for (std::string_view iface : {"crate", "Self", "super", "type"}) {
        EXPECT_EQ(failure_of([&] { sibling_type(iface); }),
                  "Attribute interface=\"" + std::string(iface) + "\" cannot name a module: `" +
                      std::string(iface) + "` is a Rust keyword; name an interface");
        EXPECT_EQ(failure_of([&] { module_ident(iface); }),
                  "Interface name \"" + std::string(iface) + "\" cannot name a module: `" +
                      std::string(iface) + "` is a Rust keyword; rename the interface");
    }
}

TEST(ToDocAttr, TrimsEveryLineAndTheWhole) {
    struct Case {
        std::string_view text, value;
    };
    for (const Case& c : {
             Case{"plain", "plain"},
             Case{"\n\t  first line\n    \tsecond line  \n", "first line\nsecond line"},
             Case{"para one\n\n  para two", "para one\n\npara two"},
             Case{"crlf\r\nlines\r\n", "crlf\nlines"},
             Case{" \t\n  \n ", ""},
             Case{"say \"hi\" \\ there", "say \"hi\" \\ there"},
             // Unicode white space is trimmed; other non-ASCII characters are kept,
             // including ones whose last bytes look like a white-space character.
             Case{"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},
             Case{"sub\xE2\x82\x85", "sub\xE2\x82\x85"},
             Case{"\xE2\x80\x80"
                  "em\xE2\x80\xA8",
                  "em"},
         }) {
        EXPECT_EQ(flat(to_doc_attr(c.text)), doc(c.value)) << c.text;
    }
}

// The doc text as the parts joined, split into lines, each line trimmed, the empty
// lines at both ends left out and the rest joined again: written out the long way, to
// check the one-pass writer against.
std::string doc_text_the_long_way(const std::string& text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(trim_white_space(
            std::string_view(text).substr(start, end == std::string::npos ? end : end - start)));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    std::size_t first = 0;
    std::size_t last = lines.size();
    while (first < last && lines[first].empty()) {
        ++first;
    }
    while (last > first && lines[last - 1].empty()) {
        --last;
    }
    std::string value;
    for (std::size_t i = first; i < last; ++i) {
        value += lines[i];
        value += i + 1 < last ? "\n" : "";
    }
    return value;
}

// Every text of up to three pieces from a set of tricky ones (white space of each kind,
// line ends, characters that are escaped, plain runs that end inside the second block
// of sixteen bytes or just before it), written as a doc attribute of one part and, split
// at a piece, of two.
TEST(ToDocAttr, WritesEveryLineAsTrimmingAndJoiningThemWould) {
    const std::vector<std::string> pieces = {
        "a",
        " ",
        "\t",
        "\r",
        "\n",
        "\r\n",
        "\"",
        "\\",
        "\x01",
        "\xc2\xa0",
        "\xc2\x85",
        "\xe2\x80\xa8",
        "\xe3\x80\x80",
        "\xe2\x80\xae",
        std::string(15, 'b'),
        std::string(17, ' '),
        "c d",
    };
    const std::size_t n = pieces.size();
    for (std::size_t count = 1; count <= 3; ++count) {
        std::size_t combinations = 1;
        for (std::size_t i = 0; i < count; ++i) {
            combinations *= n;
        }
        for (std::size_t k = 0; k < combinations; ++k) {
            std::vector<std::string> chosen;
            std::string text;
            for (std::size_t i = 0, rest = k; i < count; ++i, rest /= n) {
                chosen.push_back(pieces[rest % n]);
                text += chosen.back();
            }
            SCOPED_TRACE(::testing::PrintToString(text));
            ASSERT_EQ(to_doc_attr(text).render(), doc_source(doc_text_the_long_way(text)));
            std::string summary;
            for (std::size_t split = 1; split < count; ++split) {
                summary += chosen[split - 1];
                const std::string body = text.substr(summary.size());
                ASSERT_EQ(description_to_doc_attr({summary, body}).text(),
                          to_doc_attr(summary + "\n\n" + body).text());
            }
        }
    }
}

TEST(DescriptionToDocAttr, JoinsSummaryAndBody) {
    struct Case {
        Description description;
        std::string_view value;
    };
    for (const Case& c : {
             Case{{"create a surface", "\n      Ask for a new surface.\n      Really.\n    "},
                  // the body's own leading line feed adds a second empty line
                  "create a surface\n\n\nAsk for a new surface.\nReally."},
             Case{{"summary", "body"}, "summary\n\nbody"},
             Case{{"", "\n  body only\n"}, "body only"},
             Case{{"summary only", ""}, "summary only"},
             Case{{"", ""}, ""},
         }) {
        EXPECT_EQ(flat(description_to_doc_attr(c.description)), doc(c.value)) << c.value;
    }
}

TEST(DocAttrOf, DescriptionFirstThenSummaryThenNothing) {
    const std::optional<Description> described = Description{"summary", "body"};
    const std::optional<std::string> summary = "fallback";
    EXPECT_EQ(flat(doc_attr_of(described)), doc("summary\n\nbody"));
    EXPECT_TRUE(doc_attr_of(std::nullopt).empty());
    EXPECT_EQ(flat(doc_attr_of(described, summary)), doc("summary\n\nbody"));
    EXPECT_EQ(flat(doc_attr_of(std::nullopt, summary)), doc("fallback"));
    EXPECT_TRUE(doc_attr_of(std::nullopt, std::nullopt).empty());
}

}  // namespace
}  // namespace kestrow
