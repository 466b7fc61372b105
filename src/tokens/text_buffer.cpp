#include "tokens/text_buffer.hpp"

#include <bit>
#include <new>

namespace kestrow::tokens::text_pool {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

constexpr std::size_t kMinShift = 5;  // 32 bytes
constexpr std::size_t kClasses = 8;   // up to 4 KiB
constexpr std::size_t kMaxPooled = std::size_t{1} << (kMinShift + kClasses - 1);

// The size class of a buffer of `bytes` (at most kMaxPooled): its power of two.
std::size_t class_of(std::size_t bytes) {
    return bytes <= (std::size_t{1} << kMinShift)
               ? 0
               : static_cast<std::size_t>(std::bit_width(bytes - 1)) - kMinShift;
}

// A free buffer, linked through its own first bytes.
struct FreeBlock {
    FreeBlock* next;
};

// Set when the thread's lists are gone: a stream destroyed later still (a static one,
// at exit) hands its buffer straight back to operator delete.
thread_local bool released = false;

struct Lists {
    FreeBlock* heads[kClasses] = {};

    ~Lists() {
        released = true;
        for (std::size_t c = 0; c < kClasses; ++c) {
            while (FreeBlock* block = heads[c]) {
                heads[c] = block->next;
                ::operator delete(block);
            }
        }
    }
};

thread_local Lists lists;

}  // namespace

void* take(std::size_t bytes) {
    if (!kPooled || bytes > kMaxPooled || released) {
        return ::operator new(bytes);
    }
    const std::size_t c = class_of(bytes);
    if (FreeBlock* block = lists.heads[c]) {
        lists.heads[c] = block->next;
        return block;
    }
    return ::operator new (std::size_t{1} << (kMinShift + c));
}

void give(void* block, std::size_t bytes) noexcept {
    if (!kPooled || bytes > kMaxPooled || released) {
        ::operator delete(block);
        return;
    }
    const std::size_t c = class_of(bytes);
    lists.heads[c] = new (block) FreeBlock{lists.heads[c]};
}

}  // namespace kestrow::tokens::text_pool
