// Test fixtures: small protocols written as XML and read with the generator's own
// reader.
#pragma once

#include <string>
#include <string_view>

#include "parse.hpp"
#include "protocol.hpp"

namespace kestrow::testing {

// The protocol `fixture` whose interfaces are `interfaces` (XML elements).
inline Protocol protocol_of(std::string_view interfaces) {
    return parse_text(R"(<protocol name="fixture">)" + std::string(interfaces) + "</protocol>");
}

// The interface `name`, of version 1, whose body is `body` (XML elements).
inline Interface interface_of(std::string_view name, std::string_view body) {
    return protocol_of(R"(<interface name=")" + std::string(name) + R"(" version="1">)" +
                       std::string(body) + "</interface>")
        .interfaces.at(0);
}

// The interface `wl_thing` whose body is `body`.
inline Interface thing(std::string_view body) {
    return interface_of("wl_thing", body);
}

}  // namespace kestrow::testing
