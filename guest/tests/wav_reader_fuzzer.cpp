// Fuzz target: arbitrary bytes through the WAV reader, then through the same preparation
// steps the effect applies to a response it accepts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ir_effect.hpp"
#include "wav_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<float> samples;
    int rate = -1;
    const bool ok = orvex::ir::parseWavChannel0(data, size, samples, rate, IREffect::kMaxWavFrames);
    if (ok != !samples.empty()) std::abort();
    if (samples.size() > IREffect::kMaxWavFrames) std::abort();
    // Float files may hold any finite value; non-finite ones are read as 0.
    for (float s : samples)
        if (!std::isfinite(s)) std::abort();
    if (ok && rate != 44100) {
        if (rate < 8000 || rate > 192000) std::abort();
        // Bounded work: resample only short responses so each input stays fast.
        if (samples.size() <= 512) (void)IREffect::resampleSinc(samples, rate, IREffect::kTargetRate);
    }
    return 0;
}
