/*
 * Audio thread policy on Linux: the clock's timebase is 1/1 (nanosecond ticks), QoS
 * classes have no equivalent (no-op), and the time-constraint policy becomes SCHED_FIFO
 * at a fixed priority where the host permits it. TARVO_AUDIO_POLICY=off skips the
 * policy call and takes the refusal path (tests). The thread keeps below the host's
 * real-time share (a32_audio_thread_checkpoint).
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include "a32_audio_thread.h"

#define A32_AUDIO_FIFO_PRIORITY 47

static int timebase(uint32_t *numer, uint32_t *denom) {
    *numer = 1;
    *denom = 1;
    return 0;
}

static int set_qos(int klass) {
    (void)klass;
    return 0;
}

/* ---- the host's real-time share ---- */

void a32_rt_share_init(a32_rt_share *s, uint64_t window_ns, uint64_t limit_ns) {
    memset(s, 0, sizeof *s);
    if (!window_ns || !limit_ns || limit_ns >= window_ns) return; /* no limit */
    s->window_ns = window_ns;
    s->bucket_ns = window_ns / A32_RT_SHARE_BUCKETS;
    /* a margin of a tenth and a fifth of the window below the limit: the checkpoints come
     * some milliseconds apart, and the host's periods do not start with ours */
    uint64_t tenth = window_ns / 10u;
    s->high_ns = limit_ns > 2u * tenth ? limit_ns - tenth : limit_ns / 2u;
    s->low_ns = limit_ns > 3u * tenth ? limit_ns - 2u * tenth : limit_ns / 4u;
}

int a32_rt_share_step(a32_rt_share *s, uint64_t now_ns, uint64_t cpu_ns) {
    if (!s->window_ns || !s->bucket_ns) return 0;
    if (!s->started) {
        s->started = 1;
        s->bucket_start = now_ns;
        s->last_cpu = cpu_ns;
        return 0;
    }
    /* the buckets that ended since the last checkpoint are emptied */
    if (now_ns > s->bucket_start) {
        uint64_t passed = (now_ns - s->bucket_start) / s->bucket_ns;
        if (passed >= A32_RT_SHARE_BUCKETS) {
            memset(s->buckets, 0, sizeof s->buckets);
            s->at = 0;
            s->bucket_start = now_ns;
        } else {
            for (uint64_t i = 0; i < passed; i++) {
                s->at = (s->at + 1u) % A32_RT_SHARE_BUCKETS;
                s->buckets[s->at] = 0;
            }
            s->bucket_start += passed * s->bucket_ns;
        }
    }
    uint64_t ran = cpu_ns > s->last_cpu ? cpu_ns - s->last_cpu : 0;
    s->last_cpu = cpu_ns;
    if (!s->demoted) s->buckets[s->at] += ran; /* only real-time run time counts */
    uint64_t sum = 0;
    for (uint32_t i = 0; i < A32_RT_SHARE_BUCKETS; i++) sum += s->buckets[i];
    if (!s->demoted && sum >= s->high_ns) {
        s->demoted = 1;
        return 1;
    }
    if (s->demoted && sum <= s->low_ns) {
        s->demoted = 0;
        return -1;
    }
    return 0;
}

static uint64_t read_proc_number(const char *path, int64_t fallback) {
    FILE *f = fopen(path, "re");
    long long v = fallback;
    if (f) {
        if (fscanf(f, "%lld", &v) != 1) v = fallback;
        fclose(f);
    }
    return v < 0 ? 0 : (uint64_t)v;
}

static _Thread_local a32_rt_share t_share;
static _Thread_local uint8_t t_share_on;
static _Thread_local uint64_t t_share_last;

static uint64_t clock_ns(clockid_t id) {
    struct timespec ts;
    if (clock_gettime(id, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static int set_fifo(void) {
    struct sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = A32_AUDIO_FIFO_PRIORITY;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
}

void a32_audio_thread_checkpoint(void) {
    if (!t_share_on) return;
    uint64_t now = clock_ns(CLOCK_MONOTONIC);
    /* at most one look a millisecond: a system call costs less than the clocks */
    if (now - t_share_last < 1000000u) return;
    t_share_last = now;
    int r = a32_rt_share_step(&t_share, now, clock_ns(CLOCK_THREAD_CPUTIME_ID));
    if (r > 0) {
        struct sched_param sp;
        memset(&sp, 0, sizeof sp);
        (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
    } else if (r < 0) {
        (void)set_fifo();
    }
}

/* ---- periods and the translation budget ---- */

static int is_write_call(uint32_t nr) {
    /* write, writev, send, sendto, sendmsg, pwrite64, pwritev, sendmmsg */
    return nr == 4 || nr == 146 || nr == 289 || nr == 290 || nr == 296 || nr == 181 || nr == 362 ||
           nr == 374;
}

static int is_read_call(uint32_t nr) {
    /* read, readv, recv, recvfrom, recvmsg, recvmmsg */
    return nr == 3 || nr == 145 || nr == 291 || nr == 292 || nr == 297 || nr == 365;
}

int a32_rt_periods_syscall(a32_rt_periods *p, uint64_t now_ns, uint32_t nr, uint32_t arg0) {
    if (is_write_call(nr)) {
        /* the first write of the first period: its block is done */
        int first_done = p->periods == 1 && !p->wrote;
        p->wrote = 1;
        return first_done ? 2 : 0;
    }
    if (!is_read_call(nr) || arg0 != 0 || !p->wrote) return 0;
    p->wrote = 0;
    p->periods++;
    p->period_start = now_ns;
    p->translate_ns = 0;
    return 1;
}

int a32_rt_periods_allowed(a32_rt_periods *p, uint64_t now_ns) {
    if (p->periods < 2) return 1;
    /* a block that ran over its period: the next period's budget starts */
    if (now_ns - p->period_start >= A32_RT_PERIOD_NS) {
        p->period_start = now_ns;
        p->translate_ns = 0;
    }
    return p->translate_ns < A32_RT_TRANSLATE_NS;
}

static _Thread_local uint8_t t_rt;
static _Thread_local a32_rt_periods t_periods;

int a32_audio_thread_syscall(uint32_t nr, uint32_t arg0) {
    if (!t_rt) return 0;
    return a32_rt_periods_syscall(&t_periods, clock_ns(CLOCK_MONOTONIC), nr, arg0);
}

int a32_audio_translation_allowed(void) {
    if (!t_rt || t_periods.periods < 2) return 1;
    if (a32_rt_periods_allowed(&t_periods, clock_ns(CLOCK_MONOTONIC))) return 2;
    t_periods.deferred++;
    return 0;
}

uint32_t a32_audio_period_index(void) { return t_periods.periods; }

int a32_audio_thread_counts(uint64_t *periods, uint64_t *deferred) {
    *periods = t_periods.periods;
    *deferred = t_periods.deferred;
    return t_rt;
}

void a32_audio_translation_spent(uint64_t ns) {
    if (t_rt) t_periods.translate_ns += ns;
}

int a32_audio_make_resident(void *addr, uint64_t len, int writable) {
    uintptr_t page = 4096u;
    uintptr_t a = (uintptr_t)addr & ~(page - 1u);
    uintptr_t e = ((uintptr_t)addr + len + page - 1u) & ~(page - 1u);
    if (e <= a) return 0;
    /* locking faults every page in (writable private pages with their copy made) */
    if (mlock((void *)a, e - a) == 0) return 0;
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#define MADV_POPULATE_WRITE 23
#endif
    return madvise((void *)a, e - a, writable ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) == 0 ? 0 : -1;
}

static int set_time_constraint(uint32_t period, uint32_t computation, uint32_t constraint) {
    (void)period;
    (void)computation;
    (void)constraint;
    const char *off = getenv("TARVO_AUDIO_POLICY");
    if (off && strcmp(off, "off") == 0) return EPERM;
    int e = set_fifo();
    if (e == 0) {
        /* microseconds; -1 (no limit) reads as 0 */
        uint64_t window = read_proc_number("/proc/sys/kernel/sched_rt_period_us", 1000000) * 1000u;
        uint64_t limit = read_proc_number("/proc/sys/kernel/sched_rt_runtime_us", 950000) * 1000u;
        a32_rt_share_init(&t_share, window, limit);
        t_share_on = t_share.window_ns != 0;
        t_share_last = 0;
    }
    return e;
}

int a32_audio_apply_time_constraint(void) {
    /* the thread of the profile keeps its periods whether the host grants the policy or not */
    t_rt = 1;
    memset(&t_periods, 0, sizeof t_periods);
    uint32_t numer = 0, denom = 0;
    if (timebase(&numer, &denom) != 0 || numer == 0 || denom == 0) {
        fputs("tarvo: audio scheduling unavailable (Mach timebase)\n", stderr);
        return -1;
    }
    uint64_t computation = 800000ull * denom / numer;
    uint64_t constraint = 2300000ull * denom / numer;
    uint64_t period = 2902494ull * denom / numer;
    if (!(computation >= 1 && computation < constraint && constraint < period && period <= UINT32_MAX)) {
        fputs("tarvo: audio scheduling unavailable (invalid Mach tick geometry)\n", stderr);
        return -1;
    }
    int e = set_qos(0x21);
    if (e != 0) {
        fprintf(stderr, "tarvo: audio scheduling unavailable (QoS error %d)\n", e);
        return -1;
    }
    e = set_time_constraint((uint32_t)period, (uint32_t)computation, (uint32_t)constraint);
    if (e != 0) {
        set_qos(0x15);
        fprintf(stderr, "tarvo: audio scheduling unavailable (thread policy error %d)\n", e);
        return -1;
    }
    fputs("tarvo: audio scheduling applied period=2902494ns budget=800000ns deadline=2300000ns\n", stderr);
    return 0;
}
