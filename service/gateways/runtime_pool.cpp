/*
 * Spreads effect instances over backends that a factory makes, and works out how many a machine
 * can carry. A policy goes through make_runtime_pool, which checks it because the RuntimePool
 * constructor does not. create_instance picks or starts a shard and writes a record; the other
 * per-instance calls look that record up, swap the pool id for the shard's own and hand the
 * remaining arguments on unchanged. The calls share records_, shards_ and next_id_ under mutex_.
 * The destructor takes no lock, so it must run after the last call has returned.
 */
#include "gateways/runtime_pool.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "gateways/platform/machine_size.hpp"

namespace orvex::service {
namespace {

constexpr std::uint64_t instance_reservation = 100663296;  // 96 MiB
constexpr std::uint64_t shard_reservation = 536870912;     // 512 MiB
constexpr std::uint64_t maximum_pool_shards = 8;
constexpr std::uint64_t maximum_pool_instances = 128;

// The product is taken in 32 bits and tops out at 16 x 8 = 128. instances may be lower than it, as
// in 5 instances over 2 shards of 4; reserved_bytes is not looked at.
bool valid_policy(const RuntimePoolPolicy& policy) {
    return policy.per_appliance >= 1 && policy.per_appliance <= 16 && policy.shards >= 1 &&
           policy.shards <= maximum_pool_shards && policy.instances >= 1 &&
           policy.instances <= maximum_pool_instances &&
           policy.instances <= std::uint32_t{policy.per_appliance} * policy.shards;
}

class RuntimePool final : public SharedRuntimeBackend {
public:
    using Factory = std::function<std::unique_ptr<SharedRuntimeBackend>()>;

    RuntimePool(RuntimePoolPolicy policy, Factory factory) : policy_(policy), factory_(std::move(factory)) {}

    ~RuntimePool() override {
        // std::vector promises no order when it destroys its elements, so the shards are popped by
        // hand.
        records_.clear();
        while (!shards_.empty()) shards_.pop_back();  // the last started goes first
    }

    std::uint16_t maximum_instances() const override { return policy_.instances; }

    appliance::LiveEffectInfo create_instance(const appliance::LiveEffectOptions& options, Timeout timeout) override {
        std::lock_guard lock(mutex_);
        if (records_.size() >= policy_.instances) throw std::runtime_error("Runtime pool reservation is full");
        if (next_id_ == std::numeric_limits<std::uint64_t>::max()) {
            throw std::invalid_argument("Runtime pool identities exhausted");
        }
        // shards_.size() stands for "no free shard" and is also the index that push_back gives the
        // new shard below.
        std::size_t chosen = shards_.size();
        for (std::size_t i = 0; i < shards_.size(); ++i) {
            if (shards_[i].active < shards_[i].capacity) {
                chosen = i;
                break;
            }
        }
        if (chosen == shards_.size()) {
            if (shards_.size() >= policy_.shards) throw std::runtime_error("Runtime pool appliance capacity is full");
            std::unique_ptr<SharedRuntimeBackend> backend = factory_();
            if (!backend) throw std::invalid_argument("Runtime pool factory returned no shard");
            const std::uint16_t negotiated = backend->maximum_instances();
            if (negotiated < 1 || negotiated > 16) throw std::invalid_argument("Invalid negotiated appliance capacity");
            // A shard can negotiate less than the policy allows: 2 negotiated with 8 per appliance
            // gives a capacity of 2. The pool can therefore run out of shards before it holds
            // policy_.instances.
            shards_.push_back({std::move(backend), std::min<std::uint64_t>(negotiated, policy_.per_appliance), 0});
        }
        // Taken after push_back, which may move the elements. If the shard's create_instance
        // throws, a newly started shard stays in shards_ with active at 0, open to later
        // creations.
        Shard& shard = shards_[chosen];
        appliance::LiveEffectInfo info = shard.backend->create_instance(options, timeout);
        // Ids count up from 1 and are not reused, so an old id cannot reach a newer instance; a
        // creation refused below leaves a gap.
        const std::uint64_t id = next_id_++;
        if (info.instance_id == 0) throw std::invalid_argument("Runtime pool shard returned no instance");
        // Two records with the same shard and shard id would let two pool ids drive one instance.
        for (const auto& [pool_id, record] : records_) {
            if (record.shard == chosen && record.shard_instance == info.instance_id) {
                throw std::invalid_argument("Runtime pool shard reused an active identity");
            }
        }
        try {
            records_.emplace(id, Record{chosen, info.instance_id});
        } catch (...) {
            // With no record, no pool id could reach the new instance, so it is destroyed here. A
            // failure of that is swallowed so that the caller gets the emplace error.
            try {
                shard.backend->destroy_instance(info.instance_id, timeout);
            } catch (...) {
            }
            throw;
        }
        ++shard.active;
        info.instance_id = id;
        return info;
    }

    void destroy_instance(std::uint64_t instance_id, Timeout timeout) override {
        std::lock_guard lock(mutex_);
        const auto found = find(instance_id);
        Shard& shard = shards_[found->second.shard];
        // The shard goes first: if it throws, the record and the count stay, and the id can be
        // destroyed again.
        shard.backend->destroy_instance(found->second.shard_instance, timeout);
        if (shard.active != 0) --shard.active;
        records_.erase(found);
    }

    appliance::LiveProcessResult process_block(std::uint64_t instance_id, std::span<const float> samples,
                                               std::uint64_t sample_position, std::uint64_t sequence,
                                               Deadline deadline) override {
        std::lock_guard lock(mutex_);
        const Record record = find(instance_id)->second;
        return shards_[record.shard].backend->process_block(record.shard_instance, samples, sample_position, sequence,
                                                            deadline);
    }

    std::array<appliance::LiveProcessResult, 2> process_pair(
        const std::array<appliance::LiveProcessRequest, 2>& requests) override {
        std::lock_guard lock(mutex_);
        // Both ids are resolved before either block runs, so an unknown second id leaves the first
        // block unprocessed.
        const Record first = find(requests[0].instance_id)->second;
        const Record second = find(requests[1].instance_id)->second;
        if (first.shard == second.shard) {
            std::array<appliance::LiveProcessRequest, 2> mapped = requests;
            mapped[0].instance_id = first.shard_instance;
            mapped[1].instance_id = second.shard_instance;
            return shards_[first.shard].backend->process_pair(mapped);
        }
        appliance::LiveProcessResult a = shards_[first.shard].backend->process_block(
            first.shard_instance, requests[0].samples, requests[0].sample_position, requests[0].sequence,
            requests[0].deadline);
        appliance::LiveProcessResult b = shards_[second.shard].backend->process_block(
            second.shard_instance, requests[1].samples, requests[1].sample_position, requests[1].sequence,
            requests[1].deadline);
        return {std::move(a), std::move(b)};
    }

    std::uint64_t set_controls(std::uint64_t instance_id, std::span<const appliance::KnobValue> knobs,
                               std::span<const appliance::SwitchValue> switches, std::optional<std::uint8_t> stomp,
                               std::optional<bool> bypass, std::optional<std::uint64_t> effective_sample_position,
                               Timeout timeout) override {
        std::lock_guard lock(mutex_);
        const Record record = find(instance_id)->second;
        return shards_[record.shard].backend->set_controls(record.shard_instance, knobs, switches, stomp, bypass,
                                                           effective_sample_position, timeout);
    }

    std::uint64_t ping(Timeout timeout) override {
        std::lock_guard lock(mutex_);
        const auto start = std::chrono::steady_clock::now();
        const auto elapsed = [&] {
            return std::chrono::duration_cast<Timeout>(std::chrono::steady_clock::now() - start);
        };
        for (Shard& shard : shards_) {
            // The shards share one budget: with a timeout of 100 and 30 spent on the first, the
            // second gets 70. A zero timeout throws if there is a shard, while a pool without
            // shards has nothing to check.
            const Timeout spent = elapsed();
            if (spent >= timeout) throw std::runtime_error("Runtime pool ping deadline exceeded");
            shard.backend->ping(std::max(timeout - spent, Timeout(1)));
        }
        return static_cast<std::uint64_t>(std::max<Timeout::rep>(elapsed().count(), 0));
    }

private:
    struct Shard {
        std::unique_ptr<SharedRuntimeBackend> backend;
        std::uint64_t capacity = 0;
        std::uint64_t active = 0;
    };
    struct Record {
        // Index into shards_, which stays valid because shards are only appended until the
        // destructor.
        std::uint64_t shard = 0;
        std::uint64_t shard_instance = 0;
    };

    std::map<std::uint64_t, Record>::iterator find(std::uint64_t id) {
        const auto found = records_.find(id);
        if (found == records_.end()) throw std::invalid_argument("Unknown runtime pool instance");
        return found;
    }

    const RuntimePoolPolicy policy_;
    Factory factory_;
    std::mutex mutex_;
    std::vector<Shard> shards_;
    std::map<std::uint64_t, Record> records_;
    std::uint64_t next_id_ = 1;
};

}  // namespace

RuntimePoolPolicy machine_pool_policy(std::uint32_t processors, std::uint64_t memory_bytes, std::uint16_t ceiling) {
    if (ceiling < 1 || ceiling > 16) throw std::invalid_argument("Invalid signed appliance ceiling");
    if (processors == 0 || memory_bytes == 0) {
        return {ceiling, 1, std::min<std::uint16_t>(ceiling, 2), 0};
    }
    const std::uint64_t budget = memory_bytes / 4;
    const std::uint64_t limit = std::min<std::uint64_t>(std::uint64_t{processors} * 4, maximum_pool_instances);
    RuntimePoolPolicy best{};
    // Shards and reserved bytes never shrink as n grows, so the first misfit ends the search. With
    // 16 GiB, 8 threads and a ceiling of 4, the budget is 4096 MiB: n = 16 needs 4 shards and 3584
    // MiB, n = 17 needs 5 shards and 4192 MiB, so 16 instances win.
    for (std::uint64_t n = 1; n <= limit; ++n) {
        const std::uint64_t shards = (n + ceiling - 1) / ceiling;
        const std::uint64_t reserved = n * instance_reservation + shards * shard_reservation;
        if (shards > maximum_pool_shards || reserved > budget) break;
        best = {ceiling, static_cast<std::uint16_t>(shards), static_cast<std::uint16_t>(n), reserved};
    }
    // One instance with its shard takes 96 + 512 = 608 MiB, so less than 2432 MiB of memory ends
    // up here.
    if (best.instances == 0) {
        throw std::invalid_argument("Insufficient physical memory for a runtime pool reservation");
    }
    return best;
}

RuntimePoolPolicy current_machine_pool_policy(std::uint16_t ceiling) {
    return machine_pool_policy(platform::hardware_thread_count(), platform::physical_memory_bytes(), ceiling);
}

std::unique_ptr<SharedRuntimeBackend> make_runtime_pool(
    RuntimePoolPolicy policy, std::function<std::unique_ptr<SharedRuntimeBackend>()> shard_factory) {
    if (!shard_factory || !valid_policy(policy)) throw std::invalid_argument("Invalid runtime pool policy");
    return std::make_unique<RuntimePool>(policy, std::move(shard_factory));
}

}  // namespace orvex::service
