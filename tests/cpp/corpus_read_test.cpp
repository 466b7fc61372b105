// Reads every protocol file that the system's Wayland packages install. The directories
// are /usr/share/wayland-protocols and /usr/share/plasma-wayland-protocols (or the
// colon-separated KESTROW_PROTOCOL_DIRS) and the core protocol /usr/share/wayland/wayland.xml
// (or KESTROW_WAYLAND_XML). A missing directory or file fails the test: scripts/setup
// installs them. A directory named plasma-wayland-protocols must hold
// plasma-window-management.xml, which fails on an entry value written as a shift.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "error.hpp"
#include "parse.hpp"

namespace {

namespace fs = std::filesystem;

// Parses every .xml file found below a list of directories and compares the sizes of the resulting
// lists with tag counts taken from the raw text. The two counts share no code, so an element that
// the reader drops or doubles shows up as a difference. Each file must parse and hold an
// interface, except one known file name, which must end in a fixed error. The second test puts the
// core protocol through the same comparison and then pins names, order and values of its first
// interfaces. Environment variables only replace the default locations.
std::vector<std::string> protocol_dirs() {
    const char* value = std::getenv("KESTROW_PROTOCOL_DIRS");
    // An empty variable counts as unset, so the default directories are still read.
    std::string dirs = value != nullptr && *value != '\0'
                           ? value
                           : "/usr/share/wayland-protocols:/usr/share/plasma-wayland-protocols";
    std::vector<std::string> out;
    std::stringstream stream(dirs);
    for (std::string dir; std::getline(stream, dir, ':');) {
        // Doubled or trailing colons yield empty pieces, which are dropped: "a::b:" gives a and b.
        if (!dir.empty()) {
            out.push_back(dir);
        }
    }
    return out;
}

std::string wayland_xml() {
    const char* value = std::getenv("KESTROW_WAYLAND_XML");
    return value != nullptr && *value != '\0' ? value : "/usr/share/wayland/wayland.xml";
}

kestrow::Protocol parse_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        kestrow::fail("cannot open " + path);
    }
    return kestrow::parse(fd);
}

// Counts of start tags found by a plain text scan that skips comments: an independent
// check that the reader found every element.
std::map<std::string, std::size_t> count_tags(const std::string& path) {
    // If the file cannot be opened here, the text stays empty and every count is zero.
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::map<std::string, std::size_t> counts;
    std::size_t pos = 0;
    while ((pos = text.find('<', pos)) != std::string::npos) {
        // Markup inside a comment is no element and must not be counted. The search for the end
        // starts after the four opening characters, so their dashes cannot also serve as the
        // closing ones. An unclosed comment moves pos to the end of the text, which ends the loop.
        if (text.compare(pos, 4, "<!--") == 0) {
            const std::size_t end = text.find("-->", pos + 4);
            pos = end == std::string::npos ? text.size() : end + 3;
            continue;
        }
        ++pos;
        std::size_t end = pos;
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can have for the bytes of non-ASCII text.
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                     text[end] == '_' || text[end] == '-')) {
            ++end;
        }
        // For "<arg name=" the key is "arg". An end tag or the XML declaration has no name
        // character right after the bracket, so it is counted under the empty key, which no check
        // looks up.
        ++counts[text.substr(pos, end - pos)];
        pos = end;
    }
    return counts;
}

void expect_counts(const kestrow::Protocol& protocol, const std::string& path) {
    std::size_t requests = 0, events = 0, enums = 0, entries = 0, args = 0;
    for (const auto& interface : protocol.interfaces) {
        requests += interface.requests.size();
        events += interface.events.size();
        enums += interface.enums.size();
        for (const auto& e : interface.enums) {
            entries += e.entries.size();
        }
        // Pointers avoid copying the two vectors into the initializer list. Arguments of requests
        // and events go into one sum, because the text scan cannot tell them apart either.
        for (const auto* list : {&interface.requests, &interface.events}) {
            for (const auto& message : *list) {
                args += message.args.size();
            }
        }
    }
    // Not const, because operator[] inserts a zero for a tag that never occurs. A protocol without
    // events thus compares 0 with 0.
    auto counts = count_tags(path);
    EXPECT_EQ(protocol.interfaces.size(), counts["interface"]) << path;
    EXPECT_EQ(requests, counts["request"]) << path;
    EXPECT_EQ(events, counts["event"]) << path;
    EXPECT_EQ(enums, counts["enum"]) << path;
    EXPECT_EQ(entries, counts["entry"]) << path;
    EXPECT_EQ(args, counts["arg"]) << path;
}

// The one installed file that must fail, and the directory that holds it.
constexpr const char* failing_file = "plasma-window-management.xml";
constexpr const char* failing_file_dir = "plasma-wayland-protocols";

// Looks at the last path component alone, so a copy of the directory in another place is held to
// the same rule.
bool holds_failing_file(const std::string& dir) {
    // Normalising turns a final "/." into a plain trailing slash, which leaves the path without a
    // file name. The parent path then drops that slash.
    fs::path path = fs::path(dir).lexically_normal();
    if (!path.has_filename()) {
        path = path.parent_path();  // a trailing slash
    }
    return path.filename() == failing_file_dir;
}

TEST(Corpus, EveryInstalledProtocolReads) {
    std::size_t files = 0;
    for (const std::string& dir : protocol_dirs()) {
        // Stops the test here, as the iterator below would throw on a missing directory.
        ASSERT_TRUE(fs::is_directory(dir))
            << dir << " is missing: run scripts/setup or set KESTROW_PROTOCOL_DIRS";
        std::size_t in_dir = 0, failing_met = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".xml") {
                continue;
            }
            ++in_dir;
            const std::string path = entry.path().string();
            const bool failing = entry.path().filename() == failing_file;
            failing_met += failing;
            // The try block surrounds one file, so a file that cannot be read is reported and the
            // walk goes on to the next.
            try {
                const kestrow::Protocol protocol = parse_file(path);
                // Reached only when parsing succeeded, which for the failing file is itself the
                // failure.
                EXPECT_FALSE(failing) << path << " was expected to fail";
                EXPECT_FALSE(protocol.interfaces.empty()) << path;
                expect_counts(protocol, path);
            } catch (const kestrow::Error& error) {
                if (failing) {
                    // The character entities are expected unresolved: the message quotes the
                    // attribute value as it is spelled in the file.
                    EXPECT_EQ(error.message(),
                              "Invalid value '1 &lt;&lt; 0' for parsing type 'u32'")
                        << path;
                } else {
                    ADD_FAILURE() << path << ": " << error.message();
                }
            }
        }
        EXPECT_GT(in_dir, 0u) << "no protocol files under " << dir;
        if (holds_failing_file(dir)) {
            // Without this count, a directory that lacks the file would pass with the expected
            // error never exercised.
            EXPECT_EQ(failing_met, 1u) << failing_file << " not found once under " << dir;
        }
        files += in_dir;
    }
    // Also catches a variable made of colons alone, which yields no directories, so that the loop
    // above runs no check.
    EXPECT_GE(files, 2u);
}

TEST(Corpus, CoreProtocol) {
    const std::string path = wayland_xml();
    ASSERT_TRUE(fs::is_regular_file(path))
        << path << " is missing: run scripts/setup or set KESTROW_WAYLAND_XML";
    const kestrow::Protocol protocol = parse_file(path);
    expect_counts(protocol, path);
    EXPECT_EQ(protocol.name, "wayland");
    ASSERT_TRUE(protocol.copyright);
    // The escapes spell the UTF-8 bytes of two non-ASCII characters, so the check shows that such
    // text comes through the reader unchanged.
    EXPECT_NE(protocol.copyright->find("Copyright \xC2\xA9 2008-2011 Kristian H\xC3\xB8gsberg"),
              std::string::npos);
    // A lower bound lets newer releases add interfaces, while the fixed indexes below stay within
    // range.
    ASSERT_GE(protocol.interfaces.size(), 22u);

    const auto& display = protocol.interfaces[0];
    EXPECT_EQ(display.name, "wl_display");
    EXPECT_EQ(display.version, 1u);
    ASSERT_EQ(display.requests.size(), 2u);
    EXPECT_EQ(display.requests[0].name, "sync");
    EXPECT_EQ(display.requests[1].name, "get_registry");
    ASSERT_EQ(display.requests[1].args.size(), 1u);
    EXPECT_EQ(display.requests[1].args[0].typ, kestrow::Type::NewId);
    EXPECT_EQ(display.requests[1].args[0].interface, "wl_registry");
    ASSERT_EQ(display.events.size(), 2u);
    EXPECT_EQ(display.events[0].name, "error");
    EXPECT_EQ(display.events[1].name, "delete_id");
    ASSERT_EQ(display.enums.size(), 1u);
    EXPECT_EQ(display.enums[0].name, "error");
    ASSERT_EQ(display.enums[0].entries.size(), 4u);
    EXPECT_EQ(display.enums[0].entries[2].name, "no_memory");
    EXPECT_EQ(display.enums[0].entries[2].value, 2u);
    ASSERT_TRUE(display.description);
    EXPECT_EQ(display.description->summary, "core global object");

    const auto& registry = protocol.interfaces[1];
    EXPECT_EQ(registry.name, "wl_registry");
    ASSERT_EQ(registry.requests.size(), 1u);
    const auto& bind = registry.requests[0];
    EXPECT_EQ(bind.name, "bind");
    // The reader keeps an untyped new_id as a single argument. It becomes three signature entries
    // only in the generated descriptors.
    ASSERT_EQ(bind.args.size(), 2u);
    EXPECT_EQ(bind.args[1].typ, kestrow::Type::NewId);
    // This new_id has no interface attribute, which must read as an empty optional and not as an
    // empty name.
    EXPECT_EQ(bind.args[1].interface, std::nullopt);

    std::size_t destructors = 0;
    for (const auto& interface : protocol.interfaces) {
        for (const auto* list : {&interface.requests, &interface.events}) {
            for (const auto& message : *list) {
                // Adds 1 for each match, as the comparison converts from bool.
                destructors += message.typ == kestrow::Type::Destructor;
            }
        }
        if (interface.name == "wl_output") {
            ASSERT_GE(interface.enums.size(), 1u);
            EXPECT_EQ(interface.enums[0].name, "subpixel");
        }
    }
    EXPECT_GE(destructors, 15u);
}

}  // namespace
