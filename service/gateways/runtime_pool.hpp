#pragma once
// The runtime pool: one effect runtime spread over up to eight shards (each typically one
// appliance session with a small fixed number of real-time clients), sized to the machine.
// It gives out its own instance ids and maps each to (shard, id in the shard). Shards are
// started on demand, filled first-fit and only stopped with the pool. One mutex is held
// across every call, shard calls included, so calls on the pool never overlap.

#include <cstdint>
#include <functional>
#include <memory>

#include "gateway/shared_runtime_backend.hpp"

namespace orvex::service {

struct RuntimePoolPolicy {
    std::uint16_t per_appliance = 0;  // instances one shard may hold, 1 to 16
    std::uint16_t shards = 0;         // most shards, 1 to 8
    std::uint16_t instances = 0;      // most instances, 1 to 128 and at most per_appliance x shards
    std::uint64_t reserved_bytes = 0;  // memory set aside for them (informational)
    bool operator==(const RuntimePoolPolicy&) const = default;
};

// The largest pool the machine affords: 96 MiB per instance plus 512 MiB per shard within
// a quarter of physical memory, at most four instances per hardware thread, 8 shards and
// 128 instances. An unknown machine (0 threads or 0 bytes) gets one shard of at most 2.
// Throws std::invalid_argument "Invalid signed appliance ceiling" for a ceiling outside
// 1 to 16 and "Insufficient physical memory for a runtime pool reservation" when not even
// one instance fits.
RuntimePoolPolicy machine_pool_policy(std::uint32_t processors, std::uint64_t memory_bytes, std::uint16_t ceiling);

// machine_pool_policy for this machine.
RuntimePoolPolicy current_machine_pool_policy(std::uint16_t ceiling);

// A pool over shards made by `shard_factory`. Throws std::invalid_argument "Invalid
// runtime pool policy" for an empty factory or a policy outside its ranges. Starts no
// shard.
std::unique_ptr<SharedRuntimeBackend> make_runtime_pool(
    RuntimePoolPolicy policy, std::function<std::unique_ptr<SharedRuntimeBackend>()> shard_factory);

}  // namespace orvex::service
