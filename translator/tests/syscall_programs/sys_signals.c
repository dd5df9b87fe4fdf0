/* Signals: an SA_SIGINFO handler with the sender's record, a handler on the alternate
 * stack, blocking and pending sets, and a timer signal. Exits with status 5. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

static volatile int got_signo, got_code, got_pid_ok, on_alt, alarms;
static char *alt_base;
static const size_t alt_size = 64 * 1024;

static void info_handler(int sig, siginfo_t *si, void *uc) {
    (void)uc;
    got_signo = si->si_signo;
    got_code = si->si_code;
    got_pid_ok = si->si_pid == getpid() && sig == si->si_signo;
}

static void alt_handler(int sig) {
    char here;
    (void)sig;
    on_alt = &here >= alt_base && &here < alt_base + alt_size;
}

static void alarm_handler(int sig) {
    (void)sig;
    alarms++;
}

int main(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = info_handler;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR1, &sa, NULL);
    kill(getpid(), SIGUSR1);
    printf("siginfo signo=%d code=%d pid_ok=%d\n", got_signo, got_code, got_pid_ok);

    alt_base = malloc(alt_size);
    stack_t ss = {.ss_sp = alt_base, .ss_size = alt_size, .ss_flags = 0};
    if (sigaltstack(&ss, NULL) != 0) puts("sigaltstack failed");
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = alt_handler;
    sa.sa_flags = SA_ONSTACK;
    sigaction(SIGUSR2, &sa, NULL);
    raise(SIGUSR2);
    printf("handler on alternate stack=%d\n", on_alt);

    sigset_t set, pend;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, NULL);
    got_signo = 0;
    kill(getpid(), SIGUSR1);
    sigpending(&pend);
    printf("blocked: pending=%d delivered=%d\n", sigismember(&pend, SIGUSR1), got_signo);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    printf("unblocked: delivered=%d\n", got_signo);

    /* The timer signal stays blocked except inside sigsuspend, so it cannot arrive between
     * the check and the wait and leave the program waiting for ever. */
    signal(SIGALRM, alarm_handler);
    sigset_t alarm_set, wait_set;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm_set, &wait_set);
    sigdelset(&wait_set, SIGALRM);
    struct itimerval it = {{0, 0}, {0, 20000}};
    setitimer(ITIMER_REAL, &it, NULL);
    while (!alarms) sigsuspend(&wait_set);
    printf("alarms=%d\n", alarms);
    fflush(stdout);
    return 5;
}
