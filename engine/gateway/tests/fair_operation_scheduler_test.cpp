#include "gateway/fair_operation_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_thread_policy.hpp"
#include "platform/realtime_thread_policy.hpp"

using orvex::service::FairOperationScheduler;
using orvex::service::FairSchedulerLimits;
using Clock = FairOperationScheduler::Clock;
using namespace std::chrono_literals;

namespace {

Clock::time_point soon() { return Clock::now() + 10s; }

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Waits (without sleeping on a guess) until the scheduler reports `count` queued operations.
void wait_queued(const FairOperationScheduler& scheduler, std::uint16_t count) {
    while (scheduler.stats().queued_operations != count) std::this_thread::yield();
}

// An operation of client `client` that keeps the scheduler thread busy until opened.
struct Blocker {
    Blocker(FairOperationScheduler& scheduler, std::uint64_t client) {
        done = std::async(std::launch::async, [&scheduler, client, this] {
            scheduler.invoke(client, soon(), [this] {
                running.count_down();
                open.wait();
            });
        });
        running.wait();
    }
    void release() {
        open.count_down();
        done.get();
    }
    std::latch running{1};
    std::latch open{1};
    std::future<void> done;
};

struct ModeGuard {
    explicit ModeGuard(orvex::platform::RealtimePolicyMode mode)
        : previous(orvex::platform::realtime_policy_mode()) {
        orvex::platform::set_realtime_policy_mode(mode);
    }
    ~ModeGuard() { orvex::platform::set_realtime_policy_mode(previous); }
    orvex::platform::RealtimePolicyMode previous;
};

}  // namespace

TEST(FairOperationScheduler, validates_its_limits) {
    EXPECT_NO_THROW(FairOperationScheduler({16, 1, 16}));
    for (const FairSchedulerLimits limits : {FairSchedulerLimits{0, 1, 1}, FairSchedulerLimits{1, 0, 1},
                                             FairSchedulerLimits{1, 2, 1}, FairSchedulerLimits{1, 1, 0}}) {
        EXPECT_EQ(error_of([&] { FairOperationScheduler s(limits); }), "invalid fair scheduler limits");
    }
}

TEST(FairOperationScheduler, admits_within_capacity_and_refuses_bad_ids) {
    FairOperationScheduler scheduler({16, 1, 16});
    for (std::uint64_t id = 1; id <= 16; ++id) scheduler.admit(id);
    EXPECT_EQ(error_of([&] { scheduler.admit(17); }), "realtime appliance admission capacity exhausted");
    EXPECT_EQ(scheduler.stats().admission_rejections, 1u);
    EXPECT_EQ(scheduler.stats().peak_admitted_clients, 16u);
    scheduler.release(3);
    EXPECT_NO_THROW(scheduler.admit(17));
    EXPECT_THROW(scheduler.admit(17), std::logic_error);
    EXPECT_EQ(error_of([&] { scheduler.admit(1); }), "scheduler client ID is already registered");
    EXPECT_EQ(error_of([&] { scheduler.admit(0); }), "scheduler client ID must be nonzero");
    EXPECT_EQ(error_of([&] { scheduler.invoke(3, soon(), [] {}); }), "scheduler client is not admitted");
    EXPECT_EQ(error_of([&] { scheduler.invoke(1, soon(), {}); }), "scheduled operation is empty");
}

TEST(FairOperationScheduler, takes_clients_in_round_robin_order) {
    FairOperationScheduler scheduler({4, 3, 16});
    for (std::uint64_t id : {1, 2, 3}) scheduler.admit(id);
    Blocker blocker(scheduler, 3);

    std::mutex order_lock;
    std::vector<std::string> order;
    std::vector<std::future<void>> callers;
    std::uint16_t queued = 0;
    for (const char* name : {"A1", "A2", "A3", "B1", "B2", "B3"}) {
        const std::uint64_t client = name[0] == 'A' ? 1 : 2;
        callers.push_back(std::async(std::launch::async, [&, name, client] {
            scheduler.invoke(client, soon(), [&, name] {
                std::lock_guard guard(order_lock);
                order.emplace_back(name);
            });
        }));
        wait_queued(scheduler, ++queued);  // fixes the queueing order
    }
    blocker.release();
    for (auto& caller : callers) caller.get();
    EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "A2", "B2", "A3", "B3"}));
    EXPECT_EQ(scheduler.stats().scheduled_operations, 7u);
    EXPECT_EQ(scheduler.stats().peak_queued_operations, 6u);
}

// Where an operation runs: always on the scheduler thread, an idle scheduler's included,
// whether it is audio or not and whether its caller holds the real-time policy itself;
// urgent audio arms the scheduler thread's policy there.
TEST(FairOperationScheduler, runs_every_operation_on_the_scheduler_thread_even_when_idle) {
    ModeGuard simulate(orvex::platform::RealtimePolicyMode::simulate);
    FairOperationScheduler scheduler({2, 1, 2});
    scheduler.admit(1);
    scheduler.admit(2);
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id scheduler_thread;
    bool realtime = true;
    scheduler.invoke(1, soon(), [&] {
        scheduler_thread = std::this_thread::get_id();
        realtime = orvex::platform::current_thread_realtime();
    });
    EXPECT_NE(scheduler_thread, caller);
    EXPECT_FALSE(realtime);  // not audio: the standard policy
    std::thread::id ran_on;
    scheduler.invoke(1, soon(), [&] { ran_on = std::this_thread::get_id(); }, Clock::now() + 1s);  // not urgent
    EXPECT_EQ(ran_on, scheduler_thread);

    Blocker blocker(scheduler, 2);  // runs on the scheduler thread, its caller waits
    auto queued = std::async(std::launch::async, [&] {
        std::thread::id where;
        scheduler.invoke(1, soon(), [&] { where = std::this_thread::get_id(); });
        return where;
    });
    wait_queued(scheduler, 1);
    blocker.release();
    EXPECT_EQ(queued.get(), scheduler_thread);

    // Urgent audio arms the scheduler thread's policy (offered until one is taken in time).
    unsigned attempts = 0;
    for (; attempts < 100 && scheduler.stats().realtime_activations == 0; ++attempts) {
        scheduler.invoke(1, soon(), [&] {
            ran_on = std::this_thread::get_id();
            realtime = orvex::platform::current_thread_realtime();
        }, Clock::now() + 8ms);
    }
    EXPECT_EQ(scheduler.stats().realtime_activations, 1u);
    EXPECT_EQ(ran_on, scheduler_thread);
    EXPECT_TRUE(realtime);
    // A caller that holds the policy itself is served by the scheduler thread all the same.
    orvex::service::ScopedAudioThreadPolicy own;
    ASSERT_TRUE(own.arm(2902494, 200000, 2300000));
    scheduler.invoke(1, soon(), [&] { ran_on = std::this_thread::get_id(); }, Clock::now() + 8ms);
    EXPECT_EQ(ran_on, scheduler_thread);
    EXPECT_EQ(scheduler.stats().scheduled_operations, 5u + attempts);
    EXPECT_EQ(scheduler.stats().peak_queued_operations, 1u);
}

TEST(FairOperationScheduler, refuses_work_beyond_its_queue_limits) {
    FairOperationScheduler scheduler({4, 1, 2});
    for (std::uint64_t id : {1, 2, 3, 4}) scheduler.admit(id);
    Blocker blocker(scheduler, 1);  // running, not counted as queued
    auto waiting = std::async(std::launch::async, [&] { scheduler.invoke(1, soon(), [] {}); });
    wait_queued(scheduler, 1);
    EXPECT_EQ(error_of([&] { scheduler.invoke(1, soon(), [] {}); }), "scheduler queue backpressure limit reached");
    auto other = std::async(std::launch::async, [&] { scheduler.invoke(2, soon(), [] {}); });
    wait_queued(scheduler, 2);
    EXPECT_EQ(error_of([&] { scheduler.invoke(3, soon(), [] {}); }), "scheduler queue backpressure limit reached");
    EXPECT_EQ(scheduler.stats().invoke_rejections, 2u);
    blocker.release();
    waiting.get();
    other.get();
}

TEST(FairOperationScheduler, expired_operations_never_run) {
    FairOperationScheduler scheduler({4, 1, 4});
    scheduler.admit(1);
    scheduler.admit(2);
    bool ran = false;
    EXPECT_EQ(error_of([&] { scheduler.invoke(1, Clock::now() - 1ms, [&] { ran = true; }); }),
              "scheduled operation expired before queue admission");

    Blocker blocker(scheduler, 1);
    const auto deadline = Clock::now() + 500ms;  // ample time to queue, even under a sanitizer
    auto late = std::async(std::launch::async, [&] {
        return error_of([&] { scheduler.invoke(2, deadline, [&] { ran = true; }); });
    });
    wait_queued(scheduler, 1);
    while (Clock::now() < deadline) std::this_thread::yield();  // let the deadline pass
    blocker.release();
    EXPECT_EQ(late.get(), "scheduled operation expired before appliance dispatch");
    EXPECT_FALSE(ran);
    EXPECT_EQ(scheduler.stats().expired_operations, 2u);
}

TEST(FairOperationScheduler, nested_calls_run_inline_up_to_eight_levels) {
    FairOperationScheduler scheduler({2, 1, 2});
    scheduler.admit(1);
    int deepest = 0;
    std::string refusal;
    std::function<void(int)> nest = [&](int level) {
        deepest = level;
        try {
            scheduler.invoke(1, soon(), [&, level] { nest(level + 1); });
        } catch (const std::runtime_error& e) {
            refusal = e.what();
        }
    };
    scheduler.invoke(1, soon(), [&] { nest(0); });
    EXPECT_EQ(deepest, 8);
    EXPECT_EQ(refusal, "nested scheduler client/depth rejected");

    std::string expired;
    scheduler.invoke(1, soon(), [&] {
        expired = error_of([&] { scheduler.invoke(1, Clock::now() - 1ms, [] {}); });
    });
    EXPECT_EQ(expired, "nested scheduler deadline expired");
    const auto stats = scheduler.stats();
    EXPECT_EQ(stats.invoke_rejections, 1u);
    EXPECT_EQ(stats.expired_operations, 1u);
    EXPECT_EQ(stats.scheduled_operations, 2u);  // nested calls are not counted
}

TEST(FairOperationScheduler, operation_errors_reach_their_caller) {
    FairOperationScheduler scheduler({1, 1, 1});
    scheduler.admit(1);
    EXPECT_EQ(error_of([&] { scheduler.invoke(1, soon(), [] { throw std::out_of_range("boom"); }); }), "boom");
    EXPECT_THROW(scheduler.invoke(1, soon(), [] { throw std::out_of_range("boom"); }), std::out_of_range);
    scheduler.invoke(1, soon(), [] {});
    EXPECT_EQ(scheduler.stats().scheduler_failures, 2u);
    EXPECT_EQ(scheduler.stats().scheduled_operations, 3u);
}

TEST(FairOperationScheduler, release_cancels_waiting_work_but_lets_the_running_one_finish) {
    FairOperationScheduler scheduler({2, 1, 2});
    scheduler.admit(1);
    Blocker blocker(scheduler, 1);
    auto waiting = std::async(std::launch::async, [&] {
        return error_of([&] { scheduler.invoke(1, soon(), [] {}); });
    });
    wait_queued(scheduler, 1);
    scheduler.release(1);
    EXPECT_EQ(waiting.get(), "scheduled operation canceled with its client");
    EXPECT_EQ(error_of([&] { scheduler.admit(1); }), "scheduler client ID is already registered");
    blocker.release();  // returns normally
    EXPECT_EQ(error_of([&] { scheduler.invoke(1, soon(), [] {}); }), "scheduler client is not admitted");
    EXPECT_EQ(scheduler.stats().canceled_operations, 1u);
    scheduler.release(1);  // ignored
}

TEST(FairOperationScheduler, shutdown_cancels_waiters_after_the_running_operation) {
    auto scheduler = std::make_unique<FairOperationScheduler>(FairSchedulerLimits{4, 1, 4});
    for (std::uint64_t id : {1, 2, 3}) scheduler->admit(id);
    std::atomic<bool> finished{false};
    std::latch running(1), open(1);
    auto blocked = std::async(std::launch::async, [&] {
        scheduler->invoke(1, soon(), [&] {
            running.count_down();
            open.wait();
            finished = true;
        });
    });
    running.wait();
    std::vector<std::future<std::string>> waiters;
    for (std::uint64_t id : {2, 3}) {
        waiters.push_back(std::async(std::launch::async, [&, id] {
            return error_of([&] { scheduler->invoke(id, soon(), [] {}); });
        }));
        wait_queued(*scheduler, static_cast<std::uint16_t>(waiters.size()));
    }
    auto destroyer = std::async(std::launch::async, [&] {
        scheduler.reset();
        return finished.load();
    });
    for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), "scheduled operation canceled with its client");
    open.count_down();
    EXPECT_TRUE(destroyer.get());
    blocked.get();
}

TEST(FairOperationScheduler, arms_the_audio_policy_for_urgent_audio_only) {
    ModeGuard simulate(orvex::platform::RealtimePolicyMode::simulate);
    FairOperationScheduler scheduler({1, 1, 1});
    scheduler.admit(1);
    scheduler.invoke(1, soon(), [] {}, Clock::now() + 1s);  // audio, but not due within 10 ms
    EXPECT_EQ(scheduler.stats().realtime_activations, 0u);
    // Urgency is judged on the scheduler thread's clock; a stalled machine may see a
    // deadline pass first, so offer urgent work until one operation is taken in time.
    for (int attempt = 0; attempt < 100 && scheduler.stats().realtime_activations == 0; ++attempt) {
        scheduler.invoke(1, soon(), [] {}, Clock::now() + 8ms);
    }
    EXPECT_EQ(scheduler.stats().realtime_activations, 1u);
    EXPECT_EQ(scheduler.stats().realtime_rejections, 0u);
}

TEST(FairOperationScheduler, a_refused_policy_is_never_asked_for_again) {
    ModeGuard refuse(orvex::platform::RealtimePolicyMode::refuse);
    FairOperationScheduler scheduler({1, 1, 1});
    scheduler.admit(1);
    int invoked = 0;
    for (; invoked < 100 && scheduler.stats().realtime_rejections == 0; ++invoked) {
        scheduler.invoke(1, soon(), [] {}, Clock::now() + 8ms);
    }
    for (int i = 0; i < 3; ++i, ++invoked) scheduler.invoke(1, soon(), [] {}, Clock::now() + 8ms);
    EXPECT_EQ(scheduler.stats().realtime_rejections, 1u);
    EXPECT_EQ(scheduler.stats().realtime_activations, 0u);
    EXPECT_EQ(scheduler.stats().scheduled_operations, static_cast<std::uint64_t>(invoked));
}
