/*
 * Virtual /proc files: cpuinfo, self/maps, self/cmdline, self/auxv and self/exe are
 * made up for the guest; the rest of /proc and /sys outside the sysroot is hidden.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "a32_paths.h"
#include "a32_vm.h"

const char a32_proc_cpuinfo_text[] =
    "processor\t: 0\n"
    "model name\t: ARMv8 Processor rev 0 (v8l)\n"
    "BogoMIPS\t: 48.00\n"
    "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae "
    "evtstrm aes pmull sha1 sha2 crc32\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 8\n"
    "CPU variant\t: 0x0\n"
    "CPU part\t: 0xd08\n"
    "CPU revision\t: 0\n"
    "\n";

_Static_assert(sizeof a32_proc_cpuinfo_text - 1 == A32_PROC_CPUINFO_LEN, "cpuinfo length");

enum proc_kind { PROC_NONE, PROC_CPUINFO, PROC_MAPS, PROC_CMDLINE, PROC_AUXV, PROC_EXE };

#define MAPS_BUF 16384u
#define MAPS_STOP 16128u
#define CMDLINE_STOP 3840u
#define CMDLINE_MAX 4095u

size_t a32_proc_format_maps(const a32_region *regions, uint64_t count, char *out, size_t cap) {
    size_t len = 0;
    if (cap == 0) return 0;
    out[0] = '\0';
    for (uint64_t i = 0; i < count && len < MAPS_STOP; i++) {
        const a32_region *r = &regions[i];
        const char *sep = (r->name[0] == '\0' || r->name[0] == '[') ? " " : "         ";
        int n = snprintf(out + len, cap - len, "%08x-%08x %c%c%c%c 00000000 00:00 0 %s%s\n",
                         r->start, r->end, (r->prot & A32_PROT_READ) ? 'r' : '-',
                         (r->prot & A32_PROT_WRITE) ? 'w' : '-', (r->prot & A32_PROT_EXEC) ? 'x' : '-',
                         (r->flags & A32_MAP_SHARED) ? 's' : 'p', sep, r->name);
        if (n < 0 || (size_t)n >= cap - len) {
            out[len] = '\0';
            break;
        }
        len += (size_t)n;
    }
    return len;
}

size_t a32_proc_format_cmdline(uint32_t argc, char *const *argv, char *out, size_t cap) {
    size_t len = 0;
    for (uint32_t i = 0; argv && i < argc && argv[i]; i++) {
        if (len >= CMDLINE_STOP) break;
        size_t a = strlen(argv[i]) + 1;
        if (len + a > CMDLINE_MAX || len + a > cap) continue;
        memcpy(out + len, argv[i], a);
        len += a;
    }
    return len;
}

/* "/proc/" (slashes repeated at will) followed by exactly one of the virtual names. */
static enum proc_kind match_proc_text(const char *s) {
    if (!s || *s != '/') return PROC_NONE; /* a relative "proc/..." is a real file */
    while (*s == '/') s++;
    if (strncmp(s, "proc/", 5) != 0) return PROC_NONE;
    s += 5;
    while (*s == '/') s++;
    if (strcmp(s, "cpuinfo") == 0) return PROC_CPUINFO;
    if (strncmp(s, "self/", 5) != 0) return PROC_NONE;
    s += 5;
    if (strcmp(s, "maps") == 0) return PROC_MAPS;
    if (strcmp(s, "cmdline") == 0) return PROC_CMDLINE;
    if (strcmp(s, "auxv") == 0) return PROC_AUXV;
    if (strcmp(s, "exe") == 0) return PROC_EXE;
    return PROC_NONE;
}

static enum proc_kind match_clean(const char *clean) {
    if (strcmp(clean, "/proc/cpuinfo") == 0) return PROC_CPUINFO;
    if (strcmp(clean, "/proc/self/maps") == 0) return PROC_MAPS;
    if (strcmp(clean, "/proc/self/cmdline") == 0) return PROC_CMDLINE;
    if (strcmp(clean, "/proc/self/auxv") == 0) return PROC_AUXV;
    if (strcmp(clean, "/proc/self/exe") == 0) return PROC_EXE;
    return PROC_NONE;
}

static int dir_or_below(const char *path, const char *dir) {
    size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

/* An unlinked temporary file holding the content, positioned at 0; -1 on failure. */
static int anonymous_file(const void *data, size_t len) {
    char name[] = A32_PRIVATE_TMP "/tarvo_proc_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return -1;
    unlink(name);
    const char *p = data;
    while (len > 0) {
        ssize_t w = write(fd, p, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            close(fd);
            return -1;
        }
        p += w;
        len -= (size_t)w;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int a32_sys_try_open_virtual_proc(a32_guest_ctx *ctx, const char *guest_str,
                                  const char *host_path) {
    char clean[A32_PATH_MAX];
    enum proc_kind kind;
    if (!guest_str || clean_guest_vpath(guest_str, clean) != 0) {
        const char *text = NULL;
        if (guest_str && match_proc_text(guest_str) != PROC_NONE) text = guest_str;
        else if (host_path && match_proc_text(host_path) != PROC_NONE) text = host_path;
        kind = match_proc_text(text);
        if (kind == PROC_NONE) return A32_PROC_NOT_VIRTUAL;
    } else {
        kind = match_clean(clean);
        if (kind == PROC_NONE) {
            if (!dir_or_below(clean, "/proc") && !dir_or_below(clean, "/sys")) return A32_PROC_NOT_VIRTUAL;
            size_t plen = a32_sys_sysroot_prefix_len(ctx);
            if (plen > 0 && host_path && strncmp(host_path, ctx->sysroot, plen) == 0 &&
                (host_path[plen] == '/' || host_path[plen] == '\0'))
                return A32_PROC_NOT_VIRTUAL;
            return -2;
        }
    }

    switch (kind) {
    case PROC_CPUINFO:
        return anonymous_file(a32_proc_cpuinfo_text, A32_PROC_CPUINFO_LEN);
    case PROC_MAPS: {
        if (!ctx) return anonymous_file("", 0);
        a32_vm_sync_ctx(ctx);
        char *text = malloc(MAPS_BUF);
        if (!text) return -1;
        size_t n = a32_proc_format_maps(ctx->regions, ctx->region_count, text, MAPS_BUF);
        int fd = anonymous_file(text, n);
        free(text);
        return fd;
    }
    case PROC_CMDLINE: {
        char text[CMDLINE_MAX + 1];
        size_t n = ctx ? a32_proc_format_cmdline(ctx->argc, ctx->argv, text, sizeof text) : 0;
        return anonymous_file(text, n);
    }
    case PROC_AUXV: {
        size_t n = ctx ? (size_t)ctx->auxv_bytes : 0;
        if (n > sizeof ctx->auxv) n = sizeof ctx->auxv;
        return anonymous_file(ctx ? (const void *)ctx->auxv : "", n);
    }
    case PROC_EXE: {
        int fd = a32_path_open(ctx, A32_DIRFD_CWD, a32_sys_get_guest_exe_path(ctx), 1, O_RDONLY | O_CLOEXEC, 0);
        return fd < 0 ? (fd == -36 || fd == -40 ? -2 : fd) : fd;
    }
    case PROC_NONE:
        break;
    }
    return A32_PROC_NOT_VIRTUAL;
}
