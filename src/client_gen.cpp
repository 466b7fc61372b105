// A client module: its template, filled with the shared pieces and the request methods.
#include "client_gen.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "error.hpp"
#include "lib.hpp"
#include "reserved.hpp"
#include "tokens/template.hpp"
#include "util.hpp"

namespace kestrow::client_gen {

namespace {

using tokens::ident;
using tokens::Template;
using tokens::TokenStream;

// The method parameter of a request argument bound to `name`, added to `params`; nothing
// for the new_id of a typed constructor, which the runtime creates.
void param(const Arg& arg, const TokenStream& name, Module& module, TokenStream& params) {
    // Function-local statics: each template is built once, on the first call that reaches it, and
    // reused for every later argument. The `#name` and `#type` holes are filled per call, while
    // `version`, `vec_u8` and `fd` have no holes and are expanded with an empty list.
    static const Template version(R"rs( version: u32 )rs");
    static const Template typed(R"rs( #name: #type )rs");
    static const Template object(R"rs( #name: &#type )rs");
    static const Template nullable_object(R"rs( #name: Option<&#type> )rs");
    static const Template optional(R"rs( #name: Option<#type> )rs");
    static const Template vec_u8(R"rs( Vec<u8> )rs");
    static const Template fd(R"rs( ::std::os::unix::io::BorrowedFd<'_> )rs");

    // Puts the separator in before the parameter, not after it, so the list never ends in a comma.
    // The plain form can then close its parenthesis straight after the list, and the constructor
    // forms add their own comma.
    auto add = [&](const Template& tpl, TokenStream type) {
        separate(params);
        tpl(params, {{"name", name}, {"type", std::move(type)}});
    };
    // Tested ahead of the enum and the type switch because a new_id never becomes a parameter
    // under its own name. Without an interface the method is generic over `I`, and the caller has
    // to say which version to create. The parameter is literally called `version` because the
    // tuple `(I::interface(), version)` written by `field` reads it by that name.
    if (arg.typ == Type::NewId) {
        if (!arg.interface) {
            separate(params);
            version(params, {});
        }
        return;
    }
    // An enum takes precedence over the wire type, so an int or uint argument that refers to an
    // enum is typed as that enum and not as `i32` or `u32`. The caller passes the plain enum
    // value; `field` wraps it in `WEnum::Value`.
    if (arg.enum_) {
        return add(typed, dotted_to_relname(*arg.enum_));
    }
    // Only strings and arrays use this choice: a nullable string becomes `Option<String>`, a
    // required one `String`. Numbers and descriptors ignore `allow_null`, and objects have their
    // own pair of templates because they are passed by reference.
    const Template& maybe_null = arg.allow_null ? optional : typed;
    switch (arg.typ) {
        case Type::Int:
            return add(typed, ident("i32"));
        case Type::Uint:
            return add(typed, ident("u32"));
        case Type::Fixed:
            return add(typed, ident("f64"));
        case Type::String:
            return add(maybe_null, ident("String"));
        case Type::Object:
            // Objects are borrowed: `&T`, or `Option<&T>` when null is allowed. The dereference
            // requires that every object argument arriving here names its interface.
            return add(arg.allow_null ? nullable_object : object, module.sibling(*arg.interface));
        case Type::Array:
            return add(maybe_null, vec_u8({}));
        case Type::Fd:
            return add(typed, fd({}));
        case Type::NewId:       // handled above
        case Type::Destructor:  // refused before generating
            break;
    }
}

// The initializer of the request field that an argument bound to `name` fills, if it has
// one, added to `fields`.
void field(const Arg& arg, const TokenStream& name, TokenStream& fields) {
    // These initializers must agree with the parameter types chosen in `param`, since both use the
    // same name. `cloned` turns an `Option<&T>` parameter into the `Option<T>` that the request
    // holds, and `clone` turns `&T` into `T`.
    static const Template wenum(R"rs( #name: WEnum::Value(#name) )rs");
    static const Template descriptor(R"rs( #name: (I::interface(), version) )rs");
    static const Template cloned(R"rs( #name: #name.cloned() )rs");
    static const Template clone(R"rs( #name: #name.clone() )rs");
    // Mirrors `param`, which adds nothing for a typed new_id. Returning before `separate` matters:
    // a separator with no initializer after it would leave a stray comma in the list.
    if (arg.typ == Type::NewId && arg.interface && !arg.enum_) {
        return;
    }
    separate(fields);
    if (arg.enum_) {
        wenum(fields, {{"name", name}});
    } else if (arg.typ == Type::NewId) {
        descriptor(fields, {{"name", name}});
    } else if (arg.typ == Type::Object) {
        (arg.allow_null ? cloned : clone)(fields, {{"name", name}});
    } else {
        // The bare name is Rust's field shorthand, so `x` stands for `x: x`. It works because the
        // parameter and the request field are both named from the same escaped identifier.
        fields.append(name);
    }
}

// `variant`: the request's variant identifier.
void gen_method(const Message& request, const TokenStream& variant, Module& module,
                TokenStream& out) {
    // For requests that create nothing. The generated method has no way to report failure: it
    // returns quietly when the backend is gone, and discards the result of sending.
    static const Template plain_tpl(R"rs(
        #doc
        #[allow(clippy::too_many_arguments)]
        pub fn #method(&self, #params) {
            let backend = match self.backend.upgrade() {
                Some(b) => b,
                None => return,
            };
            let conn = Connection::from_backend(backend);
            let _ = conn.send_request(self, Request::#Variant { #fields }, None);
        }
    )rs");
    // For a new_id whose interface is known, so the return type is fixed. There is no comma
    // between `#params` and `qh` here; the code below must supply it. When sending fails, the
    // generated method still returns an object, an inert proxy with a null id.
    static const Template typed_tpl(R"rs(
        #doc
        #[allow(clippy::too_many_arguments)]
        pub fn #method<U: Send + Sync + 'static, D: Dispatch<#IType, U> + 'static>(&self, #params qh: &QueueHandle<D>, udata: U) -> #IType {
            self.send_constructor(
                Request::#Variant { #fields },
                qh.make_data::<#IType, U>(udata),
            ).unwrap_or_else(|_| Proxy::inert(self.backend.clone()))
        }
    )rs");
    // For a new_id without an interface: the caller picks the type through `I`. That type
    // parameter has to keep its name, because the initializer from `field` calls `I::interface()`.
    static const Template generic_tpl(R"rs(
        #doc
        #[allow(clippy::too_many_arguments)]
        pub fn #method<I: Proxy + 'static, U: Send + Sync + 'static, D: Dispatch<I, U> + 'static>(&self, #params qh: &QueueHandle<D>, udata: U) -> I {
            self.send_constructor(
                Request::#Variant { #fields },
                qh.make_data::<I, U>(udata),
            ).unwrap_or_else(|_| Proxy::inert(self.backend.clone()))
        }
    )rs");

    TokenStream params, fields;
    tokens::Text scratch;
    // Builds both lists in a single walk, in argument order. For a typed new_id `id` followed by
    // an int `x`, the parameters become `x: i32` and the fields `x`; `id` appears in neither.
    for (const Arg& arg : request.args) {
        // The same scratch buffer is lent to each escaping call, so the text is made into an
        // identifier at once, before the next call can reuse the buffer.
        const TokenStream name = ident(escaped_text(arg.name, scratch));
        param(arg, name, module, params);
        field(arg, name, fields);
    }
    // The first new_id argument picks the form.
    const Arg* created = first_new_id(request);
    const DocAttr doc = doc_attr(request.description);
    TokenStream method = ident(escaped_text(request.name, scratch));
    if (!created) {
        return plain_tpl(out, {{"doc", {}, doc},
                               {"method", std::move(method)},
                               {"params", std::move(params)},
                               {"Variant", variant},
                               {"fields", std::move(fields)}});
    }
    // The constructor forms end the parameters with a comma: `qh` follows them.
    if (!params.empty()) {
        // With `x: i32` this gives `&self, x: i32, qh: ...`. When a typed new_id is the only
        // argument the list is empty, and a comma here would yield `&self, , qh`, which Rust
        // rejects.
        params.punct(',');
    }
    if (created->interface) {
        return typed_tpl(out, {{"doc", {}, doc},
                               {"method", std::move(method)},
                               {"IType", module.sibling(*created->interface)},
                               {"params", std::move(params)},
                               {"Variant", variant},
                               {"fields", std::move(fields)}});
    }
    generic_tpl(out, {{"doc", {}, doc},
                      {"method", std::move(method)},
                      {"params", std::move(params)},
                      {"Variant", variant},
                      {"fields", std::move(fields)}});
}

}  // namespace

void gen_methods(Module& module, TokenStream& out) {
    const std::vector<Message>& requests = module.interface.requests;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Variant identifiers are matched to requests by position, so `variants(true)` must keep
        // the order of `interface.requests`.
        gen_method(requests[i], module.variants(true)[i], module, out);
    }
}

void generate_client_objects(const Protocol& protocol, TokenStream& out) {
    for (const Interface& interface : protocol.interfaces) {
        generate_objects_for(interface, out);
    }
}

// Appends one Rust module for the interface. Its parent must provide `kestrow_client` and the
// interface's descriptor static, since the generated code reaches both through `super`.
void generate_objects_for(const Interface& interface, TokenStream& out) {
    // In the generated type, equality, hashing and `Borrow<ObjectId>` all go by `id` alone; they
    // have to stay in step, or looking up a proxy in a hash map by its `ObjectId` would fail.
    // `from_id` rejects an id of another interface but lets a null id through, and falls back to
    // version 0 when the connection has no information on the object.
    static const Template tpl(R"rs(
        #module_doc
        pub mod #mod_name {
            use std::sync::Arc;
            use std::os::unix::io::OwnedFd;
            use super::kestrow_client::{
                backend::{
                    Backend, WeakBackend, smallvec, ObjectData, ObjectId, InvalidId,
                    protocol::{WEnum, Argument, Message, Interface, same_interface}
                },
                QueueProxyData, Proxy, Connection, Dispatch, QueueHandle, DispatchError, Weak,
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
                data: Option<Arc<dyn ObjectData>>,
                backend: WeakBackend,
            }
            impl std::cmp::PartialEq for #TypeName {
                fn eq(&self, other: &#TypeName) -> bool {
                    self.id == other.id
                }
            }
            impl std::cmp::Eq for #TypeName {}
            impl PartialEq<Weak<#TypeName>> for #TypeName {
                fn eq(&self, other: &Weak<#TypeName>) -> bool {
                    self.id == other.id()
                }
            }
            impl std::borrow::Borrow<ObjectId> for #TypeName {
                fn borrow(&self) -> &ObjectId {
                    &self.id
                }
            }
            impl std::hash::Hash for #TypeName {
                fn hash<H: std::hash::Hasher>(&self, state: &mut H) {
                    self.id.hash(state)
                }
            }
            impl super::kestrow_client::Proxy for #TypeName {
                type Request<'request> = Request<'request>;
                type Event = Event;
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
                    Ok(#TypeName { id, data, version, backend })
                }
                #[inline]
                fn inert(backend: WeakBackend) -> Self {
                    #TypeName { id: ObjectId::null(), data: None, version: 0, backend }
                }
                fn parse_event(conn: &Connection, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Event), DispatchError> {
                    #parse_body
                }
                fn write_request<'a>(&self, conn: &Connection, msg: Self::Request<'a>) -> Result<(Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>, Option<(&'static Interface, u32)>), InvalidId> {
                    #write_body
                }
            }
            impl #TypeName {
                #methods
            }
        }
    )rs");
    TokenStream mod_name = module_ident(interface.name);
    TokenStream type_name = ident(snake_to_camel(interface.name));
    TokenStream const_name = descriptor_static_name(interface.name);
    const DocAttr module_doc = doc_attr(interface.description);
    // The sections are written straight into `out`.
    Module module(interface, Side::Client);
    // A section holds a callback that writes its part when the template is expanded. The lambdas
    // capture `interface` and `module` by reference, so the expansion has to happen before this
    // function returns. Their `out` parameter hides the outer one.
    const Section enums([&](TokenStream& out) { generate_enums_for(interface, out); });
    const Section constants(
        [&](TokenStream& out) { gen_msg_constants(interface.requests, interface.events, out); });
    // The flag selects the direction: true for requests, false for events. Both enums are
    // generated even when the interface has no messages of that kind, because the `Proxy`
    // implementation names both.
    const Section request_enum([&](TokenStream& out) { gen_message_enum(module, true, out); });
    const Section event_enum([&](TokenStream& out) { gen_message_enum(module, false, out); });
    // On the client side events are parsed and requests are written, so this body goes into
    // `parse_event` and the next one into `write_request`.
    const Section parse_body([&](TokenStream& out) { gen_parse_body(module, out); });
    const Section write_body([&](TokenStream& out) { gen_write_body(module, out); });
    const Section methods([&](TokenStream& out) { gen_methods(module, out); });
    // Ready token streams go in the second slot of an entry; sections and documentation leave it
    // empty and use the third. Every hole in the template has its entry here, so a new `#name`
    // above needs one too.
    tpl(out, {{"module_doc", {}, module_doc},
              {"mod_name", mod_name},
              {"enums", {}, enums},
              {"constants", {}, constants},
              {"request_enum", {}, request_enum},
              {"event_enum", {}, event_enum},
              {"type_doc",
               {},
               object_type_doc(interface, interface.events.empty()
                                              ? "This interface has no events."
                                              : "See also the [Event] enum for this interface.")},
              {"TypeName", type_name},
              {"CONST_NAME", const_name},
              {"parse_body", {}, parse_body},
              {"write_body", {}, write_body},
              {"methods", {}, methods}});
}

// Starts from an empty stream, so the result holds this protocol's modules alone, whereas the
// overload with `out` adds to what the stream already contains.
TokenStream generate_client_objects(const Protocol& protocol) {
    TokenStream out;
    generate_client_objects(protocol, out);
    return out;
}

TokenStream generate_objects_for(const Interface& interface) {
    TokenStream out;
    generate_objects_for(interface, out);
    return out;
}

}  // namespace kestrow::client_gen
