/* Futex emulation for guest threads and the backend wake pipe.
 *
 * Guest waiters sleep in one of 128 wait slots guarded by g_futex_mu; every operation
 * scans the slots in order (no hashing). Each slot's condition is a host futex word
 * (a sequence number) on which the waiter sleeps after dropping g_futex_mu: wakers bump
 * it under the mutex, and a32_backend_futex_interrupt bumps it without any lock, so a
 * signal posted from a host signal handler can end a guest FUTEX_WAIT with EINTR. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "a32_backend.h"
#include "a32_guest_mem.h"
#include "a32_vm32.h"

typedef struct a32_futex_slot {
    uint8_t in_use;
    uint8_t woken;
    uint32_t key;
    uint32_t bitset;
    uint32_t cond_seq;       /* host futex word: the slot's condition */
    a32_guest_ctx *owner;    /* atomic: the waiting thread's context */
} a32_futex_slot;

static a32_futex_slot g_futex_slots[A32_FUTEX_SLOTS];
static pthread_mutex_t g_futex_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t g_futex_once = PTHREAD_ONCE_INIT;

static void futex_slots_init(void) {
    pthread_mutex_lock(&g_futex_mu);
    memset(g_futex_slots, 0, sizeof g_futex_slots);
    pthread_mutex_unlock(&g_futex_mu);
}

static long host_futex(uint32_t *word, int op, uint32_t val, const struct timespec *ts,
                       uint32_t val3) {
    return syscall(SYS_futex, word, op, val, ts, NULL, val3);
}

static void cond_signal(a32_futex_slot *slot) {
    __atomic_fetch_add(&slot->cond_seq, 1u, __ATOMIC_SEQ_CST);
    host_futex(&slot->cond_seq, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, 0);
}

static void wake_slot(a32_futex_slot *slot) {
    slot->woken = 1;
    cond_signal(slot);
}

static void free_slot(a32_futex_slot *slot) {
    __atomic_store_n(&slot->owner, (a32_guest_ctx *)0, __ATOMIC_SEQ_CST);
    slot->in_use = 0;
    slot->woken = 0;
}

static int word_readable(a32_guest_ctx *ctx, uint32_t uaddr) {
    return a32_guest_range_ok(ctx, uaddr, 4, A32_ACCESS_READ);
}

/* The futex word, guarded: 0 when it is not readable or another thread unmapped it. */
static int read_word(a32_guest_ctx *ctx, uint32_t uaddr, uint32_t *value) {
    return a32_guest_atomic_load32(ctx, uaddr, value);
}

/* Wakes up to n waiters of key whose bitset meets mask; returns the count. */
static uint32_t wake_locked(uint32_t key, uint32_t mask, uint32_t n) {
    uint32_t woken = 0;
    for (uint32_t i = 0; i < A32_FUTEX_SLOTS && woken < n; i++) {
        a32_futex_slot *s = &g_futex_slots[i];
        if (s->in_use && !s->woken && s->key == key && (s->bitset & mask)) {
            wake_slot(s);
            woken++;
        }
    }
    return woken;
}

static uint32_t requeue_locked(uint32_t key, uint32_t key2, uint32_t n) {
    uint32_t moved = 0;
    for (uint32_t i = 0; i < A32_FUTEX_SLOTS && moved < n; i++) {
        a32_futex_slot *s = &g_futex_slots[i];
        if (s->in_use && !s->woken && s->key == key) {
            s->key = key2;
            moved++;
        }
    }
    return moved;
}

static void timespec_add(struct timespec *acc, int64_t sec, int64_t nsec) {
    int64_t s = (int64_t)acc->tv_sec;
    int64_t ns = (int64_t)acc->tv_nsec + nsec;
    if (ns >= 1000000000) {
        ns -= 1000000000;
        sec += 1;
    }
    if (sec > 0 && s > INT64_MAX - sec) {
        acc->tv_sec = (time_t)INT64_MAX;
        acc->tv_nsec = 999999999;
        return;
    }
    acc->tv_sec = (time_t)(s + sec);
    acc->tv_nsec = (long)ns;
}

static int futex_wait(a32_guest_ctx *ctx, uint32_t uaddr, int32_t cmd, int clock_realtime,
                      uint32_t val, const a32_host_timespec *timeout, uint32_t val3) {
    uint32_t bitset = UINT32_MAX;
    if (cmd == A32_FUTEX_WAIT_BITSET) {
        if (val3 == 0) return -EINVAL;
        bitset = val3;
    }
    uint32_t now;
    if (!read_word(ctx, uaddr, &now)) return -EFAULT;
    if (now != val) return -EAGAIN;

    struct timespec deadline;
    const int timed = timeout != NULL;
    if (timed) {
        if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec > 999999999) return -EINVAL;
        if (cmd == A32_FUTEX_WAIT) {
            clock_gettime(CLOCK_REALTIME, &deadline);
            timespec_add(&deadline, timeout->tv_sec, timeout->tv_nsec);
        } else if (clock_realtime) {
            deadline.tv_sec = (time_t)timeout->tv_sec;
            deadline.tv_nsec = (long)timeout->tv_nsec;
        } else {
            struct timespec mono;
            clock_gettime(CLOCK_MONOTONIC, &mono);
            int64_t left_s = timeout->tv_sec - (int64_t)mono.tv_sec;
            int64_t left_ns = timeout->tv_nsec - (int64_t)mono.tv_nsec;
            if (left_ns < 0) {
                left_ns += 1000000000;
                left_s -= 1;
            }
            if (left_s < 0 || (left_s == 0 && left_ns == 0)) return -ETIMEDOUT;
            clock_gettime(CLOCK_REALTIME, &deadline);
            timespec_add(&deadline, left_s, left_ns);
        }
    }
    if (a32_ctx_has_deliverable_signal(ctx)) return -EINTR;

    pthread_mutex_lock(&g_futex_mu);
    if (!read_word(ctx, uaddr, &now)) {
        pthread_mutex_unlock(&g_futex_mu);
        return -EFAULT;
    }
    if (now != val) {
        pthread_mutex_unlock(&g_futex_mu);
        return -EAGAIN;
    }
    a32_futex_slot *slot = NULL;
    for (uint32_t i = 0; i < A32_FUTEX_SLOTS; i++) {
        if (!g_futex_slots[i].in_use) {
            slot = &g_futex_slots[i];
            break;
        }
    }
    if (!slot) {
        pthread_mutex_unlock(&g_futex_mu);
        return -EAGAIN;
    }
    slot->in_use = 1;
    slot->woken = 0;
    slot->key = uaddr;
    slot->bitset = bitset;
    __atomic_store_n(&slot->owner, ctx, __ATOMIC_SEQ_CST);

    int result;
    for (;;) {
        if (slot->woken) {
            result = 0;
            break;
        }
        /* Checked after publishing the owner: a signal posted before this point is seen
         * here, one posted after it finds the slot and bumps its condition. */
        if (a32_ctx_has_deliverable_signal(ctx)) {
            result = -EINTR;
            break;
        }
        uint32_t seq = __atomic_load_n(&slot->cond_seq, __ATOMIC_SEQ_CST);
        pthread_mutex_unlock(&g_futex_mu);
        long rc = host_futex(&slot->cond_seq, FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME, seq,
                             timed ? &deadline : NULL, FUTEX_BITSET_MATCH_ANY);
        int err = rc == 0 ? 0 : errno;
        pthread_mutex_lock(&g_futex_mu);
        if (slot->woken) {
            result = 0;
            break;
        }
        if (err == ETIMEDOUT) {
            result = -ETIMEDOUT;
            break;
        }
    }
    free_slot(slot);
    pthread_mutex_unlock(&g_futex_mu);
    return result;
}

static int wake_op_decode(uint32_t val3, uint32_t old, uint32_t *out_new, int *out_cmp) {
    const uint32_t op = val3 >> 28;
    const uint32_t cmp = (val3 >> 24) & 0xfu;
    const uint32_t oparg = (val3 >> 12) & 0xfffu;
    const uint32_t cmparg = val3 & 0xfffu;
    switch (op) {
    case 0: *out_new = oparg; break;
    case 1: *out_new = old + oparg; break;
    case 2: *out_new = old | oparg; break;
    case 3: *out_new = old & ~oparg; break;
    case 4: *out_new = old ^ oparg; break;
    default: return -EINVAL;
    }
    switch (cmp) {
    case 0: *out_cmp = old == cmparg; break;
    case 1: *out_cmp = old != cmparg; break;
    case 2: *out_cmp = old < cmparg; break;
    case 3: *out_cmp = old <= cmparg; break;
    case 4: *out_cmp = old > cmparg; break;
    case 5: *out_cmp = old >= cmparg; break;
    default: *out_cmp = -1; break;
    }
    return 0;
}

int32_t a32_backend_darwin_futex(a32_guest_ctx *ctx, uint32_t uaddr, int32_t op, uint32_t val,
                                 const a32_host_timespec *timeout, uint32_t val2, uint32_t uaddr2,
                                 uint32_t val3) {
    if (!ctx) return -EFAULT;
    pthread_once(&g_futex_once, futex_slots_init);
    const int32_t cmd = op & 127;
    const int clock_realtime = (op & A32_FUTEX_CLOCK_REALTIME) != 0;

    switch (cmd) {
    case A32_FUTEX_WAIT:
    case A32_FUTEX_WAIT_BITSET:
        return futex_wait(ctx, uaddr, cmd, clock_realtime, val, timeout, val3);

    case A32_FUTEX_WAKE:
    case A32_FUTEX_WAKE_BITSET: {
        if (!word_readable(ctx, uaddr)) return -EFAULT;
        uint32_t mask = cmd == A32_FUTEX_WAKE_BITSET ? val3 : UINT32_MAX;
        pthread_mutex_lock(&g_futex_mu);
        uint32_t woken = wake_locked(uaddr, mask, val);
        pthread_mutex_unlock(&g_futex_mu);
        return (int32_t)woken;
    }

    case A32_FUTEX_REQUEUE:
    case A32_FUTEX_CMP_REQUEUE: {
        if (!word_readable(ctx, uaddr)) return -EFAULT;
        pthread_mutex_lock(&g_futex_mu);
        uint32_t now = val3;
        if (cmd == A32_FUTEX_CMP_REQUEUE && !read_word(ctx, uaddr, &now)) {
            pthread_mutex_unlock(&g_futex_mu);
            return -EFAULT;
        }
        if (now != val3) {
            pthread_mutex_unlock(&g_futex_mu);
            return -EAGAIN;
        }
        if (!word_readable(ctx, uaddr2)) {
            pthread_mutex_unlock(&g_futex_mu);
            return -EFAULT;
        }
        uint32_t woken = wake_locked(uaddr, UINT32_MAX, val);
        uint32_t moved = requeue_locked(uaddr, uaddr2, val2);
        pthread_mutex_unlock(&g_futex_mu);
        return (int32_t)(woken + moved);
    }

    case A32_FUTEX_WAKE_OP: {
        if (!word_readable(ctx, uaddr) || !a32_guest_range_ok(ctx, uaddr2, 4, A32_ACCESS_RW))
            return -EFAULT;
        pthread_mutex_lock(&g_futex_mu);
        uint32_t woken = wake_locked(uaddr, UINT32_MAX, val);
        if (!word_readable(ctx, uaddr2)) {
            pthread_mutex_unlock(&g_futex_mu);
            return -EFAULT;
        }
        uint32_t old = 0, updated = 0;
        int holds = 0;
        if (!read_word(ctx, uaddr2, &old)) {
            pthread_mutex_unlock(&g_futex_mu);
            return -EFAULT;
        }
        if (wake_op_decode(val3, old, &updated, &holds) != 0) {
            pthread_mutex_unlock(&g_futex_mu);
            return -EINVAL;
        }
        if (!a32_guest_atomic_store32(ctx, uaddr2, updated)) {
            pthread_mutex_unlock(&g_futex_mu);
            return -EFAULT;
        }
        if (holds < 0) {
            pthread_mutex_unlock(&g_futex_mu);
            return -EINVAL;
        }
        if (holds) woken += wake_locked(uaddr2, UINT32_MAX, val2);
        pthread_mutex_unlock(&g_futex_mu);
        return (int32_t)woken;
    }

    default:
        return -ENOSYS;
    }
}

void a32_backend_darwin_futex_wake(a32_guest_ctx *ctx, uint32_t uaddr, int32_t n) {
    if (!ctx || n <= 0 || !word_readable(ctx, uaddr)) return;
    pthread_once(&g_futex_once, futex_slots_init);
    pthread_mutex_lock(&g_futex_mu);
    wake_locked(uaddr, UINT32_MAX, (uint32_t)n);
    pthread_mutex_unlock(&g_futex_mu);
}

void a32_backend_futex_interrupt(a32_guest_ctx *ctx) {
    if (!ctx) return;
    for (uint32_t i = 0; i < A32_FUTEX_SLOTS; i++) {
        a32_futex_slot *s = &g_futex_slots[i];
        if (__atomic_load_n(&s->owner, __ATOMIC_SEQ_CST) == ctx) cond_signal(s);
    }
}

uint32_t a32_backend_futex_waiters(void) {
    pthread_once(&g_futex_once, futex_slots_init);
    uint32_t n = 0;
    pthread_mutex_lock(&g_futex_mu);
    for (uint32_t i = 0; i < A32_FUTEX_SLOTS; i++) n += g_futex_slots[i].in_use;
    pthread_mutex_unlock(&g_futex_mu);
    return n;
}

void a32_backend_futex_fork_child_reset(void) {
    pthread_mutex_init(&g_futex_mu, NULL);
    for (uint32_t i = 0; i < A32_FUTEX_SLOTS; i++) free_slot(&g_futex_slots[i]);
}

int a32_backend_worker_sync_init(a32_worker_sync *sync) {
    if (!sync) return -EINVAL;
    int fds[2];
    __atomic_store_n(&sync->counter, 0, __ATOMIC_SEQ_CST);
    sync->read_fd = -1;
    sync->write_fd = -1;
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -errno;
    sync->read_fd = fds[0];
    sync->write_fd = fds[1];
    return 0;
}

void a32_backend_worker_sync_destroy(a32_worker_sync *sync) {
    if (!sync) return;
    if (sync->read_fd >= 0) close(sync->read_fd);
    if (sync->write_fd >= 0) close(sync->write_fd);
    sync->read_fd = -1;
    sync->write_fd = -1;
}

void a32_backend_worker_notify_signal(a32_worker_sync *sync) {
    if (!sync) return;
    int fd = __atomic_load_n(&sync->write_fd, __ATOMIC_SEQ_CST);
    if (fd < 0) return;
    __atomic_fetch_add(&sync->counter, 1, __ATOMIC_SEQ_CST);
    const char zero = 0;
    int saved = errno;
    ssize_t rc = write(fd, &zero, 1);
    (void)rc;
    errno = saved;
}
