#include "nam_effect.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "engine_seam.hpp"
#include "nam_path.hpp"

namespace {

// 44100/48000 and 48000/44100 in 32.32 fixed point, truncated.
constexpr std::int64_t kUpStep = 3946001203LL;
constexpr std::int64_t kDownStep = 4674794335LL;
constexpr std::int64_t kOne = std::int64_t{1} << 32;

#if defined(__GNUC__)
#define ORVEX_INLINE inline __attribute__((always_inline))
#else
#define ORVEX_INLINE inline
#endif

// Catmull-Rom through y-1, y0, y1, y2 at t in [0, 1).
ORVEX_INLINE float catmull_rom(float ym1, float y0, float y1, float y2, float t) {
    const float c1 = 0.5f * (y1 - ym1);
    const float c2 = std::fma(-0.5f, y2, std::fma(2.0f, y1, std::fma(-2.5f, y0, ym1)));
    const float c3 = 0.5f * (std::fma(3.0f, y0 - y1, y2) - ym1);
    return std::fma(std::fma(std::fma(c3, t, c2), t, c1), t, y0);
}

// Sample i of a chunk whose past lives in `history` (newest last); indices older than the
// history take its oldest sample, so nothing outside it is ever read.
ORVEX_INLINE float at(const float* chunk, const float* history, std::int64_t i) {
    if (i >= 0) return chunk[i];
    if (i < -NAMEffect::kHistory) i = -NAMEffect::kHistory;
    return history[NAMEffect::kHistory + i];
}

ORVEX_INLINE float interpolate(const float* chunk, const float* history, std::int64_t position) {
    const std::int64_t i = position >> 32;  // floor, also for negative positions
    const float t = static_cast<float>(static_cast<std::uint32_t>(position)) * 2.3283064365386963e-10f;
    return catmull_rom(at(chunk, history, i - 1), at(chunk, history, i), at(chunk, history, i + 1),
                       at(chunk, history, i + 2), t);
}

// The rate conversion's fused multiply-adds are instructions where the processor has them:
// without a clone for it (the interpolation inlined into it), each one is a call into the C
// library (with the same exact result).
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define ORVEX_FMA_CLONES __attribute__((target_clones("fma", "default")))
#endif
#endif
#ifndef ORVEX_FMA_CLONES
#define ORVEX_FMA_CLONES
#endif

// Interpolates `source` (its past in `history`) at `position`, `position` + `step`, ... while
// the four samples around a position lie within its `available` samples and `out` has room
// for `capacity`; returns how many were written and leaves `position` at the next one.
ORVEX_FMA_CLONES int convert(const float* source, const float* history, int available, std::int64_t& position,
                             std::int64_t step, float* out, int capacity) {
    std::int64_t p = position;
    int n = 0;
    while ((p >> 32) + 2 < available && n < capacity) {
        out[n++] = interpolate(source, history, p);
        p += step;
    }
    position = p;
    return n;
}

// Keeps the newest kHistory samples of (history ++ samples[0..count)).
inline void push_history(float* history, const float* samples, int count) {
    constexpr int h = NAMEffect::kHistory;
    if (count >= h) {
        std::memcpy(history, samples + count - h, sizeof(float) * h);
        return;
    }
    if (count <= 0) return;
    std::memmove(history, history + count, sizeof(float) * (h - count));
    std::memcpy(history + h - count, samples, sizeof(float) * count);
}

inline float filter(float x, float& s1, float& s2, const float* c) {
    const float y = c[0] * x + s1;
    s1 = c[1] * x - c[3] * y + s2;
    s2 = c[2] * x - c[4] * y;
    return y;
}

void bass_coefficients(float gain_db, float (&c)[5]) {
    const float A = std::pow(10.0f, gain_db / 40.0f);
    const float cs = 0.999935031f, sn = 0.00569891091f, k = 0.428571463f;
    const float alpha = sn * std::sqrt((A + 1.0f / A) * k + 2.0f);
    const float beta = 2.0f * std::sqrt(A) * alpha;
    const float a0 = (A + 1) + (A - 1) * cs + beta;
    c[0] = A * ((A + 1) - (A - 1) * cs + beta) / a0;
    c[1] = 2 * A * ((A - 1) - (A + 1) * cs) / a0;
    c[2] = A * ((A + 1) - (A - 1) * cs - beta) / a0;
    c[3] = -2 * ((A - 1) + (A + 1) * cs) / a0;
    c[4] = ((A + 1) + (A - 1) * cs - beta) / a0;
}

void mid_coefficients(float gain_db, float (&c)[5]) {
    const float A = std::pow(10.0f, gain_db / 40.0f);
    const float alpha = 0.0995678529f, m = -1.99006152f;
    const float a0 = 1 + alpha / A;
    c[0] = (1 + alpha * A) / a0;
    c[1] = m / a0;
    c[2] = (1 - alpha * A) / a0;
    c[3] = m / a0;
    c[4] = (1 - alpha / A) / a0;
}

void treble_coefficients(float gain_db, float (&c)[5]) {
    const float A = std::pow(10.0f, gain_db / 40.0f);
    const float cs = 0.878221571f, sn = 0.239126995f, k = 0.428571463f;
    const float alpha = sn * std::sqrt((A + 1.0f / A) * k + 2.0f);
    const float beta = 2.0f * std::sqrt(A) * alpha;
    const float a0 = (A + 1) - (A - 1) * cs + beta;
    c[0] = A * ((A + 1) + (A - 1) * cs + beta) / a0;
    c[1] = -2 * A * ((A - 1) + (A + 1) * cs) / a0;
    c[2] = A * ((A + 1) + (A - 1) * cs - beta) / a0;
    c[3] = 2 * ((A - 1) - (A + 1) * cs) / a0;
    c[4] = ((A + 1) - (A - 1) * cs - beta) / a0;
}

}  // namespace

void NAMEffect::FloatBufferDeleter::operator()(float* p) const noexcept {
    ::operator delete[](p, std::align_val_t{64});
}

NAMEffect::Buffer NAMEffect::allocate(std::size_t count) noexcept {
    auto* p = static_cast<float*>(::operator new[](sizeof(float) * count, std::align_val_t{64}, std::nothrow));
    if (p != nullptr) std::fill(p, p + count, 0.0f);
    return Buffer(p);
}

NAMEffect::NAMEffect() {
    sampleRate = 44100;
    version = "0.5.1";
    name = "NAM";
    const float initial[kKnobCount] = {10, 5, 5, 5, 5, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    for (int i = 0; i < kKnobCount; ++i) knobs[i] = initial[i];
    for (SWITCH_STATE& s : switches) s = SWITCH_ON;
    stomp = SWITCH_ON;
    recomputeBassCoeffs(0.0f);
    recomputeMidCoeffs(0.0f);
    recomputeTrebleCoeffs(0.0f);
    model_input_ = allocate(kModelCapacity);
    chunk_ = allocate(kMaxCount);
    model_output_ = allocate(kMaxCount);
    metrics_.slots.reset(new (std::nothrow) std::uint64_t[kMetricSlots]());
    resetMetrics();
}

NAMEffect::~NAMEffect() {
    if (loader_.joinable()) loader_.join();
    if (return_to_cache_ && model_) return_to_cache_(std::move(model_));
    model_input_.reset();
    chunk_.reset();
    model_output_.reset();
}

void NAMEffect::writeSection(Section& section, const float (&c)[5]) {
    section.b0 = c[0];
    section.b1 = c[1];
    section.b2 = c[2];
    section.a1 = c[3];
    section.a2 = c[4];
}

void NAMEffect::recomputeBassCoeffs(float gain_db) {
    float c[5];
    bass_coefficients(gain_db, c);
    writeSection(bass_, c);
}
void NAMEffect::recomputeMidCoeffs(float gain_db) {
    float c[5];
    mid_coefficients(gain_db, c);
    writeSection(mid_, c);
}
void NAMEffect::recomputeTrebleCoeffs(float gain_db) {
    float c[5];
    treble_coefficients(gain_db, c);
    writeSection(treble_, c);
}

void NAMEffect::setKnob(int index, float value) {
    if (index < 0 || index >= kKnobCount) return;
    knobs[index] = value;
    if (index < 1 || index > 3) return;
    coefficient_sequence_.fetch_add(1, std::memory_order_acq_rel);
    const float gain_db = (value - 5.0f) * 1.8f;
    if (index == 1) recomputeBassCoeffs(gain_db);
    if (index == 2) recomputeMidCoeffs(gain_db);
    if (index == 3) recomputeTrebleCoeffs(gain_db);
    coefficient_sequence_.fetch_add(1, std::memory_order_acq_rel);
}

void NAMEffect::resetConverters() {
    up_position_ = 0;
    down_position_ = 0;
    std::fill(std::begin(up_history_), std::end(up_history_), 0.0f);
    std::fill(std::begin(down_history_), std::end(down_history_), 0.0f);
}

void NAMEffect::resetSectionStates() {
    for (Section* s : {&bass_, &mid_, &treble_}) s->s1 = s->s2 = 0.0f;
}

void NAMEffect::compute(int count, float* input, float* output) {
    if (!ready() || !model_ || !model_input_ || !chunk_ || !model_output_) {
        if (count > 0) std::fill(output, output + count, 0.0f);
        return;
    }
    if (count > kMaxCount) {
        std::memmove(output, input, sizeof(float) * static_cast<std::size_t>(count));
        return;
    }
    const float input_gain = knobs[0] / 10.0f;
    const float output_gain = knobs[4] / 5.0f;

    // Coefficient snapshot: retried while a knob change is rewriting them.
    float c[3][5];
    for (;;) {
        const std::uint32_t before = coefficient_sequence_.load(std::memory_order_acquire);
        const Section* sections[3] = {&bass_, &mid_, &treble_};
        for (int s = 0; s < 3; ++s) {
            c[s][0] = sections[s]->b0;
            c[s][1] = sections[s]->b1;
            c[s][2] = sections[s]->b2;
            c[s][3] = sections[s]->a1;
            c[s][4] = sections[s]->a2;
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint32_t after = coefficient_sequence_.load(std::memory_order_acquire);
        if ((before & 1u) == 0 && before == after) break;
    }

    float* chunk = chunk_.get();
    float* model_in = model_input_.get();
    float* model_out = model_output_.get();
    for (int o = 0; o < count;) {
        const int k = std::min(kChunk, count - o);
        for (int i = 0; i < k; ++i) chunk[i] = input[o + i] * input_gain;

        std::int64_t p = up_position_;
        const int t = convert(chunk, up_history_, k, p, kUpStep, model_in, kModelCapacity);
        push_history(up_history_, chunk, k);
        up_position_ = p - static_cast<std::int64_t>(k) * kOne;

        float* in_channels[1] = {model_in};
        float* out_channels[1] = {model_out};
        model_->process(in_channels, out_channels, t);

        std::int64_t q = down_position_;
        const int b = convert(model_out, down_history_, t, q, kDownStep, chunk, k);
        push_history(down_history_, model_out, t);
        down_position_ = q - static_cast<std::int64_t>(t) * kOne;

        for (int i = 0; i < b; ++i) {
            float x = chunk[i];
            x = filter(x, bass_.s1, bass_.s2, c[0]);
            x = filter(x, mid_.s1, mid_.s2, c[1]);
            x = filter(x, treble_.s1, treble_.s2, c[2]);
            output[o + i] = x * output_gain;
        }
        for (int i = b; i < k; ++i) output[o + i] = b > 0 ? output[o + b - 1] : 0.0f;
        o += k;
    }
}

void NAMEffect::instanceConstants() {
    // A loader still running or finished but not joined is waited for first: its handle
    // must never be overwritten while joinable.
    if (loader_.joinable()) loader_.join();
    if (ready() && model_) return;
    loader_path_ = filePaths[0];
    if (loader_path_.empty()) {
        ready_.store(false, std::memory_order_release);
        return;
    }
    loader_ = std::thread([this] {
        if (loadModel(loader_path_) && model_) {
            resetConverters();
            resetMetrics();
            ready_.store(true, std::memory_order_release);
        } else {
            ready_.store(false, std::memory_order_release);
        }
    });
}

bool NAMEffect::loadModel(const std::string& path) {
    try {
        {
            std::FILE* f = std::fopen(path.c_str(), "rb");
            if (f == nullptr) return false;
            std::fclose(f);
        }
        if (!veltrix::nam_path::isA2NanoCompatible(path)) return false;
        model_ = veltrix::nam_path::loadDsp(path);
        if (!model_) return false;
        model_->Reset(44100.0, kMaxCount);
        model_->prewarm();
        veltrix::engine_seam::select_smallest_size(*model_);
        return true;
    } catch (...) {
        return false;
    }
}

void NAMEffect::attachLoadedModel(std::unique_ptr<nam::DSP> model) {
    model_ = std::move(model);
    if (model_) model_->prewarm();
    resetSectionStates();
    resetConverters();
    resetMetrics();
    ready_.store(model_ != nullptr, std::memory_order_release);
}

bool NAMEffect::waitUntilReady() {
    if (loader_.joinable()) loader_.join();
    if (!ready()) return false;
    std::vector<float> silence(kMaxCount, 0.0f), scratch(kMaxCount, 0.0f);
    compute(kMaxCount, silence.data(), scratch.data());
    up_position_ = 0;
    down_position_ = 0;
    resetMetrics();
    return true;
}

void NAMEffect::setReturnToCacheHook(std::function<void(std::unique_ptr<nam::DSP>)> hook) {
    return_to_cache_ = std::move(hook);
}

void NAMEffect::resetMetrics() {
    metrics_.total_ns = 0;
    metrics_.calls = 0;
    metrics_.largest_ns = 0;
    metrics_.smallest_ns = UINT64_MAX;
    metrics_.next_slot = 0;
    if (metrics_.slots) std::fill(metrics_.slots.get(), metrics_.slots.get() + kMetricSlots, 0);
}

double NAMEffect::getAverageCPUTimeMs() const {
    if (metrics_.calls == 0) return 0.0;
    return static_cast<double>(metrics_.total_ns) / static_cast<double>(metrics_.calls) / 1e6;
}
double NAMEffect::getMaxCPUTimeMs() const { return static_cast<double>(metrics_.largest_ns) / 1e6; }
double NAMEffect::getMinCPUTimeMs() const {
    return metrics_.smallest_ns == UINT64_MAX ? 0.0 : static_cast<double>(metrics_.smallest_ns) / 1e6;
}
double NAMEffect::getMedianCPUTimeMs() const {
    if (!metrics_.slots) return 0.0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(metrics_.calls, kMetricSlots));
    std::vector<std::uint64_t> values;
    for (std::size_t i = 0; i < n; ++i) {
        if (metrics_.slots[i] != 0) values.push_back(metrics_.slots[i]);
    }
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t m = values.size() / 2;
    const std::uint64_t median = values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
    return static_cast<double>(median) / 1e6;
}
double NAMEffect::getCPUPercentage() const {
    return getAverageCPUTimeMs() / (static_cast<double>(metrics_.block_frames) / 44100.0 * 1000.0) * 100.0;
}
