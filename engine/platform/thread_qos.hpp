#pragma once
// Quality-of-service classes of threads. The host here has no such classes, so setting a
// class and holding an override are accepted and change nothing; callers keep the same
// scope objects on every host.

#include <cstdint>

namespace orvex::platform {

enum class QosClass : std::uint8_t { background, utility, user_initiated, user_interactive };

// Puts the calling thread in `qos` with `relative_priority` (0 or below). Returns true.
bool set_current_thread_qos(QosClass qos, int relative_priority) noexcept;

// Names the calling thread (at most 15 characters are kept) for tools that list threads:
// top, perf and /proc/PID/task/TID/comm.
void name_current_thread(const char* name) noexcept;

// Raises the calling thread to `qos` for the object's lifetime.
class ScopedQosOverride {
public:
    explicit ScopedQosOverride(QosClass qos) noexcept;
    ~ScopedQosOverride();
    ScopedQosOverride(const ScopedQosOverride&) = delete;
    ScopedQosOverride& operator=(const ScopedQosOverride&) = delete;
    bool active() const noexcept { return active_; }

private:
    bool active_ = false;
};

}  // namespace orvex::platform
