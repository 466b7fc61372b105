/*
 * Manages the blocks that hold a protocol's texts and answers small questions about arguments and
 * messages. `keep` copies a text into the last block and calls `add_block` when it does not fit;
 * the blocks before it stay where they are, so views into them hold. The queries read the records
 * and change nothing.
 */
#include "protocol.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "error.hpp"

namespace kestrow {

// Moving the vector hands over the heap blocks themselves, so views made before the move stay
// valid. `free_` and `left_` are reset in the source: left as they were, its next `keep` would
// write into a block it no longer owns.
TextStore::TextStore(TextStore&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      free_(std::exchange(other.free_, nullptr)),
      left_(std::exchange(other.left_, 0)) {
    other.blocks_.clear();
}

TextStore& TextStore::operator=(TextStore&& other) noexcept {
    if (this != &other) {
        blocks_ = std::move(other.blocks_);
        other.blocks_.clear();
        free_ = std::exchange(other.free_, nullptr);
        left_ = std::exchange(other.left_, 0);
    }
    return *this;
}

void TextStore::add_block(std::size_t needed) {
    // Blocks double from 4 KiB (a small protocol's texts fit in one or two) up to 1 MiB;
    // a text larger than a block gets a block of its own size. The rest of the block
    // before is left unused.
    constexpr std::size_t first = 4096;
    // The shift counts the blocks already held: with two, 4096 << 2 gives 16384 bytes; from eight
    // on it stays at 4096 << 8, which is 1 MiB.
    const std::size_t doubled = first << std::min<std::size_t>(blocks_.size(), 8);
    const std::size_t size = std::max(doubled, needed);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
}

tokens::TokenStream common_type(Type type) {
    switch (type) {
        case Type::Int:
            return tokens::ident("Int");
        case Type::Uint:
            return tokens::ident("Uint");
        case Type::Fixed:
            return tokens::ident("Fixed");
        case Type::String:
            return tokens::ident("Str");
        case Type::Object:
            return tokens::ident("Object");
        case Type::NewId:
            return tokens::ident("NewId");
        case Type::Array:
            return tokens::ident("Array");
        case Type::Fd:
            return tokens::ident("Fd");
        case Type::Destructor:
            break;
    }
    fail("Destructor is not a valid argument type.");
}

bool nullable(Type type) {
    return type == Type::String || type == Type::Object;
}

// An untyped new_id does not count, and a message without arguments gives true.
bool all_null(const Message& message) {
    for (const Arg& arg : message.args) {
        if ((arg.typ == Type::Object || arg.typ == Type::NewId) && arg.interface) {
            return false;
        }
    }
    return true;
}

bool untyped_new_id(const Arg& arg) {
    return arg.typ == Type::NewId && !arg.interface;
}

const Arg* first_new_id(const Message& message) {
    for (const Arg& arg : message.args) {
        if (arg.typ == Type::NewId) {
            return &arg;
        }
    }
    return nullptr;
}

}  // namespace kestrow
