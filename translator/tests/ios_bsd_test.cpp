// The BSD calls of iOS guests on this host through the system call entry, on a real guest
// window: the Darwin ABI tables both ways, host fork/wait4 and execve, and the 32-bit
// records and directory listings against the host's own answers in a temporary tree.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ios_bsd_fixture.hpp"

extern "C" {
#include "a32_guest_mem.h"
#include "a32_interp.h"
#include "a32_ios.h"
#include "a32_personalities.h"
#include "a32_vm.h"
#include "ios_abi.h"
#include "ios_bsd.h"
#include "ios_svc.h"
}

namespace {

using namespace ios_bsd_test;

// ---- the ABI tables ----------------------------------------------------------------------------

TEST(IosAbi, error_numbers_map_both_ways) {
    const std::pair<int, int> pairs[] = {
        {EPERM, 1},         {ENOENT, 2},         {EINTR, 4},          {EBADF, 9},           {EAGAIN, 35},
        {ENOMEM, 12},       {EACCES, 13},        {EFAULT, 14},        {EEXIST, 17},         {EINVAL, 22},
        {EMFILE, 24},       {ENOTTY, 25},        {EPIPE, 32},         {ERANGE, 34},         {EINPROGRESS, 36},
        {EALREADY, 37},     {ENOTSOCK, 38},      {EDESTADDRREQ, 39},  {EMSGSIZE, 40},       {EPROTOTYPE, 41},
        {ENOPROTOOPT, 42},  {EPROTONOSUPPORT, 43}, {EOPNOTSUPP, 45},  {EAFNOSUPPORT, 47},   {EADDRINUSE, 48},
        {EADDRNOTAVAIL, 49}, {ENETDOWN, 50},     {ENETUNREACH, 51},   {ECONNABORTED, 53},   {ECONNRESET, 54},
        {ENOBUFS, 55},      {EISCONN, 56},       {ENOTCONN, 57},      {ETIMEDOUT, 60},      {ECONNREFUSED, 61},
        {ELOOP, 62},        {ENAMETOOLONG, 63},  {EHOSTUNREACH, 65},  {ENOTEMPTY, 66},      {ENOLCK, 77},
        {ENOSYS, 78},       {EOVERFLOW, 84},     {ECANCELED, 89},     {EIDRM, 90},          {ENOMSG, 91},
        {EILSEQ, 92},       {EBADMSG, 94},       {EPROTO, 100},       {ETIME, 101},         {ENOTRECOVERABLE, 104},
        {EOWNERDEAD, 105},
    };
    for (auto [host, darwin] : pairs) {
        SCOPED_TRACE(host);
        EXPECT_EQ(a32_ios_host_to_darwin_errno(host), darwin);
        EXPECT_EQ(ios_abi_errno_to_host(darwin), host);
    }
    EXPECT_EQ(a32_ios_host_to_darwin_errno(0), 22);
}

TEST(IosAbi, open_and_at_flags_map_both_ways) {
    const std::pair<uint32_t, int> bits[] = {
        {0x4, O_NONBLOCK}, {0x8, O_APPEND}, {0x100, O_NOFOLLOW},       {0x200, O_CREAT},
        {0x400, O_TRUNC},  {0x800, O_EXCL}, {0x100000, O_DIRECTORY}, {0x1000000, O_CLOEXEC},
    };
    for (auto [d, h] : bits) {
        SCOPED_TRACE(d);
        EXPECT_EQ(ios_abi_open_flags(d | 1u), h | O_WRONLY);
        EXPECT_EQ(ios_abi_open_flags_to_darwin(h | O_RDWR), d | 2u);
    }
    // O_SHLOCK, O_EXLOCK, O_NOCTTY and O_SYMLINK are dropped
    EXPECT_EQ(ios_abi_open_flags(0x10u | 0x20u | 0x20000u | 0x200000u), 0);
    EXPECT_EQ(ios_abi_fl_to_darwin(O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE), 5u);
    EXPECT_EQ(ios_abi_fl_to_host(0xcu), O_NONBLOCK | O_APPEND);
    EXPECT_EQ(ios_abi_at_fd((uint32_t)-2), AT_FDCWD);
    EXPECT_EQ(ios_abi_at_fd(7), 7);
    const std::pair<uint32_t, int> at[] = {
        {0x10, AT_EACCESS}, {0x20, AT_SYMLINK_NOFOLLOW}, {0x40, AT_SYMLINK_FOLLOW}, {0x80, AT_REMOVEDIR}};
    for (auto [d, h] : at) EXPECT_EQ(ios_abi_at_flags(d), h) << d;
}

TEST(IosAbi, ioctl_fcntl_pathconf_and_limits) {
    const std::pair<uint32_t, unsigned long> req[] = {{0x20006601u, FIOCLEX},    {0x20006602u, FIONCLEX},
                                                     {0x4004667fu, FIONREAD},   {0x40087468u, TIOCGWINSZ},
                                                     {0x8004667eu, FIONBIO}};
    for (auto [d, h] : req) EXPECT_EQ(ios_abi_ioctl_request(d), h) << std::hex << d;
    EXPECT_EQ(ios_abi_ioctl_request(0x40046601u), 0ul);
    EXPECT_EQ(ios_abi_fcntl_cmd(67), F_DUPFD_CLOEXEC);
    EXPECT_EQ(ios_abi_fcntl_cmd(50), -1);  // F_GETPATH is the caller's
    EXPECT_EQ(ios_abi_fcntl_cmd(5), -1);
    EXPECT_EQ(ios_abi_pathconf_name(4), _PC_NAME_MAX);
    EXPECT_EQ(ios_abi_pathconf_name(5), _PC_PATH_MAX);
    EXPECT_EQ(ios_abi_pathconf_name(18), _PC_FILESIZEBITS);
    EXPECT_EQ(ios_abi_pathconf_name(0), -1);
    const int res[] = {RLIMIT_CPU,  RLIMIT_FSIZE,   RLIMIT_DATA,  RLIMIT_STACK, RLIMIT_CORE,
                       RLIMIT_AS,   RLIMIT_MEMLOCK, RLIMIT_NPROC, RLIMIT_NOFILE};
    for (uint32_t d = 0; d < 9; d++) EXPECT_EQ(ios_abi_rlimit_resource(d), res[d]) << d;
    EXPECT_EQ(ios_abi_rlimit_resource(9), -1);
    EXPECT_EQ(ios_abi_rlim_to_darwin(RLIM_INFINITY), 0x7fffffffffffffffull);
    EXPECT_EQ(ios_abi_rlim_to_host(0x7fffffffffffffffull), (uint64_t)RLIM_INFINITY);
    EXPECT_EQ(ios_abi_rlim_to_darwin(1024), 1024u);
    EXPECT_EQ(ios_abi_rlim_to_host(1024), 1024u);
}

TEST(IosAbi, families_socket_options_and_message_flags) {
    EXPECT_EQ(ios_abi_family_to_host(1), AF_UNIX);
    EXPECT_EQ(ios_abi_family_to_host(2), AF_INET);
    EXPECT_EQ(ios_abi_family_to_host(30), AF_INET6);
    EXPECT_EQ(ios_abi_family_to_host(17), -1);
    EXPECT_EQ(ios_abi_family_to_darwin(AF_INET6), 30);
    EXPECT_EQ(ios_abi_family_to_darwin(AF_UNIX), 1);
    EXPECT_EQ(ios_abi_sockopt_level(0xffff), SOL_SOCKET);
    EXPECT_EQ(ios_abi_sockopt_level(IPPROTO_TCP), IPPROTO_TCP);
    const std::pair<int, int> so[] = {{0x4, SO_REUSEADDR},  {0x8, SO_KEEPALIVE}, {0x20, SO_BROADCAST},
                                      {0x80, SO_LINGER},    {0x200, SO_REUSEPORT}, {0x1001, SO_SNDBUF},
                                      {0x1002, SO_RCVBUF},  {0x1007, SO_ERROR},  {0x1008, SO_TYPE}};
    for (auto [d, h] : so) EXPECT_EQ(ios_abi_sockopt_name(0xffff, d), h) << d;
    EXPECT_EQ(ios_abi_sockopt_name(0xffff, 0x1006), -1);
    EXPECT_EQ(ios_abi_sockopt_name(IPPROTO_TCP, 1), 1);
    EXPECT_EQ(ios_abi_sockopt_name(IPPROTO_IPV6, 27), IPV6_V6ONLY);
    EXPECT_EQ(ios_abi_sockopt_name(IPPROTO_TCP, -1), -1);
    const std::pair<uint32_t, int> msg[] = {{0x1, MSG_OOB},     {0x2, MSG_PEEK},       {0x4, MSG_DONTROUTE},
                                            {0x8, MSG_EOR},     {0x10, MSG_TRUNC},     {0x20, MSG_CTRUNC},
                                            {0x40, MSG_WAITALL}, {0x80, MSG_DONTWAIT}, {0x80000, MSG_NOSIGNAL}};
    for (auto [d, h] : msg) {
        EXPECT_EQ(ios_abi_msg_flags_to_host(d), h) << d;
        EXPECT_EQ(ios_abi_msg_flags_to_darwin(h), d) << d;
    }
    EXPECT_EQ(ios_abi_msg_flags_to_host(0x100u), 0);
}

// ---- process calls ---------------------------------------------------------------------------------

TEST_F(IosBsd, wait_status_of_a_child_killed_by_each_signal_carries_darwin_numbers) {
    const std::pair<int, uint32_t> sigs[] = {
        {SIGHUP, 1},   {SIGINT, 2},   {SIGQUIT, 3},  {SIGILL, 4},    {SIGTRAP, 5},    {SIGABRT, 6},
        {SIGFPE, 8},   {SIGKILL, 9},  {SIGBUS, 10},  {SIGSEGV, 11},  {SIGSYS, 12},    {SIGPIPE, 13},
        {SIGALRM, 14}, {SIGTERM, 15}, {SIGXCPU, 24}, {SIGXFSZ, 25},  {SIGVTALRM, 26}, {SIGPROF, 27},
        {SIGUSR1, 30}, {SIGUSR2, 31},
    };
    uint32_t st = room(4), ru = room(72);
    for (auto [host, darwin] : sigs) {
        SCOPED_TRACE(host);
        pid_t pid = fork();
        if (pid == 0) {
            struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
            signal(host, SIG_DFL);
            sigset_t all;
            sigemptyset(&all);
            sigprocmask(SIG_SETMASK, &all, nullptr);
            raise(host);
            _exit(0);
        }
        R r = svc(7, {(uint32_t)pid, st, 0, ru});
        ASSERT_FALSE(r.c) << r.r0;
        EXPECT_EQ(r.r0, (uint32_t)pid);
        EXPECT_EQ(w32(st) & 0x7fu, darwin);
        EXPECT_EQ(w32(st) >> 8, 0u);
    }
    pid_t pid = fork();
    if (pid == 0) {
        raise(SIGSTOP);
        _exit(3);
    }
    R r = svc(7, {(uint32_t)pid, st, 2 /* WUNTRACED */, 0});
    ASSERT_FALSE(r.c);
    EXPECT_EQ(w32(st), 0x7fu | 17u << 8);  // stopped by Darwin's SIGSTOP
    kill(pid, SIGCONT);
    r = svc(7, {(uint32_t)pid, st, 0, 0});
    EXPECT_EQ(w32(st), 3u << 8);
}

TEST_F(IosBsd, fork_gives_r1_1_in_the_child_and_0_in_the_parent) {
    R r = svc(2, {});
    if (r.r1 == 1) _exit(r.r0 == 0 && !r.c ? 7 : 8);
    ASSERT_FALSE(r.c);
    EXPECT_EQ(r.r1, 0u);
    int st = 0;
    ASSERT_EQ(waitpid((pid_t)r.r0, &st, 0), (pid_t)r.r0);
    EXPECT_EQ(WEXITSTATUS(st), 7);
}

TEST_F(IosBsd, refused_identity_changes_report_the_host_error) {
    pid_t pid = fork();
    if (pid == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        R u = svc(23, {0});
        R g = svc(181, {0});
        _exit(u.c && u.r0 == 1 && g.c && g.r0 == 1 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(IosBsd, execve_of_a_host_program_is_refused_and_the_caller_runs_on) {
    uint32_t path = str("/bin/true"), arg0 = str("true");
    uint32_t argv = room(8);
    memcpy(hva(argv), &arg0, 4);
    pid_t pid = fork();
    if (pid == 0) {
        R r = svc(59, {path, argv, 0});
        _exit(r.c && r.r0 == 13 ? 42 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 42);  // /bin/true would have ended it with 0
}

TEST_F(IosBsd, entropy_time_usage_and_limits) {
    uint32_t buf = room(300);
    memset(hva(buf), 0, 300);
    R r = svc(500, {buf, 256});
    EXPECT_FALSE(r.c);
    int nonzero = 0;
    for (int i = 0; i < 256; i++) nonzero += hva(buf)[i] != 0;
    EXPECT_GT(nonzero, 0);
    r = svc(500, {buf, 257});
    EXPECT_TRUE(r.c);
    EXPECT_EQ(r.r0, 5u);
    uint32_t tv = room(8), tz = room(8, "zzzzzzzz", 8);
    r = svc(116, {tv, tz});
    EXPECT_FALSE(r.c);
    EXPECT_NEAR((double)w32(tv), (double)time(nullptr), 2.0);
    EXPECT_LT(w32(tv + 4), 1000000u);
    EXPECT_EQ(w64(tz), 0u);
    uint32_t ru = room(72);
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    EXPECT_FALSE(svc(117, {0, ru}).c);
    getrusage(RUSAGE_SELF, &after);
    EXPECT_GE(w32(ru + 16), (uint32_t)(before.ru_maxrss * 1024));  // ru_maxrss in bytes
    EXPECT_LE(w32(ru + 16), (uint32_t)(after.ru_maxrss * 1024));
    uint32_t rl = room(16);
    EXPECT_FALSE(svc(194, {8 | 0x1000, rl}).c);  // RLIMIT_NOFILE
    struct rlimit host;
    getrlimit(RLIMIT_NOFILE, &host);
    EXPECT_EQ(w64(rl), (uint64_t)host.rlim_cur);
    r = svc(230, {0, 0, 0});  // poll with no descriptors
    EXPECT_FALSE(r.c);
    EXPECT_EQ(r.r0, 0u);
}

// ---- files ------------------------------------------------------------------------------------------

TEST_F(IosBsd, stat_records_keep_the_low_words_and_the_whole_inode) {
    ios_host_stat st{};
    st.ino = 0x123456789aull;
    st.mtime = 0x100000005ll;  // after 2038
    st.mtime_ns = 7;
    st.btime = 0x200000001ll;
    st.mode = 0100644;
    st.size = 0x1122334455ull;
    uint32_t a = room(96), b = room(108);
    ios_emit_stat(ctx_, a, &st, 0);
    ios_emit_stat(ctx_, b, &st, 1);
    EXPECT_EQ(w32(a + 4), 0x3456789au);
    EXPECT_EQ(w32(a + 32), 5u);
    EXPECT_EQ(w32(a + 36), 7u);
    EXPECT_EQ(w64(a + 48), 0x1122334455ull);
    EXPECT_EQ(w64(b + 8), 0x123456789aull);
    EXPECT_EQ(w32(b + 36), 5u);
    EXPECT_EQ(w32(b + 52), 1u);
    EXPECT_EQ(w64(b + 60), 0x1122334455ull);
    EXPECT_EQ(hva(b + 4)[0] | hva(b + 4)[1] << 8, 0100644);

    A32TempDir dir;
    dir.write("f", "hello");
    struct stat host;
    ASSERT_EQ(stat(dir.file("f").c_str(), &host), 0);
    uint32_t p = str(dir.file("f"));
    ASSERT_FALSE(svc(338, {p, b}).c);
    EXPECT_EQ(w64(b + 8), (uint64_t)host.st_ino);
    EXPECT_EQ(w64(b + 60), 5u);
    EXPECT_EQ(w32(b + 36), (uint32_t)host.st_mtim.tv_sec);
    EXPECT_EQ(w32(b + 80), 0u);  // st_flags
    ASSERT_FALSE(svc(188, {p, a}).c);
    EXPECT_EQ(w32(a + 4), (uint32_t)host.st_ino);
    EXPECT_EQ(w32(a + 12), host.st_uid);
    R r = svc(188, {p, 0x100});
    EXPECT_TRUE(r.c);
    EXPECT_EQ(r.r0, 14u);
}

TEST_F(IosBsd, statfs64_names_the_file_system_of_the_folder) {
    A32TempDir dir;
    std::string cmd = "findmnt -n -o FSTYPE -T '" + dir.path() + "'";
    FILE *f = popen(cmd.c_str(), "r");
    char type[64] = "";
    if (!f || !fgets(type, sizeof type, f)) GTEST_SKIP() << "findmnt gives no answer";
    pclose(f);
    type[strcspn(type, "\n")] = '\0';
    uint32_t rec = room(2168);
    memset(hva(rec), 0xee, 2168);
    ASSERT_FALSE(svc(345, {str(dir.path()), rec}).c);
    EXPECT_EQ(std::string((const char *)hva(rec + 72)), std::string(type).substr(0, 15));
    struct statfs host;
    statfs(dir.path().c_str(), &host);
    EXPECT_EQ(w32(rec), (uint32_t)host.f_bsize);
    EXPECT_EQ(w64(rec + 8), (uint64_t)host.f_blocks);
    EXPECT_NE(std::string((const char *)hva(rec + 88)), "");
    for (int i = 2136; i < 2168; i++) EXPECT_EQ(hva(rec)[i], 0) << i;
    EXPECT_EQ(svc(347, {0, 0}).r0, 1u);
    R r = svc(347, {rec, 2167});
    EXPECT_TRUE(r.c);
    EXPECT_EQ(r.r0, 22u);
}

TEST_F(IosBsd, getdirentries64_record_sizes_a_buffer_too_small_and_resumption) {
    A32TempDir dir;
    dir.mkdir("d");
    dir.write("d/ab", "");
    dir.write("d/abc", "");
    dir.write("d/abcdefghijklmnopqrst", "");
    R o = svc(5, {str(dir.file("d")), 0x100000, 0});
    ASSERT_FALSE(o.c);
    uint32_t fd = o.r0, buf = room(4096), pos = room(8);
    std::map<std::string, uint32_t> lens;
    // the first entry never fits 20 bytes: EINVAL, not 0 (which reads as the end)
    R r = svc(344, {fd, buf, 20, pos});
    EXPECT_TRUE(r.c);
    EXPECT_EQ(r.r0, 22u);
    std::string seen;
    for (;;) {
        r = svc(344, {fd, buf, 48, pos});  // room for one or two small records at a time
        if (r.c && r.r0 == 22u) {          // the 44-byte record after one 24- or 28-byte one
            r = svc(344, {fd, buf, 4096, pos});
        }
        ASSERT_FALSE(r.c) << r.r0;
        if (r.r0 == 0) break;
        for (uint32_t off = 0; off < r.r0;) {
            uint16_t reclen = (uint16_t)(hva(buf + off + 16)[0] | hva(buf + off + 16)[1] << 8);
            std::string name((const char *)hva(buf + off + 21));
            EXPECT_EQ(hva(buf + off + 18)[0], name.size());
            lens[name] = reclen;
            off += reclen;
        }
    }
    EXPECT_EQ(lens["ab"], 24u);
    EXPECT_EQ(lens["abc"], 28u);
    EXPECT_EQ(lens["abcdefghijklmnopqrst"], 44u);
    EXPECT_EQ(lens.size(), 5u);  // with "." and ".."
    svc(6, {fd});
}

TEST_F(IosBsd, getdirentries64_reads_ten_thousand_entries_once_each_in_4k_buffers) {
    A32TempDir dir;
    for (int i = 0; i < 10000; i++) {
        std::string n = dir.file("entry-" + std::to_string(i));
        int f = open(n.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(f, 0);
        close(f);
    }
    R o = svc(5, {str(dir.path()), 0x100000, 0});
    ASSERT_FALSE(o.c);
    uint32_t buf = room(4096);
    std::multiset<std::string> names;
    for (;;) {
        R r = svc(344, {o.r0, buf, 4096, 0});
        ASSERT_FALSE(r.c);
        if (r.r0 == 0) break;
        for (uint32_t off = 0; off < r.r0; off += hva(buf + off + 16)[0] | hva(buf + off + 16)[1] << 8)
            names.insert((const char *)hva(buf + off + 21));
    }
    EXPECT_EQ(names.size(), 10002u);
    for (int i = 0; i < 10000; i++) ASSERT_EQ(names.count("entry-" + std::to_string(i)), 1u) << i;
    svc(6, {o.r0});
}

TEST_F(IosBsd, open_masks_flags_and_fcntl_reports_darwin_bits) {
    A32TempDir dir;
    uint32_t p = str(dir.file("f"));
    // O_WRONLY | O_NONBLOCK | O_CREAT with O_SHLOCK, O_EXLOCK and O_SYMLINK set
    R r = svc(5, {p, 0x1u | 0x4u | 0x200u | 0x10u | 0x20u | 0x200000u, 0600});
    ASSERT_FALSE(r.c) << r.r0;
    uint32_t fd = r.r0;
    EXPECT_EQ(svc(92, {fd, 3, 0}).r0, 5u);  // F_GETFL
    EXPECT_EQ(svc(4, {fd, str("data"), 4}).r0, 4u);
    EXPECT_EQ(svc(3, {fd, 0x10, 0}).r0, 0u);  // count 0: no buffer test
    r = svc(92, {fd, 5, 0});
    EXPECT_TRUE(r.c);
    EXPECT_EQ(r.r0, 22u);
    svc(6, {fd});
    // openat with AT_FDCWD and a relative path is open
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    r = svc(463, {(uint32_t)-2, str("f"), 0, 0});
    ASSERT_FALSE(r.c);
    uint32_t buf = room(8);
    EXPECT_EQ(svc(3, {r.r0, buf, 8}).r0, 4u);
    svc(6, {r.r0});
    ASSERT_FALSE(svc(57, {str("../rel/target"), str(dir.file("l"))}).c);
    uint32_t lb = room(64);
    r = svc(58, {str(dir.file("l")), lb, 64});
    EXPECT_EQ(std::string((const char *)hva(lb), r.r0), "../rel/target");
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(IosBsd, f_getpath_gives_the_guest_path_under_a_guest_root) {
    A32TempDir dir;
    dir.mkdir("etc");
    dir.write("etc/f", "x");
    ctx_->sysroot = const_cast<char *>(dir.path().c_str());
    R r = svc(5, {str("/etc/f"), 0, 0});
    ASSERT_FALSE(r.c) << r.r0;
    uint32_t buf = room(1024);
    ASSERT_FALSE(svc(92, {r.r0, 50, buf}).c);
    EXPECT_EQ(std::string((const char *)hva(buf)), "/etc/f");
    R again = svc(5, {buf, 0, 0});  // the guest can open what it was told
    EXPECT_FALSE(again.c) << again.r0;
    svc(6, {again.r0});
    svc(6, {r.r0});
}

}  // namespace
