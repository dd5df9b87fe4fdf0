#include "app/processor/host_rate_adapter.hpp"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace orvex::plugin {

using Resampler = HostRateAdapter::SincResampler;

void Resampler::configure(std::uint32_t from, std::uint32_t to) {
    if (from == 0 || to == 0) throw std::invalid_argument("resampler rates must be positive");
    const double cutoff = std::min(static_cast<double>(to) / from, 1.0);
    auto& table = coefficients_;
    for (std::size_t i = 0; i < kPhases; ++i) {
        double sum = 0.0;
        for (std::size_t k = 0; k < kTaps; ++k) {
            const double x = (static_cast<double>(k) - kHalf) - static_cast<double>(i) / kPhases;
            const double y = cutoff * std::numbers::pi * x;
            const double sinc = std::fabs(y) < 1e-12 ? 1.0 : std::sin(y) / y;
            const double u = x / 17.0;
            const double window = std::fabs(u) < 1.0 ? 0.5 + 0.5 * std::cos(std::numbers::pi * u) : 0.0;
            table[i][k] = static_cast<float>(cutoff * sinc * window);
            sum += table[i][k];
        }
        if (!std::isfinite(sum) || std::fabs(sum) < 1e-12)
            throw std::runtime_error("resampler coefficient normalization failed");
        for (float& c : table[i]) c = static_cast<float>(c / sum);
    }
    from_ = from;
    to_ = to;
    reset();
}

void Resampler::reset() noexcept {
    history_.fill(0.0f);
    total_ = 0;
    position_ = 0;
    remainder_ = 0;
}

bool Resampler::push(const float* samples, std::size_t count) noexcept {
    if (samples == nullptr || count > kHistory) return false;
    const std::uint64_t oldest = position_ >= static_cast<std::uint64_t>(kHalf) ? position_ - kHalf : 0;
    if (total_ + count - oldest > kHistory) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const float s = samples[i];
        history_[(total_ + i) & (kHistory - 1)] = std::isfinite(s) ? s : 0.0f;
    }
    total_ += count;
    return true;
}

float Resampler::sample_at(std::int64_t index) const noexcept {
    if (index < 0 || static_cast<std::uint64_t>(index) >= total_) return 0.0f;
    return history_[static_cast<std::uint64_t>(index) & (kHistory - 1)];
}

namespace {

// Four outputs at once, each the same chain of fused multiply-adds in tap order as one
// output alone (so the results are bit for bit those of the plain loop): the four chains
// are independent, so they overlap instead of waiting on each other. Every tap lies in
// the history (no output here starts before the first sample).
[[gnu::always_inline]] inline void four_outputs(const float* history, const std::int64_t (&base)[4],
                                                const float* const (&rows)[4], float* out) noexcept {
    constexpr std::uint64_t mask = Resampler::kHistory - 1;
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    for (std::size_t k = 0; k < Resampler::kTaps; ++k) {
        const auto at = [&](int j) {
            return static_cast<double>(history[(static_cast<std::uint64_t>(base[j]) + k) & mask]);
        };
        a0 = __builtin_fma(at(0), static_cast<double>(rows[0][k]), a0);
        a1 = __builtin_fma(at(1), static_cast<double>(rows[1][k]), a1);
        a2 = __builtin_fma(at(2), static_cast<double>(rows[2][k]), a2);
        a3 = __builtin_fma(at(3), static_cast<double>(rows[3][k]), a3);
    }
    const double acc[4] = {a0, a1, a2, a3};
    for (int j = 0; j < 4; ++j) {
        const float value = static_cast<float>(acc[j]);
        out[j] = std::isfinite(value) ? value : 0.0f;
    }
}

#if defined(__x86_64__)
// The same four chains with the processor's vectors: the four outputs are the four lanes,
// and each step takes the next tap of every lane (a 4 x 4 transpose of four taps of the
// four windows and of the four coefficient rows), so every lane still adds its taps in
// order with a fused multiply-add: the same bits again. Only for windows that do not wrap
// around the end of the history.
[[gnu::target("avx2,fma")]] void four_outputs_vector(const float* const (&windows)[4],
                                                                                 const float* const (&rows)[4],
                                                                                 float* out) noexcept {
    __m256d acc = _mm256_setzero_pd();
    std::size_t k = 0;
    for (; k + 4 <= Resampler::kTaps; k += 4) {
        __m128 x0 = _mm_loadu_ps(windows[0] + k), x1 = _mm_loadu_ps(windows[1] + k);
        __m128 x2 = _mm_loadu_ps(windows[2] + k), x3 = _mm_loadu_ps(windows[3] + k);
        __m128 c0 = _mm_loadu_ps(rows[0] + k), c1 = _mm_loadu_ps(rows[1] + k);
        __m128 c2 = _mm_loadu_ps(rows[2] + k), c3 = _mm_loadu_ps(rows[3] + k);
        _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        acc = _mm256_fmadd_pd(_mm256_cvtps_pd(x0), _mm256_cvtps_pd(c0), acc);
        acc = _mm256_fmadd_pd(_mm256_cvtps_pd(x1), _mm256_cvtps_pd(c1), acc);
        acc = _mm256_fmadd_pd(_mm256_cvtps_pd(x2), _mm256_cvtps_pd(c2), acc);
        acc = _mm256_fmadd_pd(_mm256_cvtps_pd(x3), _mm256_cvtps_pd(c3), acc);
    }
    for (; k < Resampler::kTaps; ++k) {
        const __m128 x = _mm_set_ps(windows[3][k], windows[2][k], windows[1][k], windows[0][k]);
        const __m128 c = _mm_set_ps(rows[3][k], rows[2][k], rows[1][k], rows[0][k]);
        acc = _mm256_fmadd_pd(_mm256_cvtps_pd(x), _mm256_cvtps_pd(c), acc);
    }
    alignas(16) float values[4];
    _mm_store_ps(values, _mm256_cvtpd_ps(acc));
    for (int j = 0; j < 4; ++j) out[j] = std::isfinite(values[j]) ? values[j] : 0.0f;
}
#endif

}  // namespace

// Outputs are taken four at a time while four more are due and all their taps lie in the
// history; the rest (the first outputs after a reset, the last ones of a call) one at a
// time. All of these give the same bits.
template <bool Fused>
[[gnu::always_inline]] inline std::size_t Resampler::produce_with(float* out, std::size_t maximum) noexcept {
    std::size_t produced = 0;
    while (position_ + kHalf < total_ && produced < maximum) {
        if (maximum - produced >= 4) {
            // The next four outputs' phases and first taps, as the one-at-a-time steps
            // would find them.
            std::int64_t base[4];
            const float* rows[4];
            std::uint64_t position = position_;
            std::uint64_t remainder = remainder_;
            bool fits = true;
            for (int j = 0; j < 4 && fits; ++j) {
                fits = position + kHalf < total_ && position >= static_cast<std::uint64_t>(kHalf);
                const std::size_t phase =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remainder * kPhases / to_, kPhases - 1));
                rows[j] = coefficients_[phase].data();
                base[j] = static_cast<std::int64_t>(position) - kHalf;
                remainder += from_;
                position += remainder / to_;
                remainder %= to_;
            }
            if (fits) {
#if defined(__x86_64__)
                if constexpr (Fused) {
                    constexpr std::uint64_t mask = kHistory - 1;
                    const float* windows[4];
                    bool whole = true;
                    for (int j = 0; j < 4; ++j) {
                        const std::uint64_t first = static_cast<std::uint64_t>(base[j]) & mask;
                        whole = whole && first + kTaps <= kHistory;
                        windows[j] = history_.data() + first;
                    }
                    if (whole) four_outputs_vector(windows, rows, out + produced);
                    else four_outputs(history_.data(), base, rows, out + produced);
                } else {
                    four_outputs(history_.data(), base, rows, out + produced);
                }
#else
                four_outputs(history_.data(), base, rows, out + produced);
#endif
                produced += 4;
                position_ = position;
                remainder_ = remainder;
                continue;
            }
        }
        const std::size_t phase =
            static_cast<std::size_t>(std::min<std::uint64_t>(remainder_ * kPhases / to_, kPhases - 1));
        const auto& c = coefficients_[phase];
        const std::int64_t base = static_cast<std::int64_t>(position_) - kHalf;
        double acc = 0.0;
        for (std::size_t k = 0; k < kTaps; ++k)
            acc = __builtin_fma(static_cast<double>(sample_at(base + static_cast<std::int64_t>(k))), c[k], acc);
        const float value = static_cast<float>(acc);
        out[produced++] = std::isfinite(value) ? value : 0.0f;
        remainder_ += from_;
        position_ += remainder_ / to_;
        remainder_ %= to_;
    }
    return produced;
}

#if defined(__x86_64__)
// The same code where the processor has vectors of four doubles and fuses the
// multiply-add in one instruction (__builtin_fma is then that instruction; elsewhere a
// call of the C library's exact fma).
[[gnu::target("avx2,fma")]] std::size_t Resampler::produce_fused(float* out, std::size_t maximum) noexcept {
    return produce_with<true>(out, maximum);
}
#endif

std::size_t Resampler::produce(float* out, std::size_t maximum) noexcept {
#if defined(__x86_64__)
    static const bool fused = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0 && __builtin_cpu_supports("avx2") != 0;
    }();
    if (fused) return produce_fused(out, maximum);
#endif
    return produce_with<false>(out, maximum);
}

namespace {

bool adapter_profile_ok(const AudioProfile& p) {
    return p.ok && p.host_channels == 1 && p.guest_channels == 1 && p.host_rate != 0 && p.guest_rate == 44100 &&
           p.converter_delay < HostRateAdapter::kQueue;
}

}  // namespace

HostRateAdapter::HostRateAdapter(const AudioProfile& profile) : profile_(profile) {
    if (!adapter_profile_ok(profile_)) throw std::invalid_argument("invalid host-rate adapter profile");
    if (profile_.resampling) {
        input_.configure(profile_.host_rate, 44100);
        output_.configure(44100, profile_.host_rate);
    }
    reset();
}

void HostRateAdapter::reset() noexcept {
    input_.reset();
    output_.reset();
    queue_.fill(0.0f);
    read_ = 0;
    write_ = profile_.converter_delay;
    fill_ = profile_.converter_delay;
}

std::uint16_t HostRateAdapter::convert_host_input(const float* host, std::size_t count, float* guest) noexcept {
    if (host == nullptr || guest == nullptr || count < 1 || count > 256) return 0;
    if (!profile_.resampling) {
        std::copy_n(host, count, guest);
        return static_cast<std::uint16_t>(count);
    }
    if (!input_.push(host, count)) return 0;
    return static_cast<std::uint16_t>(input_.produce(guest, 512));
}

bool HostRateAdapter::accept_guest_output(const float* guest, std::size_t count) noexcept {
    if (guest == nullptr || count < 1 || count > 512) return false;
    if (!profile_.resampling) return push_presentation(guest, count);
    if (!output_.push(guest, count)) return false;
    float made[512];
    const std::size_t n = output_.produce(made, 512);
    if (n == 512 && fill_ > kQueue - 512) return false;
    if (n == 0) return true;
    return push_presentation(made, n);
}

bool HostRateAdapter::render_host_output(float* host, std::size_t count) noexcept {
    if (host == nullptr || count < 1 || count > 256) return false;
    return pop_presentation(host, count);
}

bool HostRateAdapter::push_presentation(const float* samples, std::size_t count) noexcept {
    if (samples == nullptr || count > kQueue - fill_) return false;
    for (std::size_t i = 0; i < count; ++i) queue_[(write_ + i) & (kQueue - 1)] = samples[i];
    write_ += count;
    fill_ += count;
    return true;
}

bool HostRateAdapter::pop_presentation(float* out, std::size_t count) noexcept {
    if (out == nullptr) return false;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, fill_));
    for (std::size_t i = 0; i < take; ++i) out[i] = queue_[(read_ + i) & (kQueue - 1)];
    read_ += take;
    fill_ -= take;
    if (take < count) {
        std::fill(out + take, out + count, 0.0f);
        return false;
    }
    return true;
}

}  // namespace orvex::plugin
