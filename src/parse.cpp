// The protocol reader: recursive descent over the events of the XML pull reader, one
// routine per element kind, each consuming events up to and including its own end tag.
#include "parse.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks.hpp"
#include "error.hpp"
#include "xml/reader.hpp"
#include "xml/utf8.hpp"

namespace kestrow {

namespace {

using xml::Attribute;
using xml::Event;
using xml::EventKind;
using xml::lossy_utf8;

// --- Value conversions ---

std::string_view decode_utf8_or_panic(std::string_view value) {
    if (!xml::valid_utf8(value)) {
        fail("Invalid UTF8: '" + lossy_utf8(value) + "'");
    }
    return value;
}

[[noreturn]] void invalid_value(std::string_view value, std::string_view type) {
    fail("Invalid value '" + lossy_utf8(value) + "' for parsing type '" + std::string(type) + "'");
}

// An optional `+` and one or more digits of `base`, at most `max`.
std::optional<std::uint64_t> parse_digits(std::string_view text, unsigned base, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = xml::hex_digit(static_cast<unsigned char>(c));
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            return std::nullopt;
        }
        value = value * base + static_cast<unsigned>(digit);
        if (value > max) {
            return std::nullopt;
        }
    }
    return value;
}

template <typename T>
struct TypeName;
template <>
struct TypeName<std::uint16_t> {
    static constexpr std::string_view value = "u16";
};
template <>
struct TypeName<std::uint32_t> {
    static constexpr std::string_view value = "u32";
};
template <>
struct TypeName<std::string_view> {
    static constexpr std::string_view value = "String";
};

// An attribute value converted to a number of type T (decimal), or to text; fails with
// "Invalid value '{}' for parsing type '{}'".
template <typename T>
T parse_or_panic(std::string_view value) {
    if (!xml::valid_utf8(value)) {
        invalid_value(value, TypeName<T>::value);
    }
    if constexpr (std::is_same_v<T, std::string_view>) {
        return value;
    } else {
        const auto number = parse_digits(value, 10, std::numeric_limits<T>::max());
        if (!number) {
            invalid_value(value, TypeName<T>::value);
        }
        return static_cast<T>(*number);
    }
}

std::uint32_t parse_entry_value(std::string_view value) {
    if (value.substr(0, 2) == "0x") {
        const auto number =
            parse_digits(value.substr(2), 16, std::numeric_limits<std::uint32_t>::max());
        if (!number) {
            fail("Invalid number: " + lossy_utf8(value));
        }
        return static_cast<std::uint32_t>(*number);
    }
    return parse_or_panic<std::uint32_t>(value);
}

bool parse_bool(std::string_view value) {
    return value == "true";
}

Type parse_type(std::string_view value) {
    static constexpr struct {
        std::string_view name;
        Type type;
    } types[] = {
        {"int", Type::Int},       {"uint", Type::Uint},     {"fixed", Type::Fixed},
        {"string", Type::String}, {"object", Type::Object}, {"new_id", Type::NewId},
        {"array", Type::Array},   {"fd", Type::Fd},         {"destructor", Type::Destructor},
    };
    for (const auto& entry : types) {
        if (entry.name == value) {
            return entry.type;
        }
    }
    fail("Unexpected type: " + lossy_utf8(value));
}

// Whether `text` is printable ASCII whose only white space is single spaces between
// words: what collapse_whitespace() leaves as it is. Most summaries are.
bool collapsed(std::string_view text) {
    const std::size_t size = text.size();
    if (size == 0) {
        return true;
    }
    if (text.front() == ' ' || text.back() == ' ') {
        return false;
    }
    // A control character, DEL or a byte from 0x80 up.
    const auto outside = [](char c) { return static_cast<unsigned char>(c) - 0x20u > 0x5Eu; };
    std::size_t i = 0;
    if (size >= 17) {
        // Sixteen bytes at a time, next to the sixteen one byte further on, which show
        // two spaces in a row. The last step reads the last 17 bytes, overlapping the one
        // before; it leaves the last byte to the test after the loop.
        for (;;) {
            const std::size_t at = i < size - 17 ? i : size - 17;
            const blocks::Bytes v = blocks::load(text.data() + at);
            const blocks::Bytes next = blocks::load(text.data() + at + 1);
            if (blocks::any((v < 0x20) | (v > 0x7E) | ((v == ' ') & (next == ' ')))) {
                return false;
            }
            if (at == size - 17) {
                return !outside(text.back());
            }
            i += 16;
        }
    }
    for (; i < size; ++i) {
        // The last byte is no space, so a space has a byte after it.
        if (outside(text[i]) || (text[i] == ' ' && text[i + 1] == ' ')) {
            return false;
        }
    }
    return true;
}

// The text with invalid UTF-8 replaced, split at runs of Unicode whitespace and joined
// with single spaces: `value` itself when it is so already, else made in `out`.
std::string_view collapse_whitespace(std::string_view value, std::string& out) {
    if (collapsed(value)) {
        return value;
    }
    std::string repaired;
    std::string_view text = value;
    if (!xml::valid_utf8(value)) {
        repaired = lossy_utf8(value);
        text = repaired;
    }
    out.clear();
    out.reserve(text.size());
    bool gap = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const unsigned char b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D)) {
            // An ASCII character that is not white space: the common case, not decoded.
            if (gap && !out.empty()) {
                out.push_back(' ');
            }
            gap = false;
            out.push_back(static_cast<char>(b));
            ++pos;
            continue;
        }
        std::size_t length = 0;
        const char32_t c = xml::decode_utf8(text, pos, length);
        pos += length;  // the text is well-formed: never 0
        if (xml::is_unicode_whitespace(c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) {
            out.push_back(' ');
        }
        gap = false;
        out.append(text, start, pos - start);
    }
    return out;
}

// The character that a reference in character data stands for: a character reference
// (`#65`, `#x41`) to a valid character or one of the five predefined entities.
std::optional<std::string> decode_reference(std::string_view name) {
    static constexpr struct {
        std::string_view name;
        std::string_view text;
    } entities[] = {
        {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""},
    };
    for (const auto& entity : entities) {
        if (entity.name == name) {
            return std::string(entity.text);
        }
    }
    if (name.empty() || name.front() != '#') {
        return std::nullopt;
    }
    name.remove_prefix(1);
    unsigned base = 10;
    if (!name.empty() && name.front() == 'x') {
        base = 16;
        name.remove_prefix(1);
    }
    if (name.empty() || name.front() == '+') {
        return std::nullopt;
    }
    const auto code = parse_digits(name, base, 0x10FFFF);
    if (!code || *code == 0 || (*code >= 0xD800 && *code <= 0xDFFF)) {
        return std::nullopt;
    }
    std::string out;
    xml::append_utf8(out, static_cast<char32_t>(*code));
    return out;
}

// --- Element routines ---
//
// They read from `reader` and keep the texts of the records in `texts`, the store of the
// protocol being read; `scratch` is where a text that is put together (a description's
// body, a collapsed summary) is made before it is kept.
struct Context {
    xml::Reader& reader;
    TextStore& texts;
    std::vector<UnknownAttribute>& unknown;
    std::string scratch;

    std::string_view keep(std::string_view text) { return texts.keep(text); }
    // `value` collapsed (collapse_whitespace), kept.
    std::string_view keep_collapsed(std::string_view value) {
        return texts.keep(collapse_whitespace(value, scratch));
    }
};
//
// Each routine reads into a record that its caller made in place, in the vector or
// optional that keeps it, so that no record is moved once it is read.

// A new record at the end of `records`. A list starts with `room` for a few, so that the
// common short lists are not moved two or three times as they grow: four messages or
// entries, two arguments (most messages have at most two; an argument is the largest
// record).
template <std::size_t room = 4, typename T>
T& next_record(std::vector<T>& records) {
    if (records.capacity() == 0) {
        records.reserve(room);
    }
    return records.emplace_back();
}

// Whether the format has the attribute `name` on the element `element`.
bool format_has(std::string_view element, std::string_view name) {
    static constexpr struct {
        std::string_view element;
        std::string_view names[6];
    } formats[] = {
        {"interface", {"name", "version"}},
        {"request", {"name", "type", "since", "deprecated-since"}},
        {"event", {"name", "type", "since", "deprecated-since"}},
        {"enum", {"name", "since", "bitfield"}},
        {"entry", {"name", "value", "summary", "since", "deprecated-since"}},
        {"arg", {"name", "type", "summary", "interface", "allow-null", "enum"}},
        {"description", {"summary"}},
    };
    for (const auto& format : formats) {
        if (format.element == element) {
            for (const std::string_view known : format.names) {
                if (known == name) {
                    return true;
                }
            }
            return false;
        }
    }
    return true;
}

// Calls `store(name, value)` for each well-formed attribute of the start tag `tag` of
// `element`, in document order. `store` returns the slot of `at` where the attribute's
// offset goes, or null for an attribute it does not read; a failure in it is located at
// the attribute. Attributes that the format does not have are kept in `cx.unknown`.
template <typename F>
void each_attribute(Context& cx, std::string_view element, const Event& tag, Offsets& at, F store) {
    at = Offsets{tag.offset, tag.offset, tag.offset, tag.offset, tag.offset,
                 tag.offset, tag.offset, tag.offset, tag.offset};
    for (const Attribute& attribute : tag.attributes) {
        if (attribute.malformed()) {
            continue;
        }
        try {
            if (std::size_t* slot = store(attribute.name, attribute.value)) {
                *slot = attribute.offset;
            } else if (!format_has(element, attribute.name)) {
                cx.unknown.push_back(
                    {element, cx.keep(attribute.name), cx.keep(attribute.value), attribute.offset});
            }
        } catch (Error& error) {
            error.locate(attribute.offset);
            throw;
        }
    }
}

[[noreturn]] void unexpected_token(const Event& event) {
    fail_at(event.offset, "Ill-formed protocol file: unexpected token " + xml::debug(event));
}

[[noreturn]] void unexpected_child(const Event& event) {
    fail_at(event.offset, "Unexpected token: `" + lossy_utf8(event.text) + "`");
}

// Events that the element routines below the root pass over.
bool skipped_inside(const Event& event) {
    switch (event.kind) {
        case EventKind::Text:
        case EventKind::CData:
        case EventKind::Comment:
        case EventKind::Decl:
        case EventKind::PI:
        case EventKind::DocType:
        case EventKind::Ref:
        case EventKind::End:
            return true;
        default:
            return false;
    }
}

// Reads the content of an element up to its end tag `end_name`, handing each child start
// tag to `child`; the events that these levels pass over are skipped, and end of input or
// a reader error stops the reading.
template <typename F>
void read_children(Context& cx, std::string_view end_name, F child) {
    for (;;) {
        Event event = cx.reader.next();
        if (event.kind == EventKind::Start) {
            child(event);
        } else if (event.kind == EventKind::End && event.text == end_name) {
            return;
        } else if (!skipped_inside(event)) {
            unexpected_token(event);
        }
    }
}

void parse_description(Context& cx, const Event& tag, Description& description) {
    Offsets at;
    each_attribute(cx, "description", tag, at,
                   [&](std::string_view name, std::string_view value) -> std::size_t* {
                       if (name == "summary") {
                           description.summary = cx.keep_collapsed(value);
                       }
                       return nullptr;
                   });
    // Text runs and references next to each other are one piece of text, put back
    // together with the whitespace around the references; a comment ends a paragraph.
    std::string& body = cx.scratch;
    body.clear();
    bool in_paragraph = false;
    const auto separate = [&](const Event& event) {
        if (in_paragraph) {
            body += event.space_before;
        } else if (!body.empty()) {
            body += "\n\n";
        }
        in_paragraph = true;
    };
    for (;;) {
        Event event = cx.reader.next();
        switch (event.kind) {
            case EventKind::Text:
                separate(event);
                if (event.ascii || xml::valid_utf8(event.text)) {
                    body += event.text;
                }
                break;
            case EventKind::Ref:
                if (xml::valid_utf8(event.text)) {
                    separate(event);
                    const auto decoded = decode_reference(event.text);
                    if (decoded) {
                        body += *decoded;
                    } else {
                        body += '&';
                        body += event.text;
                        body += ';';
                    }
                }
                break;
            case EventKind::Comment:
                in_paragraph = false;
                break;
            case EventKind::End:
                if (event.text == "description") {
                    description.body = cx.keep(body);
                    return;
                }
                [[fallthrough]];
            default:
                fail_at(event.offset, "Ill-formed protocol file: " + xml::debug(event));
        }
    }
}

std::string_view parse_copyright(Context& cx) {
    std::string& text = cx.scratch;
    text.clear();
    for (;;) {
        Event event = cx.reader.next();
        switch (event.kind) {
            case EventKind::Text:
            case EventKind::CData:
                if (event.ascii || xml::valid_utf8(event.text)) {
                    text += event.text;
                }
                break;
            case EventKind::Ref:
                if (const auto decoded = decode_reference(event.text)) {
                    text += *decoded;
                }
                break;
            case EventKind::End:
                if (event.text == "copyright") {
                    return cx.keep(text);
                }
                // Not reached: a child element fails below, and the reader delivers only
                // the end tag of the innermost open element, here `copyright`. Kept as
                // this routine's answer to any other end tag.
                fail_at(event.offset, "Ill-formed protocol file");
            default:
                fail_at(event.offset, "Ill-formed protocol file: " + xml::debug(event));
        }
    }
}

void parse_arg(Context& cx, const Event& tag, Arg& arg) {
    each_attribute(cx, "arg", tag, arg.at,
                   [&](std::string_view name, std::string_view value) -> std::size_t* {
                       if (name == "name") {
                           arg.name = cx.keep(decode_utf8_or_panic(value));
                           return &arg.at.name;
                       }
                       if (name == "type") {
                           arg.typ = parse_type(value);
                           return &arg.at.type;
                       }
                       if (name == "interface") {
                           arg.interface = cx.keep(parse_or_panic<std::string_view>(value));
                           return &arg.at.interface;
                       }
                       if (name == "summary") {
                           arg.summary = cx.keep_collapsed(value);
                       } else if (name == "allow-null") {
                           arg.allow_null = parse_bool(value);
                           return &arg.at.allow_null;
                       } else if (name == "enum") {
                           arg.enum_ = cx.keep(decode_utf8_or_panic(value));
                           return &arg.at.enum_;
                       }
                       return nullptr;
                   });
    read_children(cx, "arg", [&](const Event& event) {
        if (event.text != "description") {
            unexpected_child(event);
        }
        parse_description(cx, event, arg.description.emplace());
    });
}

// `parse_request` and `parse_event`: the same reading, ending at `end_name`.
void parse_message(Context& cx, const Event& tag, std::string_view end_name, Message& message) {
    each_attribute(cx, end_name, tag, message.at,
                   [&](std::string_view name, std::string_view value) -> std::size_t* {
                       if (name == "name") {
                           message.name = cx.keep(decode_utf8_or_panic(value));
                           return &message.at.name;
                       }
                       if (name == "type") {
                           message.typ = parse_type(value);
                           return &message.at.type;
                       }
                       if (name == "since") {
                           message.since = parse_or_panic<std::uint32_t>(value);
                           return &message.at.version;
                       }
                       if (name == "deprecated-since") {
                           message.deprecated_since = cx.keep(value);
                           return &message.at.deprecated_since;
                       }
                       return nullptr;
                   });
    read_children(cx, end_name, [&](const Event& event) {
        if (event.text == "description") {
            parse_description(cx, event, message.description.emplace());
        } else if (event.text == "arg") {
            parse_arg(cx, event, next_record<2>(message.args));
        } else {
            unexpected_child(event);
        }
    });
}

void parse_request(Context& cx, const Event& tag, Message& message) {
    parse_message(cx, tag, "request", message);
}

void parse_event(Context& cx, const Event& tag, Message& message) {
    parse_message(cx, tag, "event", message);
}

void parse_entry(Context& cx, const Event& tag, Entry& entry) {
    each_attribute(cx, "entry", tag, entry.at,
                   [&](std::string_view name, std::string_view value) -> std::size_t* {
                       if (name == "name") {
                           entry.name = cx.keep(decode_utf8_or_panic(value));
                           return &entry.at.name;
                       }
                       if (name == "value") {
                           entry.value = parse_entry_value(value);
                           return &entry.at.value;
                       }
                       if (name == "since") {
                           entry.since = parse_or_panic<std::uint16_t>(value);
                           return &entry.at.version;
                       }
                       if (name == "deprecated-since") {
                           entry.deprecated_since = cx.keep(value);
                           return &entry.at.deprecated_since;
                       }
                       if (name == "summary") {
                           entry.summary = cx.keep_collapsed(value);
                       }
                       return nullptr;
                   });
    read_children(cx, "entry", [&](const Event& event) {
        if (event.text != "description") {
            unexpected_child(event);
        }
        parse_description(cx, event, entry.description.emplace());
    });
}

void parse_enum(Context& cx, const Event& tag, Enum& result) {
    each_attribute(cx, "enum", tag, result.at,
                   [&](std::string_view name, std::string_view value) -> std::size_t* {
                       if (name == "name") {
                           result.name = cx.keep(decode_utf8_or_panic(value));
                           return &result.at.name;
                       }
                       if (name == "since") {
                           result.since = parse_or_panic<std::uint16_t>(value);
                           return &result.at.version;
                       }
                       if (name == "bitfield") {
                           result.bitfield = parse_bool(value);
                       }
                       return nullptr;
                   });
    read_children(cx, "enum", [&](const Event& event) {
        if (event.text == "description") {
            parse_description(cx, event, result.description.emplace());
        } else if (event.text == "entry") {
            parse_entry(cx, event, next_record(result.entries));
        } else {
            unexpected_child(event);
        }
    });
}

void parse_interface(Context& cx, const Event& tag, Interface& interface) {
    each_attribute(cx, "interface", tag, interface.at,
                   [&](std::string_view name, std::string_view value) -> std::size_t* {
                       if (name == "name") {
                           interface.name = cx.keep(decode_utf8_or_panic(value));
                           return &interface.at.name;
                       }
                       if (name == "version") {
                           interface.version = parse_or_panic<std::uint32_t>(value);
                           return &interface.at.version;
                       }
                       return nullptr;
                   });
    read_children(cx, "interface", [&](const Event& event) {
        if (event.text == "description") {
            parse_description(cx, event, interface.description.emplace());
        } else if (event.text == "request") {
            parse_request(cx, event, next_record(interface.requests));
        } else if (event.text == "event") {
            parse_event(cx, event, next_record(interface.events));
        } else if (event.text == "enum") {
            parse_enum(cx, event, interface.enums.emplace_back());
        } else {
            unexpected_child(event);
        }
    });
}

// Finds the root element among the first three events; returns the protocol's name.
std::string_view init_protocol(Context& cx) {
    std::size_t last = 0;
    for (int skipped = 0; skipped < 3; ++skipped) {
        Event event = cx.reader.next();
        last = event.offset;
        switch (event.kind) {
            case EventKind::Start: {
                if (event.text != "protocol") {
                    fail_at(event.offset, "Missing protocol toplevel tag");
                }
                for (const Attribute& attribute : event.attributes) {
                    if (!attribute.malformed() && attribute.name == "name") {
                        try {
                            return cx.keep(decode_utf8_or_panic(attribute.value));
                        } catch (Error& error) {
                            error.locate(attribute.offset);
                            throw;
                        }
                    }
                }
                fail_at(event.offset, "Protocol must have a name");
            }
            case EventKind::Comment:
            case EventKind::Decl:
            case EventKind::DocType:
                break;
            default:
                fail_at(event.offset, "Ill-formed protocol file");
        }
    }
    // The third item before the root is one too many.
    fail_at(last, "Ill-formed protocol file");
}

void parse_protocol(Context& cx, Protocol& protocol) {
    for (;;) {
        Event event = cx.reader.next();
        switch (event.kind) {
            case EventKind::Start:
                if (event.text == "copyright") {
                    protocol.copyright = parse_copyright(cx);
                } else if (event.text == "interface") {
                    parse_interface(cx, event, protocol.interfaces.emplace_back());
                } else if (event.text == "description") {
                    parse_description(cx, event, protocol.description.emplace());
                } else {
                    fail_at(event.offset, "Ill-formed protocol file: unexpected token `" +
                                              lossy_utf8(event.text) + "` in protocol " +
                                              std::string(protocol.name));
                }
                break;
            case EventKind::End:
                if (event.text == "protocol") {
                    return;
                }
                // Not reached: each child element is read through its end tag by its own
                // routine, so `protocol` is the innermost open element here, and the
                // reader rejects an end tag that does not match it. Kept as this routine's
                // answer to any other end tag.
                fail_at(event.offset, "Unexpected closing token `" + lossy_utf8(event.text) + "`");
            case EventKind::Comment:
                break;
            default:
                unexpected_token(event);
        }
    }
}

}  // namespace

Protocol read_protocol(xml::Source& source) {
    xml::Reader reader(source);
    Protocol protocol;
    Context cx{reader, protocol.texts, protocol.unknown_attributes, {}};
    protocol.name = init_protocol(cx);
    parse_protocol(cx, protocol);
    return protocol;
}

Protocol parse(int fd) {
    xml::FdSource source(fd);
    return read_protocol(source);
}

Protocol parse_text(std::string_view text) {
    xml::MemorySource source(text);
    return read_protocol(source);
}

}  // namespace kestrow
