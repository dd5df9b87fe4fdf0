/*
 * Keeps the running totals behind every reservation of workers, memory and processing units, and
 * builds the texts of the two preparation errors. A reservation is compared with the capacity and
 * added to the totals under one mutex. Later its holder either releases it, which subtracts the
 * same amounts, or quarantines it, which adds them to a second total and leaves the first alone.
 * Doing both would count the teardown twice, so each reservation ends in one of the two.
 */
#include "pedalboard/budget.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "pedalboard/messages.hpp"

namespace orvex::service {
namespace {

// The available-budget text leaves out `maximum`; a caller can still read it through
// maximum_workers().
std::string capacity_message(GraphCapacityReason reason, std::uint32_t required, std::uint32_t maximum) {
    if (reason == GraphCapacityReason::configured_limit) {
        return "Board needs " + std::to_string(required) + " mono workers; engine limit is " + std::to_string(maximum) +
               ". Reduce the board or configure and qualify a larger engine.";
    }
    return "Board needs " + std::to_string(required) +
           " mono workers, but the shared engine budget is unavailable. Stop other boards, then Retry engine.";
}

}  // namespace

// The base class is constructed before the members, so the text is built from the parameters;
// reason_ and the two counts hold no value yet at that point.
GraphCapacityError::GraphCapacityError(GraphCapacityReason reason, std::uint32_t required_workers,
                                       std::uint32_t maximum_workers)
    : std::runtime_error(capacity_message(reason, required_workers, maximum_workers)),
      reason_(reason),
      required_workers_(required_workers),
      maximum_workers_(maximum_workers) {}

GraphPreparationCanceled::GraphPreparationCanceled()
    : std::runtime_error(orvex::pedalboard::text::preparation_canceled) {}

}  // namespace orvex::service

namespace orvex::pedalboard {

using orvex::service::GraphCapacityError;
using orvex::service::GraphCapacityReason;

Budget::Budget(Resources capacity) : capacity_(capacity) {
    if (capacity.workers == 0 || capacity.memory_bytes == 0 || capacity.processing_units == 0) {
        throw std::invalid_argument(text::budget_not_positive);
    }
}

std::uint64_t Budget::reserve(Resources amount, bool exclusive) {
    std::lock_guard lock(mutex_);
    // Quarantined workers remain part of used_, so once some are quarantined every later exclusive
    // request is refused here.
    if (exclusive_ || (exclusive && used_.workers != 0)) {
        throw GraphCapacityError(GraphCapacityReason::available_budget, amount.workers, capacity_.workers);
    }
    // used never exceeds capacity, so the differences cannot wrap.
    if (amount.workers > capacity_.workers - used_.workers ||
        amount.memory_bytes > capacity_.memory_bytes - used_.memory_bytes ||
        amount.processing_units > capacity_.processing_units - used_.processing_units) {
        // With a capacity of 8 workers and 6 in use, a request for 4 is available_budget, because
        // 4 would fit an idle engine; a request for 9 is configured_limit.
        const auto reason = amount.workers > capacity_.workers ? GraphCapacityReason::configured_limit
                                                               : GraphCapacityReason::available_budget;
        throw GraphCapacityError(reason, amount.workers, capacity_.workers);
    }
    // Tested before the totals change, so this throw also leaves the budget as it was.
    if (next_generation_ == std::numeric_limits<std::uint64_t>::max()) {
        throw std::invalid_argument(text::generation_exhausted);
    }
    used_.workers += amount.workers;
    used_.memory_bytes += amount.memory_bytes;
    used_.processing_units += amount.processing_units;
    // The three peaks may stem from different moments: 6 workers with 1 unit, released, then 2
    // workers with 9 units leave a peak of 6 and 9.
    peak_.workers = std::max(peak_.workers, used_.workers);
    peak_.memory_bytes = std::max(peak_.memory_bytes, used_.memory_bytes);
    peak_.processing_units = std::max(peak_.processing_units, used_.processing_units);
    exclusive_ = exclusive;
    return next_generation_++;
}

void Budget::release(Resources amount, bool exclusive) noexcept {
    std::lock_guard lock(mutex_);
    // The totals are unsigned and subtracted without a check, so the amounts must be those of a
    // live reservation; the comparisons in reserve rely on used_ staying within the capacity.
    used_.workers -= amount.workers;
    used_.memory_bytes -= amount.memory_bytes;
    used_.processing_units -= amount.processing_units;
    if (exclusive) exclusive_ = false;
}

void Budget::quarantine(Resources amount) noexcept {
    std::lock_guard lock(mutex_);
    // used_ already counts this amount, so only the second total grows.
    quarantined_.workers += amount.workers;
    quarantined_.memory_bytes += amount.memory_bytes;
    quarantined_.processing_units += amount.processing_units;
}

Resources Budget::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

Resources Budget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

Resources Budget::quarantined() const {
    std::lock_guard lock(mutex_);
    return quarantined_;
}

std::optional<bool> Budget::try_workers_in_service() const noexcept {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    // With 5 workers used and 5 quarantined the answer is false; with 7 used it is true.
    return used_.workers > quarantined_.workers;
}

}  // namespace orvex::pedalboard
