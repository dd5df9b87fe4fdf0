// RealtimeKit (org.freedesktop.RealtimeKit1 on the system bus): how a Linux desktop grants
// real-time scheduling to a process that may not set it itself (no CAP_SYS_NICE, no
// rtprio limit). The daemon grants it within its own limits: a priority up to its
// MaxRealtimePriority, and only to a process whose RLIMIT_RTTIME is at most its
// RTTimeUSecMax, which the request sets first.
//
// ORVEX_REALTIMEKIT_BUS, when set, is the D-Bus address to ask instead of the system bus
// (tests run a service of their own on a private bus).
#pragma once

#include <cstdint>
#include <string>

namespace orvex::platform {

class RealtimeKit {
public:
    // A private connection to the daemon's bus; not connected when the bus is unreachable
    // (or this build has no D-Bus client). Connect before a sandbox closes new sockets: a
    // connection made earlier stays usable.
    static RealtimeKit connect() noexcept;

    RealtimeKit() noexcept = default;
    RealtimeKit(RealtimeKit&& other) noexcept;
    RealtimeKit& operator=(RealtimeKit&& other) noexcept;
    RealtimeKit(const RealtimeKit&) = delete;
    RealtimeKit& operator=(const RealtimeKit&) = delete;
    ~RealtimeKit();

    bool connected() const noexcept { return connection_ != nullptr; }

    // Asks that thread `thread_id` (a kernel thread id) of this process run real-time at
    // `priority`, lowered to the daemon's maximum. True only when the daemon granted it;
    // otherwise `reason` (when given) says why: the bus, the daemon's limits or its answer.
    // Waits at most ten seconds for each reply; never call it on an audio thread.
    bool make_thread_realtime(std::uint32_t thread_id, int priority, std::string* reason = nullptr) noexcept;
    // The same for thread `thread_id` of process `process`, a process of this user (a
    // sandboxed worker that can reach no bus itself); its RLIMIT_RTTIME is set from here.
    bool make_process_thread_realtime(std::int32_t process, std::uint32_t thread_id, int priority,
                                      std::string* reason = nullptr) noexcept;

private:
    // process 0: this one
    bool request(std::int32_t process, std::uint32_t thread_id, int priority, std::string* reason) noexcept;

    void* connection_ = nullptr;
    std::string connect_error_;
};

// Connects, asks once for the thread (of this process, or of `process`), and closes.
bool request_realtime_from_realtimekit(std::uint32_t thread_id, int priority, std::string* reason = nullptr) noexcept;
bool request_realtime_from_realtimekit(std::int32_t process, std::uint32_t thread_id, int priority,
                                       std::string* reason = nullptr) noexcept;

}  // namespace orvex::platform
