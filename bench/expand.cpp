// The benchmark's macro-path driver: runs the C entry kestrow_expand, as the Rust front
// calls it, for each of the three macros on every FILE given, in one process.
//
//   expand [--digest] FILE...
//
// Prints the total bytes of generated text, the process's peak resident memory (VmHWM,
// which unlike ru_maxrss does not count the parent's pages before exec) and, with --digest, one
// FNV-1a digest of every expansion's text (status, kind, file), so two builds' texts can be
// compared. Only the C ABI is used, so the driver links against any build of the core library.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
struct kestrow_expansion {
    int ok;
    const char* text;
    std::size_t text_len;
    const char* path;
    std::size_t path_len;
    void* owner;
};
void kestrow_expand(int kind, const char* literal, std::size_t literal_len,
                    kestrow_expansion* out) noexcept;
void kestrow_expansion_free(kestrow_expansion* expansion) noexcept;
}

namespace {

std::uint64_t fnv1a(const char* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) {
        h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    bool digest = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--digest") == 0) {
        digest = true;
        first = 2;
    }
    std::size_t total = 0;
    int failures = 0;
    for (int i = first; i < argc; ++i) {
        const std::string literal = std::string("\"") + argv[i] + "\"";
        for (int kind = 0; kind < 3; ++kind) {
            kestrow_expansion out;
            kestrow_expand(kind, literal.data(), literal.size(), &out);
            total += out.text_len;
            failures += out.ok ? 0 : 1;
            if (digest) {
                std::printf("%016llx %d %d %s\n",
                            static_cast<unsigned long long>(fnv1a(out.text, out.text_len)), out.ok,
                            kind, argv[i]);
            }
            kestrow_expansion_free(&out);
        }
    }
    long peak_kib = -1;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::sscanf(line, "VmHWM: %ld kB", &peak_kib) == 1) {
                break;
            }
        }
        std::fclose(status);
    }
    std::printf("bytes %zu failures %d peak_kib %ld\n", total, failures, peak_kib);
    return failures == 0 ? 0 : 1;
}
