/*
 * Audio thread policy on Linux: the clock's timebase is 1/1 (nanosecond ticks), QoS
 * classes have no equivalent (no-op), and the time-constraint policy becomes SCHED_FIFO
 * at a fixed priority where the host permits it. TARVO_AUDIO_POLICY=off skips the
 * policy call and takes the refusal path (tests).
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

static int set_time_constraint(uint32_t period, uint32_t computation, uint32_t constraint) {
    (void)period;
    (void)computation;
    (void)constraint;
    const char *off = getenv("TARVO_AUDIO_POLICY");
    if (off && strcmp(off, "off") == 0) return EPERM;
    struct sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = A32_AUDIO_FIFO_PRIORITY;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
}

int a32_audio_apply_time_constraint(void) {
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
