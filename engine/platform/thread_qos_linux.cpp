#include "thread_qos.hpp"

namespace orvex::platform {

bool set_current_thread_qos(QosClass, int) noexcept { return true; }

ScopedQosOverride::ScopedQosOverride(QosClass) noexcept : active_(true) {}

ScopedQosOverride::~ScopedQosOverride() { active_ = false; }

}  // namespace orvex::platform
