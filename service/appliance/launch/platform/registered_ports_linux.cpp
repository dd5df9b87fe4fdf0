#include "registered_ports.hpp"

#include <array>
#include <mutex>

namespace orvex::appliance::platform {
namespace {

constexpr std::size_t kSlots = 3;

struct Table {
    std::mutex mutex;
    std::array<PortName, kSlots> ports{};
};

Table& table() {
    static Table instance;
    return instance;
}

}  // namespace

bool lookup_registered_ports(std::vector<PortName>& ports) {
    Table& t = table();
    const std::lock_guard lock(t.mutex);
    ports.assign(t.ports.begin(), t.ports.end());
    return true;
}

bool register_ports(std::span<const PortName> ports) {
    if (ports.size() > kSlots) return false;
    Table& t = table();
    const std::lock_guard lock(t.mutex);
    t.ports.fill(0);
    for (std::size_t i = 0; i < ports.size(); ++i) t.ports[i] = ports[i];
    return true;
}

void release_port_rights(std::span<const PortName>) noexcept {}

}  // namespace orvex::appliance::platform
