#include "protocol.hpp"

#include "error.hpp"

namespace kestrow {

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
