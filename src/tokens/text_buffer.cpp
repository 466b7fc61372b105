#include "tokens/text_buffer.hpp"

namespace kestrow::tokens::text_pool {

namespace {

// Hands the thread's free buffers back to operator delete when the thread ends.
struct Release {
    ~Release() {
        released = true;
        for (FreeBlock*& head : heads) {
            while (FreeBlock* block = head) {
                head = block->next;
                ::operator delete(block);
            }
        }
    }
};

}  // namespace

void* take_new(std::size_t bytes) {
    if (!kPooled || bytes > kMaxPooled || released) {
        return ::operator new(bytes);
    }
    return ::operator new (std::size_t{1} << (kMinShift + class_of(bytes)));
}

void arm_release() {
    thread_local Release release;
    (void)release;
}

}  // namespace kestrow::tokens::text_pool
