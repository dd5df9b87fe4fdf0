// A reverb written the way pedal makers write their effects: scalar float C++, a
// pre-delay, eight damped comb filters (one of them modulated by a sinf LFO), four
// all-pass diffusers, the decay time turned into feedback gains with expf, and a tanhf
// soft clip on the way out. The translator's benchmarks run it built for armhf and for
// AArch64.
//
// Knobs: 0 decay (0.3..8 s), 1 damping, 2 pre-delay (0..80 ms), 3 mix, 4 modulation,
// 5 output level.
#include <cmath>
#include <cstring>

#include "dsp.hpp"

#define FX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kCombs = 8;
constexpr int kAllpasses = 4;
constexpr int kCombLength[kCombs] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int kAllpassLength[kAllpasses] = {556, 441, 341, 225};
constexpr int kCombSize = 2048;  // powers of two, read with a mask
constexpr int kAllpassSize = 1024;
constexpr int kPreSize = 4096;
constexpr float kTwoPi = 6.28318530718f;

class Reverb : public dsp {
public:
    Reverb() {
        name = "reverb";
        version = "1.0.0";
        knobs[0] = 0.4f;
        knobs[1] = 0.5f;
        knobs[2] = 0.25f;
        knobs[3] = 0.35f;
        knobs[4] = 0.3f;
        knobs[5] = 0.8f;
    }

    void instanceConstants() override {
        std::memset(comb_, 0, sizeof comb_);
        std::memset(allpass_, 0, sizeof allpass_);
        std::memset(pre_, 0, sizeof pre_);
        std::memset(comb_state_, 0, sizeof comb_state_);
        pos_ = 0;
        phase_ = 0.0f;
    }

    void compute(int frames, float* in, float* out) override {
        const float rate = static_cast<float>(sampleRate);
        const float decay_s = 0.3f + 7.7f * knobs[0] * knobs[0];
        // each comb's feedback makes its loop fall by 60 dB in decay_s: g = 10^(-3 L / (T fs))
        float gain[kCombs];
        for (int c = 0; c < kCombs; ++c)
            gain[c] = expf(-6.90775528f * static_cast<float>(kCombLength[c]) / (decay_s * rate));
        const float damp = 0.05f + 0.9f * knobs[1];
        const int pre = static_cast<int>(0.08f * rate * knobs[2]);
        const float mix = knobs[3];
        const float mod_depth = 12.0f * knobs[4];
        const float level = expf((knobs[5] - 1.0f) * 2.3f);
        for (int i = 0; i < frames; ++i) {
            const float x = in[i];
            pre_[pos_ & (kPreSize - 1)] = x;
            const float dry = pre_[(pos_ - pre) & (kPreSize - 1)] * 0.25f;
            phase_ += 0.7f / rate;
            if (phase_ >= 1.0f) phase_ -= 1.0f;
            const float wobble = mod_depth * (1.0f + sinf(kTwoPi * phase_));

            float sum = 0.0f;
            for (int c = 0; c < kCombs; ++c) {
                float delayed;
                if (c == 0) {
                    const float at = static_cast<float>(pos_ - kCombLength[0]) - wobble;
                    const int whole = static_cast<int>(floorf(at));
                    const float frac = at - static_cast<float>(whole);
                    const float a = comb_[0][whole & (kCombSize - 1)];
                    const float b = comb_[0][(whole + 1) & (kCombSize - 1)];
                    delayed = a + frac * (b - a);
                } else {
                    delayed = comb_[c][(pos_ - kCombLength[c]) & (kCombSize - 1)];
                }
                comb_state_[c] = delayed + damp * (comb_state_[c] - delayed);
                comb_[c][pos_ & (kCombSize - 1)] = dry + gain[c] * comb_state_[c];
                sum += delayed;
            }
            float y = sum * 0.125f;
            for (int a = 0; a < kAllpasses; ++a) {
                const float delayed = allpass_[a][(pos_ - kAllpassLength[a]) & (kAllpassSize - 1)];
                const float v = y + 0.5f * delayed;
                allpass_[a][pos_ & (kAllpassSize - 1)] = v;
                y = delayed - 0.5f * v;
            }
            ++pos_;
            out[i] = level * tanhf(1.2f * ((1.0f - mix) * x + mix * y));
        }
    }

private:
    float comb_[kCombs][kCombSize];
    float allpass_[kAllpasses][kAllpassSize];
    float pre_[kPreSize];
    float comb_state_[kCombs];
    int pos_ = 0;
    float phase_ = 0.0f;
};

}  // namespace

FX_EXPORT dsp* create() { return new Reverb(); }

extern "C" {
__attribute__((visibility("default"))) const char* dsp_version = "2.1.0";
}
