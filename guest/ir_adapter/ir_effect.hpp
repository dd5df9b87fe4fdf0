// The signal side of the impulse-response effect: loading a WAV response, bringing it to
// 44100 Hz, trimming, normalising, and a direct FIR convolution mixed with the dry signal.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "dsp.hpp"

class IREffect : public dsp {
public:
    static constexpr int kMaxTaps = 1024;
    static constexpr int kFadeTaps = 128;
    static constexpr int kPieceFrames = 512;
    static constexpr int kTargetRate = 44100;
    static constexpr std::size_t kMaxWavFrames = 8192;

    IREffect();
    IREffect(const IREffect&) = delete;
    IREffect& operator=(const IREffect&) = delete;

    void instanceConstants() override;
    // Real-time: no allocation, no locks, no logging.
    void compute(int frames, float* in, float* out) override;
    virtual ~IREffect();

    // Reads, prepares and installs a response; on failure the previous one stays in place.
    bool loadIR(const std::string& path);

    static bool readWavChannel0(const std::string& path, std::vector<float>& out, int& rate,
                                std::size_t maxFrames);
    static std::vector<float> resampleSinc(const std::vector<float>& input, int inputRate, int outputRate);

    // Read-only views for tests and tools.
    int tapCount() const { return taps; }
    int paddedTapCount() const { return paddedTaps; }
    int sourceSampleRate() const { return sourceRate; }
    bool isLoaded() const { return loaded.load(std::memory_order_acquire); }
    const float* impulseData() const { return impulse; }

private:
    float* impulse = nullptr;
    int paddedTaps = 0;
    int taps = 0;
    int sourceRate = 0;
    float* history = nullptr;
    std::atomic<bool> loaded{false};
};
