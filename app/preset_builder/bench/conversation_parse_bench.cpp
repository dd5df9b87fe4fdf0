// Reads a conversation reply of nearly 2 MiB (128 versions of 3 options, each with its
// plan) and reports the time per reply and the peak heap in use while one reply is read.
// Goal: under 20 ms per reply.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "app/preset_builder/preset_formats.hpp"
#include "app/preset_builder/tests/preset_fixtures.hpp"

namespace {

std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> peak{0};

}  // namespace

// GCC pairs the inlined malloc/free of these replacements and warns about a mismatch
// that cannot happen: every allocation goes through the replaced operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Counts every heap block with a size header, so the peak is the heap in use.
void* operator new(std::size_t size) {
    auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (block == nullptr) throw std::bad_alloc();
    *block = size;
    auto const now = in_use.fetch_add(size) + size;
    for (auto seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
    in_use.fetch_sub(*block);
    std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace orvex::plugin::preset_builder::testing;

std::string full_reply() {
    auto doc = conversation_json(128, 3);
    std::string const description(3900, 'd');
    for (auto& version : at(doc, "versions").asArray())
        for (auto& option : at(version, "options").asArray()) at(option, "description") = description;
    auto text = orvex::json::stringify(doc);
    if (text.size() > 2097152) std::abort();
    return text;
}

void BM_ParseConversationReply(benchmark::State& state) {
    auto const reply = full_reply();
    std::size_t worst = 0;
    for (auto _ : state) {
        auto const before = in_use.load();
        peak.store(before);
        auto conversation = orvex::plugin::backend::parse_preset_conversation(reply);
        benchmark::DoNotOptimize(conversation);
        worst = std::max(worst, peak.load() - before);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
    state.counters["peak_heap_MiB"] = static_cast<double>(worst) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ParseConversationReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
