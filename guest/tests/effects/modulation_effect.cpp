// A chorus written the way pedal makers write their effects: scalar float C++ with a call
// into libm for every sample (the LFO's sinf, the feedback path's tanhf, the depth's
// decibels through expf), a delay line read at a fractional position, one-pole filters and
// parameter smoothing. The translator's benchmarks run it built for armhf and for AArch64.
//
// Knobs: 0 rate (0.1..5 Hz), 1 depth (0..6 ms), 2 feedback (0..0.9), 3 mix, 4 tone,
// 5 drive. Switch 0: ALT gives two voices a quarter period apart.
#include <cmath>
#include <cstring>

#include "dsp.hpp"

#define FX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kDelaySize = 4096;  // a power of two: 92 ms at 44100 Hz
constexpr float kTwoPi = 6.28318530718f;

class Chorus : public dsp {
public:
    Chorus() {
        name = "chorus";
        version = "1.0.0";
        knobs[0] = 0.3f;
        knobs[1] = 0.6f;
        knobs[2] = 0.4f;
        knobs[3] = 0.5f;
        knobs[4] = 0.7f;
        knobs[5] = 0.3f;
    }

    void instanceConstants() override {
        std::memset(delay_, 0, sizeof delay_);
        write_ = 0;
        phase_ = 0.0f;
        lowpass_ = 0.0f;
        highpass_ = 0.0f;
        last_in_ = 0.0f;
        feedback_sample_ = 0.0f;
        smooth_depth_db_ = -20.0f;
        smooth_rate_ = 0.5f;
    }

    void compute(int frames, float* in, float* out) override {
        const float rate_hz = 0.1f + 4.9f * knobs[0] * knobs[0];
        const float depth_db = -30.0f + 30.0f * knobs[1];
        const float feedback = 0.9f * knobs[2];
        const float mix = knobs[3];
        const float drive = 1.0f + 4.0f * knobs[5];
        // one-pole coefficients from time constants, as effect code computes them per block
        const float smooth = 1.0f - expf(-1.0f / (0.02f * static_cast<float>(sampleRate)));
        const float tone_hz = 800.0f + 9000.0f * knobs[4];
        const float lp = 1.0f - expf(-kTwoPi * tone_hz / static_cast<float>(sampleRate));
        const float hp = expf(-kTwoPi * 30.0f / static_cast<float>(sampleRate));
        const bool two_voices = switches[0] == SWITCH_ALT;
        const float max_delay = 0.006f * static_cast<float>(sampleRate);
        const float base_delay = 0.007f * static_cast<float>(sampleRate);
        for (int i = 0; i < frames; ++i) {
            smooth_rate_ += smooth * (rate_hz - smooth_rate_);
            smooth_depth_db_ += smooth * (depth_db - smooth_depth_db_);
            const float depth = expf(smooth_depth_db_ * 0.115129255f);  // dB to gain
            phase_ += smooth_rate_ / static_cast<float>(sampleRate);
            if (phase_ >= 1.0f) phase_ -= 1.0f;

            const float x = in[i];
            // DC blocker, then the feedback path saturates like an analogue bucket brigade
            highpass_ = hp * (highpass_ + x - last_in_);
            last_in_ = x;
            const float fed = highpass_ + feedback * tanhf(drive * feedback_sample_) / drive;
            delay_[write_] = fed;

            float wet = read(base_delay + max_delay * depth * (0.5f + 0.5f * sinf(kTwoPi * phase_)));
            if (two_voices) {
                float quarter = phase_ + 0.25f;
                if (quarter >= 1.0f) quarter -= 1.0f;
                wet = 0.5f * (wet + read(base_delay + max_delay * depth * (0.5f + 0.5f * sinf(kTwoPi * quarter))));
            }
            lowpass_ += lp * (wet - lowpass_);
            feedback_sample_ = lowpass_;
            write_ = (write_ + 1) & (kDelaySize - 1);
            out[i] = (1.0f - mix) * x + mix * lowpass_;
        }
    }

private:
    // the delay line at `samples` behind the write position, linearly interpolated
    float read(float samples) const {
        const float pos = static_cast<float>(write_) - samples + static_cast<float>(kDelaySize);
        const int whole = static_cast<int>(pos);
        const float frac = pos - static_cast<float>(whole);
        const float a = delay_[whole & (kDelaySize - 1)];
        const float b = delay_[(whole - 1) & (kDelaySize - 1)];
        return a + frac * (b - a);
    }

    float delay_[kDelaySize];
    int write_ = 0;
    float phase_ = 0.0f;
    float lowpass_ = 0.0f;
    float highpass_ = 0.0f;
    float last_in_ = 0.0f;
    float feedback_sample_ = 0.0f;
    float smooth_depth_db_ = -20.0f;
    float smooth_rate_ = 0.5f;
};

}  // namespace

FX_EXPORT dsp* create() { return new Chorus(); }

extern "C" {
__attribute__((visibility("default"))) const char* dsp_version = "2.1.0";
}
