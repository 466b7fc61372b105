// The checker's rules over the model, file by file, with references resolved across the
// files; the macros' refusals come from the validator, the rest are the checker's own.
#include "check.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>

#include "common.hpp"
#include "error.hpp"
#include "nfd.hpp"
#include "parse.hpp"
#include "reserved.hpp"
#include "tokens/lexical.hpp"
#include "util.hpp"
#include "validate.hpp"
#include "xml/reader.hpp"
#include "xml/utf8.hpp"

namespace kestrow::check {

namespace {

// The reader's source, keeping a copy of every byte read, so that positions can be told
// once reading is over.
class KeepingSource final : public xml::Source {
  public:
    // Keeps references only, so the source and the string must outlive it; read_from passes the
    // text of the File that it is filling.
    KeepingSource(xml::Source& source, std::string& kept) : source_(source), kept_(kept) {}

    std::size_t size_hint() const override { return source_.size_hint(); }

    std::ptrdiff_t read(char* buffer, std::size_t size, std::string& error) override {
        const std::ptrdiff_t n = source_.read(buffer, size, error);
        // Only bytes really read are kept. Zero and negative results go back to the reader
        // unchanged, together with whatever the inner source put in `error`.
        if (n > 0) {
            kept_.append(buffer, static_cast<std::size_t>(n));
        }
        return n;
    }

  private:
    xml::Source& source_;
    std::string& kept_;
};

// Gives a File whether or not reading works. The text read so far stays in it after a failure, so
// the place of the error can still be turned into a line and a column.
File read_from(std::string path, xml::Source& source) {
    File file;
    file.path = std::move(path);
    KeepingSource keeping(source, file.text);
    try {
        file.protocol = read_protocol(keeping);
    } catch (const Error& error) {
        // An error that knows no place is put at the end of the bytes read. The protocol stays
        // empty then, which keeps the rules from running on this file.
        file.diagnostics.push_back(
            {error.offset().value_or(file.text.size()), Severity::Error, error.message()});
    }
    return file;
}

// The model's largest version that the C table's `int` holds.
constexpr std::uint32_t max_c_version = std::numeric_limits<std::int32_t>::max();
// Opcodes are `u16`.
constexpr std::size_t max_messages = 65536;

// `_` passes as an identifier but cannot name an item, so it is ruled out separately.
bool valid_name(std::string_view name) {
    return name != "_" && tokens::is_identifier(name);
}

std::string type_name(Type type) {
    // Indexed by the value of the enumerator, so the names must stand in the order of Type, and a
    // type added there needs its name at the same place here.
    static constexpr std::string_view names[] = {"int",    "uint",  "fixed", "string",    "object",
                                                 "new_id", "array", "fd",    "destructor"};
    return std::string(names[static_cast<std::size_t>(type)]);
}

// An identifier cannot begin with a digit, so a name that starts with one gets an underscore in
// front of its variant.
std::string entry_variant(const Entry& entry) {
    const std::string camel = snake_to_camel(entry.name);
    return starts_numeric(entry.name) ? "_" + camel : camel;
}

// Declared ahead because the two classes need each other: a Scope reports through its Checker, and
// the Checker's methods take Scopes. For the same reason Scope::define is written after both.
class Checker;

// The names that one scope of the generated code holds, each with what gives it; a
// second giving of a name is an error.
class Scope {
  public:
    // `kind` is kept as a view, so it must outlive the scope; the callers pass string literals.
    Scope(Checker& checker, std::string_view kind) : checker_(checker), kind_(kind) {}

    // Names that the generated code itself puts in the scope.
    void reserve(std::string name, std::string_view owner) { owners_.emplace(name, owner); }

    // `owner` (for messages, capitalised: "Interface a_b") gives `name` at `offset`;
    // `rename` says what to rename when the name is reserved.
    void define(const std::string& name, const std::string& owner, std::size_t offset,
                std::string_view rename);

  private:
    Checker& checker_;
    std::string_view kind_;
    // From a name to the words that tell who gives it. define looks names up in canonical
    // decomposition while reserve stores them as given, so a reserved name must already be in that
    // form, as ASCII names are.
    std::map<std::string, std::string> owners_;
};

// Holds the interfaces of all files, then applies the rules to one protocol at a time. It points
// into the protocols of the files passed to the constructor, so those must stay in place and
// unchanged as long as it is used.
class Checker {
  public:
    // The key is the canonical decomposition, so two Unicode spellings of one name meet. Each key
    // has a list, because several files may define an interface of the same name.
    explicit Checker(const std::vector<File>& files) {
        for (const File& file : files) {
            if (file.protocol) {
                for (const Interface& interface : file.protocol->interfaces) {
                    definitions_[canonical_decomposition(interface.name)].push_back(&interface);
                }
            }
        }
    }

    // Can be called again for the next protocol: the list is cleared first, since moving it out
    // leaves it in no particular state.
    std::vector<Diagnostic> run(const Protocol& protocol) {
        found_.clear();
        check_protocol(protocol);
        return std::move(found_);
    }

    // Public, because Scope::define reports its clashes through it.
    void error(std::size_t offset, std::string message) {
        found_.push_back({offset, Severity::Error, std::move(message)});
    }
    void warning(std::size_t offset, std::string message) {
        found_.push_back({offset, Severity::Warning, std::move(message)});
    }

  private:
    void check_protocol(const Protocol& protocol);
    void check_interface_limits(const Interface& interface);
    void check_interface(const Interface& interface);
    void check_enum(const Interface& interface, const Enum& e, Scope& types);
    void check_messages(const Interface& interface, bool requests, Scope& constants);
    void check_arg(const Interface& interface, const Message& message, const Arg& arg, bool request,
                   Scope& fields);
    void check_enum_reference(const Interface& interface, const Message& message, const Arg& arg,
                              bool request, const std::string& owner);
    void check_interface_reference(const Arg& arg, const std::string& owner);
    void check_since(std::uint32_t since, std::uint32_t previous, const Interface& interface,
                     std::size_t offset, const std::string& owner, std::string_view kind);
    void check_deprecated_since(const std::optional<Text>& deprecated, std::uint32_t since,
                                const Interface& interface, std::size_t offset,
                                const std::string& owner);
    void check_unknown_attribute(const UnknownAttribute& attribute);

    std::map<std::string, std::vector<const Interface*>> definitions_;
    std::vector<Diagnostic> found_;
};

void Scope::define(const std::string& name, const std::string& owner, std::size_t offset,
                   std::string_view rename) {
    // Names that rustc reads as one identifier are one name here.
    const auto [it, added] = owners_.emplace(canonical_decomposition(name), owner);
    // The first giver keeps the name, so a third giver is also told against the first, not against
    // the second.
    if (added) {
        return;
    }
    std::string other = it->second;
    // Reserved names are told from the others by how their owner's words begin, so every text
    // passed to reserve has to start with "the generated".
    const bool generated = other.starts_with("the generated");
    if (!generated) {
        // Shifts the first letter from upper to lower case, `I` to `i`. This holds only for owners
        // that begin with an ASCII capital, as define asks of its callers.
        other[0] = static_cast<char>(other[0] - 'A' + 'a');  // "Interface a" within a sentence
    }
    // With a name that two interfaces give, the end reads "which interface a gives too; rename one
    // of them". With a reserved name only the input can change, so `rename` says what to rename.
    checker_.error(offset, owner + " gives the " + std::string(kind_) + " `" + name + "`, which " +
                               other + (generated ? "" : " gives too") + "; rename " +
                               (generated ? std::string(rename) : "one of them"));
}

// Modules and statics share one scope over the whole protocol, so their clashes are looked for
// here across interfaces. Types, constants, variants, methods and fields have narrower scopes,
// made further down.
void Checker::check_protocol(const Protocol& protocol) {
    Scope modules(*this, "module");
    for (const char* name : {"__interfaces", "kestrow_client", "kestrow_server"}) {
        modules.reserve(name, "the generated code's setting uses for itself");
    }
    Scope statics(*this, "static");
    for (const char* name : {"types_null", "SyncWrapper", "null"}) {
        statics.reserve(name, "the generated descriptors use for themselves");
    }
    for (const Interface& interface : protocol.interfaces) {
        const std::string owner = "Interface " + interface.name;
        check_interface_limits(interface);
        // A name that makes no identifier takes no part in the search for clashes, but the
        // interface still goes through check_interface below.
        if (valid_name(interface.name)) {
            modules.define(std::string(interface.name), owner, interface.at.name, "the interface");
            // Upper case can bring together names that differ as modules: interfaces `ab` and `Ab`
            // both give `AB_INTERFACE`.
            statics.define(ascii_upper(interface.name) + "_INTERFACE", owner, interface.at.name,
                           "the interface");
            statics.define(interface.name + "_interface", owner, interface.at.name,
                           "the interface");
            for (const bool requests : {true, false}) {
                const std::vector<Message>& messages =
                    requests ? interface.requests : interface.events;
                const std::string dir = requests ? "requests" : "events";
                // A direction without messages gets no array in the C tables, so it takes no name
                // either.
                if (!messages.empty()) {
                    statics.define(interface.name + "_" + dir, owner, interface.at.name,
                                   "the interface");
                }
                for (const Message& message : messages) {
                    // Messages whose entries are all null share `types_null`; only the others get
                    // a types array, and with it a static of their own.
                    if (!all_null(message)) {
                        statics.define(interface.name + "_" + dir + "_" + message.name + "_types",
                                       (requests ? "Request " : "Event ") + interface.name + "." +
                                           message.name,
                                       message.at.name, "the message");
                    }
                }
            }
        }
        check_interface(interface);
    }
    for (const UnknownAttribute& attribute : protocol.unknown_attributes) {
        check_unknown_attribute(attribute);
    }
}

// Limits set by the integer types of the generated code. They apply whatever the interface is
// called, so they are checked before the test of its name.
void Checker::check_interface_limits(const Interface& interface) {
    const Text& name = interface.name;
    if (interface.version > max_c_version) {
        error(interface.at.version,
              "Interface " + name + ": version " + std::to_string(interface.version) +
                  " is above 2147483647, the largest that the C table's `int` holds");
    }
    for (const bool requests : {true, false}) {
        const std::vector<Message>& messages = requests ? interface.requests : interface.events;
        if (messages.size() > max_messages) {
            // Opcodes run from 0 to 65535, so the element at index 65536 is the first without a
            // number. It exists, because the size has just been found to be greater than 65536.
            error(messages[max_messages].at.tag, "Interface " + name + " has " +
                                                     std::to_string(messages.size()) + " " +
                                                     (requests ? "requests" : "events") +
                                                     ", more than the 65536 that a u16 "
                                                     "opcode can number");
        }
    }
}

void Checker::check_interface(const Interface& interface) {
    // First, so that they win over the rules below at the same place.
    for (const MacroKind kind : {MacroKind::ClientCode, MacroKind::ServerCode}) {
        // Client and server often refuse the same thing at the same place. Both are added, and
        // check_files later keeps the first.
        for (Refusal& refusal : refusals(interface, kind)) {
            // `told` replaces the macro's own wording when there is one.
            error(refusal.offset, std::move(refusal.told.empty() ? refusal.message : refusal.told));
        }
    }
    // One scope for the module of this interface: the names the module uses for itself, the
    // interface's own type and its enums must all differ.
    Scope types(*this, "type");
    for (std::string_view name : module_type_names(interface)) {
        types.reserve(std::string(name), "the generated module uses for itself");
    }
    const std::string type = snake_to_camel(interface.name);
    if (valid_name(interface.name) && tokens::is_identifier(type)) {
        types.define(type, "Interface " + interface.name, interface.at.name, "the interface");
    }
    for (const Enum& e : interface.enums) {
        check_enum(interface, e, types);
    }
    // Shared by requests and events, whose constants stand in the same module. The prefixes REQ_
    // and EVT_ let a request and an event have the same name.
    Scope constants(*this, "constant");
    check_messages(interface, true, constants);
    check_messages(interface, false, constants);
    // Last, so that the rules above win at the same place (an enum= on a string argument
    // is told as such, not as a path that makes no identifier).
    for (const MacroKind kind : {MacroKind::ClientCode, MacroKind::ServerCode}) {
        for (Refusal& refusal : name_faults(interface, kind)) {
            error(refusal.offset, std::move(refusal.told.empty() ? refusal.message : refusal.told));
        }
    }
}

// Gives at most one warning. In an interface of version 3, since 4 is above the version; since 1
// after a since 2 is out of order. A `previous` of 0 means nothing came before, and as no unsigned
// number is lower, it switches the second rule off.
void Checker::check_since(std::uint32_t since, std::uint32_t previous, const Interface& interface,
                          std::size_t offset, const std::string& owner, std::string_view kind) {
    if (since > interface.version) {
        warning(offset, owner + ": since " + std::to_string(since) + " is above the version " +
                            std::to_string(interface.version) + " of interface " + interface.name);
    } else if (since < previous) {
        warning(offset, owner + ": since " + std::to_string(since) + " is lower than the since " +
                            std::to_string(previous) + " of the " + std::string(kind) +
                            " before it");
    }
}

// The generators ignore `deprecated-since`; it is held to the rules of `since`, and to
// the `since` of its own record.
void Checker::check_deprecated_since(const std::optional<Text>& deprecated, std::uint32_t since,
                                     const Interface& interface, std::size_t offset,
                                     const std::string& owner) {
    if (!deprecated) {
        return;
    }
    std::uint32_t version = 0;
    const char* const end = deprecated->data() + deprecated->size();
    const auto [stop, fault] = std::from_chars(deprecated->data(), end, version);
    // from_chars takes no sign or leading space for an unsigned number and stops at the first
    // character that does not fit. So "3a" fails by `stop`, and "4294967296" by `fault`, being one
    // too large for 32 bits.
    if (deprecated->empty() || fault != std::errc() || stop != end) {
        warning(offset, owner + ": deprecated-since=\"" + xml::lossy_utf8(*deprecated) +
                            "\" is not a version number");
    } else if (version > interface.version) {
        warning(offset, owner + ": deprecated-since " + std::to_string(version) +
                            " is above the version " + std::to_string(interface.version) +
                            " of interface " + interface.name);
    } else if (version < since) {
        // Equal numbers pass: with since 3, a deprecated-since of 3 is accepted and 2 is warned
        // about.
        warning(offset, owner + ": deprecated-since " + std::to_string(version) +
                            " is lower than its since " + std::to_string(since));
    }
}

// Warns about an attribute the reader did not know, with a suggestion when the table has one.
// `version="2"` on a request ends in `did you mean since="2"?`.
void Checker::check_unknown_attribute(const UnknownAttribute& attribute) {
    // Names that are plainly meant as another of the element's attributes.
    static constexpr struct {
        // Both the element and the name must match exactly. Each pair stands once in the table, so
        // a message gets one suggestion at most.
        std::string_view element, name, meant;
    } hints[] = {
        {"request", "version", "since"},
        {"event", "version", "since"},
        {"enum", "version", "since"},
        {"entry", "version", "since"},
        {"interface", "since", "version"},
        {"request", "deprecated_since", "deprecated-since"},
        {"event", "deprecated_since", "deprecated-since"},
        {"entry", "deprecated_since", "deprecated-since"},
        {"arg", "allow_null", "allow-null"},
        {"arg", "nullable", "allow-null"},
    };
    // The name and value come straight from the file and may be invalid UTF-8, so they are made
    // valid before they enter the message.
    std::string message = "Attribute " + xml::lossy_utf8(attribute.name) + "=\"" +
                          xml::lossy_utf8(attribute.value) +
                          "\" is not one that the format has on " + std::string(attribute.element) +
                          ", so nothing reads it";
    for (const auto& hint : hints) {
        if (hint.element == attribute.element && hint.name == attribute.name) {
            message += "; did you mean " + std::string(hint.meant) + "=\"" +
                       xml::lossy_utf8(attribute.value) + "\"?";
        }
    }
    warning(attribute.offset, std::move(message));
}

// Adds the enum's type to the interface's scope, then checks its entries in order for clashing
// variants, repeated values and versions.
void Checker::check_enum(const Interface& interface, const Enum& e, Scope& types) {
    const std::string owner = "Enum " + interface.name + "." + e.name;
    if (const std::string name = snake_to_camel(e.name); tokens::is_identifier(name)) {
        types.define(name, owner, e.at.name, "the enum");
    }
    // Enums are not held to any order among themselves, so 0 is passed as the previous version.
    check_since(e.since, 0, interface, e.at.version, owner, "enum");
    Scope variants(*this, "variant");
    // From a value to the first entry that has it; only filled for plain enums.
    std::map<std::uint32_t, std::string> values;
    std::uint32_t previous = 0;
    for (const Entry& entry : e.entries) {
        const std::string entry_owner = "Entry " + interface.name + "." + e.name + "." + entry.name;
        if (entry.name.empty()) {
            continue;  // refused by the validator
        }
        if (const std::string variant = entry_variant(entry); tokens::is_identifier(variant)) {
            variants.define(variant, entry_owner, entry.at.name, "the entry");
        }
        if (!e.bitfield) {
            // emplace keeps the first entry. With a=1, b=1 and c=1, both b and c are told against
            // a, each at its own value.
            const auto [it, added] = values.emplace(entry.value, entry.name);
            if (!added) {
                error(entry.at.value, entry_owner + ": value " + std::to_string(entry.value) +
                                          " is that of entry " + it->second +
                                          " too, which a plain enum cannot have twice; change "
                                          "one value or make the enum a bitfield");
            }
        }
        check_since(entry.since, previous, interface, entry.at.version, entry_owner, "entry");
        check_deprecated_since(entry.deprecated_since, entry.since, interface,
                               entry.at.deprecated_since, entry_owner);
        // The highest since so far, not just the last one: after 1 and 3, two entries of since 2
        // are both warned about, each compared with 3.
        previous = std::max<std::uint32_t>(previous, entry.since);
    }
}

// Handles one direction of an interface. Variants and methods get a new scope per direction, so a
// request and an event may share a name; the constants come from the caller, who uses one scope
// for both.
void Checker::check_messages(const Interface& interface, bool requests, Scope& constants) {
    const std::vector<Message>& messages = requests ? interface.requests : interface.events;
    const std::string kind = requests ? "request" : "event";
    const std::string prefix = requests ? "REQ_" : "EVT_";
    Scope variants(*this, "variant");
    Scope methods(*this, "method");
    std::uint32_t previous = 0;
    for (const Message& message : messages) {
        const std::string owner =
            (requests ? "Request " : "Event ") + interface.name + "." + message.name;
        const std::string variant = snake_to_camel(message.name);
        if (valid_name(message.name) && tokens::is_identifier(variant)) {
            variants.define(variant, owner, message.at.name, "the " + kind);
            methods.define(escaped_name(message.name), owner, message.at.name, "the " + kind);
            constants.define(prefix + ascii_upper(message.name) + "_SINCE", owner, message.at.name,
                             "the " + kind);
        }
        check_since(message.since, previous, interface, message.at.version, owner, kind);
        previous = std::max(previous, message.since);
        check_deprecated_since(message.deprecated_since, message.since, interface,
                               message.at.deprecated_since, owner);

        // Made anew for each message, so arguments clash only within their own message.
        Scope fields(*this, "field");
        for (const Arg& arg : message.args) {
            check_arg(interface, message, arg, requests, fields);
        }
        // The validator refuses a request that creates two objects. The generated client
        // refuses such an event as a bad message.
        std::size_t new_ids = 0;
        for (const Arg& arg : message.args) {
            // The count goes up only for new_id arguments of events, since the tests before it cut
            // the condition short. Comparing with exactly 2 reports an event once, at its second
            // new_id, even when it has three.
            if (!requests && arg.typ == Type::NewId && ++new_ids == 2) {
                error(arg.at.type, owner + " has a second new_id argument, " + arg.name +
                                       "; the generated client refuses an event that creates two "
                                       "objects, so split the event");
            }
        }
    }
}

// Checks the name, then allow-null, then the references of one argument. The order does not choose
// among them, as each problem is placed at its own attribute.
void Checker::check_arg(const Interface& interface, const Message& message, const Arg& arg,
                        bool request, Scope& fields) {
    const std::string owner = "Argument " + interface.name + "." + message.name + "." + arg.name;
    if (arg.name == "_") {
        // A valid identifier, which the validator lets pass, but no name of a field.
        error(arg.at.name, owner + ": `_` cannot name a field; rename the argument");
    } else if (valid_name(arg.name)) {
        fields.define(escaped_name(arg.name), owner, arg.at.name, "the argument");
    }
    if (arg.typ == Type::Destructor) {
        return;  // refused by the validator
    }
    const bool untyped = untyped_new_id(arg);
    // An argument with an enum cannot be null whatever its type. Nor can a new_id without an
    // interface, which the signature writes as `sun` with no `?` before it.
    const bool can_be_null =
        !arg.enum_ && (arg.typ == Type::String || arg.typ == Type::Object ||
                       arg.typ == Type::Array || (arg.typ == Type::NewId && !untyped));
    if (arg.allow_null && !can_be_null) {
        error(arg.at.allow_null,
              owner + ": allow-null=\"true\" on " +
                  (arg.enum_ ? "an enum argument" : "a " + type_name(arg.typ) + " argument") +
                  (untyped ? " of no named interface" : "") +
                  "; only string, object, array and new_id arguments of a named interface can be "
                  "null, so remove allow-null");
    }
    if (arg.enum_) {
        check_enum_reference(interface, message, arg, request, owner);
    }
    if (arg.interface) {
        check_interface_reference(arg, owner);
    }
}

// Resolves `enum=` as the generated code would: `name` within this interface, `interface.name`
// through the interfaces of all files given. Returns after the first fault, since the later rules
// assume that the earlier ones hold.
void Checker::check_enum_reference(const Interface& interface, const Message& message,
                                   const Arg& arg, bool request, const std::string& owner) {
    const std::string_view reference = *arg.enum_;
    const std::size_t at = arg.at.enum_;
    const std::string attribute = "enum=\"" + xml::lossy_utf8(reference) + "\"";
    if (arg.typ != Type::Int && arg.typ != Type::Uint) {
        error(at, owner + ": " + attribute + " on a " + type_name(arg.typ) +
                      " argument; only int and uint arguments carry an enum, so remove it");
        return;
    }
    try {
        // Called only for the error it may throw; the result is not needed.
        dotted_to_relname(reference);
    } catch (const Error&) {
        return;  // refused by the validator
    }
    const std::size_t dot = reference.find('.');
    // The part after the first dot, or the whole reference when there is none: `a.b` has its dot
    // at 1, so the enum is what starts at 2, `b`.
    const std::string enum_name =
        snake_to_camel(dot == std::string::npos ? reference : reference.substr(dot + 1));
    const std::string enum_key = canonical_decomposition(enum_name);
    // Compares the generated type names rather than the spellings in the file, as these are what
    // the reference has to reach in the generated code.
    const auto defines = [&](const Interface& candidate) {
        return std::any_of(candidate.enums.begin(), candidate.enums.end(), [&](const Enum& e) {
            return canonical_decomposition(snake_to_camel(e.name)) == enum_key;
        });
    };
    // Without a dot only the enums of this interface count. An enum of the same name in another
    // interface does not help.
    if (dot == std::string::npos) {
        if (!defines(interface)) {
            error(at, owner + ": " + attribute + " names no enum of interface " + interface.name +
                          "; name one of its enums, or another interface's as `interface.enum`");
            return;
        }
        // A constructor method's type parameters hide an enum of the same name.
        const Arg* created = first_new_id(message);
        // `U` and `D` are taken in constructor methods of either sort, `I` only when the created
        // object has no named interface.
        const bool hidden = enum_name == "U" || enum_name == "D" ||
                            (enum_name == "I" && created && !created->interface);
        // Only a request that creates an object has such a constructor method, so events and other
        // requests may use an enum of these names.
        if (request && created && hidden && arg.typ != Type::NewId) {
            error(at, owner + ": the enum `" + enum_name +
                          "` is hidden by the type parameter of that name of the generated "
                          "constructor method; rename the enum");
        }
        return;
    }
    const std::string module(reference.substr(0, dot));
    // Looks through the interfaces of all files, including this one. When several files define the
    // interface, it is enough that one of them has the enum.
    const auto found = definitions_.find(canonical_decomposition(module));
    if (found == definitions_.end()) {
        // Like an interface= that names no interface of the files given.
        warning(at, owner + ": " + attribute + " names the interface " + xml::lossy_utf8(module) +
                        ", which none of the files given defines; the generated code needs its "
                        "module from elsewhere (give the file that defines it too)");
    } else if (std::none_of(found->second.begin(), found->second.end(),
                            [&](const Interface* candidate) { return defines(*candidate); })) {
        error(at, owner + ": " + attribute + " names no enum of interface " + module +
                      "; name one of its enums");
    }
}

// Tells an interface= on a type that carries none as an error, and one whose interface was not
// found as a warning.
void Checker::check_interface_reference(const Arg& arg, const std::string& owner) {
    const Text& name = *arg.interface;
    const std::size_t at = arg.at.interface;
    const std::string attribute = "interface=\"" + xml::lossy_utf8(name) + "\"";
    if (arg.typ != Type::Object && arg.typ != Type::NewId) {
        error(at, owner + ": " + attribute + " on a " + type_name(arg.typ) +
                      " argument; only object and new_id arguments name an interface, so remove "
                      "it");
        return;
    }
    // A name that makes no module path is refused by the validator.
    if (module_name_fault(name).empty() && tokens::is_identifier(name) &&
        tokens::is_identifier(snake_to_camel(name)) &&
        definitions_.count(canonical_decomposition(name)) == 0) {
        // Reached only by a name that makes a valid module and type, so a malformed name is not
        // also told as an undefined interface.
        warning(at, owner + ": " + attribute +
                        " names an interface that none of the files given defines; the generated "
                        "code needs its module from elsewhere (give the file that defines it too)");
    }
}

// `text` as a JSON string: quotes and backslashes escaped, control characters as \u
// escapes, everything else as it is (invalid UTF-8 replaced).
std::string json_string(std::string_view text) {
    std::string out = "\"";
    // Goes byte by byte. The bytes of longer characters are 0x80 and above; read as unsigned they
    // are not taken for control characters, even where char is signed.
    for (const char c : xml::lossy_utf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const char* severity_name(Severity severity) {
    return severity == Severity::Error ? "error" : "warning";
}

}  // namespace

File read_file(std::string path, int fd) {
    xml::FdSource source(fd);
    return read_from(std::move(path), source);
}

// Follows the same path as read_file, for text already in memory.
File read_text(std::string path, std::string_view text) {
    xml::MemorySource source(text);
    return read_from(std::move(path), source);
}

// Stands for a file without text or protocol. Offset 0 is the only place in an empty text, and
// check_files leaves the one error as it is.
File unreadable(std::string path, std::string message) {
    File file;
    file.path = std::move(path);
    file.diagnostics.push_back({0, Severity::Error, std::move(message)});
    return file;
}

// Needs all files read beforehand, since the Checker collects its definitions before the first
// protocol is checked. The loop changes only the diagnostics, so the Checker's pointers into the
// protocols stay valid.
void check_files(std::vector<File>& files) {
    Checker checker(files);
    for (File& file : files) {
        if (file.protocol) {
            std::vector<Diagnostic> found = checker.run(*file.protocol);
            // The Checker hands over its findings in the order of its rules, and the sort below
            // depends on that order for ties.
            file.diagnostics.insert(file.diagnostics.end(), std::make_move_iterator(found.begin()),
                                    std::make_move_iterator(found.end()));
        }
        // Has to be stable: of two errors at one place, the one found first must stay first, which
        // is how check_interface gives some rules precedence over others.
        std::stable_sort(file.diagnostics.begin(), file.diagnostics.end(),
                         [](const Diagnostic& a, const Diagnostic& b) {
                             // At the same place errors come before warnings, which needs Error to
                             // be the smaller enumerator.
                             return a.offset != b.offset ? a.offset < b.offset
                                                         : a.severity < b.severity;
                         });
        // One problem per place: the first error found there, else the first warning.
        file.diagnostics.erase(std::unique(file.diagnostics.begin(), file.diagnostics.end(),
                                           [](const Diagnostic& a, const Diagnostic& b) {
                                               return a.offset == b.offset;
                                           }),
                               file.diagnostics.end());
    }
}

// Walks the text from its start up to `offset`, counting lines and the characters since the last
// line break.
Position position_of(std::string_view text, std::size_t offset) {
    Position position;
    // An offset beyond the text is taken as its end.
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        const char c = text[i];
        // A carriage return followed by a line feed is one line break, counted at the line feed. A
        // carriage return alone counts too, also as the last byte. In a\r\nb, offset 3 is one line
        // on, at column 1.
        if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            ++position.line;
            position.column = 1;
        } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            // Continuation bytes have the bits 10 on top and are passed over, so a character of
            // two bytes moves the column by one, not two.
            ++position.column;  // the first byte of a character
        }
    }
    return position;
}

// Counts the diagnostics as they stand, so after check_files it counts places rather than all
// findings.
std::size_t count(const std::vector<File>& files, Severity severity) {
    std::size_t n = 0;
    for (const File& file : files) {
        n += static_cast<std::size_t>(
            std::count_if(file.diagnostics.begin(), file.diagnostics.end(),
                          [&](const Diagnostic& d) { return d.severity == severity; }));
    }
    return n;
}

// Files come in the order given. Within a file the diagnostics follow their offsets, once
// check_files has sorted them.
std::string text_report(const std::vector<File>& files) {
    std::string out;
    for (const File& file : files) {
        for (const Diagnostic& diagnostic : file.diagnostics) {
            // Counted from the start of the text for each diagnostic, so the work grows with the
            // size of the file times the number of its problems.
            const Position at = position_of(file.text, diagnostic.offset);
            out += xml::lossy_utf8(file.path) + ":" + std::to_string(at.line) + ":" +
                   std::to_string(at.column) + ": " + severity_name(diagnostic.severity) + ": " +
                   diagnostic.message + "\n";
        }
    }
    return out;
}

std::string json_report(const std::vector<File>& files) {
    std::string out = "[";
    bool first = true;
    for (const File& file : files) {
        for (const Diagnostic& diagnostic : file.diagnostics) {
            const Position at = position_of(file.text, diagnostic.offset);
            // `first` spans all files, so the comma also comes between the last problem of one
            // file and the first of the next.
            out += first ? "\n" : ",\n";
            first = false;
            out += "  {\"file\": " + json_string(file.path) +
                   ", \"line\": " + std::to_string(at.line) +
                   ", \"column\": " + std::to_string(at.column) + ", \"severity\": \"" +
                   severity_name(diagnostic.severity) +
                   "\", \"message\": " + json_string(diagnostic.message) + "}";
        }
    }
    // Without any problem the report is an empty array, [] on one line.
    out += first ? "]\n" : "\n]\n";
    return out;
}

}  // namespace kestrow::check
