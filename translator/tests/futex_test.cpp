// Futex emulation across host threads: wait, wake, requeue, wake-op, time-outs, the
// 128-slot limit, and signals that end a wait with EINTR.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

#include "a32_test_support.hpp"

using namespace a32test;

namespace {

class Futex : public DirectTest {
protected:
    void SetUp() override {
        DirectTest::SetUp();
        area = a32_vm_mmap2(ctx, 0, kPage, kMapRw, kAnonPrivate, -1, 0);
        ASSERT_FALSE(a32_is_err(area));
        w1 = area;
        w2 = area + 64;
    }
    void TearDown() override {
        // Release anything a failed expectation left waiting.
        a32_backend_darwin_futex(ctx, w1, A32_FUTEX_WAKE, INT_MAX, nullptr, 0, 0, 0);
        a32_backend_darwin_futex(ctx, w2, A32_FUTEX_WAKE, INT_MAX, nullptr, 0, 0, 0);
        for (auto &t : threads)
            if (t.joinable()) t.join();
    }

    // Each waiter runs on its own host thread with its own context copy.
    struct Waiter {
        a32_guest_ctx ctx;
        std::atomic<int> result{INT_MIN};
    };

    Waiter *start_waiter(uint32_t word, uint32_t bitset = 0, bool latch = true) {
        waiters.push_back(std::make_unique<Waiter>());
        Waiter *w = waiters.back().get();
        std::memcpy(&w->ctx, ctx, sizeof w->ctx);
        const uint32_t before = a32_backend_futex_waiters();
        threads.emplace_back([w, word, bitset] {
            int32_t op = bitset ? A32_FUTEX_WAIT_BITSET : A32_FUTEX_WAIT;
            w->result = a32_backend_darwin_futex(&w->ctx, word, op | A32_FUTEX_PRIVATE_FLAG, 0, nullptr, 0, 0,
                                                 bitset);
        });
        // Latch: the waiter owns a slot before the test goes on (slots are taken in order).
        while (latch && a32_backend_futex_waiters() == before && w->result == INT_MIN) std::this_thread::yield();
        return w;
    }

    int32_t futex(uint32_t word, int32_t op, uint32_t val, const a32_host_timespec *ts = nullptr, uint32_t val2 = 0,
                  uint32_t word2 = 0, uint32_t val3 = 0) {
        return a32_backend_darwin_futex(ctx, word, op, val, ts, val2, word2, val3);
    }

    void join_all() {
        for (auto &t : threads)
            if (t.joinable()) t.join();
    }

    uint32_t area = 0, w1 = 0, w2 = 0;
    std::vector<std::unique_ptr<Waiter>> waiters;
    std::vector<std::thread> threads;
};

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

TEST_F(Futex, wait_refuses_a_changed_or_unmapped_word_at_once) {
    guest_write32(ctx, w1, 7);
    EXPECT_EQ(-11, futex(w1, A32_FUTEX_WAIT, 8));
    EXPECT_EQ(-14, futex(0x30000000, A32_FUTEX_WAIT, 0));
    EXPECT_EQ(-14, a32_backend_darwin_futex(nullptr, w1, A32_FUTEX_WAIT, 7, nullptr, 0, 0, 0));
    EXPECT_EQ(-22, futex(w1, A32_FUTEX_WAIT_BITSET, 7, nullptr, 0, 0, 0)) << "bitset 0";
    a32_host_timespec bad{0, 1000000000};
    EXPECT_EQ(-22, futex(w1, A32_FUTEX_WAIT, 7, &bad));
    EXPECT_EQ(-38, futex(w1, 6, 0)) << "unknown operation";
    EXPECT_EQ(-14, futex(0x30000000, A32_FUTEX_WAKE, 1));
}

TEST_F(Futex, wait_times_out_relative_and_absolute) {
    a32_host_timespec ten_ms{0, 10000000};
    const int64_t t0 = monotonic_ns();
    EXPECT_EQ(-110, futex(w1, A32_FUTEX_WAIT, 0, &ten_ms));
    EXPECT_GE(monotonic_ns() - t0, 10000000);

    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    a32_host_timespec passed{int64_t(now.tv_sec) - 1, 0};
    EXPECT_EQ(-110, futex(w1, A32_FUTEX_WAIT_BITSET, 0, &passed, 0, 0, UINT32_MAX));
    EXPECT_EQ(0u, a32_backend_futex_waiters());
}

TEST_F(Futex, wake_releases_waiters_in_slot_order_and_respects_bitsets) {
    Waiter *first = start_waiter(w1);
    Waiter *second = start_waiter(w1);
    Waiter *third = start_waiter(w1, 0x2);
    EXPECT_EQ(0, futex(w1, A32_FUTEX_WAKE_BITSET, 5, nullptr, 0, 0, 0)) << "mask 0 wakes nobody";
    EXPECT_EQ(1, futex(w1, A32_FUTEX_WAKE, 1));
    threads[0].join();
    EXPECT_EQ(0, first->result.load()) << "lowest slot first";
    EXPECT_EQ(INT_MIN, second->result.load());
    EXPECT_EQ(1, futex(w1, A32_FUTEX_WAKE_BITSET, 5, nullptr, 0, 0, 0x4)) << "plain waits match every mask";
    threads[1].join();
    EXPECT_EQ(0, second->result.load());
    EXPECT_EQ(INT_MIN, third->result.load()) << "bitset 0x2 does not meet 0x4";
    EXPECT_EQ(1, futex(w1, A32_FUTEX_WAKE_BITSET, 5, nullptr, 0, 0, 0x2));
    join_all();
    EXPECT_EQ(0, third->result.load());
}

TEST_F(Futex, requeue_moves_the_remaining_waiters_to_the_second_word) {
    for (int i = 0; i < 3; i++) start_waiter(w1);
    guest_write32(ctx, w1, 1);
    EXPECT_EQ(-11, futex(w1, A32_FUTEX_CMP_REQUEUE, 1, nullptr, 2, w2, 0)) << "word changed";
    EXPECT_EQ(3, futex(w1, A32_FUTEX_CMP_REQUEUE, 1, nullptr, 2, w2, 1));
    threads[0].join();
    EXPECT_EQ(0, waiters[0]->result.load());
    EXPECT_EQ(0, futex(w1, A32_FUTEX_WAKE, INT_MAX));
    EXPECT_EQ(2, futex(w2, A32_FUTEX_WAKE, INT_MAX));
    join_all();
    EXPECT_EQ(-14, futex(w1, A32_FUTEX_REQUEUE, 1, nullptr, 1, 0x30000000));
}

TEST_F(Futex, wake_op_updates_the_second_word_and_wakes_on_the_comparison) {
    start_waiter(w1);
    start_waiter(w2);
    guest_write32(ctx, w2, 5);
    // op add 3, compare old == 5: both waiters go.
    const uint32_t add3_if_eq5 = (1u << 28) | (0u << 24) | (3u << 12) | 5u;
    EXPECT_EQ(2, futex(w1, A32_FUTEX_WAKE_OP, 1, nullptr, 1, w2, add3_if_eq5));
    uint32_t now;
    std::memcpy(&now, host(w2), 4);
    EXPECT_EQ(8u, now);
    join_all();

    // Comparison fails: only the first word's waiter goes.
    guest_write32(ctx, w2, 0);
    start_waiter(w1);
    start_waiter(w2);
    EXPECT_EQ(1, futex(w1, A32_FUTEX_WAKE_OP, 1, nullptr, 1, w2, add3_if_eq5));
    EXPECT_EQ(1, futex(w2, A32_FUTEX_WAKE, 1));
    join_all();

    // The shift flag is refused after the first wake took place.
    Waiter *w = start_waiter(w1);
    EXPECT_EQ(-22, futex(w1, A32_FUTEX_WAKE_OP, 1, nullptr, 1, w2, 8u << 28));
    join_all();
    EXPECT_EQ(0, w->result.load());
    EXPECT_EQ(-14, futex(w1, A32_FUTEX_WAKE_OP, 1, nullptr, 1, 0x30000000, 0));
}

TEST_F(Futex, the_129th_simultaneous_waiter_is_refused) {
    for (uint32_t i = 0; i < A32_FUTEX_SLOTS; i++) start_waiter(w1, 0, false);
    while (a32_backend_futex_waiters() < A32_FUTEX_SLOTS) std::this_thread::yield();
    EXPECT_EQ(-11, futex(w1, A32_FUTEX_WAIT, 0));
    EXPECT_EQ(int32_t(A32_FUTEX_SLOTS), futex(w1, A32_FUTEX_WAKE, INT_MAX));
    join_all();
    EXPECT_EQ(0u, a32_backend_futex_waiters());
}

TEST_F(Futex, thread_exit_wake_ignores_bitsets) {
    Waiter *w = start_waiter(w1, 0x4);
    a32_backend_darwin_futex_wake(ctx, w1, 1);
    join_all();
    EXPECT_EQ(0, w->result.load());
}

TEST_F(Futex, pending_unblocked_signal_ends_the_wait_with_eintr) {
    a32_ctx_post_signal(ctx, SIGUSR1);
    EXPECT_EQ(-4, futex(w1, A32_FUTEX_WAIT, 0)) << "before sleeping";
    ctx->sig_blocked = a32_sig_bit(SIGUSR1);
    a32_host_timespec short_wait{0, 1000000};
    EXPECT_EQ(-110, futex(w1, A32_FUTEX_WAIT, 0, &short_wait)) << "a blocked signal does not interrupt";
    ctx->sig_blocked = 0;
    a32_ctx_take_signal(ctx, SIGUSR1);

    // A signal that arrives while the waiter sleeps.
    Waiter *w = start_waiter(w1);
    w->ctx.sig_blocked = a32_sig_bit(SIGUSR2);
    a32_ctx_post_signal(&w->ctx, SIGUSR2);
    a32_backend_futex_interrupt(&w->ctx);
    EXPECT_EQ(INT_MIN, w->result.load()) << "blocked: keeps sleeping";
    EXPECT_EQ(1u, a32_backend_futex_waiters());
    a32_ctx_post_signal(&w->ctx, SIGUSR1);
    a32_backend_futex_interrupt(&w->ctx);
    join_all();
    EXPECT_EQ(-4, w->result.load());
    EXPECT_EQ(0u, a32_backend_futex_waiters());
}

namespace {
a32_guest_ctx *g_signalled_ctx;
void post_from_host_handler(int sig) {
    a32_ctx_post_signal(g_signalled_ctx, sig);
    a32_backend_futex_interrupt(g_signalled_ctx);
}
}  // namespace

TEST_F(Futex, host_signal_handler_can_end_the_wait) {
    struct sigaction sa {};
    sa.sa_handler = post_from_host_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    Waiter *w = start_waiter(w1);
    g_signalled_ctx = &w->ctx;
    ASSERT_EQ(0, pthread_kill(threads[0].native_handle(), SIGUSR1));
    join_all();
    EXPECT_EQ(-4, w->result.load());
    sigaction(SIGUSR1, &old, nullptr);
}
