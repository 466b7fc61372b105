// The command-line tool, run as a process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixture.hpp"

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
    args.insert(args.begin(), KESTROW_CLI_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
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
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_pipes = 2;
    bool timed_out = false;
    while (open_pipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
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
    EXPECT_NE(cargo.find("\nversion = \"" KESTROW_VERSION "\"\n"), std::string::npos);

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
        EXPECT_TRUE(run.err.starts_with(first_line + "\nUsage: kestrow-codegen")) << run.err;
    }
}

}  // namespace
