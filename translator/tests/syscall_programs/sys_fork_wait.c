/* fork, a pipe between parent and child, wait for the exit status and for a signal. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
    int p[2];
    if (pipe(p) != 0) return 1;
    fflush(stdout);
    pid_t c = fork();
    if (c == 0) {
        close(p[0]);
        const char msg[] = "from child";
        if (write(p[1], msg, sizeof msg) != (ssize_t)sizeof msg) _exit(2);
        _exit(7);
    }
    close(p[1]);
    char buf[32] = {0};
    ssize_t n = read(p[0], buf, sizeof buf);
    int st = 0;
    pid_t w = waitpid(c, &st, 0);
    printf("read %zd '%s' waited=%d exited=%d status=%d\n", n, buf, w == c, WIFEXITED(st), WEXITSTATUS(st));
    pid_t k = fork();
    if (k == 0) {
        pause();
        _exit(0);
    }
    kill(k, SIGKILL);
    waitpid(k, &st, 0);
    printf("signalled=%d sig=%d\n", WIFSIGNALED(st), WTERMSIG(st));
    return 0;
}
