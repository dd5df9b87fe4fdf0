/* execve of an ARM program, of a "#!" script whose interpreter is an ARM program, of
 * links to a program (as busybox applets are), of this program again through
 * /proc/self/exe, and of files that are not run (missing, a directory, text without
 * "#!", a host program), each in a child; the parent reports the children's exit
 * statuses. "chain <program>" runs this program again with the translator's own
 * variables in the new environment (an emulator of the guest's choosing among them), and
 * that one runs <program> with the environment it was given. */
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

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "rerun") == 0) {
        printf("rerun as %s\n", argv[0]);
        return 5;
    }
    if (argc == 4 && strcmp(argv[1], "chain") == 0) {
        char emulator[600], cache[600];
        snprintf(emulator, sizeof emulator, "TARVO_EXEC_EMULATOR=%s", argv[3]);
        snprintf(cache, sizeof cache, "TARVO_CACHE=%s", argv[3]);
        char *env[] = {emulator, cache, "TARVO_SYSROOT=/", "TARVO_HOST=/dev/null", NULL};
        char *again[] = {"again", "chained", argv[2], NULL};
        execve("/proc/self/exe", again, env);
        printf("execve failed: %s\n", strerror(errno));
        return 127;
    }
    if (argc == 3 && strcmp(argv[1], "chained") == 0) {
        extern char **environ;
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "TARVO_", 6) == 0 || strncmp(*e, "ORVEX_", 6) == 0) printf("given %s\n", *e);
        char *last[] = {"sys_hello", "chained", NULL};
        execve(argv[2], last, environ);
        printf("execve %s failed: %s\n", argv[2], strerror(errno));
        return 127;
    }
    char *a[] = {"sys_hello", "fail", "x y", NULL};
    printf("program status=%d\n", run("/bin/sys_hello", a));
    char *b[] = {"sys_script", "one", NULL};
    printf("script status=%d\n", run("/bin/sys_script", b));
    char *c[] = {"sys_hello_link", "x", NULL};
    printf("relative link status=%d\n", run("/bin/sys_hello_link", c));
    char *d[] = {"sys_hello_abs", NULL};
    printf("absolute link status=%d\n", run("/usr/sys_hello_abs", d));
    char *e[] = {"again", "rerun", NULL};
    printf("self status=%d\n", run("/proc/self/exe", e));
    char *none[] = {"x", NULL};
    const char *refused[] = {"/bin/no_such_program", "/bin", "/bin/plain_text", "/bin/host_program",
                             "/bin/sys_hello/x"};
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++)
        printf("%s status=%d\n", refused[i], run(refused[i], none));
    return 0;
}
