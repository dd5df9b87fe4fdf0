/*
 * Processes, guest threads and identity: fork makes a host child that goes on
 * translating, a clone that shares memory becomes a host thread with its own guest
 * context, execve of an ARM program starts the translator afresh with the guest's
 * signal state handed over, and thread exit honours clear-child-tid and the robust
 * futex list. Programs that are not 32-bit ARM ELF files are never started on the host.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "a32_backend.h"
#include "a32_dircache.h"
#include "a32_engine.h"
#include "a32_guest_mem.h"
#include "a32_paths.h"
#include "a32_signals.h"
#include "a32_syscall.h"
#include "a32_vm.h"
#include "a32_vm32.h"
#include "a32_vmfile.h"

/* Carries out the guest's process, thread, identity and resource system calls on the host.
   a32_sys_proc_call picks the handler by ARM call number, while fork and clone enter through
   a32_sys_handle_fork_clone, which puts the guest's result in regs[0] itself. New processes go
   through one fork helper that brackets the host fork with translator resets; new threads get a
   copied context that their own host thread frees. An execve resolves the program, copies the
   guest's vectors and replaces this process with a new translator, so a return from it means
   failure. Thread exit depends on the robust list and clear-child-tid addresses recorded earlier
   in the context. */
#define EFAULT_L (-14)
#define EINVAL_L (-22)
#define ENOSYS_L (-38)

#define CLONE_VM_L 0x100u
#define CLONE_SIGHAND_L 0x800u
#define CLONE_VFORK_L 0x4000u
#define CLONE_THREAD_L 0x10000u
#define CLONE_SETTLS_L 0x80000u
#define CLONE_PARENT_SETTID_L 0x100000u
#define CLONE_CHILD_CLEARTID_L 0x200000u
#define CLONE_CHILD_SETTID_L 0x1000000u

/* The guest's name for the thread, set and read back by sys_prctl. It is thread-local, so a new
   guest thread starts with an empty name, while a forked child keeps the name of the thread that
   forked. */
static __thread char t_thread_name[16];
/* 1 selects the reference interpreter and 2 the differential tester; any other value, the initial
   0 included, runs translated code. Guest threads read it when they start, hence the atomic
   access. */
static int g_engine_mode;

void a32_sys_set_engine_mode(int mode) { __atomic_store_n(&g_engine_mode, mode, __ATOMIC_RELEASE); }
int a32_sys_engine_mode(void) { return __atomic_load_n(&g_engine_mode, __ATOMIC_ACQUIRE); }

/* The reference interpreter runs without the code cache. */
static int uses_code_cache(void) { return a32_sys_engine_mode() != 1; }

/* ---- thread ids and exit ------------------------------------------------------------- */

static uint32_t fresh_tid(void) {
    long t = syscall(SYS_gettid);
    /* Futex lock words keep the owner in their low 30 bits, so the id is cut to the same width
       that job_robust_mark compares. The process id stands in if the masked value is 0, because 0
       in ctx->tid means not yet known. */
    uint32_t v = (uint32_t)t & 0x3fffffffu;
    return v ? v : (uint32_t)getpid();
}

/* Fills ctx->tid on first use and then returns the cached value. The cache must be renewed
   whenever a context moves to another host thread or process, as child_after_fork and
   a32_sys_guest_thread_start do. */
uint32_t get_host_tid(a32_guest_ctx *ctx) {
    if (!ctx->tid) ctx->tid = fresh_tid();
    return ctx->tid;
}

/* Accepts aligned words from the second page up to 0xfffefffc, whose last byte is 0xfffeffff; page
   zero and the top 64 KiB are refused, so adding 4 to an accepted address cannot wrap. */
static int robust_addr_ok(uint32_t a) { return a >= 4096u && a <= 0xfffefffcu && !(a & 3u); }

/* The dead owner's lock word marked FUTEX_OWNER_DIED (guarded: a page another thread
 * unmapped meanwhile is left alone). */
typedef struct robust_job {
    uint32_t *p;
    uint32_t tid, old;
    /* Set only when this job changed the word itself; otherwise the caller must neither invalidate
       nor wake. */
    int marked;
} robust_job;

/* Runs under a32_guest_guarded, so it touches nothing but the job and the guest word. */
static void job_robust_mark(void *arg) {
    robust_job *j = arg;
    j->old = __atomic_load_n(j->p, __ATOMIC_SEQ_CST);
    /* A failed exchange reloads j->old, so the loop tests the owner again and stops once the word
       belongs to someone else. */
    while ((j->old & 0x3fffffffu) == j->tid) {
        /* The waiters bit is kept and the owner id dropped: with tid 0x1234, 0x80001234 becomes
           0xc0000000 and 0x00001234 becomes 0x40000000. */
        uint32_t nv = (j->old & 0x80000000u) | 0x40000000u;
        if (__atomic_compare_exchange_n(j->p, &j->old, nv, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            j->marked = 1;
            return;
        }
    }
}

/* Releases one lock the exiting thread may still hold. A word owned by another thread, or an
   address that fails the checks, is left as it is. */
static void robust_handle(a32_guest_ctx *ctx, uint32_t entry, int32_t off, uint32_t tid) {
    /* The offset is signed and the sum wraps at 32 bits: entry 0x20010 with offset -16 gives the
       lock word at 0x20000. */
    uint32_t word = entry + (uint32_t)off;
    if (!robust_addr_ok(word) || !a32_guest_range_ok(ctx, word, 4, A32_ACCESS_RW)) return;
    robust_job j = {a32_guest_hva(ctx, word), tid, 0, 0};
    if (a32_guest_guarded(ctx, job_robust_mark, &j) != 0 || !j.marked) return;
    /* The word was stored through a host pointer and not through guest_write, so translated code
       covering it has to be invalidated here. */
    a32_vm32_copyout_invalidate_exec(ctx, word, 4);
    /* As the kernel does: a waiter sleeping on the dead owner's lock is woken to see
     * FUTEX_OWNER_DIED, else it would sleep for ever. */
    if (j.old & 0x80000000u) a32_backend_darwin_futex_wake(ctx, word, 1);
}

/* Walks the list the guest registered and marks the locks still owned by this thread. The list
   lives in guest memory and may be damaged or circular, so every address is checked before use and
   the walk has a fixed limit. */
void a32_cleanup_robust_list(a32_guest_ctx *ctx) {
    uint32_t head = ctx->robust_list;
    /* Cleared before the walk, so a second call for the same context does nothing. */
    ctx->robust_list = 0;
    /* The head is three words, 12 bytes: 0xfffefff4 is the last start that ends at or below
       0xffff0000. */
    if (head < 4096u || head > 0xfffefff4u || (head & 3u)) return;
    a32_vm_sync_ctx(ctx);
    uint32_t h[3];
    if (!guest_read(ctx, head, h, sizeof h)) return;
    /* The head holds the first entry, the offset from an entry to its lock word, and the entry
       being locked or unlocked when the thread stopped. */
    int32_t off = (int32_t)h[1];
    uint32_t pending = h[2], tid = get_host_tid(ctx);
    uint32_t entry = h[0];
    /* An empty list points back to its own head and ends at once. The 1024 limit ends a loop that
       never returns to the head. */
    for (int n = 0; n < 1024 && entry != head; n++) {
        if (!robust_addr_ok(entry) || !a32_guest_range_ok(ctx, entry, 4, A32_ACCESS_READ)) break;
        /* The link is read before the lock is released, because another thread may take the lock
           and relink the entry as soon as it is marked. */
        uint32_t next;
        if (!guest_read(ctx, entry, &next, 4)) break;
        /* The pending entry is skipped here and handled once after the loop, whether or not it had
           reached the list. */
        if (entry != pending && !(off & 3)) robust_handle(ctx, entry, off, tid);
        if (!robust_addr_ok(next) || next == head) break;
        entry = next;
    }
    if (robust_addr_ok(pending) && pending != head && !(off & 3)) robust_handle(ctx, pending, off, tid);
}

/* Must run on the exiting thread's context while its guest memory is still mapped. The robust list
   comes first: once the clear-child-tid word reads 0, a joining thread may reuse the memory that
   holds the list. */
void thread_exit_cleanup(a32_guest_ctx *ctx) {
    a32_cleanup_robust_list(ctx);
    uint32_t ctid = ctx->clear_child_tid;
    if (ctid && a32_guest_range_ok(ctx, ctid, 4, A32_ACCESS_WRITE)) {
        /* The zero is stored before the wake, so a woken joiner that checks the word sees the
           thread gone. */
        guest_write32(ctx, ctid, 0);
        a32_backend_darwin_futex_wake(ctx, ctid, 1);
    }
}

/* ---- fork ----------------------------------------------------------------------------- */

static void fork_child_reset(void) {
    a32_jit_fork_child();
    a32_vm_fork_child_reset();
    a32_vmfile_fork_child_reset();
    a32_vm32_fork_child_reset();
    a32_backend_futex_fork_child_reset();
    a32_dircache_fork_child();
}

/* Forks the host process and returns as fork does: 0 in the child, the child's pid in the parent,
   -1 with errno set on failure. The stack argument is not used; callers set regs[13] in the child
   themselves. */
int a32_sys_fork_with_guest_snapshot(a32_guest_ctx *ctx, uint32_t child_stack) {
    (void)child_stack;
    /* The guest window is private to this process on this host (no bridge device shares
     * it), so the host fork's copy-on-write already gives the child its own memory. */
    sigset_t all, old;
    /* All signals stay blocked from before the fork until both sides have finished their
       bookkeeping, so no handler runs while the translator's state is half reset. */
    sigfillset(&all);
    int blocked = pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
    a32_jit_fork_prepare();
    pid_t pid = fork();
    /* Saved because the reset calls and the mask change below may overwrite errno, which callers
       need when the fork failed. */
    int e = errno;
    if (pid == 0) {
        fork_child_reset();
        /* The child starts with no pending guest signal; whatever reaches it from now on
         * (once its host mask is restored below) is its own and is kept. */
        if (ctx) __atomic_store_n(&ctx->sig_pending, 0, __ATOMIC_SEQ_CST);
    } else {
        /* Also reached when fork failed, so a32_jit_fork_prepare is matched in this process either
           way. */
        a32_jit_fork_parent();
    }
    if (blocked) pthread_sigmask(SIG_SETMASK, &old, NULL);
    errno = e;
    return pid;
}

/* Gives the copied context the identity of a new process. The parent's exit addresses are dropped,
   or the child would act on the parent's registrations; a clone that asks for its own
   clear-child-tid must set it after this call. */
static void child_after_fork(a32_guest_ctx *ctx) {
    ctx->tid = fresh_tid();
    ctx->is_thread = 0;
    ctx->clear_child_tid = 0;
    ctx->robust_list = 0;
    ctx->robust_list_len = 0;
    a32_vm32_ll_clear_owner(ctx);
    a32_signals_set_thread_ctx(ctx);
}

/* ---- guest threads ------------------------------------------------------------------------ */

typedef struct thread_start {
    a32_guest_ctx *ctx;
    uint32_t flags;
    uint32_t ptid;
    uint32_t ctid;
    uint32_t tid;
    int started; /* atomic */
} thread_start;

static void *a32_sys_guest_thread_start(void *arg) {
    thread_start *st = arg;
    a32_guest_ctx *ctx = st->ctx;
    /* Copied to locals early; the context pointer is also taken out, since only those outlive the
       handshake. */
    uint32_t flags = st->flags, ptid = st->ptid, ctid = st->ctid;
    a32_signals_set_thread_ctx(ctx);
    ctx->tid = fresh_tid();
    ctx->is_thread = 1;
    st->tid = ctx->tid;
    if ((flags & CLONE_PARENT_SETTID_L) && a32_guest_range_ok(ctx, ptid, 4, A32_ACCESS_WRITE))
        guest_write32(ctx, ptid, ctx->tid);
    if ((flags & CLONE_CHILD_SETTID_L) && a32_guest_range_ok(ctx, ctid, 4, A32_ACCESS_WRITE))
        guest_write32(ctx, ctid, ctx->tid);
    /* The release store publishes st->tid and comes after both guest id words, so they are already
       written when clone returns in the creator. */
    __atomic_store_n(&st->started, 1, __ATOMIC_RELEASE);
    /* a fault, undefined instruction or breakpoint this thread does not handle ends the
     * whole process by its signal, as on the main thread */
    if (uses_code_cache()) (void)a32_difftest_run_dbt(ctx, NULL);
    else (void)a32_difftest_run_interp(ctx, 0, NULL);
    thread_exit_cleanup(ctx);
    /* Detached before the free, so the thread's signal state no longer refers to memory about to
       be released. */
    a32_signals_set_thread_ctx(NULL);
    free(ctx);
    return NULL;
}

/* Creates a guest thread as a detached host thread and returns its tid or a negative Linux errno.
   The new context belongs to the creator until pthread_create succeeds and to the new thread
   afterwards. */
static int32_t start_thread(a32_guest_ctx *ctx, uint32_t flags, uint32_t stack, uint32_t ptid,
                            uint32_t tls, uint32_t ctid) {
    a32_guest_ctx *n = calloc(1, sizeof *n);
    if (!n) return -12;
    a32_vm_sync_ctx(ctx);
    /* Registers, blocked signals and the rest are inherited by this copy; the lines below replace
       what a new thread must not share. */
    memcpy(n, ctx, sizeof *n);
    /* Clone returns 0 in the new thread, which resumes from the same guest state as its creator. */
    n->regs[0] = 0;
    n->ll_valid = 0;
    n->ll_addr = 0;
    n->ll_size = 0;
    /* A stack of 0 keeps the creator's stack pointer. */
    n->regs[13] = stack ? stack : ctx->regs[13];
    n->clear_child_tid = (flags & CLONE_CHILD_CLEARTID_L) ? ctid : 0;
    n->robust_list = 0;
    n->robust_list_len = 0;
    /* The alternate signal stack is not inherited: two threads handling signals on the same memory
       would overwrite each other's frames. */
    n->altstack_sp = 0;
    n->altstack_size = 0;
    n->altstack_flags = A32_SS_DISABLE;
    /* Signals pending for the creator stay with the creator and are not delivered twice. */
    n->sig_pending = 0;
    n->tid = 0;
    /* These tables start empty instead of carrying over the creator's entries. */
    memset(n->ras, 0, sizeof n->ras);
    memset(n->ibtc, 0, sizeof n->ibtc);
    n->ras_top = 0;
    if (flags & CLONE_SETTLS_L) n->tls = tls;
    if (uses_code_cache() && a32_jit_init(n) != 0) {
        free(n);
        return -12;
    }
    thread_start st = {n, flags, ptid, ctid, 0, 0};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int e = pthread_create(&th, &attr, a32_sys_guest_thread_start, &st);
    pthread_attr_destroy(&attr);
    if (e != 0) {
        free(n);
        return -host_errno_to_linux(e);
    }
    while (!__atomic_load_n(&st.started, __ATOMIC_ACQUIRE)) sched_yield();
    return (int32_t)st.tid;
}

/* Handles fork, vfork and clone. The guest's result, errors included, goes into ctx->regs[0], and
   the C return value is 0 on every path. */
int a32_sys_handle_fork_clone(a32_guest_ctx *ctx, uint32_t nr, uint32_t r0, uint32_t r1, uint32_t r2,
                              uint32_t r3, uint32_t r4) {
    /* Both calls take no arguments and are served by an ordinary fork, so the child gets a copy of
       memory. */
    if (nr == 2 || nr == 190) {
        int pid = a32_sys_fork_with_guest_snapshot(ctx, 0);
        if (pid < 0) {
            ctx->regs[0] = (uint32_t)host_ret(-1);
        } else if (pid == 0) {
            child_after_fork(ctx);
            ctx->regs[0] = 0;
        } else {
            ctx->regs[0] = (uint32_t)pid;
        }
        return 0;
    }
    /* ARM passes the TLS value as the fourth argument and the child tid address as the fifth. */
    uint32_t flags = r0, stack = r1, ptid = r2, tls = r3, ctid = r4;
    /* Shared signal handlers require shared memory, and a thread requires shared handlers:
       CLONE_THREAD with CLONE_VM but without CLONE_SIGHAND gives EINVAL. */
    if (((flags & CLONE_SIGHAND_L) && !(flags & CLONE_VM_L)) ||
        ((flags & CLONE_THREAD_L) && !(flags & CLONE_SIGHAND_L))) {
        ctx->regs[0] = (uint32_t)EINVAL_L;
        return 0;
    }
    /* Checked before anything is created, so a bad address fails the call and leaves no stray
       child. */
    if (((flags & CLONE_PARENT_SETTID_L) && !a32_guest_range_ok(ctx, ptid, 4, A32_ACCESS_WRITE)) ||
        ((flags & CLONE_CHILD_SETTID_L) && !a32_guest_range_ok(ctx, ctid, 4, A32_ACCESS_WRITE))) {
        ctx->regs[0] = (uint32_t)EFAULT_L;
        return 0;
    }
    /* Only a clone that shares memory without CLONE_VFORK becomes a thread; the other combinations
       get their own process with copied memory. */
    if (!(flags & CLONE_VM_L) || (flags & CLONE_VFORK_L)) {
        int pid = a32_sys_fork_with_guest_snapshot(ctx, stack);
        if (pid < 0) {
            ctx->regs[0] = (uint32_t)host_ret(-1);
        } else if (pid == 0) {
            /* Comes first, since it sets the tid written below and clears the clear-child-tid
               address that is then set from the flags. */
            child_after_fork(ctx);
            if (stack) ctx->regs[13] = stack;
            if (flags & CLONE_SETTLS_L) ctx->tls = tls;
            if ((flags & CLONE_PARENT_SETTID_L) && a32_guest_range_ok(ctx, ptid, 4, A32_ACCESS_WRITE))
                guest_write32(ctx, ptid, ctx->tid);
            if ((flags & CLONE_CHILD_SETTID_L) && a32_guest_range_ok(ctx, ctid, 4, A32_ACCESS_WRITE))
                guest_write32(ctx, ctid, ctx->tid);
            ctx->clear_child_tid = (flags & CLONE_CHILD_CLEARTID_L) ? ctid : 0;
            ctx->regs[0] = 0;
        } else {
            /* After the fork the two sides have separate memory, so parent and child each store
               the id in their own copy. */
            if ((flags & CLONE_PARENT_SETTID_L) && a32_guest_range_ok(ctx, ptid, 4, A32_ACCESS_WRITE))
                guest_write32(ctx, ptid, (uint32_t)pid);
            ctx->regs[0] = (uint32_t)pid;
        }
        return 0;
    }
    ctx->regs[0] = (uint32_t)start_thread(ctx, flags, stack, ptid, tls, ctid);
    return 0;
}

/* ---- execve --------------------------------------------------------------------------- */

int a32_sys_is_arm32_elf_file(const char *path) {
    if (!path || access(path, X_OK) != 0) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    unsigned char h[20];
    ssize_t n = pread(fd, h, sizeof h, 0);
    close(fd);
    if (n != (ssize_t)sizeof h) return 0;
    if (memcmp(h, "\177ELF", 4) != 0 || h[4] != 1 || h[5] != 1) return 0;
    /* Both fields are little-endian halfwords: bytes 28 00 at offset 18 give 40, the ELF number
       for ARM. Types 2 and 3 are fixed-address and position-independent files. */
    unsigned type = h[16] | h[17] << 8, machine = h[18] | h[19] << 8;
    return (type == 2 || type == 3) && machine == 40;
}

/* ---- the next translator's command line -------------------------------------------------- */

static char g_exec_emulator[A32_PATH_MAX];

/* A path that is NULL, relative or too long clears the setting; it is not cut short, since a
   truncated path could name another file. */
void a32_exec_set_emulator(const char *path) {
    size_t n = path ? strlen(path) : 0;
    if (!path || path[0] != '/' || n >= sizeof g_exec_emulator) n = 0;
    memcpy(g_exec_emulator, path ? path : "", n);
    g_exec_emulator[n] = '\0';
}

const char *a32_exec_emulator(void) { return g_exec_emulator[0] ? g_exec_emulator : NULL; }

/* Entries with these prefixes belong to the translator and are withheld from the environment that
   an execve passes on. */
int a32_exec_env_is_private(const char *e) {
    return e && (strncmp(e, "TARVO_", 6) == 0 || strncmp(e, "ORVEX_NATIVE_ARM_", 17) == 0);
}

/* Builds the leading arguments that make the next translator run with this one's settings. The
   entries point into l, ctx and the caller's self string, so all three must stay in place until
   the arguments have been used, and l must not be copied. */
void a32_exec_line_start(const a32_guest_ctx *ctx, const char *self, a32_exec_line *l) {
    size_t k = 0;
    const char *emu = a32_exec_emulator();
    if (emu) {
        /* With an emulator set, the host starts that program and gives it the translator as its
           first argument; --emulator repeats the path so that later execve calls do the same. */
        l->argv[k++] = (char *)emu;
        l->argv[k++] = (char *)self;
        l->argv[k++] = "--emulator";
        l->argv[k++] = (char *)emu;
    } else {
        l->argv[k++] = (char *)self;
    }
    /* A window base of 0 is left out, so the next translator gets no --window option. */
    if (ctx->window_base) {
        snprintf(l->window, sizeof l->window, "0x%llx", (unsigned long long)ctx->window_base);
        l->argv[k++] = "--window";
        l->argv[k++] = l->window;
    }
    if (ctx->sysroot && ctx->sysroot[0]) {
        l->argv[k++] = "--sysroot";
        l->argv[k++] = ctx->sysroot;
    }
    if (a32_aot_cache_base(ctx, l->cache, sizeof l->cache) == 0) {
        l->argv[k++] = "--cache";
        l->argv[k++] = l->cache;
    }
    if (ctx->auto_aot) l->argv[k++] = "--auto-aot";
    if (ctx->stats) l->argv[k++] = "--stats";
    if (ctx->trace) l->argv[k++] = "--trace";
    const char *host = getenv("TARVO_HOST");
    if (host && strcmp(host, "none") == 0) l->argv[k++] = "--no-host";
    /* a guest run on the reference interpreter or the differential tester stays on it */
    if (a32_sys_engine_mode() == 1) l->argv[k++] = "--interp";
    else if (a32_sys_engine_mode() == 2) l->argv[k++] = "--difftest";
    l->argv[k] = NULL;
    l->count = k;
}

/* The limits leave room for a full vector. With 500 guest arguments a "#!" line makes at most 502,
   and up to 15 translator options plus "--" and the path bring that to 519, under the 523 of
   EXEC_OUT_ARGV. */
#define EXEC_ARGV_MAX 500u
#define EXEC_ENVP_MAX 510u
/* Holds a full guest environment of 510 strings; a longer environment taken from this program is
   cut at 516. */
#define EXEC_ENV_KEEP 516u
#define EXEC_OUT_ARGV 523u

/* Splits a "#!" line: interpreter and optional argument (both inside line). */
static int parse_shebang(char *line, char **interp, char **arg) {
    if (line[0] != '#' || line[1] != '!') return 0;
    char *p = line + 2;
    char *nl = strpbrk(p, "\r\n");
    if (nl) *nl = '\0';
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) return 0;
    *interp = p;
    while (*p && *p != ' ' && *p != '\t') p++;
    *arg = NULL;
    if (*p) {
        *p++ = '\0';
        while (*p == ' ' || *p == '\t') p++;
        /* Everything after the interpreter is one argument, as on Linux: "#! /bin/tool -a -b "
           gives "/bin/tool" and "-a -b", with trailing blanks removed. */
        char *end = p + strlen(p);
        while (end > p && (end[-1] == ' ' || end[-1] == '\t')) *--end = '\0';
        if (*p) *arg = p;
    }
    return 1;
}

/* The same header test as a32_sys_is_arm32_elf_file, on bytes already read; a short or empty file
   fails it. */
static int is_arm32_elf_head(const unsigned char *h, ssize_t n) {
    if (n < 20 || memcmp(h, "\177ELF", 4) != 0 || h[4] != 1 || h[5] != 1) return 0;
    unsigned type = h[16] | h[17] << 8, machine = h[18] | h[19] << 8;
    return (type == 2 || type == 3) && machine == 40;
}

/* Looks up a program as execve does: links followed in the guest's view (unless
 * nofollow), the file a regular one with execute permission. Leaves its host path in
 * prog and its first bytes in head; returns their count, or a negative Linux errno
 * (ENOENT, ENOTDIR, ELOOP, EACCES for a directory or a file without x). */
static int32_t exec_lookup(a32_guest_ctx *ctx, int dirfd, const char *path, int follow, char *prog,
                           size_t size, unsigned char *head, size_t head_size) {
    if (!path[0]) return -2;
    a32_path_ref p;
    int32_t r = a32_path_ref_open(ctx, dirfd, path, follow, &p);
    if (r != 0) return r;
    size_t hl = strlen(p.host);
    if (hl + 1 > size) {
        a32_path_ref_close(&p);
        return -36;
    }
    memcpy(prog, p.host, hl + 1);
    /* The O_PATH descriptor pins the file, so the type check, the permission check and the read
       below concern the same file even if the path changes meanwhile. */
    int fd = openat(p.dirfd, p.name, O_PATH | O_CLOEXEC | (p.confined ? O_NOFOLLOW : 0));
    /* Saved before closing the path reference, which may change errno. */
    int e = errno;
    a32_path_ref_close(&p);
    if (fd < 0) return -host_errno_to_linux(e);
    struct stat st;
    char self[40];
    /* An O_PATH descriptor cannot be read, so the file is reopened through its /proc entry instead
       of by name. */
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (fstat(fd, &st) != 0) r = -host_errno_to_linux(errno);
    else if (S_ISLNK(st.st_mode)) r = -40; /* nofollow, or a link swapped in */
    else if (!S_ISREG(st.st_mode) || access(self, X_OK) != 0) r = -13;
    if (r == 0) {
        int rfd = open(self, O_RDONLY | O_CLOEXEC);
        if (rfd < 0) {
            r = -host_errno_to_linux(errno);
        } else {
            ssize_t n = pread(rfd, head, head_size, 0);
            r = n < 0 ? -host_errno_to_linux(errno) : (int32_t)n;
            close(rfd);
        }
    }
    close(fd);
    return r;
}

/* readlink adds no terminator, so one byte of buf is held back for it. If the link cannot be read,
   its own path is returned, which execve can still follow. */
static const char *self_path(char *buf, size_t size) {
    ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    if (n <= 0) return "/proc/self/exe";
    buf[n] = '\0';
    return buf;
}

static int32_t exec_vectors(a32_guest_ctx *ctx, uint32_t argv_addr, uint32_t envp_addr, char **gargv, char **genv,
                            size_t *argc, size_t *envc, char *strings[2]);
static int32_t exec_program(a32_guest_ctx *ctx, int by_fd, char *gpath, char *prog, unsigned char *head, int32_t hn,
                            char **gargv, size_t argc, char **genv);

/* Runs a guest execve or, with is_at set, execveat. Errors found before the host execve leave the
   guest process able to carry on; success never returns. */
int32_t a32_sys_execve(a32_guest_ctx *ctx, int dirfd, uint32_t path_addr, uint32_t argv_addr,
                       uint32_t envp_addr, uint32_t flags, int is_at) {
    char gpath[A32_PATH_MAX], prog[A32_PATH_MAX];
    if (a32_sys_read_guest_cstr(ctx, path_addr, gpath, sizeof gpath) != 0) return EFAULT_L;
    int by_fd = -1;
    unsigned char head[256];
    int32_t hn;
    /* An empty path with this flag runs the file behind dirfd itself, named through /proc/self/fd
       since it may have no other path. */
    if (is_at && (flags & 0x1000u) && gpath[0] == '\0' && dirfd >= 0) {
        if (fcntl(dirfd, F_GETFD) < 0) return -9;
        snprintf(prog, sizeof prog, "/proc/self/fd/%d", dirfd);
        by_fd = dirfd;
        /* One byte of head is held back here and in the lookup below, because exec_program
           terminates the text at head[hn] to parse it. */
        hn = (int32_t)pread(dirfd, head, sizeof head - 1, 0);
        if (hn < 0) hn = -13;
    } else {
        int follow = !(is_at && (flags & 0x100u));
        /* /proc/self/exe runs this program again. */
        const char *target = gpath;
        /* The host's own link would name the translator, so the guest's program path is used
           instead and is followed whatever the flags say. */
        if (a32_sys_is_proc_self_exe(gpath, NULL)) {
            target = a32_sys_get_guest_exe_path(ctx);
            dirfd = A32_DIRFD_CWD;
            follow = 1;
        }
        hn = exec_lookup(ctx, dirfd, target, follow, prog, sizeof prog, head, sizeof head - 1);
    }
    if (hn < 0) return hn;
    char *gargv[EXEC_ARGV_MAX + 1], *genv[EXEC_ENVP_MAX + 1];
    size_t argc = 0, envc = 0;
    /* gargv and genv point into these blocks, so they are freed only after exec_program has failed
       and returned. Freeing here also covers the case where the first vector was copied and the
       second was not. */
    char *strings[2] = {NULL, NULL}; /* the copies of the two vectors' strings */
    int32_t r = exec_vectors(ctx, argv_addr, envp_addr, gargv, genv, &argc, &envc, strings);
    if (r == 0) r = exec_program(ctx, by_fd, gpath, prog, head, hn, gargv, argc, envp_addr ? genv : NULL);
    free(strings[0]);
    free(strings[1]);
    return r;
}

/* The guest's argument and environment vectors, copied. */
static int32_t exec_vectors(a32_guest_ctx *ctx, uint32_t argv_addr, uint32_t envp_addr, char **gargv, char **genv,
                            size_t *argc, size_t *envc, char *strings[2]) {
    if (!a32_sys_read_guest_strv(ctx, argv_addr, gargv, EXEC_ARGV_MAX, argc, &strings[0])) return EFAULT_L;
    if (envp_addr && !a32_sys_read_guest_strv(ctx, envp_addr, genv, EXEC_ENVP_MAX, envc, &strings[1])) return EFAULT_L;
    return 0;
}

/* The program found (prog, its first hn bytes in head) run with the guest's vectors
 * (genv NULL: the environment of this program); returns only when that failed. */
static int32_t exec_program(a32_guest_ctx *ctx, int by_fd, char *gpath, char *prog, unsigned char *head, int32_t hn,
                            char **gargv, size_t argc, char **genv) {
    char **env_src;
    if (genv) {
        env_src = genv;
    } else {
        extern char **environ;
        env_src = ctx->envp ? ctx->envp : environ;
    }

    /* One level of "#!": the interpreter must itself be an ARM program. Anything else
     * that is not a 32-bit ARM program, host programs included, is not run (ENOEXEC). */
    char *nargv[EXEC_OUT_ARGV + 1];
    char **use_argv = gargv;
    size_t use_argc = argc;
    char interp_host[A32_PATH_MAX];
    if (!is_arm32_elf_head(head, hn)) {
        head[hn] = '\0';
        char *interp, *arg;
        /* An empty file arrives with hn 0 and ends here with ENOEXEC, as does any text without a
           "#!" line. */
        if (hn < 3 || !parse_shebang((char *)head, &interp, &arg)) return -8;
        unsigned char ihead[32];
        int32_t in = exec_lookup(ctx, A32_DIRFD_CWD, interp, 1, interp_host, sizeof interp_host, ihead,
                                 sizeof ihead);
        if (in < 0) return in;
        if (!is_arm32_elf_head(ihead, in)) return -8;
        size_t k = 0;
        /* The guest's argument zero gives way to the script path: "/x/run" called as {"run", "a"}
           with "#!/bin/tool -q" becomes {"/bin/tool", "-q", "/x/run", "a"}. */
        nargv[k++] = interp;
        if (arg) nargv[k++] = arg;
        nargv[k++] = by_fd < 0 ? gpath : prog;
        for (size_t i = 1; i < argc && k < EXEC_ENVP_MAX; i++) nargv[k++] = gargv[i];
        nargv[k] = NULL;
        use_argv = nargv;
        use_argc = k;
        memcpy(prog, interp_host, A32_PATH_MAX);
    }

    /* the guest's environment without the translator's own variables: the next translator
     * takes its settings from the command line built below and the signal state from the
     * three hand-over entries made here */
    char *env_out[EXEC_ENV_KEEP + 8];
    size_t ec = 0;
    for (size_t i = 0; env_src[i] && ec < EXEC_ENV_KEEP; i++)
        if (!a32_exec_env_is_private(env_src[i])) env_out[ec++] = env_src[i];

    int cloexec_fd = -1, old_fdflags = 0;
    if (by_fd >= 0) {
        old_fdflags = fcntl(by_fd, F_GETFD);
        if (old_fdflags >= 0 && (old_fdflags & FD_CLOEXEC)) {
            /* prog names this descriptor, so it has to survive the host execve for the next
               translator to open the file. */
            fcntl(by_fd, F_SETFD, old_fdflags & ~FD_CLOEXEC);
            cloexec_fd = by_fd;
        }
    }

    /* These buffers are referenced from env_out and must last until execve. The masks travel as
       hexadecimal, with the signals that cannot be caught removed. */
    char mask_s[48], ign_s[48], pend_s[48];
    uint64_t drop = A32_SIG_UNCATCHABLE_MASK;
    snprintf(mask_s, sizeof mask_s, "TARVO_EXEC_SIGMASK=%llx", (unsigned long long)(ctx->sig_blocked & ~drop));
    snprintf(ign_s, sizeof ign_s, "TARVO_EXEC_SIGIGN=%llx",
             (unsigned long long)(a32_signals_ignored_mask() & ~drop));
    snprintf(pend_s, sizeof pend_s, "TARVO_EXEC_SIGPEND=%llx",
             (unsigned long long)(__atomic_load_n(&ctx->sig_pending, __ATOMIC_SEQ_CST) & ~drop));
    /* The eight extra slots cover this: 516 kept strings, three entries and the NULL use 520 of
       524. */
    env_out[ec++] = mask_s;
    env_out[ec++] = ign_s;
    env_out[ec++] = pend_s;
    env_out[ec] = NULL;

    char *targv[EXEC_OUT_ARGV + A32_EXEC_LINE_MAX];
    char self[A32_PATH_MAX];
    a32_exec_line line;
    a32_exec_line_start(ctx, self_path(self, sizeof self), &line);
    size_t k = 0;
    for (; k < line.count; k++) targv[k] = line.argv[k];
    targv[k++] = "--";
    targv[k++] = prog;
    /* argument zero of the guest follows the path ("--" mode) */
    for (size_t i = 0; i < use_argc && k < EXEC_OUT_ARGV; i++) targv[k++] = use_argv[i];
    targv[k] = NULL;
    /* A successful execve discards the stdio buffers, so unwritten output is pushed out first. */
    fflush(stdout);
    fflush(stderr);
    execve(targv[0], targv, env_out);
    int e = errno;
    /* The exec failed and the guest goes on, so its descriptor gets the close-on-exec flag back. */
    if (cloexec_fd >= 0) fcntl(cloexec_fd, F_SETFD, old_fdflags);
    return -host_errno_to_linux(e);
}

/* ---- waiting, limits, identity ---------------------------------------------------------- */

void a32_sys_fill_arm_rusage32(uint8_t g[72], const void *host) {
    const struct rusage *ru = host;
    uint32_t w[18];
    w[0] = (uint32_t)ru->ru_utime.tv_sec;
    w[1] = (uint32_t)ru->ru_utime.tv_usec;
    w[2] = (uint32_t)ru->ru_stime.tv_sec;
    w[3] = (uint32_t)ru->ru_stime.tv_usec;
    const long c[14] = {ru->ru_maxrss, ru->ru_ixrss, ru->ru_idrss, ru->ru_isrss, ru->ru_minflt,
                        ru->ru_majflt, ru->ru_nswap, ru->ru_inblock, ru->ru_oublock, ru->ru_msgsnd,
                        ru->ru_msgrcv, ru->ru_nsignals, ru->ru_nvcsw, ru->ru_nivcsw};
    for (int i = 0; i < 14; i++) w[4 + i] = (uint32_t)c[i];
    memcpy(g, w, 72);
}

static int32_t sys_wait4(a32_guest_ctx *ctx, int32_t pid, uint32_t status, int options, uint32_t rus) {
    /* Both buffers are checked before waiting, since a successful wait reaps the child and its
       status could not be fetched again. */
    if (status && !a32_guest_range_ok(ctx, status, 4, A32_ACCESS_WRITE)) return EFAULT_L;
    if (rus && !a32_guest_range_ok(ctx, rus, 72, A32_ACCESS_WRITE)) return EFAULT_L;
    int st = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    pid_t r = wait4((pid_t)pid, &st, options, &ru);
    if (r < 0) return host_ret(-1);
    if (status) guest_write32(ctx, status, (uint32_t)st);
    if (rus) {
        uint8_t g[72];
        a32_sys_fill_arm_rusage32(g, &ru);
        guest_write(ctx, rus, g, sizeof g);
    }
    return r;
}

static int32_t sys_getrlimit(a32_guest_ctx *ctx, uint32_t res, uint32_t buf) {
    if (!a32_guest_range_ok(ctx, buf, 8, A32_ACCESS_WRITE)) return EFAULT_L;
    struct rlimit rl;
    if (getrlimit((__rlimit_resource_t)res, &rl) != 0) return host_ret(-1);
    /* A limit of 0xffffffff or more, RLIM_INFINITY included, is reported as 0xffffffff, the value
       that sys_setrlimit reads as infinity. */
    uint32_t g[2] = {rl.rlim_cur >= 0xffffffffu ? 0xffffffffu : (uint32_t)rl.rlim_cur,
                     rl.rlim_max >= 0xffffffffu ? 0xffffffffu : (uint32_t)rl.rlim_max};
    guest_write(ctx, buf, g, sizeof g);
    return 0;
}

static int32_t sys_setrlimit(a32_guest_ctx *ctx, uint32_t res, uint32_t buf) {
    uint32_t g[2];
    if (!guest_read(ctx, buf, g, sizeof g)) return EFAULT_L;
    struct rlimit rl = {g[0] == 0xffffffffu ? RLIM_INFINITY : g[0], g[1] == 0xffffffffu ? RLIM_INFINITY : g[1]};
    return host_ret(setrlimit((__rlimit_resource_t)res, &rl));
}

/* Copies at most 64 bytes and writes no terminator, so the 65-byte field must have been zeroed
   beforehand. */
static void put_field(uint8_t *out, const char *s) {
    size_t n = strlen(s);
    if (n > 64) n = 64;
    memcpy(out, s, n);
}

static int32_t sys_uname(a32_guest_ctx *ctx, uint32_t buf) {
    /* Six fields of 65 bytes each make 390. The machine field is fixed, so the guest sees an ARM
       system whatever the host is. */
    if (!a32_guest_range_ok(ctx, buf, 390, A32_ACCESS_WRITE)) return EFAULT_L;
    struct utsname u;
    if (uname(&u) != 0) return host_ret(-1);
    uint8_t g[390];
    memset(g, 0, sizeof g);
    put_field(g, u.sysname);
    put_field(g + 65, u.nodename);
    put_field(g + 130, u.release);
    put_field(g + 195, u.version);
    put_field(g + 260, "armv7l");
    put_field(g + 325, "(none)");
    guest_write(ctx, buf, g, sizeof g);
    return 0;
}

/* Reports constant figures, not the host's: 0x40000 units of 4096 bytes give 1 GiB of total memory
   and 0x20000 give 512 MiB free. */
static int32_t sys_sysinfo(a32_guest_ctx *ctx, uint32_t buf) {
    if (!a32_guest_range_ok(ctx, buf, 64, A32_ACCESS_WRITE)) return EFAULT_L;
    uint8_t g[64];
    memset(g, 0, sizeof g);
    uint32_t v;
    v = 1000; memcpy(g, &v, 4);
    v = 0x40000; memcpy(g + 16, &v, 4);
    v = 0x20000; memcpy(g + 20, &v, 4);
    uint16_t procs = 64; memcpy(g + 40, &procs, 2);
    v = 4096; memcpy(g + 52, &v, 4);
    guest_write(ctx, buf, g, sizeof g);
    return 0;
}

static int32_t sys_prctl(a32_guest_ctx *ctx) {
    uint32_t *r = ctx->regs;
    switch (r[0]) {
    case 15: {
        char name[16];
        memset(name, 0, sizeof name);
        /* Read byte by byte so that a short name at the end of a mapped page does not fault.
           Fifteen characters are kept, and the zeroed last byte ends the string. */
        for (int i = 0; i < 15; i++) {
            if (!guest_read(ctx, r[1] + (uint32_t)i, &name[i], 1)) return EFAULT_L;
            if (!name[i]) break;
        }
        memcpy(t_thread_name, name, sizeof name);
        return 0;
    }
    case 16: return guest_write(ctx, r[1], t_thread_name, 16) ? 0 : EFAULT_L;
    case 40:
        if (r[2] || r[3] || r[4]) return EINVAL_L;
        return guest_write32(ctx, r[1], ctx->clear_child_tid) ? 0 : EFAULT_L;
    default: return 0;
    }
}

/* Widens a 16-bit id. 0xffff is the old form of -1, "leave unchanged", and must become 0xffffffff
   or it would be taken as the real id 65535. */
static uint32_t id16(uint32_t v) { return (v & 0xffffu) == 0xffffu ? (uint32_t)-1 : (v & 0xffffu); }

/* Runs the call whose number is nr with its arguments in ctx->regs, returning a value or a
   negative Linux errno. The caller must look at *handled first, since an unknown number also
   returns 0. */
int32_t a32_sys_proc_call(a32_guest_ctx *ctx, uint32_t nr, int *handled) {
    uint32_t *r = ctx->regs;
    *handled = 1;
    switch (nr) {
    case 11: return a32_sys_execve(ctx, AT_FDCWD, r[0], r[1], r[2], 0, 0);
    case 387: {
        int32_t d = (int32_t)r[0];
        return a32_sys_execve(ctx, d == -100 ? AT_FDCWD : d, r[1], r[2], r[3], r[4], 1);
    }
    case 114: return sys_wait4(ctx, (int32_t)r[0], r[1], (int)r[2], r[3]);
    case 280:
        if (r[2] && !a32_guest_range_ok(ctx, r[2], 128, A32_ACCESS_WRITE)) return EFAULT_L;
        if (r[4] && !a32_guest_range_ok(ctx, r[4], 72, A32_ACCESS_WRITE)) return EFAULT_L;
        return ENOSYS_L;
    case 77: {
        if (!a32_guest_range_ok(ctx, r[1], 72, A32_ACCESS_WRITE)) return EFAULT_L;
        struct rusage ru;
        if (getrusage((int)r[0], &ru) != 0) return host_ret(-1);
        uint8_t g[72];
        a32_sys_fill_arm_rusage32(g, &ru);
        guest_write(ctx, r[1], g, sizeof g);
        return 0;
    }
    case 76: case 191: return sys_getrlimit(ctx, r[0], r[1]);
    case 75: return sys_setrlimit(ctx, r[0], r[1]);
    case 369:
        if ((r[2] >= 1 && r[2] < 4096u) || (r[3] >= 1 && r[3] < 4096u)) return EFAULT_L;
        return ENOSYS_L;
    case 20: return getpid();
    case 64: return getppid();
    case 65: return getpgrp();
    case 132: return host_ret(getpgid((pid_t)r[0]));
    case 147: return host_ret(getsid((pid_t)r[0]));
    case 57: return host_ret(setpgid((pid_t)r[0], (pid_t)r[1]));
    case 66: return host_ret(setsid());
    case 199: return (int32_t)getuid();
    case 200: return (int32_t)getgid();
    case 201: return (int32_t)geteuid();
    case 202: return (int32_t)getegid();
    case 213: return host_ret(setuid(r[0]));
    case 214: return host_ret(setgid(r[0]));
    case 203: return host_ret(setreuid(r[0], r[1]));
    case 204: return host_ret(setregid(r[0], r[1]));
    case 164: return host_ret(setreuid(id16(r[0]), id16(r[1])));
    case 170: return host_ret(setregid(id16(r[0]), id16(r[1])));
    case 208: return host_ret(setreuid(r[0], r[1]));
    case 210: return host_ret(setregid(r[0], r[1]));
    case 209: case 211: {
        /* All three addresses are checked before the first store, so a bad one leaves nothing
           partly written. */
        for (int i = 0; i < 3; i++)
            if (!r[i] || !a32_guest_range_ok(ctx, r[i], 4, A32_ACCESS_WRITE)) return EFAULT_L;
        uint32_t real = nr == 209 ? getuid() : getgid(), eff = nr == 209 ? geteuid() : getegid();
        guest_write32(ctx, r[0], real);
        guest_write32(ctx, r[1], eff);
        guest_write32(ctx, r[2], eff);
        return 0;
    }
    case 205: {
        /* As Linux: the list is written only as long as it is, so only that much of
         * the buffer is checked, whatever count the guest gave. */
        if ((int32_t)r[0] < 0) return EINVAL_L;
        if (r[0] && r[1] < 4096u) return EFAULT_L;
        int n = getgroups(0, NULL);
        if (n < 0) return host_ret(-1);
        /* A count of 0 asks only for the number of groups, and the buffer address is ignored. */
        if (r[0] == 0) return n;
        /* The list is never shortened: with 5 groups, a count of 4 gives EINVAL, while 32 writes
           just 20 bytes. */
        if (r[0] < (uint32_t)n) return EINVAL_L;
        if (n == 0) return 0;
        gid_t *list = malloc((size_t)n * sizeof *list);
        if (!list) return -12;
        n = getgroups(n, list);
        int32_t res = host_ret(n);
        if (n > 0) {
            uint64_t bytes = (uint64_t)n * 4u;
            if (!a32_guest_range_ok(ctx, r[1], (uint32_t)bytes, A32_ACCESS_WRITE)) {
                res = EFAULT_L;
            } else {
                for (int i = 0; i < n; i++) guest_write32(ctx, r[1] + 4u * (uint32_t)i, (uint32_t)list[i]);
            }
        }
        free(list);
        return res;
    }
    case 206: {
        /* The cap keeps the byte count at 262144 or less, so the cast to 32 bits below loses
           nothing. */
        if (r[0] > 65536u) return EINVAL_L;
        if (r[0] && r[1] < 4096u) return EFAULT_L;
        uint64_t bytes = (uint64_t)r[0] * 4u;
        if (r[0] && !a32_guest_range_ok(ctx, r[1], (uint32_t)bytes, A32_ACCESS_READ)) return EFAULT_L;
        /* Guest and host both use 32-bit group ids here, so the list is passed in place; a count
           of 0 clears the supplementary groups. */
        return host_ret(setgroups(r[0], r[0] ? (const gid_t *)a32_guest_hva(ctx, r[1]) : NULL));
    }
    case 224: return (int32_t)get_host_tid(ctx);
    /* The address is only recorded; it is checked when thread_exit_cleanup uses it. */
    case 256: ctx->clear_child_tid = r[0]; return (int32_t)get_host_tid(ctx);
    case 338:
        /* The 32-bit list head is three words, matching the 12 bytes a32_cleanup_robust_list
           reads. The address itself is not examined until then. */
        if (r[1] != 12) return EINVAL_L;
        ctx->robust_list = r[0];
        ctx->robust_list_len = r[1];
        return 0;
    case 339: {
        int32_t pid = (int32_t)r[0];
        if (pid < 0) return EINVAL_L;
        if (!a32_guest_range_ok(ctx, r[1], 4, A32_ACCESS_WRITE) ||
            !a32_guest_range_ok(ctx, r[2], 4, A32_ACCESS_WRITE))
            return EFAULT_L;
        /* Only the calling thread's own list can be returned. For another id the answer is ESRCH
           if no such process exists and EPERM otherwise. */
        if (pid == 0 || (uint32_t)pid == get_host_tid(ctx)) {
            guest_write32(ctx, r[1], ctx->robust_list);
            guest_write32(ctx, r[2], ctx->robust_list_len ? ctx->robust_list_len : 12);
            return 0;
        }
        if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) return -3;
        return -1;
    }
    case 122: return sys_uname(ctx, r[0]);
    case 116: return sys_sysinfo(ctx, r[0]);
    case 96: {
        /* -1 is a valid priority, so errno is cleared first to tell it from a failure. */
        errno = 0;
        int p = getpriority((int)r[0], (id_t)r[1]);
        if (p == -1 && errno) return host_ret(-1);
        /* The raw Linux call returns 20 minus the nice value so that success is never negative:
           nice -5 gives 25 and nice 19 gives 1. */
        return 20 - p;
    }
    case 97: return host_ret(setpriority((int)r[0], (id_t)r[1], (int)r[2]));
    case 136: return (r[0] == 0 || r[0] == 0xffffffffu) ? 0 : EINVAL_L;
    case 172: return sys_prctl(ctx);
    case 158: return host_ret(sched_yield());
    case 241: return r[2] < 4096u ? EFAULT_L : 0;
    case 242:
        if (r[2] < 4096u) return EFAULT_L;
        if (r[1] == 0 || (r[1] & 3u)) return EINVAL_L;
        /* One word with only bit 0 set is stored, and the result 4 is its size in bytes, however
           large the guest's buffer is. */
        return guest_write32(ctx, r[2], 1) ? 4 : EFAULT_L;
    default: *handled = 0; return 0;
    }
}
