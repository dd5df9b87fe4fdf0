#include "realtime_policy.hpp"

#include <cstdlib>
#include <cstring>
#include <sched.h>

namespace orvex::model_worker::platform {

namespace {
constexpr int kFifoPriority = 70;

enum class Mode { system, refuse, simulate };

Mode mode() noexcept {
    const char* value = std::getenv("ORVEX_REALTIME_POLICY");
    if (value == nullptr) return Mode::system;
    if (std::strcmp(value, "off") == 0 || std::strcmp(value, "refuse") == 0) return Mode::refuse;
    if (std::strcmp(value, "simulate") == 0) return Mode::simulate;
    return Mode::system;
}
}  // namespace

bool timebase_info(Timebase& timebase) noexcept {
    timebase.numer = 1;
    timebase.denom = 1;
    return true;
}

bool raise_to_user_interactive() noexcept { return true; }
void lower_to_default() noexcept {}

bool set_time_constraint_policy(std::uint32_t, std::uint32_t, std::uint32_t, bool) noexcept {
    switch (mode()) {
        case Mode::refuse:
            return false;
        case Mode::simulate:
            return true;
        case Mode::system:
            break;
    }
    const int lowest = ::sched_get_priority_min(SCHED_FIFO);
    const int highest = ::sched_get_priority_max(SCHED_FIFO);
    sched_param param{};
    param.sched_priority = kFifoPriority < lowest ? lowest : (kFifoPriority > highest ? highest : kFifoPriority);
    return ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

}  // namespace orvex::model_worker::platform
