/*
 * Real-time audio scheduling of the thread that runs the guest: the time-constraint
 * policy of a 128-frame period at 44100 Hz (period 2902494 ns, computation 800000 ns,
 * constraint 2300000 ns), with the same checks and messages on every host.
 */
#ifndef A32_AUDIO_THREAD_H
#define A32_AUDIO_THREAD_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when applied (success line printed), -1 with the reason printed on standard error. */
int a32_audio_apply_time_constraint(void);

#ifdef __cplusplus
}
#endif

#endif
