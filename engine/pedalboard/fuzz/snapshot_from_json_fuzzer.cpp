// Feeds arbitrary text to Snapshot::from_json. A refusal must be one of the documented
// exceptions; a graph it accepts must write a text that reads back to the same graph
// and the same text.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "pedalboard/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<const orvex::pedalboard::Snapshot> snapshot;
    try {
        snapshot = orvex::pedalboard::Snapshot::from_json(text);
    } catch (const orvex::json::ParseError&) {
        return 0;
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    } catch (const std::bad_variant_access&) {
        return 0;
    }
    const std::string written = snapshot->to_json();
    const auto again = orvex::pedalboard::Snapshot::from_json(written);  // must not throw
    if (!(*again == *snapshot) || again->to_json() != written) __builtin_trap();
    return 0;
}
