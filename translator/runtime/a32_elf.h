/*
 * ELF loading for Linux guests: the program's PT_LOAD segments and those of its
 * interpreter, the kuser helper page at 0xffff0000 and the 8 MiB main stack with the
 * strings, argv, envp and the auxiliary vector, as the ARM Linux kernel builds them at
 * execve. Every mapping is recorded as a named region.
 *
 * Failures print a line beginning "tarvo: " on standard error and return -1.
 */
#ifndef A32_ELF_H
#define A32_ELF_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "a32_ctx.h"
#include "a32_runtime_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A32_ELF_DYN_BIAS 0x400000u
#define A32_ELF_INTERP_BASE 0x3f000000u
#define A32_KUSER_PAGE 0xffff0000u
#define A32_KUSER_VERSION_ADDR 0xffff0ffcu
#define A32_KUSER_GET_TLS 0xffff0fe0u
#define A32_KUSER_CMPXCHG 0xffff0fc0u
#define A32_KUSER_SIGRETURN 0xffff0fb0u
#define A32_KUSER_RT_SIGRETURN 0xffff0fa8u
#define A32_KUSER_MEMORY_BARRIER 0xffff0fa0u
#define A32_KUSER_CMPXCHG64 0xffff0f60u
#define A32_STACK_LIMIT 0xdf800000u
#define A32_STACK_TOP 0xe0000000u
#define A32_STACK_SIZE (A32_STACK_TOP - A32_STACK_LIMIT)
#define A32_AT_RANDOM_ADDR 0xdfffffb0u
#define A32_AT_PLATFORM_ADDR 0xdfffffacu
#define A32_STACK_MAX_STRINGS 511u
#define A32_AUXV_PAIRS 19u
#define A32_HWCAP 0x1fb0d6u
#define A32_HWCAP2 0x1fu

/* Auxiliary vector types. */
enum {
    A32_AT_NULL = 0,
    A32_AT_PHDR = 3,
    A32_AT_PHENT = 4,
    A32_AT_PHNUM = 5,
    A32_AT_PAGESZ = 6,
    A32_AT_BASE = 7,
    A32_AT_FLAGS = 8,
    A32_AT_ENTRY = 9,
    A32_AT_UID = 11,
    A32_AT_EUID = 12,
    A32_AT_GID = 13,
    A32_AT_EGID = 14,
    A32_AT_PLATFORM = 15,
    A32_AT_HWCAP = 16,
    A32_AT_CLKTCK = 17,
    A32_AT_SECURE = 23,
    A32_AT_RANDOM = 25,
    A32_AT_HWCAP2 = 26,
    A32_AT_EXECFN = 31,
};

/* One loaded image: a32_load_info, in the personalities' interface (a32_runtime_api.h). */

int a32_open_guest_ro(const a32_guest_ctx *ctx, const char *guest_path);
int a32_elf_load(a32_guest_ctx *ctx, int fd, const char *path, a32_load_info *info);
int load_elf32_image(a32_guest_ctx *ctx, int fd, uint32_t base, const char *name,
                     a32_load_info *info);
int a32_kuser_setup(a32_guest_ctx *ctx);
int a32_stack_setup(a32_guest_ctx *ctx, const a32_load_info *info, int argc, char **argv,
                    char **envp, uint32_t *out_sp);

int pread_full(int fd, void *buf, size_t n, off_t offset);
int push_string_table(a32_guest_ctx *ctx, uint32_t *cursor, char *const *strings, size_t count,
                      uint32_t *addrs, size_t *out_count);
int protect_and_record_seg(a32_guest_ctx *ctx, uint32_t start, uint32_t end, uint32_t prot,
                           const char *name);

#ifdef __cplusplus
}
#endif

#endif
