// The one failure type of the generator. It is thrown where a problem is found and
// caught only at the C ABI boundary (src/lib.cpp), which hands the message to the
// Rust front unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kestrow {

class Error {
  public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::size_t offset)
        : message_(std::move(message)), offset_(offset) {}
    const std::string& message() const { return message_; }
    // Where in the protocol file the problem is, in bytes from its start, when the
    // reader knows it. The macros never show it; the checker does.
    std::optional<std::size_t> offset() const { return offset_; }
    // Sets the offset unless one is known already.
    void locate(std::size_t offset) {
        if (!offset_) {
            offset_ = offset;
        }
    }

  private:
    std::string message_;
    std::optional<std::size_t> offset_;
};

// Stops the current macro call with `message`.
[[noreturn]] inline void fail(std::string message) {
    throw Error(std::move(message));
}

// The same, for a problem at `offset` in the protocol file.
[[noreturn]] inline void fail_at(std::size_t offset, std::string message) {
    throw Error(std::move(message), offset);
}

}  // namespace kestrow
