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

/* Periods of the real-time profile, on the thread that applied the policy (elsewhere
 * nothing happens and everything is allowed). The guest of the profile is fxguest in
 * stream mode, which reads each block from its standard input and writes the result
 * back: a read of descriptor 0 that follows a write starts a period (the first one starts
 * with the first block), and the period lasts until the next such read or one period's
 * time at most.
 *   a32_audio_thread_syscall: one guest system call (number and first argument); 1 when
 *   it starts a period, the moment to make the memory of the audio path resident; 2 when
 *   it is the first write of the first period, before that block's result leaves: the
 *   moment to translate what the later periods are likely to reach.
 *   a32_audio_translation_allowed: 0 when translation is to wait for the next period:
 *   from the second period on, the thread translates for at most A32_RT_TRANSLATE_NS in a
 *   period (what the first period did not reach is interpreted meanwhile, unless it comes
 *   back within the period: see the dispatcher); 2 when it may translate and is to report
 *   the time spent, 1 when no budget applies (then a translation also brings in the likely
 *   successors of the block, which under the budget waits for them to be reached).
 *   a32_audio_translation_spent: translation time the thread just spent. */
#define A32_RT_TRANSLATE_NS 500000ull
#define A32_RT_PERIOD_NS 2902494ull
/* the translation of likely successors at the end of the first period */
#define A32_RT_SUCCESSORS_NS 8000000ull
int a32_audio_thread_syscall(uint32_t nr, uint32_t arg0);
int a32_audio_translation_allowed(void);
void a32_audio_translation_spent(uint64_t ns);
/* The thread's periods so far and the blocks it interpreted for want of budget; 1 on the
 * thread of the profile, else 0. */
int a32_audio_thread_counts(uint64_t *periods, uint64_t *deferred);
/* The number of the thread's current period (0 before the first). */
uint32_t a32_audio_period_index(void);
/* Makes [addr, addr + len) resident for the audio path (locked where the host permits,
 * else populated): 0, or -1 when neither was possible. */
int a32_audio_make_resident(void *addr, uint64_t len, int writable);

/* The period and translation accounting behind those calls, on given clocks (tests drive
 * it). */
typedef struct a32_rt_periods {
    uint64_t period_start;
    uint64_t translate_ns;
    uint32_t periods;
    uint64_t deferred;
    uint8_t wrote;
} a32_rt_periods;
int a32_rt_periods_syscall(a32_rt_periods *p, uint64_t now_ns, uint32_t nr, uint32_t arg0);
int a32_rt_periods_allowed(a32_rt_periods *p, uint64_t now_ns);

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
