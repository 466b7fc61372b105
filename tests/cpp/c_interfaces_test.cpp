// The C-ABI tables: signatures, the shared null table, per-message types arrays and
// the wl_interface static.
#include "c_interfaces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fixture.hpp"
#include "rust_text.hpp"

namespace kestrow {
namespace {

using namespace std::string_literals;

using testing::interface_of;
using testing::protocol_of;
using testing::rendered;

// The signature is a std::string because the expected text includes its closing NUL, which a
// comparison through a plain C string would drop.
struct SignatureCase {
    const char* message;
    std::string signature;
};

// The expected text is the `since` number, if the message gives one, then a letter for each wire
// argument, then a NUL. A new_id without an interface goes over the wire as interface name,
// version and id, hence `sun` where a typed one gives `n`. In the fourth case, since 2, a uint, a
// nullable object and an untyped new_id make `2`, `u`, `?o` and `sun`.
TEST(CInterfaces, MessageSignature) {
    // The `s` suffix keeps the NUL written in each literal: `"\0"s` has length 1, while without
    // the suffix the string would be built empty.
    const SignatureCase cases[] = {
        {R"(<request name="r"/>)", "\0"s},
        {R"(<request name="r" since="3"/>)", "3\0"s},
        {R"(<request name="r" since="12"><arg name="a" type="int"/></request>)", "12i\0"s},
        {R"(<request name="r" since="2"><arg name="a" type="uint"/>
              <arg name="b" type="object" allow-null="true"/><arg name="c" type="new_id"/>
            </request>)",
         "2u?osun\0"s},
        {R"(<request name="r"><arg name="a" type="int"/><arg name="b" type="uint"/>
              <arg name="c" type="fixed"/><arg name="d" type="string"/><arg name="e" type="object"/>
              <arg name="f" type="new_id" interface="x"/><arg name="g" type="array"/>
              <arg name="h" type="fd"/></request>)",
         "iufsonah\0"s},
        // Only string and object carry the `?`.
        {R"(<request name="r"><arg name="a" type="new_id" interface="x" allow-null="true"/>
              <arg name="b" type="array" allow-null="true"/><arg name="c" type="int" allow-null="true"/>
              <arg name="d" type="string" allow-null="true"/><arg name="e" type="new_id" allow-null="true"/>
            </request>)",
         "nai?ssun\0"s},
    };
    for (const SignatureCase& c : cases) {
        // `at(0)` throws when the snippet yields no request, so a broken case fails the test
        // instead of reading past the end.
        EXPECT_EQ(c_interfaces::message_signature(interface_of("i", c.message).requests.at(0)),
                  c.signature)
            << c.message;
    }
}

// Builds the expected prefix for a null table of `n` entries. The number is spliced in twice, as
// the length in the array type and as the repeat count of its initializer, and the two must agree
// for the Rust text to be valid.
std::string prefix_with(std::string_view n) {
    return rendered(R"rs(
        use std::ptr::null;
        struct SyncWrapper<T>(T);
        unsafe impl<T> Sync for SyncWrapper<T> {}
        static types_null: SyncWrapper<[*const kestrow_backend::protocol::wl_interface; )rs" +
                    std::string(n) + R"rs(]> =
            SyncWrapper([null::<kestrow_backend::protocol::wl_interface>(); )rs" +
                    std::string(n) + "]);");
}

// The size is text rather than a number because it is pasted into the expected Rust source.
struct TypesNullCase {
    const char* what;
    const char* interfaces;
    const char* size;
};

// Messages that name no interface share one table of nulls, so it must be as long as the longest
// of them, counted in wire arguments and not in XML ones. A size of 0 still yields the static, as
// the first three cases show.
TEST(CInterfaces, TypesNullHoldsTheLongestAllNullMessage) {
    // In the bind case the uint counts one and the untyped new_id three, which makes 4. In the
    // last case request `r` needs 2 and event `e` needs 4, its object naming no interface; request
    // `t` has six arguments but names `b`, so it gets an array of its own and does not raise the
    // size to 6.
    const TypesNullCase cases[] = {
        {"no interfaces", "", "0"},
        {"messages without arguments", R"(<interface name="a" version="1"><request name="r"/>
            <event name="e"/></interface>)",
         "0"},
        {"every message names an interface",
         R"(<interface name="a" version="1">
              <request name="r"><arg name="o" type="object" interface="b"/><arg name="x" type="int"/></request>
              <event name="e"><arg name="n" type="new_id" interface="b"/></event></interface>)",
         "0"},
        {"untyped new_id counts three",
         R"(<interface name="a" version="1"><request name="r"><arg name="id" type="new_id"/>
            </request></interface>)",
         "3"},
        {"bind: uint and untyped new_id",
         R"(<interface name="a" version="1"><request name="bind"><arg name="name" type="uint"/>
              <arg name="id" type="new_id"/></request></interface>)",
         "4"},
        {"largest over interfaces and both directions, typed messages ignored",
         R"(<interface name="a" version="1">
              <request name="r"><arg name="x" type="int"/><arg name="y" type="int"/></request>
              <request name="t"><arg name="o" type="object" interface="b"/><arg name="1" type="int"/>
                <arg name="2" type="int"/><arg name="3" type="int"/><arg name="4" type="int"/>
                <arg name="5" type="int"/></request></interface>
            <interface name="b" version="1">
              <event name="e"><arg name="x" type="int"/><arg name="y" type="int"/>
                <arg name="z" type="int"/><arg name="o" type="object"/></event></interface>)",
         "4"},
    };
    for (const TypesNullCase& c : cases) {
        EXPECT_EQ(c_interfaces::generate_interfaces_prefix(protocol_of(c.interfaces)).render(),
                  prefix_with(c.size))
            << c.what;
    }
}

// The signature is Rust source here, so its `\0` is a backslash and a zero in a raw string, unlike
// the real NUL in the signature cases above.
struct TypesArrayCase {
    const char* what;
    const char* args;
    const char* signature;  // as the byte-string literal of the record
    const char* types;      // the types array, or empty for an all-null message
};

// A types array runs parallel to the wire arguments, so an entry must stand at the same position
// as its letter in the signature; the `?` is no argument and takes no entry. One named interface
// is enough for the message to get its own array, with nulls for the other arguments.
TEST(CInterfaces, OneTypesEntryPerWireArgument) {
    // In the second case `suno` has four letters: the untyped new_id fills the first three places
    // with null, which puts `wl_output` at index 3. Without those three it would land on the entry
    // of the `s`. In the third case `?osun` also has four arguments but names no interface, so no
    // array is expected.
    const TypesArrayCase cases[] = {
        {"typed new_id and int",
         R"(<arg name="cb" type="new_id" interface="wl_callback"/><arg name="x" type="int"/>)",
         R"(b"ni\0")", R"rs(
            static i_requests_r_types: SyncWrapper<[*const kestrow_backend::protocol::wl_interface; 2]> = SyncWrapper([
                &wl_callback_interface as *const kestrow_backend::protocol::wl_interface,
                null::<kestrow_backend::protocol::wl_interface>(),
            ]);
         )rs"},
        {"untyped new_id gives three null entries before a named object",
         R"(<arg name="id" type="new_id"/><arg name="o" type="object" interface="wl_output"/>)",
         R"(b"suno\0")", R"rs(
            static i_requests_r_types: SyncWrapper<[*const kestrow_backend::protocol::wl_interface; 4]> = SyncWrapper([
                null::<kestrow_backend::protocol::wl_interface>(),
                null::<kestrow_backend::protocol::wl_interface>(),
                null::<kestrow_backend::protocol::wl_interface>(),
                &wl_output_interface as *const kestrow_backend::protocol::wl_interface,
            ]);
         )rs"},
        {"objects and new_id naming no interface are all-null",
         R"(<arg name="o" type="object" allow-null="true"/><arg name="id" type="new_id"/>)",
         R"(b"?osun\0")", ""},
        {"no arguments", "", R"(b"\0")", ""},
    };
    for (const TypesArrayCase& c : cases) {
        const Interface i =
            interface_of("i", "<request name=\"r\">" + std::string(c.args) + "</request>");
        // An empty `types` marks a message that must point to the shared null table. Otherwise the
        // array's name is put together from the interface, the direction and the message, as in
        // `i_requests_r_types`.
        const std::string types_name = *c.types ? "i_requests_r_types" : "types_null";
        // The expected text puts the types array before the message table that refers to it. The
        // direction passed as the third argument shows up in the names of both statics.
        EXPECT_EQ(c_interfaces::gen_messages(i, i.requests, "requests").render(),
                  rendered(std::string(c.types) + R"rs(
                      static i_requests: SyncWrapper<[kestrow_backend::protocol::wl_message; 1]> = SyncWrapper([
                          kestrow_backend::protocol::wl_message {
                              name: b"r\0" as *const u8 as *const std::os::raw::c_char,
                              signature: )rs" +
                           c.signature + R"rs( as *const u8 as *const std::os::raw::c_char,
                              types: )rs" +
                           types_name + R"rs(.0.as_ptr(),
                          },
                      ]);
                  )rs"))
            << c.what;
    }
}

// Unlike the null table, which is written even with no entries, a message table for a direction
// without messages is left out altogether.
TEST(CInterfaces, EmptyDirectionYieldsNothing) {
    const Interface i = interface_of("i", "");
    EXPECT_TRUE(c_interfaces::gen_messages(i, i.requests, "requests").empty());
}

// Fixes the order of a whole block: the types arrays of the messages, the request table, the event
// table, then the public interface static that points to both tables. Messages stay in document
// order, which matters because a Wayland opcode is the message's index in its table.
TEST(CInterfaces, InterfaceBlockOrder) {
    // Only `get_pointer` names an interface, so it alone has a types array. `release` has no
    // arguments and its signature is just its since number, `5`; being a destructor leaves no mark
    // in the table. The event gives `2s` and uses the null table.
    const Protocol p = protocol_of(R"(
        <interface name="wl_seat" version="7">
          <request name="get_pointer"><arg name="id" type="new_id" interface="wl_pointer"/></request>
          <request name="release" type="destructor" since="5"/>
          <event name="name" since="2"><arg name="name" type="string"/></event>
        </interface>)");
    // `i` refers into `p`, so the protocol has to stay alive until the comparison is done.
    const Interface& i = p.interfaces.at(0);
    // The counts 2 and 1 must match the lengths of the two tables, because the C side gets bare
    // pointers and has nothing else to tell it where they end.
    EXPECT_EQ(c_interfaces::generate_interface(i).render(), rendered(R"rs(
        static wl_seat_requests_get_pointer_types: SyncWrapper<[*const kestrow_backend::protocol::wl_interface; 1]> = SyncWrapper([
            &wl_pointer_interface as *const kestrow_backend::protocol::wl_interface,
        ]);
        static wl_seat_requests: SyncWrapper<[kestrow_backend::protocol::wl_message; 2]> = SyncWrapper([
            kestrow_backend::protocol::wl_message {
                name: b"get_pointer\0" as *const u8 as *const std::os::raw::c_char,
                signature: b"n\0" as *const u8 as *const std::os::raw::c_char,
                types: wl_seat_requests_get_pointer_types.0.as_ptr(),
            },
            kestrow_backend::protocol::wl_message {
                name: b"release\0" as *const u8 as *const std::os::raw::c_char,
                signature: b"5\0" as *const u8 as *const std::os::raw::c_char,
                types: types_null.0.as_ptr(),
            },
        ]);
        static wl_seat_events: SyncWrapper<[kestrow_backend::protocol::wl_message; 1]> = SyncWrapper([
            kestrow_backend::protocol::wl_message {
                name: b"name\0" as *const u8 as *const std::os::raw::c_char,
                signature: b"2s\0" as *const u8 as *const std::os::raw::c_char,
                types: types_null.0.as_ptr(),
            },
        ]);
        pub static wl_seat_interface: kestrow_backend::protocol::wl_interface = kestrow_backend::protocol::wl_interface {
            name: b"wl_seat\0" as *const u8 as *const std::os::raw::c_char,
            version: 7,
            request_count: 2,
            requests: wl_seat_requests.0.as_ptr(),
            event_count: 1,
            events: wl_seat_events.0.as_ptr(),
        };
    )rs"));
}

// The terminator is written as the escape `\0` inside the Rust byte string, not as a raw NUL in
// the generated source. An empty name still gets one, so the C reader finds an empty string.
TEST(CInterfaces, NullTerminatedByteString) {
    EXPECT_EQ(c_interfaces::null_terminated_byte_string_literal("wl_display").render(),
              rendered(R"(b"wl_display\0")"));
    EXPECT_EQ(c_interfaces::null_terminated_byte_string_literal("").render(), rendered(R"(b"\0")"));
}

}  // namespace
}  // namespace kestrow
