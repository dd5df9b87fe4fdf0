#pragma once
// The audio profile: whether a host configuration (rate, block size, channels, render
// policy, processing mode) can be served, and how the fixed latency is divided between
// the real-time bridge and the host-rate adapters.

#include <cstdint>
#include <string>

namespace orvex::plugin {

enum class RenderPolicy : std::uint8_t { realtime = 0, non_realtime = 1 };

enum class ProcessingMode : std::uint8_t { Live = 0, Mixing = 1, Fixed = 2 };

struct AudioProfile {
    bool ok = false;
    RenderPolicy render_policy = RenderPolicy::realtime;
    ProcessingMode processing_mode = ProcessingMode::Live;
    std::uint32_t host_block_limit = 256;  // largest host block one callback step takes
    std::uint32_t host_rate = 0;           // accepted host rate in Hz; 0 until accepted
    std::uint32_t guest_rate = 44100;
    std::uint16_t latency = 256;           // host samples reported to the host
    std::uint16_t bridge_latency = 0;      // guest samples held by the real-time bridge
    std::uint16_t converter_delay = 0;     // host samples preloaded in each adapter's queue
    std::uint16_t guest_block = 0;         // guest frames per engine block
    std::uint8_t host_channels = 0;
    std::uint8_t guest_channels = 1;
    bool resampling = false;
    std::string error;
};

// Never throws; a refusal has ok false and the reason in error.
AudioProfile select_audio_profile(double host_rate, int host_block, int input_channels, int output_channels,
                                  RenderPolicy render_policy, ProcessingMode mode, bool standalone);

// Guest frames expressed in host samples, rounded to nearest (halves away from zero).
std::uint16_t guest_delay_in_host_samples(std::uint16_t guest_frames, std::uint32_t host_rate) noexcept;

}  // namespace orvex::plugin
