/* execve of an ARM program and of a "#!" script whose interpreter is an ARM program,
 * each in a child; the parent reports the children's exit statuses. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int run(const char *path, char *const argv[]) {
    fflush(stdout);
    pid_t c = fork();
    if (c == 0) {
        char *envp[] = {"A32_EXEC_TEST=1", NULL};
        execve(path, argv, envp);
        printf("execve %s failed: %s\n", path, strerror(errno));
        fflush(stdout);
        _exit(127);
    }
    int st = 0;
    waitpid(c, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int main(void) {
    char *a[] = {"sys_hello", "fail", "x y", NULL};
    printf("program status=%d\n", run("/bin/sys_hello", a));
    char *b[] = {"sys_script", "one", NULL};
    printf("script status=%d\n", run("/bin/sys_script", b));
    return 0;
}
