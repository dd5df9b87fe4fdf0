#pragma once

// The engine's capacity, counted in isolated mono workers, memory and processing units,
// and the two typed errors of graph preparation.
//
// One Budget per pedalboard gateway holds the service's capacity. Every prepared graph
// and every single-effect instance reserves its amount before any worker is created and
// gives it back (release) when it is torn down, or, when a teardown failed, leaves it out
// of circulation for good (quarantine). Each reservation also hands out the graph
// generation: 1, 2, 3 ... for the life of the budget, never 0.

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace orvex::pedalboard {

struct Resources {
    std::uint32_t workers = 0;           // isolated mono workers (one per node and channel)
    std::uint64_t memory_bytes = 0;      // memory the workers may use
    std::uint32_t processing_units = 0;  // processing cost in the estimator's units

    bool operator==(const Resources&) const = default;
};

class Budget {
public:
    // Throws std::invalid_argument "graph budget must be positive" when any amount is 0.
    explicit Budget(Resources capacity);
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Reserves `amount` and returns its generation, or throws
    // orvex::service::GraphCapacityError (configured_limit when the workers alone exceed
    // the capacity, else available_budget) or std::invalid_argument "graph generation
    // exhausted". `exclusive` asks for the whole engine (a private Q128 graph): it needs
    // no other reservation live and, while it lives, every other reservation is refused.
    // A refused reservation changes nothing.
    std::uint64_t reserve(Resources amount, bool exclusive);

    // Gives back exactly what a reservation took, with the flag it was made with.
    void release(Resources amount, bool exclusive) noexcept;

    // Records that the teardown of a reservation failed: its amount stays in use for the
    // life of the budget (and an exclusive mark stays set).
    void quarantine(Resources amount) noexcept;

    Resources capacity() const noexcept { return capacity_; }
    Resources used() const;         // every live reservation, quarantined amounts included
    Resources peak() const;         // the most `used()` held, each amount on its own, so far
    Resources quarantined() const;  // amounts whose teardown failed

    // Whether live reservations (quarantined amounts aside) hold workers, read only when
    // the lock is free at once; empty when another thread holds it. Never waits.
    std::optional<bool> try_workers_in_service() const noexcept;

private:
    friend struct BudgetLockForTests;  // lets tests hold the lock to check callers never wait

    const Resources capacity_;
    mutable std::mutex mutex_;
    Resources used_;
    Resources peak_;
    Resources quarantined_;
    std::uint64_t next_generation_ = 1;
    bool exclusive_ = false;
};

}  // namespace orvex::pedalboard

namespace orvex::service {

enum class GraphCapacityReason : std::uint8_t {
    configured_limit = 0,  // more workers than the engine is configured for; waiting does not help
    available_budget = 1,  // would fit the configuration, but the budget is not available now
};

// A board that does not fit the engine. The message is a function of the three fields
// alone, so the engine client rebuilds the identical exception from a reply.
class GraphCapacityError : public std::runtime_error {
public:
    GraphCapacityError(GraphCapacityReason reason, std::uint32_t required_workers, std::uint32_t maximum_workers);

    GraphCapacityReason reason() const noexcept { return reason_; }
    std::uint32_t required_workers() const noexcept { return required_workers_; }
    std::uint32_t maximum_workers() const noexcept { return maximum_workers_; }

private:
    GraphCapacityReason reason_;
    std::uint32_t required_workers_;
    std::uint32_t maximum_workers_;
};

// Any step of graph preparation reports with this that its caller gave up.
class GraphPreparationCanceled : public std::runtime_error {
public:
    GraphPreparationCanceled();
};

}  // namespace orvex::service
