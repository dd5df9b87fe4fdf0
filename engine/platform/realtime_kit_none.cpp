// Builds without a D-Bus client (the cross trees): RealtimeKit is never reachable.
#include "realtime_kit.hpp"

namespace orvex::platform {

RealtimeKit RealtimeKit::connect() noexcept { return RealtimeKit(); }
RealtimeKit::RealtimeKit(RealtimeKit&&) noexcept {}
RealtimeKit& RealtimeKit::operator=(RealtimeKit&&) noexcept { return *this; }
RealtimeKit::~RealtimeKit() = default;
bool RealtimeKit::make_thread_realtime(std::uint32_t, int) noexcept { return false; }
bool RealtimeKit::make_process_thread_realtime(std::int32_t, std::uint32_t, int) noexcept { return false; }
bool request_realtime_from_realtimekit(std::uint32_t, int) noexcept { return false; }
bool request_realtime_from_realtimekit(std::int32_t, std::uint32_t, int) noexcept { return false; }

}  // namespace orvex::platform
