/*
 * Turns a host's audio settings into an AudioProfile, or into a refusal with a reason.
 * select_audio_profile first checks buses, rate and block size, then splits a fixed latency
 * between the real-time bridge, counted in guest samples at 44.1 kHz, and the adapters, counted in
 * host samples. Offline profiles have no bridge share, so the adapters hold the whole latency. The
 * functions keep no state, so equal arguments give equal profiles.
 */
#include "app/processor/audio_profile.hpp"

#include <algorithm>
#include <cmath>

namespace orvex::plugin {
namespace {

constexpr std::uint32_t kGuestRate = 44100;

// Host samples of resampler delay: 16 host samples, 16 guest samples in host samples
// rounded up, and 2 more; none at the guest rate.
std::int64_t resampler_delay(std::uint32_t host_rate) {
    if (host_rate == kGuestRate) return 0;
    // At 48000 Hz this is 16 * 48000 / 44100 + 16 = 33.4, rounded up to 34, plus 2 = 36. At 96000
    // Hz it is 53.
    return static_cast<std::int64_t>(std::ceil(16.0 * host_rate / kGuestRate + 16.0)) + 2;
}

std::int64_t nearest(double value) { return static_cast<std::int64_t>(std::llround(value)); }

AudioProfile refuse(AudioProfile profile, const char* reason) {
    profile.ok = false;
    profile.error = reason;
    return profile;
}

}  // namespace

std::uint16_t guest_delay_in_host_samples(std::uint16_t guest_frames, std::uint32_t host_rate) noexcept {
    // 128 guest frames at 48000 Hz are 139.3 host samples, returned as 139.
    const double value = static_cast<double>(guest_frames) * host_rate / kGuestRate;
    return static_cast<std::uint16_t>(std::llround(value));
}

AudioProfile select_audio_profile(double host_rate, int host_block, int input_channels, int output_channels,
                                  RenderPolicy render_policy, ProcessingMode mode, bool standalone) {
    AudioProfile p;
    p.render_policy = render_policy;
    p.processing_mode = mode;
    const bool realtime = render_policy == RenderPolicy::realtime;

    if (mode == ProcessingMode::Mixing) {
        // Clamped before the block size is checked, so even a profile refused later holds a
        // latency that fits 16 bits.
        const int g = std::clamp(host_block, 1, 4096);
        // Rounds the block up to a multiple of 256 and adds 2048: a block of 1000 gives 1024 +
        // 2048 = 3072.
        p.latency = static_cast<std::uint16_t>((g + 255) / 256 * 256 + 2048);
        p.host_block_limit = static_cast<std::uint32_t>(g);
    }
    p.host_channels = static_cast<std::uint8_t>(std::clamp(output_channels, 0, 255));

    if (input_channels != 1 || output_channels != 1)
        return refuse(std::move(p), "Veltrix effects require matching mono input and output buses");
    std::uint32_t rate = 0;
    if (std::isfinite(host_rate)) {
        for (const std::uint32_t candidate : {44100u, 48000u, 88200u, 96000u}) {
            // Accepts a rate within half a hertz and continues with the nominal one. NaN and
            // infinity skip the loop, leave rate at 0 and are refused below.
            if (std::fabs(host_rate - candidate) <= 0.5) {
                rate = candidate;
                break;
            }
        }
    }
    if (rate == 0) return refuse(std::move(p), "supported host rates are 44.1, 48, 88.2, and 96 kHz");
    if (host_block < 1) return refuse(std::move(p), "the host block limit must be positive");
    if (mode == ProcessingMode::Mixing && host_block > 4096)
        return refuse(std::move(p), "mixing host ceiling exceeds 4096 samples");
    if (mode == ProcessingMode::Live && realtime && host_block > 256)
        return refuse(std::move(p), "realtime host blocks must contain no more than 256 samples");

    p.ok = true;
    p.host_rate = rate;
    p.resampling = rate != kGuestRate;
    const std::int64_t d = resampler_delay(rate);

    if (mode == ProcessingMode::Fixed) {
        // q is the bridge share in guest samples; one guest block of 128 is added for the total.
        // At 44100 Hz the default gives 256 + 128 = 384. Standalone at 48000 Hz with blocks of 64,
        // q is 206: 334 guest samples are 364 host samples, plus d = 36 makes 400.
        std::int64_t q = 256;
        if (standalone) {
            if (rate == 88200 && host_block == 128) q = 192;
            else if (rate == 48000 && host_block == 64) q = 206;
            else if (rate == 44100 && host_block < 128) q = 224;
        }
        p.latency = static_cast<std::uint16_t>(d + nearest(static_cast<double>(rate) * (q + 128) / kGuestRate));
        p.host_block_limit = static_cast<std::uint32_t>(
            std::min<std::int64_t>(q * rate / kGuestRate, host_block));
        p.guest_block = 128;
        if (realtime) {
            p.bridge_latency = static_cast<std::uint16_t>(q);
            p.converter_delay = static_cast<std::uint16_t>(d);
        } else {
            p.bridge_latency = 0;
            p.converter_delay = p.latency;
        }
        return p;
    }
    if (!realtime) {
        p.bridge_latency = 0;
        p.converter_delay = p.latency;
        p.guest_block = 256;
        return p;
    }
    if (mode == ProcessingMode::Mixing) {
        const std::int64_t f = p.latency;
        // r is what remains for the bridge side after the resampler, in guest samples rounded
        // down. With blocks of 512 at 48000 Hz, f = 2560 and r = 2318, so the bridge gets 2062.
        // Converted back, r is 2523 host samples, and the adapters take the other 37, including
        // the rounding loss.
        const std::int64_t r = (f - d) * kGuestRate / rate;
        p.bridge_latency = static_cast<std::uint16_t>(r - 256);
        p.converter_delay = static_cast<std::uint16_t>(f - nearest(static_cast<double>(rate) * r / kGuestRate));
        p.guest_block = 256;
        return p;
    }
    // Live, real-time.
    if (!p.resampling) {
        p.bridge_latency = 256;
        p.converter_delay = 0;
        p.guest_block = static_cast<std::uint16_t>(host_block);
        return p;
    }
    // The live total is always 256 host samples. At 48000 Hz, d = 36 leaves o = 220 and r = 202
    // guest samples; 202 converts back to 220, so t = 36.
    const std::int64_t o = 256 - d;
    const std::int64_t r = o * kGuestRate / rate;
    if (r == 0 || r > 256) return refuse(std::move(p), "sample-rate conversion leaves no realtime bridge budget");
    p.bridge_latency = static_cast<std::uint16_t>(r);
    const std::int64_t t = 256 - nearest(static_cast<double>(rate) * r / kGuestRate);
    p.converter_delay = static_cast<std::uint16_t>(t);
    // Rounding r back to host samples must not leave the adapters less than the resampler itself
    // needs.
    if (d > t) return refuse(std::move(p), "sample-rate conversion cannot fit the 256-sample live budget");
    p.guest_block = static_cast<std::uint16_t>(r);
    // Rounded down, so one host step never needs more than r guest frames: 202 at 48000 Hz gives
    // 219.
    p.host_block_limit = static_cast<std::uint32_t>(std::min<std::int64_t>(r * rate / kGuestRate, 256));
    return p;
}

}  // namespace orvex::plugin
