// One 1 MiB generation reply fed in 256-byte pieces (the transport's read size). The goal
// is under 10 ms per reply, with no allocation per piece once the line buffer has grown:
// "plain_piece_allocations" counts the allocations of pieces that end no event (it must
// stay 0), "allocations_per_event" those of the pieces that dispatch one (the JSON reader
// and the progress text).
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
    std::uint64_t plain = 0;
    std::uint64_t dispatching = 0;
    std::uint64_t events = 0;
    for (auto _ : state) {
        orvex::plugin::backend::BuildEventStream stream;
        stream.current_line.reserve(4096);
        stream.data.reserve(4096);
        stream.on_progress = [](juce::String text) { benchmark::DoNotOptimize(text); };
        for (std::size_t at = 0; at < text.size(); at += 256) {
            std::uint64_t const before = allocations.load(std::memory_order_relaxed);
            std::uint64_t const dispatched = stream.events;
            stream.append(std::string_view(text).substr(at, 256));
            std::uint64_t const used = allocations.load(std::memory_order_relaxed) - before;
            (stream.events == dispatched ? plain : dispatching) += used;
        }
        events += stream.events;
        stream.finish();
    }
    state.counters["plain_piece_allocations"] = static_cast<double>(plain);
    state.counters["allocations_per_event"] = static_cast<double>(dispatching) / static_cast<double>(events);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_event_stream_1mib)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
