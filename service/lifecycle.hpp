#pragma once
// The values lifecycle control exchanges between the service and its control client.

#include <cstdint>
#include <string>

namespace orvex::service {

// The installed service's identity: SHA-256 of its executable and of its runtime.json.
struct LifecycleIdentity {
    std::string service_sha256;
    std::string runtime_manifest_sha256;
};

// What the service program reports about its gateways.
struct LifecycleActivity {
    std::uint16_t active_graphs = 0;
    bool runtime_active = false;
};

struct LifecycleResult {
    std::string service_sha256;
    std::string runtime_manifest_sha256;
    bool drain = false;
    bool accepted = false;
    std::uint32_t owner_pid = 0;
    std::uint16_t active_clients = 0;
    std::uint16_t active_graphs = 0;
    bool runtime_active = false;
    bool admission_stopped = false;
};

}  // namespace orvex::service
