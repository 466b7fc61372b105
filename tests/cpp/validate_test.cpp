// The validator: each refusal of each macro with its message, and the order in which a
// macro reports several.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "fixture.hpp"
#include "lib.hpp"
#include "rust_text.hpp"
#include "validate.hpp"

namespace kestrow {
namespace {

using testing::failure_of;

// One row of a table: a body with a fault and what the macros say to it. The rows fill it by
// position, so the order of the members is the order of the strings in the tables below.
struct Case {
    // Printed with a failed expectation. The expectations stand in a shared helper, so their own
    // position does not tell which row failed.
    std::string what;
    // Put between the interface tags as it stands, so it must be well-formed XML. It may be empty
    // when the fault is in the interface's name.
    std::string body;  // of interface `name`
    // The full message expected of each macro, or kNone where the macro accepts the protocol. The
    // three differ often, since a fault on one side of the connection may not concern the other.
    std::string interfaces, client, server;
    // Last and with a default, so that a row gives it only as a sixth string when the name
    // matters. Messages that contain `wl_thing` rely on this default.
    std::string name = "wl_thing";
};

// Must equal what `failure_of` returns for a call that does not fail, since the rows that expect
// success compare its result with this text.
const std::string kNone = "(no failure)";

// Each macro's failure, which the validator finds before anything is generated: what it
// lets pass, the generator makes.
void expect_failures(const Case& c) {
    // The first raw string ends at its `)"`, so it holds the opening quote of the attribute, and
    // the second begins with the closing one. Name `type` with an empty body gives `<interface
    // name="type" version="1"></interface>`. Nothing is escaped on the way. The protocol is parsed
    // once and is the same for the three macros.
    const Protocol p = testing::protocol_of(R"(<interface name=")" + c.name + R"(" version="1">)" +
                                            c.body + "</interface>");
    // The elements must all have one type for the braced list to be deduced, here a pair of a
    // MacroKind and a string. Each macro is paired with its own member of the row, so a new macro
    // needs a member and a pair.
    for (const auto& expected :
         {std::pair{MacroKind::Interfaces, c.interfaces},
          std::pair{MacroKind::ClientCode, c.client}, std::pair{MacroKind::ServerCode, c.server}}) {
        const MacroKind kind = expected.first;
        // A mismatch does not end the test, so the other macros and the later rows are still
        // checked.
        EXPECT_EQ(failure_of([&] { validate(p, kind); }), expected.second) << c.what;
        // The generator must stop with the very same text. For kNone it must run to its end, so a
        // name that the validator lets pass but the token builder refuses fails here.
        EXPECT_EQ(failure_of([&] { generate_for(kind, p); }), expected.second) << c.what;
    }
}

// The rows mostly hold a single fault each, so that the message can only come from the rule that
// the row is about. Rows that expect kNone three times guard the other way: they look like a
// refused case but must be accepted.
TEST(Validate, EachRefusalWithItsMessage) {
    // The wording of the client and server macros. The interfaces macro refuses the same argument
    // with a different sentence, which the rows spell out.
    const std::string destructor = "An argument cannot have type \"destructor\".";
    // Fits only rows with the default interface name and an enum `e`. A missing name attribute and
    // an empty one are expected to give the same text.
    const std::string no_entry_name = "Enum wl_thing.e has an entry without a name";
    // Expected of the client alone: it sends requests, while the server, which receives them,
    // accepts the same body.
    const std::string object_request =
        "Argument wl_thing.set.target is missing a required value: a request parameter of type "
        "object needs the interface attribute.";
    // The mirror case, expected of the server alone, which sends events. The row that uses it sets
    // `allow-null`, which does not lift the rule. The `new_id` row writes the text out because its
    // argument has another path, `wl_thing.ev.id`.
    const std::string object_event =
        "Argument wl_thing.ev.who is missing a required value: an event parameter of type "
        "object or new_id needs the interface attribute.";
    // The list is a temporary that lives until the loop ends, so the reference to a row stays
    // valid throughout the body.
    for (
        const Case& c : {
            // The interfaces macro accepts faults in enums and entries, here and in the rows on
            // their names. It does refuse a bad interface name, but in another form: `a-b` is met
            // there as `A-B_INTERFACE` and by the other two macros as `a-b`.
            Case{"entry without a name", R"(<enum name="e"><entry value="1"/></enum>)", kNone,
                 no_entry_name, no_entry_name},
            Case{"entry with an empty name",
                 R"(<enum name="e" bitfield="true"><entry name="" value="1"/></enum>)", kNone,
                 no_entry_name, no_entry_name},
            Case{"request argument of the destructor type",
                 R"(<request name="kill"><arg name="victim" type="destructor"/></request>)",
                 "Destructor is not a valid argument type.", destructor, destructor},
            Case{"event argument of the destructor type",
                 R"(<event name="kill"><arg name="victim" type="destructor"/></event>)",
                 "Destructor is not a valid argument type.", destructor, destructor},
            // An enum argument has its enum's type in the message enums: its destructor
            // type is met where the value is decoded or encoded.
            Case{
                "enum argument of the destructor type",
                R"(<request name="kill"><arg name="victim" type="destructor" enum="e"/></request>)",
                "Destructor is not a valid argument type.",
                "Argument wl_thing.kill.victim has type destructor ?!",
                "Argument wl_thing.kill.victim has type destructor ?!"},
            Case{"object request argument without interface",
                 R"(<request name="set"><arg name="target" type="object"/></request>)", kNone,
                 object_request, kNone},
            Case{"object event argument without interface",
                 R"(<event name="ev"><arg name="who" type="object" allow-null="true"/></event>)",
                 kNone, kNone, object_event},
            Case{
                "new_id event argument without interface",
                R"(<event name="ev"><arg name="serial" type="uint"/><arg name="id" type="new_id"/></event>)",
                kNone, kNone,
                "Argument wl_thing.ev.id is missing a required value: an event parameter of type "
                "object or new_id needs the interface attribute."},
            Case{
                "object arguments that name an enum",
                R"(<enum name="kind"/><request name="set"><arg name="target" type="object" enum="kind"/></request>)"
                R"(<event name="ev"><arg name="who" type="object" enum="kind"/></event>)",
                kNone, kNone, kNone},
            // The server writes ids that it was given.
            Case{"request creating two objects",
                 R"(<request name="pair"><arg name="a" type="new_id" interface="wl_callback"/>)"
                 R"(<arg name="b" type="new_id"/></request>)",
                 kNone, "assertion failed: child_spec.is_none()", kNone},
            Case{"event creating two objects",
                 R"(<event name="pair"><arg name="a" type="new_id" interface="wl_callback"/>)"
                 R"(<arg name="b" type="new_id" interface="wl_callback"/></event>)",
                 kNone, kNone, kNone},
            Case{"argument named as the connection",
                 R"(<request name="r"><arg name="conn" type="int"/></request>)", kNone,
                 "Argument wl_thing.r.conn: `conn` is the connection in the generated request "
                 "method; rename the argument",
                 kNone},
            // Names are refused with the token builder's message for the first identifier
            // that each macro makes of them.
            Case{"interface name that is no identifier", "",
                 "`A-B_INTERFACE` is not a valid identifier", "`a-b` is not a valid identifier",
                 "`a-b` is not a valid identifier", "a-b"},
            Case{"interface name whose type name is no identifier", "", kNone,
                 "`1` is not a valid identifier", "`1` is not a valid identifier", "_1"},
            Case{"keyword as interface name", "", kNone,
                 "Interface name \"type\" cannot name a module: `type` is a Rust keyword; rename "
                 "the interface",
                 "Interface name \"type\" cannot name a module: `type` is a Rust keyword; rename "
                 "the interface",
                 "type"},
            Case{"enum name", R"(<enum name="e-f"/>)", kNone, "`E-f` is not a valid identifier",
                 "`E-f` is not a valid identifier"},
            Case{"entry name", R"(<enum name="e"><entry name="a b" value="1"/></enum>)", kNone,
                 "`A b` is not a valid identifier", "`A b` is not a valid identifier"},
            Case{"message name as constant", R"(<event name="e-f"/>)", kNone,
                 "`EVT_E-F_SINCE` is not a valid identifier",
                 "`EVT_E-F_SINCE` is not a valid identifier"},
            Case{"message name as variant",
                 R"(<request name="1x"><arg name="o" type="object" interface="wl_x"/></request>)",
                 kNone, "`1x` is not a valid identifier", "`1x` is not a valid identifier"},
            Case{"argument name", R"(<event name="e"><arg name="x-y" type="uint"/></event>)", kNone,
                 "`x-y` is not a valid identifier", "`x-y` is not a valid identifier"},
            Case{"enum reference",
                 R"(<request name="r"><arg name="x" type="uint" enum="a.b.c"/></request>)", kNone,
                 "Attribute enum=\"a.b.c\" has more than one dot: write `enum` or "
                 "`interface.enum`",
                 "Attribute enum=\"a.b.c\" has more than one dot: write `enum` or "
                 "`interface.enum`"},
            Case{"interface reference",
                 R"(<event name="e"><arg name="o" type="object" interface="wl-x"/></event>)",
                 "`WL-X_INTERFACE` is not a valid identifier", "`wl-x` is not a valid identifier",
                 "`wl-x` is not a valid identifier"},
            Case{"interface reference that is a keyword",
                 R"(<event name="e"><arg name="o" type="object" interface="super"/></event>)",
                 kNone,
                 "Attribute interface=\"super\" cannot name a module: `super` is a Rust keyword; "
                 "name an interface",
                 "Attribute interface=\"super\" cannot name a module: `super` is a Rust keyword; "
                 "name an interface"},
            // Judged as the identifiers that the names make: a leading `_` for an entry of a
            // digit, none left of a name of underscores, a `_` for a keyword and for `Self`.
            Case{
                "entry name of a digit",
                R"(<enum name="e"><entry name="2-b" value="1"/><entry name="3d" value="2"/></enum>)",
                kNone, "`_2-b` is not a valid identifier", "`_2-b` is not a valid identifier"},
            Case{"message name of underscores", R"(<event name="__"/>)", kNone,
                 "`` is not a valid identifier", "`` is not a valid identifier"},
            Case{
                "names that are escaped",
                R"(<enum name="self"/><request name="type"><arg name="self" type="uint" enum="wl_x.self"/>)"
                R"(<arg name="o" type="object" interface="wl_x"/></request>)",
                kNone, kNone, kNone},
            // An argument of an enum has its type; a request's new object, its interface.
            Case{
                "interface reference of an enum argument",
                R"(<enum name="k"/><request name="r"><arg name="o" type="object" interface="wl-x" enum="k"/>)"
                R"(<arg name="n" type="new_id" interface="super" enum="k"/></request>)",
                "`WL-X_INTERFACE` is not a valid identifier",
                "Attribute interface=\"super\" cannot name a module: `super` is a Rust keyword; "
                "name an interface",
                kNone},
            Case{"interface reference of a second new object",
                 R"(<event name="e"><arg name="a" type="new_id" interface="wl_x"/>)"
                 R"(<arg name="b" type="new_id" interface="wl-x"/></event>)",
                 "`wl-x_interface` is not a valid identifier", "`wl-x` is not a valid identifier",
                 "`wl-x` is not a valid identifier"},
            // The server has no module for wl_display.
            Case{"wl_display on the server",
                 R"(<event name="ev"><arg name="d" type="object"/></event>)", kNone, kNone, kNone,
                 "wl_display"},
        }) {
        // Six checks for a row: the validator and the generator, for each of three macros.
        expect_failures(c);
    }
}

// The refusals come before anything is generated, step by step as validate.hpp lists
// them; identifiers that the builder refuses come after them all.
TEST(Validate, SeveralFaultsInTheValidatorsOrder) {
    // Used by the first row only. The later rows on entries change the interface or the enum, so
    // their messages name `type.e` and `wl_thing.e-f` instead.
    const std::string no_entry_name = "Enum wl_thing.e has an entry without a name";
    // A clash for the client only, whose request methods have the connection. With the same body
    // the server goes on to the next fault, as the second row shows with `EVT_E-F_SINCE`.
    const std::string conn =
        "Argument wl_thing.r.conn: `conn` is the connection in the generated request method; "
        "rename the argument";
    // Only the end of the message: the row puts the argument's path before it. The clash belongs
    // to the side that decodes, so with `me` in both a request and an event the client names
    // `wl_thing.e.me` and the server `wl_thing.r.me`.
    const std::string me =
        "`me` is the decoded object in the generated decoding; rename the "
        "argument";
    // Several rows put the fault that is reported first later in the document. In the third,
    // request `r` has the clash and `s` the object without interface, yet the client reports `s`:
    // a step goes over all the messages before the next step begins. Keep that order of the
    // bodies, or a walk in document order would pass too.
    for (const Case& c : {
             Case{"entry before clash",
                  R"(<request name="r"><arg name="conn" type="int"/></request>)"
                  R"(<enum name="e"><entry value="1"/></enum>)",
                  kNone, no_entry_name, no_entry_name},
             Case{"clash before identifier",
                  R"(<request name="r"><arg name="conn" type="int"/></request><event name="e-f"/>)",
                  kNone, conn, "`EVT_E-F_SINCE` is not a valid identifier"},
             Case{"object without interface before clash",
                  R"(<request name="r"><arg name="conn" type="int"/></request>)"
                  R"(<request name="s"><arg name="o" type="object"/></request>)",
                  kNone,
                  "Argument wl_thing.s.o is missing a required value: a request parameter of "
                  "type object needs the interface attribute.",
                  kNone},
             Case{"requests' clashes before events'",
                  R"(<request name="r"><arg name="me" type="object" interface="wl_x"/></request>)"
                  R"(<event name="e"><arg name="me" type="object" interface="wl_x"/></event>)",
                  kNone, "Argument wl_thing.e.me: " + me, "Argument wl_thing.r.me: " + me},
             Case{"entry before the interface's name",
                  R"(<enum name="e"><entry value="1"/></enum>)", kNone,
                  "Enum type.e has an entry without a name",
                  "Enum type.e has an entry without a name", "type"},
             Case{"destructor before clash",
                  R"(<event name="e"><arg name="msg" type="object" interface="wl_x"/></event>)"
                  R"(<request name="d"><arg name="d" type="destructor"/></request>)",
                  "Destructor is not a valid argument type.",
                  "An argument cannot have type \"destructor\".",
                  "An argument cannot have type \"destructor\"."},
             Case{"entry before the enum's name",
                  R"(<enum name="e-f"><entry name="a" value="1"/><entry value="2"/></enum>)", kNone,
                  "Enum wl_thing.e-f has an entry without a name",
                  "Enum wl_thing.e-f has an entry without a name"},
             Case{"destructor before the interface's name",
                  R"(<request name="set"><arg name="d" type="destructor"/></request>)",
                  "Destructor is not a valid argument type.",
                  "An argument cannot have type \"destructor\".",
                  "An argument cannot have type \"destructor\".", "bad-name"},
         }) {
        // Only one message comes back per call, so a wrong order shows as the text of the other
        // fault.
        expect_failures(c);
    }
}

// Interface by interface: a later interface's refusal comes after an earlier one's.
TEST(Validate, InterfacesInDocumentOrder) {
    // Built directly, because `expect_failures` wraps its body in a single interface. The fault in
    // `a` concerns the client only, the one in `b` both client and server.
    const Protocol p = testing::protocol_of(
        R"(<interface name="a"><request name="r"><arg name="o" type="object"/></request></interface>)"
        R"(<interface name="b"><enum name="e"><entry value="1"/></enum></interface>)");
    // The client refuses both interfaces, and the one that stands first is reported.
    EXPECT_EQ(failure_of([&] { validate(p, MacroKind::ClientCode); }),
              "Argument a.r.o is missing a required value: a request parameter of type object "
              "needs the interface attribute.");
    // The server accepts the request in `a`, so it must go on to `b` instead of stopping after the
    // first interface.
    EXPECT_EQ(failure_of([&] { validate(p, MacroKind::ServerCode); }),
              "Enum b.e has an entry without a name");
    // Asked for `b` alone, the client has exactly one refusal: the fault in `a` is not counted
    // with it. Index 1 is `b` because the interfaces keep their order in the document.
    EXPECT_EQ(refusals(p.interfaces[1], MacroKind::ClientCode).size(), 1u);
    // The same interface gives the interfaces macro nothing to refuse, in line with the kNone of
    // the rows on unnamed entries.
    EXPECT_TRUE(refusals(p.interfaces[1], MacroKind::Interfaces).empty());
}

}  // namespace
}  // namespace kestrow
