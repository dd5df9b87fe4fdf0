// The cloud preset readers on arbitrary input: one preset (first byte even) or one list page
// (odd; the second byte picks the expected page). Whatever they accept must write back to a
// text that reads again to the same record.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "app/account/cloud_preset.hpp"

namespace {

void check_round_trip(const orvex::plugin::backend::CloudPreset& preset) {
    auto const again = orvex::plugin::backend::parse_cloud_preset(preset.to_json());
    if (!(again == preset) || again.fingerprint() != preset.fingerprint()) __builtin_trap();
    if (!preset.supported && !preset.pedals.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    try {
        if ((data[0] & 1) == 0) {
            check_round_trip(orvex::plugin::backend::parse_cloud_preset(text));
        } else {
            auto const page = orvex::plugin::backend::parse_cloud_page(text, 1u + data[1] % 3u);
            if (page.presets.size() > 20) __builtin_trap();
            for (auto const& preset : page.presets) check_round_trip(preset);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
