#include "app/library/playback_checks.hpp"

#include <stdexcept>

#if ORVEX_LIBRARY_PLAYBACK_CHECKS
#include "asset_validation.hpp"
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

void model(std::span<const std::uint8_t> bytes, std::string_view kind, const std::filesystem::path& file) {
    try {
        if (kind == "nam") (void)orvex::service::native_model::validate_nam_json(bytes, file);
        else orvex::service::native_model::validate_namb(bytes);
    } catch (const std::exception&) {
        throw std::runtime_error(kind == "nam"
                                     ? "This .nam model is not one the Veltrix NAM renderer can play. Choose a supported model."
                                     : "This .namb model is not one the Veltrix NAM renderer can play. Choose a supported model.");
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
