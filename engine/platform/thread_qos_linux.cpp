#include "thread_qos.hpp"

#include <pthread.h>

#include <cstring>

namespace orvex::platform {

bool set_current_thread_qos(QosClass, int) noexcept { return true; }

void name_current_thread(const char* name) noexcept {
    char kept[16] = {};
    std::strncpy(kept, name, sizeof kept - 1);
    (void)::pthread_setname_np(::pthread_self(), kept);
}

ScopedQosOverride::ScopedQosOverride(QosClass) noexcept : active_(true) {}

ScopedQosOverride::~ScopedQosOverride() { active_ = false; }

}  // namespace orvex::platform
