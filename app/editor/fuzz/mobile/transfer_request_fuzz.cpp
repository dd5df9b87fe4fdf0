// The standalone side's reading of a transfer request from outside bytes: boards, or a
// refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/editor/mobile_preset_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto presets = orvex::plugin::mobile_detail::read_transfer_request(
            std::string_view(reinterpret_cast<const char*>(data), size));
        if (presets.empty() || presets.size() > 128) std::abort();
        for (const auto& preset : presets)
            if (orvex::pedalboard::Preset::from_json(preset.to_json()) != preset) std::abort();
    } catch (const std::exception&) {
    }
    return 0;
}
