// Benchmark of the impulse-response effect's convolution: 1024 taps over 128-frame blocks.
// Prints the real-time factor and compares the achieved 4-lane multiply-add rate with the
// machine's peak rate for the same instruction mix, measured in the same run.
//
//   ir_convolution_bench [seconds-per-measurement]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "desktop_ir.hpp"
#include "wav_reader.hpp"

namespace {

typedef float v4f __attribute__((vector_size(16)));

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Twelve independent chains of acc = acc * a + b: one 4-lane multiply and one 4-lane add per
// step and chain, enough chains to cover the latency of both units.
__attribute__((noinline)) double peakMultiplyAddRate(double budget) {
    v4f acc[12];
    for (int i = 0; i < 12; ++i) acc[i] = v4f{1.0f, 2.0f, 3.0f, 4.0f} * static_cast<float>(i + 1);
    volatile float av = 0.999999f, bv = 1e-7f;
    const v4f a = {av, av, av, av};
    const v4f b = {bv, bv, bv, bv};
    std::uint64_t steps = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
        for (int r = 0; r < 4096; ++r) {
            acc[0] = acc[0] * a + b;
            acc[1] = acc[1] * a + b;
            acc[2] = acc[2] * a + b;
            acc[3] = acc[3] * a + b;
            acc[4] = acc[4] * a + b;
            acc[5] = acc[5] * a + b;
            acc[6] = acc[6] * a + b;
            acc[7] = acc[7] * a + b;
            acc[8] = acc[8] * a + b;
            acc[9] = acc[9] * a + b;
            acc[10] = acc[10] * a + b;
            acc[11] = acc[11] * a + b;
        }
        steps += 4096 * 12;
        now = Clock::now();
    } while (seconds(start, now) < budget);
    volatile float sink = 0.0f;
    for (const v4f& v : acc) sink = sink + v[0] + v[3];
    (void)sink;
    return static_cast<double>(steps) / seconds(start, now);
}

std::string writeResponse() {
    // 1024 taps at 44100 Hz: no resampling and no fade, exactly 1024 taps installed.
    std::vector<unsigned char> wav;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    const int taps = 1024;
    wav.insert(wav.end(), {'R', 'I', 'F', 'F'});
    put(36 + taps * 2, 4);
    wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(44100, 4);
    put(88200, 4);
    put(2, 2);
    put(16, 2);
    wav.insert(wav.end(), {'d', 'a', 't', 'a'});
    put(taps * 2, 4);
    for (int i = 0; i < taps; ++i) put(static_cast<std::uint16_t>(static_cast<std::int16_t>(20000.0 * std::exp(-i / 200.0) * std::cos(i * 0.3))), 2);
    const std::string path = "/tmp/orvex-ir-bench-" + std::to_string(::getpid()) + ".wav";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(wav.data(), 1, wav.size(), f) != wav.size()) std::exit(1);
    std::fclose(f);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string path = writeResponse();
    DesktopIR effect;
    effect.filePaths[0] = path;
    effect.instanceConstants();
    std::remove(path.c_str());
    if (effect.tapCount() != 1024) {
        std::fprintf(stderr, "expected 1024 taps, got %d\n", effect.tapCount());
        return 1;
    }
    constexpr int kFrames = 128;
    std::vector<float> block(kFrames);
    for (int i = 0; i < kFrames; ++i) block[i] = static_cast<float>(std::sin(i * 0.1));

    for (int i = 0; i < 200; ++i) effect.compute(kFrames, block.data(), block.data());  // warm up
    std::uint64_t blocks = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
        for (int i = 0; i < 64; ++i) effect.compute(kFrames, block.data(), block.data());
        blocks += 64;
        now = Clock::now();
    } while (seconds(start, now) < budget);
    const double elapsed = seconds(start, now);
    const double perBlock = elapsed / static_cast<double>(blocks);
    const double realTime = (kFrames / 44100.0) / perBlock;
    // Each output takes paddedTaps / 4 four-lane multiply-adds.
    const double kernelRate = static_cast<double>(blocks) * kFrames * (effect.paddedTapCount() / 4.0) / elapsed;
    const double peakRate = peakMultiplyAddRate(budget);

    std::printf("ir_convolution: taps=%d block=%d frames blocks=%llu\n", effect.tapCount(), kFrames,
                static_cast<unsigned long long>(blocks));
    std::printf("ir_convolution: %.3f us per block, real-time factor %.1fx\n", perBlock * 1e6, realTime);
    std::printf("ir_convolution: kernel %.3f G 4-lane multiply-adds/s, peak %.3f G/s, peak/kernel %.2f (target <= 2)\n",
                kernelRate / 1e9, peakRate / 1e9, peakRate / kernelRate);
    return 0;
}
