/* The bsd corpus program: files and directories, descriptors, pipes, fork and wait4,
 * loopback TCP, Unix sockets and socket pairs, select and poll, the time of day, usage,
 * entropy and memory calls, each result printed in a form both builds share. Run as
 * "bsd <folder>" (the portable part, in the folder), "bsd own <folder> [elf]" (the iOS
 * build's own part), "bsd child" (a program started by execve) or "bsd chain <file>" (runs
 * itself again with the translator's own variables in the environment, an emulator <file>
 * of the guest's choosing among them, and that one runs "bsd child" with the environment it
 * was given), "bsd bus" (a store into memory mapped without access: SIGBUS) or "bsd segv" (a
 * store where nothing is mapped: SIGSEGV). */
#include "bsd_sys.h"

static void res(const char *label, long r) {
    say(label);
    if (r < 0) {
        say(err_name(r));
        say("\n");
    } else {
        say_num("", r);
    }
}

static int same(const char *a, const char *b, unsigned long n) {
    for (unsigned long i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static void files(void) {
    bstat st;
    char buf[16];
    res("mkdir d ", b_mkdir("d", 0755));
    res("mkdir d again ", b_mkdir("d", 0755));
    long fd = b_open("d/f", B_WRONLY | B_CREAT | B_TRUNC, 0644);
    res("open d/f ", fd >= 0 ? 0 : fd);
    res("write ", b_write((int)fd, "hello world", 11));
    res("fstat size ", b_fstat((int)fd, &st) ? -1 : st.size);
    b_close((int)fd);
    res("stat ", b_stat("d/f", &st));
    say_num("regular ", (st.mode & 0170000) == 0100000);
    say_num("nlink ", st.nlink);
    fd = b_open("d/f", B_RDONLY, 0);
    res("read ", b_read((int)fd, buf, 5));
    say_num("hello ", same(buf, "hello", 5));
    res("lseek set ", (long)b_lseek((int)fd, 6, 0));
    res("read rest ", b_read((int)fd, buf, 16));
    say_num("world ", same(buf, "world", 5));
    res("lseek end ", (long)b_lseek((int)fd, 0, 2));
    res("dup2 to 20 ", b_dup2((int)fd, 20));
    res("read at end via 20 ", b_read(20, buf, 4));
    res("close 20 ", b_close(20));
    res("close 20 again ", b_close(20));
    long d2 = b_dup((int)fd);
    res("dup ", d2 > (long)fd ? 0 : d2);
    b_close((int)d2);
    b_close((int)fd);
    res("rename ", b_rename("d/f", "d/g"));
    res("stat old name ", b_stat("d/f", &st));
    res("exclusive create ", b_open("d/g", B_WRONLY | B_CREAT | B_EXCL, 0644));
    res("open file as directory ", b_open("d/g", B_RDONLY | B_DIRECTORY, 0));
    fd = b_open("d", B_RDONLY | B_DIRECTORY, 0);
    res("open directory ", fd >= 0 ? 0 : fd);
    b_close((int)fd);
    res("rmdir full ", b_rmdir("d"));
    res("unlink ", b_unlink("d/g"));
    res("rmdir ", b_rmdir("d"));
    res("rmdir gone ", b_rmdir("d"));
    fd = b_open("a", B_WRONLY | B_CREAT | B_APPEND, 0600);
    b_write((int)fd, "1", 1);
    b_close((int)fd);
    fd = b_open("a", B_WRONLY | B_APPEND, 0);
    b_write((int)fd, "2", 1);
    b_close((int)fd);
    res("appended size ", b_stat("a", &st) ? -1 : st.size);
    b_unlink("a");
}

static void processes(void) {
    int p[2];
    res("pipe ", b_pipe(p));
    res("pipe write ", b_write(p[1], "abc", 3));
    char buf[8];
    res("pipe read ", b_read(p[0], buf, 8));
    long pid = b_fork();
    if (pid == 0) {
        b_write(p[1], "c", 1);
        b_exit(5);
    }
    int status = 0;
    u32 rss = 0;
    long w = b_wait4(pid, &status, 0, &rss);
    say_num("wait4 is the child ", w == pid);
    say_num("exited ", b_exited(status));
    say_num("exit code ", b_exit_code(status));
    res("child wrote ", b_read(p[0], buf, 8));
    pid = b_fork();
    if (pid == 0) b_exit(300);
    b_wait4(pid, &status, 0, 0);
    say_num("exit code of 300 ", b_exit_code(status));
    say_num("not signalled ", b_term_signal(status));
    res("wait4 without children ", b_wait4(-1, &status, 1, 0));
    b_close(p[0]);
    b_close(p[1]);
    say_num("pid positive ", b_getpid() > 0);
}

static void sockets(void) {
    baddr a, b;
    long s = b_socket(B_INET, B_STREAM);
    b_inet_addr(&a, 0x7f000001u, 0);
    res("bind ", b_bind((int)s, &a));
    res("listen ", b_listen((int)s, 4));
    res("getsockname ", b_getsockname((int)s, &b, 128));
    say_num("family inet ", b_addr_family(&b) == B_INET);
    say_num("length ", b.len);
    say_num("port set ", b_addr_port(&b) != 0);
    baddr small;
    res("getsockname into 4 bytes ", b_getsockname((int)s, &small, 4));
    say_num("full length ", small.len);
    long c = b_socket(B_INET, B_STREAM);
    res("connect ", b_connect((int)c, &b));
    long acc = b_accept((int)s);
    res("accept ", acc >= 0 ? 0 : acc);
    res("send ", b_send((int)c, "ping", 4));
    char buf[16];
    res("recv ", b_recv((int)acc, buf, 16));
    say_num("ping ", same(buf, "ping", 4));
    res("select readable ", b_select_read((int)acc));
    b_send((int)acc, "pong", 4);
    res("select after send ", b_select_read((int)c));
    bpoll pp[2] = {{(int)c, B_POLLIN, 0}, {(int)acc, B_POLLOUT, 0}};
    res("poll ", b_poll(pp, 2, 1000));
    say_num("revents in ", pp[0].revents);
    say_num("revents out ", pp[1].revents);
    res("poll nothing for 10 ms ", b_poll(0, 0, 10));
    b_close((int)acc);
    b_close((int)c);
    b_close((int)s);

    b_unlink("u.sock");
    s = b_socket(B_UNIX, B_STREAM);
    b_unix_addr(&a, "u.sock");
    res("unix bind ", b_bind((int)s, &a));
    bstat st;
    res("socket file ", b_stat("u.sock", &st));
    say_num("is socket ", (st.mode & 0170000) == 0140000);
    res("unix listen ", b_listen((int)s, 1));
    c = b_socket(B_UNIX, B_STREAM);
    res("unix connect ", b_connect((int)c, &a));
    acc = b_accept((int)s);
    res("unix send ", b_send((int)acc, "unix", 4));
    res("unix recv ", b_recv((int)c, buf, 16));
    b_close((int)acc);
    b_close((int)c);
    b_close((int)s);
    b_unlink("u.sock");

    int sv[2];
    res("socketpair ", b_socketpair(sv));
    res("pair send ", b_send(sv[0], "pair", 4));
    res("pair recv ", b_recv(sv[1], buf, 16));
    b_close(sv[0]);
    res("pair after close ", b_recv(sv[1], buf, 16));
    b_close(sv[1]);
}

static void time_and_memory(void) {
    u32 sec = 0, usec = 0, rss = 0;
    res("gettimeofday ", b_time_of_day(&sec, &usec));
    say_num("seconds plausible ", sec > 1600000000u);
    say_num("microseconds below a million ", usec < 1000000u);
    res("getrusage ", b_rusage_maxrss(&rss));
    say_num("maxrss positive ", rss > 0);
    unsigned char e[300];
    res("getentropy 256 ", b_getentropy(e, 256));
    res("getentropy 257 ", b_getentropy(e, 257));

    unsigned long m = b_mmap_anon(8192, B_PROT_READ | B_PROT_WRITE);
    say_num("mmap page aligned ", m != 0 && (m & 4095u) == 0);
    unsigned char *p = (unsigned char *)m;
    p[0] = 1;
    p[4096] = 2;
    unsigned char vec[2] = {9, 9};
    res("mincore ", b_mincore(p, 8192, vec));
    say_num("resident ", (vec[0] & 1) + (vec[1] & 1));
    res("mincore unaligned ", b_mincore(p + 1, 4096, vec));
    res("mprotect read only ", b_mprotect(p, 4096, B_PROT_READ));
    say_num("still readable ", p[0]);
    res("msync ", b_msync(p, 8192));
    res("madvise ", b_madvise_willneed(p, 8192));
    res("munmap ", b_munmap(p, 8192));
    res("mincore unmapped ", b_mincore(p, 4096, vec));
}

int main(int argc, char **argv) {
    if (argc >= 2 && same(argv[1], "child", 6)) {
        say("child started by execve\n");
        b_exit(7);
    }
    if (argc >= 3 && same(argv[1], "chain", 6)) {
        static char emulator[600] = "TARVO_EXEC_EMULATOR=";
        unsigned long n = 20;
        for (const char *p = argv[2]; *p && n < sizeof emulator - 1; p++) emulator[n++] = *p;
        char *env[] = {emulator, "TARVO_SYSROOT=/", 0};
        char *again[] = {"bsd", "chained", argv[0], 0};
        res("execve failed ", b_execve_env(argv[0], again, env));
        b_exit(99);
    }
    if (argc >= 2 && (same(argv[1], "bus", 4) || same(argv[1], "segv", 5))) {
        volatile char *p = (volatile char *)b_mmap_anon(8192, 0);
        if (same(argv[1], "segv", 5)) b_munmap((void *)p, 8192);
        say("store\n");
        p[4096] = 1;
        say("stored\n");
        b_exit(0);
    }
    if (argc >= 3 && same(argv[1], "chained", 8)) {
        char *child[] = {"bsd", "child", 0};
        res("execve failed ", b_execve_env(argv[2], child, 0));
        b_exit(99);
    }
    if (argc >= 3 && same(argv[1], "own", 4)) {
        if (b_chdir(argv[2]) != 0) b_exit(2);
        b_own_section(argc, argv);
        b_exit(0);
    }
    if (argc < 2 || b_chdir(argv[1]) != 0) b_exit(2);
    say("bsd\n");
    files();
    processes();
    sockets();
    time_and_memory();
    b_exit(0);
}
