// The checker over crafted files: one case per rule and per kind of reading failure,
// each with the place it points at, its severity and its message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "client_gen.hpp"
#include "fixture.hpp"
#include "interfaces.hpp"
#include "lib.hpp"
#include "nfd.hpp"
#include "rust_text.hpp"
#include "server_gen.hpp"

namespace {

using kestrow::check::Diagnostic;
using kestrow::check::File;
using kestrow::check::Severity;

// `body` inside interface `a` of version 1; the body starts on line 3.
std::string in_a(std::string_view body) {
    return "<protocol name=\"p\">\n<interface name=\"a\" version=\"1\">\n" + std::string(body) +
           "\n</interface>\n</protocol>\n";
}

// `body` inside a request `r` of interface `a`.
std::string in_r(std::string_view body) {
    return in_a("<request name=\"r\">\n" + std::string(body) + "\n</request>");
}

// Runs the checker's two stages over texts held in memory: every text is read first, then the
// whole set is checked at once. Nothing is caught here, so a text that cannot be read must still
// come back as a File whose diagnostics tell the failure. The result keeps the order of `texts`.
std::vector<File> checked(const std::vector<std::string>& texts) {
    std::vector<File> files;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The names follow the index, f0.xml, f1.xml and so on, and they appear at the front of
        // the lines in text_report, so tests that compare a whole report depend on this numbering.
        files.push_back(kestrow::check::read_text("f" + std::to_string(i) + ".xml", texts[i]));
    }
    // This has to come after the loop: a reference in f0.xml may name an interface that f1.xml
    // defines, and it resolves only if both have been read. The findings are left in the `files`
    // passed in.
    kestrow::check::check_files(files);
    return files;
}

// One text with the single diagnostic it must give. The members are owning strings because many
// texts are put together at run time by in_a, in_r or the request loop, and views into those
// temporaries would dangle.
struct Case {
    // Used only in failure output, to tell which row of a table went wrong.
    std::string name;
    std::string text;
    // The first occurrence of `at` in the text is where the diagnostic points; empty for
    // the end of the text.
    std::string at;
    Severity severity;
    // Compared in full, so a change to the checker's wording must be made here too.
    std::string message;
};

// Line and column of the first occurrence of `needle`, counted here by hand.
std::pair<std::size_t, std::size_t> place_of(const std::string& text, const std::string& needle) {
    // The empty needle needs its own branch because find("") would give 0, the start of the text,
    // where the tables mean its end. A needle that occurs more than once gives its first place, so
    // rows lengthen it with the text that follows until it fits just the intended spot.
    const std::size_t offset = needle.empty() ? text.size() : text.find(needle);
    // An EXPECT, since gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns one. The needle must occur in the text.
    EXPECT_NE(offset, std::string::npos) << needle;
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        // Only LF ends a line here, which suffices for the tables that use this function. CR LF
        // and a lone CR are tried in PositionsCountLinesAndCharacters, with the expected numbers
        // written out.
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Reached for bytes that do not have the form 10xxxxxx, so the continuation bytes of
            // UTF-8 add nothing: the two bytes of U+00E9 move the column by one. A stray 0xFF
            // counts as one character too.
            ++column;
        }
    }
    return {line, column};
}

// Checks the text as the only file of its set, so an interface it does not define itself counts as
// undefined. The function returns void because the ASSERT below needs that.
void expect_one(const Case& c) {
    const std::vector<File> files = checked({c.text});
    // Exactly one diagnostic: a fault must not set off a second one, and the rest of the text must
    // be free of findings. On failure the ASSERT leaves this helper before index 0 is used, while
    // the caller's loop goes on with its next case. The report is printed so that unwanted
    // findings can be read.
    ASSERT_EQ(files[0].diagnostics.size(), 1u) << c.name << "\n"
                                               << kestrow::check::text_report(files);
    // A reference into `files`, which lives to the end of the function.
    const Diagnostic& d = files[0].diagnostics[0];
    // Line and column are reached twice, here from the needle and below from the diagnostic's byte
    // offset through position_of. The two agree only if both the offset and the checker's own
    // counting are right.
    const auto [line, column] = place_of(c.text, c.at);
    const auto position = kestrow::check::position_of(c.text, d.offset);
    // From here on EXPECT is used, so one run shows every part that differs: line, column,
    // severity and message.
    EXPECT_EQ(position.line, line) << c.name;
    EXPECT_EQ(position.column, column) << c.name;
    EXPECT_EQ(d.severity, c.severity) << c.name;
    EXPECT_EQ(d.message, c.message) << c.name;
}

// Short names that keep the severity column of the tables narrow.
constexpr Severity E = Severity::Error;
constexpr Severity W = Severity::Warning;

// Some texts are cut off on purpose, for instance a root tag that is never closed. The reader
// stops at the first thing it cannot accept, so what is absent after that point adds no second
// diagnostic.
TEST(Check, ReadingFailuresAreToldWhereTheReaderStopped) {
    // 0xFF occurs in no valid UTF-8 text. The expected message shows it as EF BF BD, which is
    // U+FFFD, the replacement character, so the message itself stays valid UTF-8.
    const std::string bad_utf8 = "<protocol name=\"p\">\n<interface name=\"\xFF\"/>\n</protocol>";
    for (const Case& c : {
             // The needles show what a failure points at: the start of an element with a wrong
             // name, the attribute whose value cannot be read, or the exact spot inside text. In
             // `&amp x;` it is the space, where the reference should have ended with a semicolon.
             // An empty needle, as for the empty and the truncated text, means the end of the
             // input.
             Case{"empty file", "", "", E, "Ill-formed protocol file"},
             Case{"root of another name", "<!-- x -->\n<protocoll name=\"p\"/>", "<protocoll", E,
                  "Missing protocol toplevel tag"},
             Case{"root without a name", "<protocol version=\"1\">", "<protocol", E,
                  "Protocol must have a name"},
             Case{"three items before the root", "<?xml version=\"1.0\"?><!-- a --><!-- b -->",
                  "<!-- b", E, "Ill-formed protocol file"},
             Case{"truncated", "<protocol name=\"p\">\n  <interface name=\"a\">\n", "", E,
                  "Ill-formed protocol file: unexpected token Eof"},
             // At the end tag, as XML tools locate it.
             Case{"unclosed element",
                  "<protocol name=\"p\">\n  <interface name=\"a\">\n  </protocol>", "</protocol", E,
                  "Ill-formed protocol file: unexpected token Error(end tag `protocol` does not "
                  "match `interface`)"},
             Case{"forbidden character", "<protocol name=\"p\">\n  <interface\x01", "\x01", E,
                  "Ill-formed protocol file: unexpected token Error(forbidden character U+0001)"},
             Case{"]]> in text", "<protocol name=\"p\">\n x ]]> y", "]]>", E,
                  "Ill-formed protocol file: unexpected token Error(`]]>` in character data)"},
             Case{"broken reference", in_a("&amp x;"), " x;", E,
                  "Ill-formed protocol file: unexpected token Error(invalid reference)"},
             Case{"unknown element at the root", "<protocol name=\"p\">\n  <interfaces/>",
                  "<interfaces", E,
                  "Ill-formed protocol file: unexpected token `interfaces` in protocol p"},
             Case{"unknown element inside", in_r("<arg name=\"x\" type=\"int\"><bogus/></arg>"),
                  "<bogus", E, "Unexpected token: `bogus`"},
             Case{"child element in a description", in_a("<description>a <b/></description>"),
                  "<b/>", E, "Ill-formed protocol file: Start(\"b\")"},
             Case{"bad number", "<protocol name=\"p\">\n<interface name=\"a\" version=\"one\"/>",
                  "version", E, "Invalid value 'one' for parsing type 'u32'"},
             Case{"bad hexadecimal value",
                  in_a("<enum name=\"e\"><entry name=\"x\" value=\"0xZ\"/></enum>"), "value", E,
                  "Invalid number: 0xZ"},
             Case{"unknown type", in_r("<arg name=\"x\" summary=\"s\" type=\"unit\"/>"), "type", E,
                  "Unexpected type: unit"},
             Case{"name that is no UTF-8", bad_utf8, "name=\"\xFF", E,
                  "Invalid UTF8: '\xEF\xBF\xBD'"},
         }) {
        expect_one(c);
    }
}

// Each row must be sound apart from its one fault. That is why new_id arguments name interface
// `a`, which the text itself defines: another name would add the warning for an interface that no
// file defines.
TEST(Check, ErrorsNameWhatIsWrongAndWhere) {
    // Built ahead of the table because the text is far too long to write out.
    std::string many_requests;
    // Inclusive bound: it makes r0 to r65536, which is 65537 requests. A u16 numbers 0 to 65535,
    // so r65536 is the first request without an opcode, and the diagnostic is expected on that
    // element.
    for (int i = 0; i <= 65536; ++i) {
        // The number in each name keeps the variants and constants apart, so no clash of names
        // comes before the limit on their count.
        many_requests += "<request name=\"r" + std::to_string(i) + "\"/>";
    }
    // The clash rows pick names that meet in just one derived form. Requests `ab` and `aB` give
    // the variants `Ab` and `AB` but both give `REQ_AB_SINCE`, while `a_b` and `aB` share the
    // variant `AB` and have different constants. Two requests both named `r` clash in variant and
    // constant alike, yet only the variant is told. Needles such as `name="a"/></protocol>` reach
    // the second of two equal names, because the later definition is the one blamed.
    for (const Case& c : {
             // interface names
             Case{"keyword as interface name",
                  "<protocol name=\"p\">\n  <interface name=\"super\" version=\"1\"/>\n</protocol>",
                  "name=\"super", E,
                  "Interface name \"super\" cannot name a module: `super` is a Rust keyword; "
                  "rename the interface"},
             Case{"2018 keyword as interface name",
                  "<protocol name=\"p\"><interface name=\"dyn\"/></protocol>", "name=\"dyn", E,
                  "Interface name \"dyn\" cannot name a module: `dyn` is a Rust keyword; rename "
                  "the interface"},
             Case{"interface name that is no identifier",
                  "<protocol name=\"p\"><interface name=\"wl-surface\"/></protocol>", "name=\"wl-",
                  E,
                  "Interface wl-surface: the module `wl-surface` is not a valid identifier; rename "
                  "the interface"},
             Case{"interface name whose type name is no identifier",
                  "<protocol name=\"p\"><interface name=\"_1\"/></protocol>", "name=\"_1", E,
                  "Interface _1: the type name `1` is not a valid identifier; rename the "
                  "interface"},
             Case{"interface defined twice",
                  "<protocol name=\"p\">\n<interface name=\"a\"/>\n<interface "
                  "name=\"a\"/></protocol>",
                  "name=\"a\"/></protocol>", E,
                  "Interface a gives the module `a`, which interface a gives too; rename one of "
                  "them"},
             // rustc reads identifiers in NFC: "é" and "e" + U+0301 are one name.
             Case{"interfaces of one name once normalised",
                  "<protocol name=\"p\">\n<interface name=\"caf\xC3\xA9\"/>\n<interface "
                  "name=\"cafe\xCC\x81\"/></protocol>",
                  "name=\"cafe", E,
                  "Interface cafe\xCC\x81 gives the module `cafe\xCC\x81`, which interface "
                  "caf\xC3\xA9 gives too; rename one of them"},
             Case{"interfaces with one descriptor static",
                  "<protocol name=\"p\">\n<interface name=\"a_b\"/>\n<interface "
                  "name=\"A_b\"/></protocol>",
                  "name=\"A_b", E,
                  "Interface A_b gives the static `A_B_INTERFACE`, which interface a_b gives too; "
                  "rename one of them"},
             Case{"interface named as the runtime",
                  "<protocol name=\"p\"><interface name=\"kestrow_client\"/></protocol>",
                  "name=\"kestrow", E,
                  "Interface kestrow_client gives the module `kestrow_client`, which the "
                  "generated code's setting uses for itself; rename the interface"},
             Case{"interface type named as an import",
                  "<protocol name=\"p\"><interface name=\"message\"/></protocol>", "name=\"message",
                  E,
                  "Interface message gives the type `Message`, which the generated module uses "
                  "for itself; rename the interface"},
             Case{"version beyond the C table's int",
                  "<protocol name=\"p\"><interface name=\"a\" version=\"2147483648\"/></protocol>",
                  "version", E,
                  "Interface a: version 2147483648 is above 2147483647, the largest that the C "
                  "table's `int` holds"},
             Case{"more requests than u16 opcodes",
                  "<protocol name=\"p\"><interface name=\"a\">" + many_requests +
                      "</interface></protocol>",
                  "<request name=\"r65536\"", E,
                  "Interface a has 65537 requests, more than the 65536 that a u16 opcode can "
                  "number"},
             // enums and entries
             Case{"enum named as the message enum", in_a("<enum name=\"request\"/>"),
                  "name=\"request", E,
                  "Enum a.request gives the type `Request`, which the generated module uses for "
                  "itself; rename the enum"},
             Case{"enum named as the interface's type", in_a("<enum name=\"a\"/>"), "name=\"a\"/>",
                  E,
                  "Enum a.a gives the type `A`, which interface a gives too; rename one of them"},
             Case{"enum name that makes no type name", in_a("<enum name=\"__\"/>"), "name=\"__", E,
                  "Enum a.__: the type name `` is not a valid identifier; rename the enum"},
             Case{"two entries of one value",
                  in_a("<enum name=\"e\">\n<entry name=\"x\" value=\"1\"/>\n<entry name=\"y\" "
                       "value=\"1\"/></enum>"),
                  "value=\"1\"/></enum>", E,
                  "Entry a.e.y: value 1 is that of entry x too, which a plain enum cannot have "
                  "twice; change one value or make the enum a bitfield"},
             Case{"entries of one variant",
                  in_a("<enum name=\"e\" bitfield=\"true\"><entry name=\"x_y\" value=\"1\"/>"
                       "<entry name=\"xY\" value=\"2\"/></enum>"),
                  "name=\"xY", E,
                  "Entry a.e.xY gives the variant `XY`, which entry a.e.x_y gives too; rename one "
                  "of them"},
             Case{"entry without a name", in_a("<enum name=\"e\"><entry value=\"1\"/></enum>"),
                  "<entry", E, "Enum a.e has an entry without a name"},
             Case{"entry name that makes no variant",
                  in_a("<enum name=\"e\"><entry name=\"a-b\" value=\"1\"/></enum>"), "name=\"a-b",
                  E,
                  "Entry a.e.a-b: the variant `A-b` is not a valid identifier; rename the entry"},
             // messages
             Case{"two requests of one name", in_a("<request name=\"r\"/><request name=\"r\"/>"),
                  "name=\"r\"/>\n</interface>", E,
                  "Request a.r gives the variant `R`, which request a.r gives too; rename one of "
                  "them"},
             Case{"requests of one variant", in_a("<request name=\"a_b\"/><request name=\"aB\"/>"),
                  "name=\"aB", E,
                  "Request a.aB gives the variant `AB`, which request a.a_b gives too; rename one "
                  "of them"},
             Case{"requests of one constant", in_a("<request name=\"ab\"/><request name=\"aB\"/>"),
                  "name=\"aB", E,
                  "Request a.aB gives the constant `REQ_AB_SINCE`, which request a.ab gives too; "
                  "rename one of them"},
             Case{"request name that is no identifier", in_a("<request name=\"_\"/>"), "name=\"_",
                  E, "Request a._: the variant `` is not a valid identifier; rename the request"},
             Case{"request name that makes no constant", in_a("<request name=\"a-b\"/>"),
                  "name=\"a-b", E,
                  "Request a.a-b: the constant `REQ_A-B_SINCE` is not a valid identifier; rename "
                  "the request"},
             Case{"request method that hides the decoding's", in_a("<request name=\"from_id\"/>"),
                  "name=\"from_id", E,
                  "Request a.from_id: the method `from_id` hides the method of the same name that "
                  "the generated decoding calls; rename the request"},
             Case{"event method that hides send_event", in_a("<event name=\"send_event\"/>"),
                  "name=\"send_event", E,
                  "Event a.send_event: the method `send_event` hides the method that the "
                  "generated event methods call; rename the event"},
             Case{"request with two new_id arguments",
                  in_r("<arg name=\"x\" type=\"new_id\" interface=\"a\"/>\n<arg name=\"y\" "
                       "type=\"new_id\" interface=\"a\"/>"),
                  "type=\"new_id\" interface=\"a\"/>\n</request>", E,
                  "Request a.r has a second new_id argument, y; a request creates one object at "
                  "most, so split the request"},
             // The generated client refuses such an event as a bad message.
             Case{"event with two new_id arguments",
                  in_a("<event name=\"e\"><arg name=\"x\" type=\"new_id\" interface=\"a\"/><arg "
                       "name=\"y\" type=\"new_id\" interface=\"a\"/></event>"),
                  "type=\"new_id\" interface=\"a\"/></event>", E,
                  "Event a.e has a second new_id argument, y; the generated client refuses an "
                  "event that creates two objects, so split the event"},
             // arguments
             Case{"arguments of one field",
                  in_r("<arg name=\"type\" type=\"int\"/><arg name=\"_type\" type=\"int\"/>"),
                  "name=\"_type", E,
                  "Argument a.r._type gives the field `_type`, which argument a.r.type gives too; "
                  "rename one of them"},
             Case{"argument name that is no identifier", in_r("<arg name=\"3d\" type=\"int\"/>"),
                  "name=\"3d", E,
                  "Argument a.r.3d: the field `3d` is not a valid identifier; rename the argument"},
             Case{"argument named _", in_r("<arg name=\"_\" type=\"int\"/>"), "name=\"_", E,
                  "Argument a.r._: `_` cannot name a field; rename the argument"},
             Case{"argument of the destructor type", in_r("<arg name=\"x\" type=\"destructor\"/>"),
                  "type=", E,
                  "Argument a.r.x: type=\"destructor\" is a kind of message, not a type of "
                  "argument; give the argument a type"},
             Case{"nullable uint", in_r("<arg name=\"x\" type=\"uint\" allow-null=\"true\"/>"),
                  "allow-null", E,
                  "Argument a.r.x: allow-null=\"true\" on a uint argument; only string, object, "
                  "array and new_id arguments of a named interface can be null, so remove "
                  "allow-null"},
             Case{"nullable enum argument",
                  in_a("<enum name=\"e\"/><request name=\"r\"><arg name=\"x\" type=\"uint\" "
                       "enum=\"e\" allow-null=\"true\"/></request>"),
                  "allow-null", E,
                  "Argument a.r.x: allow-null=\"true\" on an enum argument; only string, object, "
                  "array and new_id arguments of a named interface can be null, so remove "
                  "allow-null"},
             Case{"enum on a string",
                  in_a("<enum name=\"e\"/><request name=\"r\"><arg name=\"x\" type=\"string\" "
                       "enum=\"e\"/></request>"),
                  "enum=\"e\"/>", E,
                  "Argument a.r.x: enum=\"e\" on a string argument; only int and uint arguments "
                  "carry an enum, so remove it"},
             Case{"enum of no such name",
                  in_a("<enum name=\"mode\"/><request name=\"r\"><arg name=\"x\" type=\"uint\" "
                       "enum=\"moode\"/></request>"),
                  "enum=\"moode", E,
                  "Argument a.r.x: enum=\"moode\" names no enum of interface a; name one of its "
                  "enums, or another interface's as `interface.enum`"},
             Case{"enum that another interface lacks",
                  in_r("<arg name=\"x\" type=\"uint\" enum=\"a.mode\"/>"), "enum=", E,
                  "Argument a.r.x: enum=\"a.mode\" names no enum of interface a; name one of its "
                  "enums"},
             Case{"enum reference with two dots",
                  in_r("<arg name=\"x\" type=\"uint\" enum=\"a.b.c\"/>"), "enum=", E,
                  "Argument a.r.x: Attribute enum=\"a.b.c\" has more than one dot: write `enum` "
                  "or `interface.enum`"},
             Case{"enum reference through super",
                  in_r("<arg name=\"x\" type=\"uint\" enum=\"super.mode\"/>"), "enum=", E,
                  "Argument a.r.x: Attribute enum=\"super.mode\" cannot name a module: `super` is "
                  "a Rust keyword; write `interface.enum`"},
             Case{"enum hidden by a constructor's type parameter",
                  in_a("<enum name=\"u\"/><request name=\"r\"><arg name=\"id\" type=\"new_id\" "
                       "interface=\"a\"/><arg name=\"x\" type=\"uint\" enum=\"u\"/></request>"),
                  "enum=\"u", E,
                  "Argument a.r.x: the enum `U` is hidden by the type parameter of that name of "
                  "the generated constructor method; rename the enum"},
             Case{"interface on a uint", in_r("<arg name=\"x\" type=\"uint\" interface=\"a\"/>"),
                  "interface=", E,
                  "Argument a.r.x: interface=\"a\" on a uint argument; only object and new_id "
                  "arguments name an interface, so remove it"},
             Case{"interface that is a path keyword",
                  in_r("<arg name=\"x\" type=\"object\" interface=\"super\"/>"), "interface=", E,
                  "Argument a.r.x: Attribute interface=\"super\" cannot name a module: `super` is "
                  "a Rust keyword; name an interface"},
             Case{"interface that is no identifier",
                  in_r("<arg name=\"x\" type=\"object\" interface=\"wl-surface\"/>"), "interface=",
                  E, "Argument a.r.x: `wl-surface` is not a valid identifier; name an interface"},
             Case{"request method that hides the constructors' id",
                  in_a("<request name=\"id\"/><request name=\"make\"><arg name=\"n\" "
                       "type=\"new_id\" interface=\"a\"/></request>"),
                  "name=\"id", E,
                  "Request a.id: the method `id` hides the method that the generated encoding of "
                  "a constructor calls; rename the request"},
             Case{"object request argument without interface",
                  in_r("<arg name=\"x\" type=\"object\"/>"), "type=", E,
                  "Argument a.r.x is missing a required value: a request parameter of type object "
                  "needs the interface attribute."},
             Case{"new_id event argument without interface",
                  in_a("<event name=\"e\"><arg name=\"x\" type=\"new_id\"/></event>"), "type=", E,
                  "Argument a.e.x is missing a required value: an event parameter of type object "
                  "or new_id needs the interface attribute."},
             // The argument's own fault wins over the second new_id at the same place.
             Case{"second new_id of an event, without interface",
                  in_a("<event name=\"e\"><arg name=\"x\" type=\"new_id\" interface=\"a\"/><arg "
                       "name=\"y\" type=\"new_id\"/></event>"),
                  "type=\"new_id\"/>", E,
                  "Argument a.e.y is missing a required value: an event parameter of type object "
                  "or new_id needs the interface attribute."},
             Case{"argument named as the connection", in_r("<arg name=\"conn\" type=\"int\"/>"),
                  "name=\"conn", E,
                  "Argument a.r.conn: `conn` is the connection in the generated request method; "
                  "rename the argument"},
             Case{"argument named as the argument vector",
                  in_a("<event name=\"e\"><arg name=\"vec\" type=\"int\"/></event>"), "name=\"vec",
                  E,
                  "Argument a.e.vec: `vec` is the argument vector in the generated encoding; "
                  "rename the argument"},
             Case{"argument named as the decoded object",
                  in_a("<event name=\"e\"><arg name=\"me\" type=\"int\"/></event>"), "name=\"me", E,
                  "Argument a.e.me: `me` is the decoded object in the generated decoding; rename "
                  "the argument"},
             Case{"argument named as a constructor's parameter",
                  in_r("<arg name=\"id\" type=\"new_id\"/><arg name=\"version\" type=\"uint\"/>"),
                  "name=\"version", E,
                  "Argument a.r.version: `version` is a parameter of the generated constructor "
                  "method; rename the argument"},
         }) {
        // Every row is a set of its own, so equal names in different rows cannot clash.
        expect_one(c);
    }
}

// These findings do not stop the code from being generated, hence the lower severity. As
// expect_one wants a single diagnostic, each row also shows that no error comes with the warning.
TEST(Check, WarningsForWhatBuildsButLooksWrong) {
    // An undefined interface is a warning because its module may come from elsewhere, whereas a
    // missing enum of an interface that is at hand is an error, as `a.mode` in the table above.
    // The rows on since order and on deprecated-since below since use version 3, so that 2 and 3
    // both stay within the interface's version and only their order is wrong.
    for (const Case& c : {
             Case{"interface that no file defines",
                  in_r("<arg name=\"s\" type=\"object\" interface=\"wl_surface\"/>"),
                  "interface=", W,
                  "Argument a.r.s: interface=\"wl_surface\" names an interface that none of the "
                  "files given defines; the generated code needs its module from elsewhere (give "
                  "the file that defines it too)"},
             Case{"since above the version", in_a("<request name=\"r\" since=\"2\"/>"), "since", W,
                  "Request a.r: since 2 is above the version 1 of interface a"},
             Case{"entry since above the version",
                  in_a("<enum name=\"e\"><entry name=\"x\" value=\"1\" since=\"3\"/></enum>"),
                  "since", W, "Entry a.e.x: since 3 is above the version 1 of interface a"},
             Case{"since lower than the one before",
                  "<protocol name=\"p\"><interface name=\"a\" version=\"3\"><event name=\"x\" "
                  "since=\"3\"/>\n<event name=\"y\" since=\"2\"/></interface></protocol>",
                  "since=\"2", W,
                  "Event a.y: since 2 is lower than the since 3 of the event before it"},
             Case{"enum of an interface that no file defines",
                  in_r("<arg name=\"x\" type=\"uint\" enum=\"wl_output.transform\"/>"), "enum=", W,
                  "Argument a.r.x: enum=\"wl_output.transform\" names the interface wl_output, "
                  "which none of the files given defines; the generated code needs its module "
                  "from elsewhere (give the file that defines it too)"},
             Case{"attribute the format does not have", in_a("<enum name=\"e\" size=\"4\"/>"),
                  "size", W,
                  "Attribute size=\"4\" is not one that the format has on enum, so nothing "
                  "reads it"},
             Case{"version on a request",
                  "<protocol name=\"p\"><interface name=\"a\" version=\"2\"><request name=\"r\" "
                  "version=\"2\"/></interface></protocol>",
                  "version=\"2\"/>", W,
                  "Attribute version=\"2\" is not one that the format has on request, so nothing "
                  "reads it; did you mean since=\"2\"?"},
             Case{"allow_null on an argument",
                  in_r("<arg name=\"s\" type=\"string\" allow_null=\"true\"/>"), "allow_null", W,
                  "Attribute allow_null=\"true\" is not one that the format has on arg, so "
                  "nothing reads it; did you mean allow-null=\"true\"?"},
             Case{"deprecated-since that is no number",
                  in_a("<event name=\"e\" deprecated-since=\"soon\"/>"), "deprecated", W,
                  "Event a.e: deprecated-since=\"soon\" is not a version number"},
             Case{"deprecated-since above the version",
                  in_a("<request name=\"r\" deprecated-since=\"2\"/>"), "deprecated", W,
                  "Request a.r: deprecated-since 2 is above the version 1 of interface a"},
             Case{"deprecated-since below the since",
                  "<protocol name=\"p\"><interface name=\"a\" version=\"3\"><enum name=\"e\">"
                  "<entry name=\"x\" value=\"1\" since=\"3\" deprecated-since=\"2\"/></enum>"
                  "</interface></protocol>",
                  "deprecated", W, "Entry a.e.x: deprecated-since 2 is lower than its since 3"},
         }) {
        expect_one(c);
    }
}

// References resolve across the files checked; an interface defined in two of them is
// no problem.
TEST(Check, ReferencesResolveAcrossTheFiles) {
    // Defines both things that `user` refers to: the interface and its enum.
    const std::string core =
        "<protocol name=\"core\"><interface name=\"wl_output\" version=\"4\"><enum "
        "name=\"transform\"/></interface></protocol>";
    // Two references of different kinds, through `interface` and through `enum`, which the checker
    // resolves separately: without `core` they give two warnings with different texts.
    const std::string user = in_r(
        "<arg name=\"o\" type=\"object\" interface=\"wl_output\"/><arg name=\"t\" type=\"int\" "
        "enum=\"wl_output.transform\"/>");
    // The first set puts the reference before the definition, so the order of the files must not
    // matter. The second has `core` twice: a definition repeated in another file is accepted,
    // while the same name twice within one file is an error.
    for (const std::vector<File>& files : {checked({user, core}), checked({core, user, core})}) {
        // Errors and warnings are counted apart, so a failure tells which kind appeared.
        EXPECT_EQ(kestrow::check::count(files, Severity::Error), 0u)
            << kestrow::check::text_report(files);
        EXPECT_EQ(kestrow::check::count(files, Severity::Warning), 0u)
            << kestrow::check::text_report(files);
    }
    // The counterpart: the same text without `core` must warn, which shows that the clean result
    // above came from resolving the names and not from leaving them unchecked.
    const std::vector<File> alone = checked({user});
    EXPECT_EQ(kestrow::check::text_report(alone),
              "f0.xml:4:29: warning: Argument a.r.o: interface=\"wl_output\" names an interface "
              "that none of the files given defines; the generated code needs its module from "
              "elsewhere (give the file that defines it too)\n"
              "f0.xml:4:77: warning: Argument a.r.t: enum=\"wl_output.transform\" names the "
              "interface wl_output, which none of the files given defines; the generated code "
              "needs its module from elsewhere (give the file that defines it too)\n");
}

// Lines end at LF, CR LF and a lone CR; columns count characters, from 1.
TEST(Check, PositionsCountLinesAndCharacters) {
    // Views are enough here because the texts are literals, which outlive the loop.
    struct Place {
        std::string_view text;
        // The offset is in bytes from 0; line and column are what position_of must make of it,
        // both from 1.
        std::size_t offset, line, column;
    };
    for (const Place& p : {
             Place{"abc", 0, 1, 1}, Place{"abc", 3, 1, 4}, Place{"a\nb", 2, 2, 1},
             Place{"a\r\nb", 3, 2, 1}, Place{"a\r\nb", 2, 1, 2}, Place{"a\rb", 2, 2, 1},
             Place{"\xC3\xA9\xC3\xA9x", 4, 1, 3},
             Place{"\xEF\xBB\xBFx", 3, 1, 2},  // a byte-order mark is a character too
             Place{"ab", 9, 1, 3},             // past the end: the end
         }) {
        // Asks position_of directly, without a file or a diagnostic, so a failure here lies in the
        // counting alone.
        const auto position = kestrow::check::position_of(p.text, p.offset);
        EXPECT_EQ(position.line, p.line) << p.text << " " << p.offset;
        EXPECT_EQ(position.column, p.column) << p.text << " " << p.offset;
    }
    // The same through the reader, with CR LF line ends and characters beyond ASCII.
    const std::vector<File> files =
        checked({"<protocol name=\"p\">\r\n<!-- \xC3\xA9\xC3\xA9 --><interface name=\"a\" "
                 "version=\"x\"/>\r\n</protocol>"});
    EXPECT_EQ(kestrow::check::text_report(files),
              "f0.xml:2:32: error: Invalid value 'x' for parsing type 'u32'\n");
}

// Guards against rules that are too strict: it gathers names and attributes close to those that
// other tests expect to be refused.
TEST(Check, ACleanFileHasNoDiagnostics) {
    // An entry may begin with a digit (`1x`), unlike an argument (`3d`). The keywords `async` and
    // `dyn` are fine for a request and an argument, since those names can be escaped, while an
    // interface may not have them. A nullable string is allowed. The argument name `conn` clashes
    // only in requests, so in an event it passes, and `id` may name the new_id argument itself.
    const std::vector<File> files = checked(
        {in_a("<enum name=\"mode\" bitfield=\"true\"><entry name=\"1x\" value=\"1\"/></enum>"
              "<request name=\"async\"><arg name=\"dyn\" type=\"uint\" enum=\"mode\"/>"
              "<arg name=\"s\" type=\"string\" allow-null=\"true\"/>"
              "<arg name=\"id\" type=\"new_id\" interface=\"a\"/></request>"
              "<event name=\"conn\"><arg name=\"conn\" type=\"int\"/></event>")});
    EXPECT_TRUE(files[0].diagnostics.empty()) << kestrow::check::text_report(files);
}

// The clash between names in composed and decomposed spelling, tested through the checker in
// ErrorsNameWhatIsWrongAndWhere, rests on this kind of comparison. Here the function is tried
// alone, byte for byte.
TEST(CanonicalDecomposition, DecomposesAndOrdersMarks) {
    // Hides the Case of the enclosing namespace within this test.
    struct Case {
        std::string_view text, nfd;
    };
    for (const Case& c : {
             // U+1E69 comes apart in two steps into `s`, the dot below (CC A3) and the dot above
             // (CC 87). Marks are sorted by combining class, 220 for below and 230 for above, so
             // the row that starts with them the other way round ends the same. Hangul syllables
             // come apart into a lead and a vowel, and U+AC01 adds a trailing consonant. The last
             // row is split after \xFF because a following `b` would be read as a further hex
             // digit; the character after the bad byte is still decomposed.
             Case{"plain_ascii", "plain_ascii"}, Case{"caf\xC3\xA9", "cafe\xCC\x81"},  // U+00E9
             Case{"\xE1\xB9\xA9", "s\xCC\xA3\xCC\x87"},                     // U+1E69, two marks
             Case{"s\xCC\x87\xCC\xA3", "s\xCC\xA3\xCC\x87"},                // marks put in order
             Case{"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},              // Hangul U+AC00
             Case{"\xEA\xB0\x81", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"},  // and a trail
             Case{"a\xFF"
                  "b\xC3\xA9",
                  "a\xFF"
                  "be\xCC\x81"},  // bytes that are no UTF-8 stay
         }) {
        // Both sides are compared as bytes, so two spellings that merely look alike would not
        // pass.
        EXPECT_EQ(kestrow::canonical_decomposition(c.text), c.nfd) << c.text;
    }
}

// Where protocol text would act as a path keyword or clash with the generated code's
// own names, the client and server generators stop with the checker's message; the
// descriptors, which use no such paths, are made as before.
TEST(Generators, RefuseWhatCannotBuildWithTheCheckersMessage) {
    using kestrow::testing::failure_of;
    // One text with the sides on which it cannot build. A fault counts for one side only when just
    // that side's generated code has the clashing name.
    struct Refusal {
        std::string text;
        bool client, server;  // which generators refuse
    };
    // Keywords in paths and malformed references stop both sides. A clash with a local name
    // depends on who sends the message: requests are encoded by the client and decoded by the
    // server, events the other way round. So `conn` in a request stops the client, `me` in a
    // request stops the server, and `me` in an event stops the client.
    for (const Refusal& r : {
             Refusal{"<protocol name=\"p\"><interface name=\"super\"/></protocol>", true, true},
             Refusal{"<protocol name=\"p\"><interface name=\"type\"/></protocol>", true, true},
             Refusal{in_r("<arg name=\"x\" type=\"object\" interface=\"super\"/>"), true, true},
             Refusal{in_r("<arg name=\"x\" type=\"uint\" enum=\"super.mode\"/>"), true, true},
             Refusal{in_r("<arg name=\"x\" type=\"uint\" enum=\"a.b.c\"/>"), true, true},
             Refusal{in_r("<arg name=\"conn\" type=\"int\"/>"), true, false},
             Refusal{in_r("<arg name=\"me\" type=\"int\"/>"), false, true},
             Refusal{in_a("<event name=\"e\"><arg name=\"me\" type=\"int\"/></event>"), true,
                     false},
             Refusal{in_a("<event name=\"e\"><arg name=\"msg\" type=\"int\"/><arg name=\"o\" "
                          "type=\"object\" interface=\"a\"/></event>"),
                     true, false},
             Refusal{in_a("<request name=\"interface\"/>"), true, false},
             Refusal{in_a("<event name=\"send_event\"/>"), false, true},
         }) {
        // The checker supplies the expected wording, so the table need not repeat it, and checker
        // and generators cannot drift apart unnoticed.
        const std::vector<File> files = checked({r.text});
        // Checked before index 0 is used. A failed ASSERT ends this whole test, since it stands in
        // the test body and not in a helper.
        ASSERT_EQ(files[0].diagnostics.size(), 1u) << r.text;
        // A copy, because the prefix may be cut off below.
        std::string message = files[0].diagnostics[0].message;
        // Reference faults are told with the argument they stand in.
        if (const std::size_t attribute = message.find(": Attribute ");
            attribute != std::string::npos) {
            // The match starts at the colon, and the 2 covers the colon and the space after it.
            // `Argument a.r.x: Attribute enum="a.b.c" has ...` becomes `Attribute enum="a.b.c" has
            // ...`, which is how the generators tell it. Messages without that part stay whole,
            // owner included.
            message.erase(0, attribute + 2);
        }
        // Parsing must succeed for all of these texts: their faults concern the code to be made,
        // not the form of the file, so the refusal has to come from generate_for.
        const kestrow::Protocol protocol = kestrow::parse_text(r.text);
        using kestrow::MacroKind;
        // failure_of gives the message of the failure, or "(no failure)" when the call goes
        // through, so one comparison covers both outcomes. Equality is wanted here, not mere
        // containment.
        EXPECT_EQ(failure_of([&] { kestrow::generate_for(MacroKind::ClientCode, protocol); }),
                  r.client ? message : "(no failure)")
            << r.text;
        // Run on the same parsed protocol, whatever the client generator did with it.
        EXPECT_EQ(failure_of([&] { kestrow::generate_for(MacroKind::ServerCode, protocol); }),
                  r.server ? message : "(no failure)")
            << r.text;
        // No flag for this kind: it must go through for every row, even with an interface named
        // `super`.
        EXPECT_EQ(failure_of([&] { kestrow::generate_for(MacroKind::Interfaces, protocol); }),
                  "(no failure)")
            << r.text;
    }
}

// A name that makes no identifier is told by the checker in the macros' own words, with
// its owner and what to do around them.
TEST(Generators, NameFaultsAreToldByTheCheckerInTheMacrosWords) {
    using kestrow::testing::failure_of;
    // The literals are wrapped in std::string because the type of a braced list in a range-for is
    // deduced, and all its elements must have one type, that of what in_a and in_r return.
    for (const std::string& text : {
             std::string("<protocol name=\"p\"><interface name=\"wl-surface\"/></protocol>"),
             std::string("<protocol name=\"p\"><interface name=\"_1\"/></protocol>"),
             in_a("<enum name=\"__\"/>"),
             in_a("<enum name=\"e\"><entry name=\"a-b\" value=\"1\"/></enum>"),
             in_a("<request name=\"a-b\"/>"),
             in_a("<request name=\"_\"/>"),
             in_r("<arg name=\"3d\" type=\"int\"/>"),
             in_r("<arg name=\"x\" type=\"object\" interface=\"wl-surface\"/>"),
             in_r("<arg name=\"x\" type=\"uint\" enum=\"wl-output.mode\"/>"),
         }) {
        const std::vector<File> files = checked({text});
        ASSERT_EQ(files[0].diagnostics.size(), 1u) << text;
        // The checker's message is the longer one. For the request `a-b` it puts `Request a.a-b: `
        // before the statement about the constant and `; rename the request` after it.
        const std::string& told = files[0].diagnostics[0].message;
        const kestrow::Protocol protocol = kestrow::parse_text(text);
        // Unlike the clashes with local names, a name that makes no identifier must stop both
        // sides, so there are no flags per side.
        for (const kestrow::MacroKind kind :
             {kestrow::MacroKind::ClientCode, kestrow::MacroKind::ServerCode}) {
            const std::string message = failure_of([&] { kestrow::generate_for(kind, protocol); });
            // Tells plainly that a generator accepted the text; without it, the containment check
            // below would fail with a less direct output.
            EXPECT_NE(message, "(no failure)") << text;
            // Looks for the generator's message inside the checker's, not the reverse. The
            // generator's words must appear there unbroken; a difference in quoting or punctuation
            // is enough to fail.
            EXPECT_NE(told.find(message), std::string::npos) << told << "\n" << message;
        }
    }
}

// The keywords of Rust 2018 are escaped as the older ones are.
TEST(Generators, EscapeThe2018Keywords) {
    // One keyword as a method name and two as parameter names, so both places where the client
    // writes such names are covered.
    const kestrow::Protocol protocol =
        kestrow::parse_text(in_a("<request name=\"async\"><arg name=\"dyn\" type=\"int\"/>"
                                 "<arg name=\"try\" type=\"int\"/></request>"));
    // Only the client's objects are generated and rendered to text, as the request method is all
    // that is looked at.
    const std::string client = kestrow::client_gen::generate_client_objects(protocol).render();
    // Escaping puts an underscore in front: `async` becomes `_async`, `dyn` becomes `_dyn` and
    // `try` becomes `_try`. The odd spacing is that of the rendered tokens, so a change in how
    // render() spaces them breaks this search too. On failure the whole generated text is printed.
    EXPECT_NE(client.find("pub fn _async (& self , _dyn : i32 , _try : i32)"), std::string::npos)
        << client;
}

}  // namespace
