/*
 * Turns a WAV file into a unit-energy, time-reversed FIR and convolves audio with it. Loading runs
 * in order: read channel 0, resample to kTargetRate, cut and fade to kMaxTaps, normalise, then
 * swap in new buffers and set the loaded flag. Until that flag is set, compute passes its input
 * through. Afterwards it appends each piece of input to history, which carries the last paddedTaps
 * - 1 samples from call to call.
 */
#include "ir_effect.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "fir_kernel.hpp"
#include "wav_reader.hpp"

namespace {

// Returns zeroed memory for std::free, or null on failure. The byte count is rounded up to a
// multiple of 64: 20 floats take 80 bytes and get 128. The zeros serve as padding taps and as
// initial silence in history.
float* allocateAligned(std::size_t count) {
    void* block = nullptr;
    const std::size_t bytes = (count * sizeof(float) + 63) & ~std::size_t{63};
    if (posix_memalign(&block, 64, bytes) != 0) return nullptr;
    std::memset(block, 0, bytes);
    return static_cast<float*>(block);
}

}  // namespace

IREffect::IREffect() {
    name = "IR";
    version = "1.0.0";
    knobs[0] = 10.0f;
    knobs[1] = 10.0f;
    knobs[2] = 5.0f;
}

IREffect::~IREffect() {
    std::free(impulse);
    std::free(history);
}

// The load result is dropped here; DesktopIR checks isLoaded() after this call and throws.
void IREffect::instanceConstants() {
    if (!filePaths[0].empty()) (void)loadIR(filePaths[0]);
}

bool IREffect::readWavChannel0(const std::string& path, std::vector<float>& out, int& rate, std::size_t maxFrames) {
    return orvex::ir::readWavFileChannel0(path, out, rate, maxFrames);
}

std::vector<float> IREffect::resampleSinc(const std::vector<float>& input, int inputRate, int outputRate) {
    std::vector<float> output;
    if (inputRate < 1 || outputRate < 1 || input.empty()) return output;
    if (inputRate == outputRate) return input;
    // When the rate goes down, the cutoff drops with it to limit aliasing: 48000 to 44100 gives fc
    // = 0.91875.
    const double fc = std::min(1.0, static_cast<double>(outputRate) / inputRate);
    const double step = static_cast<double>(inputRate) / outputRate;
    const long long n = static_cast<long long>(input.size());
    // Index of the last output that still falls within the input: 480 samples at 48000 Hz give 479
    // * 44100 / 48000 = 440, so 441 outputs.
    const long long last = (n - 1) * outputRate / inputRate;
    if (last >= 2147483647LL) return output;
    output.resize(static_cast<std::size_t>(last + 1));
    constexpr double pi = std::numbers::pi;
    for (long long i = 0; i <= last; ++i) {
        const double t = static_cast<double>(i) * step;
        const long long base = static_cast<long long>(std::floor(t));
        double acc = 0.0;
        double weightSum = 0.0;
        // These 32 taps keep x above -16 and at most 16, where the raised-cosine window falls to
        // zero.
        for (int k = -15; k <= 16; ++k) {
            const double x = static_cast<double>(base + k) - t;
            const double w = 0.5 * (1.0 + std::cos(pi * x / 16.0));
            const double fx = fc * x;
            const double s = fx == 0.0 ? 1.0 : std::sin(pi * fx) / (pi * fx);
            const double h = w * fc * s;
            // Weights outside the input are summed too, so samples beyond either end count as
            // silence instead of raising the gain there.
            weightSum += h;
            const long long index = base + k;
            if (index >= 0 && index < n) acc += h * input[static_cast<std::size_t>(index)];
        }
        output[static_cast<std::size_t>(i)] = weightSum == 0.0 ? 0.0f : static_cast<float>(acc / weightSum);
    }
    return output;
}

bool IREffect::loadIR(const std::string& path) {
    std::vector<float> samples;
    int rate = 0;
    if (!readWavChannel0(path, samples, rate, kMaxWavFrames) || samples.empty()) return false;
    if (rate < 1) return false;
    sourceRate = rate;
    if (rate != kTargetRate) {
        samples = resampleSinc(samples, rate, kTargetRate);
        if (samples.empty()) return false;
    }
    if (samples.size() > static_cast<std::size_t>(kMaxTaps)) {
        samples.resize(kMaxTaps);
        // The gain is about 0.5 at sample 959 (j = 64) and 0 at sample 1023, so the cut ends
        // without a step.
        const int fadeStart = kMaxTaps - kFadeTaps - 1;  // sample 895 + j for j = 1..128
        for (int j = 1; j <= kFadeTaps; ++j) {
            const double gain = (std::cos(j * std::numbers::pi / kFadeTaps) + 1.0) / 2.0;
            samples[static_cast<std::size_t>(fadeStart + j)] *= static_cast<float>(gain);
        }
    }
    double energy = 0.0;
    for (float s : samples) energy += static_cast<double>(s) * s;
    // Written as a negation so that a NaN energy is refused along with a silent response.
    if (!(energy > 0.0) || !std::isfinite(energy)) return false;
    // Scales the sum of squares to 1: samples 3 and 4 have energy 25 and become 0.6 and 0.8.
    const float scale = static_cast<float>(1.0 / std::sqrt(energy));
    for (float& s : samples) s *= scale;

    const int newTaps = static_cast<int>(samples.size());
    const int newPadded = (newTaps + 15) & ~15;
    float* newImpulse = allocateAligned(static_cast<std::size_t>(newPadded));
    // Room for paddedTaps - 1 old samples plus one full piece of new ones.
    float* newHistory = allocateAligned(static_cast<std::size_t>(newPadded) + kPieceFrames - 1);
    if (newImpulse == nullptr || newHistory == nullptr) {
        std::free(newImpulse);
        std::free(newHistory);
        return false;
    }
    // Reversed, so the first response sample meets the newest input. With 20 taps padded to 32, it
    // lands at index 31 and indices 0 to 11 stay zero.
    for (int i = 0; i < newTaps; ++i) newImpulse[newPadded - 1 - i] = samples[static_cast<std::size_t>(i)];

    std::free(impulse);
    std::free(history);
    impulse = newImpulse;
    history = newHistory;
    taps = newTaps;
    paddedTaps = newPadded;
    // The release store pairs with the acquire load in compute, so pointers and sizes must be
    // written before it.
    loaded.store(true, std::memory_order_release);
    return true;
}

void IREffect::compute(int frames, float* in, float* out) {
    if (!loaded.load(std::memory_order_acquire)) {
        if (in != out && frames > 0) std::memmove(out, in, static_cast<std::size_t>(frames) * sizeof(float));
        return;
    }
    // Knobs are stored as 0 to 10. With knobs[0] at 10 and knobs[1] at 5, mix is 1 and level 0.5,
    // giving wet 0.5 and dry 0.
    float mix = knobs[0] * 0.1f;
    mix = mix < 0.0f ? 0.0f : (mix > 1.0f ? 1.0f : mix);
    float level = knobs[1] * 0.1f;
    if (level < 0.0f) level = 0.0f;
    const float wet = level * mix;
    const float dry = level * (1.0f - mix);
    const int keep = paddedTaps - 1;
    int done = 0;
    while (done < frames) {
        const int m = std::min(frames - done, kPieceFrames);
        // Input is copied before any output of this piece is written, and the dry part is read
        // from history, so in and out may be the same buffer.
        std::memcpy(history + keep, in + done, static_cast<std::size_t>(m) * sizeof(float));
        float* dst = out + done;
        int j = 0;
        for (; j + 1 < m; j += 2) {
            float pair[2];
            orvex::ir::firDotPairVector(history + j, impulse, paddedTaps, pair);
            dst[j] = dry * history[keep + j] + wet * pair[0];
            dst[j + 1] = dry * history[keep + j + 1] + wet * pair[1];
        }
        if (j < m) dst[j] = dry * history[keep + j] + wet * orvex::ir::firDotVector(history + j, impulse, paddedTaps);
        // Keeps the newest paddedTaps - 1 samples for the next piece. The ranges overlap when m is
        // smaller than keep, hence memmove.
        std::memmove(history, history + m, static_cast<std::size_t>(keep) * sizeof(float));
        done += m;
    }
}
