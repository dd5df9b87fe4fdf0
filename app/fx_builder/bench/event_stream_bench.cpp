// One 1 MiB generation reply fed in 256-byte pieces (the transport's read size). The goal
// is under 10 ms per reply, with no allocation per piece once the line buffer has grown:
// the counter "allocations_per_piece" reports the allocations of the whole reply divided
// by its pieces.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "app/fx_builder/build_event_stream.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::string reply() {
    // Long progress lines (so most pieces carry no line end) and some short events.
    std::string const event = "data: {\"type\":\"progress\",\"step\":\"compiling\",\"detail\":\"" + std::string(3000, 'x') + "\"}\r\n\r\n";
    std::string text;
    while (text.size() + event.size() <= 1048576) text += event;
    return text;
}

void BM_event_stream_1mib(benchmark::State& state) {
    std::string const text = reply();
    std::uint64_t pieces = 0;
    std::uint64_t counted = 0;
    for (auto _ : state) {
        orvex::plugin::backend::BuildEventStream stream;
        stream.current_line.reserve(4096);
        stream.data.reserve(4096);
        stream.on_progress = [](juce::String text) { benchmark::DoNotOptimize(text); };
        std::uint64_t const before = allocations.load();
        for (std::size_t at = 0; at < text.size(); at += 256) {
            stream.append(std::string_view(text).substr(at, 256));
            ++pieces;
        }
        counted += allocations.load() - before;
        stream.finish();
    }
    state.counters["allocations_per_piece"] = static_cast<double>(counted) / static_cast<double>(pieces);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_event_stream_1mib)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
