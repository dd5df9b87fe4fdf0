// NAMEffect: an effect of the pedal's effect format that plays one neural amp model on mono
// audio at 44100 Hz: input level, conversion to the model's 48000 Hz, the model, conversion
// back, a three-band tone stack (bass, mid, treble) and an output level. Knobs use a 0 to 10
// scale: 0 input level (/10), 1 to 3 bass/mid/treble ((k - 5) * 1.8 dB), 4 output level (/5).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "dsp.hpp"
#include "nam/dsp.hpp"

class NAMEffect : public dsp {
public:
    NAMEffect();
    NAMEffect(const NAMEffect&) = delete;
    NAMEffect& operator=(const NAMEffect&) = delete;

    void setKnob(int index, float value) override;
    // Starts a background load of file slot 0 unless a model is attached and ready.
    void instanceConstants() override;
    // Real-time: allocates nothing, takes no lock.
    void compute(int count, float* input, float* output) override;
    // Appended behind the base class's slots.
    virtual ~NAMEffect();

    void attachLoadedModel(std::unique_ptr<nam::DSP> model);
    bool loadModel(const std::string& path);
    bool waitUntilReady();
    void setReturnToCacheHook(std::function<void(std::unique_ptr<nam::DSP>)> hook);

    void recomputeBassCoeffs(float gain_db);
    void recomputeMidCoeffs(float gain_db);
    void recomputeTrebleCoeffs(float gain_db);

    void resetMetrics();
    double getAverageCPUTimeMs() const;
    double getMaxCPUTimeMs() const;
    double getMinCPUTimeMs() const;
    double getMedianCPUTimeMs() const;
    std::uint64_t getProcessCallCount() const { return metrics_.calls; }
    double getCPUPercentage() const;
    void logPerformanceMetrics() const {}

    // Both converters keep this many past samples; the first interpolation of a chunk can
    // reach back four samples into the previous chunk's model output.
    static constexpr int kHistory = 4;
    static constexpr int kChunk = 128;
    static constexpr int kMaxCount = 512;
    static constexpr int kModelCapacity = 1024;

protected:
    bool ready() const { return ready_.load(std::memory_order_acquire); }

private:
    struct Section {
        float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        float s1 = 0, s2 = 0;
    };
    struct FloatBufferDeleter {
        void operator()(float* p) const noexcept;
    };
    using Buffer = std::unique_ptr<float[], FloatBufferDeleter>;
    static Buffer allocate(std::size_t count) noexcept;

    void resetConverters();
    void resetSectionStates();
    void writeSection(Section& section, const float (&coefficients)[5]);

    std::unique_ptr<nam::DSP> model_;
    std::int64_t up_position_ = 0;
    std::int64_t down_position_ = 0;
    float up_history_[kHistory] = {};
    float down_history_[kHistory] = {};
    Buffer model_input_;
    std::atomic<bool> ready_{false};
    std::string loader_path_;
    std::thread loader_;
    std::function<void(std::unique_ptr<nam::DSP>)> return_to_cache_;
    Buffer chunk_;
    Buffer model_output_;
    Section bass_, mid_, treble_;
    std::atomic<std::uint32_t> coefficient_sequence_{0};
    struct Metrics {
        std::uint64_t total_ns = 0;
        std::uint64_t calls = 0;
        std::uint64_t largest_ns = 0;
        std::uint64_t smallest_ns = UINT64_MAX;
        std::uint64_t block_frames = 256;
        std::unique_ptr<std::uint64_t[]> slots;
        std::uint64_t next_slot = 0;
    } metrics_;
    static constexpr std::size_t kMetricSlots = 10000;
};
