// The three macro entry points, shared by the Rust front (through the C ABI in
// lib.cpp) and the command-line tool.
#pragma once

#include <cstddef>
#include <optional>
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

// The generator that `kind` calls, writing at the end of `out` (or into a stream of its own).
void generate_for(MacroKind kind, const Protocol& protocol, tokens::TokenStream& out);
tokens::TokenStream generate_for(MacroKind kind, const Protocol& protocol);

// The path to open for `path_text`: joined to `manifest_dir` (the raw value of
// CARGO_MANIFEST_DIR, when set) as a path join does, without normalisation; an
// absolute `path_text` stands alone.
std::string resolve_path(std::string_view path_text, std::optional<std::string_view> manifest_dir);

// Opens `path` read-only. Fails with "Failed to open protocol file {path}: {reason}".
int open_protocol_file(const std::string& path);

}  // namespace kestrow

// The boundary to the Rust front (macro/lib.rs). Nothing thrown in C++ passes it.
extern "C" {

struct kestrow_expansion {
    int ok;            // 1: `text` is the generated source; 0: `text` is the failure message
    const char* text;  // UTF-8, not terminated
    std::size_t text_len;
    const char* path;  // the resolved path, raw bytes (success only, else null)
    std::size_t path_len;
    void* owner;  // what `text` and `path` point into (null when nothing is held)
};

// One macro call: `kind` is a MacroKind value, `literal` the literal's source text.
// Always fills `out`; release it with kestrow_expansion_free. The generated text is
// handed over in the buffer it was built in, not copied.
void kestrow_expand(int kind, const char* literal, std::size_t literal_len,
                    kestrow_expansion* out) noexcept;
void kestrow_expansion_free(kestrow_expansion* expansion) noexcept;
}
