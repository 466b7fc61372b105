// The server half of the bindings: one module per interface (all but wl_display), with
// the resource type, its Resource implementation and one method per event.
#include "server_gen.hpp"

#include <string>
#include <vector>

#include "common.hpp"
#include "error.hpp"
#include "lib.hpp"
#include "reserved.hpp"
#include "tokens/template.hpp"
#include "util.hpp"

namespace kestrow::server_gen {

namespace {

using tokens::Template;
using tokens::TokenStream;

// Writes the body of `parse_request`. The server's wl_registry gets a body that panics instead of
// a decoder, and `received_clash` and `method_clash` in src/reserved.cpp leave out that interface
// for the same reason; the conditions must change together.
void parse_body(Module& module, TokenStream& out) {
    if (module.interface.name == "wl_registry") {
        static const Template tpl(R"rs(
            unimplemented!("`wl_registry` is implemented internally in `kestrow-server`")
        )rs");
        return tpl(out, {});
    }
    gen_parse_body(module, out);
}

// The parameter type of one event argument.
TokenStream param_type(const Arg& arg, Module& module) {
    // The enum is tested before the type: an argument with an enum takes the enum's own type
    // whatever its wire type, and `field_init` makes the same test first to wrap the value.
    // `allow_null` plays no part on this path.
    if (arg.enum_) {
        return dotted_to_relname(*arg.enum_);
    }
    // The templates are built once, on the first call that gets here, and shared by later ones,
    // since their texts do not depend on the argument.
    static const Template string_tpl(R"rs( String )rs");
    static const Template opt_string_tpl(R"rs( Option<String> )rs");
    static const Template resource_tpl(R"rs( &#path )rs");
    static const Template opt_resource_tpl(R"rs( Option<&#path> )rs");
    static const Template array_tpl(R"rs( Vec<u8> )rs");
    static const Template opt_array_tpl(R"rs( Option<Vec<u8>> )rs");
    static const Template fd_tpl(R"rs( ::std::os::unix::io::BorrowedFd<'_> )rs");
    switch (arg.typ) {
        case Type::Int:
            return tokens::ident("i32");
        case Type::Uint:
            return tokens::ident("u32");
        case Type::Fixed:
            return tokens::ident("f64");
        case Type::String:
            return arg.allow_null ? opt_string_tpl({}) : string_tpl({});
        case Type::Object:
        case Type::NewId: {
            // Both kinds must name an interface, as the optional is read without a test. The
            // parameter is a reference, inside an `Option` when null is allowed, so the caller
            // keeps the object; `field_init` makes the copy that the event owns.
            TokenStream path = module.sibling(*arg.interface);
            return arg.allow_null ? opt_resource_tpl({{"path", std::move(path)}})
                                  : resource_tpl({{"path", std::move(path)}});
        }
        case Type::Array:
            return arg.allow_null ? opt_array_tpl({}) : array_tpl({});
        // The descriptor is borrowed: the caller still owns it after the call and stays in charge
        // of closing it.
        case Type::Fd:
            return fd_tpl({});
        case Type::Destructor:
            break;  // refused before generating
    }
    return {};
}

// The initializer of the Event field that carries one argument, bound to `name`.
void field_init(const Arg& arg, const TokenStream& name, TokenStream& out) {
    // The method takes the enum itself while the Event field holds a `WEnum`, so the value is
    // wrapped in `WEnum::Value`.
    static const Template enum_tpl(R"rs( #name: WEnum::Value(#name) )rs");
    static const Template clone_tpl(R"rs( #name: #name.clone() )rs");
    static const Template cloned_tpl(R"rs( #name: #name.cloned() )rs");
    if (arg.enum_) {
        return enum_tpl(out, {{"name", name}});
    }
    if (arg.typ == Type::Object || arg.typ == Type::NewId) {
        // A plain parameter `&T` is cloned to `T`. A nullable one is `Option<&T>`, where `cloned`
        // gives the `Option<T>` that the field holds; `clone` on that would copy just the
        // reference.
        return (arg.allow_null ? cloned_tpl : clone_tpl)(out, {{"name", name}});
    }
    // The name alone is Rust's shorthand for a field set from a variable of the same name, so the
    // parameter and the field must share one spelling.
    out.append(name);
}

// `variant`: the event's variant identifier.
void gen_event_method(const Message& event, const TokenStream& variant, Module& module,
                      TokenStream& out) {
    static const Template param_tpl(R"rs( #name: #ty )rs");
    // Both lists grow in one pass and so keep the protocol's argument order. An event with a uint
    // `serial` and an object `surface` gives the parameters `serial: u32, surface: &...` and the
    // fields `serial, surface: surface.clone()`.
    TokenStream params, fields;
    tokens::Text scratch;
    for (const Arg& arg : event.args) {
        const TokenStream name = tokens::ident(escaped_text(arg.name, scratch));
        TokenStream type = param_type(arg, module);
        separate(params);
        param_tpl(params, {{"name", name}, {"ty", std::move(type)}});
        separate(fields);
        field_init(arg, name, fields);
    }
    // The generated method drops the result of `send_event`, so an event sent after the handle can
    // no longer be upgraded is lost without an error to the caller. Code that needs to know calls
    // `send_event` itself.
    static const Template tpl(R"rs(
        #doc
        #[allow(clippy::too_many_arguments)]
        pub fn #method(&self, #params) {
            let _ = self.send_event(Event::#Variant { #fields });
        }
    )rs");
    TokenStream method = tokens::ident(escaped_text(event.name, scratch));
    tpl(out, {
                 {"doc", {}, doc_attr(event.description)},
                 {"method", std::move(method)},
                 {"params", std::move(params)},
                 {"Variant", variant},
                 {"fields", std::move(fields)},
             });
}

}  // namespace

// Pairs events with variants by index: `variants(false)` must give the event names in the order of
// `module.interface.events`.
void gen_methods(Module& module, TokenStream& out) {
    const std::vector<Message>& events = module.interface.events;
    for (std::size_t i = 0; i < events.size(); ++i) {
        gen_event_method(events[i], module.variants(false)[i], module, out);
    }
}

// wl_display gets no server module; `clashes` skips it under the same condition.
void generate_server_objects(const Protocol& protocol, TokenStream& out) {
    for (const Interface& interface : protocol.interfaces) {
        if (interface.name != "wl_display") {
            generate_objects_for(interface, out);
        }
    }
}

// Gathers the names and sections first, then expands one template for the whole module. The
// sections are callbacks that write in place when the template is expanded, so the large parts
// need no stream of their own. They capture `module` and `interface` by reference, and both must
// live until `tpl` has run.
void generate_objects_for(const Interface& interface, TokenStream& out) {
    TokenStream mod_name = module_ident(interface.name);
    TokenStream type_name = tokens::ident(snake_to_camel(interface.name));
    TokenStream const_name = descriptor_static_name(interface.name);
    const DocAttr module_doc = doc_attr(interface.description);
    // The sections are written straight into `out`.
    Module module(interface, Side::Server);
    // The lambda's own `out` hides the outer one: a section writes to the stream it is handed.
    const Section enums([&](TokenStream& out) { generate_enums_for(interface, out); });
    const Section constants(
        [&](TokenStream& out) { gen_msg_constants(interface.requests, interface.events, out); });
    // From here on the sections share the one `module`, so the enums, the parser, the writer and
    // the methods work from the same variants and paths.
    const Section request_enum([&](TokenStream& out) { gen_message_enum(module, true, out); });
    const Section event_enum([&](TokenStream& out) { gen_message_enum(module, false, out); });
    const Section parse([&](TokenStream& out) { parse_body(module, out); });
    const Section write([&](TokenStream& out) { gen_write_body(module, out); });
    const Section methods([&](TokenStream& out) { gen_methods(module, out); });

    // Equality, hashing and `Borrow<ObjectId>` all rest on `id` alone; Rust requires this
    // agreement so that a map keyed by the resource can be searched by its ObjectId. `from_id`
    // accepts a null id of any interface, and falls back to version 0 and no data when the lookups
    // fail. The type names in the `use` list also stand in `kModuleTypeNames`; a name added here
    // belongs there too, or a type made from a protocol name could take it.
    static const Template tpl(R"rs(
        #module_doc
        pub mod #mod_name {
            use std::sync::Arc;
            use std::os::unix::io::OwnedFd;
            use super::kestrow_server::{
                backend::{
                    smallvec, ObjectData, ObjectId, InvalidId, WeakHandle,
                    protocol::{WEnum, Argument, Message, Interface, same_interface}
                },
                Resource, Dispatch, DisplayHandle, DispatchError, ResourceData, New, Weak,
            };
            #enums
            #constants
            #request_enum
            #event_enum
            #type_doc
            #[derive(Debug, Clone)]
            pub struct #TypeName {
                id: ObjectId,
                version: u32,
                data: Option<Arc<dyn std::any::Any + Send + Sync + 'static>>,
                handle: WeakHandle,
            }
            impl std::cmp::PartialEq for #TypeName {
                #[inline]
                fn eq(&self, other: &#TypeName) -> bool {
                    self.id == other.id
                }
            }
            impl std::cmp::Eq for #TypeName {}
            impl PartialEq<Weak<#TypeName>> for #TypeName {
                #[inline]
                fn eq(&self, other: &Weak<#TypeName>) -> bool {
                    self.id == other.id()
                }
            }
            impl std::borrow::Borrow<ObjectId> for #TypeName {
                #[inline]
                fn borrow(&self) -> &ObjectId {
                    &self.id
                }
            }
            impl std::hash::Hash for #TypeName {
                #[inline]
                fn hash<H: std::hash::Hasher>(&self, state: &mut H) {
                    self.id.hash(state)
                }
            }
            impl super::kestrow_server::Resource for #TypeName {
                type Request = Request;
                type Event<'event> = Event<'event>;
                #[inline]
                fn interface() -> &'static Interface {
                    &super::#CONST_NAME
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
                fn data<U: 'static>(&self) -> Option<&U> {
                    self.data.as_ref().and_then(|arc| (&**arc).downcast_ref::<ResourceData<Self, U>>()).map(|data| &data.udata)
                }
                #[inline]
                fn object_data(&self) -> Option<&Arc<dyn std::any::Any + Send + Sync>> {
                    self.data.as_ref()
                }
                fn handle(&self) -> &WeakHandle {
                    &self.handle
                }
                #[inline]
                fn from_id(conn: &DisplayHandle, id: ObjectId) -> Result<Self, InvalidId> {
                    if !same_interface(id.interface(), Self::interface()) && !id.is_null() {
                        return Err(InvalidId)
                    }
                    let version = conn.object_info(id.clone()).map(|info| info.version).unwrap_or(0);
                    let data = conn.get_object_data(id.clone()).ok();
                    Ok(#TypeName { id, data, version, handle: conn.backend_handle().downgrade() })
                }
                fn send_event(&self, evt: Self::Event<'_>) -> Result<(), InvalidId> {
                    let handle = DisplayHandle::from(self.handle.upgrade().ok_or(InvalidId)?);
                    handle.send_event(self, evt)
                }
                fn parse_request(conn: &DisplayHandle, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Request), DispatchError> {
                    #parse_body
                }
                fn write_event<'a>(&self, conn: &DisplayHandle, msg: Self::Event<'a>) -> Result<Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>, InvalidId> {
                    #write_body
                }
                fn __set_object_data(&mut self, odata: std::sync::Arc<dyn std::any::Any + Send + Sync + 'static>) {
                    self.data = Some(odata);
                }
            }
            impl #TypeName {
                #methods
            }
        }
    )rs");
    // The note links to the `Request` enum only when the interface has requests to read about.
    const std::string_view type_note = interface.requests.empty()
                                           ? "This interface has no requests."
                                           : "See also the [Request] enum for this interface.";
    // Entries with three members pass a writer in the last one and leave the ready tokens in the
    // middle empty; the others pass finished tokens. The names here must match the `#`
    // placeholders of the template.
    tpl(out, {
                 {"module_doc", {}, module_doc},
                 {"mod_name", mod_name},
                 {"enums", {}, enums},
                 {"constants", {}, constants},
                 {"request_enum", {}, request_enum},
                 {"event_enum", {}, event_enum},
                 {"type_doc", {}, object_type_doc(interface, type_note)},
                 {"TypeName", type_name},
                 {"CONST_NAME", const_name},
                 {"parse_body", {}, parse},
                 {"write_body", {}, write},
                 {"methods", {}, methods},
             });
}

TokenStream generate_server_objects(const Protocol& protocol) {
    TokenStream out;
    generate_server_objects(protocol, out);
    return out;
}

TokenStream generate_objects_for(const Interface& interface) {
    TokenStream out;
    generate_objects_for(interface, out);
    return out;
}

}  // namespace kestrow::server_gen
