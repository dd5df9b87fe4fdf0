#pragma once
// The board a graph runtime runs: an immutable snapshot (empty when none), the board
// revision it was taken at, and the node id held by each of the 64 automation slots.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "pedalboard/snapshot.hpp"

namespace orvex::plugin {

struct GraphSelection {
    std::shared_ptr<const pedalboard::Snapshot> snapshot;
    std::uint64_t revision = 0;
    std::array<std::string, 64> slot_node_ids{};
};

}  // namespace orvex::plugin
