// Runs an effect linked into the program (one of guest/tests/effects) over BLOCKS blocks of
// 128 frames of a guitar-like test signal, as a host would call it, and prints a checksum
// of the output. Built for armhf and for AArch64 by the benchmarks.
//   effect_run BLOCKS
#include <cstdio>
#include <cstdlib>

#include "dsp.hpp"

extern "C" dsp* create();

int main(int argc, char** argv) {
    const long blocks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    constexpr int kFrames = 128;
    dsp* fx = create();
    fx->instanceConstants();
    float in[kFrames], out[kFrames];
    unsigned noise = 1;
    double sum = 0.0, energy = 0.0;
    long t = 0;
    for (long b = 0; b < blocks; ++b) {
        // a decaying plucked tone every 0.4 s with a little noise
        for (int i = 0; i < kFrames; ++i, ++t) {
            noise = noise * 1664525u + 1013904223u;
            const long since = t % 17640;
            const float env = 1.0f / (1.0f + 0.0005f * static_cast<float>(since));
            const float saw = static_cast<float>(since % 200) / 100.0f - 1.0f;
            in[i] = 0.5f * env * saw + 1e-3f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
        }
        fx->stompSwitchPressed(kFrames, in, out);
        for (int i = 0; i < kFrames; ++i) {
            sum += out[i];
            energy += static_cast<double>(out[i]) * out[i];
        }
    }
    std::printf("%ld blocks: sum %.4f energy %.4f\n", blocks, sum, energy);
    return 0;
}
