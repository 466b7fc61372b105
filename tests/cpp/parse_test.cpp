/*
 * Checks the kestrow parser from outside, through parse_text for strings and parse for file
 * descriptors, comparing exact error messages and the fields of the resulting Protocol. Small
 * builders nest a fragment inside a valid protocol, interface, request or enum, so a case spells
 * out only the part it is about. One table drives the failing inputs through failure(), which
 * turns a thrown Error into its message. Later tests cover accepted oddities, defaults and order
 * in the model, white space and reference handling, closing of descriptors, and texts that must
 * survive moves of their protocol.
 */
#include "parse.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "error.hpp"

namespace {

using kestrow::Protocol;
using kestrow::Type;

// The message that reading `text` fails with, or "<read>" when it does not fail.
std::string failure(const std::string& text) {
    // Only kestrow::Error is turned into text. An exception of another type leaves this function
    // and fails the running test instead of passing for a message.
    try {
        kestrow::parse_text(text);
    } catch (const kestrow::Error& error) {
        return error.message();
    }
    return "<read>";
}

// The body goes in unescaped, so callers can pass broken markup and raw bytes. The fixed name
// matters: expected messages that end in "in protocol p" depend on it.
std::string in_protocol(const std::string& body) {
    return "<protocol name=\"p\">" + body + "</protocol>";
}

// Name and version are valid here, so an error must come from the body. Cases that need a faulty
// interface tag write their own through in_protocol.
std::string in_interface(const std::string& body) {
    return in_protocol("<interface name=\"i\" version=\"1\">" + body + "</interface>");
}

// The request sits two levels below the root, where an unknown child is reported as "Unexpected
// token: `x`" instead of the longer wording used directly in the root.
std::string in_request(const std::string& body) {
    return in_interface("<request name=\"r\">" + body + "</request>");
}

// Serves both for children of an enum and, with an entry as the body, for the attributes of that
// entry.
std::string in_enum(const std::string& body) {
    return in_interface("<enum name=\"e\">" + body + "</enum>");
}

// The input is a std::string and not a C string because one case holds a NUL byte, which would end
// a C string early. The label is printed only when the comparison fails.
struct FailureCase {
    const char* what;
    std::string input;
    std::string message;
};

// This is U+FFFD in UTF-8, expected once for each ill-formed sequence and not once for each byte:
// the truncated "\xE2\x82" yields one, while "\x80\x80" yields two. It has to be defined before
// failure_cases, which concatenates it during its own initialisation; objects at namespace scope
// are initialised in the order of their definitions.
const std::string replacement = "\xEF\xBF\xBD";

const std::vector<FailureCase> failure_cases = {
    // Finding the root.
    {"empty file", "", "Ill-formed protocol file"},
    {"only whitespace", " \n\t ", "Ill-formed protocol file"},
    {"three prolog items", "<?xml version=\"1.0\"?><!-- a --><!-- b --><protocol name=\"p\"/>",
     "Ill-formed protocol file"},
    {"text before the root", "hello <protocol name=\"p\"/>", "Ill-formed protocol file"},
    {"processing instruction before the root", "<?style x?><protocol name=\"p\"/>",
     "Ill-formed protocol file"},
    {"CDATA before the root", "<![CDATA[x]]><protocol name=\"p\"/>", "Ill-formed protocol file"},
    {"reference before the root", "&lt;<protocol name=\"p\"/>", "Ill-formed protocol file"},
    {"reader error before the root", "</protocol>", "Ill-formed protocol file"},
    {"unclosed comment before the root", "<!-- <protocol name=\"p\"/>", "Ill-formed protocol file"},
    {"other root", "<protocols name=\"p\"/>", "Missing protocol toplevel tag"},
    {"root without name", "<protocol version=\"1\"/>", "Protocol must have a name"},
    {"root with a malformed name", "<protocol name/>", "Protocol must have a name"},
    {"root name with < and a bare &", "<protocol name=\"a<b&c\"/>", "Protocol must have a name"},
    {"root attributes without white space between them", "<protocol name=\"a\"version=\"1\"/>",
     "Ill-formed protocol file"},
    {"root name not UTF-8", "<protocol name=\"a\xFF\"/>", "Invalid UTF8: 'a" + replacement + "'"},

    // The root's content.
    {"unknown element in the root", in_protocol("<interfaces/>"),
     "Ill-formed protocol file: unexpected token `interfaces` in protocol p"},
    {"text in the root", in_protocol("some text"),
     "Ill-formed protocol file: unexpected token Text(\"some text\")"},
    {"CDATA in the root", in_protocol("<![CDATA[x]]>"),
     "Ill-formed protocol file: unexpected token CData(\"x\")"},
    {"reference in the root", in_protocol("&lt;"),
     "Ill-formed protocol file: unexpected token Ref(\"lt\")"},
    {"declaration in the root", in_protocol("<?xml version=\"1.0\"?>"),
     "Ill-formed protocol file: unexpected token Decl"},
    {"processing instruction in the root", in_protocol("<?pi?>"),
     "Ill-formed protocol file: unexpected token PI"},
    {"document type in the root", in_protocol("<!DOCTYPE protocol>"),
     "Ill-formed protocol file: unexpected token DocType"},
    {"end of input in the root", "<protocol name=\"p\">",
     "Ill-formed protocol file: unexpected token Eof"},
    {"control character in the root", in_protocol("a\x02z"),
     "Ill-formed protocol file: unexpected token Error(forbidden character U+0002)"},
    {"reader error in the root", "<protocol name=\"p\"></copyright>",
     "Ill-formed protocol file: unexpected token Error(end tag `copyright` does not match "
     "`protocol`)"},

    // Unknown children below the root.
    {"unknown element in an interface", in_interface("<requests/>"),
     "Unexpected token: `requests`"},
    {"unknown element in a request", in_request("<entry/>"), "Unexpected token: `entry`"},
    {"unknown element in an event", in_interface("<event name=\"e\"><arg><x/></arg></event>"),
     "Unexpected token: `x`"},
    {"unknown element in an arg", in_request("<arg name=\"a\"><summary/></arg>"),
     "Unexpected token: `summary`"},
    {"unknown element in an enum", in_enum("<arg/>"), "Unexpected token: `arg`"},
    {"unknown element in an entry", in_enum("<entry name=\"x\"><entry/></entry>"),
     "Unexpected token: `entry`"},

    // End of input and reader errors below the root.
    {"end of input in an interface", "<protocol name=\"p\"><interface name=\"i\">",
     "Ill-formed protocol file: unexpected token Eof"},
    {"end of input in a request", "<protocol name=\"p\"><interface><request> text",
     "Ill-formed protocol file: unexpected token Eof"},
    {"end of input in an arg", "<protocol name=\"p\"><interface><event><arg>",
     "Ill-formed protocol file: unexpected token Eof"},
    {"end of input in an enum", "<protocol name=\"p\"><interface><enum><!-- -->",
     "Ill-formed protocol file: unexpected token Eof"},
    {"reader error in an entry", "<protocol name=\"p\"><interface><enum><entry>&bad",
     "Ill-formed protocol file: unexpected token Error(unclosed reference)"},
    {"malformed character reference in an interface", in_interface("a &#xZZ; b"),
     "Ill-formed protocol file: unexpected token Error(invalid character reference)"},
    {"empty character reference in an event", in_interface("<event>&#;</event>"),
     "Ill-formed protocol file: unexpected token Error(invalid character reference)"},
    {"]]> in an arg", in_request("<arg>a ]]> b</arg>"),
     "Ill-formed protocol file: unexpected token Error(`]]>` in character data)"},
    {"attributes of an entry without white space between them",
     in_enum("<entry name='a'value='1'/>"),
     "Ill-formed protocol file: unexpected token Error(missing white space between attributes)"},
    {"mismatched end tag in a request", in_request("<arg></request>"),
     "Ill-formed protocol file: unexpected token Error(end tag `request` does not match `arg`)"},

    // Description.
    {"CDATA in a description", in_protocol("<description>a<![CDATA[b]]></description>"),
     "Ill-formed protocol file: CData(\"b\")"},
    {"element in a description", in_interface("<description>a <b>x</b></description>"),
     "Ill-formed protocol file: Start(\"b\")"},
    {"processing instruction in a description", in_request("<description><?pi?></description>"),
     "Ill-formed protocol file: PI"},
    {"end of input in a description", "<protocol name=\"p\"><description>text",
     "Ill-formed protocol file: Eof"},
    {"NUL in a description",
     in_protocol("<description>a" + std::string(1, '\0') + "</description>"),
     "Ill-formed protocol file: Error(forbidden character U+0000)"},
    {"reader error in a description", in_protocol("<description></x></description>"),
     "Ill-formed protocol file: Error(end tag `x` does not match `description`)"},

    // Copyright.
    {"comment in the copyright", in_protocol("<copyright>a<!-- c --></copyright>"),
     "Ill-formed protocol file: Comment"},
    {"element in the copyright", in_protocol("<copyright><b/></copyright>"),
     "Ill-formed protocol file: Start(\"b\")"},
    {"end of input in the copyright", "<protocol name=\"p\"><copyright>text",
     "Ill-formed protocol file: Eof"},

    // Attribute conversions.
    {"interface name not UTF-8", in_protocol("<interface name=\"\xC3\"/>"),
     "Invalid UTF8: '" + replacement + "'"},
    {"request name not UTF-8", in_interface("<request name=\"r\xE2\x82\"/>"),
     "Invalid UTF8: 'r" + replacement + "'"},
    {"event name not UTF-8", in_interface("<event name=\"\x80\x80\"/>"),
     "Invalid UTF8: '" + replacement + replacement + "'"},
    {"arg name not UTF-8", in_request("<arg name=\"\xFF\"/>"),
     "Invalid UTF8: '" + replacement + "'"},
    {"arg enum not UTF-8", in_request("<arg enum=\"a.\xFF\"/>"),
     "Invalid UTF8: 'a." + replacement + "'"},
    {"enum name not UTF-8", in_interface("<enum name=\"\xFF\"/>"),
     "Invalid UTF8: '" + replacement + "'"},
    {"entry name not UTF-8", in_enum("<entry name=\"\xFF\"/>"),
     "Invalid UTF8: '" + replacement + "'"},
    {"arg interface not UTF-8", in_request("<arg interface=\"wl_\xFF\"/>"),
     "Invalid value 'wl_" + replacement + "' for parsing type 'String'"},
    {"version with a leading space", in_protocol("<interface version=\" 1\"/>"),
     "Invalid value ' 1' for parsing type 'u32'"},
    {"negative version", in_protocol("<interface version=\"-1\"/>"),
     "Invalid value '-1' for parsing type 'u32'"},
    {"hexadecimal version", in_protocol("<interface version=\"0x1\"/>"),
     "Invalid value '0x1' for parsing type 'u32'"},
    {"empty version", in_protocol("<interface version=\"\"/>"),
     "Invalid value '' for parsing type 'u32'"},
    {"sign alone", in_protocol("<interface version=\"+\"/>"),
     "Invalid value '+' for parsing type 'u32'"},
    {"version above 32 bits", in_protocol("<interface version=\"4294967296\"/>"),
     "Invalid value '4294967296' for parsing type 'u32'"},
    {"version not UTF-8", in_protocol("<interface version=\"1\xFF\"/>"),
     "Invalid value '1" + replacement + "' for parsing type 'u32'"},
    {"request since not a number", in_interface("<request since=\"two\"/>"),
     "Invalid value 'two' for parsing type 'u32'"},
    {"enum since above 16 bits", in_interface("<enum since=\"70000\"/>"),
     "Invalid value '70000' for parsing type 'u16'"},
    {"entry since above 16 bits", in_enum("<entry since=\"65536\"/>"),
     "Invalid value '65536' for parsing type 'u16'"},
    {"entry value with 0X", in_enum("<entry value=\"0X10\"/>"),
     "Invalid value '0X10' for parsing type 'u32'"},
    {"entry value 0x alone", in_enum("<entry value=\"0x\"/>"), "Invalid number: 0x"},
    {"entry value 0x and sign alone", in_enum("<entry value=\"0x+\"/>"), "Invalid number: 0x+"},
    {"entry value above 32 bits", in_enum("<entry value=\"0x100000000\"/>"),
     "Invalid number: 0x100000000"},
    {"entry value with a bad hexadecimal digit", in_enum("<entry value=\"0x1g\"/>"),
     "Invalid number: 0x1g"},
    {"entry value as an expression", in_enum("<entry value=\"1 &lt;&lt; 0\"/>"),
     "Invalid value '1 &lt;&lt; 0' for parsing type 'u32'"},
    {"entry value negative", in_enum("<entry value=\"-1\"/>"),
     "Invalid value '-1' for parsing type 'u32'"},
    {"unknown arg type", in_request("<arg type=\"integer\"/>"), "Unexpected type: integer"},
    {"arg type in capitals", in_request("<arg type=\"Int\"/>"), "Unexpected type: Int"},
    {"unknown message type", in_interface("<event type=\"destroy\"/>"), "Unexpected type: destroy"},
    {"message type not UTF-8", in_interface("<request type=\"\xFF\"/>"),
     "Unexpected type: " + replacement},
    {"bad attribute stops before the children", in_protocol("<interface version=\"x\"><y/>"),
     "Invalid value 'x' for parsing type 'u32'"},
};

TEST(Parse, Failures) {
    for (const FailureCase& c : failure_cases) {
        // The whole message is compared, and EXPECT lets the loop go on, so one run lists every
        // case that differs.
        EXPECT_EQ(failure(c.input), c.message) << c.what;
    }
}

// No expected message is needed: a case passes when reading it does not throw.
struct AcceptedCase {
    const char* what;
    std::string input;
};

TEST(Parse, AcceptedFrames) {
    // Up to two items before the root are accepted here, with line breaks between them that do not
    // count, whereas the failure table rejects three. Nothing after the root's end is checked, not
    // even stray markup. Text, references, CDATA and the like are skipped inside interfaces,
    // requests, args, enums and entries, although the same events directly in the root are errors.
    const std::vector<AcceptedCase> cases = {
        {"declaration and comment", "<?xml version=\"1.0\"?>\n<!-- c -->\n<protocol name=\"p\"/>"},
        {"document type and comment", "<!DOCTYPE protocol><!-- c --><protocol name=\"p\"/>"},
        {"byte-order mark", "\xEF\xBB\xBF<protocol name=\"p\"></protocol>"},
        {"content after the root", "<protocol name=\"p\"/> not xml at all <<< &&& </x>"},
        {"comments in the root", in_protocol("<!-- a --><interface/><!-- b -->")},
        {"skipped events inside elements",
         in_interface("text &lt; <![CDATA[x]]><?pi?><!-- c --><?xml version=\"1.0\"?>"
                      "<!DOCTYPE x><request>t<arg>u &amp;</arg></request>"
                      "<enum>v<entry>w</entry></enum>")},
    };
    for (const AcceptedCase& c : cases) {
        EXPECT_EQ(failure(c.input), "<read>") << c.what;
    }
    // An empty name is still a name. Only a missing or malformed one gives "Protocol must have a
    // name".
    EXPECT_EQ(kestrow::parse_text("<protocol name=\"\"/>").name, "");
}

TEST(Parse, FillsTheModelInDocumentOrder) {
    // The document mixes full and bare elements, so that stored values and defaults are checked
    // together. The second name on the root and the deprecated-since attribute are there to be
    // passed over without an error.
    const Protocol protocol = kestrow::parse_text(R"(<?xml version="1.0" encoding="UTF-8"?>
<protocol name="demo" name="ignored">
  <copyright>Copyright</copyright>
  <description summary="the demo">Top.</description>
  <interface name="wl_thing" version="4" deprecated-since="3">
    <description summary="a thing"/>
    <request name="destroy" type="destructor"/>
    <event name="done" since="70000">
      <arg name="serial" type="uint" summary="  the   serial  "/>
      <arg name="obj" type="object" interface="wl_other" allow-null="true" enum="other.kind"/>
    </event>
    <request name="make" type="int">
      <arg name="id" type="new_id"/>
      <arg/>
    </request>
    <enum name="flags" bitfield="true" since="2">
      <entry name="a" value="0x10" since="3" summary="first"/>
      <entry name="b" value="16"/>
      <entry name="c" value="+16"/>
      <entry name="d" value="0xFFFFFFFF"/>
      <entry name="e" value="0x+aB"/>
      <entry name="f" value="4294967295"/>
    </enum>
    <enum name="plain" bitfield="True"/>
  </interface>
  <interface name="second"/>
</protocol>)");
    EXPECT_EQ(protocol.name, "demo");
    EXPECT_EQ(protocol.copyright, "Copyright");
    // ASSERT stops the test here, because the next lines dereference the optional. The size checks
    // below guard the indexing in the same way.
    ASSERT_TRUE(protocol.description);
    EXPECT_EQ(protocol.description->summary, "the demo");
    EXPECT_EQ(protocol.description->body, "Top.");
    ASSERT_EQ(protocol.interfaces.size(), 2u);

    const auto& thing = protocol.interfaces[0];
    EXPECT_EQ(thing.name, "wl_thing");
    EXPECT_EQ(thing.version, 4u);
    ASSERT_TRUE(thing.description);
    EXPECT_EQ(thing.description->summary, "a thing");
    EXPECT_EQ(thing.description->body, "");
    // Requests and events are collected in separate lists, each in document order. "make" comes
    // after the event in the text but is still requests[1].
    ASSERT_EQ(thing.requests.size(), 2u);
    ASSERT_EQ(thing.events.size(), 1u);
    EXPECT_EQ(thing.requests[0].name, "destroy");
    EXPECT_EQ(thing.requests[0].typ, Type::Destructor);
    // A missing since counts as version 1.
    EXPECT_EQ(thing.requests[0].since, 1u);
    EXPECT_TRUE(thing.requests[0].args.empty());
    EXPECT_EQ(thing.requests[1].name, "make");
    // A message accepts the type names of args as well as "destructor", so type="int" on a request
    // is stored and not rejected.
    EXPECT_EQ(thing.requests[1].typ, Type::Int);

    const auto& done = thing.events[0];
    EXPECT_EQ(done.name, "done");
    // A message without a type stays without one, unlike an arg, which falls back to Object.
    EXPECT_EQ(done.typ, std::nullopt);
    // 70000 does not fit in 16 bits. It is valid here because since is read as u32 on messages,
    // while the same number on an enum is a failure case for u16.
    EXPECT_EQ(done.since, 70000u);
    ASSERT_EQ(done.args.size(), 2u);
    EXPECT_EQ(done.args[0].name, "serial");
    EXPECT_EQ(done.args[0].typ, Type::Uint);
    // Runs of white space shrink to one space and the ends are trimmed, so "  the   serial  "
    // becomes "the serial".
    EXPECT_EQ(done.args[0].summary, "the serial");
    EXPECT_FALSE(done.args[0].allow_null);
    EXPECT_EQ(done.args[0].interface, std::nullopt);
    EXPECT_EQ(done.args[1].typ, Type::Object);
    EXPECT_EQ(done.args[1].interface, "wl_other");
    EXPECT_TRUE(done.args[1].allow_null);
    // The dotted name is kept whole; it is not split into interface and enum.
    EXPECT_EQ(done.args[1].enum_, "other.kind");

    // This is the `<arg/>` without attributes, so the checks on it fix the defaults: an empty
    // name, type Object, null not allowed, and the optional fields unset.
    const auto& bare = thing.requests[1].args[1];
    EXPECT_EQ(thing.requests[1].args[0].typ, Type::NewId);
    EXPECT_EQ(bare.name, "");
    EXPECT_EQ(bare.typ, Type::Object);
    EXPECT_EQ(bare.interface, std::nullopt);
    EXPECT_EQ(bare.summary, std::nullopt);
    EXPECT_EQ(bare.enum_, std::nullopt);
    EXPECT_EQ(bare.description, std::nullopt);
    EXPECT_FALSE(bare.allow_null);

    ASSERT_EQ(thing.enums.size(), 2u);
    const auto& flags = thing.enums[0];
    EXPECT_EQ(flags.name, "flags");
    EXPECT_TRUE(flags.bitfield);
    EXPECT_EQ(flags.since, 2u);
    ASSERT_EQ(flags.entries.size(), 6u);
    EXPECT_EQ(flags.entries[0].name, "a");
    EXPECT_EQ(flags.entries[0].since, 3u);
    EXPECT_EQ(flags.entries[0].summary, "first");
    // In order, these are 0x10, 16, +16, 0xFFFFFFFF, 0x+aB and 4294967295. A plus sign is accepted
    // in front of decimal digits and also after "0x", hexadecimal digits may mix cases, and the
    // largest 32-bit value is reached in both notations.
    const std::vector<std::uint32_t> values = {16, 16, 16, 4294967295u, 0xAB, 4294967295u};
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(flags.entries[i].value, values[i]) << flags.entries[i].name;
    }
    EXPECT_EQ(flags.entries[1].summary, std::nullopt);
    // The enum around this entry has since 2, yet the entry gets 1: the default is not inherited
    // from the parent.
    EXPECT_EQ(flags.entries[1].since, 1u);
    // The attribute was written "True". Only the exact lower-case "true" sets the flag.
    EXPECT_FALSE(thing.enums[1].bitfield);

    EXPECT_EQ(protocol.interfaces[1].name, "second");
    EXPECT_EQ(protocol.interfaces[1].version, 1u);
    EXPECT_EQ(protocol.interfaces[1].description, std::nullopt);
}

TEST(Parse, EmptyElementArgEqualsStartAndEnd) {
    const auto read = [](const std::string& arg) { return kestrow::parse_text(in_request(arg)); };
    const std::string attributes =
        "name=\"a\" type=\"string\" interface=\"x\" summary=\"s\" allow-null=\"true\" enum=\"e\"";
    // Both protocols are kept in named variables because the references below point into their
    // vectors and would dangle if the protocols were temporaries.
    const kestrow::Protocol short_protocol = read("<arg " + attributes + "/>");
    const kestrow::Protocol long_protocol = read("<arg " + attributes + "></arg>");
    const kestrow::Arg& short_form = short_protocol.interfaces[0].requests[0].args.at(0);
    const kestrow::Arg& long_form = long_protocol.interfaces[0].requests[0].args.at(0);
    EXPECT_EQ(short_form.name, long_form.name);
    EXPECT_EQ(short_form.typ, long_form.typ);
    EXPECT_EQ(short_form.interface, long_form.interface);
    EXPECT_EQ(short_form.summary, long_form.summary);
    EXPECT_EQ(short_form.allow_null, long_form.allow_null);
    EXPECT_EQ(short_form.enum_, long_form.enum_);
    // Only the presence of a description is compared; neither form has one to compare further.
    EXPECT_EQ(short_form.description.has_value(), long_form.description.has_value());
    // Equality alone would also hold if both forms had lost their attributes. These two values
    // differ from the defaults, Object and false, so they show that the attributes were read.
    EXPECT_EQ(long_form.typ, Type::String);
    EXPECT_TRUE(long_form.allow_null);
}

TEST(Parse, AttributeValues) {
    struct Case {
        std::string allow_null;
        bool expected;
    };
    // Anything but the exact text "true" means false, including a trailing space, and none of
    // these values is an error.
    for (const Case& c : std::vector<Case>{
             {"true", true}, {"True", false}, {"1", false}, {"true ", false}, {"", false}}) {
        const auto protocol =
            kestrow::parse_text(in_request("<arg allow-null=\"" + c.allow_null + "\"/>"));
        EXPECT_EQ(protocol.interfaces[0].requests[0].args[0].allow_null, c.expected)
            << c.allow_null;
    }

    struct Summary {
        std::string raw;
        std::string collapsed;
    };
    // No-break space (C2 A0) and em space (E2 80 83) count as white space, DEL does not, and
    // references in a summary stay as written. An ill-formed byte is replaced here, whereas in a
    // name it is an error. The literals are split after \xA0 and \x83 because the next letters,
    // "b" and "e", are hexadecimal digits and would be taken into the escape.
    for (const Summary& c : std::vector<Summary>{
             {"  two   words  ", "two words"},
             {"kept as it is", "kept as it is"},
             {"a  b", "a b"},
             {" lead", "lead"},
             {"trail ", "trail"},
             {"x", "x"},
             {"", ""},
             {"del\x7F", "del\x7F"},
             {"a\tb\r\nc", "a b c"},
             {"&amp; &lt;", "&amp; &lt;"},
             {"no\xC2\xA0"
              "break\xE2\x80\x83"
              "em",
              "no break em"},
             {"bad\xFF byte", "bad" + replacement + " byte"},
             {"   ", ""},
             {"\ta summary longer than sixteen bytes", "a summary longer than sixteen bytes"},
             {"a summary longer than sixteen bytes\n", "a summary longer than sixteen bytes"},
         }) {
        // An empty or all-space summary must come back as an empty string and not as an unset
        // optional; unset is kept for a missing attribute.
        const auto protocol = kestrow::parse_text(in_enum("<entry summary=\"" + c.raw + "\"/>"));
        EXPECT_EQ(protocol.interfaces[0].enums[0].entries[0].summary, c.collapsed) << c.raw;
        // The same raw text goes through a description as well, since both kinds of summary must
        // collapse alike.
        const auto described =
            kestrow::parse_text(in_protocol("<description summary=\"" + c.raw + "\"/>"));
        EXPECT_EQ(described.description->summary, c.collapsed) << c.raw;
    }

    // Any white space for any one space of a sentence longer than a few words collapses
    // back to the sentence; a DEL anywhere stays.
    const std::string sentence = "one two three four five six seven eight nine ten";
    // The result is copied into a string of its own. The protocol is a temporary that dies at the
    // end of the return statement, and its texts are views into its store.
    const auto summary_of = [&](const std::string& raw) {
        return std::optional<std::string>(
            kestrow::parse_text(in_enum("<entry summary=\"" + raw + "\"/>"))
                .interfaces[0]
                .enums[0]
                .entries[0]
                .summary);
    };
    // Each position is changed in turn, so a special byte is met at every offset of the 48-byte
    // sentence and not just near its start. At offset 3, for example, "one\ttwo three ..." must
    // collapse back to the sentence, while at offset 0 a DEL in place of "o" must remain.
    for (std::size_t at = 0; at < sentence.size(); ++at) {
        if (sentence[at] == ' ') {
            for (const char* space : {"  ", "\t", "\r\n", "\xC2\xA0", "\xE2\x80\x83"}) {
                const std::string raw = sentence.substr(0, at) + space + sentence.substr(at + 1);
                EXPECT_EQ(summary_of(raw), sentence) << at << " " << raw;
            }
        } else {
            const std::string raw = sentence.substr(0, at) + "\x7F" + sentence.substr(at + 1);
            EXPECT_EQ(summary_of(raw), raw) << at;
        }
    }

    // The first of repeated attributes counts; the repetition is ignored, not an error.
    const auto repeated = kestrow::parse_text(
        in_protocol("<interface name=\"a\" version=\"2\" name=\"b\" version=\"x\"/>"));
    EXPECT_EQ(repeated.interfaces[0].name, "a");
    EXPECT_EQ(repeated.interfaces[0].version, 2u);
    // Malformed attributes are ignored as well.
    const auto malformed = kestrow::parse_text(in_protocol("<interface version name=\"n\"/>"));
    EXPECT_EQ(malformed.interfaces[0].name, "n");
    EXPECT_EQ(malformed.interfaces[0].version, 1u);
    // So are values holding `<` or a broken reference: none of them is stored or converted.
    const auto bad_values = kestrow::parse_text(
        in_protocol("<interface name=\"a<b\" version=\"&#x;\"><request name=\"r\" "
                    "type=\"x&y\"/></interface>"));
    EXPECT_EQ(bad_values.interfaces[0].name, "");
    EXPECT_EQ(bad_values.interfaces[0].version, 1u);
    EXPECT_EQ(bad_values.interfaces[0].requests[0].typ, std::nullopt);
}

TEST(Parse, DescriptionBodies) {
    struct Case {
        const char* what;
        std::string content;
        std::string body;
    };
    // Text is trimmed at its outer ends only, so the indentation of a second line stays. A comment
    // between two pieces of text becomes a blank line, and one at the edge adds nothing. A
    // reference joins the text around it, spaces included: "a &lt; b" gives "a < b". A run with
    // invalid UTF-8 contributes no text but still counts as a paragraph, so "a", nothing and "b"
    // joined by two blank lines give "a\n\n\n\nb".
    const std::vector<Case> cases = {
        {"outer whitespace removed", "\n    One line.\n    Two lines.\n  ",
         "One line.\n    Two lines."},
        {"comment splits paragraphs", " first <!-- c --> second ", "first\n\nsecond"},
        {"comments at the edges", "<!-- a -->text<!-- b -->", "text"},
        {"reference inside text keeps its spaces", "a &lt; b", "a < b"},
        {"references next to each other", "&lt; &gt;&amp;", "< >&"},
        {"character references", "x&#65;&#x42;&#x1F600; y", "xAB\xF0\x9F\x98\x80 y"},
        {"unknown references kept as written", "see &foo; and &#0; and &#xD800;",
         "see &foo; and &#0; and &#xD800;"},
        {"reference after a comment starts a paragraph", "a <!-- c --> &lt; b", "a\n\n< b"},
        {"invalid UTF-8 run keeps the blank line", "a<!-- c -->\xFF<!-- d -->b", "a\n\n\n\nb"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        const auto protocol =
            kestrow::parse_text(in_protocol("<description>" + c.content + "</description>"));
        ASSERT_TRUE(protocol.description) << c.what;
        EXPECT_EQ(protocol.description->body, c.body) << c.what;
        // Without the attribute a description's summary is an empty string, not an unset value as
        // it is for args and entries.
        EXPECT_EQ(protocol.description->summary, "") << c.what;
    }
    // A later description replaces the earlier one whole: the body "a" is gone, not merged with
    // the new summary.
    const auto replaced = kestrow::parse_text(
        in_protocol("<description summary=\"one\">a</description><description summary=\"two\"/>"));
    EXPECT_EQ(replaced.description->summary, "two");
    EXPECT_EQ(replaced.description->body, "");
}

TEST(Parse, CopyrightText) {
    struct Case {
        const char* what;
        std::string content;
        std::string text;
    };
    // Unlike in a description, each run of text is trimmed by itself and the pieces are joined
    // with nothing between them, so "a &lt; b" gives "a<b". CDATA keeps its spaces: "x", " <y> "
    // and "z" make "x <y> z". References that cannot be resolved vanish, where a description keeps
    // them as written.
    const std::vector<Case> cases = {
        {"predefined entity", "a &lt; b", "a<b"},
        {"character references", "&#169; 2024 &#xA9;",
         "\xC2\xA9"
         "2024\xC2\xA9"},
        {"all five entities", "&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
        {"unknown and invalid references dropped", "a&foo;b&#0;c&#xD800;d&#x110000;e", "abcde"},
        {"CDATA verbatim", "x <![CDATA[ <y> ]]> z", "x <y> z"},
        {"invalid UTF-8 run dropped", "a &amp; \xFF", "a&"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        const auto protocol =
            kestrow::parse_text(in_protocol("<copyright>" + c.content + "</copyright>"));
        EXPECT_EQ(protocol.copyright, c.text) << c.what;
    }
    EXPECT_EQ(kestrow::parse_text(in_protocol("<copyright>a</copyright><copyright>b</copyright>"))
                  .copyright,
              "b");
    EXPECT_EQ(kestrow::parse_text(in_protocol("")).copyright, std::nullopt);
}

// fcntl fails with EBADF when the number is not an open descriptor. Call this before anything else
// is opened, since the system hands out the lowest free number again and a reused one would look
// open.
bool is_closed(int fd) {
    errno = 0;
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// Returns the read end, which the caller then owns, or -1 on failure. The whole text is written
// before anyone reads, so it must fit in the pipe's buffer; a longer one would block here for
// good.
int pipe_with(const std::string& text) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const bool written =
        write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The write end has to be closed before the read end is handed over, or the reader would wait
    // for more data and never see the end of input.
    close(fds[1]);
    if (!written) {
        close(fds[0]);
        return -1;
    }
    return fds[0];
}

TEST(Parse, FromFileDescriptorClosesIt) {
    const int good = pipe_with(in_interface("<request name=\"r\"/>"));
    ASSERT_GE(good, 0);
    const Protocol protocol = kestrow::parse(good);
    EXPECT_EQ(protocol.interfaces.at(0).requests.at(0).name, "r");
    EXPECT_TRUE(is_closed(good));

    // The root is left unclosed on purpose: the parser must stop at the unknown element, and must
    // close the descriptor when it throws as well as when it returns.
    const int bad = pipe_with("<protocol name=\"p\"><bad/>");
    ASSERT_GE(bad, 0);
    try {
        kestrow::parse(bad);
        ADD_FAILURE() << "no failure";
    } catch (const kestrow::Error& error) {
        EXPECT_EQ(error.message(),
                  "Ill-formed protocol file: unexpected token `bad` in protocol p");
    }
    EXPECT_TRUE(is_closed(bad));
}

// The texts are views into the protocol's own store: they stay as read when the protocol
// moves (into a growing vector, by assignment), for texts of every size around and far
// over a block; a text that overwrote another would show here.
TEST(Parse, TextsStayWithTheProtocolWhenItMoves) {
    // The sizes sit just below, at and just above 4096, then go far beyond it, with the empty and
    // very short texts included.
    const std::vector<std::size_t> sizes = {0, 1, 15, 4095, 4096, 4097, 9000, 70000, 1500000};
    std::string interfaces;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Each body repeats a letter of its own, so index 3 is 4095 times "d". Bytes spilled from
        // a neighbouring text would show up as the wrong letter.
        interfaces += "<interface name=\"i" + std::to_string(i) +
                      "\" version=\"1\"><description summary=\"s" + std::to_string(i) + "\">" +
                      std::string(sizes[i], 'a' + i % 26) + "</description></interface>";
    }
    std::vector<Protocol> protocols;
    for (int copy = 0; copy < 5; ++copy) {
        // No capacity is reserved, so growth of the vector can relocate the protocols read
        // earlier.
        protocols.push_back(kestrow::parse_text(in_protocol(interfaces)));
    }
    // The target already holds texts, which the assignment has to replace. The moved-from element
    // is then destroyed, so a view that still pointed into storage owned by it would no longer be
    // valid in the loop below.
    protocols[1] = std::move(protocols[4]);
    protocols.pop_back();
    for (const Protocol& protocol : protocols) {
        EXPECT_EQ(protocol.name, "p");
        ASSERT_EQ(protocol.interfaces.size(), sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const kestrow::Interface& interface = protocol.interfaces[i];
            EXPECT_EQ(interface.name, "i" + std::to_string(i));
            ASSERT_TRUE(interface.description);
            EXPECT_EQ(interface.description->summary, "s" + std::to_string(i));
            EXPECT_EQ(interface.description->body, std::string(sizes[i], 'a' + i % 26)) << i;
        }
    }
}

// A directory fails on the first read; endless NUL bytes fail at the first byte instead
// of being read on.
TEST(Parse, DirectoryAndEndlessZeroesAreIllFormed) {
    // Opening a directory for reading succeeds, and only the read fails. /dev/zero has no end, so
    // a parser that first collected its whole input would never return from this test.
    for (const char* path : {"/", "/dev/zero"}) {
        const int fd = open(path, O_RDONLY);
        ASSERT_GE(fd, 0) << path;
        try {
            kestrow::parse(fd);
            ADD_FAILURE() << "no failure: " << path;
        } catch (const kestrow::Error& error) {
            EXPECT_EQ(error.message(), "Ill-formed protocol file") << path;
        }
        // The descriptor must be closed even though reading failed before a root element was
        // found.
        EXPECT_TRUE(is_closed(fd)) << path;
    }
}

}  // namespace
