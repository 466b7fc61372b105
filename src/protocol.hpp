// The in-memory form of one protocol file: plain records in document order, filled
// once by the reader (src/parse.cpp) and read-only afterwards. The records' texts are
// views: into the Protocol's own TextStore when the reader made them, into whatever the
// maker keeps alive when a record is made by hand (tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokens/token_stream.hpp"

namespace kestrow {

// A text of the model: a view of bytes that the Protocol keeps in its TextStore (or
// that the maker of a record keeps alive). A std::string_view that also joins with
// std::string and string literals as std::string does, for messages made of names.
// It is not made from a temporary std::string, whose bytes would be gone at once.
class Text : public std::string_view {
  public:
    using std::string_view::basic_string_view;
    constexpr Text(std::string_view text) noexcept : std::string_view(text) {}
    Text(const std::string& text) noexcept : std::string_view(text) {}
    Text(const std::string&& text) = delete;
};

inline std::string operator+(std::string left, Text right) {
    return left.append(right);
}
inline std::string operator+(Text left, std::string_view right) {
    return std::string(left).append(right);
}
inline std::string operator+(const char* left, Text right) {
    return std::string(left).append(right);
}
inline std::string operator+(Text left, const char* right) {
    return std::string(left).append(right);
}

// The wire type of an argument (and, for Destructor, the kind of a message).
enum class Type : std::uint8_t { Int, Uint, Fixed, String, Object, NewId, Array, Fd, Destructor };

// A `description` element: the collapsed `summary` attribute and the text body.
struct Description {
    Text summary;
    Text body;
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
    std::size_t deprecated_since = 0;
};

struct Arg {
    Text name;
    Type typ = Type::Object;
    std::optional<Text> interface;
    std::optional<Text> summary;
    std::optional<Description> description;
    bool allow_null = false;
    std::optional<Text> enum_;
    Offsets at;
};

struct Message {
    Text name;
    std::optional<Type> typ;
    std::uint32_t since = 1;
    // `deprecated-since` as written: the generators ignore it, the checker reads it.
    std::optional<Text> deprecated_since;
    std::optional<Description> description;
    std::vector<Arg> args;
    Offsets at;
};

struct Entry {
    Text name;
    std::uint32_t value = 0;
    std::uint16_t since = 1;
    std::optional<Text> deprecated_since;  // as on a message
    std::optional<Description> description;
    std::optional<Text> summary;
    Offsets at;
};

struct Enum {
    Text name;
    std::uint16_t since = 1;
    std::optional<Description> description;
    std::vector<Entry> entries;
    bool bitfield = false;
    Offsets at;
};

struct Interface {
    Text name;
    std::uint32_t version = 1;
    std::optional<Description> description;
    std::vector<Message> requests;
    std::vector<Message> events;
    std::vector<Enum> enums;
    Offsets at;
};

// Copies of texts in blocks that never move: a view of a kept text stays valid as long
// as the store (or the store it was moved into) lives. Not copyable: a copy's views
// would point into the original's blocks.
class TextStore {
  public:
    TextStore() = default;
    TextStore(TextStore&& other) noexcept;
    TextStore& operator=(TextStore&& other) noexcept;
    TextStore(const TextStore&) = delete;
    TextStore& operator=(const TextStore&) = delete;
    ~TextStore() = default;

    // A copy of `text` in the store.
    std::string_view keep(std::string_view text) {
        if (text.empty()) {
            return {};
        }
        if (text.size() > left_) {
            add_block(text.size());
        }
        char* const at = free_;
        std::memcpy(at, text.data(), text.size());
        free_ += text.size();
        left_ -= text.size();
        return {at, text.size()};
    }

  private:
    // Makes a new last block with room for at least `size` bytes.
    void add_block(std::size_t size);

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;  // the unused end of the last block
    std::size_t left_ = 0;
};

// An attribute that the format does not have on its element (`element`: `request`,
// `arg`, ...), which the reader passes over; kept for the checker.
struct UnknownAttribute {
    std::string_view element;
    Text name;
    Text value;
    std::size_t offset = 0;
};

// A protocol and the store of its records' texts. Movable, not copyable; the records
// that it holds must not be used after it is gone.
struct Protocol {
    Protocol() = default;
    // A protocol made by hand, whose name the maker keeps alive.
    explicit Protocol(Text name) : name(name) {}

    TextStore texts;
    Text name;
    std::optional<Text> copyright;
    std::optional<Description> description;
    std::vector<Interface> interfaces;
    std::vector<UnknownAttribute> unknown_attributes;  // in document order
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
