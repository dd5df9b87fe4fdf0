/* The iOS system call entry's result helpers and the stub dispatch it hands svc 0x81 to. */
#ifndef IOS_SVC_H
#define IOS_SVC_H

#include <stdint.h>

#include "a32_runtime_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A32_IOS_SVC_BSD 0x80u
#define A32_IOS_SVC_STUB 0x81u

void a32_ios_bsd_ok(a32_guest_ctx *ctx, uint32_t value, uint32_t second, int set_second);
void a32_ios_bsd_err(a32_guest_ctx *ctx, int err);
void ios_fail(a32_guest_ctx *ctx);
void host_fail(a32_guest_ctx *ctx);
void ios_do_read(a32_guest_ctx *ctx, const uint32_t *a);
void ios_do_write(a32_guest_ctx *ctx, const uint32_t *a);

int a32_ios_handle_stub_svc(a32_guest_ctx *ctx);
int a32_ios_handle_stub_ext(a32_guest_ctx *ctx, uint32_t index, int *handled);
void a32_ios_exit_teardown(a32_guest_ctx *ctx, int status);
/* Tests: the process end of the teardown (NULL: _exit). */
void a32_ios_test_set_exit(void (*end)(int status));

#ifdef __cplusplus
}
#endif

#endif
