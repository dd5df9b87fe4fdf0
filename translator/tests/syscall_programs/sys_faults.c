/* Status-register reads and the ways a program ends on a trap, in both instruction sets
 * whatever the program's own:
 *   apsr                prints MRS APSR after MSR APSR_g and SUBS, read in A32 and in Thumb
 *   trap-a32 | trap-t16 | trap-t32
 *                       runs the Linux breakpoint of that encoding (A32 UDF #16, Thumb UDF #1,
 *                       Thumb-2 UDF.W #0) with no handler
 *   caught-<the same>   the same with a SIGTRAP handler that steps over the breakpoint
 *   undef               a permanently undefined A32 instruction (UDF #0xfe), no handler
 *   segv                a store to address 0x10, no handler
 *   jump                a call to address 0x10, where there is no code
 *   bus                 a read of a file mapping's second page, past the end of its file
 *   caught-bus          the same with a SIGBUS handler that reports it and ends the program
 *   code-store | code-unmapped | code-bus
 *                       a store into a mapped page without access, a store to address 0x10,
 *                       the read past the end of a file: a handler prints the signal's
 *                       si_code (and for SIGSEGV whether si_addr is the address accessed)
 *                       and ends the program
 *   thread-segv | thread-trap
 *                       the store to 0x10 or the A32 breakpoint on a second thread, no
 *                       handler; the main thread waits for it and returns 3 (which it
 *                       never does when the signal ends the process)
 *   abort               abort()
 *   unmap-race          a second thread stores into a page, reads it and adds to a word of it
 *                       atomically in a loop while the main thread unmaps it and maps it
 *                       again, many times; the second thread's SIGSEGV handler jumps back
 *                       into its loop, and the program ends normally once the main thread
 *                       is done
 *   call-race           the same race with system calls whose arguments lie on the page
 *                       (rt_sigaction, rt_sigprocmask, sigaltstack, sendmsg's control data,
 *                       select's sets, futex words): each returns or fails with EFAULT, the
 *                       program goes on */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

__attribute__((target("arm"), noinline)) static unsigned apsr_a32(void) {
    unsigned v;
    __asm__ volatile("mov r1, #0x00080000\n\tmsr APSR_g, r1\n\tsubs %0, r1, r1\n\tmrs %0, APSR" : "=r"(v) : : "r1", "cc");
    return v;
}

__attribute__((target("thumb"), noinline)) static unsigned apsr_t32(void) {
    unsigned v;
    __asm__ volatile("mov r1, #0x00080000\n\tmsr APSR_g, r1\n\tsubs %0, r1, r1\n\tmrs %0, APSR" : "=r"(v) : : "r1", "cc");
    return v;
}

__attribute__((target("arm"), noinline)) static void trap_a32(void) { __asm__ volatile(".inst 0xe7f001f0"); }
__attribute__((target("thumb"), noinline)) static void trap_t16(void) { __asm__ volatile(".inst.n 0xde01"); }
__attribute__((target("thumb"), noinline)) static void trap_t32(void) { __asm__ volatile(".inst.w 0xf7f0a000"); }
__attribute__((target("arm"), noinline)) static void undef_a32(void) { __asm__ volatile(".inst 0xe7f000f0"); }

static volatile unsigned g_step;

static void on_bus(int sig) {
    if (sig == SIGBUS) (void)!write(1, "caught SIGBUS\n", 14);
    _exit(0);
}

/* The address a fault handler expects in si_addr. */
static volatile uintptr_t g_expected_addr;

/* Two pages of a 10-byte file: the second lies past its end. */
static int read_past_the_end(void) {
    char path[64];
    snprintf(path, sizeof path, "/tmp/a32-faults-%d", (int)getpid());
    int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0 || write(fd, "0123456789", 10) != 10) return 2;
    volatile char *p = mmap(NULL, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    unlink(path);
    if (p == MAP_FAILED || p[3] != '3') return 2;
    g_expected_addr = (uintptr_t)(p + 4096);
    return p[4096];
}

static void on_fault_code(int sig, siginfo_t *si, void *uc) {
    (void)uc;
    char line[64];
    int n = sig == SIGBUS ? snprintf(line, sizeof line, "SIGBUS code %d\n", si->si_code) /* qemu-arm's address differs */
                          : snprintf(line, sizeof line, "SIGSEGV code %d at %s\n", si->si_code,
                                     (uintptr_t)si->si_addr == g_expected_addr ? "the address" : "another address");
    (void)!write(1, line, (size_t)n);
    _exit(0);
}

static int fault_code(const char *which) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault_code;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, NULL);
    sigaction(SIGBUS, &sa, NULL);
    if (!strcmp(which, "store")) {
        volatile int *p = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return 2;
        g_expected_addr = (uintptr_t)(p + 3);
        p[3] = 1;
    } else if (!strcmp(which, "unmapped")) {
        int *volatile nowhere = (int *)0x10;
        g_expected_addr = 0x10;
        *nowhere = 1;
    } else if (!strcmp(which, "bus")) {
        return read_past_the_end();
    }
    return 2;
}

static void on_trap(int sig, siginfo_t *si, void *uc_) {
    (void)si;
    ucontext_t *uc = uc_;
    if (sig == SIGTRAP) (void)!write(1, "caught SIGTRAP\n", 15);
    uc->uc_mcontext.arm_pc += g_step;
}

static void *fatal_thread(void *arg) {
    if (!strcmp(arg, "thread-segv")) *(volatile int *)0x10 = 1;
    else trap_a32();
    return NULL;
}

static volatile int *volatile g_race_page;
static volatile int g_race_stop;
static sigjmp_buf g_race_env;

static void on_race_segv(int sig) {
    (void)sig;
    siglongjmp(g_race_env, 1);
}

static void *race_loop(void *arg) {
    (void)arg;
    sigsetjmp(g_race_env, 1);
    while (!g_race_stop) {
        volatile int *p = g_race_page;
        for (int i = 0; i < 64; i++) p[i] = p[i + 1] + 1;
        __atomic_fetch_add((int *)p + 100, 1, __ATOMIC_SEQ_CST); /* an exclusive pair */
    }
    return NULL;
}

static void *call_loop(void *arg) {
    (void)arg;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return NULL;
    sigsetjmp(g_race_env, 1);
    while (!g_race_stop) {
        char *p = (char *)g_race_page;
        syscall(SYS_rt_sigaction, SIGUSR1, p, NULL, 8);
        syscall(SYS_rt_sigprocmask, SIG_BLOCK, p + 32, NULL, 8);
        syscall(SYS_sigaltstack, p + 64, NULL);
        char byte = 'x';
        struct iovec iov = {&byte, 1};
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = p + 128;
        msg.msg_controllen = 16;
        sendmsg(sv[0], &msg, MSG_DONTWAIT);
        struct timeval tv = {0, 0};
        select(1, (fd_set *)(p + 256), NULL, NULL, &tv);
        struct timespec none = {0, 0};
        syscall(SYS_futex, p + 512, FUTEX_WAIT, 1, &none, NULL, 0); /* the word is 0: EAGAIN */
        syscall(SYS_futex, p + 512, FUTEX_WAKE_OP, 1, NULL, p + 516, FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_EQ, 0));
    }
    close(sv[0]);
    close(sv[1]);
    return NULL;
}

static int unmap_race(void *(*loop)(void *)) {
    void *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 2;
    g_race_page = page;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_race_segv;
    sa.sa_flags = SA_NODEFER;
    sigaction(SIGSEGV, &sa, NULL);
    pthread_t t;
    if (pthread_create(&t, NULL, loop, NULL) != 0) return 2;
    for (int i = 0; i < 4000; i++) {
        munmap(page, 4096);
        if (mmap(page, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != page) return 2;
    }
    g_race_stop = 1;
    pthread_join(t, NULL);
    printf("went on\n");
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const char *m = argv[1];
    setvbuf(stdout, NULL, _IONBF, 0);
    if (!strcmp(m, "apsr")) {
        printf("a32 %08x\nthumb %08x\n", apsr_a32(), apsr_t32());
        return 0;
    }
    if (!strncmp(m, "code-", 5)) return fault_code(m + 5);
    int caught = !strncmp(m, "caught-", 7);
    if (caught && !strcmp(m, "caught-bus")) {
        m += 7;
        signal(SIGBUS, on_bus);
    } else if (caught) {
        m += 7;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_trap;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGTRAP, &sa, NULL);
    }
    printf("%s\n", m);
    if (!strncmp(m, "thread-", 7)) {
        pthread_t t;
        if (pthread_create(&t, NULL, fatal_thread, (void *)m) != 0) return 2;
        pthread_join(t, NULL);
        printf("joined\n");
        return 3;
    }
    if (!strcmp(m, "abort")) abort();
    if (!strcmp(m, "unmap-race")) return unmap_race(race_loop);
    if (!strcmp(m, "call-race")) return unmap_race(call_loop);
    if (!strcmp(m, "trap-a32")) g_step = 4, trap_a32();
    else if (!strcmp(m, "trap-t16")) g_step = 2, trap_t16();
    else if (!strcmp(m, "trap-t32")) g_step = 4, trap_t32();
    else if (!strcmp(m, "undef")) undef_a32();
    else if (!strcmp(m, "segv")) *(volatile int *)0x10 = 1;
    else if (!strcmp(m, "bus")) return read_past_the_end();
    else if (!strcmp(m, "jump")) {
        void (*volatile nowhere)(void) = (void (*)(void))0x10;
        nowhere();
    }
    else return 2;
    printf("resumed\n");
    return 0;
}
