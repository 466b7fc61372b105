// Generation speed: reading a protocol file, each generator, and rendering, on the core
// protocol (KESTROW_WAYLAND_XML, default /usr/share/wayland/wayland.xml).
//
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKESTROW_BENCH=ON
//   cmake --build build/bench --target kestrow_bench && build/bench/kestrow_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdlib>
#include <string>

#include "client_gen.hpp"
#include "interfaces.hpp"
#include "parse.hpp"
#include "server_gen.hpp"

namespace {

std::string protocol_path() {
    const char* path = std::getenv("KESTROW_WAYLAND_XML");
    return path ? path : "/usr/share/wayland/wayland.xml";
}

// Aborts when the file cannot be opened, since without a protocol there is nothing to time.
kestrow::Protocol read_protocol() {
    int fd = ::open(protocol_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::abort();
    }
    return kestrow::parse(fd);
}

// Opens the file anew in each iteration, so the time covers opening and reading as well as
// parsing.
void BM_Read(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_protocol());
    }
}
BENCHMARK(BM_Read)->Unit(benchmark::kMicrosecond);

// The generator is a template argument, so each registration below times its own instantiation
// under its own name. The protocol is read once before the loop, which leaves only generation in
// the time.
template <kestrow::tokens::TokenStream (*Generate)(const kestrow::Protocol&)>
void BM_Generate(benchmark::State& state) {
    const kestrow::Protocol protocol = read_protocol();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Generate(protocol));
    }
}
BENCHMARK(BM_Generate<kestrow::interfaces::generate>)
    ->Name("BM_Generate/interfaces")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Generate<kestrow::client_gen::generate_client_objects>)
    ->Name("BM_Generate/client")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Generate<kestrow::server_gen::generate_server_objects>)
    ->Name("BM_Generate/server")
    ->Unit(benchmark::kMicrosecond);

// The stream is built before the loop, so only rendering it to text is timed.
void BM_RenderClient(benchmark::State& state) {
    const kestrow::tokens::TokenStream stream =
        kestrow::client_gen::generate_client_objects(read_protocol());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = stream.render();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Each iteration renders the same stream, so the size of the last text times the iterations is
    // the total: 10 iterations of 5000 bytes count as 50000.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderClient)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
