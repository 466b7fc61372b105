/*
 * Checks the Rust code that the client generator writes for the interfaces of a protocol. Each
 * test builds an interface or a protocol from a piece of XML, runs the generator, and compares the
 * tokens as flat text with expected Rust that went through rs, so the layout of the expected code
 * doesn't matter. The Methods tests look at the request methods alone, through methods_of. The
 * Modules tests take whole modules and check their order, docs, Proxy implementation and the first
 * failure reported.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_gen.hpp"
#include "common.hpp"
#include "fixture.hpp"
#include "rust_text.hpp"

namespace kestrow::client_gen {
namespace {

using testing::Contains;
using testing::failure_of;
using testing::flat;
using testing::protocol_of;
using testing::rs;
using testing::thing;
using tokens::TokenStream;

// Gives the method tokens without the module around them. A failure may come from module_piece
// before gen_methods gets to work, which the Failures test below relies on.
TokenStream methods_of(const Interface& i) {
    return testing::module_piece(i, Side::Client, client_gen::gen_methods);
}

// ---- request methods ----

const std::string kPlainBody =
    "{ let backend = match self.backend.upgrade() { Some(b) => b, None => return, }; "
    "let conn = Connection::from_backend(backend); ";

// Shows how arguments map to Rust. A name that is a Rust keyword gets an underscore in the method
// and the field, while the variant stays Move. Strings and arrays are taken by value, with Option
// for allow-null. Objects come in by reference and are cloned into the request. An enum with a dot
// is found in the other interface's module, one without a dot in this module, and both are wrapped
// in WEnum::Value.
TEST(Methods, PlainForm) {
    struct Case {
        std::string request, method;
    };
    for (const Case& c : {
             Case{R"(<request name="destroy" type="destructor"/>)",
                  "pub fn destroy(&self,) " + kPlainBody +
                      "let _ = conn.send_request(self, Request::Destroy {}, None); }"},
             Case{R"(<request name="move"><arg name="type" type="uint"/></request>)",
                  "pub fn _move(&self, _type: u32) " + kPlainBody +
                      "let _ = conn.send_request(self, Request::Move { _type }, None); }"},
             Case{R"(<request name="set">
                       <arg name="a" type="int"/><arg name="b" type="fixed"/>
                       <arg name="c" type="string"/><arg name="d" type="string" allow-null="true"/>
                       <arg name="e" type="array"/><arg name="f" type="array" allow-null="true"/>
                       <arg name="g" type="fd"/>
                     </request>)",
                  "pub fn set(&self, a: i32, b: f64, c: String, d: Option<String>, e: Vec<u8>, "
                  "f: Option<Vec<u8>>, g: ::std::os::unix::io::BorrowedFd<'_>) " +
                      kPlainBody +
                      "let _ = conn.send_request(self, Request::Set { a, b, c, d, e, f, g }, "
                      "None); }"},
             Case{R"(<request name="attach">
                       <arg name="buffer" type="object" interface="wl_buffer" allow-null="true"/>
                       <arg name="output" type="object" interface="wl_output"/>
                       <arg name="transform" type="int" enum="wl_output.transform"/>
                       <arg name="mode" type="uint" enum="mode"/>
                     </request>)",
                  "pub fn attach(&self, buffer: Option<&super::wl_buffer::WlBuffer>, "
                  "output: &super::wl_output::WlOutput, transform: super::wl_output::Transform, "
                  "mode: Mode) " +
                      kPlainBody +
                      "let _ = conn.send_request(self, Request::Attach { buffer: buffer.cloned(), "
                      "output: output.clone(), transform: WEnum::Value(transform), "
                      "mode: WEnum::Value(mode) }, None); }"},
         }) {
        // The lint attribute is expected on each method, whatever its number of arguments; destroy
        // takes none and still gets it.
        EXPECT_EQ(flat(methods_of(thing(c.request))),
                  rs("#[allow(clippy::too_many_arguments)] " + c.method))
            << c.request;
    }
}

TEST(Methods, ConstructorForms) {
    struct Case {
        std::string request, method;
    };
    for (
        const Case& c : {
            Case{
                R"(<request name="sync"><arg name="callback" type="new_id" interface="wl_callback"/></request>)",
                "pub fn sync<U: Send + Sync + 'static, D: Dispatch<super::wl_callback::WlCallback, "
                "U> + 'static>(&self, qh: &QueueHandle<D>, udata: U) -> "
                "super::wl_callback::WlCallback { self.send_constructor(Request::Sync {}, "
                "qh.make_data::<super::wl_callback::WlCallback, U>(udata),)"
                ".unwrap_or_else(|_| Proxy::inert(self.backend.clone())) }"},
            Case{R"(<request name="get_popup">
                       <arg name="id" type="new_id" interface="xdg_popup"/>
                       <arg name="parent" type="object" interface="xdg_surface" allow-null="true"/>
                       <arg name="serial" type="uint"/>
                     </request>)",
                 "pub fn get_popup<U: Send + Sync + 'static, D: "
                 "Dispatch<super::xdg_popup::XdgPopup, "
                 "U> + 'static>(&self, parent: Option<&super::xdg_surface::XdgSurface>, "
                 "serial: u32, qh: &QueueHandle<D>, udata: U) -> super::xdg_popup::XdgPopup { "
                 "self.send_constructor(Request::GetPopup { parent: parent.cloned(), serial }, "
                 "qh.make_data::<super::xdg_popup::XdgPopup, U>(udata),)"
                 ".unwrap_or_else(|_| Proxy::inert(self.backend.clone())) }"},
            Case{
                R"(<request name="bind"><arg name="name" type="uint"/><arg name="id" type="new_id"/></request>)",
                "pub fn bind<I: Proxy + 'static, U: Send + Sync + 'static, D: Dispatch<I, U> + "
                "'static>(&self, name: u32, version: u32, qh: &QueueHandle<D>, udata: U) -> I { "
                "self.send_constructor(Request::Bind { name, id: (I::interface(), version) }, "
                "qh.make_data::<I, U>(udata),)"
                ".unwrap_or_else(|_| Proxy::inert(self.backend.clone())) }"},
            // Only the first new_id picks the form; a later untyped one still gives its
            // version parameter and its field.
            Case{
                R"(<request name="both"><arg name="a" type="new_id" interface="wl_callback"/><arg name="b" type="new_id"/></request>)",
                "pub fn both<U: Send + Sync + 'static, D: Dispatch<super::wl_callback::WlCallback, "
                "U> + 'static>(&self, version: u32, qh: &QueueHandle<D>, udata: U) -> "
                "super::wl_callback::WlCallback { self.send_constructor(Request::Both { b: "
                "(I::interface(), version) }, "
                "qh.make_data::<super::wl_callback::WlCallback, U>(udata),)"
                ".unwrap_or_else(|_| Proxy::inert(self.backend.clone())) }"},
        }) {
        EXPECT_EQ(flat(methods_of(thing(c.request))),
                  rs("#[allow(clippy::too_many_arguments)] " + c.method))
            << c.request;
    }
}

TEST(Methods, DocsAndOrder) {
    Interface i = thing(R"(
        <request name="first"><description summary="the first">Comes first.</description></request>
        <request name="second"/>
        <event name="ignored"/>)");
    std::string out = flat(methods_of(i));
    // In this raw string \n stays a backslash and an n, just as in Rust source. Summary and body
    // are joined by a blank line in one doc attribute, which comes before the lint attribute.
    EXPECT_TRUE(Contains(
        out,
        rs(R"rs(#[doc = "the first\n\nComes first."] #[allow(clippy::too_many_arguments)] pub fn first)rs")));
    EXPECT_LT(out.find("fn first"), out.find("fn second"));
    // Events give no methods: their names may not turn up here, and an interface with an event
    // alone gives no tokens at all.
    EXPECT_EQ(out.find("ignored"), std::string::npos);
    EXPECT_TRUE(methods_of(thing("<event name=\"e\"/>")).empty());
}

TEST(Methods, Failures) {
    struct Case {
        std::string request, message;
    };
    for (const Case& c : {
             // The module makes the variants first.
             Case{R"(<request name="set-it"/>)", "`Set-it` is not a valid identifier"},
             Case{R"(<request name="set"><arg name="2d" type="int"/></request>)",
                  "`2d` is not a valid identifier"},
         }) {
        Interface i = thing(c.request);
        // The first row reports the name with a capital because the variant is made before the
        // method. In the second row the request name is valid, so the failure comes from the
        // argument.
        EXPECT_EQ(failure_of([&] { methods_of(i); }), c.message) << c.request;
    }
}

// ---- modules ----

TEST(Modules, OnePerInterfaceInFileOrder) {
    EXPECT_TRUE(generate_client_objects(protocol_of("")).empty());
    std::string out = flat(generate_client_objects(protocol_of(R"(
        <interface name="wl_display" version="1"><request name="sync"><arg name="callback" type="new_id" interface="wl_callback"/></request></interface>
        <interface name="wl_registry" version="1"><event name="global"><arg name="name" type="uint"/></event></interface>
        <interface name="wl_callback" version="1"><event name="done"><arg name="callback_data" type="uint"/></event></interface>)")));
    std::size_t display = out.find(rs("pub mod wl_display"));
    std::size_t registry = out.find(rs("pub mod wl_registry"));
    std::size_t callback = out.find(rs("pub mod wl_callback"));
    // npos is the largest value, so a missing text would pass as the right side of a less-than.
    // That's why the last position has a check of its own below; a missing registry fails as the
    // left side of the second comparison.
    ASSERT_NE(display, std::string::npos);
    EXPECT_LT(display, registry);
    EXPECT_LT(registry, callback);
    EXPECT_NE(callback, std::string::npos);
    EXPECT_TRUE(Contains(out, rs("pub struct WlRegistry")));
    EXPECT_TRUE(Contains(
        out, rs("fn interface() -> &'static Interface { &super::WL_REGISTRY_INTERFACE }")));
    EXPECT_TRUE(Contains(out, rs("impl super::kestrow_client::Proxy for WlRegistry")));
}

// Whatever the module holds before its type doc, and the doc itself.
std::string head_of(const Interface& interface) {
    std::string out = flat(generate_objects_for(interface));
    return out.substr(0, out.find(rs("#[derive(Debug, Clone)]")));
}

TEST(Modules, DocsOfModuleAndType) {
    // module_doc is Rust source, where \n is two characters; type_doc is plain text with real line
    // breaks, which string_lit turns into a literal below. Without a description there is no
    // module doc, and the interface's name opens the type doc. The last sentence of the type doc
    // depends on whether there are events.
    struct Case {
        std::string interface;
        std::string module_doc, type_doc;
    };
    for (const Case& c : {
             Case{R"(<interface name="wl_thing" version="1"><event name="e"/></interface>)", "",
                  "wl_thing\n\nSee also the [Event] enum for this interface."},
             Case{R"(<interface name="wl_thing" version="1"><description summary="a thing">
                       Body text.
                     </description><request name="r"/></interface>)",
                  R"rs(#[doc = "a thing\n\nBody text."])rs",
                  "a thing\n\nBody text.\n\nThis interface has no events."},
         }) {
        std::string head = head_of(protocol_of(c.interface).interfaces.at(0));
        // What stands before pub mod is the module doc. One space separates the attribute from the
        // next token, so it's added to the expected text if there is a doc; with none, nothing at
        // all may come before.
        EXPECT_EQ(head.substr(0, head.find("pub mod")),
                  c.module_doc.empty() ? "" : rs(c.module_doc) + " ");
        static const tokens::Template doc(R"rs( #[doc = #text] )rs");
        std::string type_doc = flat(doc({{"text", tokens::string_lit(c.type_doc)}}));
        // The type doc must be the last thing in the head. The 1 in the length is the space after
        // the attribute, so for a doc of 50 characters the last 51 are compared.
        EXPECT_EQ(head.substr(head.size() - type_doc.size() - 1), type_doc + " ") << c.interface;
    }
}

TEST(Modules, PiecesInOrderAndAnEmptyInherentImpl) {
    Interface i = thing(R"(<enum name="e"><entry name="a" value="0"/></enum><event name="ev"/>)");
    std::string out = flat(generate_objects_for(i));
    std::size_t uses = out.find(rs("use super::kestrow_client::"));
    std::size_t enums = out.find(rs("pub enum E"));
    std::size_t constants = out.find("EVT_EV_SINCE");
    std::size_t request = out.find(rs("pub enum Request<'a>"));
    std::size_t event = out.find(rs("pub enum Event<>"));
    std::size_t proxy = out.find(rs("pub struct WlThing"));
    EXPECT_LT(uses, enums);
    EXPECT_LT(enums, constants);
    EXPECT_LT(constants, request);
    EXPECT_LT(request, event);
    EXPECT_LT(event, proxy);
    ASSERT_NE(proxy, std::string::npos);
    // The empty impl is the last piece: with no request there are no methods to fill it. The final
    // brace closes the module and is the 1 in the length.
    EXPECT_EQ(out.substr(out.size() - rs("impl WlThing {}").size() - 1),
              rs("impl WlThing {}") + "}");
    EXPECT_TRUE(Contains(out, rs("Ok(WlThing { id, data, version, backend })")));
    EXPECT_TRUE(
        Contains(out, rs("WlThing { id: ObjectId::null(), data: None, version: 0, backend }")));
}

TEST(Modules, InlineStandsOnTheListedMethodsOnly) {
    std::string out = flat(generate_objects_for(thing(R"(<request name="r"/><event name="e"/>)")));
    const std::vector<const char*> inlined = {
        "fn interface() -> &'static Interface",
        "fn id(&self) -> ObjectId",
        "fn version(&self) -> u32",
        "fn data<U: Send + Sync + 'static>(&self) -> Option<&U>",
        "fn from_id(conn: &Connection, id: ObjectId) -> Result<Self, InvalidId>",
        "fn inert(backend: WeakBackend) -> Self",
    };
    // Each entry is the start of a signature, long enough to name one method: the two eq methods
    // are told apart by the type of `other`.
    const std::vector<const char*> plain = {
        "fn eq(&self, other: &WlThing) -> bool",
        "fn eq(&self, other: &Weak<WlThing>) -> bool",
        "fn borrow(&self) -> &ObjectId",
        "fn hash<H: std::hash::Hasher>(&self, state: &mut H)",
        "fn object_data(&self) -> Option<&Arc<dyn ObjectData>>",
        "fn backend(&self) -> &WeakBackend",
        "fn send_request(&self, req: Self::Request<'_>)",
        "fn send_constructor<I: Proxy>(&self, req: Self::Request<'_>, data: Arc<dyn ObjectData>)",
        "fn parse_event(conn: &Connection, msg: Message<ObjectId, OwnedFd>)",
        "fn write_request<'a>(&self, conn: &Connection, msg: Self::Request<'a>)",
    };
    for (const char* sig : inlined) {
        EXPECT_TRUE(Contains(out, rs(std::string("#[inline] ") + sig)));
    }
    // The bare signature is looked for first; if it were absent, the check that the inlined form
    // doesn't occur would pass without proving anything.
    for (const char* sig : plain) {
        EXPECT_TRUE(Contains(out, rs(sig)));
        EXPECT_FALSE(Contains(out, rs(std::string("#[inline] ") + sig)));
    }
}

TEST(Modules, ProxyImplementation) {
    Interface i = thing(R"(<request name="r"><arg name="n" type="uint"/></request>
        <event name="e"><arg name="s" type="string"/></event>)");
    std::string out = flat(generate_objects_for(i));
    // The whole use block is matched as one run of tokens, so a name added, dropped or moved fails
    // here.
    EXPECT_TRUE(Contains(out, rs(R"rs(
        use std::sync::Arc;
        use std::os::unix::io::OwnedFd;
        use super::kestrow_client::{
            backend::{
                Backend, WeakBackend, smallvec, ObjectData, ObjectId, InvalidId,
                protocol::{WEnum, Argument, Message, Interface, same_interface}
            },
            QueueProxyData, Proxy, Connection, Dispatch, QueueHandle, DispatchError, Weak,
        };)rs")));
    // Two proxies are equal by id alone; version, data and backend play no part. Hash uses the
    // same id that Borrow hands out, which is what lets a map keyed by the proxy be searched with
    // an ObjectId.
    EXPECT_TRUE(Contains(out, rs(R"rs(
        #[derive(Debug, Clone)]
        pub struct WlThing {
            id: ObjectId,
            version: u32,
            data: Option<Arc<dyn ObjectData>>,
            backend: WeakBackend,
        }
        impl std::cmp::PartialEq for WlThing {
            fn eq(&self, other: &WlThing) -> bool {
                self.id == other.id
            }
        }
        impl std::cmp::Eq for WlThing {}
        impl PartialEq<Weak<WlThing>> for WlThing {
            fn eq(&self, other: &Weak<WlThing>) -> bool {
                self.id == other.id()
            }
        }
        impl std::borrow::Borrow<ObjectId> for WlThing {
            fn borrow(&self) -> &ObjectId {
                &self.id
            }
        }
        impl std::hash::Hash for WlThing {
            fn hash<H: std::hash::Hasher>(&self, state: &mut H) {
                self.id.hash(state)
            }
        })rs")));
    // The expected implementation, with three holes that are filled below. from_id rejects an id
    // of another interface unless it's null, and falls back to version 0 when the connection has
    // no information on the object. send_request passes no object data and expects a null id back,
    // while send_constructor passes the data and turns the returned id into the new proxy.
    static const tokens::Template proxy(R"rs(
        impl super::kestrow_client::Proxy for WlThing {
            type Request<'request> = Request<'request>;
            type Event = Event;
            #[inline]
            fn interface() -> &'static Interface {
                &super::WL_THING_INTERFACE
            }
            #[inline]
            fn id(&self) -> ObjectId {
                self.id.clone()
            }
            #[inline]
            fn version(&self) -> u32 {
                self.version
            }
            #[inline]
            fn data<U: Send + Sync + 'static>(&self) -> Option<&U> {
                self.data.as_ref().and_then(|arc| arc.data_as_any().downcast_ref::<U>())
            }
            fn object_data(&self) -> Option<&Arc<dyn ObjectData>> {
                self.data.as_ref()
            }
            fn backend(&self) -> &WeakBackend {
                &self.backend
            }
            fn send_request(&self, req: Self::Request<'_>) -> Result<(), InvalidId> {
                let conn = Connection::from_backend(self.backend.upgrade().ok_or(InvalidId)?);
                let id = conn.send_request(self, req, None)?;
                debug_assert!(id.is_null());
                Ok(())
            }
            fn send_constructor<I: Proxy>(&self, req: Self::Request<'_>, data: Arc<dyn ObjectData>) -> Result<I, InvalidId> {
                let conn = Connection::from_backend(self.backend.upgrade().ok_or(InvalidId)?);
                let id = conn.send_request(self, req, Some(data))?;
                Proxy::from_id(&conn, id)
            }
            #[inline]
            fn from_id(conn: &Connection, id: ObjectId) -> Result<Self, InvalidId> {
                if !same_interface(id.interface(), Self::interface()) && !id.is_null() {
                    return Err(InvalidId);
                }
                let version = conn.object_info(id.clone()).map(|info| info.version).unwrap_or(0);
                let data = conn.get_object_data(id.clone()).ok();
                let backend = conn.backend().downgrade();
                Ok(WlThing { id, data, version, backend })
            }
            #[inline]
            fn inert(backend: WeakBackend) -> Self {
                WlThing { id: ObjectId::null(), data: None, version: 0, backend }
            }
            fn parse_event(conn: &Connection, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Event), DispatchError> {
                #parse_body
            }
            fn write_request<'a>(&self, conn: &Connection, msg: Self::Request<'a>) -> Result<(Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>, Option<(&'static Interface, u32)>), InvalidId> {
                #write_body
            }
        }
        impl WlThing {
            #methods
        }
    )rs");
    // The holes are filled with what the generator itself gives for this interface, so this test
    // shows where the two bodies and the methods are placed and not whether their text is right.
    // The Methods tests compare the methods with written-out Rust.
    EXPECT_TRUE(Contains(
        out, flat(proxy({{"parse_body", testing::module_piece(i, Side::Client, gen_parse_body)},
                         {"write_body", testing::module_piece(i, Side::Client, gen_write_body)},
                         {"methods", methods_of(i)}}))));
}

TEST(Modules, FirstFailureStops) {
    struct Case {
        std::string interfaces, message;
    };
    // The second row has two bad names, and the one reported shows which is checked first. The
    // first row has no version attribute either, and the name is still what's reported.
    for (const Case& c : {
             Case{R"(<interface name="bad-name"/>)", "`bad-name` is not a valid identifier"},
             // The module's own names come before the shared pieces.
             Case{R"(<interface name="bad-name" version="1">
                       <request name="set-it"/>
                     </interface>)",
                  "`bad-name` is not a valid identifier"},
         }) {
        EXPECT_EQ(failure_of([&] { generate_client_objects(protocol_of(c.interfaces)); }),
                  c.message)
            << c.interfaces;
    }
}

}  // namespace
}  // namespace kestrow::client_gen
