/*
 * Checks that a thread policy refuses unusable durations, arms once, and returns the thread to its
 * former scheduling. The policy tests first pick a mode through a guard: simulated, refused by the
 * host, or the real system scheduler. The guard is declared before the policy object, so the
 * policy is destroyed while its mode is still in force. One further test covers the
 * quality-of-service override.
 */
#include "platform/audio_thread_policy.hpp"
#include "platform/thread_qos.hpp"

#include <gtest/gtest.h>

#include <sched.h>

using orvex::platform::RealtimePolicyMode;
using orvex::service::ScopedAudioThreadPolicy;

namespace {

// Member initialisation runs before the constructor body, so the old mode is read before it is
// replaced.
struct ModeGuard {
    explicit ModeGuard(RealtimePolicyMode mode) : previous(orvex::platform::realtime_policy_mode()) {
        orvex::platform::set_realtime_policy_mode(mode);
    }
    ~ModeGuard() { orvex::platform::set_realtime_policy_mode(previous); }
    RealtimePolicyMode previous;
};

}  // namespace

TEST(AudioThreadPolicy, refuses_durations_outside_the_rules) {
    ModeGuard simulate(RealtimePolicyMode::simulate);
    struct Case { std::uint64_t period, computation, constraint; bool accepted; };
    // Durations are in nanoseconds. The second row sits on the limits: 10000000 is exactly 10 ms
    // and the constraint equals the period, and both still pass.
    const Case cases[] = {
        {2902494, 450000, 2300000, true},
        {10000000, 1, 10000000, true},
        {10000001, 450000, 2300000, false},   // period above 10 ms
        {2902494, 2300001, 2300000, false},   // computation above constraint
        {2902494, 0, 2300000, false},         // no computation
        {2902494, 450000, 2902495, false},    // constraint above period
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        // A new object per case is needed, because arm on an armed policy returns true whatever
        // the durations are.
        ScopedAudioThreadPolicy policy;
        EXPECT_EQ(policy.arm(c.period, c.computation, c.constraint), c.accepted);
        EXPECT_EQ(policy.armed(), c.accepted);
    }
}

TEST(AudioThreadPolicy, arms_once_and_resets_idempotently) {
    ModeGuard simulate(RealtimePolicyMode::simulate);
    ScopedAudioThreadPolicy policy;
    policy.reset();  // unarmed: nothing happens
    EXPECT_FALSE(policy.armed());
    ASSERT_TRUE(policy.arm(2902494, 450000, 2300000));
    const auto thread = policy.thread();
    EXPECT_NE(thread, 0u);
    EXPECT_TRUE(policy.arm(1, 1, 1));  // already armed: true, nothing changes
    EXPECT_EQ(policy.thread(), thread);
    policy.reset();
    EXPECT_FALSE(policy.armed());
}

TEST(AudioThreadPolicy, a_host_refusal_leaves_the_thread_unarmed) {
    ModeGuard refuse(RealtimePolicyMode::refuse);
    ScopedAudioThreadPolicy policy;
    EXPECT_FALSE(policy.arm(2902494, 450000, 2300000));
    EXPECT_FALSE(policy.armed());
}

TEST(AudioThreadPolicy, system_mode_uses_fifo_scheduling_and_gives_it_back) {
    ModeGuard system(RealtimePolicyMode::system);
    const int before = sched_getscheduler(0);
    {
        ScopedAudioThreadPolicy policy;
        // The skip returns from the test, so a host without the privilege does not fail it.
        if (!policy.arm(2902494, 450000, 2300000)) {
            GTEST_SKIP() << "this host refuses SCHED_FIFO to the test process";
        }
        // Linux reports the reset-on-fork flag in the same integer as the policy, so it is masked
        // out before comparing.
        EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
    }  // the scope object gives the policy back
    EXPECT_EQ(sched_getscheduler(0), before);
}

TEST(ThreadQos, override_scope_is_accepted_everywhere) {
    EXPECT_TRUE(orvex::platform::set_current_thread_qos(orvex::platform::QosClass::user_interactive, 0));
    orvex::platform::ScopedQosOverride scope(orvex::platform::QosClass::user_interactive);
    EXPECT_TRUE(scope.active());
}
