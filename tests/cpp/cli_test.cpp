// The command-line tool, run as a process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"

// Starts the command-line tool as a child process and compares its exit status, standard output
// and standard error with expected text. run_cli does the process work and returns a CliRun; the
// tests write small protocol files to a scratch directory, pass their paths as arguments and look
// at the three results. The check command is tested for its summaries, its diagnostics with line
// and column, and its JSON form, which JsonReader turns into a Json tree. Two of the tests read
// protocol files installed on the system.
extern char** environ;

namespace {

struct CliRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs the tool with `args` and standard input read from the file `input`; a run that
// takes longer than a minute is killed (by its pid) and counts as a failure.
CliRun run_cli(std::vector<std::string> args, const char* input = "/dev/null") {
    // posix_spawn takes its path as given and doesn't search PATH, so the tool's path goes in
    // first. `args` is this call's own copy: argv holds pointers into its strings, so nothing may
    // be inserted once the loop below has run.
    args.insert(args.begin(), KESTROW_CLI_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    // The argument list ends at a null pointer; without it the child's arguments would run on past
    // the vector.
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these four pipe ends out of the child. The copies that dup2 makes at
    // descriptors 1 and 2 don't carry the flag, so those two stay open in the tool.
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write ends, or read would never report end of file and the loop
    // below would run until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    CliRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        close(out_pipe[0]);
        close(err_pipe[0]);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Both pipes are watched at once. Reading one to its end first could hang: a child that fills
    // the other pipe blocks in write and never closes the first.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_pipes = 2;
    bool timed_out = false;
    while (open_pipes > 0) {
        // The time left is worked out anew for each poll, so the minute covers the whole run and
        // not each wait. After 59.5 seconds, for example, poll gets at most 500 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // A failed poll, for instance one interrupted by a signal, is tried again under the same
        // deadline. A return of 0 needs no case of its own: no revents are set and the next pass
        // finds the time used up.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips an entry whose descriptor is negative, which is how a finished pipe drops
            // out. POLLHUP counts too, since a closed pipe with no data left may report just that;
            // read then returns 0.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_pipes;
                }
            }
        }
    }
    // The kill has to come before waitpid, which would otherwise block on a child that is still
    // running. A killed child didn't exit normally, so the status becomes -1.
    if (timed_out) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "the tool did not finish: killed";
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Cli : public kestrow::testing::ScratchDir {};

// The requests stand in the first interface, the events in the second, and the three enums are
// split between them, so a right summary needs totals over the whole file. The XML declaration
// follows the opening parenthesis directly because it must be the first thing in the file.
constexpr const char* two_interfaces = R"(<?xml version="1.0" encoding="UTF-8"?>
<protocol name="sample">
  <interface name="sample_manager" version="3">
    <request name="create">
      <arg name="id" type="new_id" interface="sample_item"/>
    </request>
    <request name="destroy" type="destructor"/>
    <enum name="error">
      <entry name="bad" value="0"/>
    </enum>
  </interface>
  <interface name="sample_item" version="1">
    <event name="changed"/>
    <event name="gone"/>
    <enum name="state"><entry name="on" value="1"/></enum>
    <enum name="mode" bitfield="true"><entry name="a" value="1"/></enum>
  </interface>
</protocol>
)";

TEST_F(Cli, CheckSummarisesTheProtocol) {
    CliRun run = run_cli({"check", write("sample.xml", two_interfaces)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "sample: 2 interfaces, 2 requests, 2 events, 3 enums\n");
    EXPECT_EQ(run.err, "");

    run = run_cli({"check", write("one.xml", R"(<protocol name="one">
        <interface name="a" version="1"><request name="r"/><event name="e"/>
        <enum name="x"/></interface></protocol>)")});
    EXPECT_EQ(run.out, "one: 1 interface, 1 request, 1 event, 1 enum\n");
}

// The counts of the core protocol, against a plain count of its start tags.
TEST_F(Cli, CheckReadsTheCoreProtocol) {
    const char* wayland = "/usr/share/wayland/wayland.xml";
    if (!std::filesystem::exists(wayland)) {
        GTEST_SKIP() << wayland << " is not installed";
    }
    std::ifstream in(wayland);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Counts the name with a < before it and a space after it, so closing tags and attributes of
    // the same name don't match. The expected line uses plural words, which holds as long as no
    // count is 1.
    const auto tags = [&](const std::string& name) {
        std::size_t n = 0;
        for (std::size_t at = text.find("<" + name + " "); at != std::string::npos;
             at = text.find("<" + name + " ", at + 1)) {
            ++n;
        }
        return std::to_string(n);
    };
    const CliRun run = run_cli({"check", wayland});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "wayland: " + tags("interface") + " interfaces, " + tags("request") +
                           " requests, " + tags("event") + " events, " + tags("enum") + " enums\n");
}

// Each generator command prints its macro's output laid out one item per line, the
// same bytes on every run.
TEST_F(Cli, GeneratorCommandsPrintTheMacroOutput) {
    const std::string path = write("sample.xml", two_interfaces);
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"interfaces",
         {"pub static SAMPLE_MANAGER_INTERFACE: kestrow_backend::protocol::Interface = ",
          "pub static SAMPLE_ITEM_INTERFACE: ", "pub static sample_item_interface: "}},
        {"client",
         {"pub mod sample_manager {\n", "pub mod sample_item {\n",
          "    pub struct SampleItem {\n"}},
        {"server",
         {"pub mod sample_manager {\n", "pub mod sample_item {\n",
          "    pub struct SampleItem {\n"}},
    };
    for (const auto& [command, lines] : cases) {
        const CliRun run = run_cli({command, path});
        EXPECT_EQ(run.status, 0) << command << ": " << run.err;
        EXPECT_EQ(run.err, "") << command;
        for (const std::string& line : lines) {
            // A newline put before both texts ties the match to the start of a line and still lets
            // the first line of the output match.
            EXPECT_NE(("\n" + run.out).find("\n" + line), std::string::npos)
                << command << ": " << line;
        }
        EXPECT_EQ(run.out.find("include_bytes"), std::string::npos) << command;
        EXPECT_TRUE(run.out.ends_with("\n")) << command;
        EXPECT_EQ(run_cli({command, path}).out, run.out) << command;
    }
}

// The path is used as given: relative paths are relative to the working directory,
// whatever CARGO_MANIFEST_DIR says.
TEST_F(Cli, UsesThePathAsGiven) {
    // run_cli hands `environ` to the child, so a variable set here reaches the tool. It's removed
    // right after the run so that later runs don't inherit it.
    setenv("CARGO_MANIFEST_DIR", "/nonexistent", 1);
    const CliRun run = run_cli({"check", "kestrow-missing.xml"});
    unsetenv("CARGO_MANIFEST_DIR");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(
        run.err,
        "kestrow-missing.xml:1:1: error: Failed to open protocol file kestrow-missing.xml: No "
        "such file or directory (os error 2)\n");
}

// Every file that holds no protocol gives the reader's message and exit status 1:
// no crash, no hang. The checker tells where the reading stopped.
TEST_F(Cli, FilesThatAreNoProtocolFailWithAMessage) {
    std::filesystem::create_directory(dir_ + "/dir.xml");
    const std::string sample(two_interfaces);
    // The binary sample is built with an explicit length because a string made from a plain
    // pointer would stop at its first zero byte. Its first byte is a literal of its own: written
    // together, the E that follows would be read as another hex digit. The truncated sample ends
    // before the first enum, with the protocol and an interface still open.
    const std::pair<std::string, std::string> cases[] = {
        {write("empty.xml", ""), "Ill-formed protocol file"},
        {write("binary.bin", std::string("\x7F"
                                         "ELF\x02\x01\0\0\xFF\xFE\0<protocol\0",
                                         18)),
         "Ill-formed protocol file"},
        {dir_ + "/dir.xml", "Ill-formed protocol file"},
        {write("truncated.xml", sample.substr(0, sample.find("<enum"))),
         "Ill-formed protocol file: unexpected token Eof"},
        {write("malformed.xml", R"(<protocol name="m"><interface name="a"><bogus/></interface>)"),
         "Unexpected token: `bogus`"},
    };
    for (const auto& [path, message] : cases) {
        // The five files go through all four commands, which makes 20 runs. For check the text is
        // tested by its two ends, so the position between them is left open; the generators'
        // message has to match in full.
        for (const char* command : {"check", "interfaces", "client", "server"}) {
            const CliRun run = run_cli({command, path});
            EXPECT_EQ(run.status, 1) << command << " " << path;
            EXPECT_EQ(run.out, "") << command << " " << path;
            if (std::string_view(command) == "check") {
                EXPECT_TRUE(run.err.starts_with(path + ":")) << run.err;
                EXPECT_TRUE(run.err.ends_with(": error: " + message + "\n")) << run.err;
            } else {
                EXPECT_EQ(run.err, "error: " + message + "\n") << command << " " << path;
            }
        }
    }
}

// Standard input stands for FILE when it is `-`, for every command, with the
// messages of a file.
TEST_F(Cli, ReadsStandardInputForADash) {
    const std::string path = write("sample.xml", two_interfaces);
    for (const char* command : {"check", "interfaces", "client", "server"}) {
        const CliRun from_file = run_cli({command, path});
        const CliRun from_stdin = run_cli({command, "-"}, path.c_str());
        EXPECT_EQ(from_stdin.status, 0) << command << ": " << from_stdin.err;
        EXPECT_EQ(from_stdin.out, from_file.out) << command;
    }
    const std::string bad =
        write("bad.xml", R"(<protocol name="m"><interface name="a"><bogus/></interface>)");
    const CliRun run = run_cli({"check", "-"}, bad.c_str());
    EXPECT_EQ(run.status, 1);
    // Columns count from 1: the protocol tag takes 19 characters and the interface tag 20, so the
    // unknown element starts at column 40.
    EXPECT_EQ(run.err, "<stdin>:1:40: error: Unexpected token: `bogus`\n");
}

TEST_F(Cli, HelpVersionAndUsage) {
    const CliRun help = run_cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: kestrow-codegen COMMAND FILE\n")) << help.out;
    EXPECT_EQ(help.err, "");

    // The version is the crate's: the one line `version = "..."` of Cargo.toml.
    const CliRun version = run_cli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kestrow-codegen " KESTROW_VERSION "\n");
    std::ifstream manifest(KESTROW_SOURCE_DIR "/Cargo.toml");
    const std::string cargo((std::istreambuf_iterator<char>(manifest)),
                            std::istreambuf_iterator<char>());
    // The newlines on both sides ask for a line that is exactly this, so a version inside a
    // dependency's entry doesn't match.
    EXPECT_NE(cargo.find("\nversion = \"" KESTROW_VERSION "\"\n"), std::string::npos);

    // The rows also fix which complaint wins: `frob` alone has no file either, yet the unknown
    // command is what's reported. Options aren't counted as files, so check with two options and
    // nothing else still lacks one.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "error: expected a command and one file\n"},
        {{"interfaces"}, "error: expected a command and one file\n"},
        {{"client", "a", "b"}, "error: expected a command and one file\n"},
        {{"check"}, "error: check expects at least one file\n"},
        {{"check", "--strict", "--json"}, "error: check expects at least one file\n"},
        {{"check", "--frob", "x.xml"}, "error: unknown option '--frob' of check\n"},
        {{"frob", "x.xml"}, "error: unknown command 'frob'\n"},
        {{"frob"}, "error: unknown command 'frob'\n"},
        {{"--verbose", "x.xml"}, "error: unknown command '--verbose'\n"},
    };
    for (const auto& [args, first_line] : cases) {
        const CliRun run = run_cli(args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        // first_line ends in a newline and one more is added, so a blank line must separate the
        // message from the usage text.
        EXPECT_TRUE(run.err.starts_with(first_line + "\nUsage: kestrow-codegen")) << run.err;
    }
}

// A small JSON reader for the checker's --json output: arrays, objects, strings and
// integers, no more. Anything else, or trailing text, fails the test.
struct Json {
    enum class Kind { Array, Object, String, Number } kind = Kind::Number;
    std::string text;
    long long number = 0;
    std::vector<Json> items;         // of an array, or the values of an object's members
    std::vector<std::string> names;  // of an object's members

    // names[i] belongs to items[i], and the first of two equal names wins. An array or a plain
    // value has no names, so a lookup in it fails the test.
    const Json& operator[](std::string_view key) const {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == key) {
                return items[i];
            }
        }
        // Being static, it outlives the call, so the returned reference stays valid. The failure
        // isn't fatal: the test goes on with empty text and 0.
        static const Json missing;
        ADD_FAILURE() << "no member " << key;
        return missing;
    }
};

// A recursive reader with one position that moves forward through the text. document is the entry:
// it reads one value and lets just white space follow. The text is viewed and not copied, so it
// has to outlive the reader.
class JsonReader {
  public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    Json document() {
        Json value = read();
        skip_space();
        if (pos_ != text_.size()) {
            fail("trailing text");
        }
        return value;
    }

  private:
    Json read() {
        skip_space();
        Json value;
        if (take('[')) {
            value.kind = Json::Kind::Array;
            // The empty array is tested first because the loop reads a value before it looks for a
            // comma. A comma right before the closing bracket therefore fails, as read finds no
            // value there.
            if (!take_after_space(']')) {
                do {
                    value.items.push_back(read());
                } while (take_after_space(','));
                expect(']');
            }
        } else if (take('{')) {
            value.kind = Json::Kind::Object;
            if (!take_after_space('}')) {
                do {
                    skip_space();
                    std::string name = string();
                    expect(':');
                    value.names.push_back(std::move(name));
                    value.items.push_back(read());
                } while (take_after_space(','));
                expect('}');
            }
        } else if (pos_ < text_.size() && text_[pos_] == '"') {
            value.kind = Json::Kind::String;
            value.text = string();
        } else {
            const std::size_t start = pos_;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
                ++pos_;
            }
            if (pos_ == start) {
                fail("no value");
            }
            value.number = std::stoll(std::string(text_.substr(start, pos_ - start)));
        }
        return value;
    }

    std::string string() {
        expect('"');
        std::string out;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            char c = text_[pos_++];
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and look like control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                fail("control character in a string");
            }
            if (c == '\\' && pos_ < text_.size()) {
                c = text_[pos_++];
                // The four hex digits after the u give the code: 0001 becomes the single byte 1,
                // while 00e9 is 233 and fails as beyond ASCII. With fewer than four characters
                // left, the last branch reports an unknown escape.
                if (c == 'u' && pos_ + 4 <= text_.size()) {
                    const unsigned code =
                        std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16);
                    pos_ += 4;
                    if (code >= 0x80) {
                        fail("escape beyond ASCII");
                    }
                    c = static_cast<char>(code);
                } else if (c == 'n') {
                    c = '\n';
                } else if (c != '"' && c != '\\' && c != '/') {
                    fail("unknown escape");
                }
            }
            out.push_back(c);
        }
        expect('"');
        return out;
    }

    void skip_space() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
    }
    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool take_after_space(char c) {
        skip_space();
        return take(c);
    }
    void expect(char c) {
        if (!take_after_space(c)) {
            fail(std::string("expected ") + c);
        }
    }
    // The offset is reported before it's moved. With the position at the end, the loops in read
    // and string stop, since nothing more can be taken; further failures may follow, but the test
    // has failed already.
    void fail(const std::string& what) {
        ADD_FAILURE() << "bad JSON at " << pos_ << ": " << what << "\n" << text_;
        pos_ = text_.size();
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

constexpr const char* warned = R"(<protocol name="warned">
  <interface name="w" version="1">
    <request name="r" since="2"/>
  </interface>
</protocol>
)";

constexpr const char* broken = R"(<protocol name="broken">
  <interface name="b" version="1">
    <request name="r"><arg name="x" type="uint" allow-null="true"/></request>
  </interface>
</protocol>
)";

// Errors fail the check, warnings only with --strict; the summary of every file read
// follows the diagnostics.
TEST_F(Cli, CheckExitsByTheWorstProblem) {
    const std::string good = write("good.xml", two_interfaces);
    const std::string warn = write("warned.xml", warned);
    const std::string bad = write("broken.xml", broken);
    const std::string good_summary = "sample: 2 interfaces, 2 requests, 2 events, 3 enums\n";
    const std::string warn_line =
        warn + ":3:23: warning: Request w.r: since 2 is above the version 1 of interface w\n";
    const std::string bad_line =
        bad +
        ":3:49: error: Argument b.r.x: allow-null=\"true\" on a uint argument; only "
        "string, object, array and new_id arguments of a named interface can be null, so "
        "remove allow-null\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err, out;
    };
    // The same two files with and without --strict differ in status alone. The broken file could
    // be read, so it still has its summary, in the order of the arguments, while a missing file
    // has none.
    for (const Case& c : {
             Case{{good}, 0, "", good_summary},
             Case{{good, warn},
                  0,
                  warn_line,
                  good_summary + "warned: 1 interface, 1 request, 0 events, 0 enums\n"},
             Case{{"--strict", good, warn},
                  1,
                  warn_line,
                  good_summary + "warned: 1 interface, 1 request, 0 events, 0 enums\n"},
             Case{{"--strict", good}, 0, "", good_summary},
             Case{{bad, good},
                  1,
                  bad_line,
                  "broken: 1 interface, 1 request, 0 events, 0 enums\n" + good_summary},
             Case{{good, dir_ + "/missing.xml"},
                  1,
                  dir_ + "/missing.xml:1:1: error: Failed to open protocol file " + dir_ +
                      "/missing.xml: No such file or directory (os error 2)\n",
                  good_summary},
         }) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "check");
        const CliRun run = run_cli(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, c.out);
    }
}

TEST_F(Cli, CheckJsonIsOneArrayOnStdout) {
    const std::string warn = write("warned.xml", warned);
    const std::string bad = write("broken.xml", broken);
    const std::string quoted = write("say \"hi\".xml", "<protocol name=\"q\">\n\x01");
    const CliRun run = run_cli({"check", "--json", warn, bad, quoted});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    const Json json = JsonReader(run.out).document();
    ASSERT_EQ(json.kind, Json::Kind::Array);
    // This has to stop the test on failure, because the loop below indexes three items.
    ASSERT_EQ(json.items.size(), 3u) << run.out;
    struct Expected {
        std::string file;
        long long line, column;
        std::string severity, message_start;
    };
    const Expected expected[] = {
        {warn, 3, 23, "warning", "Request w.r: since 2"},
        {bad, 3, 49, "error", "Argument b.r.x: allow-null=\"true\" on a uint argument;"},
        {quoted, 2, 1, "error",
         "Ill-formed protocol file: unexpected token Error(forbidden character U+0001)"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& item = json.items[i];
        // Five names, together with the five lookups below that fail when a member is absent, mean
        // that the object holds exactly these members.
        EXPECT_EQ(item.names.size(), 5u);
        EXPECT_EQ(item["file"].text, expected[i].file);
        EXPECT_EQ(item["line"].number, expected[i].line);
        EXPECT_EQ(item["column"].number, expected[i].column);
        EXPECT_EQ(item["severity"].text, expected[i].severity);
        EXPECT_TRUE(item["message"].text.starts_with(expected[i].message_start))
            << item["message"].text;
    }
    // No problem: an empty array, and status 0.
    const CliRun clean = run_cli({"check", "--json", write("good.xml", two_interfaces)});
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, "[]\n");
    EXPECT_EQ(JsonReader(clean.out).document().items.size(), 0u);
}

// The installed corpus in one call: wayland.xml with wayland-protocols and
// plasma-wayland-protocols (or KESTROW_WAYLAND_XML and KESTROW_PROTOCOL_DIRS), their
// references resolved among them. The one file the macros cannot read gives the one
// diagnostic, with the macro's message.
TEST_F(Cli, CheckPassesTheCorpusButTheFileTheMacrosRefuse) {
    const char* core = std::getenv("KESTROW_WAYLAND_XML");
    std::vector<std::string> files = {
        core != nullptr && *core != '\0' ? core : "/usr/share/wayland/wayland.xml"};
    const char* dirs_value = std::getenv("KESTROW_PROTOCOL_DIRS");
    std::string dirs = dirs_value != nullptr && *dirs_value != '\0'
                           ? dirs_value
                           : "/usr/share/wayland-protocols:/usr/share/plasma-wayland-protocols";
    std::string refused;
    std::stringstream stream(dirs);
    for (std::string dir; std::getline(stream, dir, ':');) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.path().extension() == ".xml") {
                found.push_back(entry.path().string());
                if (entry.path().filename() == "plasma-window-management.xml") {
                    refused = entry.path().string();
                }
            }
        }
        // Directory iteration has no fixed order; sorting what each directory gave makes the
        // argument order the same on each run.
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    ASSERT_FALSE(refused.empty()) << "plasma-window-management.xml is not installed";
    std::vector<std::string> args = files;
    args.insert(args.begin(), "check");
    const CliRun run = run_cli(args);
    // The generator's message is pinned first, and the checker's expected error is built from it.
    // As that text must match in full, no other file of the corpus may give a warning or an error.
    const std::string macro_message = run_cli({"interfaces", refused}).err;
    EXPECT_EQ(macro_message, "error: Invalid value '1 &lt;&lt; 0' for parsing type 'u32'\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, refused + ":20:28: " + macro_message);
    // Each file that was read prints one summary line and the refused one none, so 40 files, for
    // example, must give 39 lines.
    EXPECT_EQ(static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')),
              files.size() - 1);
}

}  // namespace
