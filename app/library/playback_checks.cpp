#include "app/library/playback_checks.hpp"

#include <memory>
#include <optional>
#include <stdexcept>

#include "gateway/effect_errors.hpp"

#if ORVEX_LIBRARY_PLAYBACK_CHECKS
#include "asset_validation.hpp"
#include "desktop_nam.hpp"
#include "ir_effect.hpp"
#endif

namespace orvex::plugin::playback_checks {

#if ORVEX_LIBRARY_PLAYBACK_CHECKS

bool available() noexcept { return true; }

void impulse_response(const std::filesystem::path& file) {
    IREffect effect;
    if (!effect.loadIR(file.string())) {
        throw std::runtime_error(
            "This WAV has no usable audio in its first 1024 samples at 44.1 kHz (a long pre-delay or silence). "
            "Choose a different impulse response.");
    }
}

// The model worker's own two steps for a staged asset: its validation (the profile the
// file must match) and building the effect from it. A refusal of either is the worker's
// refusal as the engine reports it.
void model(std::span<const std::uint8_t> bytes, std::string_view kind, const std::filesystem::path& file) {
    try {
        std::optional<orvex::service::native_model::ValidatedModel> validated;
        if (kind == "nam") validated = orvex::service::native_model::validate_nam_json(bytes, file);
        else orvex::service::native_model::validate_namb(bytes);
        const auto effect = validated ? std::make_unique<DesktopNAM>(*validated) : std::make_unique<DesktopNAM>();
        effect->filePaths[0] = file.string();
        effect->instanceConstants();
    } catch (const std::exception&) {
        throw std::runtime_error(orvex::service::NativeModelUnsupported().what());
    }
}

#else

bool available() noexcept { return false; }

void impulse_response(const std::filesystem::path&) {
    throw std::runtime_error("This build cannot check impulse responses before import.");
}

void model(std::span<const std::uint8_t>, std::string_view, const std::filesystem::path&) {
    throw std::runtime_error("This build cannot check models before import.");
}

#endif

}  // namespace orvex::plugin::playback_checks
