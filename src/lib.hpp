// The three macro entry points, shared by the Rust front (through the C ABI in
// lib.cpp) and the command-line tool.
#pragma once

#include <string>
#include <string_view>

#include "protocol.hpp"
#include "tokens/token_stream.hpp"

namespace kestrow {

// Which half of the bindings is generated.
enum class Side { Client = 0, Server = 1 };

// The three macros, by the generator each calls.
enum class MacroKind { Interfaces = 0, ClientCode = 1, ServerCode = 2 };

struct Expansion {
    tokens::TokenStream stream;
    std::string resolved_path;  // the path that was opened, as raw bytes
};

// One macro call after the Rust front's token check: decodes the literal's source
// text, resolves it against CARGO_MANIFEST_DIR, opens and reads the file, and runs the
// macro's generator. Fails with kestrow::Error.
Expansion expand(MacroKind kind, std::string_view literal_source);

// The generator that `kind` calls.
tokens::TokenStream generate_for(MacroKind kind, const Protocol& protocol);

}  // namespace kestrow
