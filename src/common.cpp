// The shared pieces of the modules, each writing straight into the module's stream.
#include "common.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "error.hpp"
#include "reserved.hpp"
#include "tokens/lexical.hpp"
#include "tokens/template.hpp"
#include "util.hpp"

namespace kestrow {

namespace {

using tokens::ident;
using tokens::Template;
using tokens::TokenStream;

// Non-ASCII code points of the Unicode categories Nd, Nl and No, as closed ranges.
// clang-format off
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 133> kNumericRanges = {{
    {0xB2, 0xB3}, {0xB9, 0xB9}, {0xBC, 0xBE}, {0x660, 0x669}, {0x6F0, 0x6F9}, {0x7C0, 0x7C9},
    {0x966, 0x96F}, {0x9E6, 0x9EF}, {0x9F4, 0x9F9}, {0xA66, 0xA6F}, {0xAE6, 0xAEF}, {0xB66, 0xB6F},
    {0xB72, 0xB77}, {0xBE6, 0xBF2}, {0xC66, 0xC6F}, {0xC78, 0xC7E}, {0xCE6, 0xCEF}, {0xD58, 0xD5E},
    {0xD66, 0xD78}, {0xDE6, 0xDEF}, {0xE50, 0xE59}, {0xED0, 0xED9}, {0xF20, 0xF33},
    {0x1040, 0x1049}, {0x1090, 0x1099}, {0x1369, 0x137C}, {0x16EE, 0x16F0}, {0x17E0, 0x17E9},
    {0x17F0, 0x17F9}, {0x1810, 0x1819}, {0x1946, 0x194F}, {0x19D0, 0x19DA}, {0x1A80, 0x1A89},
    {0x1A90, 0x1A99}, {0x1B50, 0x1B59}, {0x1BB0, 0x1BB9}, {0x1C40, 0x1C49}, {0x1C50, 0x1C59},
    {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089}, {0x2150, 0x2182}, {0x2185, 0x2189},
    {0x2460, 0x249B}, {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x2CFD, 0x2CFD}, {0x3007, 0x3007},
    {0x3021, 0x3029}, {0x3038, 0x303A}, {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F},
    {0x3251, 0x325F}, {0x3280, 0x3289}, {0x32B1, 0x32BF}, {0xA620, 0xA629}, {0xA6E6, 0xA6EF},
    {0xA830, 0xA835}, {0xA8D0, 0xA8D9}, {0xA900, 0xA909}, {0xA9D0, 0xA9D9}, {0xA9F0, 0xA9F9},
    {0xAA50, 0xAA59}, {0xABF0, 0xABF9}, {0xFF10, 0xFF19}, {0x10107, 0x10133}, {0x10140, 0x10178},
    {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10341, 0x10341},
    {0x1034A, 0x1034A}, {0x103D1, 0x103D5}, {0x104A0, 0x104A9}, {0x10858, 0x1085F},
    {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B},
    {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48},
    {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F},
    {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10D30, 0x10D39},
    {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26}, {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB},
    {0x11052, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9},
    {0x111E1, 0x111F4}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9},
    {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x1173B}, {0x118E0, 0x118F2},
    {0x11950, 0x11959}, {0x11C50, 0x11C6C}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9},
    {0x11FC0, 0x11FD4}, {0x12400, 0x1246E}, {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9},
    {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3},
    {0x1D360, 0x1D378}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9},
    {0x1E8C7, 0x1E8CF}, {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF},
    {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C},
    {0x1FBF0, 0x1FBF9},
}};
// clang-format on

}  // namespace

// Meant to be called just before an element is appended: the comma goes in only when the list
// already holds something, so the first element gets none. An element that writes no tokens after
// this call would leave a stray comma behind.
void separate(TokenStream& list) {
    if (!list.empty()) {
        list.punct(',');
    }
}

// Makes the variant identifiers once for both directions, in the order of the protocol's messages.
// Index i in either list therefore belongs to message i, which is also its opcode, and the enum,
// parsing and writing code all rely on that match.
Module::Module(const Interface& interface, Side side) : interface(interface), side(side) {
    for (const bool requests : {true, false}) {
        std::vector<TokenStream>& variants = requests ? request_variants_ : event_variants_;
        const std::vector<Message>& messages = requests ? interface.requests : interface.events;
        variants.reserve(messages.size());
        for (const Message& message : messages) {
            variants.push_back(tokens::ident(snake_to_camel(message.name)));
        }
    }
}

// Looks the interface up in the types made so far and makes a missing one on first use, so each
// name has one entry at most. The result is returned by value, so a later call that grows
// `siblings_` cannot invalidate what a caller holds.
TokenStream Module::sibling(std::string_view iface) {
    for (const auto& [name, type] : siblings_) {
        if (name == iface) {
            return type;
        }
    }
    siblings_.emplace_back(iface, sibling_type(iface));
    return siblings_.back().second;
}

// Judges only the first code point. ASCII is settled by the direct digit test, as the table holds
// nothing below 0x80.
bool starts_numeric(std::string_view text) {
    std::size_t length = 0;
    char32_t c = tokens::decode_utf8(text, 0, length);
    if (c < 0x80) {
        return c >= '0' && c <= '9';
    }
    // The table has to stay sorted and free of overlaps. The search finds the first range that
    // starts after `c`, so only the range before it can contain `c`. For 0x665 it stops at 0x6F0,
    // and the previous range 0x660 to 0x669 contains the value. For 0x100 it stops at 0x660, and
    // the previous range ends at 0xBE, so the answer is false. For 0x80 there is no previous range
    // at all.
    auto it = std::upper_bound(kNumericRanges.begin(), kNumericRanges.end(), c,
                               [](char32_t v, const auto& range) { return v < range.first; });
    return it != kNumericRanges.begin() && c <= std::prev(it)->second;
}

namespace {

// An argument's name as variable and field (made in `scratch` when it is escaped).
std::string_view binding_text(const Arg& arg, tokens::Text& scratch) {
    // The view can point into `arg.name` or into `scratch`, so both must outlive it, and reusing
    // `scratch` for another name ends its use.
    return escaped_text(arg.name, scratch);
}

TokenStream runtime_object_id(Side side) {
    static const Template tpl(R"rs( super::#runtime::ObjectId )rs");
    return tpl({{"runtime", ident(side == Side::Client ? "kestrow_client" : "kestrow_server")}});
}

TokenStream option_of(TokenStream type) {
    static const Template tpl(R"rs( Option<#type> )rs");
    return tpl({{"type", std::move(type)}});
}

// The literals `0«suffix»` to `63«suffix»`, made once like a template's text: the opcodes
// and versions that the generated code writes are nearly all among them.
using SmallLiterals = std::array<TokenStream, 64>;

// The index equals the literal's value, so callers can use an opcode or a version directly as the
// index.
SmallLiterals small_literals(std::string_view suffix) {
    SmallLiterals literals;
    for (std::size_t i = 0; i < literals.size(); ++i) {
        literals[i] = tokens::int_suffixed(i, suffix);
    }
    return literals;
}

// The opcode of the message at `position`, as every generated match writes it (each
// message's four times: constant, enum, decoding, encoding).
TokenStream opcode_lit(std::size_t position) {
    // The position in the message list is the opcode itself: position 3 takes `3u16` from the
    // table, while position 64 is past its end and gets a literal made on the spot.
    static const SmallLiterals kSmall = small_literals("u16");
    return position < kSmall.size() ? kSmall[position] : tokens::int_suffixed(position, "u16");
}

// The trait of the side's object type.
TokenStream object_trait(Side side) {
    return ident(side == Side::Client ? "Proxy" : "Resource");
}

// ---- enums ----

TokenStream entry_variant(const Entry& entry) {
    // A Rust identifier cannot begin with a digit, so an entry with a name such as `90` gets an
    // underscore in front. The test looks at the entry's raw name, not at the converted one.
    return ident(starts_numeric(entry.name) ? "_" + snake_to_camel(entry.name)
                                            : snake_to_camel(entry.name));
}

// Writes a Rust enum with its conversions to and from `u32`. A value that no entry declares gives
// `Err(())`. The entries' values must differ from each other, since Rust rejects an enum with two
// equal discriminants.
void gen_plain_enum(const Enum& e, TokenStream& out) {
    static const Template variant_tpl(R"rs( #doc #Variant = #value, )rs");
    static const Template arm_tpl(R"rs( #value => Ok(#Name::#Variant), )rs");
    static const Template tpl(R"rs(
        #doc
        #[repr(u32)]
        #[derive(Copy, Clone, Debug, PartialEq, Eq, PartialOrd, Ord, Hash)]
        #[non_exhaustive]
        pub enum #Name {
            #variants
        }
        impl std::convert::TryFrom<u32> for #Name {
            type Error = ();
            fn try_from(val: u32) -> Result<#Name, ()> {
                match val {
                    #arms
                    _ => Err(())
                }
            }
        }
        impl std::convert::From<#Name> for u32 {
            fn from(val: #Name) -> u32 {
                val as u32
            }
        }
    )rs");
    const TokenStream name = ident(snake_to_camel(e.name));
    TokenStream variants, arms;
    for (const Entry& entry : e.entries) {
        TokenStream variant = entry_variant(entry);
        // Without a suffix, the same literal serves as a discriminant under `repr(u32)` and as a
        // pattern against the `u32` being converted.
        TokenStream value = tokens::int_unsuffixed(entry.value);
        // The match arm is written first because it copies `variant` and `value`; the variant's
        // own line then moves them away, so the two calls cannot be swapped as they stand.
        arm_tpl(arms, {{"value", value}, {"Name", name}, {"Variant", variant}});
        variant_tpl(variants, {{"doc", {}, doc_attr(entry.description, entry.summary)},
                               {"Variant", std::move(variant)},
                               {"value", std::move(value)}});
    }
    tpl(out, {{"doc", {}, doc_attr(e.description)},
              {"Name", name},
              {"variants", std::move(variants)},
              {"arms", std::move(arms)}});
}

// Writes a bitflags struct instead of an enum, because a received value may combine several
// entries. `from_bits` accepts only bits that some flag declares: with flags 1 and 2, the value 3
// converts and 4 gives `Err(())`.
void gen_bitfield_enum(const Enum& e, TokenStream& out) {
    static const Template flag_tpl(R"rs( #doc const #Variant = #value; )rs");
    static const Template tpl(R"rs(
        bitflags::bitflags! {
            #doc
            #[derive(Clone, Copy, Debug, Eq, Hash, PartialEq)]
            pub struct #Name: u32 {
                #flags
            }
        }
        impl std::convert::TryFrom<u32> for #Name {
            type Error = ();
            fn try_from(val: u32) -> Result<#Name, ()> {
                #Name::from_bits(val).ok_or(())
            }
        }
        impl std::convert::From<#Name> for u32 {
            fn from(val: #Name) -> u32 {
                val.bits()
            }
        }
    )rs");
    TokenStream flags;
    for (const Entry& entry : e.entries) {
        flag_tpl(flags, {{"doc", {}, doc_attr(entry.description, entry.summary)},
                         {"Variant", entry_variant(entry)},
                         {"value", tokens::int_unsuffixed(entry.value)}});
    }
    tpl(out, {{"doc", {}, doc_attr(e.description)},
              {"Name", ident(snake_to_camel(e.name))},
              {"flags", std::move(flags)}});
}

// ---- constants ----

// `tpl` is the constants template of the messages' kind.
void gen_constants_of(const std::vector<Message>& messages, std::string_view prefix,
                      const Template& tpl, TokenStream& out) {
    tokens::Text since, opcode;  // «PREFIX»_«MESSAGE»_SINCE and _OPCODE
    // The index is the opcode, so reordering the messages would change the wire numbers. `assign`
    // starts the name afresh for each message while the two buffers are reused.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        since.assign(prefix);
        since += '_';
        append_ascii_upper(messages[i].name, since);
        // The shared stem has to be copied before `_SINCE` is added. With the prefix `REQ` and a
        // message `create_pool`, the stem is `REQ_CREATE_POOL`, giving `REQ_CREATE_POOL_SINCE` and
        // `REQ_CREATE_POOL_OPCODE`.
        opcode = since;
        since += "_SINCE";
        opcode += "_OPCODE";
        tpl(out, {{"SINCE", ident(since)},
                  {"since", version_lit(messages[i].since)},
                  {"OPCODE", ident(opcode)},
                  {"opcode", opcode_lit(i)}});
    }
}

// ---- message enums ----

// The type of an argument's field in a message enum, or nothing when the argument has
// no field (a client request's new_id of a named interface: the runtime makes it).
std::optional<TokenStream> field_type(const Arg& arg, Module& module, bool receiver) {
    // A sent descriptor is only borrowed, so the sender keeps ownership; a received one becomes an
    // `OwnedFd` that the message owns. This borrow is what uses the lifetime `'a` of the sent
    // enums.
    static const Template fd_sent(R"rs( std::os::unix::io::BorrowedFd<'a> )rs");
    static const Template wenum(R"rs( WEnum<#path> )rs");
    static const Template new_wrapped(R"rs( New<#type> )rs");
    // The sending client has no object id yet, so it names the interface and version it wants. The
    // other untyped cases carry the interface name, the version and the id.
    static const Template descriptor_pair(R"rs( (&'static Interface, u32) )rs");
    static const Template untyped_triple(R"rs( (String, u32, #object_id) )rs");
    static const Template vec_u8(R"rs( Vec<u8> )rs");

    const Side side = module.side;
    const bool client_sending = side == Side::Client && !receiver;
    TokenStream type;
    // An enum reference outranks the wire type: an int and a uint argument with an enum both
    // become a `WEnum`. `parse_arg` checks in the same order, and the two must agree.
    if (arg.enum_) {
        type = wenum({{"path", dotted_to_relname(*arg.enum_)}});
    } else {
        switch (arg.typ) {
            case Type::Int:
                type = ident("i32");
                break;
            case Type::Uint:
                type = ident("u32");
                break;
            case Type::Fixed:
                type = ident("f64");
                break;
            case Type::String:
                type = ident("String");
                break;
            case Type::Object:
                // Without a named interface there is no generated type to use, so the field holds
                // the runtime's bare object id.
                type = arg.interface ? module.sibling(*arg.interface) : runtime_object_id(side);
                break;
            case Type::NewId:
                // A new_id of a named interface has three outcomes. A client sending it has no
                // field, a server receiving it gets the type wrapped in `New`, and the remaining
                // cases, a client receiving or a server sending, use the plain object type.
                if (arg.interface) {
                    if (client_sending) {
                        return std::nullopt;
                    }
                    type = module.sibling(*arg.interface);
                    if (side == Side::Server && receiver) {
                        type = new_wrapped({{"type", std::move(type)}});
                    }
                } else if (client_sending) {
                    type = descriptor_pair({});
                } else {
                    type = untyped_triple({{"object_id", runtime_object_id(side)}});
                }
                break;
            case Type::Array:
                type = vec_u8({});
                break;
            case Type::Fd:
                type = receiver ? ident("OwnedFd") : fd_sent({});
                break;
            case Type::Destructor:
                break;  // refused before generating
        }
    }
    // The `Option` goes on last, outside any `New`, so a nullable new_id received by a server is
    // `Option<New<T>>`. `parse_arg` builds its value in the same nesting.
    return arg.allow_null ? option_of(std::move(type)) : std::move(type);
}

// The doc of a message's variant: its description (the body trimmed), then the notes on a
// destructor and on the version that brought the message, written into `notes`, as a
// paragraph of their own. Without a description the notes stand alone, even when there
// are none (an empty doc).
DocAttr message_doc(const Message& message, bool receiver, tokens::Text& notes) {
    // Both notes can apply. For a received destructor with `since` 3, the text is the destructor
    // sentence, a line break, and then "Only available since version 3 of the interface". Version
    // 1 gets no note, as such a message is there from the start.
    if (message.typ == Type::Destructor) {
        notes += "This is a destructor, once ";
        notes += receiver ? "received" : "sent";
        notes += " this object cannot be used any longer.";
    }
    if (message.since > 1) {
        if (!notes.empty()) {
            notes += '\n';
        }
        notes += "Only available since version ";
        notes += std::to_string(message.since);
        notes += " of the interface";
    }
    if (!message.description) {
        return DocAttr({notes});
    }
    const std::string_view summary = message.description->summary;
    const std::string_view body = trim_white_space(message.description->body);
    // Empty notes are left out here, so that a described message does not end in an empty
    // paragraph.
    return notes.empty() ? DocAttr({summary, body}) : DocAttr({summary, body, notes});
}

// `variant` is the message's variant identifier.
void gen_variant(const Message& message, const TokenStream& variant, Module& module, bool receiver,
                 TokenStream& out) {
    static const Template unit_tpl(R"rs( #doc #Variant, )rs");
    static const Template struct_tpl(R"rs( #doc #Variant { #fields }, )rs");
    static const Template field_tpl(R"rs( #doc #name: #type, )rs");
    tokens::Text notes;
    const DocAttr doc = message_doc(message, receiver, notes);
    // The choice depends on the arguments, not on the fields that result. A client request whose
    // only argument is a new_id of a named interface still becomes a struct variant, with empty
    // braces. `gen_message_enum` makes the same test for its opcode arms.
    if (message.args.empty()) {
        unit_tpl(out, {{"doc", {}, doc}, {"Variant", variant}});
        return;
    }
    const Section fields([&](TokenStream& out) {
        tokens::Text scratch;
        for (const Arg& arg : message.args) {
            // An argument without a type is skipped altogether. `write_arg` has to leave out the
            // same argument when it lists the bindings, or the generated pattern would name a
            // field that does not exist.
            std::optional<TokenStream> type = field_type(arg, module, receiver);
            if (type) {
                field_tpl(out, {{"doc", {}, doc_attr(arg.description, arg.summary)},
                                {"name", ident(binding_text(arg, scratch))},
                                {"type", std::move(*type)}});
            }
        }
    });
    struct_tpl(out, {{"doc", {}, doc}, {"Variant", variant}, {"fields", {}, fields}});
}

// ---- parsing ----

TokenStream bad_message() {
    // The expression reads `msg` and `Self`, so it fits only inside a generated function that has
    // both in scope. It moves `msg.sender_id`, which must therefore not have been consumed
    // earlier.
    static const Template tpl(R"rs(
        DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode }
    )rs");
    return tpl({});
}

// The object of interface `iface` that the id bound to `a` names; a refused id ends
// the whole function with BadMessage.
TokenStream object_lookup(std::string_view iface, tokens::Identifier a, Module& module) {
    // The surrounding generated function must provide `conn`. The id is cloned because `from_id`
    // takes it by value while `a` is only a binding of the enclosing pattern.
    static const Template tpl(R"rs(
        match <#type as #Trait>::from_id(conn, #a.clone()) {
            Ok(p) => p,
            Err(_) => return Err(#bad_message),
        }
    )rs");
    return tpl({{"type", module.sibling(iface)},
                {"Trait", object_trait(module.side)},
                {"a", std::move(a)},
                {"bad_message", bad_message()}});
}

// `None` for a null id, the value otherwise.
TokenStream unless_null(tokens::Identifier a, TokenStream value) {
    // The value sits in the else branch, so it is evaluated only for a real id. A null id
    // therefore never reaches the lookup of `object_lookup` and cannot turn into a BadMessage.
    static const Template tpl(R"rs( if #a.is_null() { None } else { Some(#value) } )rs");
    return tpl({{"a", std::move(a)}, {"value", std::move(value)}});
}

// Where a received argument is written: its patterns (one per wire argument taken) and its
// field initializer, each list separated by commas.
struct ParsedArgs {
    // Patterns and `next()` calls must be equal in number, as they form the two sides of one `if
    // let`. Field initializers can be fewer: an untyped new_id adds three patterns, three calls
    // and one field.
    TokenStream patterns;
    TokenStream nexts;  // `arg_iter.next()` once per pattern
    TokenStream fields;
};

// `wanted`, or `wanted` followed by as few underscores as make a name not in `taken`;
// the name returned is added to `taken`.
std::string free_binding(std::string wanted, std::set<std::string>& taken) {
    // If `id_version` is taken, the result is `id_version_`; if that is taken too, another
    // underscore follows. The set is finite, so the loop ends.
    while (taken.count(wanted) != 0) {
        wanted += '_';
    }
    taken.insert(wanted);
    return wanted;
}

// Writes one argument's patterns and field initializer. `taken` holds the names bound in
// the message's arm: every argument's and the extra ones chosen so far; it is only kept
// for messages with an untyped new_id, whose extra bindings are chosen outside it and added.
void parse_arg(const Arg& arg, Module& module, std::set<std::string>& taken, ParsedArgs& out) {
    static const Template pattern_tpl(R"rs( Some(Argument::#Kind(#a)) )rs");
    static const Template init_tpl(R"rs( #a: #value )rs");
    // The enum conversion starts from `u32`, while an int argument is signed, hence the cast. It
    // keeps the bits, so -1 arrives as 4294967295; `write_arg` casts back the other way.
    static const Template enum_value(R"rs( From::from(#a as u32) )rs");
    // The wire integer counts 256ths: 384 becomes 1.5. `write_arg` applies the reverse factor.
    static const Template fixed_value(R"rs( (#a as f64) / 256. )rs");
    // The lossy conversion replaces bytes that are not valid UTF-8, so bad text alters the string
    // but does not reject the message.
    static const Template string_value(R"rs(
        String::from_utf8_lossy(#a.as_ref().unwrap().as_bytes()).into_owned()
    )rs");
    static const Template nullable_string_value(R"rs(
        #a.as_ref().map(|s| String::from_utf8_lossy(s.as_bytes()).into_owned())
    )rs");
    static const Template new_wrap(R"rs( New::wrap(#value) )rs");
    static const Template array_value(R"rs( *#a )rs");
    // On the wire a null array and an empty one look alike: `write_arg` sends `None` as an empty
    // vector. Thus `Some` of an empty vector comes back as `None`.
    static const Template nullable_array_value(R"rs(
        if #a.len() == 0 { None } else { Some(*#a) }
    )rs");
    // An untyped new_id comes as three wire arguments: the interface name, the version
    // and the id. An absent name does not match, so it is a bad message.
    static const Template untyped_patterns(R"rs(
        Some(Argument::Str(Some(#a_interface))), Some(Argument::Uint(#a_version)), Some(Argument::NewId(#a))
    )rs");
    static const Template untyped_value(R"rs(
        (String::from_utf8_lossy(#a_interface.as_bytes()).into_owned(), #a_version, #a)
    )rs");
    static const Template next_tpl(R"rs( arg_iter.next() )rs");

    tokens::Text scratch;
    const std::string_view a = binding_text(arg, scratch);
    auto init = [&](tokens::Identifier a_id, TokenStream value) {
        init_tpl(out.fields, {{"a", a_id}, {"value", std::move(value)}});
    };
    // `count` must equal the number of patterns just written for the argument. A mismatch would
    // give the two sides of the generated `if let` different shapes.
    auto nexts = [&](std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            separate(out.nexts);
            next_tpl(out.nexts, {});
        }
    };
    // One separator per argument is enough even for an untyped new_id, because that template
    // already holds the commas between its own three patterns.
    separate(out.patterns);
    separate(out.fields);

    if (untyped_new_id(arg)) {
        // An argument `id` asks for `id_interface` and `id_version`. If the message also has an
        // argument called `id_version`, the extra binding becomes `id_version_`, since both would
        // be bound in the same pattern.
        const std::string a_interface = free_binding(std::string(a) + "_interface", taken);
        const std::string a_version = free_binding(std::string(a) + "_version", taken);
        const tokens::Identifier interface_id = ident(a_interface);
        const tokens::Identifier version_id = ident(a_version);
        const tokens::Identifier a_id = ident(a);
        untyped_patterns(out.patterns,
                         {{"a_interface", interface_id}, {"a_version", version_id}, {"a", a_id}});
        nexts(3);
        TokenStream value =
            untyped_value({{"a_interface", interface_id}, {"a_version", version_id}, {"a", a_id}});
        init(a_id, arg.allow_null ? unless_null(a_id, std::move(value)) : std::move(value));
        return;
    }
    const tokens::Identifier a_id = ident(a);
    pattern_tpl(out.patterns, {{"Kind", common_type(arg.typ)}, {"a", a_id}});
    nexts(1);
    // This comes before the switch on the type because the enum conversion is the same for int and
    // uint, and the field's type is a `WEnum` in both cases.
    if (arg.enum_) {
        return init(a_id, enum_value({{"a", a_id}}));
    }
    switch (arg.typ) {
        case Type::Int:
        case Type::Uint:
        case Type::Fd:
            // These wire values already have the field's type, so the bare name is enough: Rust
            // reads it as the shorthand for `name: name`.
            out.fields.append(a_id);
            break;
        case Type::Fixed:
            init(a_id, fixed_value({{"a", a_id}}));
            break;
        case Type::String:
            init(a_id, arg.allow_null ? nullable_string_value({{"a", a_id}})
                                      : string_value({{"a", a_id}}));
            break;
        case Type::Object:
        case Type::NewId: {
            TokenStream value;
            if (arg.interface) {
                value = object_lookup(*arg.interface, a_id, module);
            } else {
                static const Template clone_tpl(R"rs( #a.clone() )rs");
                value = clone_tpl({{"a", a_id}});
            }
            // The wrapping happens before the null check is put around it, which yields the
            // `Option<New<T>>` that `field_type` declares. Clients get the object itself,
            // unwrapped.
            if (arg.typ == Type::NewId && module.side == Side::Server) {
                value = new_wrap({{"value", std::move(value)}});
            }
            init(a_id, arg.allow_null ? unless_null(a_id, std::move(value)) : std::move(value));
            break;
        }
        case Type::Array:
            init(a_id,
                 arg.allow_null ? nullable_array_value({{"a", a_id}}) : array_value({{"a", a_id}}));
            break;
        case Type::Destructor:
            break;  // refused before generating
    }
}

// The names that the arms of one body share, made once for all of them.
struct ArmNames {
    TokenStream enum_name;                     // `Request` or `Event`
    TokenStream bad_message;                   // the BadMessage error of the received message
    // Indexed by message position, so it must be the list for the same direction as the messages
    // that the body walks.
    const std::vector<TokenStream>& variants;  // of the messages that the body matches
    Module& module;
};

// Gathers patterns, `next()` calls and fields in one pass, then has the arm match them all at
// once. A missing argument yields `None` and one of another kind fails its pattern; either way the
// else branch returns BadMessage. Without arguments the test is `() = ()`, which holds every time.
void gen_parse_arm(const Message& message, std::size_t position, const ArmNames& names,
                   TokenStream& out) {
    static const Template tpl(R"rs(
        #opcode => {
            if let (#patterns) = (#nexts) {
                Ok((me, #Enum::#Variant { #fields }))
            } else {
                Err(#bad_message)
            }
        }
    )rs");
    std::set<std::string> taken;
    // All argument names go in before the first argument is parsed, so that an extra binding also
    // avoids the names of arguments that come later. Other messages add no bindings of their own,
    // so the set stays empty for them.
    if (std::any_of(message.args.begin(), message.args.end(), untyped_new_id)) {
        for (const Arg& arg : message.args) {
            tokens::Text scratch;
            taken.insert(std::string(binding_text(arg, scratch)));
        }
    }
    ParsedArgs parsed;
    for (const Arg& arg : message.args) {
        parse_arg(arg, names.module, taken, parsed);
    }
    tpl(out, {{"opcode", opcode_lit(position)},
              {"patterns", std::move(parsed.patterns)},
              {"nexts", std::move(parsed.nexts)},
              {"Enum", names.enum_name},
              {"Variant", names.variants[position]},
              {"fields", std::move(parsed.fields)},
              {"bad_message", names.bad_message}});
}

// ---- writing ----

// What a message's arguments give the written record: the bindings of the variant's
// fields, the wire argument expressions and, on the client, the specification of the
// object that the request creates.
struct WrittenArgs {
    // Each expression as a `vec.push(…);` statement (for one to four arguments), else
    // the expressions separated by commas.
    bool pushes = false;
    TokenStream names;
    TokenStream expressions;
    // Stays empty unless a client request creates an object; `gen_write_arm` then writes `None` in
    // its place.
    std::optional<TokenStream> child_spec;

    // Each call adds one wire argument, in the order in which it will be sent. `pushes` must not
    // change between calls, or the two forms would mix in one list.
    void add(const Template& tpl, std::initializer_list<tokens::Binding> values) {
        static const Template push(R"rs( vec.push(#expression); )rs");
        if (pushes) {
            push(expressions, {{"expression", tpl(values)}});
        } else {
            separate(expressions);
            tpl(expressions, values);
        }
    }
};

// Adds an argument's wire expressions, the binding they read and, for a client's new_id, the child
// specification. Most cases give one expression; an untyped new_id sent by a client gives three.
void write_arg(const Arg& arg, Module& module, WrittenArgs& out) {
    // The enum converts only by way of `u32`, so an int argument needs the extra cast to `i32`.
    static const Template int_enum(R"rs( Argument::Int(Into::<u32>::into(#a) as i32) )rs");
    static const Template int_plain(R"rs( Argument::Int(#a) )rs");
    static const Template uint_enum(R"rs( Argument::Uint(#a.into()) )rs");
    static const Template uint_plain(R"rs( Argument::Uint(#a) )rs");
    // 1.5 becomes 384. The cast drops what is finer than 1/256 toward zero, so 0.001, which scales
    // to 0.256, is sent as 0.
    static const Template fixed(R"rs( Argument::Fixed((#a * 256.) as i32) )rs");
    // `CString::new` fails on text with a NUL byte inside, so the strings given to a message must
    // not contain one.
    static const Template string(R"rs(
        Argument::Str(Some(Box::new(std::ffi::CString::new(#a).unwrap())))
    )rs");
    static const Template nullable_string(R"rs(
        Argument::Str(#a.map(|s| Box::new(std::ffi::CString::new(s).unwrap())))
    )rs");
    static const Template object_id(R"rs( Argument::#Kind(#Trait::id(&#a)) )rs");
    static const Template nullable_object_id(R"rs(
        if let Some(obj) = #a { Argument::#Kind(#Trait::id(&obj)) } else { Argument::#Kind(ObjectId::null()) }
    )rs");
    // The id does not exist yet when the client builds the message, so a null id holds its place
    // in the argument list and the child specification describes the object to create.
    static const Template null_new_id(R"rs( Argument::NewId(ObjectId::null()) )rs");
    // The child takes the version of the object that sends the request: a parent at version 4 asks
    // for a child at version 4. The `?` ends the generated function early when the parent's
    // information cannot be had.
    static const Template typed_child(R"rs(
        { let my_info = conn.object_info(self.id())?; Some((#type::interface(), my_info.version)) }
    )rs");
    static const Template untyped_name(R"rs(
        Argument::Str(Some(Box::new(std::ffi::CString::new(#a.0.name).unwrap())))
    )rs");
    static const Template untyped_version(R"rs( Argument::Uint(#a.1) )rs");
    static const Template untyped_child(R"rs( Some((#a.0, #a.1)) )rs");
    static const Template array(R"rs( Argument::Array(Box::new(#a)) )rs");
    static const Template nullable_array(R"rs(
        if let Some(array) = #a { Argument::Array(Box::new(array)) } else { Argument::Array(Box::new(Vec::new())) }
    )rs");
    static const Template fd(R"rs( Argument::Fd(#a) )rs");

    tokens::Text scratch;
    const tokens::Identifier a = ident(binding_text(arg, scratch));
    auto push = [&](const Template& tpl) { out.add(tpl, {{"a", a}}); };
    auto push_id = [&](std::string_view kind) {
        const Template& tpl = arg.allow_null ? nullable_object_id : object_id;
        out.add(tpl, {{"Kind", ident(kind)}, {"Trait", object_trait(module.side)}, {"a", a}});
    };
    switch (arg.typ) {
        case Type::Int:
            push(arg.enum_ ? int_enum : int_plain);
            break;
        case Type::Uint:
            push(arg.enum_ ? uint_enum : uint_plain);
            break;
        case Type::Fixed:
            push(fixed);
            break;
        case Type::String:
            push(arg.allow_null ? nullable_string : string);
            break;
        case Type::Object:
            push_id("Object");
            break;
        case Type::NewId:
            // A server's event names an object that already has an id, so that id is written like
            // any other object's, and no child specification is needed.
            if (module.side == Side::Server) {
                push_id("NewId");
                break;
            }
            if (arg.interface) {
                out.add(null_new_id, {});
                out.child_spec = typed_child({{"type", module.sibling(*arg.interface)}});
            } else {
                // Name, version and id must follow in this order, as `untyped_patterns` in
                // `parse_arg` takes them apart in the same order.
                push(untyped_name);
                push(untyped_version);
                out.add(null_new_id, {});
                out.child_spec = untyped_child({{"a", a}});
            }
            break;
        case Type::Array:
            push(arg.allow_null ? nullable_array : array);
            break;
        case Type::Fd:
            push(fd);
            break;
        case Type::Destructor:
            break;  // refused before generating
    }
    // The variant has a field for every argument but the client's new_id of a named
    // interface: the runtime makes that object.
    if (module.side == Side::Server || client_field(arg)) {
        // The generated pattern has no `..`, so this list must name exactly the fields that
        // `gen_variant` wrote; a field left out would stop the generated code from compiling.
        separate(out.names);
        out.names.append(a);
    }
}

// The record's argument vector: `count` is the number of the message's arguments.
TokenStream args_vector(const WrittenArgs& written, std::size_t count) {
    static const Template empty(R"rs( smallvec::SmallVec::new() )rs");
    static const Template pushes(R"rs(
        {
            let mut vec = smallvec::SmallVec::new();
            #pushes
            vec
        }
    )rs");
    static const Template from_vec(R"rs( smallvec::SmallVec::from_vec(vec![#expressions]) )rs");
    // `count` serves only to tell an empty message from one with arguments. It is not the number
    // of wire expressions: a single untyped new_id counts as one argument but sends three.
    if (count == 0) {
        return empty({});
    }
    if (written.pushes) {
        return pushes({{"pushes", written.expressions}});
    }
    return from_vec({{"expressions", written.expressions}});
}

void gen_write_arm(const Message& message, std::size_t position, const ArmNames& names,
                   TokenStream& out) {
    // `child_spec` is worked out before `args`, so an early return from it happens before any
    // field is consumed. The braces after the variant are also valid for a unit variant, so
    // messages without arguments need no template of their own.
    static const Template client_tpl(R"rs(
        Request::#Variant { #names } => {
            let child_spec = #child_spec;
            let args = #args;
            Ok((Message { sender_id: self.id.clone(), opcode: #opcode, args }, child_spec))
        }
    )rs");
    static const Template server_tpl(R"rs(
        Event::#Variant { #names } => Ok(Message { sender_id: self.id.clone(), opcode: #opcode, args: #args, })
    )rs");
    WrittenArgs written;
    // Must be set before the first `write_arg`, because `add` chooses the form of each expression
    // from it as it goes.
    written.pushes = pushes_into_vec(message);
    for (const Arg& arg : message.args) {
        write_arg(arg, names.module, written);
    }
    const TokenStream& variant = names.variants[position];
    TokenStream args = args_vector(written, message.args.size());
    // Only the client's arm returns a pair, the message with its child specification. The server's
    // arm returns the message alone, so `child_spec` is not used there.
    if (names.module.side == Side::Server) {
        return server_tpl(out, {{"Variant", variant},
                                {"names", std::move(written.names)},
                                {"opcode", opcode_lit(position)},
                                {"args", std::move(args)}});
    }
    client_tpl(out,
               {{"Variant", variant},
                {"names", std::move(written.names)},
                {"child_spec", written.child_spec ? std::move(*written.child_spec) : ident("None")},
                {"args", std::move(args)},
                {"opcode", opcode_lit(position)}});
}

}  // namespace

// Follows the same scheme as `opcode_lit`, but with `u32`, the type of the `_SINCE` constants:
// version 1 gives `1u32` from the table, and 64 or more is made on demand.
TokenStream version_lit(std::uint32_t version) {
    static const SmallLiterals kSmall = small_literals("u32");
    return version < kSmall.size() ? kSmall[version] : tokens::int_suffixed(version, "u32");
}

void generate_enums_for(const Interface& interface, TokenStream& out) {
    for (const Enum& e : interface.enums) {
        if (e.bitfield) {
            gen_bitfield_enum(e, out);
        } else {
            gen_plain_enum(e, out);
        }
    }
}

// Requests and events are numbered separately, each from 0, so a request and an event may share an
// opcode. The prefixes keep the constants apart when both directions have a message of the same
// name.
void gen_msg_constants(const std::vector<Message>& requests, const std::vector<Message>& events,
                       TokenStream& out) {
    static const Template request_tpl(R"rs(
        #[doc = r" The minimal object version supporting this request"]
        pub const #SINCE: u32 = #since;
        #[doc = r" The wire opcode for this request"]
        pub const #OPCODE: u16 = #opcode;
    )rs");
    static const Template event_tpl(R"rs(
        #[doc = r" The minimal object version supporting this event"]
        pub const #SINCE: u32 = #since;
        #[doc = r" The wire opcode for this event"]
        pub const #OPCODE: u16 = #opcode;
    )rs");
    gen_constants_of(requests, "REQ", request_tpl, out);
    gen_constants_of(events, "EVT", event_tpl, out);
}

// The sent and the received enum differ in shape. Only the sent one carries `'a` and the hidden
// variant; for the received one these parts stay empty, leaving `<>`, which Rust accepts.
void gen_message_enum(Module& module, bool requests, TokenStream& out) {
    static const Template tpl(R"rs(
        #[derive(Debug)]
        #[non_exhaustive]
        pub enum #name<#lifetime> {
            #variants
            #phantom_variant
        }
        impl<#lifetime> #name<#lifetime> {
            #[doc = "Get the opcode number of this message"]
            pub fn opcode(&self) -> u16 {
                match *self {
                    #arms
                    #phantom_arm
                }
            }
        }
    )rs");
    static const Template unit_arm(R"rs( #name::#Variant => #opcode, )rs");
    static const Template struct_arm(R"rs( #name::#Variant { .. } => #opcode, )rs");
    // Rust rejects a lifetime parameter that no variant uses, and many messages borrow nothing, so
    // this variant uses `'a` for them. Its `Infallible` field means that no value of it can be
    // built, which is why its arm can be an empty `match`.
    static const Template phantom_variant(R"rs(
        #[doc(hidden)]
        __phantom_lifetime {
            phantom: std::marker::PhantomData<&'a ()>,
            never: std::convert::Infallible
        }
    )rs");
    static const Template phantom_arm(R"rs(
        #name::__phantom_lifetime { never, .. } => match never {}
    )rs");
    static const Template lifetime(R"rs( 'a )rs");

    const std::vector<Message>& messages =
        requests ? module.interface.requests : module.interface.events;
    const std::vector<TokenStream>& variant_idents = module.variants(requests);
    // A server receives requests and a client receives events. For a client's events this compares
    // false with false and gives true; for a client's requests it compares true with false and
    // gives false.
    const bool receiver = requests == (module.side == Side::Server);
    const TokenStream enum_name = ident(requests ? "Request" : "Event");
    const Section variants([&](TokenStream& out) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            gen_variant(messages[i], variant_idents[i], module, receiver, out);
        }
    });
    const Section arms([&](TokenStream& out) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const Template& arm = messages[i].args.empty() ? unit_arm : struct_arm;
            arm(out,
                {{"name", enum_name}, {"Variant", variant_idents[i]}, {"opcode", opcode_lit(i)}});
        }
    });
    tpl(out, {{"name", enum_name},
              {"lifetime", receiver ? TokenStream{} : lifetime({})},
              {"variants", {}, variants},
              {"phantom_variant", receiver ? TokenStream{} : phantom_variant({})},
              {"arms", {}, arms},
              {"phantom_arm", receiver ? TokenStream{} : phantom_arm({{"name", enum_name}})}});
}

// The received enum depends on the side: `Request` for a server, `Event` for a client. The body
// expects `conn` and `msg` from the function it is placed in and yields the object together with
// the decoded message.
void gen_parse_body(Module& module, TokenStream& out) {
    // The sender's id is cloned for the lookup because the BadMessage errors further down still
    // need it. `into_iter` moves only `msg.args`, so the other fields of `msg` stay usable. An
    // opcode without an arm falls through to the last one.
    static const Template tpl(R"rs(
        let me = Self::from_id(conn, msg.sender_id.clone()).unwrap();
        let mut arg_iter = msg.args.into_iter();
        match msg.opcode {
            #arms
            _ => Err(#bad_message),
        }
    )rs");
    const bool requests = module.side == Side::Server;  // the received messages
    const std::vector<Message>& received =
        requests ? module.interface.requests : module.interface.events;
    const ArmNames names{ident(requests ? "Request" : "Event"), bad_message(),
                         module.variants(requests), module};
    const Section arms([&](TokenStream& out) {
        for (std::size_t i = 0; i < received.size(); ++i) {
            // Commas go only between the arms. The last one ends in a block, so the catch-all arm
            // can follow it without a comma.
            if (i > 0) {
                out.punct(',');
            }
            gen_parse_arm(received[i], i, names, out);
        }
    });
    tpl(out, {{"arms", {}, arms}, {"bad_message", names.bad_message}});
}

// The counterpart of `gen_parse_body`, for the messages that the side sends. Those are the enums
// with the hidden variant, so its arm is needed here every time to make the match exhaustive.
void gen_write_body(Module& module, TokenStream& out) {
    static const Template tpl(R"rs(
        match msg {
            #arms
            #Enum::__phantom_lifetime { never, .. } => match never {}
        }
    )rs");
    const bool requests = module.side == Side::Client;  // the sent messages
    const std::vector<Message>& sent =
        requests ? module.interface.requests : module.interface.events;
    // The BadMessage expression is left empty because `gen_write_arm` does not read it; it matters
    // only when parsing.
    const ArmNames names{
        ident(requests ? "Request" : "Event"), {}, module.variants(requests), module};
    const Section arms([&](TokenStream& out) {
        for (std::size_t i = 0; i < sent.size(); ++i) {
            gen_write_arm(sent[i], i, names, out);
            // Unlike in the parsing body, the comma follows the last arm too: a server's arm is a
            // bare expression, and the hidden variant's arm comes right after it.
            out.punct(',');
        }
    });
    tpl(out, {{"arms", {}, arms}, {"Enum", names.enum_name}});
}

}  // namespace kestrow
