/* Hostile guest code against the sysroot confinement, run with a host directory that
 * lies outside the sysroot (argv[2]) holding a file "f" and a listening socket "sock".
 *
 *   race DIR     one thread keeps swapping a directory of the sysroot with a link to DIR
 *                while another opens a file through it; prints how often the host file
 *                was reached ("escaped=0" when confined).
 *   connect DIR  connects to DIR/sock directly and through a link in the sysroot, then
 *                binds, connects to and sends to sockets inside the sysroot.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#define OPENS 3000

static char base[64], sw[96], hold[96], lnk[96];
static atomic_int stop, swaps;

static void *swapper(void *arg) {
    (void)arg;
    while (!atomic_load(&stop)) {
        /* sw: the real directory, then the link to the host directory, and back. */
        rename(sw, hold);
        rename(lnk, sw);
        rename(sw, lnk);
        rename(hold, sw);
        atomic_fetch_add(&swaps, 1);
    }
    return NULL;
}

static int race(const char *outside) {
    snprintf(base, sizeof base, "/confine-%d", (int)getpid());
    snprintf(sw, sizeof sw, "%s/sw", base);
    snprintf(hold, sizeof hold, "%s/hold", base);
    snprintf(lnk, sizeof lnk, "%s/lnk", base);
    if (mkdir(base, 0700) != 0 || mkdir(sw, 0700) != 0) return 2;
    char f[128];
    snprintf(f, sizeof f, "%s/f", sw);
    int fd = open(f, O_CREAT | O_WRONLY, 0600);
    if (fd < 0 || write(fd, "inside", 6) != 6) return 3;
    close(fd);
    if (symlink(outside, lnk) != 0) return 4;

    pthread_t t;
    if (pthread_create(&t, NULL, swapper, NULL) != 0) return 5;
    while (atomic_load(&swaps) == 0) sched_yield();
    int escaped = 0, inside = 0;
    for (int i = 0; i < OPENS; i++) {
        fd = open(f, O_RDONLY);
        if (fd < 0) continue;
        char buf[16] = {0};
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0 && strncmp(buf, "SECRET", 6) == 0) escaped++;
        else if (n > 0 && strncmp(buf, "inside", 6) == 0) inside++;
    }
    atomic_store(&stop, 1);
    pthread_join(t, NULL);
    printf("opens=%d escaped=%d reached_inside=%s swapped=%s\n", OPENS, escaped, inside > 0 ? "yes" : "no",
           atomic_load(&swaps) > 0 ? "yes" : "no");
    /* clean up whichever state the swapper left */
    rename(hold, sw);
    unlink(f);
    rmdir(sw);
    unlink(lnk);
    unlink(sw);
    rmdir(base);
    return 0;
}

static int unix_addr(struct sockaddr_un *a, const char *path) {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (strlen(path) >= sizeof a->sun_path) return -1;
    strcpy(a->sun_path, path);
    return 0;
}

static const char *try_connect(const char *path) {
    struct sockaddr_un a;
    if (unix_addr(&a, path) != 0) return "too long";
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    int rc = connect(s, (struct sockaddr *)&a, sizeof a);
    int e = errno;
    close(s);
    return rc == 0 ? "connected" : strerror(e);
}

static int connect_test(const char *outside) {
    char host_sock[200], dir[64], link_sock[96], in_sock[96], in_dgram[96];
    snprintf(host_sock, sizeof host_sock, "%s/sock", outside);
    snprintf(dir, sizeof dir, "/confine-%d", (int)getpid());
    snprintf(link_sock, sizeof link_sock, "%s/lsock", dir);
    snprintf(in_sock, sizeof in_sock, "%s/s", dir);
    snprintf(in_dgram, sizeof in_dgram, "%s/d", dir);
    if (mkdir(dir, 0700) != 0 || symlink(host_sock, link_sock) != 0) return 2;
    printf("host socket: %s\n", try_connect(host_sock));
    printf("link to host socket: %s\n", try_connect(link_sock));

    struct sockaddr_un a;
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    unix_addr(&a, in_sock);
    int b = bind(l, (struct sockaddr *)&a, sizeof a);
    printf("bind inside: %s\n", b == 0 ? "ok" : strerror(errno));
    b = bind(socket(AF_UNIX, SOCK_STREAM, 0), (struct sockaddr *)&a, sizeof a);
    printf("bind again: %s\n", b == 0 ? "ok" : strerror(errno));
    listen(l, 4);
    struct stat st;
    printf("socket file inside: %s\n", stat(in_sock, &st) == 0 && S_ISSOCK(st.st_mode) ? "yes" : "no");
    printf("inside socket: %s\n", try_connect(in_sock));
    int c = accept(l, NULL, NULL);
    printf("accepted: %s\n", c >= 0 ? "yes" : "no");
    if (c >= 0) close(c);
    close(l);
    printf("file that is no socket: %s\n", try_connect(dir));

    int d = socket(AF_UNIX, SOCK_DGRAM, 0);
    unix_addr(&a, in_dgram);
    bind(d, (struct sockaddr *)&a, sizeof a);
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    ssize_t n = sendto(s, "ping", 4, 0, (struct sockaddr *)&a, sizeof a);
    char buf[8] = {0};
    ssize_t got = n == 4 ? recv(d, buf, sizeof buf - 1, 0) : -1;
    printf("datagram inside: %s\n", got == 4 && strcmp(buf, "ping") == 0 ? "ping" : strerror(errno));
    unix_addr(&a, host_sock);
    n = sendto(s, "ping", 4, 0, (struct sockaddr *)&a, sizeof a);
    printf("datagram to host socket: %s\n", n >= 0 ? "sent" : strerror(errno));
    close(s);
    close(d);
    unlink(in_dgram);
    unlink(in_sock);
    unlink(link_sock);
    rmdir(dir);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3) return 1;
    if (strcmp(argv[1], "race") == 0) return race(argv[2]);
    if (strcmp(argv[1], "connect") == 0) return connect_test(argv[2]);
    return 1;
}
