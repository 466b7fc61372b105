// The protocol checker: reads protocol files with the macros' own reader and reports,
// with their places in the files, every problem that would stop a macro or the
// compilation of the code it generates (errors), and likely mistakes that build
// (warnings). Interface and enum references resolve across all the files checked.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"

namespace kestrow::check {

enum class Severity { Error, Warning };

struct Diagnostic {
    std::size_t offset = 0;  // in bytes from the start of the file
    Severity severity = Severity::Error;
    std::string message;
};

// One file as the checker read it.
struct File {
    std::string path;                  // as given
    std::string text;                  // the bytes that the reader took, for positions
    std::optional<Protocol> protocol;  // absent when reading failed
    std::vector<Diagnostic> diagnostics;
};

// Reads the protocol open at `fd`, which it takes over and closes. A reading failure
// becomes the file's one diagnostic, with the macro's message.
File read_file(std::string path, int fd);
// The same over text in memory.
File read_text(std::string path, std::string_view text);
// A file that could not be opened, with the failure's message.
File unreadable(std::string path, std::string message);

// Applies the rules to the files together and adds what they find to each file's
// diagnostics, which end sorted by offset, one per offset (an error before a warning).
void check_files(std::vector<File>& files);

// 1-based line and column (in characters) of `offset` in `text`. A line ends at LF, at
// CR LF and at a CR alone.
struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};
Position position_of(std::string_view text, std::size_t offset);

std::size_t count(const std::vector<File>& files, Severity severity);

// `FILE:LINE:COLUMN: error: MESSAGE`, one line per diagnostic, in file order.
std::string text_report(const std::vector<File>& files);
// The diagnostics as one JSON array of objects with `file`, `line`, `column`,
// `severity` and `message`, followed by a line feed.
std::string json_report(const std::vector<File>& files);

}  // namespace kestrow::check
