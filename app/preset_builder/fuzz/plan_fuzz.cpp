// The plan reader on outside bytes: every refusal is its one error; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "app/preset_builder/plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        orvex::plugin::preset_builder::parse_plan(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
