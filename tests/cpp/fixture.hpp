// Test fixtures: small protocols written as XML and read with the generator's own
// reader, and a scratch directory for tests that need files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common.hpp"
#include "parse.hpp"
#include "protocol.hpp"
#include "tokens/token_stream.hpp"

namespace kestrow::testing {

// The protocol `fixture` whose interfaces are `interfaces` (XML elements).
inline Protocol protocol_of(std::string_view interfaces) {
    return parse_text(R"(<protocol name="fixture">)" + std::string(interfaces) + "</protocol>");
}

// The interface `name`, of version 1, whose body is `body` (XML elements). The protocol
// read for it is kept until the test program ends, as the interface's texts are views
// into it.
inline Interface interface_of(std::string_view name, std::string_view body) {
    static std::deque<Protocol> kept;
    return kept
        .emplace_back(protocol_of(R"(<interface name=")" + std::string(name) + R"(" version="1">)" +
                                  std::string(body) + "</interface>"))
        .interfaces.at(0);
}

// The interface `wl_thing` whose body is `body`.
inline Interface thing(std::string_view body) {
    return interface_of("wl_thing", body);
}

// What `write` writes into a stream of its own.
template <class Write>
tokens::TokenStream written(Write write) {
    tokens::TokenStream out;
    write(out);
    return out;
}

// A generator piece of a module of `side` for `interface`, into a stream of its own: as
// `piece(module, out)` for a fresh Module.
template <class Piece>
tokens::TokenStream module_piece(const Interface& interface, Side side, Piece piece) {
    Module module(interface, side);
    return written([&](tokens::TokenStream& out) { piece(module, out); });
}

// A fresh directory under /tmp for each test, removed with all it holds afterwards.
class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrow-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Writes `content` to the file `name` of the directory; returns the file's path.
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string dir_;
};

}  // namespace kestrow::testing
