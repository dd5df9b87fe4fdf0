// Load and link of a writer-made program with 32 libraries of ours, 20000 binds and a
// 5000-name export trie in each library, into a real guest window. Goal: under 20 ms per
// load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" {
#include "a32_ios.h"
#include "a32_personalities.h"
#include "a32_vm.h"
#include "a32_vm32.h"
}

static void BM_LoadAndLink32Dylibs(benchmark::State &state) {
    static a32_guest_ctx *ctx = nullptr;
    if (!ctx) {
        ctx = static_cast<a32_guest_ctx *>(calloc(1, sizeof(a32_guest_ctx)));
        if (!ctx || a32_vm_init(ctx, A32_WINDOW_CHOOSE) != 0 || a32_vm32_init(ctx) != 0) {
            state.SkipWithError("no guest window");
            return;
        }
    }
    ctx->ios_guest = 1;
    const std::string app = std::string(A32_MACHO_FIXTURES_DIR) + "/bench/app";
    if (access(app.c_str(), R_OK) != 0) {
        state.SkipWithError("fixtures not written");
        return;
    }
    for (auto _ : state) {
        a32_vm_reset_for_tests(ctx);
        a32_load_info info;
        if (a32_ios_load(ctx, -1, app.c_str(), &info) != 0) {
            state.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(info.entry);
    }
}
BENCHMARK(BM_LoadAndLink32Dylibs)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
