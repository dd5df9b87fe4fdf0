/*
 * GDB remote serial protocol stub. Off unless a port is asked for (--gdb or its
 * environment variable); it listens on 127.0.0.1 only, says so on standard error, and
 * serves one client for the life of the process: registers, memory, software
 * breakpoints, continue, single step, detach and kill.
 */
#ifndef A32_GDB_H
#define A32_GDB_H

#include <stddef.h>
#include <stdint.h>

#include "a32_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A32_GDB_BREAKPOINTS 64u
#define A32_GDB_TARGET_XML_LEN 3401u

/* Listens and waits for the client: 0 when one is connected, -1 on failure (the
 * translator then goes on without debugger). A port outside 1..65535 leaves it off. */
int a32_gdb_init(a32_guest_ctx *ctx, int port);
/* The two halves of a32_gdb_init: bind and listen (prints the listening line), then
 * block until the client connects. */
int a32_gdb_listen(a32_guest_ctx *ctx, int port);
int a32_gdb_accept(a32_guest_ctx *ctx);

/* Reports a stop with signal sig and serves packets until the client resumes the guest,
 * detaches or disconnects. Returns at once without a client. */
int a32_gdb_handle_stop(a32_guest_ctx *ctx, int sig);
int a32_gdb_has_breakpoint(uint32_t pc);

int send_packet(int fd, const char *payload);
void gdb_disconnect_client(a32_guest_ctx *ctx);
uint32_t decode_u32_le(const char *hex);
/* The target description served as "target.xml". */
const char *a32_gdb_target_xml(void);

#ifdef __cplusplus
}
#endif

#endif
