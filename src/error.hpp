// The one failure type of the generator. It is thrown where a problem is found and
// caught only at the C ABI boundary (src/lib.cpp), which hands the message to the
// Rust front unchanged.
#pragma once

#include <string>

namespace kestrow {

class Error {
  public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }

  private:
    std::string message_;
};

// Stops the current macro call with `message`.
[[noreturn]] inline void fail(std::string message) {
    throw Error(std::move(message));
}

}  // namespace kestrow
