// The descriptor statics: whole output for small protocols, and the message
// descriptors piece by piece.
#include "interfaces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fixture.hpp"
#include "rust_text.hpp"

namespace kestrow {
namespace {

using testing::failure_of;
using testing::interface_of;
using testing::protocol_of;
using testing::rendered;

// The request list of an interface whose requests are `requests` (XML elements).
std::string request_list(std::string_view requests) {
    // The name of the wrapping interface does not occur in the expected lists, so one fixed name
    // serves all cases.
    return interfaces::build_messagedesc_list(interface_of("i", requests).requests).render();
}

// The descriptor of a request of version 1 with `args`, without destructor flag.
std::string desc(std::string_view signature, std::string_view child, std::string_view objects) {
    // The expected Rust goes through `rendered` as well, so the literals can be laid out freely.
    // Commas still count: the signature and the object list are inserted as given and must bring
    // their own separators.
    return rendered(R"rs(&[kestrow_backend::protocol::MessageDesc { name: "r", signature: &[)rs" +
                    std::string(signature) +
                    "], since: 1u32, is_destructor: false, child_interface: " + std::string(child) +
                    ", arg_interfaces: &[" + std::string(objects) + "], }]");
}

constexpr std::string_view P = "kestrow_backend::protocol::";

// The text is appended unchanged, so it may carry punctuation: "ArgumentType::Int," becomes
// kestrow_backend::protocol::ArgumentType::Int with its comma.
std::string p(std::string_view path) {
    return std::string(P) + std::string(path);
}

// The defaults of the last two members fit a request without a typed new_id and without objects.
// As the cases are positional, one that sets objects must spell out child too, even when it is
// "None".
struct SignatureCase {
    const char* what;
    const char* args;
    std::string signature;
    const char* child = "None";
    std::string objects = "";
};

TEST(MessageDescriptor, SignatureEntriesByArgumentType) {
    // A string or object entry wraps its allow_null value, while other types ignore the attribute.
    // A typed new_id adds one signature entry and shows up as the child interface. An untyped one
    // becomes a string, a uint and the new_id itself, since the interface name and version travel
    // with the id. The last case therefore turns two arguments into four entries: Str, Uint,
    // NewId, and Uint for the argument that follows.
    const SignatureCase cases[] = {
        {"no arguments", "", ""},
        {"int, uint, fixed, array, fd",
         R"(<arg name="a" type="int"/><arg name="b" type="uint"/><arg name="c" type="fixed"/>
            <arg name="d" type="array"/><arg name="e" type="fd"/>)",
         p("ArgumentType::Int,") + p("ArgumentType::Uint,") + p("ArgumentType::Fixed,") +
             p("ArgumentType::Array,") + p("ArgumentType::Fd")},
        {"string and object carry their allow_null",
         R"(<arg name="a" type="string"/><arg name="b" type="string" allow-null="true"/>
            <arg name="c" type="object"/><arg name="d" type="object" allow-null="true"/>)",
         p("ArgumentType::Str(") + p("AllowNull::No),") + p("ArgumentType::Str(") +
             p("AllowNull::Yes),") + p("ArgumentType::Object(") + p("AllowNull::No),") +
             p("ArgumentType::Object(") + p("AllowNull::Yes)"),
         "None", "&" + p("ANONYMOUS_INTERFACE") + ", &" + p("ANONYMOUS_INTERFACE")},
        {"allow_null on other types changes nothing",
         R"(<arg name="a" type="int" allow-null="true"/><arg name="b" type="array" allow-null="true"/>
            <arg name="c" type="new_id" interface="x" allow-null="true"/>)",
         p("ArgumentType::Int,") + p("ArgumentType::Array,") + p("ArgumentType::NewId"),
         "Some(&X_INTERFACE)"},
        {"untyped new_id writes three entries",
         R"(<arg name="id" type="new_id"/><arg name="n" type="uint"/>)",
         p("ArgumentType::Str(") + p("AllowNull::No),") + p("ArgumentType::Uint,") +
             p("ArgumentType::NewId,") + p("ArgumentType::Uint")},
    };
    for (const SignatureCase& c : cases) {
        // Comparing the whole descriptor also pins the defaults: since 1 and no destructor flag.
        EXPECT_EQ(request_list("<request name=\"r\">" + std::string(c.args) + "</request>"),
                  desc(c.signature, c.child, c.objects))
            << c.what;
    }
}

struct InterfacesCase {
    const char* what;
    const char* args;
    const char* child;
    std::string objects;
};

TEST(MessageDescriptor, ChildAndArgumentInterfaces) {
    // Stands in the list for an object argument that names no interface.
    const std::string anonymous = "&" + p("ANONYMOUS_INTERFACE");
    // The first new_id alone decides the child: if it is untyped, the result is None even though a
    // later one names wl_output. Objects fill the argument list in their order, one entry each, so
    // an anonymous object keeps its place before a named one. Neither a new_id nor an int with an
    // interface attribute adds an entry there.
    const InterfacesCase cases[] = {
        {"no new_id", R"(<arg name="s" type="object" interface="wl_surface"/>)", "None",
         "&WL_SURFACE_INTERFACE"},
        {"first new_id names wl_callback",
         R"(<arg name="cb" type="new_id" interface="wl_callback"/>
            <arg name="other" type="new_id" interface="wl_output"/>)",
         "Some(&WL_CALLBACK_INTERFACE)", ""},
        {"first new_id is untyped, later ones are not looked at",
         R"(<arg name="a" type="new_id"/><arg name="b" type="new_id" interface="wl_output"/>)",
         "None", ""},
        {"anonymous object then a named one",
         R"(<arg name="a" type="object" allow-null="true"/>
            <arg name="b" type="object" interface="wl_output"/>)",
         "None", anonymous + ", &WL_OUTPUT_INTERFACE"},
        {"interface on an int is ignored", R"(<arg name="a" type="int" interface="wl_output"/>)",
         "None", ""},
    };
    for (const InterfacesCase& c : cases) {
        const std::string list =
            request_list("<request name=\"r\">" + std::string(c.args) + "</request>");
        // The fragment includes the field name and the closing comma, so a match in another field
        // or a longer value cannot satisfy it.
        const std::string child = rendered(std::string("child_interface: ") + c.child + ",");
        // With both brackets in the fragment, an empty `objects` demands an empty list and not
        // just a list that starts this way.
        const std::string objects = rendered("arg_interfaces: &[" + c.objects + "],");
        EXPECT_NE(list.find(child), std::string::npos) << c.what << "\n" << list;
        EXPECT_NE(list.find(objects), std::string::npos) << c.what << "\n" << list;
    }
}

TEST(MessageDescriptor, ListsAreCommaSeparatedAndCarryVersionAndDestructor) {
    EXPECT_EQ(request_list(""), rendered("&[]"));
    // The first request has a since and no type, the second a type and no since, so each also
    // shows the other's default: false and 1u32. A comma stands between the two descriptors and
    // none after the last.
    EXPECT_EQ(request_list(R"(<request name="a" since="3"/><request name="b" type="destructor"/>)"),
              rendered(R"rs(&[
                  kestrow_backend::protocol::MessageDesc {
                      name: "a", signature: &[], since: 3u32, is_destructor: false,
                      child_interface: None, arg_interfaces: &[],
                  },
                  kestrow_backend::protocol::MessageDesc {
                      name: "b", signature: &[], since: 1u32, is_destructor: true,
                      child_interface: None, arg_interfaces: &[],
                  }
              ])rs"));
}

TEST(InterfacesOutput, InterfaceWithoutMessages) {
    // Without messages there are no tables to point to, so both C pointers are null, both counts
    // are 0 and types_null has no elements. The wrapper is there because a Rust static must be
    // Sync, which raw pointers are not. The version appears twice, as 4u32 in the Rust descriptor
    // and as a plain 4 in the C struct, and the C name ends in a zero byte.
    EXPECT_EQ(
        interfaces::generate(protocol_of(R"(<interface name="wl_thing" version="4"/>)")).render(),
        rendered(R"rs(
                  use std::ptr::null;
                  struct SyncWrapper<T>(T);
                  unsafe impl<T> Sync for SyncWrapper<T> {}
                  static types_null: SyncWrapper<[*const kestrow_backend::protocol::wl_interface; 0]> =
                      SyncWrapper([null::<kestrow_backend::protocol::wl_interface>(); 0]);
                  pub static WL_THING_INTERFACE: kestrow_backend::protocol::Interface =
                      kestrow_backend::protocol::Interface {
                          name: "wl_thing",
                          version: 4u32,
                          requests: &[],
                          events: &[],
                          c_ptr: Some(unsafe { &wl_thing_interface }),
                      };
                  pub static wl_thing_interface: kestrow_backend::protocol::wl_interface =
                      kestrow_backend::protocol::wl_interface {
                          name: b"wl_thing\0" as *const u8 as *const std::os::raw::c_char,
                          version: 4,
                          request_count: 0,
                          requests: null::<kestrow_backend::protocol::wl_message>(),
                          event_count: 0,
                          events: null::<kestrow_backend::protocol::wl_message>(),
                      };
              )rs"));
}

TEST(InterfacesOutput, InterfacesInProtocolOrderEachFollowedByItsTables) {
    // The names are chosen so that sorting them would reverse the protocol's order, which makes
    // any sorting visible.
    const std::string out = interfaces::generate(protocol_of(R"(
        <interface name="zz_b" version="1"><event name="e"/></interface>
        <interface name="aa_a" version="2"><request name="r"/></interface>)"))
                                .render();
    const std::size_t b = out.find("pub static ZZ_B_INTERFACE");
    const std::size_t b_events = out.find("static zz_b_events");
    const std::size_t b_table = out.find("pub static zz_b_interface");
    const std::size_t a = out.find("pub static AA_A_INTERFACE");
    const std::size_t a_requests = out.find("static aa_a_requests");
    const std::size_t a_table = out.find("pub static aa_a_interface");
    // A failed find gives npos, the largest value. Every other position stands on the left of a
    // comparison below, where npos cannot be less than anything. This one stands only on the
    // right, where npos would pass, so it needs a check of its own.
    ASSERT_NE(a_table, std::string::npos) << out;
    EXPECT_LT(out.find("static types_null"), b);
    EXPECT_LT(b, b_events);
    EXPECT_LT(b_events, b_table);
    EXPECT_LT(b_table, a);
    EXPECT_LT(a, a_requests);
    EXPECT_LT(a_requests, a_table);
}

TEST(InterfacesOutput, DescriptorNamesUpperCaseAsciiLettersOnly) {
    // The non-ASCII letters stay lower case between upper-cased neighbours: x_ü1 gives
    // X_ü1_INTERFACE. The name of the C table keeps the spelling of the protocol, x_ü1_interface.
    const std::string out = interfaces::generate(protocol_of(R"(
        <interface name="zwp_v2_ä" version="1">
          <request name="r"><arg name="o" type="object" interface="x_ü1"/></request>
        </interface>)"))
                                .render();
    for (const char* expected :
         {"pub static ZWP_V2_ä_INTERFACE", "&X_ü1_INTERFACE", "&x_ü1_interface as"}) {
        EXPECT_NE(out.find(rendered(expected)), std::string::npos) << expected << "\n" << out;
    }
}

struct FailureCase {
    const char* what;
    const char* interfaces;
    const char* message;
};

TEST(InterfacesOutput, Failures) {
    // The message quotes the derived name, not the one in the XML: wl-thing is upper-cased and
    // given its suffix before the identifier check rejects the hyphen.
    const FailureCase cases[] = {
        {"interface name that is no identifier", R"(<interface name="wl-thing" version="1"/>)",
         "`WL-THING_INTERFACE` is not a valid identifier"},
    };
    for (const FailureCase& c : cases) {
        // Read outside failure_of, so that an error of the reader is not taken for one of the
        // generator.
        const Protocol p = protocol_of(c.interfaces);
        EXPECT_EQ(failure_of([&] { interfaces::generate(p); }), c.message) << c.what;
    }
}

}  // namespace
}  // namespace kestrow
