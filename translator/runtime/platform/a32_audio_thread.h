/*
 * Real-time audio scheduling of the thread that runs the guest: the time-constraint
 * policy of a 128-frame period at 44100 Hz (period 2902494 ns, computation 800000 ns,
 * constraint 2300000 ns), with the same checks and messages on every host.
 */
#ifndef A32_AUDIO_THREAD_H
#define A32_AUDIO_THREAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when applied (success line printed), -1 with the reason printed on standard error. */
int a32_audio_apply_time_constraint(void);

/* Called by the thread that applied the policy between pieces of its work (each guest
 * system call); does nothing on other threads. A host that stops real-time threads once
 * they have run a share of its real-time period (Linux: sched_rt_runtime_us of
 * sched_rt_period_us, 95 % of a second by default, then a stop of up to 50 ms) would
 * stall the audio in mid-block; before the thread comes near that share in any window of
 * one period, it runs at normal priority instead, and goes back to the real-time policy
 * once its share in the window has fallen again (as a time-constraint thread that
 * overruns its computation is demoted). */
void a32_audio_thread_checkpoint(void);

/* The share accounting behind the checkpoint, on given clocks (tests drive it). */
#define A32_RT_SHARE_BUCKETS 32u
typedef struct a32_rt_share {
    uint64_t window_ns;   /* the host's real-time period */
    uint64_t high_ns;     /* real-time run time in a window that demotes */
    uint64_t low_ns;      /* run time in a window under which the policy comes back */
    uint64_t bucket_ns;   /* window / buckets */
    uint64_t bucket_start;
    uint64_t last_cpu;
    uint64_t buckets[A32_RT_SHARE_BUCKETS];
    uint32_t at;
    uint8_t started;
    uint8_t demoted;
} a32_rt_share;

/* window and limit: the host's period and real-time run time per period (limit 0: no
 * limit, the share is never acted on). */
void a32_rt_share_init(a32_rt_share *s, uint64_t window_ns, uint64_t limit_ns);
/* One checkpoint at wall time now and thread CPU time cpu: 1 when the thread is to run at
 * normal priority from now, -1 when it is to take the real-time policy again, 0 for no
 * change. */
int a32_rt_share_step(a32_rt_share *s, uint64_t now_ns, uint64_t cpu_ns);

#ifdef __cplusplus
}
#endif

#endif
