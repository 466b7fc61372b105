// kestrow-codegen: reads a Wayland protocol XML file with the macros' own code and
// prints a summary of it, or what one of the macros generates from it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "error.hpp"
#include "lib.hpp"
#include "parse.hpp"
#include "tokens/layout.hpp"

namespace {

// Goes to stdout for a request for help, and to stderr after the message when the command line is
// wrong.
constexpr std::string_view usage = R"(Usage: kestrow-codegen COMMAND FILE
       kestrow-codegen check [--strict] [--json] FILE...

Reads the Wayland protocol XML file FILE (the path is used as given; - reads
standard input) and prints:

  check FILE...     the problems of the files, checked together, as
                    FILE:LINE:COLUMN: error|warning: MESSAGE on stderr, then a
                    one-line summary of each file read: the protocol's name and
                    its numbers of interfaces, requests, events and enums.
                    Errors stop a macro or the build of its code; warnings are
                    likely mistakes. Exit status 1 on an error (with --strict,
                    also on a warning); --json prints the problems instead as a
                    JSON array on stdout
  interfaces FILE   what generate_interfaces! generates from FILE
  client FILE       what generate_client_code! generates from FILE
  server FILE       what generate_server_code! generates from FILE

The generated code is laid out for reading, one item per line. On failure the
message that the macro would stop with is printed as `error: MESSAGE` on stderr,
and the exit status is 1.

  kestrow-codegen --help      shows this text
  kestrow-codegen --version   prints the version
)";

// The commands main lets through. A command added here also needs its case in run, where a word
// that is neither `interfaces` nor `client` is taken as `server`.
bool is_command(std::string_view word) {
    return word == "check" || word == "interfaces" || word == "client" || word == "server";
}

// The protocol file named on the command line, open for reading; `-` is standard input.
int open_input(const std::string& path) {
    if (path != "-") {
        return kestrow::open_protocol_file(path);
    }
    // A descriptor of its own, so that closing the one returned leaves the process's standard
    // input open.
    const int fd = ::dup(STDIN_FILENO);
    if (fd < 0) {
        kestrow::fail(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    return fd;
}

// Singular for exactly one: 1 gives "1 enum", 0 gives "0 enums".
std::string count(std::size_t n, std::string_view noun) {
    return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

// Requests, events and enums are summed over the interfaces: two interfaces with 3 requests and 1
// request are told as "4 requests".
std::string summary(const kestrow::Protocol& protocol) {
    std::size_t requests = 0, events = 0, enums = 0;
    for (const kestrow::Interface& interface : protocol.interfaces) {
        requests += interface.requests.size();
        events += interface.events.size();
        enums += interface.enums.size();
    }
    return protocol.name + ": " + count(protocol.interfaces.size(), "interface") + ", " +
           count(requests, "request") + ", " + count(events, "event") + ", " + count(enums, "enum");
}

// Writes `out` on stdout; false (with the message told) when it cannot.
bool write_out(const std::string& out) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Text still in the buffer would otherwise go out only at exit, when the exit status has
    // already been chosen.
    if (std::fflush(stdout) != 0) {
        std::fputs("error: cannot write the output\n", stderr);
        return false;
    }
    return true;
}

// Builds the whole text before printing, so a file that fails to parse or generate leaves stdout
// empty. The failure leaves as an exception, which main turns into the message and the exit
// status.
int run(std::string_view command, const std::string& path) {
    const kestrow::Protocol protocol = kestrow::parse(open_input(path));
    // main has refused unknown words and taken `check` elsewhere, so the last case is `server`.
    const kestrow::MacroKind kind = command == "interfaces" ? kestrow::MacroKind::Interfaces
                                    : command == "client"   ? kestrow::MacroKind::ClientCode
                                                            : kestrow::MacroKind::ServerCode;
    std::string out = kestrow::tokens::render_layout(kestrow::generate_for(kind, protocol));
    // Ends the output with a line break, without adding a second one, and leaves empty output
    // empty.
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    return write_out(out) ? 0 : 1;
}

// `check [--strict] [--json] FILE...`; `args` are the words after `check`.
int run_check(const std::vector<std::string>& args) {
    namespace check = kestrow::check;
    // Options count wherever they stand among the files, because they are used only after the
    // whole list has been read: `check a.xml --strict` is as strict as `check --strict a.xml`.
    bool strict = false, json = false;
    std::vector<check::File> files;
    for (const std::string& arg : args) {
        if (arg == "--strict") {
            strict = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg.size() > 1 && arg.starts_with('-')) {
            // A lone `-` is one character long and so goes on to be read as standard input. Other
            // words that begin with a dash end the run here, before a report of the files already
            // read.
            std::fprintf(stderr, "error: unknown option '%s' of check\n\n%.*s", arg.c_str(),
                         static_cast<int>(usage.size()), usage.data());
            return 1;
        } else {
            int fd = -1;
            try {
                fd = open_input(arg);
            } catch (const kestrow::Error& error) {
                // A file that cannot be opened becomes an entry with one error, so the files after
                // it are still checked and the exit status still becomes 1.
                files.push_back(check::unreadable(arg == "-" ? "<stdin>" : arg, error.message()));
                continue;
            }
            files.push_back(check::read_file(arg == "-" ? "<stdin>" : arg, fd));
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "error: check expects at least one file\n\n%.*s",
                     static_cast<int>(usage.size()), usage.data());
        return 1;
    }
    // Only after the loop, because references are resolved across the files and so need them all
    // read.
    check::check_files(files);
    std::string out;
    if (json) {
        out = check::json_report(files);
    } else {
        const std::string diagnostics = check::text_report(files);
        std::fwrite(diagnostics.data(), 1, diagnostics.size(), stderr);
        for (const check::File& file : files) {
            // A file that could not be read or parsed has no protocol, hence no summary line; its
            // error is among the diagnostics.
            if (file.protocol) {
                out += summary(*file.protocol) + "\n";
            }
        }
    }
    if (!write_out(out)) {
        return 1;
    }
    // Counts what check_files has left, which is one problem per place. An error wins over a
    // warning at the same place, so dropping the others cannot hide a failure.
    const bool failed = check::count(files, check::Severity::Error) != 0 ||
                        (strict && check::count(files, check::Severity::Warning) != 0);
    return failed ? 1 : 0;
}

// The view need not end in a null character, so its length goes along as the precision, which
// printf takes as an int.
int fail(std::string_view message) {
    std::fprintf(stderr, "error: %.*s\n", static_cast<int>(message.size()), message.data());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Without arguments the command is empty. It passes the test for unknown commands, which needs
    // a word, and ends at the message that asks for a command and one file.
    const std::string_view command = argc > 1 ? argv[1] : "";
    // Only as the sole argument: `--help x` is told as an unknown command.
    if (argc == 2 && (command == "--help" || command == "-h" || command == "help")) {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return 0;
    }
    if (argc == 2 && command == "--version") {
        // The literals are joined at compile time, so KESTROW_VERSION has to be defined as a
        // string literal.
        std::puts("kestrow-codegen " KESTROW_VERSION);
        return 0;
    }
    if (argc > 1 && !is_command(command)) {
        std::fprintf(stderr, "error: unknown command '%s'\n\n%.*s", argv[1],
                     static_cast<int>(usage.size()), usage.data());
        return 1;
    }
    // Taken before the test for exactly one file, since `check` accepts several.
    if (command == "check") {
        try {
            // The command was not empty, so argc is at least 2 and the range is valid. A bare
            // `check` gives an empty list, which run_check refuses.
            return run_check(std::vector<std::string>(argv + 2, argv + argc));
        } catch (const std::bad_alloc&) {
            return fail("out of memory");
        }
    }
    if (argc != 3) {
        std::fprintf(stderr, "error: expected a command and one file\n\n%.*s",
                     static_cast<int>(usage.size()), usage.data());
        return 1;
    }
    try {
        return run(command, argv[2]);
    } catch (const kestrow::Error& error) {
        return fail(error.message());
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so its handler has to stand before the general one
        // for this message to be given.
        return fail("out of memory");
    } catch (const std::exception& error) {
        return fail(std::string("internal error: ") + error.what());
    }
}
