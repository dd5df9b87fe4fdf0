/* Process, identity and time calls of iOS guests: fork and wait, program execution
 * through the translator, identity, limits and usage, time of day, select and poll,
 * process information and entropy. Numbers this group does not serve go on to the
 * socket group. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "a32_personalities.h"
#include "a32_runtime_api.h"
#include "a32_ios.h"
#include "ios_bsd.h"
#include "ios_libsys.h"
#include "ios_svc.h"
#include "ios_synth.h"

#define E_NOENT 2
#define E_IO 5
#define E_ACCES 13
#define E_FAULT 14
#define E_INVAL 22
#define E_NOMEM 12
#define EXEC_ARGV_MAX 129u
#define EXEC_ENVP_MAX 256u
#define EXEC_OUT_MAX 139u

static void ok(a32_guest_ctx *ctx, uint32_t v) { a32_ios_bsd_ok(ctx, v, 0, 0); }
static void err(a32_guest_ctx *ctx, int e) { a32_ios_bsd_err(ctx, e); }
static void ok_or_fail(a32_guest_ctx *ctx, long r) {
    if (r < 0) ios_fail(ctx);
    else ok(ctx, (uint32_t)r);
}
static int put_guest(a32_guest_ctx *ctx, uint32_t addr, const void *src, uint32_t n) {
    return guest_write(ctx, addr, src, n);
}

/* ---- fork and wait ------------------------------------------------------------------------- */

void a32_ios_locks(int op) {
    a32_ios_kq_locks(op);
    a32_ios_heap_locks(op);
    a32_ios_objects_locks(op);
    a32_ios_mach_locks(op);
    a32_ios_threads_locks(op);
    a32_ios_stdio_locks(op);
    a32_ios_stubs_locks(op);
    a32_ios_leaf_locks(op);
}

/* The host fork through the runtime's (all host signals blocked around it; the child's
 * memory manager, file mappings, soft MMU, translator and futex locks released), then
 * the child's own reset: every lock and condition of the library (another thread of the
 * parent may have held it) and the fields naming the parent's thread. */
static void do_fork(a32_guest_ctx *ctx) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = (pid_t)a32_sys_fork_with_guest_snapshot(ctx, 0);
    int e = errno;
    if (pid != 0) {
        pthread_sigmask(SIG_SETMASK, &old, NULL);
        if (pid < 0) {
            errno = e;
            ios_fail(ctx);
            return;
        }
        a32_ios_bsd_ok(ctx, (uint32_t)pid, 0, 1);
        return;
    }
    a32_ios_locks(A32_IOS_LOCKS_RENEW);
    a32_vm32_ll_clear_owner(ctx);
    ctx->tid = 0;
    ctx->is_thread = 0;
    ctx->clear_child_tid = 0;
    ctx->robust_list = 0;
    ctx->robust_list_len = 0;
    ctx->ll_valid = 0;
    ctx->ll_addr = 0;
    ctx->ll_size = 0;
    ctx->ll_epoch = 0;
    __atomic_store_n(&ctx->sig_pending, 0, __ATOMIC_SEQ_CST);
    a32_signals_set_thread_ctx(ctx);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    a32_ios_refresh_runtime_pid(ctx);
    a32_ios_bsd_ok(ctx, 0, 1, 1);
}

static void do_wait4(a32_guest_ctx *ctx, const uint32_t *a) {
    int st = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    pid_t r = wait4((pid_t)(int32_t)a[0], &st, (int)(a[2] & 3u), a[3] ? &ru : NULL);
    if (r < 0) {
        ios_fail(ctx);
        return;
    }
    uint32_t gst = ios_abi_wait_status(st);
    if (a[1] && !put_guest(ctx, a[1], &gst, 4)) {
        err(ctx, E_FAULT);
        return;
    }
    if (a[3]) {
        uint8_t g[72];
        ios_abi_rusage(g, &ru);
        if (!put_guest(ctx, a[3], g, sizeof g)) {
            err(ctx, E_FAULT);
            return;
        }
    }
    ok(ctx, (uint32_t)r);
}

/* ---- execve ---------------------------------------------------------------------------------- */

static int is_arm_elf(const uint8_t h[20]) {
    unsigned type = h[16] | h[17] << 8, machine = h[18] | h[19] << 8;
    return memcmp(h, "\177ELF\001\001", 6) == 0 && machine == 40 && (type == 2 || type == 3);
}

static void execve_with(a32_guest_ctx *ctx, const char *gpath, char *host, char **gargv, size_t argc, char **env);

static void do_execve(a32_guest_ctx *ctx, const uint32_t *a) {
    char gpath[4096], host[1024];
    if (ios_cstr(ctx, a[0], gpath) != 0 || strlen(gpath) > 1022) {
        err(ctx, E_FAULT);
        return;
    }
    if (a32_resolve_guest_path(ctx, gpath, host, sizeof host) != 0) {
        err(ctx, E_NOENT);
        return;
    }
    char *gargv[EXEC_ARGV_MAX + 1], *genv[EXEC_ENVP_MAX + 1];
    size_t argc = 0, envc = 0;
    char *strings[2] = {NULL, NULL}; /* the copies of the two vectors' strings */
    if (!a32_sys_read_guest_strv(ctx, a[1], gargv, EXEC_ARGV_MAX, &argc, &strings[0]) ||
        (a[2] && !a32_sys_read_guest_strv(ctx, a[2], genv, EXEC_ENVP_MAX, &envc, &strings[1]))) {
        free(strings[0]);
        err(ctx, E_FAULT);
        return;
    }
    extern char **environ;
    execve_with(ctx, gpath, host, gargv, argc, a[2] ? genv : ctx->envp ? ctx->envp : environ);
    free(strings[0]);
    free(strings[1]);
}

/* The program at the guest's path gpath (host: its name only) run with the guest's vectors;
 * returns only when that failed, with the guest's error set. */
static void execve_with(a32_guest_ctx *ctx, const char *gpath, char *host, char **gargv, size_t argc, char **env) {
    /* the translator's own variables never pass from a guest to the next translator: it
     * takes its settings from the command line built below */
    char *env_out[EXEC_ENVP_MAX + 1];
    size_t ec = 0;
    for (size_t i = 0; env[i] && ec < EXEC_ENVP_MAX; i++)
        if (!a32_exec_env_is_private(env[i])) env_out[ec++] = env[i];
    env_out[ec] = NULL;
    if (argc == 0) {
        gargv[0] = host;
        gargv[1] = NULL;
        argc = 1;
    }
    /* the program is opened by the walker: the file run is the one the guest's path names
     * in its view, whatever another thread swaps meanwhile (host is its name only) */
    int fd = ios_path_open_str(ctx, AT_FDCWD, gpath, 1, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        /* what cannot be read is not a guest program; nothing runs natively */
        err(ctx, -fd);
        return;
    }
    int macho = a32_ios_is_macho_fd(fd, gpath, ctx) == 1;
    uint8_t head[20] = {0};
    int elf = !macho && a32_ios_pread_full(fd, head, sizeof head, 0) == 0 && is_arm_elf(head);
    if (!macho && !elf) {
        /* A host program is never started for the guest. */
        close(fd);
        err(ctx, E_ACCES);
        return;
    }
    char fds[16], self[1024];
    snprintf(fds, sizeof fds, "%d", fd);
    if (ios_abi_self_path(self, sizeof self) != 0 || fcntl(fd, F_SETFD, 0) != 0) {
        close(fd);
        err(ctx, E_NOENT);
        return;
    }
    char *targv[EXEC_OUT_MAX + A32_EXEC_LINE_MAX + 1];
    a32_exec_line line;
    a32_exec_line_start(ctx, self, &line);
    size_t k = 0;
    for (; k < line.count; k++) targv[k] = line.argv[k];
    const size_t limit = EXEC_OUT_MAX + line.count - 1; /* 139 entries after the translator's own */
    targv[k++] = "--image-fd";
    targv[k++] = fds;
    targv[k++] = "--execfn";
    targv[k++] = host;
    targv[k++] = "--";
    for (size_t i = 0; i < argc && k < limit; i++) targv[k++] = gargv[i];
    targv[k] = NULL;
    fflush(NULL);
    execve(targv[0], targv, env_out);
    int e = errno;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    close(fd);
    errno = e;
    ios_fail(ctx);
}

/* ---- identity, limits, usage, time --------------------------------------------------------- */

static void do_getgroups(a32_guest_ctx *ctx, const uint32_t *a) {
    int32_t count = (int32_t)a[0];
    if (count < 0) {
        err(ctx, E_INVAL);
        return;
    }
    if (count == 0 || a[1] == 0) {
        ok_or_fail(ctx, getgroups(0, NULL));
        return;
    }
    gid_t *g = calloc((size_t)count, sizeof *g);
    if (!g) {
        err(ctx, E_NOMEM);
        return;
    }
    int n = getgroups(count, g);
    if (n < 0) {
        free(g);
        ios_fail(ctx);
        return;
    }
    uint32_t *w = calloc((size_t)n + 1, 4);
    if (!w) {
        free(g);
        err(ctx, E_NOMEM);
        return;
    }
    for (int i = 0; i < n; i++) w[i] = (uint32_t)g[i];
    int good = (uint32_t)n <= 4194304u && (n == 0 || put_guest(ctx, a[1], w, (uint32_t)n * 4u));
    free(w);
    free(g);
    if (!good) err(ctx, E_FAULT);
    else ok(ctx, (uint32_t)n);
}

static void do_setgroups(a32_guest_ctx *ctx, const uint32_t *a) {
    if (a[0] > 512) {
        err(ctx, E_INVAL);
        return;
    }
    gid_t g[512];
    for (uint32_t i = 0; i < a[0]; i++) {
        uint32_t v;
        if (!guest_read(ctx, a[1] + 4 * i, &v, 4)) {
            err(ctx, E_FAULT);
            return;
        }
        g[i] = (gid_t)v;
    }
    ok_or_fail(ctx, setgroups(a[0], g));
}

static void do_rlimit(a32_guest_ctx *ctx, const uint32_t *a, int set) {
    int res = ios_abi_rlimit_resource(a[0] & ~0x1000u);
    if (res < 0) {
        err(ctx, E_INVAL);
        return;
    }
    struct rlimit rl;
    uint64_t w[2];
    if (set) {
        if (!a[1] || !guest_read(ctx, a[1], w, 16)) {
            err(ctx, E_FAULT);
            return;
        }
        rl.rlim_cur = (rlim_t)ios_abi_rlim_to_host(w[0]);
        rl.rlim_max = (rlim_t)ios_abi_rlim_to_host(w[1]);
        ok_or_fail(ctx, setrlimit(res, &rl));
        return;
    }
    if (getrlimit(res, &rl) != 0) {
        ios_fail(ctx);
        return;
    }
    w[0] = ios_abi_rlim_to_darwin(rl.rlim_cur);
    w[1] = ios_abi_rlim_to_darwin(rl.rlim_max);
    if (a[1] && !put_guest(ctx, a[1], w, 16)) err(ctx, E_FAULT);
    else ok(ctx, 0);
}

static void do_getrusage(a32_guest_ctx *ctx, const uint32_t *a) {
    struct rusage ru;
    if (getrusage((int)(int32_t)a[0], &ru) != 0) {
        ios_fail(ctx);
        return;
    }
    uint8_t g[72];
    ios_abi_rusage(g, &ru);
    if (a[1] && !put_guest(ctx, a[1], g, sizeof g)) err(ctx, E_FAULT);
    else ok(ctx, 0);
}

static void do_gettimeofday(a32_guest_ctx *ctx, const uint32_t *a) {
    struct timeval tv;
    if (gettimeofday(&tv, NULL) != 0) {
        ios_fail(ctx);
        return;
    }
    uint32_t w[2] = {(uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec}, z[2] = {0, 0};
    if ((a[0] && !put_guest(ctx, a[0], w, 8)) || (a[1] && !put_guest(ctx, a[1], z, 8))) err(ctx, E_FAULT);
    else ok(ctx, 0);
}

/* ---- select and poll ---------------------------------------------------------------------------- */

static void do_select(a32_guest_ctx *ctx, const uint32_t *a) {
    if (a[0] > 1024) {
        err(ctx, E_INVAL);
        return;
    }
    uint32_t bytes = ((a[0] + 63u) / 8u) & 0x1f8u;
    fd_set sets[3];
    fd_set *use[3] = {NULL, NULL, NULL};
    for (int i = 0; i < 3; i++) {
        memset(&sets[i], 0, sizeof sets[i]);
        if (!a[1 + i]) continue;
        if (bytes && !guest_read(ctx, a[1 + i], &sets[i], bytes)) {
            err(ctx, E_FAULT);
            return;
        }
        use[i] = &sets[i];
    }
    struct timeval tv, *tp = NULL;
    if (a[4]) {
        int32_t w[2];
        if (!guest_read(ctx, a[4], w, 8)) {
            err(ctx, E_FAULT);
            return;
        }
        tv.tv_sec = w[0];
        tv.tv_usec = w[1];
        tp = &tv;
    }
    int r = select((int)a[0], use[0], use[1], use[2], tp);
    if (r < 0) {
        ios_fail(ctx);
        return;
    }
    for (int i = 0; i < 3; i++)
        if (use[i] && bytes && !put_guest(ctx, a[1 + i], use[i], bytes)) {
            err(ctx, E_FAULT);
            return;
        }
    ok(ctx, (uint32_t)r);
}

static void do_poll(a32_guest_ctx *ctx, const uint32_t *a) {
    if (a[1] > 4096) {
        err(ctx, E_INVAL);
        return;
    }
    if (a[1] == 0) {
        ok_or_fail(ctx, poll(NULL, 0, (int)a[2]));
        return;
    }
    if (!a32_guest_range_ok(ctx, a[0], a[1] * 8u, A32_ACCESS_RW)) {
        err(ctx, E_FAULT);
        return;
    }
    /* on a copy (the records are rewritten in place; another thread may unmap them) */
    struct pollfd p[4096];
    if (!guest_read(ctx, a[0], p, a[1] * 8u)) {
        err(ctx, E_FAULT);
        return;
    }
    for (uint32_t i = 0; i < a[1]; i++) p[i].events = ios_abi_poll_events_to_host((uint16_t)p[i].events);
    int r = poll(p, a[1], (int)a[2]);
    int e = errno;
    for (uint32_t i = 0; i < a[1]; i++) {
        p[i].events = (short)ios_abi_poll_events_to_darwin((uint16_t)p[i].events);
        p[i].revents = (short)ios_abi_poll_events_to_darwin((uint16_t)p[i].revents);
    }
    if (!guest_write(ctx, a[0], p, a[1] * 8u)) {
        err(ctx, E_FAULT);
        return;
    }
    errno = e;
    ok_or_fail(ctx, r);
}

/* ---- process information and entropy ---------------------------------------------------------- */

static void do_proc_info(a32_guest_ctx *ctx, const uint32_t *a) {
    if (a[0] != 2 || a[2] != 11) {
        err(ctx, E_INVAL);
        return;
    }
    if (!a[4] || !a[5]) {
        err(ctx, E_FAULT);
        return;
    }
    const char *p = ctx->exe_path && ctx->exe_path[0] ? ctx->exe_path : ctx->execfn ? ctx->execfn : "";
    size_t n = strlen(p) + 1;
    if (n > a[5]) n = a[5];
    if (n > 16u * 1024 * 1024 || !a32_guest_range_ok(ctx, a[4], (uint32_t)n, A32_ACCESS_WRITE)) {
        err(ctx, E_FAULT);
        return;
    }
    if (!guest_write(ctx, a[4], p, n)) {
        err(ctx, E_FAULT);
        return;
    }
    ok(ctx, (uint32_t)n);
}

static void do_getentropy(a32_guest_ctx *ctx, const uint32_t *a) {
    if (a[1] > 256) {
        err(ctx, E_IO);
        return;
    }
    if (a[1] == 0) {
        ok(ctx, 0);
        return;
    }
    if (!a32_guest_range_ok(ctx, a[0], a[1], A32_ACCESS_WRITE)) {
        err(ctx, E_FAULT);
        return;
    }
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ios_fail(ctx);
        return;
    }
    uint8_t *dst = a32_guest_hva(ctx, a[0]);
    for (uint32_t got = 0; got < a[1];) {
        ssize_t n = read(fd, dst + got, a[1] - got);
        if (n <= 0) {
            int e = n == 0 ? 0 : errno;
            close(fd);
            err(ctx, e ? a32_ios_host_to_darwin_errno(e) : E_INVAL);
            return;
        }
        got += (uint32_t)n;
    }
    close(fd);
    a32_vm32_copyout_invalidate_exec(ctx, a[0], a[1]);
    ok(ctx, 0);
}

static void do_csops(a32_guest_ctx *ctx, const uint32_t *a) {
    uint32_t four = 4;
    if (a[1] == 0 && a[2] && !put_guest(ctx, a[2], &four, 4)) err(ctx, E_FAULT);
    else ok(ctx, 0);
}

void a32_ios_dispatch_bsd_proc_net(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a, uint8_t *handled) {
    if (!handled) return;
    *handled = 0;
    if (!ctx || !a) return;
    *handled = 1;
    switch (nr) {
    case 1: a32_ios_exit_teardown(ctx, (int)a[0]); break;
    case 2: case 66: do_fork(ctx); break;
    case 7: case 400: do_wait4(ctx, a); break;
    case 20: ok(ctx, (uint32_t)getpid()); break;
    case 24: ok(ctx, (uint32_t)getuid()); break;
    case 25: ok(ctx, (uint32_t)geteuid()); break;
    case 39: ok(ctx, (uint32_t)getppid()); break;
    case 43: ok(ctx, (uint32_t)getegid()); break;
    case 47: ok(ctx, (uint32_t)getgid()); break;
    case 81: ok(ctx, (uint32_t)getpgrp()); break;
    /* a refused change of identity is the host's error, as for every other call */
    case 23: ok_or_fail(ctx, setuid((uid_t)a[0])); break;
    case 181: ok_or_fail(ctx, setgid((gid_t)a[0])); break;
    case 59: do_execve(ctx, a); break;
    case 79: do_getgroups(ctx, a); break;
    case 80: do_setgroups(ctx, a); break;
    case 82: ok_or_fail(ctx, setpgid((pid_t)(int32_t)a[0], (pid_t)(int32_t)a[1])); break;
    case 93: case 407: do_select(ctx, a); break;
    case 116: do_gettimeofday(ctx, a); break;
    case 117: do_getrusage(ctx, a); break;
    case 147: ok_or_fail(ctx, setsid()); break;
    case 151: ok_or_fail(ctx, getpgid((pid_t)(int32_t)a[0])); break;
    case 310: ok_or_fail(ctx, getsid((pid_t)(int32_t)a[0])); break;
    case 169: case 170: do_csops(ctx, a); break;
    case 194: do_rlimit(ctx, a, 0); break;
    case 195: do_rlimit(ctx, a, 1); break;
    case 202: do_sysctl(ctx, a); break;
    case 230: case 417: do_poll(ctx, a); break;
    case 274: do_sysctlbyname(ctx, a); break;
    case 327: case 367: case 368: case 489: ok(ctx, 0); break;
    case 294: case 439: case 442: case 443: case 444: case 445: case 446: case 494: err(ctx, E_INVAL); break;
    case 336: do_proc_info(ctx, a); break;
    case 500: do_getentropy(ctx, a); break;
    case 520: case 521:
        fflush(NULL);
        _exit(134);
    default: a32_ios_dispatch_bsd_sock(ctx, nr, a, handled); break;
    }
}
