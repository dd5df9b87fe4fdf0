/*
 * Tests the budget that graph reservations draw on: generation numbers, running and peak use,
 * refusals, exclusive reservations and quarantine. Each test builds its own Budget, so generations
 * start at 1 in each. Refusals go through `refused`, which returns the caught error for a look at
 * its reason and worker counts. Many tests then reserve again, to show that a refusal left the
 * state unchanged.
 */
#include "pedalboard/budget.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvex::pedalboard::Budget;
using orvex::pedalboard::Resources;
using orvex::service::GraphCapacityError;
using orvex::service::GraphCapacityReason;
using orvex::service::GraphPreparationCanceled;

// Equal to workers(8), so a multiple of workers(1) reaches all three limits at the same moment.
constexpr Resources capacity{8, 8000, 800};

Resources workers(std::uint32_t n) { return Resources{n, 1000ull * n, 100u * n}; }

// Runs a reservation that must be refused and returns the error.
GraphCapacityError refused(Budget& budget, Resources amount, bool exclusive) {
    try {
        budget.reserve(amount, exclusive);
    } catch (const GraphCapacityError& e) {
        return e;
    }
    // ADD_FAILURE records the failure without leaving the function, so a placeholder error still
    // has to be returned.
    ADD_FAILURE() << "reservation accepted";
    return GraphCapacityError(GraphCapacityReason::configured_limit, 0, 0);
}

TEST(Budget, refuses_a_capacity_with_any_amount_zero) {
    // Each amount is zero once while the others are valid, so all three need their own check.
    for (const Resources zero : {Resources{0, 1, 1}, Resources{1, 0, 1}, Resources{1, 1, 0}}) {
        try {
            Budget budget(zero);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "graph budget must be positive");
        }
    }
}

TEST(Budget, hands_out_generations_in_order_and_tallies_reservations) {
    Budget budget(capacity);
    EXPECT_EQ(budget.reserve(workers(2), false), 1u);
    EXPECT_EQ(budget.reserve(workers(1), false), 2u);
    EXPECT_EQ(budget.used(), workers(3));
    budget.release(workers(2), false);
    EXPECT_EQ(budget.used(), workers(1));
    // The remaining 1 plus 7 fills the capacity of 8 exactly. The generation goes on to 3, as a
    // release gives no number back.
    EXPECT_EQ(budget.reserve(workers(7), false), 3u);  // released capacity is available again
    EXPECT_EQ(budget.used(), workers(8));
    EXPECT_EQ(budget.quarantined(), Resources{});
}

TEST(Budget, keeps_the_most_each_amount_held_at_once) {
    Budget budget(capacity);
    EXPECT_EQ(budget.peak(), Resources{});
    budget.reserve(Resources{1, 5000, 100}, false);
    budget.reserve(Resources{2, 1000, 100}, false);
    budget.release(Resources{1, 5000, 100}, false);
    budget.reserve(Resources{4, 1000, 500}, false);
    EXPECT_EQ(budget.used(), (Resources{6, 2000, 600}));
    // The peak is kept per amount, not as one moment. The 6000 dates from the first two
    // reservations (5000 + 1000), while 6 and 600 come from the later pair, when the second amount
    // was only 2000.
    EXPECT_EQ(budget.peak(), (Resources{6, 6000, 600}));
    refused(budget, workers(3), false);  // a refused reservation leaves the peak alone
    budget.release(Resources{2, 1000, 100}, false);
    budget.release(Resources{4, 1000, 500}, false);
    EXPECT_EQ(budget.used(), Resources{});
    EXPECT_EQ(budget.peak(), (Resources{6, 6000, 600}));
}

TEST(Budget, tells_a_configured_limit_from_an_unavailable_budget) {
    Budget budget(capacity);
    // 9 exceeds the capacity of 8 even on an idle engine, so no release could help. The later
    // request for 4 would fit alone and fails only because 5 are held.
    const auto too_large = refused(budget, workers(9), false);
    EXPECT_EQ(too_large.reason(), GraphCapacityReason::configured_limit);
    EXPECT_EQ(too_large.required_workers(), 9u);
    EXPECT_EQ(too_large.maximum_workers(), 8u);
    EXPECT_STREQ(too_large.what(),
                 "Board needs 9 mono workers; engine limit is 8. Reduce the board or configure and qualify a larger "
                 "engine.");

    budget.reserve(workers(5), false);
    const auto busy = refused(budget, workers(4), false);
    EXPECT_EQ(busy.reason(), GraphCapacityReason::available_budget);
    EXPECT_EQ(busy.required_workers(), 4u);
    EXPECT_EQ(busy.maximum_workers(), 8u);
    EXPECT_STREQ(busy.what(),
                 "Board needs 4 mono workers, but the shared engine budget is unavailable. Stop other boards, then "
                 "Retry engine.");
    EXPECT_EQ(budget.used(), workers(5));  // refusals change nothing
    // Generation 2, because the two refused requests used up no number.
    EXPECT_EQ(budget.reserve(workers(3), false), 2u);
}

TEST(Budget, reports_memory_or_processing_shortfalls_as_an_unavailable_budget) {
    Budget budget(capacity);
    EXPECT_EQ(refused(budget, Resources{1, 8001, 1}, false).reason(), GraphCapacityReason::available_budget);
    EXPECT_EQ(refused(budget, Resources{2, 1, 801}, false).reason(), GraphCapacityReason::available_budget);
    // Over the limit in workers and in the second amount; the worker count decides the reason.
    EXPECT_EQ(refused(budget, Resources{9, 8001, 1}, false).reason(), GraphCapacityReason::configured_limit);
    // A request for exactly the whole capacity is accepted.
    EXPECT_EQ(budget.reserve(Resources{8, 8000, 800}, false), 1u);
}

TEST(Budget, gives_an_exclusive_reservation_the_whole_engine) {
    Budget budget(capacity);
    budget.reserve(workers(1), false);
    // An exclusive request needs an idle engine: 1 + 2 workers would fit, yet it is refused.
    EXPECT_EQ(refused(budget, workers(2), true).reason(), GraphCapacityReason::available_budget);
    budget.release(workers(1), false);

    EXPECT_EQ(budget.reserve(workers(2), true), 2u);
    const auto blocked = refused(budget, workers(1), false);
    EXPECT_EQ(blocked.reason(), GraphCapacityReason::available_budget);
    EXPECT_EQ(blocked.maximum_workers(), 8u);
    // The same 9 workers give configured_limit on a budget without an exclusive holder. Here the
    // exclusive hold is tested first.
    EXPECT_EQ(refused(budget, workers(9), false).reason(), GraphCapacityReason::available_budget);
    // Released with the same exclusive flag it was reserved with; the reservation after it shows
    // that the hold is gone.
    budget.release(workers(2), true);

    EXPECT_EQ(budget.reserve(workers(2), true), 3u);
}

TEST(Budget, keeps_quarantined_amounts_out_of_circulation) {
    Budget budget(capacity);
    budget.reserve(workers(3), false);
    budget.quarantine(workers(3));
    // Quarantined amounts stay part of `used`, so 3 + 6 is refused and 3 + 5 fills the engine
    // exactly.
    EXPECT_EQ(budget.used(), workers(3));
    EXPECT_EQ(budget.quarantined(), workers(3));
    EXPECT_EQ(refused(budget, workers(6), false).reason(), GraphCapacityReason::available_budget);
    EXPECT_EQ(budget.reserve(workers(5), false), 2u);
}

TEST(Budget, refuses_everything_after_an_exclusive_reservation_is_quarantined) {
    Budget budget(capacity);
    budget.reserve(workers(2), true);
    // quarantine takes no exclusive flag and does not lift the hold, so even one worker is refused
    // although six are unused.
    budget.quarantine(workers(2));
    EXPECT_EQ(refused(budget, workers(1), false).reason(), GraphCapacityReason::available_budget);
    EXPECT_EQ(refused(budget, workers(1), true).reason(), GraphCapacityReason::available_budget);
}

TEST(GraphCapacityError, builds_its_text_from_its_fields_alone) {
    // The maximum of 0 does not show in the text, which names the limit only for configured_limit.
    const GraphCapacityError one(GraphCapacityReason::available_budget, 1, 0);
    EXPECT_STREQ(one.what(),
                 "Board needs 1 mono workers, but the shared engine budget is unavailable. Stop other boards, then "
                 "Retry engine.");
    // The largest 32-bit unsigned value must be printed in full and without a sign.
    const GraphCapacityError large(GraphCapacityReason::configured_limit, 4294967295u, 128);
    EXPECT_STREQ(large.what(),
                 "Board needs 4294967295 mono workers; engine limit is 128. Reduce the board or configure and qualify "
                 "a larger engine.");
    // Read through the base class, as a general handler would see it, the text still carries the
    // worker count.
    const std::runtime_error& base = large;
    EXPECT_NE(std::string(base.what()).find("4294967295"), std::string::npos);
    EXPECT_STREQ(GraphPreparationCanceled().what(), "Pedalboard preparation canceled");
}

}  // namespace
