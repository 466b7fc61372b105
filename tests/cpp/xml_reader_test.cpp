/*
 * Checks a pull-style XML reader and two UTF-8 helpers against exact expected output. Most reader
 * tests feed a document to read_all, which pulls events until Eof or the first Error and turns
 * each into a line of text through render. Those lines are compared with a table, or folded into
 * one hash that must equal a recorded constant. The random documents come from fixed seeds, so the
 * order of the draws is as much a part of a recorded hash as the reader's behaviour. The remaining
 * tests drive a Reader or a helper directly.
 */
#include "xml/reader.hpp"
#include "xml/utf8.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace {

using kestrow::xml::Event;
using kestrow::xml::EventKind;
using kestrow::xml::MemorySource;
using kestrow::xml::Reader;

// One line per event, up to and including Eof or the first Error; start tags list their
// attributes (`name=value`, or `name!error` for a malformed one). With `offsets`, each
// event and attribute is followed by `@` and its offset, and each event by the white
// space before it.
std::string render(const Event& event, bool offsets = false) {
    std::string out = kestrow::xml::debug(event);
    if (offsets) {
        // The white space goes in raw between brackets, so an event with none still shows `[]`,
        // and a change in either the offset or the trimmed space changes the line.
        out += "@" + std::to_string(event.offset) + "[" + std::string(event.space_before) + "]";
    }
    for (const auto& attribute : event.attributes) {
        out += " ";
        out += attribute.name;
        // The error text takes the place of the value, so the raw value of a malformed attribute
        // is not compared anywhere. For `v=bare` the line holds `v!unquoted attribute value`,
        // without the word `bare`.
        out += attribute.malformed() ? "!" : "=";
        out += attribute.malformed() ? std::string_view(attribute.error) : attribute.value;
        if (offsets) {
            out += "@" + std::to_string(attribute.offset);
        }
    }
    return out;
}

// Makes a new source and reader for each call, so no state passes from one document to the next.
// Each event is rendered before next() is called again, and the result holds only strings of its
// own. A list that ends in an Error line therefore has no Eof after it.
std::vector<std::string> read_all(std::string_view text, bool offsets = false) {
    MemorySource source(text);
    Reader reader(source);
    std::vector<std::string> out;
    // Every event but a pending end tag consumes input, so this bound is never reached by
    // a reader that makes progress.
    for (std::size_t i = 0; i < 2 * text.size() + 4; ++i) {
        // The bound leaves room even for tiny inputs: an empty text still allows 4 calls, and
        // `<a/>` allows 12 where Start, End and Eof need 3.
        const Event event = reader.next();
        out.push_back(render(event, offsets));
        if (event.kind == EventKind::Eof || event.kind == EventKind::Error) {
            return out;
        }
    }
    // This marker takes the place of a final Eof or Error line, so callers only have to look at
    // the last element to detect a reader that does not finish.
    out.push_back("<no end>");
    return out;
}

// One row of the table below: a document and the full list of lines that read_all must give for
// it, without offsets.
struct Case {
    // Shown when the row fails, since the input alone may hold unprintable bytes.
    const char* name;
    // A std::string rather than a C string, because some rows contain a NUL. A string made from a
    // bare literal would stop there, so those rows add the NUL as a char or by an explicit length.
    std::string input;
    std::vector<std::string> events;
};

// Rows are independent and their order does not matter. Expected text is the escaped form that
// debug gives, so a line end in a text run is written `\\r\\n` here, while attribute values appear
// raw. A `\x` escape takes in all hexadecimal digits that follow it, so the next character must
// not be one: `\x01y` is two characters, but `\x01a` would be a single, different escape. Adjacent
// literals join, so a lost comma merges two expected lines into one.
const std::vector<Case> cases = {
    {"empty input", "", {"Eof"}},
    {"only whitespace", " \t\r\n ", {"Eof"}},
    {"byte-order mark skipped", "\xEF\xBB\xBF<a/>", {"Start(\"a\")", "End(\"a\")", "Eof"}},
    {"partial byte-order mark is text",
     "\xEF\xBBx<a/>",
     {"Text(\"\xEF\xBF\xBDx\")", "Start(\"a\")", "End(\"a\")", "Eof"}},
    {"partial byte-order mark before a tag is text",
     "\xEF<a/>",
     {"Text(\"\xEF\xBF\xBD\")", "Start(\"a\")", "End(\"a\")", "Eof"}},
    {"partial byte-order mark before white space is text",
     "\xEF\xBB \n<a/>",
     {"Text(\"\xEF\xBF\xBD\")", "Start(\"a\")", "End(\"a\")", "Eof"}},
    {"byte-order mark only at the start",
     "<a>\xEF\xBB\xBF</a>",
     {"Start(\"a\")", "Text(\"\xEF\xBB\xBF\")", "End(\"a\")", "Eof"}},
    {"empty-element tag",
     "<a><b x='1'/></a>",
     {"Start(\"a\")", "Start(\"b\") x=1", "End(\"b\")", "End(\"a\")", "Eof"}},
    {"text trimmed, interior kept",
     "<a>\n  one  two\r\n three \t</a>",
     {"Start(\"a\")", "Text(\"one  two\\r\\n three\")", "End(\"a\")", "Eof"}},
    {"whitespace-only runs dropped",
     "<a>  <b>\n</b>\t</a>",
     {"Start(\"a\")", "Start(\"b\")", "End(\"b\")", "End(\"a\")", "Eof"}},
    {"references split text",
     "<a>x &lt; y&#x41;&foo;</a>",
     {"Start(\"a\")", "Text(\"x\")", "Ref(\"lt\")", "Text(\"y\")", "Ref(\"#x41\")", "Ref(\"foo\")",
      "End(\"a\")", "Eof"}},
    {"references of every form",
     "<a>&a-b.c:_1;&\xC3\xA9;&#0065;&#xfF;</a>",
     {"Start(\"a\")", "Ref(\"a-b.c:_1\")", "Ref(\"\xC3\xA9\")", "Ref(\"#0065\")", "Ref(\"#xfF\")",
      "End(\"a\")", "Eof"}},
    {"attribute values raw, in document order",
     "<a z=\"&amp; &lt;\" b = 'it\"s' a=\"\"/>",
     {"Start(\"a\") z=&amp; &lt; b=it\"s a=", "End(\"a\")", "Eof"}},
    {"repeated attribute: the first counts",
     "<a n=\"1\" m=\"2\" n=\"3\"/>",
     {"Start(\"a\") n=1 m=2 n!repeated attribute", "End(\"a\")", "Eof"}},
    {"repeats found among many attributes, and forgotten at the next tag",
     "<a p=\"1\" q=\"2\" r=\"3\" s=\"4\" t=\"5\" u=\"6\" v=\"7\" w=\"8\" p=\"9\" x=\"10\" "
     "w=\"11\" x=\"12\"><b p=\"1\" x=\"2\"/></a>",
     {"Start(\"a\") p=1 q=2 r=3 s=4 t=5 u=6 v=7 w=8 p!repeated attribute x=10 w!repeated "
      "attribute x!repeated attribute",
      "Start(\"b\") p=1 x=2", "End(\"b\")", "End(\"a\")", "Eof"}},
    {"repeat of a malformed attribute, names of another tag",
     "<a v=bare v=\"1\"><b v=\"2\"/></a>",
     {"Start(\"a\") v!unquoted attribute value v!repeated attribute", "Start(\"b\") v=2",
      "End(\"b\")", "End(\"a\")", "Eof"}},
    {"malformed attributes do not spoil the tag",
     "<a flag n=\"1\" v=bare w=\"2\"/>",
     {"Start(\"a\") flag!missing attribute value n=1 v!unquoted attribute value w=2", "End(\"a\")",
      "Eof"}},
    {"> and / inside attribute values",
     "<a v=\"b>/>\"/>",
     {"Start(\"a\") v=b>/>", "End(\"a\")", "Eof"}},
    {"references in attribute values checked, kept raw",
     "<a v=\"&lt;&#65;&#x4a;&a-b.c:_1;\" w='&x_;'/>",
     {"Start(\"a\") v=&lt;&#65;&#x4a;&a-b.c:_1; w=&x_;", "End(\"a\")", "Eof"}},
    {"< and & in one value spoil only that attribute",
     "<p name=\"a<b&c\" version=\"1\"/>",
     {"Start(\"p\") name!`<` in attribute value version=1", "End(\"p\")", "Eof"}},
    {"broken references in attribute values",
     "<a b=\"&\" c=\"&;\" d='&#;' e=\"&#xZZ;\" f=\"&#X41;\" g=\"&1;\" h=\"x & y\" i=\"&a&b;\"/>",
     {"Start(\"a\") b!invalid reference c!empty reference d!invalid character reference "
      "e!invalid character reference f!invalid character reference g!invalid reference "
      "h!invalid reference i!invalid reference",
      "End(\"a\")", "Eof"}},
    {"] and ]] > in character data",
     "<a>x] ]] > ]]]</a>",
     {"Start(\"a\")", "Text(\"x] ]] > ]]]\")", "End(\"a\")", "Eof"}},
    {"CDATA verbatim",
     "<a><![CDATA[ <x> & ]] ]]></a>",
     {"Start(\"a\")", "CData(\" <x> & ]] \")", "End(\"a\")", "Eof"}},
    {"prolog items",
     "<?xml version=\"1.0\"?><!-- c --><!DOCTYPE a [<!ENTITY e \">\">]><?pi x?><a/>",
     {"Decl", "Comment", "DocType", "PI", "Start(\"a\")", "End(\"a\")", "Eof"}},
    {"processing instruction named like xml is no declaration",
     "<?xml-stylesheet href=\"s\"?>",
     {"PI", "Eof"}},
    {"double hyphen inside a comment", "<!-- a -- b --->", {"Comment", "Eof"}},
    {"comment ends only at -->",
     "<!--> still -- > in --><a/>",
     {"Comment", "Start(\"a\")", "End(\"a\")", "Eof"}},
    {"whitespace before > of an end tag", "<a></a \n>", {"Start(\"a\")", "End(\"a\")", "Eof"}},
    {"names taken as written", "<x:a></x:a>", {"Start(\"x:a\")", "End(\"x:a\")", "Eof"}},
    {"text after the last element",
     "<a/> tail",
     {"Start(\"a\")", "End(\"a\")", "Text(\"tail\")", "Eof"}},
    {"unclosed elements end with Eof", "<a><b>", {"Start(\"a\")", "Start(\"b\")", "Eof"}},

    {"mismatched end tag",
     "<a><b></a>",
     {"Start(\"a\")", "Start(\"b\")", "Error(end tag `a` does not match `b`)"}},
    {"end tag without open element", "</a>", {"Error(end tag `a` without an open element)"}},
    {"end of input inside a start tag", "<a x=\"1\"", {"Error(unclosed tag)"}},
    {"end of input inside an attribute value", "<a x=\"1/>", {"Error(unclosed tag)"}},
    {"end of input inside an end tag", "<a></a", {"Start(\"a\")", "Error(unclosed tag)"}},
    {"end of input after <", "<", {"Error(unclosed tag)"}},
    {"end of input inside a comment", "<!-- x -", {"Error(unclosed comment)"}},
    {"end of input inside CDATA",
     "<a><![CDATA[x]]",
     {"Start(\"a\")", "Error(unclosed CDATA section)"}},
    {"end of input inside a declaration", "<?xml ?", {"Error(unclosed processing instruction)"}},
    {"end of input inside a document type", "<!DOCTYPE a [>", {"Error(unclosed document type)"}},
    {"end of input inside a reference", "<a>&lt", {"Start(\"a\")", "Error(unclosed reference)"}},
    {"reference broken by whitespace",
     "<a>&l t;</a>",
     {"Start(\"a\")", "Error(invalid reference)"}},
    {"empty reference", "<a>&;</a>", {"Start(\"a\")", "Error(empty reference)"}},
    {"reference not starting with a name character",
     "<a>&1;</a>",
     {"Start(\"a\")", "Error(invalid reference)"}},
    {"character reference with non-digits",
     "<a>&#xZZ;</a>",
     {"Start(\"a\")", "Error(invalid character reference)"}},
    {"character reference without digits",
     "<a>&#;</a>",
     {"Start(\"a\")", "Error(invalid character reference)"}},
    {"character reference with hexadecimal digits but no x",
     "<a>&#4A;</a>",
     {"Start(\"a\")", "Error(invalid character reference)"}},
    {"character reference with capital X",
     "<a>&#X41;</a>",
     {"Start(\"a\")", "Error(invalid character reference)"}},
    {"]]> in character data", "<a>x]]>y</a>", {"Start(\"a\")", "Error(`]]>` in character data)"}},
    {"]]> after more brackets, right after a tag",
     "<a>]]]></a>",
     {"Start(\"a\")", "Error(`]]>` in character data)"}},
    {"no white space between attributes",
     "<p name=\"a\"version=\"1\"/>",
     {"Error(missing white space between attributes)"}},
    {"no white space after a single-quoted value",
     "<p a='1'b='2'>",
     {"Error(missing white space between attributes)"}},
    {"end of input inside a reference in a value", "<a x=\"&l", {"Error(unclosed tag)"}},
    {"empty tag name", "< a/>", {"Error(invalid tag name)"}},
    {"slash inside a tag", "<a / x>", {"Error(invalid empty-element tag)"}},
    {"end tag with attributes", "<a></a x>", {"Start(\"a\")", "Error(invalid end tag)"}},
    {"unknown declaration", "<!ELEMENT a>", {"Error(invalid declaration)"}},
    {"broken comment opener", "<!-x-->", {"Error(invalid comment)"}},
    {"broken CDATA opener", "<![CDAT[x]]>", {"Error(invalid CDATA section)"}},

    // Control characters other than tab, LF and CR stop the reading where they stand.
    {"NUL first", std::string(1, '\0') + "<a/>", {"Error(forbidden character U+0000)"}},
    {"NUL after part of a byte-order mark",
     std::string("\xEF\xBB") + '\0',
     {"Error(forbidden character U+0000)"}},
    {"control character cuts a text run",
     "<a>x\x01y</a>",
     {"Start(\"a\")", "Error(forbidden character U+0001)"}},
    {"NUL in an attribute value",
     std::string("<a v=\"") + '\0' + "\"/>",
     {"Error(forbidden character U+0000)"}},
    {"control character in a name", "<a\x0B/>", {"Error(forbidden character U+000B)"}},
    {"control character in a comment", "<!-- \x1F -->", {"Error(forbidden character U+001F)"}},
    {"control character in a reference",
     "<a>&l\x1Bt;",
     {"Start(\"a\")", "Error(forbidden character U+001B)"}},
    {"DEL is allowed", "<a>\x7F</a>", {"Start(\"a\")", "Text(\"\\u{7f}\")", "End(\"a\")", "Eof"}},
};

TEST(XmlReader, Events) {
    for (const Case& c : cases) {
        // A non-fatal check, so one failing row does not hide the rows after it.
        EXPECT_EQ(read_all(c.input), c.events) << c.name;
    }
}

TEST(XmlReader, ErrorsAreSticky) {
    // The end tag `b` does not match the open `a`, which gives the error. The well-formed `<c/>`
    // behind it is there to show that reading does not resume after a failure.
    MemorySource source("<a></b><c/>");
    Reader reader(source);
    EXPECT_EQ(reader.next().kind, EventKind::Start);
    const Event error = reader.next();
    // Fatal, because the loop below compares later events with this one and means nothing if it is
    // not an error.
    ASSERT_EQ(error.kind, EventKind::Error);
    for (int i = 0; i < 3; ++i) {
        const Event again = reader.next();
        EXPECT_EQ(again.kind, EventKind::Error);
        EXPECT_EQ(again.text, error.text);
    }
}

// White space trimmed from text is handed on with the event that follows it. The space between `x`
// and `&lt;` belongs to the reference, the tab to `y`, and the lone space between `&amp;` and
// `&gt;` makes no Text event but still shows up before the second reference. The two spaces before
// `</a>` go to the end tag.
TEST(XmlReader, SpaceBeforeKeepsWhatTrimmingRemoved) {
    MemorySource source("<a>\n x &lt;\ty &amp; &gt;  </a>");
    Reader reader(source);
    std::vector<std::pair<std::string, std::string>> seen;
    // The final Eof or Error is not stored, so an early error shows as missing pairs in the
    // comparison.
    for (Event e = reader.next(); e.kind != EventKind::Eof && e.kind != EventKind::Error;
         e = reader.next()) {
        // The pair holds std::string copies, so what was seen does not depend on the event that
        // the next step overwrites.
        seen.emplace_back(kestrow::xml::debug(e), e.space_before);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Start(\"a\")", ""},  {"Text(\"x\")", "\n "}, {"Ref(\"lt\")", " "}, {"Text(\"y\")", "\t"},
        {"Ref(\"amp\")", " "}, {"Ref(\"gt\")", " "},   {"End(\"a\")", "  "},
    };
    EXPECT_EQ(seen, expected);
}

TEST(XmlReader, DebugRenderingEscapesAndReplaces) {
    Event text;
    text.kind = EventKind::Text;
    text.text = "a\"b\\c\nd\x01\xFF";
    EXPECT_EQ(kestrow::xml::debug(text), "Text(\"a\\\"b\\\\c\\nd\\u{1}\xEF\xBF\xBD\")");
}

// FNV-1a over the renderings of the events of many documents, one line after another.
class EventsDigest {
  public:
    // The running hash carries over from call to call, so the order of the documents counts. The
    // line feed added to each line marks its end: without it the lists `ab`, `c` and `a`, `bc`
    // would hash alike.
    void add(const std::vector<std::string>& events) {
        for (const std::string& line : events) {
            for (const char c : line + "\n") {
                // The cast keeps bytes from 0x80 up in the range 128 to 255. Where char is signed
                // they would otherwise be sign-extended and flip the upper bits too, giving
                // another digest on such platforms. The product wraps modulo 2^64, which is well
                // defined for unsigned numbers.
                hash_ = (hash_ ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            }
        }
    }
    std::uint64_t value() const { return hash_; }

  private:
    // The starting value enters every digest, so the recorded constants hold only together with
    // it.
    std::uint64_t hash_ = 1469598103934665603ull;
};

// The digests of the random documents' events below, from the streaming reader.
constexpr std::uint64_t GARBAGE_DIGEST = 9746105123520777432ull;
// Holds for seed 2024, 3000 documents and the exact draws of random_tags. A change to any of
// these, or to the format of render, changes the number even if the reader is unchanged.
constexpr std::uint64_t TAGS_DIGEST = 12677868209648143007ull;
// Holds for seed 7, 1000 documents and the draws made in the test of comments, CDATA sections and
// instructions.
constexpr std::uint64_t MARKUP_DIGEST = 12262498566074722396ull;

// Every prefix of a document, and random bytes, end in Eof or an Error: never a hang,
// never a crash (the sanitizer build checks the latter). The random bytes give the events
// and offsets that the reader gave when it streamed through a fixed buffer, where it read
// them alike at every size of buffer (the digest of their renderings, recorded then).
TEST(XmlReader, TruncatedAndGarbageInputEnd) {
    const std::string document =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><p n=\"x\"><![CDATA[d]]>t &lt; u"
        "<e a='1' b=\"2\"/></p>";
    // Runs from the empty prefix to the whole document, both included, so the cut falls inside
    // each kind of markup in turn, and inside the byte-order mark as well.
    for (std::size_t n = 0; n <= document.size(); ++n) {
        const auto events = read_all(std::string_view(document).substr(0, n));
        EXPECT_NE(events.back(), "<no end>") << n;
    }
    // The C++ standard fixes the output sequence of mt19937 for a given seed. The values are
    // reduced with `%` and `&` rather than with a standard distribution, whose results may differ
    // between libraries and would break the digest.
    std::mt19937 random(12345);
    EventsDigest digest;
    static const char letters[] = "<>/!?-[]&;=\"' \nabCDATA\xEF\xBB\xBF\x00\xFF";
    // The length comes from the array size less the terminating NUL. Building the string from the
    // pointer alone would stop at the `\x00` inside the list and lose both it and the `\xFF`
    // behind it.
    const std::string alphabet(letters, sizeof letters - 1);
    for (int round = 0; round < 2000; ++round) {
        std::string garbage;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) {
            // Even rounds draw from the markup alphabet, which often gets past the first few bytes
            // of a construct; odd rounds draw from all 256 byte values. The length of 0 to 39
            // bytes includes empty documents.
            garbage.push_back(round % 2 == 0 ? alphabet[random() % alphabet.size()]
                                             : static_cast<char>(random() & 0xFF));
        }
        // Offsets and trimmed space are rendered here, so the digest also notices an event that is
        // right but reported at the wrong place.
        const auto events = read_all(garbage, true);
        EXPECT_NE(events.back(), "<no end>");
        digest.add(events);
    }
    // A mismatch says only that some line of some document differs, not which one.
    EXPECT_EQ(digest.value(), GARBAGE_DIGEST);
}

// A document of elements with attributes, now and then with a broken piece: white space,
// `=` or a quote missing, `<`, a reference or a control character in a value, a repeated
// name, text after a name, an end tag of another name.
std::string random_tags(std::mt19937& random) {
    // Uses up one number from the generator for each call, and the list must not be empty because
    // its size is the divisor. It returns a std::string so that results can be joined with `+`.
    const auto pick = [&](std::initializer_list<const char*> options) {
        return std::string(options.begin()[random() % options.size()]);
    };
    // True about once in twelve calls. Each call is a new draw, so the faults in one tag are
    // independent of each other.
    const auto odd = [&] { return random() % 12 == 0; };
    std::string out = "<r>";
    // Gives one to six elements, since a draw of 0 still runs the loop once. Each draw stands in a
    // statement of its own or is ordered by `?:`. Two draws as operands of one `+` could run in
    // either order, and the documents would then depend on the compiler.
    for (int element = static_cast<int>(random() % 6); element >= 0; --element) {
        out += pick({"\n  ", " ", "", "\t", "\n \r\n                   \t  "});
        const std::string name = pick({"a", "bc", "x:y", "a-rather-long-element-name"});
        out += "<" + name;
        // Gives zero to four attributes, unlike the loop above, because this one stops at 0. With
        // four usual names to choose from, repeated attributes arise without a special case.
        for (int attribute = static_cast<int>(random() % 5); attribute > 0; --attribute) {
            out += odd() ? pick({"", "\x01"}) : pick({" ", "\n    ", "\t"});
            out += odd() ? pick({"", "=", "a<"}) : pick({"n", "name", "summary", "since"});
            out += odd() ? pick({" =", "= ", ""}) : "=";
            // The quote is kept so that the closing one matches it. An empty quote makes an
            // unquoted value.
            const std::string quote = odd() ? pick({"'", ""}) : "\"";
            out += quote;
            out += odd() ? pick({"a<b", "&lt;", "&x", "&#;", "\x02", "\xC3\xA9"})
                         : pick({"v", "", "a value of more than sixteen bytes"});
            // Leaves out the closing quote independently of the opening one, so the value can run
            // on into the rest of the document.
            out += odd() ? "" : quote;
        }
        // What the stray piece does depends on what follows. `x` straight after the name lengthens
        // it, as in `<ax>`. A `/` before `>` makes `<a/>`, and the `</a>` written below then meets
        // the open `r` instead.
        out += odd() ? pick({" ", "/", "x", "\x03"}) : "";
        if (random() % 2 == 0) {
            out += "/>";
        } else {
            // Now and then closed by another name, a longer one or a shorter one.
            const std::string closing =
                odd() ? pick({"a", "ab", "b", "x:", "a-rather-long-element-namf"}) : name;
            // A substituted closing name can happen to equal the real one, as with `a`, and then
            // the element is well formed. The last candidate has the same length as the long
            // element name and differs only in its final letter.
            out += ">" + pick({"", "text", "\n"});
            out += "</" + closing;
            out += odd() ? " >" : ">";
        }
    }
    return out + "</r>";
}

// Tags with faults give the events, attributes, errors and offsets that the reader gave
// when it streamed through a fixed buffer, where a tag that lay whole in the buffer was
// read with pointers and one that straddled a refill byte by byte, to the same events
// (the digest of their renderings, recorded then).
TEST(XmlReader, TagsWithFaultsGiveTheEventsOfTheStreamingReader) {
    std::mt19937 random(2024);
    EventsDigest digest;
    for (int round = 0; round < 3000; ++round) {
        // Reading stops at the first Error, so what stands behind it in that document adds nothing
        // to the digest. Malformed attributes such as an unquoted value do not stop it, and the
        // elements after them still count.
        const auto events = read_all(random_tags(random), true);
        EXPECT_NE(events.back(), "<no end>");
        digest.add(events);
    }
    EXPECT_EQ(digest.value(), TAGS_DIGEST);
}

// Comments, CDATA sections and processing instructions of dashes, brackets, `?`, `>`,
// line ends and now and then a control character give the events, errors and offsets
// that the streaming reader gave, with the whole document in its buffer and across
// refills alike (the digest of their renderings, recorded then).
TEST(XmlReader, CommentsCDataAndInstructionsGiveTheEventsOfTheStreamingReader) {
    // Paired with `closes` by index: `kind` below selects both, so the two arrays must keep the
    // same order and length.
    static const char* const opens[] = {"<!--", "<![CDATA[", "<?"};
    static const char* const closes[] = {"-->", "]]>", "?>"};
    std::mt19937 random(7);
    EventsDigest digest;
    const auto pick = [&](std::initializer_list<const char*> options) {
        return std::string(options.begin()[random() % options.size()]);
    };
    for (int round = 0; round < 1000; ++round) {
        std::string input = "<r>";
        // One to four pieces, each with a body of zero to seven parts, so empty bodies such as
        // `<!---->` occur too.
        for (int piece = static_cast<int>(random() % 4); piece >= 0; --piece) {
            std::string body;
            for (int part = static_cast<int>(random() % 8); part > 0; --part) {
                // About one part in sixteen is a control character, which ends the reading with an
                // error. The other parts can join into a closing sequence, for example `--`
                // followed by `>`, and end the construct early, so that the rest of the body is
                // read as character data.
                body += random() % 16 == 0
                            ? pick({"\x01", "\x1F"})
                            : pick({"-", "--", "]", "]]", ">", "x", "\n", "\t", "?", "xml",
                                    "a run of more than sixteen bytes of text"});
            }
            // Drawn after the body, so the body does not depend on the kind. Moving this line up
            // would shift the later draws and change the digest.
            const std::size_t kind = random() % 3;
            input += opens[kind] + body + closes[kind];
        }
        input += "</r>";
        const auto events = read_all(input, true);
        EXPECT_NE(events.back(), "<no end>");
        digest.add(events);
    }
    EXPECT_EQ(digest.value(), MARKUP_DIGEST);
}

// A text run tells whether it is all ASCII: a byte from 0x80 up anywhere in it, or in the
// part of a byte-order mark that starts it, makes it not.
TEST(XmlReader, TextTellsWhetherItIsAscii) {
    // Returns the flag of the first Text event in the input; later events are not read.
    const auto text_is_ascii = [](const std::string& input) {
        MemorySource source(input);
        Reader reader(source);
        for (Event event = reader.next(); event.kind != EventKind::Eof; event = reader.next()) {
            EXPECT_NE(event.kind, EventKind::Error) << input;
            if (event.kind == EventKind::Text) {
                return event.ascii;
            }
        }
        // The recorded failure is what counts: most callers expect false, so the return value
        // alone would let an input without text pass.
        ADD_FAILURE() << "no text in " << input;
        return false;
    };
    const std::string words(50, 'w');
    // White space, brackets and line ends around and inside the run are ASCII too, and must not
    // clear the flag.
    EXPECT_TRUE(text_is_ascii("<a>\n  " + words + " ]]  x\t\r\n</a>"));
    // Inserts a two-byte character at each of the 51 positions from before the first letter to
    // after the last, so a scan that works on blocks of bytes cannot miss one at a block's edge or
    // in the tail.
    for (std::size_t at = 0; at <= words.size(); ++at) {
        const std::string text = words.substr(0, at) + "\xC3\xA9" + words.substr(at);
        EXPECT_FALSE(text_is_ascii("<a> " + text + " </a>")) << at;
    }
    // The letter `x` is ASCII, so the flag can be false here only because of the bytes first
    // examined as a possible byte-order mark.
    EXPECT_FALSE(text_is_ascii("\xEF\xBBx<a/>"));
    EXPECT_FALSE(text_is_ascii("\xEFx<a/>"));
}

TEST(XmlReader, ReadsAndClosesAFileDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string text = "<a>hello</a>";
    // The few bytes fit in the pipe's own buffer, so the write finishes although nothing is
    // reading yet.
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Without this the pipe would stay open for writing, and the reader would block waiting for
    // more input instead of reaching Eof.
    close(fds[1]);
    {
        // The inner block destroys the reader and then the source before the descriptor is
        // examined. The test does not close fds[0] itself.
        kestrow::xml::FdSource source(fds[0]);
        Reader reader(source);
        EXPECT_EQ(kestrow::xml::debug(reader.next()), "Start(\"a\")");
        EXPECT_EQ(kestrow::xml::debug(reader.next()), "Text(\"hello\")");
        EXPECT_EQ(kestrow::xml::debug(reader.next()), "End(\"a\")");
        EXPECT_EQ(kestrow::xml::debug(reader.next()), "Eof");
    }
    // Cleared so that the EBADF below must come from this fcntl call. F_GETFD fails that way when
    // the number is not an open descriptor, which shows that the source closed it.
    errno = 0;
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(XmlReader, ReadFailureIsAnError) {
    // A directory can be opened read-only on Linux, but read() on it fails with EISDIR, so this
    // gives a read error without any special setup.
    const int fd = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    kestrow::xml::FdSource source(fd);
    Reader reader(source);
    const Event event = reader.next();
    EXPECT_EQ(event.kind, EventKind::Error);
    // The wording and the number 21 are those of Linux for EISDIR; other systems may word it
    // differently.
    EXPECT_EQ(event.text, "read failed: Is a directory (os error 21)");
}

}  // namespace

namespace {

TEST(Utf8, ShortTextsAreJudgedAtEveryLengthAndOffset) {
    // Texts of up to 16 bytes are checked whole for ASCII first, in overlapping words.
    for (std::size_t size = 0; size <= 18; ++size) {
        const std::string ascii(size, 'a');
        EXPECT_TRUE(kestrow::xml::valid_utf8(ascii)) << size;
        for (std::size_t at = 0; at < size; ++at) {
            SCOPED_TRACE(std::to_string(size) + " bytes, at " + std::to_string(at));
            std::string text = ascii;
            // 0xFF cannot occur anywhere in UTF-8, while 0x80 is a continuation byte with no lead
            // byte before it. The second overwrites the first, so each is judged alone in
            // otherwise ASCII text.
            text[at] = '\xff';
            EXPECT_FALSE(kestrow::xml::valid_utf8(text));
            text[at] = '\x80';
            EXPECT_FALSE(kestrow::xml::valid_utf8(text));
            // The two-byte character replaces two letters, keeping the size, so it needs one more
            // byte after `at`. It shows that a byte from 0x80 up is not rejected merely for being
            // outside ASCII.
            if (at + 1 < size) {
                text.replace(at, 2, "\xc3\xa9");
                EXPECT_TRUE(kestrow::xml::valid_utf8(text));
            }
        }
    }
}

TEST(Utf8, MalformedBytesAreFoundAtEveryOffsetOfAnAsciiRun) {
    // ASCII is skipped 32 and eight bytes at a time; a malformed byte must be found
    // anywhere.
    for (std::size_t at = 0; at <= 80; ++at) {
        const std::string before(at, 'a');
        SCOPED_TRACE(at);
        EXPECT_TRUE(kestrow::xml::valid_utf8(before + "\xc3\xa9" + "zz"));
        EXPECT_FALSE(kestrow::xml::valid_utf8(before + "\xff" + "zz"));
        // A lead byte with nothing after it: the text ends where the continuation byte is due.
        EXPECT_FALSE(kestrow::xml::valid_utf8(before + "\xc3"));
        EXPECT_EQ(kestrow::xml::lossy_utf8(before + "\xff" + "zz"), before +
                                                                        "\xef\xbf\xbd"
                                                                        "zz");
        // E2 82 is the start of a three-byte character cut short. The two bytes together become
        // one U+FFFD, not one each.
        EXPECT_EQ(kestrow::xml::lossy_utf8(before + "\xe2\x82"), before + "\xef\xbf\xbd");
    }
}

}  // namespace
