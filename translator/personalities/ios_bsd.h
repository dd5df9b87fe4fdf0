/* The BSD call groups of iOS guests: files, processes, sockets, kqueues, sysctl and
 * memory. Each group dispatcher sets *handled to 1 for the numbers it serves; the core
 * descriptor and memory calls are reached from the system call entry's own switch.
 * Arguments are the entry's eight-word block a0..a7; results go through a32_ios_bsd_ok
 * and a32_ios_bsd_err. */
#ifndef IOS_BSD_H
#define IOS_BSD_H

#include <poll.h>
#include <stdint.h>

#include "a32_runtime_api.h"
#include "ios_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

void a32_ios_dispatch_bsd_fs(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a, uint8_t *handled);
void a32_ios_dispatch_bsd_proc_net(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a, uint8_t *handled);
void a32_ios_dispatch_bsd_sock(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a, uint8_t *handled);
void a32_ios_dispatch_bsd_kevent(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a, uint8_t *handled);

/* Core descriptor calls (files). */
void ios_do_readv(a32_guest_ctx *ctx, const uint32_t *a, int is_write);
void ios_do_pread(a32_guest_ctx *ctx, const uint32_t *a, int is_write);
void ios_do_open(a32_guest_ctx *ctx, const uint32_t *a);
void ios_do_openat(a32_guest_ctx *ctx, const uint32_t *a);
void ios_do_ioctl(a32_guest_ctx *ctx, const uint32_t *a);
void ios_do_fcntl(a32_guest_ctx *ctx, const uint32_t *a);
void ios_do_lseek(a32_guest_ctx *ctx, const uint32_t *a);
void ios_do_close(a32_guest_ctx *ctx, const uint32_t *a);
void ios_do_dup(a32_guest_ctx *ctx, const uint32_t *a);
void ios_do_dup2(a32_guest_ctx *ctx, const uint32_t *a);
void ios_do_pipe(a32_guest_ctx *ctx);

/* Guest paths through the runtime's walker (ios_path.c): the guest path at addr (or
 * already copied) looked up from dirfd (a host descriptor, or AT_FDCWD) to its last
 * component, which the host reaches as (p->dirfd, p->name): 0, or the Darwin error (EFAULT
 * for a path that cannot be read or has 4095 bytes or more). Released by ios_path_done. */
int ios_path_ref(a32_guest_ctx *ctx, int dirfd, uint32_t addr, int follow, a32_path_ref *p);
int ios_path_ref_str(a32_guest_ctx *ctx, int dirfd, const char *path, int follow, a32_path_ref *p);
void ios_path_done(a32_path_ref *p);
/* The host's *at flag for p->name: no link followed when confined or when the guest asks. */
int ios_path_nofollow(const a32_path_ref *p, int guest_nofollow);
/* A host descriptor of the object the guest path names (opened with host_flags; O_NOFOLLOW
 * without follow), or minus the Darwin error. */
int ios_path_open(a32_guest_ctx *ctx, int dirfd, uint32_t addr, int follow, int host_flags, unsigned mode);
int ios_path_open_str(a32_guest_ctx *ctx, int dirfd, const char *path, int follow, int host_flags, unsigned mode);
/* A guest string of at most 4095 bytes into buf (4096 bytes): 0, -14 or -63. */
int ios_cstr(a32_guest_ctx *ctx, uint32_t addr, char buf[4096]);
/* Writes the 96-byte (is64 0) or 108-byte stat record at a writable guest address. */
void ios_emit_stat(a32_guest_ctx *ctx, uint32_t addr, const ios_host_stat *st, int is64);

/* A host socket address back to the guest (address, length word): 0, -14 or -22. The _of
 * form names the socket the address is its own name of (-1 for a peer's). */
int sk_store_addr(a32_guest_ctx *ctx, const void *host, unsigned int host_len, uint32_t gaddr, uint32_t glenp);
int sk_store_addr_of(a32_guest_ctx *ctx, int fd, const void *host, unsigned int host_len, uint32_t gaddr,
                     uint32_t glenp);

/* sysctl by identifier (202) and by name (274). */
void do_sysctl(a32_guest_ctx *ctx, const uint32_t *a);
void do_sysctlbyname(a32_guest_ctx *ctx, const uint32_t *a);

/* Memory calls. */
void ios_do_mmap(a32_guest_ctx *ctx, const uint32_t *a);
void a32_ios_bsd_vm_simple(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a);

/* kqueue slots: the one that lives on a descriptor about to be closed is dropped; a fork
 * child releases the table's lock. */
void a32_ios_kq_close(int fd);
void a32_ios_kq_atfork_reset(void);
/* Tests: the monotonic clock of kevent's waits and the poll that waits on it (NULL for
 * both: the host's). */
void a32_ios_kq_test_set_clock(uint64_t (*now_ns)(void), int (*poll_fn)(struct pollfd *fds, nfds_t n, int ms));

#ifdef __cplusplus
}
#endif

#endif
