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

#include <bit>
#include <cstddef>
#include <new>
#include <string>

namespace kestrow::tokens {

namespace text_pool {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPooled = false;
#else
inline constexpr bool kPooled = true;
#endif
#else
inline constexpr bool kPooled = true;
#endif

inline constexpr std::size_t kMinShift = 5;  // 32 bytes
inline constexpr std::size_t kClasses = 8;   // up to 4 KiB
inline constexpr std::size_t kMaxPooled = std::size_t{1} << (kMinShift + kClasses - 1);

// The size class of a buffer of `bytes` (at most kMaxPooled): its power of two.
inline std::size_t class_of(std::size_t bytes) {
    return bytes <= (std::size_t{1} << kMinShift)
               ? 0
               : static_cast<std::size_t>(std::bit_width(bytes - 1)) - kMinShift;
}

// A free buffer, linked through its own first bytes.
struct FreeBlock {
    FreeBlock* next;
};

// The thread's free lists by size class, and whether they are gone (the thread is
// ending). Both are trivially destructible, so that reaching them costs no guard; the
// release at the thread's end is armed by the first buffer that a list holds.
inline constinit thread_local FreeBlock* heads[kClasses] = {};
inline constinit thread_local bool released = false;

// A buffer from operator new, of the size class's size when it is pooled.
void* take_new(std::size_t bytes);
// Arms the release of the thread's lists when the thread ends.
void arm_release();

// A buffer of at least `bytes` bytes.
inline void* take(std::size_t bytes) {
    if (kPooled && bytes <= kMaxPooled) {
        const std::size_t c = class_of(bytes);
        if (FreeBlock* block = heads[c]) {
            heads[c] = block->next;
            return block;
        }
    }
    return take_new(bytes);
}

// The release of a buffer that take(bytes) gave.
inline void give(void* block, std::size_t bytes) noexcept {
    if (kPooled && bytes <= kMaxPooled && !released) {
        const std::size_t c = class_of(bytes);
        if (heads[c] == nullptr) {
            arm_release();
        }
        heads[c] = new (block) FreeBlock{heads[c]};
        return;
    }
    ::operator delete(block);
}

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
