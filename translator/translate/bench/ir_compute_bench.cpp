// The impulse-response effect's compute on its own: loads a response, then times
// BLOCKS calls of compute on 128-frame blocks of a fixed signal and prints the time per
// block and a digest of the output bits (equal digests: equal samples). Built from the
// effect's own sources for armhf (run through the translator) and for AArch64 (run
// directly) by ir_bench.sh; a benchmark, not a test.
//   ir_compute_bench RESPONSE.wav BLOCKS
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "ir_effect.hpp"

static std::uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ir_compute_bench RESPONSE.wav BLOCKS\n");
        return 2;
    }
    const int blocks = std::atoi(argv[2]);
    IREffect effect;
    if (!effect.loadIR(argv[1])) {
        std::fprintf(stderr, "ir_compute_bench: cannot load %s\n", argv[1]);
        return 1;
    }
    constexpr int kFrames = 128;
    std::vector<float> in(kFrames), out(kFrames);
    std::uint32_t noise = 1;
    std::uint64_t digest = 1469598103934665603ull;
    std::uint64_t spent = 0;
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < kFrames; ++i) {
            noise = noise * 1664525u + 1013904223u;
            in[i] = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
        }
        const std::uint64_t t0 = now_ns();
        effect.compute(kFrames, in.data(), out.data());
        spent += now_ns() - t0;
        for (float v : out) {
            std::uint32_t bits;
            std::memcpy(&bits, &v, 4);
            digest = (digest ^ bits) * 1099511628211ull;
        }
    }
    std::printf("taps=%d blocks=%d ns_per_block=%.0f digest=%016llx\n", effect.tapCount(), blocks,
                static_cast<double>(spent) / blocks, static_cast<unsigned long long>(digest));
    return 0;
}
