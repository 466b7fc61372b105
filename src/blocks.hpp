// Sixteen bytes at a time: the block type of the scans over text (the XML reader's, the
// string-literal writer's, the UTF-8 and white-space checks), in the portable vector types
// of GCC and Clang, which become the machine's vector instructions where it has them and
// plain code where it has none. A comparison of two blocks gives its lanes: all ones in
// each byte where it holds, none where it does not, in memory order whatever the byte
// order of the machine. The supported compilers (g++ 12, clang 14) have them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(__GNUC__)
#error "the block scans need the vector types of GCC or Clang"
#endif

namespace kestrow::blocks {

constexpr std::size_t kSize = 16;

using Bytes = unsigned char __attribute__((vector_size(kSize)));
using Lanes = signed char __attribute__((vector_size(kSize)));

// The kSize bytes from `p` on.
inline Bytes load(const char* p) {
    Bytes v;
    std::memcpy(&v, p, kSize);
    return v;
}

// The block as two words: the first eight bytes in memory, then the last eight.
template <class Block>
void words(const Block& block, std::uint64_t (&out)[2]) {
    static_assert(sizeof(Block) == kSize);
    std::memcpy(out, &block, kSize);
}

// Whether any byte of `block` is not zero (for lanes: whether any holds).
template <class Block>
bool any(const Block& block) {
    std::uint64_t w[2];
    words(block, w);
    return (w[0] | w[1]) != 0;
}

// Whether any byte of `block` has its high bit set, that is, is not ASCII.
template <class Block>
bool any_high_bit(const Block& block) {
    std::uint64_t w[2];
    words(block, w);
    return ((w[0] | w[1]) & 0x8080808080808080ull) != 0;
}

// The index of the first lane that holds, in memory order; kSize when none does.
inline std::size_t first_lane(Lanes lanes) {
    std::uint64_t w[2];
    words(lanes, w);
    // The first byte in memory is the lowest of a word only on a little-endian machine.
    const auto first = [](std::uint64_t word) {
        return static_cast<std::size_t>(std::endian::native == std::endian::little
                                            ? std::countr_zero(word)
                                            : std::countl_zero(word)) /
               8;
    };
    return w[0] != 0 ? first(w[0]) : 8 + first(w[1]);
}

}  // namespace kestrow::blocks
