// Parse and write speed on a catalog-sized document (256 KiB of effect records).
#include "json/json.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using orvex::json::Array;
using orvex::json::Object;
using orvex::json::Value;

// Yields 64 hex digits that depend only on the seed, so the document is the same on every run.
// Each step advances a 64-bit linear congruential generator whose unsigned arithmetic wraps modulo
// 2^64.
std::string hex_id(std::uint64_t seed) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 64; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Takes bits 59 to 62, near the top of the state, because the low bits of such a generator
        // repeat with short periods.
        out.push_back(digits[(seed >> 59) & 0x0F]);
    }
    return out;
}

// Adds one effect at a time and serializes the whole list after each, returning the first text of
// at least 262144 bytes. That repeated work stays out of the timings because the benchmarks fetch
// the text before their timed loops.
std::string catalog_document() {
    Array effects;
    for (std::uint64_t i = 0;; ++i) {
        Array knobs;
        for (int k = 0; k < 10; ++k) {
            knobs.push_back(Value(Object{
                {"default", Value(0.05 * k + 0.013 * static_cast<double>(i % 7))},
                {"index", Value(k)},
                {"label", Value("Knob " + std::to_string(k))},
                {"maximum", Value(1.0)},
                {"minimum", Value(0)},
                {"unit", Value(k % 2 ? "dB" : "\xC2\xB0")},
            }));
        }
        effects.push_back(Value(Object{
            {"category", Value(i % 3 ? "Overdrive" : "Modulation")},
            {"description", Value("A pedal with a \"warm\" voice \xE2\x80\x94 number " + std::to_string(i))},
            {"id", Value(i)},
            {"knobs", Value(std::move(knobs))},
            {"name", Value("Effect " + std::to_string(i))},
            {"price", Value(4.99 + static_cast<double>(i % 5))},
            {"sha256", Value(hex_id(i))},
            {"switches", Value(Array{Value(true), Value(false), Value(nullptr)})},
        }));
        const std::string text = orvex::json::stringify(Value(Object{{"effects", Value(effects)}}));
        if (text.size() >= 256 * 1024) {
            return text;
        }
    }
}

// Built on the first call and kept for the rest of the run, so both benchmarks work on the same
// bytes.
const std::string& document() {
    static const std::string text = catalog_document();
    return text;
}

void BM_ParseCatalog(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        // The deepest values, a knob's fields, sit at level 5 (root 0, list 1, effect 2, knob list
        // 3, knob 4), within the limit of 8.
        benchmark::DoNotOptimize(orvex::json::parse(text, 8));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseCatalog)->Unit(benchmark::kMicrosecond);

void BM_StringifyCatalog(benchmark::State& state) {
    const Value value = orvex::json::parse(document(), 8);
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvex::json::stringify(value));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(document().size()));
}
BENCHMARK(BM_StringifyCatalog)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
