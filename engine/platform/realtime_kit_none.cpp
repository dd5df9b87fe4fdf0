// Builds without a D-Bus client (the cross trees): RealtimeKit is never reachable.
#include "realtime_kit.hpp"

namespace orvex::platform {

RealtimeKit RealtimeKit::connect() noexcept { return RealtimeKit(); }
RealtimeKit::RealtimeKit(RealtimeKit&&) noexcept {}
RealtimeKit& RealtimeKit::operator=(RealtimeKit&&) noexcept { return *this; }
RealtimeKit::~RealtimeKit() = default;
namespace {
bool unreachable(std::string* reason) noexcept {
    try {
        if (reason != nullptr) *reason = "this build has no D-Bus client for RealtimeKit";
    } catch (...) {
    }
    return false;
}
}  // namespace

bool RealtimeKit::make_thread_realtime(std::uint32_t, int, std::string* reason) noexcept { return unreachable(reason); }
bool RealtimeKit::make_process_thread_realtime(std::int32_t, std::uint32_t, int, std::string* reason) noexcept {
    return unreachable(reason);
}
bool request_realtime_from_realtimekit(std::uint32_t, int, std::string* reason) noexcept { return unreachable(reason); }
bool request_realtime_from_realtimekit(std::int32_t, std::uint32_t, int, std::string* reason) noexcept {
    return unreachable(reason);
}

}  // namespace orvex::platform
