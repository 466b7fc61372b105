#include "tokens/text_buffer.hpp"

#include <algorithm>
#include <utility>

namespace kestrow::tokens {

namespace text_pool {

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

}  // namespace text_pool

namespace {

// A capacity of at least `bytes`: its size class's size when it is pooled, so that the
// whole of the buffer that text_pool::take gives for it is used.
std::size_t capacity_for(std::size_t bytes) {
    if (text_pool::kPooled && bytes <= text_pool::kMaxPooled) {
        return std::size_t{1} << (text_pool::kMinShift + text_pool::class_of(bytes));
    }
    return bytes;
}

}  // namespace

TextBuffer::TextBuffer(const TextBuffer& other) {
    if (other.size_ != 0) {
        grow(other.size_);
        std::memcpy(data_, other.data_, other.size_);
        size_ = other.size_;
    }
}

TextBuffer& TextBuffer::operator=(const TextBuffer& other) {
    if (this != &other) {
        TextBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = empty_;
        other.size_ = 0;
        other.capacity_ = 0;
    }
    return *this;
}

void TextBuffer::grow(std::size_t bytes, const char* text) {
    const std::size_t wanted = std::max(size_ + bytes, 2 * capacity_);
    if (wanted < bytes) {  // size_ + bytes wrapped around
        throw std::bad_alloc();
    }
    const std::size_t capacity = capacity_for(wanted);
    char* data = static_cast<char*>(text_pool::take(capacity));
    if (size_ != 0) {
        std::memcpy(data, data_, size_);
    }
    if (text != nullptr) {
        copy(data + size_, text, bytes);
        size_ += bytes;
    }
    release();
    data_ = data;
    capacity_ = capacity;
}

}  // namespace kestrow::tokens
