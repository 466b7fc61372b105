// Token-level tests of the server modules and event methods, over small fixtures built
// in memory.
#include "server_gen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.hpp"
#include "fixture.hpp"
#include "rust_text.hpp"
#include "tokens/template.hpp"
#include "util.hpp"

namespace kestrow {
namespace {

using testing::failure_of;
using tokens::Token;
using tokens::TokenStream;

// The tests build small interfaces in memory, run the server generator on them and compare the
// resulting tokens with Rust snippets that rs lexes from text. Comparison goes through same_token
// and same_tokens, which recurse into groups, so whitespace and line breaks in a snippet have no
// effect. The ServerObjects tests mostly look for snippets anywhere in a generated module through
// Contains and Lacks. The EventMethods tests compare the whole output of gen_methods, which
// methods_of obtains for the server side. arg, message and interface fill in the fixtures and
// leave whatever a test doesn't mention at its default.
TokenStream methods_of(const Interface& i) {
    return testing::module_piece(i, Side::Server, server_gen::gen_methods);
}

// Rust source lexed into tokens the same way the generator's templates are.
TokenStream rs(std::string_view source, std::initializer_list<tokens::Binding> values = {}) {
    // A snippet that doesn't lex is a mistake in the test itself, so it is recorded here and the
    // test goes on.
    try {
        return tokens::Template(source)(values);
    } catch (const Error& e) {
        // The failure must be recorded before the empty stream is returned: an empty needle
        // matches in contains, so Contains alone would pass.
        ADD_FAILURE() << e.message();
        return {};
    }
}

// Declared ahead because the two comparisons call each other: same_tokens for each pair of tokens,
// same_token for the contents of a group.
bool same_token(const Token& a, const Token& b);

// Equal length is required first, which keeps b[i] in range and stops a list from matching a
// longer one that starts with it.
bool same_tokens(const std::vector<Token>& a, const std::vector<Token>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_token(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// Spacing is not compared: the lexer marks punctuation before other punctuation as
// joint (`>,`), streams joined by the generator do not, and the compiler reads both alike.
bool same_token(const Token& a, const Token& b) {
    // Kind is compared along with text, so an identifier and a literal with the same characters
    // still differ.
    if (a.kind != b.kind || a.text != b.text) {
        return false;
    }
    // Delimiter and contents count for groups alone. A group is one token of its list, so `(a)`
    // never equals a bare `a`.
    return a.kind != Token::Kind::Group ||
           (a.delimiter == b.delimiter && same_tokens(a.inner, b.inner));
}

// True when `needle` occurs as a contiguous run of tokens at some nesting level of `hay`.
bool contains(const std::vector<Token>& hay, const std::vector<Token>& needle) {
    // The bound is written as a sum because the sizes are unsigned: with 2 tokens in hay and 3 in
    // needle, 0 + 3 <= 2 is false and the loop is skipped, where 2 - 3 would wrap to a huge
    // number. An empty needle matches at i = 0, provided hay is reached at all, even when hay is
    // empty.
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        bool match = true;
        for (std::size_t j = 0; j < needle.size() && match; ++j) {
            // The first mismatch clears match and ends the inner loop; the search then restarts
            // one token further on.
            match = same_token(hay[i + j], needle[j]);
        }
        if (match) {
            return true;
        }
    }
    // Groups are entered after this level has no match. The needle's tokens have to be siblings,
    // so a snippet can't begin outside a brace and end inside it: a signature may stop before its
    // body, but a body that is given must be given in full.
    for (const Token& t : hay) {
        if (t.kind == Token::Kind::Group && contains(t.inner, needle)) {
            return true;
        }
    }
    return false;
}

::testing::AssertionResult Contains(const TokenStream& hay, const TokenStream& needle) {
    if (contains(hay.tokens(), needle.tokens())) {
        return ::testing::AssertionSuccess();
    }
    // Both streams are rendered, so a failed expectation shows the generated code next to the
    // snippet.
    return ::testing::AssertionFailure()
           << "\n  " << needle.render() << "\nnot found in\n  " << hay.render();
}

::testing::AssertionResult Lacks(const TokenStream& hay, const TokenStream& needle) {
    // A misspelled snippet is also absent, so this check says most when a related snippet is known
    // to be present.
    if (!contains(hay.tokens(), needle.tokens())) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\n  " << needle.render() << "\nfound in output";
}

// The optional parameters are positional: an argument with an enum has to pass std::nullopt and
// false for the interface and allow_null before it.
Arg arg(Text name, Type typ, std::optional<Text> interface = std::nullopt, bool allow_null = false,
        std::optional<Text> enum_ = std::nullopt) {
    Arg a;
    a.name = name;
    a.typ = typ;
    a.interface = interface;
    a.allow_null = allow_null;
    a.enum_ = enum_;
    return a;
}

// The description is left unset; tests that need one assign it afterwards.
Message message(Text name, std::vector<Arg> args = {}) {
    Message m;
    m.name = name;
    m.args = std::move(args);
    return m;
}

// Requests come before events, so an interface with events alone passes {} for its requests.
Interface interface(Text name, std::vector<Message> requests = {},
                    std::vector<Message> events = {}) {
    Interface i;
    i.name = name;
    i.requests = std::move(requests);
    i.events = std::move(events);
    return i;
}

// The names of the top-level `pub mod` items of a stream, in order.
std::vector<std::string> module_names(const TokenStream& stream) {
    std::vector<std::string> names;
    const auto& t = stream.tokens();
    // The bound covers the two tokens read ahead, and a stream with fewer than three tokens gives
    // no names. Groups aren't entered, so a `pub mod` nested in a module isn't listed. Attributes
    // before `pub` are simply stepped over.
    for (std::size_t i = 0; i + 2 < t.size(); ++i) {
        if (t[i].kind == Token::Kind::Ident && t[i].text == "pub" && t[i + 1].text == "mod") {
            names.push_back(t[i + 2].text);
        }
    }
    return names;
}

// The exclusion has to compare whole names: wl_display_x stays although it starts with wl_display.
// The wl_b, wl_a case would come out reversed if the modules were sorted.
TEST(ServerObjects, EveryInterfaceButWlDisplayInFileOrder) {
    struct Case {
        std::vector<std::string> interfaces;
        std::vector<std::string> modules;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"wl_display"}, {}},
        {{"wl_display", "wl_b", "wl_a"}, {"wl_b", "wl_a"}},
        {{"wl_a", "wl_display", "wl_display_x", "wl_b"}, {"wl_a", "wl_display_x", "wl_b"}},
    };
    for (const Case& c : cases) {
        Protocol p("p");
        for (const std::string& name : c.interfaces) {
            p.interfaces.push_back(interface(name));
        }
        TokenStream out = server_gen::generate_server_objects(p);
        EXPECT_EQ(module_names(out), c.modules);
        // module_names also returns nothing for a stream with stray tokens, so the cases without
        // modules check the stream itself.
        if (c.modules.empty()) {
            EXPECT_TRUE(out.empty());
        }
    }
}

// wl_registry is the interface whose parse_request has a body that doesn't depend on its requests.
// The same fixture under another name serves as the counterexample.
TEST(ServerObjects, WlRegistryParsesWithTheFixedBody) {
    // The bind request's id is a new_id without an interface. Its type isn't known in advance,
    // which is why the field expected below is a tuple of interface name, version and object id.
    Interface registry = interface(
        "wl_registry", {message("bind", {arg("name", Type::Uint), arg("id", Type::NewId)})},
        {message("global", {arg("name", Type::Uint), arg("interface", Type::String),
                            arg("version", Type::Uint)})});
    TokenStream out = server_gen::generate_objects_for(registry);
    EXPECT_TRUE(Contains(out, rs(R"rs(
        fn parse_request(conn: &DisplayHandle, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Request), DispatchError> {
            unimplemented!("`wl_registry` is implemented internally in `kestrow-server`")
        }
    )rs")));
    // The rest of the module is generated as for any interface.
    EXPECT_TRUE(Contains(out, rs("pub enum Request<> { #[doc = \"\"] Bind { name: u32, id: "
                                 "(String, u32, super::kestrow_server::ObjectId), }, }")));
    // The snippet stops after `Ok`, so what the match arm returns isn't pinned down here.
    EXPECT_TRUE(Contains(out, rs("Event::Global { name, interface, version } => Ok")));
    EXPECT_TRUE(
        Contains(out, rs("pub fn global(&self, name: u32, interface: String, version: u32)")));

    // Any other interface decodes its requests with the generated body.
    Interface other = registry;
    // Nothing but the name changes, so a difference in the body can come from the name alone. The
    // new name starts with wl_registry, which also rules out a prefix comparison.
    other.name = "wl_registry_v2";
    TokenStream generated = server_gen::generate_objects_for(other);
    EXPECT_TRUE(Lacks(generated, rs("unimplemented!")));
    EXPECT_TRUE(
        Contains(generated, rs("let me = Self::from_id(conn, msg.sender_id.clone()).unwrap();")));
}

// The same argument kinds appear in a request and in an event, because the field type depends on
// the direction: the server receives requests and sends events.
TEST(ServerObjects, FieldTypesOfTheServerSide) {
    // The request includes a plain and a nullable new_id, an object and a new_id without an
    // interface, and a file descriptor. The event repeats the new_id and the descriptor and adds a
    // nullable object with an interface.
    Interface iface = interface(
        "wl_thing",
        {message("make", {arg("callback", Type::NewId, "wl_callback"),
                          arg("maybe", Type::NewId, "wl_callback", true), arg("fd", Type::Fd),
                          arg("who", Type::Object), arg("id", Type::NewId)})},
        {message("made", {arg("callback", Type::NewId, "wl_callback"), arg("fd", Type::Fd),
                          arg("surface", Type::Object, "wl_surface", true)})});
    TokenStream out = server_gen::generate_objects_for(iface);
    struct Case {
        const char* snippet;
        bool present;
    };
    // The Make and Made snippets contain the whole brace group, so an additional, missing or
    // reordered field fails them. The last row is a path that must not occur at any depth, which
    // catches client types in server output.
    const std::vector<Case> cases = {
        // Request, received: a typed new_id comes wrapped in New, fds are owned, ids are
        // the server's.
        {"Make { callback: New<super::wl_callback::WlCallback>,"
         " maybe: Option<New<super::wl_callback::WlCallback>>, fd: OwnedFd,"
         " who: super::kestrow_server::ObjectId,"
         " id: (String, u32, super::kestrow_server::ObjectId), }",
         true},
        // Event, sent: the resource itself, borrowed fds.
        {"Made { callback: super::wl_callback::WlCallback,"
         " fd: std::os::unix::io::BorrowedFd<'a>,"
         " surface: Option<super::wl_surface::WlSurface>, }",
         true},
        {"pub enum Event<'a>", true},
        {"pub enum Request<>", true},
        {"super::kestrow_client", false},
    };
    for (const Case& c : cases) {
        if (c.present) {
            EXPECT_TRUE(Contains(out, rs(c.snippet)));
        } else {
            EXPECT_TRUE(Lacks(out, rs(c.snippet)));
        }
    }
}

// Each signature is searched with `#[inline]` directly in front of it. The first list must have
// the attribute and the second must not.
TEST(ServerObjects, InlineStandsOnTheListedMethodsOnly) {
    // The interface has no requests or events, so these methods have to be generated for an empty
    // interface too.
    TokenStream out = server_gen::generate_objects_for(interface("wl_thing"));
    const std::vector<const char*> inlined = {
        "fn eq(&self, other: &WlThing) -> bool",
        "fn eq(&self, other: &Weak<WlThing>) -> bool",
        "fn borrow(&self) -> &ObjectId",
        "fn hash<H: std::hash::Hasher>(&self, state: &mut H)",
        "fn interface() -> &'static Interface",
        "fn id(&self) -> ObjectId",
        "fn version(&self) -> u32",
        "fn data<U: 'static>(&self) -> Option<&U>",
        "fn object_data(&self) -> Option<&Arc<dyn std::any::Any + Send + Sync>>",
        "fn from_id(conn: &DisplayHandle, id: ObjectId) -> Result<Self, InvalidId>",
    };
    const std::vector<const char*> plain = {
        "fn handle(&self) -> &WeakHandle",
        "fn send_event(&self, evt: Self::Event<'_>) -> Result<(), InvalidId>",
        "fn parse_request(conn: &DisplayHandle, msg: Message<ObjectId, OwnedFd>)",
        "fn write_event<'a>(&self, conn: &DisplayHandle, msg: Self::Event<'a>)",
        "fn __set_object_data(&mut self, odata: std::sync::Arc<dyn std::any::Any + Send + Sync + "
        "'static>)",
    };
    for (const char* sig : inlined) {
        // The attribute and the signature form one needle, so an `#[inline]` elsewhere in the
        // module doesn't count.
        EXPECT_TRUE(Contains(out, rs(std::string("#[inline] ") + sig)));
    }
    for (const char* sig : plain) {
        // The bare signature is required first; without this, a renamed or missing method would
        // satisfy the Lacks check below.
        EXPECT_TRUE(Contains(out, rs(sig)));
        EXPECT_TRUE(Lacks(out, rs(std::string("#[inline] ") + sig)));
    }
}

// One event and no requests are enough to reach the struct, the trait implementation and the
// inherent methods.
TEST(ServerObjects, ResourceImplementation) {
    Interface iface = interface("wl_thing", {}, {message("ping")});
    TokenStream out = server_gen::generate_objects_for(iface);
    // The snippets are independent of each other, so their order in the module isn't checked. One
    // that is a complete brace group, such as `{ self.data = Some(odata); }`, matches only a body
    // made of exactly those tokens.
    const std::vector<const char*> snippets = {
        R"rs(use super::kestrow_server::{
                backend::{
                    smallvec, ObjectData, ObjectId, InvalidId, WeakHandle,
                    protocol::{WEnum, Argument, Message, Interface, same_interface}
                },
                Resource, Dispatch, DisplayHandle, DispatchError, ResourceData, New, Weak,
            };)rs",
        R"rs(pub struct WlThing {
                id: ObjectId,
                version: u32,
                data: Option<Arc<dyn std::any::Any + Send + Sync + 'static>>,
                handle: WeakHandle,
            })rs",
        "impl super::kestrow_server::Resource for WlThing",
        "type Request = Request; type Event<'event> = Event<'event>;"
        " #[inline] fn interface() -> &'static Interface { &super::WL_THING_INTERFACE }",
        R"rs(self.data.as_ref().and_then(|arc| (&**arc).downcast_ref::<ResourceData<Self, U>>()).map(|data| &data.udata))rs",
        // No semicolon after the early return.
        R"rs(if !same_interface(id.interface(), Self::interface()) && !id.is_null() {
                return Err(InvalidId)
            }
            let version = conn.object_info(id.clone()).map(|info| info.version).unwrap_or(0);
            let data = conn.get_object_data(id.clone()).ok();
            Ok(WlThing { id, data, version, handle: conn.backend_handle().downgrade() }))rs",
        R"rs({
                let handle = DisplayHandle::from(self.handle.upgrade().ok_or(InvalidId)?);
                handle.send_event(self, evt)
            })rs",
        "{ self.data = Some(odata); }",
        "impl WlThing { #[allow(clippy::too_many_arguments)] pub fn ping(&self,) {"
        " let _ = self.send_event(Event::Ping {}); } }",
    };
    for (const char* s : snippets) {
        EXPECT_TRUE(Contains(out, rs(s)));
    }
    // An interface without events gets an empty inherent impl.
    EXPECT_TRUE(
        Contains(server_gen::generate_objects_for(interface("wl_thing")), rs("impl WlThing {}")));
}

// The type's doc is the description, or the bare interface name without one, followed by a note on
// requests. The module's doc exists only with a description.
TEST(ServerObjects, DocNotesOfModuleAndType) {
    Interface described = interface("wl_thing", {message("destroy")});
    // The uneven indentation and trailing spaces are deliberate input: the expected type doc
    // contains them unchanged, between the summary and the note.
    described.description = Description{"a thing", "  It does things.\n  Often.  "};
    struct Case {
        Interface iface;
        std::string type_doc;
    };
    // The second case has an event but still gets the note about having no requests, so events
    // play no part in choosing the note.
    const std::vector<Case> cases = {
        {interface("wl_thing"), "wl_thing\n\nThis interface has no requests."},
        {interface("wl_thing", {}, {message("ping")}),
         "wl_thing\n\nThis interface has no requests."},
        {interface("wl_thing", {message("destroy")}),
         "wl_thing\n\nSee also the [Request] enum for this interface."},
        {described,
         "a thing\n\n  It does things.\n  Often.  \n\nSee also the [Request] enum for "
         "this interface."},
    };
    for (const Case& c : cases) {
        TokenStream out = server_gen::generate_objects_for(c.iface);
        // The `#doc` placeholder is filled with a finished attribute, so the needle requires that
        // doc directly before the derive and the struct.
        EXPECT_TRUE(Contains(out, rs("#doc #[derive(Debug, Clone)] pub struct WlThing",
                                     {{"doc", to_doc_attr(c.type_doc)}})))
            << c.type_doc;
        // The module doc, only when there is a description.
        const std::vector<Token>& t = out.tokens();
        // Has to be an ASSERT, which leaves the test, because t[0] is read below.
        ASSERT_FALSE(t.empty());
        if (c.iface.description) {
            TokenStream doc = description_to_doc_attr(*c.iface.description);
            EXPECT_TRUE(Contains(out, rs("#doc pub mod wl_thing", {{"doc", std::move(doc)}})));
            // The first token tells where the module starts: `#` opens the doc attribute, while a
            // module without one begins with `pub`.
            EXPECT_EQ(t[0].text, "#");
        } else {
            EXPECT_EQ(t[0].text, "pub");
        }
    }
}

// Here the full output is compared, so a superfluous token fails as well as a missing one.
TEST(EventMethods, OneMethodPerEvent) {
    Message described = message("done", {arg("serial", Type::Uint)});
    described.description = Description{"done", "All sent."};
    struct Case {
        Message event;
        std::string method;  // the expected method, without its doc
    };
    // Objects are taken by reference and cloned into the event; nullable ones become Option<&T>
    // and use cloned(). Enum arguments are wrapped in WEnum::Value: `wl_shm.format` names another
    // interface's enum and gives super::wl_shm::Format, while plain `mode` gives Mode. Rust
    // keywords get an underscore, so `move` gives the method _move but the variant Event::Move,
    // and `type` gives _type. A nullable descriptor keeps the same type as a required one, unlike
    // nullable strings and arrays.
    const std::vector<Case> cases = {
        {message("ping"), "pub fn ping(&self,) { let _ = self.send_event(Event::Ping {}); }"},
        {message("created", {arg("id", Type::NewId, "wl_callback")}),
         "pub fn created(&self, id: &super::wl_callback::WlCallback) {"
         " let _ = self.send_event(Event::Created { id: id.clone() }); }"},
        {message("enter", {arg("surface", Type::Object, "wl_surface", true),
                           arg("output", Type::Object, "wl_output"),
                           arg("maybe", Type::NewId, "wl_callback", true)}),
         "pub fn enter(&self, surface: Option<&super::wl_surface::WlSurface>,"
         " output: &super::wl_output::WlOutput, maybe: Option<&super::wl_callback::WlCallback>) {"
         " let _ = self.send_event(Event::Enter { surface: surface.cloned(),"
         " output: output.clone(), maybe: maybe.cloned() }); }"},
        {message("format", {arg("format", Type::Uint, std::nullopt, false, "wl_shm.format"),
                            arg("mode", Type::Int, std::nullopt, false, "mode")}),
         "pub fn format(&self, format: super::wl_shm::Format, mode: Mode) {"
         " let _ = self.send_event(Event::Format { format: WEnum::Value(format),"
         " mode: WEnum::Value(mode) }); }"},
        {message("move", {arg("type", Type::Uint), arg("self", Type::Object, "wl_surface")}),
         "pub fn _move(&self, _type: u32, _self: &super::wl_surface::WlSurface) {"
         " let _ = self.send_event(Event::Move { _type, _self: _self.clone() }); }"},
        {message("all_kinds", {arg("i", Type::Int), arg("u", Type::Uint), arg("f", Type::Fixed),
                               arg("s", Type::String), arg("ns", Type::String, std::nullopt, true),
                               arg("a", Type::Array), arg("na", Type::Array, std::nullopt, true),
                               arg("fd", Type::Fd), arg("nfd", Type::Fd, std::nullopt, true)}),
         "pub fn all_kinds(&self, i: i32, u: u32, f: f64, s: String, ns: Option<String>,"
         " a: Vec<u8>, na: Option<Vec<u8>>, fd: ::std::os::unix::io::BorrowedFd<'_>,"
         " nfd: ::std::os::unix::io::BorrowedFd<'_>) {"
         " let _ = self.send_event(Event::AllKinds { i, u, f, s, ns, a, na, fd, nfd }); }"},
    };
    for (const Case& c : cases) {
        // The interface holds just this one event, so the stream should be exactly one method.
        TokenStream out = methods_of(interface("wl_thing", {}, {c.event}));
        TokenStream expected = rs("#[allow(clippy::too_many_arguments)] " + c.method);
        EXPECT_TRUE(same_tokens(out.tokens(), expected.tokens())) << out.render() << "\n"
                                                                  << expected.render();
    }

    // A described event carries its doc; the methods follow the events' order.
    TokenStream out =
        methods_of(interface("wl_thing", {message("ignored")}, {described, message("ping")}));
    // The request named `ignored` must leave no trace, and done comes before ping as in the event
    // list.
    TokenStream expected =
        rs("#doc #[allow(clippy::too_many_arguments)] pub fn done(&self, serial: u32) {"
           " let _ = self.send_event(Event::Done { serial }); }"
           " #[allow(clippy::too_many_arguments)]"
           " pub fn ping(&self,) { let _ = self.send_event(Event::Ping {}); }",
           {{"doc", description_to_doc_attr(*described.description)}});
    EXPECT_TRUE(same_tokens(out.tokens(), expected.tokens())) << out.render() << "\n"
                                                              << expected.render();

    // Requests alone produce no methods, hence a wholly empty stream.
    EXPECT_TRUE(methods_of(interface("wl_thing", {message("destroy")})).empty());
}

// failure_of returns "(no failure)" when the call succeeds, so a missing error fails the
// comparison just as a different message does.
TEST(EventMethods, GenerationFailures) {
    // A name that is no identifier is refused when the identifier is made.
    EXPECT_EQ(failure_of([&] { server_gen::generate_objects_for(interface("1thing")); }),
              "`1thing` is not a valid identifier");
}

}  // namespace
}  // namespace kestrow
