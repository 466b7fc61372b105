// One macro call: literal, path, reading, validation and generation; and the C ABI that
// hands the text, or the failure's message, to the Rust front.
#include "lib.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "client_gen.hpp"
#include "error.hpp"
#include "interfaces.hpp"
#include "parse.hpp"
#include "server_gen.hpp"
#include "token.hpp"
#include "validate.hpp"
#include "xml/utf8.hpp"

namespace kestrow {

namespace {

// strerror_r comes in two shapes (GNU: returns the text; XSI: fills the buffer).
[[maybe_unused]] const char* error_text(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* error_text(const char* result, const char*) {
    return result;
}

std::string os_error(int errnum) {
    char buffer[256] = {};
    std::string text = error_text(strerror_r(errnum, buffer, sizeof buffer), buffer);
    return text + " (os error " + std::to_string(errnum) + ")";
}

[[noreturn]] void fail_open(const std::string& path, const std::string& reason) {
    fail("Failed to open protocol file " + xml::lossy_utf8(path) + ": " + reason);
}

}  // namespace

std::string resolve_path(std::string_view path_text, std::optional<std::string_view> manifest_dir) {
    if (!manifest_dir || path_text.starts_with('/')) {
        return std::string(path_text);
    }
    std::string path(*manifest_dir);
    if (!path.empty() && !path.ends_with('/')) {
        path += '/';
    }
    path += path_text;
    return path;
}

int open_protocol_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        fail_open(path, "file name contained an unexpected NUL byte");
    }
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EINTR) {
            fail_open(path, os_error(errno));
        }
    }
}

void generate_for(MacroKind kind, const Protocol& protocol, tokens::TokenStream& out) {
    validate(protocol, kind);
    switch (kind) {
        case MacroKind::Interfaces:
            return interfaces::generate(protocol, out);
        case MacroKind::ClientCode:
            return client_gen::generate_client_objects(protocol, out);
        case MacroKind::ServerCode:
            return server_gen::generate_server_objects(protocol, out);
    }
    fail("internal error: unknown macro kind " + std::to_string(static_cast<int>(kind)));
}

tokens::TokenStream generate_for(MacroKind kind, const Protocol& protocol) {
    tokens::TokenStream out;
    generate_for(kind, protocol, out);
    return out;
}

Expansion expand(MacroKind kind, std::string_view literal_source) {
    const std::string path_text = parse_lit_str(literal_source);
    const char* manifest_dir = std::getenv("CARGO_MANIFEST_DIR");
    std::string path = resolve_path(
        path_text, manifest_dir ? std::optional<std::string_view>(manifest_dir) : std::nullopt);
    const int fd = open_protocol_file(path);
    struct stat status;
    const std::size_t file_size =
        ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : 0;
    const Protocol protocol = parse(fd);
    Expansion expansion{{}, std::move(path)};
    // Room for the whole output at once, so that it is not copied again and again as it
    // grows. The text runs to about 0.8 times the file for the interfaces and 2.6 to 2.9
    // times for a side (more for a file with few docs). Pages of the buffer that are
    // never written are never made resident. Past 64 MiB (a file of 16 MiB and more,
    // perhaps mostly comments) the stream grows as it needs, so that the guess alone
    // never asks for more memory than there is.
    constexpr std::size_t kMaxReserve = std::size_t{64} << 20;
    expansion.stream.reserve(
        std::min((kind == MacroKind::Interfaces ? 2 : 4) * std::min(file_size, kMaxReserve) + 4096,
                 kMaxReserve));
    generate_for(kind, protocol, expansion.stream);
    return expansion;
}

}  // namespace kestrow

namespace {

// Used when even the failure message cannot be allocated.
const char out_of_memory[] = "memory allocation failed in the protocol code generator";

// What a kestrow_expansion's text and path point into: the expansion, whose stream's
// buffer is handed over as it was built, or the failure message.
struct Held {
    kestrow::Expansion expansion;
    std::string message;
};

// The failure message is `message` followed by `detail`.
void set_failure(kestrow_expansion* out, std::string_view message,
                 std::string_view detail = {}) noexcept {
    kestrow_expansion_free(out);
    try {
        Held* held = new Held{{}, std::string(message)};
        held->message += detail;
        out->owner = held;
        out->text = held->message.data();
        out->text_len = held->message.size();
    } catch (...) {
        out->text = out_of_memory;
        out->text_len = sizeof out_of_memory - 1;
    }
}

}  // namespace

extern "C" void kestrow_expand(int kind, const char* literal, std::size_t literal_len,
                               kestrow_expansion* out) noexcept {
    *out = kestrow_expansion{0, nullptr, 0, nullptr, 0, nullptr};
    try {
        if (kind < 0 || kind > static_cast<int>(kestrow::MacroKind::ServerCode)) {
            kestrow::fail("internal error: unknown macro kind " + std::to_string(kind));
        }
        Held* held = new Held{kestrow::expand(static_cast<kestrow::MacroKind>(kind),
                                              std::string_view(literal, literal_len)),
                              {}};
        out->owner = held;
        const std::string_view text = held->expansion.stream.text();
        out->text = text.data();
        out->text_len = text.size();
        out->path = held->expansion.resolved_path.data();
        out->path_len = held->expansion.resolved_path.size();
        out->ok = 1;
    } catch (const kestrow::Error& error) {
        set_failure(out, error.message());
    } catch (const std::bad_alloc&) {
        set_failure(out, out_of_memory);
    } catch (const std::exception& error) {
        set_failure(out, "internal error in the protocol code generator: ", error.what());
    } catch (...) {
        set_failure(out, "internal error in the protocol code generator: unknown exception");
    }
}

extern "C" void kestrow_expansion_free(kestrow_expansion* expansion) noexcept {
    delete static_cast<Held*>(expansion->owner);
    *expansion = kestrow_expansion{0, nullptr, 0, nullptr, 0, nullptr};
}
