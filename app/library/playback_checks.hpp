// The checks that the effects which play models and impulse responses run before they
// play a file, run at import time: a file the library accepts is never refused later by
// the renderer that plays it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace orvex::plugin::playback_checks {

// True when this build carries the renderers' own checks.
bool available() noexcept;

// Throws std::runtime_error with the user's text when the cabinet IR effect would refuse
// the WAV file (for example one whose first 1024 taps at 44.1 kHz are silent).
void impulse_response(const std::filesystem::path& file);

// Throws std::runtime_error with the model worker's own refusal text when the worker would
// refuse the model ("nam" JSON text or "namb" binary form at `file`): its validation and
// the build of its effect both run here.
void model(std::span<const std::uint8_t> bytes, std::string_view kind, const std::filesystem::path& file);

}  // namespace orvex::plugin::playback_checks
