// The in-memory form of one protocol file: plain records in document order, filled
// once by the reader (src/parse.cpp) and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tokens/token_stream.hpp"

namespace kestrow {

// The wire type of an argument (and, for Destructor, the kind of a message).
enum class Type : std::uint8_t { Int, Uint, Fixed, String, Object, NewId, Array, Fd, Destructor };

// A `description` element: the collapsed `summary` attribute and the text body.
struct Description {
    std::string summary;
    std::string body;
};

// Where a record stands in its protocol file, in bytes from the start: its start tag and
// the attributes read from it; an attribute that is absent has the tag's offset. The
// generators never read them; the checker reports problems there.
struct Offsets {
    std::size_t tag = 0;
    std::size_t name = 0;
    std::size_t type = 0;
    std::size_t version = 0;  // `version` of an interface, `since` of the other records
    std::size_t interface = 0;
    std::size_t allow_null = 0;
    std::size_t enum_ = 0;
    std::size_t value = 0;
};

struct Arg {
    std::string name;
    Type typ = Type::Object;
    std::optional<std::string> interface;
    std::optional<std::string> summary;
    std::optional<Description> description;
    bool allow_null = false;
    std::optional<std::string> enum_;
    Offsets at;
};

struct Message {
    std::string name;
    std::optional<Type> typ;
    std::uint32_t since = 1;
    std::optional<Description> description;
    std::vector<Arg> args;
    Offsets at;
};

struct Entry {
    std::string name;
    std::uint32_t value = 0;
    std::uint16_t since = 1;
    std::optional<Description> description;
    std::optional<std::string> summary;
    Offsets at;
};

struct Enum {
    std::string name;
    std::uint16_t since = 1;
    std::optional<Description> description;
    std::vector<Entry> entries;
    bool bitfield = false;
    Offsets at;
};

struct Interface {
    std::string name;
    std::uint32_t version = 1;
    std::optional<Description> description;
    std::vector<Message> requests;
    std::vector<Message> events;
    std::vector<Enum> enums;
    Offsets at;
};

struct Protocol {
    explicit Protocol(std::string name) : name(std::move(name)) {}

    std::string name;
    std::optional<std::string> copyright;
    std::optional<Description> description;
    std::vector<Interface> interfaces;
};

// The argument-type variant name that descriptors use (`Str` for String). Fails with
// "Destructor is not a valid argument type." for Destructor.
tokens::TokenStream common_type(Type type);
// True for the types on which allow_null has an effect: String and Object.
bool nullable(Type type);
// True when no Object or NewId argument of `message` names an interface.
bool all_null(const Message& message);
// True for a new_id of no named interface, which goes on the wire as three arguments:
// the interface name, its version and the id.
bool untyped_new_id(const Arg& arg);
// The first new_id argument of `message`, the object that the message creates; null
// when it has none.
const Arg* first_new_id(const Message& message);

}  // namespace kestrow
