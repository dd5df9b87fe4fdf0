#pragma once

// What the graph JSON reader accepts, shared with Snapshot::create so that every graph
// it creates can be written and read back. Internal to this library.

#include <cstddef>
#include <cstdint>

namespace orvex::pedalboard {
class Snapshot;
}

namespace orvex::pedalboard::graph_json {

inline constexpr std::uint64_t json_nesting_limit = 8;
inline constexpr std::uint64_t maximum_untyped_asset_slot = 7;
inline constexpr std::uint64_t maximum_typed_asset_slot = 4;
inline constexpr std::uint64_t maximum_typed_asset_bytes = 268435456;  // 256 MiB

// An upper bound of the length of snapshot.to_json(), computed without writing it.
std::size_t text_size_bound(const Snapshot& snapshot) noexcept;

}  // namespace orvex::pedalboard::graph_json
