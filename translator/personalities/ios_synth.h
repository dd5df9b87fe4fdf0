/* The synthetic libSystem's fixed addresses and its operations shared inside the
 * personality. */
#ifndef IOS_SYNTH_H
#define IOS_SYNTH_H

#include <stdint.h>

#include "a32_runtime_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A32_IOS_STUB_NAMES 106u
#define A32_IOS_STUB_HELPERS 120u
#define A32_IOS_STUB_BASE 0xffff2000u
#define A32_IOS_STUB_ADDR(i) (A32_IOS_STUB_BASE + 8u * (uint32_t)(i) + 1u)
#define A32_IOS_LEAF_BASE 0xffff2800u
#define A32_IOS_LEAF_WORDS 84u
#define A32_IOS_TIME_LEAF_BASE 0xffff2950u
#define A32_IOS_TASK_PORT 259u

/* Runtime data page. */
#define A32_IOS_RT_PAGE 0xffff5000u
#define A32_IOS_RT_PID 0xffff500cu
#define A32_IOS_RT_TIMEBASE 0xffff5010u
#define A32_IOS_RT_HANDLE 0xffff5400u
#define A32_IOS_RT_ERRNO 0xffff5500u
#define A32_IOS_RT_STACK_GUARD 0xffff5510u
#define A32_IOS_RT_ENVIRON 0xffff5520u
#define A32_IOS_RT_TASK_SELF 0xffff5550u

uint32_t a32_ios_lookup_synth_ext(a32_guest_ctx *ctx, const char *name, int *found);
uint32_t a32_ios_lookup_time_pid_leaf(const char *name, int *found);
int a32_ios_emit_native_leaf_stubs(a32_guest_ctx *ctx);
int a32_ios_emit_time_pid_leaf_stubs(a32_guest_ctx *ctx, uint32_t *cursor);
void a32_ios_refresh_runtime_pid(a32_guest_ctx *ctx);
uint32_t a32_ios_stack_guard_value(void);
/* Tests: the online processor count the commpage reports (NULL: the host's). */
void a32_ios_test_set_cpu_count(long (*count)(void));
/* Tests: the counter the direct-counter check compares with the host time (NULL: the
 * real one); the check runs again at the next lookup. */
void a32_ios_test_set_counter(uint64_t (*counter)(void));

#ifdef __cplusplus
}
#endif

#endif
