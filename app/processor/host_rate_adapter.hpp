#pragma once
// Converts one mono channel between the host's rate and the engine's 44100 Hz and keeps
// the converted engine output in a presentation queue that serves the host callback with
// a fixed delay. At 44100 Hz nothing is converted and only the queue remains.
//
// Everything is allocated at construction; no operation allocates, locks or makes a
// system call afterwards. One thread uses an adapter at a time.

#include <array>
#include <cstddef>
#include <cstdint>

#include "app/processor/audio_profile.hpp"

namespace orvex::plugin {

class HostRateAdapter {
public:
    // Windowed-sinc polyphase resampler: 1024 phases of 33 taps.
    class SincResampler {
    public:
        static constexpr std::size_t kHistory = 8192;
        static constexpr std::size_t kPhases = 1024;
        static constexpr std::size_t kTaps = 33;
        static constexpr std::int64_t kHalf = 16;

        SincResampler() = default;
        // Throws std::invalid_argument "resampler rates must be positive" or
        // std::runtime_error "resampler coefficient normalization failed".
        void configure(std::uint32_t from, std::uint32_t to);
        void reset() noexcept;
        // False for a null pointer, more than 8192 samples, or when history still needed
        // would be overwritten. Non-finite samples are stored as 0.
        bool push(const float* samples, std::size_t count) noexcept;
        float sample_at(std::int64_t index) const noexcept;
        std::size_t produce(float* out, std::size_t maximum) noexcept;

        std::uint64_t total() const noexcept { return total_; }
        std::uint64_t position() const noexcept { return position_; }

    private:
        template <bool Fused>
        std::size_t produce_with(float* out, std::size_t maximum) noexcept;
        std::size_t produce_fused(float* out, std::size_t maximum) noexcept;

        std::array<float, kHistory> history_{};
        std::array<std::array<float, kTaps>, kPhases> coefficients_{};
        std::uint64_t total_ = 0;
        std::uint64_t position_ = 0;
        std::uint64_t remainder_ = 0;
        std::uint32_t from_ = 44100;
        std::uint32_t to_ = 44100;
    };

    static constexpr std::size_t kQueue = 8192;

    // Throws std::invalid_argument "invalid host-rate adapter profile" for a profile it
    // cannot serve, and the resampler's errors.
    explicit HostRateAdapter(const AudioProfile& profile);
    HostRateAdapter(const HostRateAdapter&) = delete;
    HostRateAdapter& operator=(const HostRateAdapter&) = delete;

    // Forgets all history; the queue holds exactly converter_delay zeros.
    void reset() noexcept;
    // Host samples (1..256) to guest samples written into `guest` (room for 512).
    // Returns the guest count; 0 for bad arguments or history overflow.
    std::uint16_t convert_host_input(const float* host, std::size_t count, float* guest) noexcept;
    // Guest samples (1..512) converted to host rate and queued. False for bad arguments
    // or lack of room.
    bool accept_guest_output(const float* guest, std::size_t count) noexcept;
    // Takes `count` (1..256) host samples; a short queue zero-fills the tail and gives false.
    bool render_host_output(float* host, std::size_t count) noexcept;
    bool push_presentation(const float* samples, std::size_t count) noexcept;
    bool pop_presentation(float* out, std::size_t count) noexcept;

    std::uint64_t queued() const noexcept { return fill_; }
    const AudioProfile& profile() const noexcept { return profile_; }

private:
    AudioProfile profile_;
    SincResampler input_;
    SincResampler output_;
    std::array<float, kQueue> queue_{};
    std::uint64_t read_ = 0;
    std::uint64_t write_ = 0;
    std::uint64_t fill_ = 0;
};

}  // namespace orvex::plugin
