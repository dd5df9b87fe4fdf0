#include "app/processor/host_rate_adapter.hpp"

#include <algorithm>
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

std::size_t Resampler::produce(float* out, std::size_t maximum) noexcept {
    std::size_t produced = 0;
    while (position_ + kHalf < total_ && produced < maximum) {
        const std::size_t phase =
            static_cast<std::size_t>(std::min<std::uint64_t>(remainder_ * kPhases / to_, kPhases - 1));
        const auto& c = coefficients_[phase];
        const std::int64_t base = static_cast<std::int64_t>(position_) - kHalf;
        double acc = 0.0;
        for (std::size_t k = 0; k < kTaps; ++k)
            acc = std::fma(static_cast<double>(sample_at(base + static_cast<std::int64_t>(k))), c[k], acc);
        const float value = static_cast<float>(acc);
        out[produced++] = std::isfinite(value) ? value : 0.0f;
        remainder_ += from_;
        position_ += remainder_ / to_;
        remainder_ %= to_;
    }
    return produced;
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
