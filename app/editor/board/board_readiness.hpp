#pragma once
// Whether the local library holds every pedal and file a board needs, how many engine
// workers the board takes and how the audio route is doing, as a one-line summary, a
// worker line, a troubleshooting text and a redacted diagnostics JSON for support (counts,
// rates, frame sizes, flags and fixed words only: no board name, pedal id, effect or file
// identity, path or account information). A plain value; it does no input or output.

#include <cstdint>
#include <optional>

#include <juce_core/juce_core.h>

#include "app/library/local_effect_library.hpp"
#include "app/model/preset.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

struct BoardReadiness {
    std::uint32_t nodes = 0;
    std::uint32_t assigned_slots = 0;
    std::uint32_t missing_files = 0;
    std::uint32_t unverified_files = 0;
    std::uint32_t asset_nodes = 0;

    // `scan_finished` is false while a library refresh is still pending.
    static BoardReadiness inspect(pedalboard::Preset const& preset, LibraryScan const& scan, bool scan_finished);

    juce::String capacity_summary(GraphTelemetry const& telemetry, bool audio_off) const;
    juce::String summary(ProcessingMode mode) const;
    // `audio_note`, when not empty, replaces the engine status line; `engine_note`, when
    // not empty, follows it.
    juce::String details(std::optional<AudioProfile> const& profile, GraphTelemetry const& telemetry,
                         engine::RealtimeStats const& stats, bool connected, bool audio_off, ProcessingMode mode,
                         juce::String const& audio_note, juce::String const& engine_note,
                         HostCallbackFrames const& frames) const;
    juce::String redacted_json(std::optional<AudioProfile> const& profile, GraphTelemetry const& telemetry,
                               engine::RealtimeStats const& stats, ProcessingMode mode, bool connected, bool audio_off,
                               HostCallbackFrames const& frames) const;
};

}  // namespace orvex::plugin
