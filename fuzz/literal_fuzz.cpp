// libFuzzer target: the decoder of the macro's string literal on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrow::fuzz::run_literal_input(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
