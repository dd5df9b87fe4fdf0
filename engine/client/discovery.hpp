#pragma once
// Engine discovery: whether the per-user engine service is there and accepts us, found
// out once on a background thread without blocking audio or message threads.

#include <cstdint>
#include <memory>
#include <string>

#include "client/handshake.hpp"
#include "client/location.hpp"

namespace orvex::service {

// One probe session: handshake, then close. Throws the link's errors.
HelloAck probe(const Location& location, std::int64_t timeout_ms);

class AsyncDiscovery {
public:
    enum class State : std::uint8_t {
        idle = 0,
        discovering = 1,
        ready = 2,
        unavailable = 3,
        rejected = 4,
        incompatible = 5,
        stopped = 6,
    };

    AsyncDiscovery();
    AsyncDiscovery(const AsyncDiscovery&) = delete;
    AsyncDiscovery& operator=(const AsyncDiscovery&) = delete;
    ~AsyncDiscovery();

    // Starts the one probe of this object; does nothing after the first start or after stop.
    void start(Location location);
    // Joins the probe thread; a started object then reports `stopped`. Later starts do nothing.
    void stop();

    State state() const noexcept;
    bool authenticated() const noexcept;
    std::uint64_t session_id() const noexcept;
    std::string status_text() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::service
