// The macro entry: path resolution, opening, and the C ABI that the Rust front calls.
#include "lib.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "fixture.hpp"
#include "rust_text.hpp"

namespace {

using kestrow::resolve_path;
using kestrow::testing::failure_of;

// Checks how the path literal of a macro call becomes a file path, and what the caller gets back
// as an expansion or a failure message. The path table calls resolve_path directly, while the
// other tests go through kestrow::expand or the C functions, where each filled kestrow_expansion
// is freed after its text has been copied or checked. Tests built on the Expand fixture change
// process-wide state: the environment variable and, in one test, the working directory. The
// fixture restores the variable, but a test that changes the directory must restore it itself.
struct Join {
    std::string path_text;
    std::optional<std::string> manifest_dir;
    std::string resolved;
};

TEST(ResolvePath, JoinsWithoutNormalising) {
    // A separator is added only if the directory does not end in one, so "/src/app//" keeps both
    // slashes. An absolute path replaces the directory, and an empty or unset directory leaves the
    // path as it is. An empty path still gets the separator, giving "/src/app/". Dot segments stay
    // in place.
    const Join cases[] = {
        {"protocols/foo.xml", "/src/app", "/src/app/protocols/foo.xml"},
        {"./foo.xml", "/src/app", "/src/app/./foo.xml"},
        {"../up/foo.xml", "/src/app", "/src/app/../up/foo.xml"},
        {"protocols/foo.xml", "/src/app/", "/src/app/protocols/foo.xml"},
        {"foo.xml", "/src/app//", "/src/app//foo.xml"},
        {"/usr/share/proto/foo.xml", "/src/app", "/usr/share/proto/foo.xml"},
        {"/usr/share/proto/foo.xml", "", "/usr/share/proto/foo.xml"},
        {"foo.xml", "", "foo.xml"},
        {"foo.xml", "relative/dir", "relative/dir/foo.xml"},
        {"", "/src/app", "/src/app/"},
        {"foo.xml", "/src/\xFF\xFE", "/src/\xFF\xFE/foo.xml"},  // raw bytes kept
        {"foo.xml", std::nullopt, "foo.xml"},
        {"./protocols/../foo.xml", std::nullopt, "./protocols/../foo.xml"},
        {"/abs/foo.xml", std::nullopt, "/abs/foo.xml"},
    };
    for (const Join& c : cases) {
        const auto dir =
            c.manifest_dir ? std::optional<std::string_view>(*c.manifest_dir) : std::nullopt;
        EXPECT_EQ(resolve_path(c.path_text, dir), c.resolved)
            << c.path_text << " in " << c.manifest_dir.value_or("(unset)");
    }
}

// A scratch directory with CARGO_MANIFEST_DIR pointing at it, both undone afterwards.
class Expand : public kestrow::testing::ScratchDir {
  protected:
    void SetUp() override {
        // A failed ASSERT in the base only returns from the base. Without this wrapper, setup
        // would continue with an empty dir_.
        ASSERT_NO_FATAL_FAILURE(ScratchDir::SetUp());
        const char* old = std::getenv("CARGO_MANIFEST_DIR");
        // Copied because the setenv below may invalidate the pointer that getenv returned.
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("CARGO_MANIFEST_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        // A variable that was unset must be removed again, as an empty value is a different state.
        if (saved_) {
            setenv("CARGO_MANIFEST_DIR", saved_->c_str(), 1);
        } else {
            unsetenv("CARGO_MANIFEST_DIR");
        }
        ScratchDir::TearDown();
    }
    // What one macro call fails with, through the C ABI, as the Rust front sees it.
    std::string c_abi_failure(std::string_view literal) {
        kestrow_expansion out;
        kestrow_expand(0, literal.data(), literal.size(), &out);
        // Built from pointer and length because a message may contain a zero byte. The copy must
        // be made before the free below.
        std::string result = out.ok ? "no failure" : std::string(out.text, out.text_len);
        EXPECT_EQ(out.path, nullptr);
        kestrow_expansion_free(&out);
        return result;
    }

    std::optional<std::string> saved_;
};

constexpr const char* tiny_protocol = R"(<?xml version="1.0" encoding="UTF-8"?>
<protocol name="tiny">
  <interface name="tiny_callback" version="1">
    <event name="done">
      <arg name="callback_data" type="uint"/>
    </event>
  </interface>
</protocol>
)";

TEST_F(Expand, OpenFailureNamesTheJoinedPathAndTheSystemError) {
    const std::string no_file = "No such file or directory (os error 2)";
    EXPECT_EQ(c_abi_failure(R"("missing.xml")"),
              "Failed to open protocol file " + dir_ + "/missing.xml: " + no_file);
    EXPECT_EQ(c_abi_failure(R"(r#"./missing.xml"#)"),
              "Failed to open protocol file " + dir_ + "/./missing.xml: " + no_file);
    EXPECT_EQ(c_abi_failure(R"("/nonexistent/kestrow/missing.xml")"),
              "Failed to open protocol file /nonexistent/kestrow/missing.xml: " + no_file);

    // A regular file used as a directory gives error 20, where a missing name gives 2.
    write("plain.txt", "");
    EXPECT_EQ(
        c_abi_failure(R"("plain.txt/x.xml")"),
        "Failed to open protocol file " + dir_ + "/plain.txt/x.xml: Not a directory (os error 20)");
    // In the raw string, \0 is a Rust escape that decodes to a zero byte. The expected text adds
    // that byte as a char, since a C string literal would end there.
    EXPECT_EQ(c_abi_failure(R"("a\0b.xml")"),
              std::string("Failed to open protocol file ") + dir_ + "/a" + '\0' +
                  "b.xml: file name contained an unexpected NUL byte");
}

TEST_F(Expand, OpenFailureShowsBytesThatAreNotUtf8AsReplacementCharacters) {
    // Each of the bytes FF and FE becomes one replacement character. C3 starts a two-byte sequence
    // that the slash cuts short, so it becomes one as well. The escape in the literal is valid and
    // appears as its character.
    setenv("CARGO_MANIFEST_DIR", "/nonexistent/\xFF\xFE-dir/\xC3", 1);
    EXPECT_EQ(c_abi_failure(R"("\u{e9}.xml")"),
              "Failed to open protocol file /nonexistent/\uFFFD\uFFFD-dir/\uFFFD/\u00e9.xml: "
              "No such file or directory (os error 2)");
}

TEST_F(Expand, ReadsTheFileRelativeToTheManifestDir) {
    write("tiny.xml", tiny_protocol);
    for (auto kind : {kestrow::MacroKind::Interfaces, kestrow::MacroKind::ClientCode,
                      kestrow::MacroKind::ServerCode}) {
        const kestrow::Expansion expansion = kestrow::expand(kind, R"("tiny.xml")");
        EXPECT_EQ(expansion.resolved_path, dir_ + "/tiny.xml");
    }

    kestrow_expansion out;
    const std::string_view literal = R"(r"tiny.xml")";
    kestrow_expand(1, literal.data(), literal.size(), &out);
    ASSERT_EQ(out.ok, 1) << std::string(out.text, out.text_len);
    EXPECT_EQ(std::string(out.path, out.path_len), dir_ + "/tiny.xml");
    kestrow_expansion_free(&out);
    // Freeing also resets the pointer.
    EXPECT_EQ(out.text, nullptr);
}

TEST_F(Expand, UnsetManifestDirLeavesThePathToTheWorkingDirectory) {
    write("tiny.xml", tiny_protocol);
    unsetenv("CARGO_MANIFEST_DIR");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::string resolved;
    // failure_of turns an error into text, so the working directory is restored below even when
    // the expansion fails.
    const std::string failure = failure_of([&] {
        resolved = kestrow::expand(kestrow::MacroKind::Interfaces, R"("tiny.xml")").resolved_path;
    });
    std::filesystem::current_path(cwd);
    EXPECT_EQ(failure, "(no failure)");
    EXPECT_EQ(resolved, "tiny.xml");
}

TEST_F(Expand, EmptyManifestDirIsJoinedWithoutSeparator) {
    // With a separator, the name would be looked up in the root directory instead.
    setenv("CARGO_MANIFEST_DIR", "", 1);
    EXPECT_EQ(c_abi_failure(R"("kestrow-missing.xml")"),
              "Failed to open protocol file kestrow-missing.xml: No such file or directory (os "
              "error 2)");
}

// Files that open but hold no protocol end in the reader's message, never in a crash.
TEST_F(Expand, FilesThatAreNoProtocolFailWithAMessage) {
    write("empty.xml", "");
    write("blank.xml", " \n\t\n");
    // The literal is split because E is a hex digit and would otherwise join the escape before it.
    // The explicit length keeps the zero bytes, at which a C string would end. The 20 bytes reach
    // as far as "<protoc".
    write("binary.bin", std::string("\x7F"
                                    "ELF\x02\x01\x01\0\0\0\xFF\xFE\0<protocol\0\x01",
                                    20));
    const std::string tiny(tiny_protocol);
    // Cut just before the argument, so the input ends inside an open event.
    write("truncated.xml", tiny.substr(0, tiny.find("<arg")));
    write("cut-in-tag.xml", R"(<protocol name="cut"><interface name="a" vers)");
    write("malformed.xml", R"(<protocol name="m"><interface name="a" version="one"/></protocol>)");
    // A directory can be opened for reading but not read, so this case ends in the reader's
    // message and not in an open failure.
    std::filesystem::create_directory(dir_ + "/dir.xml");
    const std::pair<std::string, std::string> cases[] = {
        {R"("empty.xml")", "Ill-formed protocol file"},
        {R"("blank.xml")", "Ill-formed protocol file"},
        {R"("binary.bin")", "Ill-formed protocol file"},
        {R"("dir.xml")", "Ill-formed protocol file"},
        {R"("truncated.xml")", "Ill-formed protocol file: unexpected token Eof"},
        {R"("cut-in-tag.xml")", "Ill-formed protocol file: unexpected token Error(unclosed tag)"},
        {R"("malformed.xml")", "Invalid value 'one' for parsing type 'u32'"},
    };
    for (const auto& [literal, message] : cases) {
        EXPECT_EQ(c_abi_failure(literal), message) << literal;
    }
}

TEST_F(Expand, LiteralProblemsComeBeforeTheFileSystem) {
    // Both literals are rejected before any path is opened: 42 is not a string, and byte 113 is
    // the letter q, which is no valid escape.
    unsetenv("CARGO_MANIFEST_DIR");
    EXPECT_EQ(c_abi_failure("42"), "internal error: entered unreachable code");
    EXPECT_EQ(c_abi_failure(R"("\q")"), R"(unexpected byte 113 after \ character in byte literal)");
}

TEST(CAbi, RejectsAnUnknownMacroKind) {
    kestrow_expansion out;
    // The length 3 counts the quotes, as the literal is passed in its source form.
    kestrow_expand(7, "\"x\"", 3, &out);
    EXPECT_EQ(out.ok, 0);
    EXPECT_EQ(std::string(out.text, out.text_len), "internal error: unknown macro kind 7");
    // A failure message is released in the same way as an expansion.
    kestrow_expansion_free(&out);
}

}  // namespace
