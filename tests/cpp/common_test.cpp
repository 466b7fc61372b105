/*
 * Checks the Rust code generated from XML protocol interfaces: enums, message constants, message
 * enums, and the bodies that parse and write messages. The tests turn an XML fragment into an
 * `Interface` with `thing`, run one generator through a small wrapper, and compare the flattened
 * tokens with expected Rust that went through `rs`, as a whole or as a contained piece. The
 * message generators also depend on a `Side`, because the same message yields different code where
 * it is sent and where it is received. The parse tables hold just the parts that vary, and
 * `parse_arm` and `lookup` build the repeated text around them. The last table checks the messages
 * of failures raised while generating.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common.hpp"
#include "error.hpp"
#include "fixture.hpp"
#include "rust_text.hpp"
#include "tokens/template.hpp"

namespace kestrow {
namespace {

using testing::Contains;
using testing::failure_of;
using testing::flat;
using testing::rs;
using testing::thing;
using testing::written;
using tokens::TokenStream;

// Takes no `Side`, since enum code depends on the interface alone. The generator appends to the
// stream it is handed, and `written` returns that stream.
TokenStream enums_of(const Interface& i) {
    return written([&](TokenStream& out) { generate_enums_for(i, out); });
}

// Takes the two message lists rather than an `Interface`, so a test can pass empty lists directly.
TokenStream constants_of(const std::vector<Message>& requests, const std::vector<Message>& events) {
    return written([&](TokenStream& out) { gen_msg_constants(requests, events, out); });
}

// The `Request` enum (or the `Event` enum) of `i` on `side`.
TokenStream message_enum(const Interface& i, Side side, bool requests) {
    // `requests` selects the list and `side` decides the direction. A client sends requests and
    // receives events, a server the reverse, so all four combinations are meaningful.
    return testing::module_piece(
        i, side, [&](Module& m, TokenStream& out) { gen_message_enum(m, requests, out); });
}

// No request/event flag is needed here: parsing covers what the side receives, so the client gets
// arms for events and the server for requests.
TokenStream parse_body(const Interface& i, Side side) {
    return testing::module_piece(i, side, gen_parse_body);
}

// The mirror of `parse_body`: writing covers what the side sends, so the client gets arms for
// requests and the server for events.
TokenStream write_body(const Interface& i, Side side) {
    return testing::module_piece(i, side, gen_write_body);
}

// Holds the error value without an `Err(...)` around it, because it is used in three places: the
// `else` of an arm, the early `return Err(...)` of a failed object lookup, and the arm for unknown
// opcodes.
const std::string kBadMessage =
    "DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, "
    "opcode: msg.opcode }";

// ---- enums ----

TEST(Enums, PlainEnumWithItsConversions) {
    // The entries cover the naming and value rules. `0x10` has to come out as decimal 16, and the
    // padded summary is trimmed. The description of `90` wins over its summary. Names that start
    // with a digit get an underscore, and so does `self`, because `Self` is a Rust keyword and
    // could not name a variant.
    Interface i = thing(R"(
        <enum name="error">
          <description summary="errors">Things that go wrong.</description>
          <entry name="invalid_size" value="3" summary="  wrong size  "/>
          <entry name="90" value="0x10" summary="ignored">
            <description summary="rotated">By ninety.</description>
          </entry>
          <entry name="2x_scale" value="1"/>
          <entry name="self" value="7"/>
        </enum>)");
    // Variants and `try_from` arms follow the order of the XML, here 3, 16, 1, 7, and are not
    // sorted by value. A number that matches no entry ends in the wildcard arm and becomes
    // `Err(())`.
    EXPECT_EQ(flat(enums_of(i)), rs(R"rs(
        #[doc = "errors\n\nThings that go wrong."]
        #[repr(u32)]
        #[derive(Copy, Clone, Debug, PartialEq, Eq, PartialOrd, Ord, Hash)]
        #[non_exhaustive]
        pub enum Error {
            #[doc = "wrong size"]
            InvalidSize = 3,
            #[doc = "rotated\n\nBy ninety."]
            _90 = 16,
            _2xScale = 1,
            _Self = 7,
        }
        impl std::convert::TryFrom<u32> for Error {
            type Error = ();
            fn try_from(val: u32) -> Result<Error, ()> {
                match val {
                    3 => Ok(Error::InvalidSize),
                    16 => Ok(Error::_90),
                    1 => Ok(Error::_2xScale),
                    7 => Ok(Error::_Self),
                    _ => Err(())
                }
            }
        }
        impl std::convert::From<Error> for u32 {
            fn from(val: Error) -> u32 {
                val as u32
            }
        }
    )rs"));
}

// A bitfield accepts combinations, which a plain enum cannot. With `Top` = 1 and `Bottom` = 2,
// `from_bits(3)` succeeds, while 4 has an undeclared bit, gives `None` and so becomes `Err(())`.
// `Bottom` has no documentation and gets no `#[doc]` line at all.
TEST(Enums, BitfieldThroughTheFlagMacro) {
    Interface i = thing(R"(
        <enum name="anchor" bitfield="true">
          <entry name="top" value="1" summary="the top edge"/>
          <entry name="bottom" value="2"/>
        </enum>)");
    EXPECT_EQ(flat(enums_of(i)), rs(R"rs(
        bitflags::bitflags! {
            #[derive(Clone, Copy, Debug, Eq, Hash, PartialEq)]
            pub struct Anchor: u32 {
                #[doc = "the top edge"]
                const Top = 1;
                const Bottom = 2;
            }
        }
        impl std::convert::TryFrom<u32> for Anchor {
            type Error = ();
            fn try_from(val: u32) -> Result<Anchor, ()> {
                Anchor::from_bits(val).ok_or(())
            }
        }
        impl std::convert::From<Anchor> for u32 {
            fn from(val: Anchor) -> u32 {
                val.bits()
            }
        }
    )rs"));
}

// Enums without entries must still give valid Rust. The `match` keeps its wildcard arm because a
// match on a `u32` has to be exhaustive.
TEST(Enums, EmptyEnumsAndOrder) {
    Interface i = thing(R"(<enum name="none"/><enum name="no_bits" bitfield="true"/>)");
    std::string out = flat(enums_of(i));
    EXPECT_TRUE(Contains(out, rs("#[non_exhaustive] pub enum None {}")));
    EXPECT_TRUE(Contains(out, rs("match val { _ => Err(()) }")));
    EXPECT_TRUE(Contains(out, rs("pub struct NoBits: u32 {}")));
    // Plain enums and bitfields are not grouped by kind: they come out in the order in which the
    // interface declares them.
    EXPECT_LT(out.find("enum None"), out.find("struct NoBits"));
    EXPECT_TRUE(enums_of(thing("")).empty());
}

// Names are checked after the case conversion, so the message quotes `A-b` and not `a-b`. An
// underscore separates words and disappears, but a hyphen stays in the name and makes it invalid.
// The rule holds for the enum's own name as well as for its entries.
TEST(Enums, BadEntryNamesStop) {
    struct Case {
        std::string xml, message;
    };
    for (const Case& c : {
             Case{R"(<enum name="e"><entry name="a-b" value="1"/></enum>)",
                  "`A-b` is not a valid identifier"},
             Case{R"(<enum name="e-f"><entry name="a" value="1"/></enum>)",
                  "`E-f` is not a valid identifier"},
         }) {
        Interface i = thing(c.xml);
        EXPECT_EQ(failure_of([&] { enums_of(i); }), c.message) << c.xml;
    }
}

// ---- constants ----

TEST(Constants, RequestsThenEventsNumberedSeparately) {
    // Both lists contain a message called `type`, to show that opcodes restart at 0 for events and
    // that the `REQ_` and `EVT_` prefixes keep the constants apart. The prefix also means that the
    // keyword `type` needs no underscore here. A missing `since` counts as version 1.
    Interface i = thing(R"(
        <request name="type"/>
        <request name="set_fullscreen" since="5" type="destructor"/>
        <event name="type"/>)");
    // `set_fullscreen` is the second request, so its opcode is 1, while its `SINCE` of 5 comes
    // from the attribute. Being a destructor changes nothing in the constants.
    EXPECT_EQ(flat(constants_of(i.requests, i.events)), rs(R"rs(
        #[doc = r" The minimal object version supporting this request"]
        pub const REQ_TYPE_SINCE: u32 = 1u32;
        #[doc = r" The wire opcode for this request"]
        pub const REQ_TYPE_OPCODE: u16 = 0u16;
        #[doc = r" The minimal object version supporting this request"]
        pub const REQ_SET_FULLSCREEN_SINCE: u32 = 5u32;
        #[doc = r" The wire opcode for this request"]
        pub const REQ_SET_FULLSCREEN_OPCODE: u16 = 1u16;
        #[doc = r" The minimal object version supporting this event"]
        pub const EVT_TYPE_SINCE: u32 = 1u32;
        #[doc = r" The wire opcode for this event"]
        pub const EVT_TYPE_OPCODE: u16 = 0u16;
    )rs"));
    EXPECT_TRUE(constants_of({}, {}).empty());
}

// ---- message enums ----

struct Column {
    const char* name;
    // The side the code is generated for, which is not necessarily the side that sends the
    // message.
    Side side;
    // True where `side` gets the message from its peer, false where it sends it.
    bool receiver;
};
// The order is significant: the position of a column here is also the index into `Row::types`, so
// reordering one without the other would compare the wrong types.
constexpr Column kColumns[] = {
    {"client Request", Side::Client, false},
    {"client Event", Side::Client, true},
    {"server Request", Side::Server, true},
    {"server Event", Side::Server, false},
};

// Checks the Rust type of a field for each kind of argument in both directions on both sides. The
// side or direction matters for untyped objects, for new ids and for file descriptors; the other
// rows have the same type in all four columns.
TEST(MessageEnum, FieldTypeTable) {
    struct Row {
        std::string arg;
        std::string types[4];  // by column; empty: no field
    };
    // An enum name with a dot refers to another interface, so `wl_shm.format` becomes
    // `super::wl_shm::Format`, while `transform` stays local. A client request has no field for a
    // typed new id, because the caller does not supply the object. The server receives that id
    // wrapped in `New`. A sender borrows a file descriptor for `'a`, whereas a receiver owns it.
    const Row rows[] = {
        {R"(type="uint" enum="wl_shm.format")",
         {"WEnum<super::wl_shm::Format>", "WEnum<super::wl_shm::Format>",
          "WEnum<super::wl_shm::Format>", "WEnum<super::wl_shm::Format>"}},
        {R"(type="int" enum="transform")",
         {"WEnum<Transform>", "WEnum<Transform>", "WEnum<Transform>", "WEnum<Transform>"}},
        {R"(type="int")", {"i32", "i32", "i32", "i32"}},
        {R"(type="uint")", {"u32", "u32", "u32", "u32"}},
        {R"(type="fixed")", {"f64", "f64", "f64", "f64"}},
        {R"(type="string")", {"String", "String", "String", "String"}},
        {R"(type="string" allow-null="true")",
         {"Option<String>", "Option<String>", "Option<String>", "Option<String>"}},
        {R"(type="object" interface="wl_surface")",
         {"super::wl_surface::WlSurface", "super::wl_surface::WlSurface",
          "super::wl_surface::WlSurface", "super::wl_surface::WlSurface"}},
        {R"(type="object" interface="wl_surface" allow-null="true")",
         {"Option<super::wl_surface::WlSurface>", "Option<super::wl_surface::WlSurface>",
          "Option<super::wl_surface::WlSurface>", "Option<super::wl_surface::WlSurface>"}},
        {R"(type="object")",
         {"super::kestrow_client::ObjectId", "super::kestrow_client::ObjectId",
          "super::kestrow_server::ObjectId", "super::kestrow_server::ObjectId"}},
        {R"(type="object" allow-null="true")",
         {"Option<super::kestrow_client::ObjectId>", "Option<super::kestrow_client::ObjectId>",
          "Option<super::kestrow_server::ObjectId>", "Option<super::kestrow_server::ObjectId>"}},
        {R"(type="new_id" interface="wl_callback")",
         {"", "super::wl_callback::WlCallback", "New<super::wl_callback::WlCallback>",
          "super::wl_callback::WlCallback"}},
        {R"(type="new_id" interface="wl_callback" allow-null="true")",
         {"", "Option<super::wl_callback::WlCallback>",
          "Option<New<super::wl_callback::WlCallback>>", "Option<super::wl_callback::WlCallback>"}},
        {R"(type="new_id")",
         {"(&'static Interface, u32)", "(String, u32, super::kestrow_client::ObjectId)",
          "(String, u32, super::kestrow_server::ObjectId)",
          "(String, u32, super::kestrow_server::ObjectId)"}},
        {R"(type="array")", {"Vec<u8>", "Vec<u8>", "Vec<u8>", "Vec<u8>"}},
        {R"(type="fd")",
         {"std::os::unix::io::BorrowedFd<'a>", "OwnedFd", "OwnedFd",
          "std::os::unix::io::BorrowedFd<'a>"}},
    };
    for (const Row& row : rows) {
        // The same message as a request and as an event.
        const std::string arg = R"(<arg name="a" )" + row.arg + "/>";
        Interface i = thing(R"(<request name="m">)" + arg + R"(</request><event name="m">)" + arg +
                            "</event>");
        for (std::size_t c = 0; c < 4; ++c) {
            // A message whose sole argument yields no field still has braces, as in `M {}`.
            // Otherwise the field carries its own trailing comma inside them.
            std::string expected =
                row.types[c].empty() ? "M {}," : "M { a: " + row.types[c] + ", },";
            // Recovers the kind of message from the column: a server receives requests and a
            // client sends them, so the two flags agree exactly for requests. For "client Request"
            // false equals false, giving true; for "client Event" true differs from false, giving
            // false.
            const bool requests = kColumns[c].receiver == (kColumns[c].side == Side::Server);
            EXPECT_TRUE(Contains(flat(message_enum(i, kColumns[c].side, requests)), rs(expected)))
                << row.arg << " in " << kColumns[c].name;
        }
    }
}

// The three requests give three shapes. A destructor without arguments becomes a unit variant.
// `sync` keeps empty braces, since its only argument has no field when the client sends it. `set`
// has a keyword as an argument name, which becomes `_type`, whereas `interface` is an ordinary
// identifier and stays.
TEST(MessageEnum, SendingAndReceivingShapes) {
    Interface i = thing(R"(
        <request name="destroy" type="destructor"/>
        <request name="sync"><arg name="callback" type="new_id" interface="wl_callback"/></request>
        <request name="set"><arg name="type" type="uint" summary="what"/><arg name="interface" type="string"/></request>)");
    // A sending enum has the lifetime `'a` for borrowed descriptors. Rust rejects a lifetime
    // parameter that is never used, so the hidden variant uses it even when no field does. Its
    // `Infallible` member means that it can never be constructed, which is why `match never {}` is
    // a complete arm. Opcodes follow declaration order, 0 to 2.
    EXPECT_EQ(flat(message_enum(i, Side::Client, true)), rs(R"rs(
        #[derive(Debug)]
        #[non_exhaustive]
        pub enum Request<'a> {
            #[doc = "This is a destructor, once sent this object cannot be used any longer."]
            Destroy,
            #[doc = ""]
            Sync {},
            #[doc = ""]
            Set { #[doc = "what"] _type: u32, interface: String, },
            #[doc(hidden)]
            __phantom_lifetime {
                phantom: std::marker::PhantomData<&'a ()>,
                never: std::convert::Infallible
            }
        }
        impl<'a> Request<'a> {
            #[doc = "Get the opcode number of this message"]
            pub fn opcode(&self) -> u16 {
                match *self {
                    Request::Destroy => 0u16,
                    Request::Sync { .. } => 1u16,
                    Request::Set { .. } => 2u16,
                    Request::__phantom_lifetime { never, .. } => match never {}
                }
            }
        }
    )rs"));
    // Received messages borrow nothing, so the same interface seen from the server has an empty
    // parameter list and no hidden variant. The destructor note also changes from "sent" to
    // "received".
    std::string received = flat(message_enum(i, Side::Server, true));
    EXPECT_TRUE(Contains(received, rs("pub enum Request<>")));
    EXPECT_TRUE(Contains(received, rs("impl<> Request<>")));
    EXPECT_TRUE(Contains(received, "once received this object"));
    EXPECT_TRUE(Contains(received, rs("Sync { callback: New<super::wl_callback::WlCallback>, },")));
    EXPECT_EQ(received.find("__phantom_lifetime"), std::string::npos);
}

// Without messages, a receiving enum has no variants, and an empty `match *self {}` is valid for
// such a type.
TEST(MessageEnum, EmptyLists) {
    EXPECT_EQ(flat(message_enum(thing(""), Side::Client, false)), rs(R"rs(
        #[derive(Debug)]
        #[non_exhaustive]
        pub enum Event<> {}
        impl<> Event<> {
            #[doc = "Get the opcode number of this message"]
            pub fn opcode(&self) -> u16 {
                match *self {}
            }
        }
    )rs"));
    // A sending enum is never quite empty: the hidden variant remains, and `opcode` needs an arm
    // for it.
    std::string sending = flat(message_enum(thing(""), Side::Server, false));
    EXPECT_TRUE(Contains(
        sending, rs("pub enum Event<'a> { #[doc(hidden)] __phantom_lifetime { phantom: "
                    "std::marker::PhantomData<&'a ()>, never: std::convert::Infallible } }")));
    EXPECT_TRUE(Contains(
        sending, rs("match *self { Event::__phantom_lifetime { never, .. } => match never {} }")));
}

TEST(MessageEnum, VariantDocText) {
    // The line breaks and indentation around the sentence are deliberate: the expected text has
    // just "Destroy it.", so the surrounding space must be stripped.
    std::string destroy = R"(<description summary="destroy">
          Destroy it.
        </description>)";
    struct Case {
        std::string request;
        bool receiver;
        std::string text;
    };
    // A variant's text has up to three parts in a fixed order: the description, the destructor
    // note and the version note. A blank line separates the first two, but a single line break
    // comes before the version note. A part that does not apply leaves no gap, and a `type` other
    // than `destructor` adds nothing, so the last case ends with empty text.
    for (const Case& c : {
             Case{R"(<request name="d" type="destructor" since="3">)" + destroy + "</request>",
                  false,
                  "destroy\n\nDestroy it.\n\nThis is a destructor, once sent this object cannot "
                  "be used any longer.\nOnly available since version 3 of the interface"},
             Case{R"(<request name="d" type="destructor"/>)", true,
                  "This is a destructor, once received this object cannot be used any longer."},
             Case{R"(<request name="d" since="2"/>)", false,
                  "Only available since version 2 of the interface"},
             Case{R"(<request name="d">)" + destroy + "</request>", false,
                  "destroy\n\nDestroy it."},
             Case{R"(<request name="d" type="int"/>)", false, ""},
         }) {
        // Received by the client, the message is an event.
        Interface i = thing(c.receiver ? R"(<event name="d" type="destructor"/>)" : c.request);
        // Static, so the template is built once and then filled in for each case. Passing the text
        // through `string_lit` makes it a Rust string literal, so the table can hold it as plain
        // text with real line breaks.
        static const tokens::Template variant(R"rs( #[doc = #text] D, )rs");
        // The client sends requests and receives events, so `!c.receiver` is exactly the
        // `requests` flag for this side.
        EXPECT_TRUE(Contains(flat(message_enum(i, Side::Client, !c.receiver)),
                             flat(variant({{"text", tokens::string_lit(c.text)}}))))
            << c.request;
    }
}

TEST(MessageEnum, FieldDocsPreferTheDescription) {
    // The first argument has both a summary and a description, and only the description may
    // appear. The second has neither and gets no `#[doc]` line, unlike a variant, which gets an
    // empty one.
    Interface i = thing(R"(
        <event name="e">
          <arg name="a" type="int" summary="short"><description summary="long">Text.</description></arg>
          <arg name="move" type="int"/>
        </event>)");
    EXPECT_TRUE(Contains(flat(message_enum(i, Side::Client, false)),
                         rs(R"rs(E { #[doc = "long\n\nText."] a: i32, _move: i32, },)rs")));
}

// ---- parsing ----

// The arm of `m` at opcode 0 of the client's events.
std::string parse_arm(const std::string& patterns, int nexts, const std::string& fields,
                      const std::string& variant = "M") {
    // Joins `nexts` calls with commas, so 2 gives `arg_iter.next(), arg_iter.next()`. The count
    // must equal the number of patterns, as the two lists are matched position by position. With a
    // single argument the parentheses merely group and do not form a tuple, on both sides alike.
    std::string next_list;
    for (int k = 0; k < nexts; ++k) {
        next_list += k == 0 ? "arg_iter.next()" : ", arg_iter.next()";
    }
    return rs("0u16 => { if let (" + patterns + ") = (" + next_list + ") { Ok((me, Event::" +
              variant + " { " + fields + " })) } else { Err(" + kBadMessage + ") } }");
}

// Expected code for turning an id into an object. A failed lookup leaves the whole generated
// function through `return`, because the expression sits inside a field initialiser that needs an
// object. `trait` is `Proxy` for the client and `Resource` for the server, and `a` is the name
// bound by the pattern.
std::string lookup(const std::string& type, const std::string& trait, const std::string& a) {
    return "match <" + type + " as " + trait + ">::from_id(conn, " + a +
           ".clone()) { Ok(p) => p, Err(_) => return Err(" + kBadMessage + "), }";
}

// Runs one event with one argument through the client's parser for each argument kind, checking
// both the wire pattern and the conversion into the field.
TEST(ParseBody, ArmPerArgumentKind) {
    const std::string surface = lookup("super::wl_surface::WlSurface", "Proxy", "a");
    const std::string callback = lookup("super::wl_callback::WlCallback", "Proxy", "a");
    struct Case {
        std::string arg, patterns;
        // The number of wire arguments consumed, which is 3 for an untyped new id and 1 for the
        // other kinds.
        int nexts;
        std::string fields;
    };
    // Values that need no conversion use the field shorthand `a`. Fixed-point numbers are divided
    // by 256, so a wire value of 384 becomes 1.5. What counts as null differs by kind: ids are
    // asked with `is_null()`, strings are already optional on the wire, and a nullable array is
    // taken as `None` when it is empty.
    for (const Case& c : {
             Case{R"(type="uint" enum="wl_shm.format")", "Some(Argument::Uint(a))", 1,
                  "a: From::from(a as u32)"},
             Case{R"(type="int" enum="transform")", "Some(Argument::Int(a))", 1,
                  "a: From::from(a as u32)"},
             Case{R"(type="int")", "Some(Argument::Int(a))", 1, "a"},
             Case{R"(type="uint")", "Some(Argument::Uint(a))", 1, "a"},
             Case{R"(type="fd")", "Some(Argument::Fd(a))", 1, "a"},
             Case{R"(type="fixed")", "Some(Argument::Fixed(a))", 1, "a: (a as f64) / 256."},
             Case{R"(type="string")", "Some(Argument::Str(a))", 1,
                  "a: String::from_utf8_lossy(a.as_ref().unwrap().as_bytes()).into_owned()"},
             Case{R"(type="string" allow-null="true")", "Some(Argument::Str(a))", 1,
                  "a: a.as_ref().map(|s| String::from_utf8_lossy(s.as_bytes()).into_owned())"},
             Case{R"(type="object" interface="wl_surface")", "Some(Argument::Object(a))", 1,
                  "a: " + surface},
             Case{R"(type="object" interface="wl_surface" allow-null="true")",
                  "Some(Argument::Object(a))", 1,
                  "a: if a.is_null() { None } else { Some(" + surface + ") }"},
             Case{R"(type="object")", "Some(Argument::Object(a))", 1, "a: a.clone()"},
             Case{R"(type="object" allow-null="true")", "Some(Argument::Object(a))", 1,
                  "a: if a.is_null() { None } else { Some(a.clone()) }"},
             Case{R"(type="new_id" interface="wl_callback")", "Some(Argument::NewId(a))", 1,
                  "a: " + callback},
             Case{R"(type="new_id" interface="wl_callback" allow-null="true")",
                  "Some(Argument::NewId(a))", 1,
                  "a: if a.is_null() { None } else { Some(" + callback + ") }"},
             Case{R"(type="array")", "Some(Argument::Array(a))", 1, "a: *a"},
             Case{R"(type="array" allow-null="true")", "Some(Argument::Array(a))", 1,
                  "a: if a.len() == 0 { None } else { Some(*a) }"},
             Case{
                 R"(type="new_id")",
                 "Some(Argument::Str(Some(a_interface))), Some(Argument::Uint(a_version)), "
                 "Some(Argument::NewId(a))",
                 3,
                 "a: (String::from_utf8_lossy(a_interface.as_bytes()).into_owned(), a_version, a)"},
             Case{R"(type="new_id" allow-null="true")",
                  "Some(Argument::Str(Some(a_interface))), Some(Argument::Uint(a_version)), "
                  "Some(Argument::NewId(a))",
                  3,
                  "a: if a.is_null() { None } else { Some((String::from_utf8_lossy("
                  "a_interface.as_bytes()).into_owned(), a_version, a)) }"},
         }) {
        Interface i = thing(R"(<event name="m"><arg name="a" )" + c.arg + "/></event>");
        EXPECT_TRUE(
            Contains(flat(parse_body(i, Side::Client)), parse_arm(c.patterns, c.nexts, c.fields)))
            << c.arg;
    }
}

// The interface name and version of an untyped new_id get bindings of their own, which
// must not be those of other arguments of the message.
TEST(ParseBody, UntypedNewIdBindingsAvoidTheOtherArguments) {
    struct Case {
        std::string args, patterns, value;
    };
    // Rust refuses to bind one name twice in a pattern, so underscores are appended until a name
    // is free. In the first case `id_version` is an argument, so the version becomes
    // `id_version_`. In the second both `id_interface` and `id_interface_` are taken, which leads
    // to `id_interface__`, while `id_version` is free and stays as it is.
    for (const Case& c : {
             Case{R"(<arg name="id" type="new_id"/><arg name="id_version" type="uint"/>)",
                  "Some(Argument::Str(Some(id_interface))), Some(Argument::Uint(id_version_)), "
                  "Some(Argument::NewId(id)), Some(Argument::Uint(id_version))",
                  "id: (String::from_utf8_lossy(id_interface.as_bytes()).into_owned(), "
                  "id_version_, id), id_version"},
             Case{R"(<arg name="id_interface" type="int"/><arg name="id_interface_" type="int"/>
                     <arg name="id" type="new_id"/>)",
                  "Some(Argument::Int(id_interface)), Some(Argument::Int(id_interface_)), "
                  "Some(Argument::Str(Some(id_interface__))), Some(Argument::Uint(id_version)), "
                  "Some(Argument::NewId(id))",
                  "id_interface, id_interface_, id: (String::from_utf8_lossy("
                  "id_interface__.as_bytes()).into_owned(), id_version, id)"},
             // Two untyped new_ids: the second's names avoid the first's.
             Case{R"(<arg name="a" type="new_id"/><arg name="a_interface" type="new_id"/>)",
                  "Some(Argument::Str(Some(a_interface_))), Some(Argument::Uint(a_version)), "
                  "Some(Argument::NewId(a)), Some(Argument::Str(Some(a_interface_interface))), "
                  "Some(Argument::Uint(a_interface_version)), Some(Argument::NewId(a_interface))",
                  "a: (String::from_utf8_lossy(a_interface_.as_bytes()).into_owned(), a_version, "
                  "a), a_interface: (String::from_utf8_lossy(a_interface_interface.as_bytes())"
                  ".into_owned(), a_interface_version, a_interface)"},
         }) {
        Interface i = thing("<event name=\"m\">" + c.args + "</event>");
        // Counts the wire arguments for `parse_arm`. The new ids in this table are all untyped and
        // take three each, so the first case needs 3 + 1 = 4 calls. A typed new id would take just
        // one and must not be added here without changing the count.
        int nexts = 0;
        for (const Arg& arg : i.events.at(0).args) {
            nexts += arg.typ == Type::NewId ? 3 : 1;
        }
        EXPECT_TRUE(
            Contains(flat(parse_body(i, Side::Client)), parse_arm(c.patterns, nexts, c.value)))
            << c.args;
    }
}

// The server wraps a newly created object in `New`, matching the field types of its request enum.
// For a nullable argument the wrapping happens inside the `Some`, giving `Option<New<...>>` and
// not the reverse.
TEST(ParseBody, ServerWrapsNewObjects) {
    Interface i = thing(R"(
        <request name="m"><arg name="a" type="new_id" interface="wl_callback"/></request>
        <request name="n"><arg name="a" type="new_id" interface="wl_callback" allow-null="true"/></request>)");
    const std::string callback = lookup("super::wl_callback::WlCallback", "Resource", "a");
    std::string out = flat(parse_body(i, Side::Server));
    EXPECT_TRUE(Contains(out, rs("Ok((me, Request::M { a: New::wrap(" + callback + ") }))")));
    EXPECT_TRUE(Contains(out, rs("Ok((me, Request::N { a: if a.is_null() { None } else { "
                                 "Some(New::wrap(" +
                                 callback + ")) } }))")));
}

// Compares the complete body, including the setup lines and the final arm that the table tests
// leave out. The request must leave no trace, since a client parses events only, and it must not
// shift their opcodes.
TEST(ParseBody, WholeBody) {
    Interface i = thing(R"(
        <request name="ignored"><arg name="x" type="int"/></request>
        <event name="done"/>
        <event name="enter">
          <arg name="serial" type="uint"/><arg name="type" type="int"/>
        </event>)");
    // The raw string is closed and reopened around each `kBadMessage`, so `Err()rs"` is an opening
    // `Err(` followed by the end of the literal. An event without arguments keeps the common
    // shape: `if let () = ()` matches every time, and its `else` is there only for uniformity.
    EXPECT_EQ(flat(parse_body(i, Side::Client)), rs(R"rs(
        let me = Self::from_id(conn, msg.sender_id.clone()).unwrap();
        let mut arg_iter = msg.args.into_iter();
        match msg.opcode {
            0u16 => {
                if let () = () {
                    Ok((me, Event::Done {}))
                } else {
                    Err()rs" + kBadMessage + R"rs()
                }
            },
            1u16 => {
                if let (Some(Argument::Uint(serial)), Some(Argument::Int(_type))) = (arg_iter.next(), arg_iter.next()) {
                    Ok((me, Event::Enter { serial, _type }))
                } else {
                    Err()rs" + kBadMessage + R"rs()
                }
            }
            _ => Err()rs" + kBadMessage + R"rs(),
        }
    )rs"));
    // With no requests the wildcard arm is all that remains, so every opcode is answered with an
    // error.
    EXPECT_TRUE(Contains(flat(parse_body(thing(""), Side::Server)),
                         rs("match msg.opcode { _ => Err(" + kBadMessage + "), }")));
}

// ---- writing ----

TEST(WriteBody, ClientArms) {
    // The child specification for a typed new id: the interface is known from the XML, and the
    // version is taken from the object that sends the request. The `?` passes a failed
    // `object_info` on to the caller.
    const std::string typed_child =
        "{ let my_info = conn.object_info(self.id())?; "
        "Some((super::wl_callback::WlCallback::interface(), my_info.version)) }";
    struct Case {
        // `names` lists the fields bound by the variant's pattern, `vector` is the expression that
        // builds the wire arguments, and `child_spec` describes the object that the request
        // creates, or is `None`.
        std::string args, names, vector, child_spec;
    };
    // How the vector is built depends on the number of wire arguments: none gives `new()`, the
    // cases with one to four push one by one, and the case with five uses `from_vec`. An untyped
    // new id counts as three, so the third case reaches four with only two XML arguments. The
    // client writes a null id for a new object and describes it in `child_spec`. Fixed-point
    // numbers are multiplied by 256, the reverse of parsing, and a missing array is sent as an
    // empty one.
    for (
        const Case& c : {
            Case{"", "", "smallvec::SmallVec::new()", "None"},
            Case{R"(<arg name="callback" type="new_id" interface="wl_callback"/>)", "",
                 "{ let mut vec = smallvec::SmallVec::new(); "
                 "vec.push(Argument::NewId(ObjectId::null())); vec }",
                 typed_child},
            Case{R"(<arg name="name" type="uint"/><arg name="id" type="new_id"/>)", "name, id",
                 "{ let mut vec = smallvec::SmallVec::new(); vec.push(Argument::Uint(name)); "
                 "vec.push(Argument::Str(Some(Box::new(std::ffi::CString::new(id.0.name).unwrap()))"
                 ")); "
                 "vec.push(Argument::Uint(id.1)); vec.push(Argument::NewId(ObjectId::null())); vec "
                 "}",
                 "Some((id.0, id.1))"},
            Case{
                R"(<arg name="a" type="int"/><arg name="b" type="uint"/><arg name="c" type="fixed"/>)"
                R"(<arg name="type" type="fd"/>)",
                "a, b, c, _type",
                "{ let mut vec = smallvec::SmallVec::new(); vec.push(Argument::Int(a)); "
                "vec.push(Argument::Uint(b)); vec.push(Argument::Fixed((c * 256.) as i32)); "
                "vec.push(Argument::Fd(_type)); vec }",
                "None"},
            Case{
                R"(<arg name="a" type="int" enum="transform"/><arg name="b" type="uint" enum="x.y"/>)"
                R"(<arg name="c" type="string"/><arg name="d" type="string" allow-null="true"/>)"
                R"(<arg name="e" type="array"/>)",
                "a, b, c, d, e",
                "smallvec::SmallVec::from_vec(vec![Argument::Int(Into::<u32>::into(a) as i32), "
                "Argument::Uint(b.into()), "
                "Argument::Str(Some(Box::new(std::ffi::CString::new(c).unwrap()))), "
                "Argument::Str(d.map(|s| Box::new(std::ffi::CString::new(s).unwrap()))), "
                "Argument::Array(Box::new(e))])",
                "None"},
            Case{R"(<arg name="o" type="object" interface="wl_surface"/>)"
                 R"(<arg name="p" type="object" allow-null="true"/>)"
                 R"(<arg name="q" type="array" allow-null="true"/>)",
                 "o, p, q",
                 "{ let mut vec = smallvec::SmallVec::new(); "
                 "vec.push(Argument::Object(Proxy::id(&o))); "
                 "vec.push(if let Some(obj) = p { Argument::Object(Proxy::id(&obj)) } else { "
                 "Argument::Object(ObjectId::null()) }); "
                 "vec.push(if let Some(array) = q { Argument::Array(Box::new(array)) } else { "
                 "Argument::Array(Box::new(Vec::new())) }); vec }",
                 "None"},
        }) {
        // The extra request in front moves `m` to opcode 1, so the test shows that the opcode
        // comes from the position in the list and is not a constant 0.
        Interface i = thing(R"(<request name="first"/><request name="m">)" + c.args + "</request>");
        EXPECT_TRUE(Contains(flat(write_body(i, Side::Client)),
                             rs("Request::M { " + c.names + " } => { let child_spec = " +
                                c.child_spec + "; let args = " + c.vector +
                                "; Ok((Message { sender_id: self.id.clone(), opcode: 1u16, args }, "
                                "child_spec)) },")))
            << c.args;
    }
}

// On the server a new id already belongs to an object passed in the event, so its real id is
// written, unlike the client's null one. Nothing has to be created from the message, so the arms
// return a plain `Message` without a child specification.
TEST(WriteBody, ServerArms) {
    Interface i = thing(R"(
        <event name="created"><arg name="id" type="new_id" interface="wl_callback"/>
          <arg name="maybe" type="new_id" interface="wl_callback" allow-null="true"/>
          <arg name="o" type="object" interface="wl_surface"/></event>)");
    // A nullable new id that is `None` is written as a null id, not left out, so the number and
    // order of wire arguments stay the same.
    EXPECT_EQ(flat(write_body(i, Side::Server)), rs(R"rs(
        match msg {
            Event::Created { id, maybe, o } => Ok(Message { sender_id: self.id.clone(), opcode: 0u16, args: {
                let mut vec = smallvec::SmallVec::new();
                vec.push(Argument::NewId(Resource::id(&id)));
                vec.push(if let Some(obj) = maybe { Argument::NewId(Resource::id(&obj)) } else { Argument::NewId(ObjectId::null()) });
                vec.push(Argument::Object(Resource::id(&o)));
                vec
            }, }),
            Event::__phantom_lifetime { never, .. } => match never {}
        }
    )rs"));
}

// Only sending enums are written, and those have the hidden variant. The match must name it to be
// exhaustive, even when the interface has no messages.
TEST(WriteBody, AlwaysEndsWithThePhantomArm) {
    EXPECT_EQ(flat(write_body(thing(""), Side::Client)),
              rs("match msg { Request::__phantom_lifetime { never, .. } => match never {} }"));
    EXPECT_EQ(flat(write_body(thing(""), Side::Server)),
              rs("match msg { Event::__phantom_lifetime { never, .. } => match never {} }"));
}

// ---- generation-time failures ----

TEST(Failures, MessagesAsGiven) {
    struct Case {
        std::string body;
        std::string message;
        // The generator to run for the case. Its result is discarded, since only the failure
        // matters.
        std::function<void(const Interface&)> call;
    };
    // Generation stops at the first bad name, so the expected text also fixes the order of the
    // checks. Message names are quoted after case conversion, as in `Bad-name`, while argument
    // names keep their spelling. In the last case the message quotes `wl-x`, the module part of
    // the path, and not the type name derived from it.
    for (const Case& c : {
             Case{R"(<request name="bad-name"/>)", "`Bad-name` is not a valid identifier",
                  [](const Interface& i) { message_enum(i, Side::Client, true); }},
             Case{R"(<event name="e"><arg name="x-y" type="int"/></event>)",
                  "`x-y` is not a valid identifier",
                  [](const Interface& i) { parse_body(i, Side::Client); }},
             // An untyped new_id binds its interface name and version before its id.
             Case{R"(<event name="e"><arg name="x-y" type="new_id"/></event>)",
                  "`x-y_interface` is not a valid identifier",
                  [](const Interface& i) { parse_body(i, Side::Client); }},
             // The module makes the variants first.
             Case{R"(<event name="e-f"><arg name="x-y" type="int"/></event>)",
                  "`E-f` is not a valid identifier",
                  [](const Interface& i) { parse_body(i, Side::Client); }},
             Case{R"(<event name="e"><arg name="a" type="object" interface="wl-x"/></event>)",
                  "`wl-x` is not a valid identifier",
                  [](const Interface& i) { message_enum(i, Side::Client, false); }},
         }) {
        Interface i = thing(c.body);
        EXPECT_EQ(failure_of([&] { c.call(i); }), c.message) << c.body;
    }
}

}  // namespace
}  // namespace kestrow
