// The storage of a token stream's text (TextBuffer) and of the scratch strings of the
// generators (Text, a std::string): buffers whose small sizes come from a per-thread free
// list instead of the general heap.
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
#include <cstring>
#include <new>
#include <string>
#include <string_view>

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

// A token stream's text: a pooled buffer, its size and its capacity, and nothing else.
// An append is a check of the spare room, a copy and a new size. Texts of up to 32
// bytes (most of what a stream gets: a word, a separator, a template's piece) are copied
// by two fixed-size moves that overlap as the length needs, which the compiler writes in
// line, instead of a call to memcpy, whose call costs more than such a copy; longer ones
// go through memcpy. No terminator is kept: the text is handed on with its size.
//
// Why not std::string: its append checks the maximum size, tells a small string from a
// large one to find the capacity, and writes a terminator each time; in a template's
// fill, which is little more than appends, that bookkeeping cost about as much as the
// copies.
class TextBuffer {
  public:
    TextBuffer() noexcept = default;
    TextBuffer(const TextBuffer& other);
    TextBuffer(TextBuffer&& other) noexcept
        : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
        other.data_ = empty_;
        other.size_ = 0;
        other.capacity_ = 0;
    }
    TextBuffer& operator=(const TextBuffer& other);
    TextBuffer& operator=(TextBuffer&& other) noexcept;
    ~TextBuffer() { release(); }

    // Never null, also when empty.
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    char operator[](std::size_t i) const { return data_[i]; }
    operator std::string_view() const { return {data_, size_}; }

    // Room for `bytes` more bytes.
    void reserve(std::size_t bytes) {
        if (bytes > capacity_ - size_) {
            grow(bytes);
        }
    }
    // `text` may lie in this buffer's own text.
    [[gnu::always_inline]] void append(const char* text, std::size_t bytes) {
        if (bytes > capacity_ - size_) [[unlikely]] {
            return grow(bytes, text);
        }
        copy(data_ + size_, text, bytes);
        size_ += bytes;
    }
    [[gnu::always_inline]] void append(std::string_view text) { append(text.data(), text.size()); }
    void append(std::size_t count, char c) {
        reserve(count);
        std::memset(data_ + size_, c, count);
        size_ += count;
    }
    void push_back(char c) {
        reserve(1);
        data_[size_++] = c;
    }
    // Appends a copy of its own text from `begin`, `bytes` of it.
    void append_own(std::size_t begin, std::size_t bytes) {
        reserve(bytes);
        std::memcpy(data_ + size_, data_ + begin, bytes);
        size_ += bytes;
    }
    // Drops the text from `size` on (`size` is at most the size).
    void truncate(std::size_t size) { size_ = size; }

  private:
    // Makes room for `bytes` more bytes (at least twice the room there is) and, given
    // `text`, appends its `bytes` bytes. The old buffer is given back last, so `text` may
    // lie in it.
    void grow(std::size_t bytes, const char* text = nullptr);
    void release() noexcept {
        if (capacity_ != 0) {
            text_pool::give(data_, capacity_);
        }
    }

    // Copies `bytes` bytes; those of a short text in two overlapping moves of a fixed size,
    // reading and writing only its own bytes.
    [[gnu::always_inline]] static void copy(char* to, const char* from, std::size_t bytes) {
        if (bytes > 32) {
            std::memcpy(to, from, bytes);
        } else if (bytes >= 16) {
            move<16>(to, from, bytes);
        } else if (bytes >= 8) {
            move<8>(to, from, bytes);
        } else if (bytes >= 4) {
            move<4>(to, from, bytes);
        } else if (bytes != 0) {
            to[0] = from[0];
            to[bytes / 2] = from[bytes / 2];
            to[bytes - 1] = from[bytes - 1];
        }
    }
    // The first and the last `N` of `bytes` bytes (N <= bytes <= 2N).
    template <std::size_t N>
    [[gnu::always_inline]] static void move(char* to, const char* from, std::size_t bytes) {
        char head[N];
        char tail[N];
        std::memcpy(head, from, N);
        std::memcpy(tail, from + bytes - N, N);
        std::memcpy(to, head, N);
        std::memcpy(to + bytes - N, tail, N);
    }

    // The text of every empty buffer, which is never written: a buffer without capacity
    // grows before its first byte.
    static inline char empty_[1] = {};

    char* data_ = empty_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace kestrow::tokens
