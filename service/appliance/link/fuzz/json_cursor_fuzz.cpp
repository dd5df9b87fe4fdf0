// Feeds arbitrary bytes to every reader of the appliance link's JSON scanner; any
// exception other than std::runtime_error, or a crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "json_cursor.hpp"

using namespace orvex::appliance::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const MemberMap members = JsonCursor(text).constrained_top_level_values({"type"}, {"a", "b", "instanceId"});
        for (const auto& [name, raw] : members) {
            try {
                (void)scalar_unsigned(members, name);
            } catch (const std::runtime_error&) {
            }
            try {
                (void)parse_session_id(scalar_string(members, name));
            } catch (const std::runtime_error&) {
            }
            try {
                (void)JsonCursor(raw).scalar_string_array();
            } catch (const std::runtime_error&) {
            }
            try {
                (void)JsonCursor(raw).scalar_boolean();
            } catch (const std::runtime_error&) {
            }
        }
    } catch (const std::runtime_error&) {
    }
    try {
        (void)JsonCursor(text).scalar_string();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
