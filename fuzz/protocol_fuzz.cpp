// libFuzzer target: the protocol reader, the three generators and both renderers on
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrow::fuzz::run_protocol_input(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
