// The storage of a token stream's text: a std::string whose small buffers come from a
// per-thread free list instead of the general heap.
//
// Why: generation builds a great many short streams (an identifier, a doc attribute, a
// filled template handed on as a value) and drops them as soon as they are copied into
// their caller's stream. malloc and free cost about a hundred instructions a pair, more
// than copying most of these texts. A freed buffer of up to kMaxPooled bytes goes back to
// its thread's list for its size class (powers of two from 32 bytes) and the next stream
// of that class takes it in a few instructions. Larger buffers, such as the whole
// output, come from operator new and go back to it. A thread's lists are released when
// the thread ends. Under AddressSanitizer every buffer comes from operator new, so the
// sanitizer still sees each one's lifetime.
#pragma once

#include <cstddef>
#include <string>

namespace kestrow::tokens {

namespace text_pool {

// A buffer of at least `bytes` bytes, and its release (with the same `bytes`).
void* take(std::size_t bytes);
void give(void* block, std::size_t bytes) noexcept;

}  // namespace text_pool

template <class T>
struct PooledAllocator {
    using value_type = T;

    PooledAllocator() = default;
    template <class U>
    PooledAllocator(const PooledAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(text_pool::take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { text_pool::give(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const PooledAllocator<U>&) const noexcept {
        return true;
    }
};

using Text = std::basic_string<char, std::char_traits<char>, PooledAllocator<char>>;

}  // namespace kestrow::tokens
