// Guest paths under the sysroot, the shared /tmp, and the virtual /proc files.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "a32_test_window.h"

extern "C" {
#include "a32_dircache.h"
#include "a32_guest_mem.h"
#include "a32_paths.h"
#include "a32_vm.h"
}

namespace {

// Checks how guest path names become host paths below a sysroot, how /tmp and /proc are treated
// apart, and how getcwd maps a host directory back. Fixture tests share a temporary root and a
// zeroed context, mostly going through a helper that turns a failed resolution into a marker
// string. Some later tests take a context from a32_test_window_ctx and clear the sysroot they lent
// it. Tests that call chdir hold a guard that restores the old directory, and the directory cache
// tests reset that cache at start and end, as it hangs on no context.
class CwdGuard {
public:
    CwdGuard() {
        // An empty string records that the directory could not be read, and the destructor then
        // leaves the process where it is.
        if (!getcwd(saved_, sizeof saved_)) saved_[0] = '\0';
    }
    ~CwdGuard() {
        // Declare the guard after a local temporary directory: locals are destroyed in reverse
        // order, so the process leaves that directory before the A32TempDir object goes away.
        if (saved_[0] && chdir(saved_) != 0) perror("chdir");
    }

private:
    char saved_[PATH_MAX];
};

class GuestPaths : public ::testing::Test {
protected:
    void SetUp() override {
        // Zeroing gives argc, argv and auxv_bytes a known empty state, so a test sets only the
        // fields it needs.
        memset(&ctx_, 0, sizeof ctx_);
        root_.mkdir("lib");
        root_.mkdir("etc");
        sysroot_ = root_.path() + "/";  // trailing slash on purpose
        // The context holds a pointer into sysroot_, so that string must not be reassigned or
        // grown while ctx_ is in use.
        ctx_.sysroot = &sysroot_[0];
    }
    std::string resolve(const std::string &path, int follow = 1, int dirfd = A32_DIRFD_CWD) {
        char buf[A32_PATH_MAX];
        // Any non-zero return becomes "<fail>", which keeps a refusal apart from the empty result
        // that an empty path gives on success.
        if (a32_sys_resolve_guest_path_str_at(&ctx_, dirfd, path.c_str(), buf, sizeof buf, follow) != 0)
            return "<fail>";
        return buf;
    }
    A32TempDir root_;
    std::string sysroot_;
    a32_guest_ctx ctx_;
};

TEST_F(GuestPaths, reroots_absolute_paths_and_accepts_host_paths_under_the_sysroot) {
    const std::string r = root_.path();
    // With a root of /tmp/r, "/lib/x" gives /tmp/r/lib/x, and /tmp/r/lib/x gives itself rather
    // than getting the prefix twice. Leading ".." stops at the root. "//lib/./x/../y" drops x
    // although no such entry exists.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/lib/x", r + "/lib/x"},
        {r + "/lib/x", r + "/lib/x"},
        {r, r},
        {"/../..", r},
        {"//lib/./x/../y", r + "/lib/y"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(resolve(c.in), c.out);
    }
    // sysroot_ is one character longer than r; the prefix length leaves out the trailing slash, so
    // a guest path that starts with a slash can be appended directly.
    EXPECT_EQ(a32_sys_sysroot_prefix_len(&ctx_), r.size());
}

TEST_F(GuestPaths, without_sysroot_paths_pass_unchanged) {
    ctx_.sysroot = nullptr;
    EXPECT_EQ(resolve("rel/x"), "rel/x");
    EXPECT_EQ(resolve("/etc/passwd"), "/etc/passwd");
    // A sysroot made of slashes alone has nothing left once they are dropped, so it must act like
    // no sysroot at all.
    std::string slashes = "///";
    ctx_.sysroot = &slashes[0];
    EXPECT_EQ(resolve("/etc/passwd"), "/etc/passwd");
}

TEST_F(GuestPaths, follows_links_inside_the_guest_view) {
    // The link targets are guest paths. "/lib/real.so" has to land under the temporary root, not
    // in the host's /lib, and "real.so" starts from the directory that holds the link.
    root_.write("lib/real.so", "x");
    root_.symlink("/lib/real.so", "lib/ld.so");
    root_.symlink("real.so", "lib/rel.so");
    root_.symlink("/etc", "lib/etcdir");
    EXPECT_EQ(resolve("/lib/ld.so"), root_.file("lib/real.so"));
    EXPECT_EQ(resolve("/lib/rel.so"), root_.file("lib/real.so"));
    // With follow set to 0 only the last component is left as a link; links earlier in the path
    // are still followed, as the etcdir check below shows.
    EXPECT_EQ(resolve("/lib/ld.so", 0), root_.file("lib/ld.so"));
    // An absolute link in an intermediate component stays inside the sysroot.
    EXPECT_EQ(resolve("/lib/etcdir/passwd", 0), root_.file("etc/passwd"));
}

TEST_F(GuestPaths, follows_thirty_two_links_and_refuses_a_longer_chain) {
    // Thirty-two links are followed; a longer chain is refused rather than left for the
    // host to follow (its end could point anywhere on the host).
    for (int i = 0; i < 40; i++)
        root_.symlink("/l" + std::to_string(i + 1), "l" + std::to_string(i));
    // From l8 the walk takes links l8 to l39, exactly 32, and ends at l40, which does not exist
    // but still resolves. From l0 it would need 40.
    EXPECT_EQ(resolve("/l8"), root_.file("l40"));
    EXPECT_EQ(resolve("/l0"), "<fail>");
    EXPECT_EQ(resolve("/l0", 0), root_.file("l0"));  // the last link itself, not followed
    A32TempDir host_tmp;
    const std::string t = host_tmp.path();
    // The same limit is tried on a chain in the shared /tmp. Links m0 to m32 lead to m33, whose
    // target is the host's /etc/passwd, 34 links in all, so the walk must give up before it gets
    // there.
    for (int i = 0; i < 33; i++) host_tmp.symlink(t + "/m" + std::to_string(i + 1), "m" + std::to_string(i));
    host_tmp.symlink("/etc/passwd", "m33");
    EXPECT_EQ(resolve(t + "/m0"), "<fail>");
}

// What a32_path_open reads at a guest path ("<errno N>" when it cannot open it).
static std::string read_guest(const a32_guest_ctx *ctx, const char *path) {
    int fd = a32_path_open(ctx, A32_DIRFD_CWD, path, 1, O_RDONLY | O_CLOEXEC, 0);
    // A failed open comes back as a negated errno, so a missing file reads as "<errno 2>", which
    // is ENOENT. The cache steps compare against that text.
    if (fd < 0) return "<errno " + std::to_string(-fd) + ">";
    std::string s = a32_read_fd(fd);
    close(fd);
    return s;
}

TEST_F(GuestPaths, kept_directories_follow_what_others_change_in_the_sysroot) {
    // Lookups keep the directories they walked through; each change below is made by the
    // host behind the walk's back, and the next lookup must see it.
    a32_dircache_reset();
    const std::string r = root_.path();
    root_.mkdir("lib/a");
    root_.write("lib/a/f", "one");
    // The first read walks the directories and the second can use what the first one kept; both
    // must agree before the changes begin.
    EXPECT_EQ("one", read_guest(&ctx_, "/lib/a/f"));
    EXPECT_EQ("one", read_guest(&ctx_, "/lib/a/f"));
    // The steps build on each other and must stay in this order. The first leaves lib/old holding
    // "one", the fifth moves it to lib/m and expects "one" again, and the third removes only the
    // link lib/a that the second made.
    struct Step {
        const char *what;
        std::function<void()> change;
        const char *path, *expect;
    } steps[] = {
        {"a directory renamed and another made in its place",
         [&] {
             // A failed ASSERT inside the lambda returns from the lambda alone, so the read after
             // the change still runs and reports too.
             ASSERT_EQ(0, rename((r + "/lib/a").c_str(), (r + "/lib/old").c_str()));
             root_.mkdir("lib/a");
             root_.write("lib/a/f", "two");
         },
         "/lib/a/f", "two"},
        {"a directory replaced by a link inside the view",
         [&] {
             ASSERT_EQ(0, rename((r + "/lib/a").c_str(), (r + "/lib/old2").c_str()));
             root_.write("etc/f", "three");
             root_.symlink("/etc", "lib/a");
         },
         "/lib/a/f", "three"},
        {"a directory removed", [&] { ASSERT_EQ(0, unlink((r + "/lib/a").c_str())); }, "/lib/a/f", "<errno 2>"},
        {"a directory found missing, then made",
         [&] {
             // Looking up the missing directory first gives the cache a chance to remember its
             // absence, at n itself and below it. Creating n must then undo that.
             EXPECT_EQ("<errno 2>", read_guest(&ctx_, "/lib/n/f"));
             EXPECT_EQ("<errno 2>", read_guest(&ctx_, "/lib/n/deeper/f"));
             root_.mkdir("lib/n");
             root_.write("lib/n/f", "four");
         },
         "/lib/n/f", "four"},
        {"a directory moved in from elsewhere",
         [&] { ASSERT_EQ(0, rename((r + "/lib/old").c_str(), (r + "/lib/m").c_str())); }, "/lib/m/f", "one"},
        {"the sysroot's own directory replaced",
         [&] {
             // This replaces the directory just under the root, so anything kept below the old lib
             // is stale at once even though nothing inside it changed.
             ASSERT_EQ(0, rename((r + "/lib").c_str(), (r + "/lib.gone").c_str()));
             root_.mkdir("lib");
             root_.mkdir("lib/m");
             root_.write("lib/m/f", "five");
         },
         "/lib/m/f", "five"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        // The change has to run right before the read, with no lookup between them that could
        // refresh the cache by itself.
        s.change();
        EXPECT_EQ(s.expect, read_guest(&ctx_, s.path));
    }
    a32_dircache_reset();
}

TEST_F(GuestPaths, a_forked_child_keeps_directories_of_its_own) {
    // Without a cache of its own the child would take the parent's change notes and the
    // parent would go on using a directory that is gone.
    a32_dircache_reset();
    const std::string r = root_.path();
    root_.mkdir("lib/a");
    root_.write("lib/a/f", "parent");
    // The parent fills its cache before the fork, so the child starts with a copy of entries for
    // lib/a.
    ASSERT_EQ("parent", read_guest(&ctx_, "/lib/a/f"));
    // Pending stdio output is written out now, so the child does not inherit a copy of it.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // This comes before the child's first lookup, as that lookup must already use a cache of
        // the child's own.
        a32_dircache_fork_child();
        // The child gathers its checks in one flag and reports through its exit status, because a
        // gtest failure recorded here would stay in the child's memory.
        int ok = read_guest(&ctx_, "/lib/a/f") == "parent";
        ok = ok && rename((r + "/lib/a").c_str(), (r + "/lib/b").c_str()) == 0;
        ok = ok && ::mkdir((r + "/lib/a").c_str(), 0700) == 0;
        int fd = open((r + "/lib/a/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ok = ok && fd >= 0 && write(fd, "child", 5) == 5;
        if (fd >= 0) close(fd);
        ok = ok && read_guest(&ctx_, "/lib/a/f") == "child";
        // _exit ends the child without destroying the fixture or running exit handlers, so
        // clean-up of the shared temporary tree stays with the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The directory the parent kept is now lib/b, whose f still says "parent". Reading "child"
    // shows that the parent noticed the rename made by another process.
    EXPECT_EQ("child", read_guest(&ctx_, "/lib/a/f"));
    a32_dircache_reset();
}

TEST_F(GuestPaths, relative_paths_resolve_inside_the_sysroot_from_any_directory) {
    CwdGuard guard;
    root_.mkdir("a");
    root_.mkdir("a/b");
    ASSERT_EQ(chdir(root_.file("a").c_str()), 0);
    // The working directory is the host path of guest /a, so the result is /a/b/c; the missing x
    // is cancelled by the ".." after it.
    EXPECT_EQ(resolve("b/./x/../c"), root_.file("a/b/c"));
    EXPECT_EQ(resolve("../../.."), root_.path());
    // A base directory outside the sysroot and /tmp counts as the guest root: the host's
    // own /etc/passwd is never reached through a relative path.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(resolve("etc/passwd"), root_.file("etc/passwd"));
    EXPECT_EQ(resolve("../../etc/passwd"), root_.file("etc/passwd"));
    int dirfd = open("/usr", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    // /usr lies outside the view, so "bin/sh" becomes /bin/sh under the sysroot and not the host's
    // /usr/bin/sh.
    EXPECT_EQ(resolve("bin/sh", 1, dirfd), root_.file("bin/sh"));
    close(dirfd);
    // A directory descriptor inside the sysroot is its base.
    dirfd = open(root_.file("lib").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    EXPECT_EQ(resolve("x", 1, dirfd), root_.file("lib/x"));
    close(dirfd);
}

TEST_F(GuestPaths, tmp_is_shared_with_the_host_unless_the_sysroot_has_the_file) {
    A32TempDir host_tmp;  // lives under the host's /tmp
    // Borrowing the temporary directory's name gives a name under /tmp that other files there are
    // unlikely to use.
    const std::string name = host_tmp.path().substr(strlen("/tmp/"));
    EXPECT_EQ(resolve("/tmp"), "/tmp");
    EXPECT_EQ(resolve("/tmp/" + name + "-new"), "/tmp/" + name + "-new");
    EXPECT_EQ(resolve("/tmp/" + name + "/f"), host_tmp.file("f"));
    root_.mkdir("tmp");
    // The same guest path now exists in the sysroot's tmp, and that copy takes precedence over the
    // host's /tmp.
    root_.write("tmp/" + name + "-new", "");
    EXPECT_EQ(resolve("/tmp/" + name + "-new"), root_.file("tmp/" + name + "-new"));
    // A relative path from a directory below the host's /tmp stays there.
    CwdGuard guard;
    ASSERT_EQ(chdir(host_tmp.path().c_str()), 0);
    EXPECT_EQ(resolve("f"), host_tmp.file("f"));
}

TEST_F(GuestPaths, refuses_paths_and_prefixes_that_do_not_fit) {
    // This path has 1024 characters before its NUL and is refused, while the 201-character one
    // fits even with the root in front.
    EXPECT_EQ(resolve("/" + std::string(1023, 'a')), "<fail>");
    EXPECT_NE(resolve("/" + std::string(200, 'a')), "<fail>");
    std::string long_root = "/" + std::string(1100, 'r');
    ctx_.sysroot = &long_root[0];
    EXPECT_EQ(resolve("/lib"), "<fail>");
    char small[8];
    ctx_.sysroot = &sysroot_[0];
    // The root alone starts with "/tmp/", so the full result cannot fit in 8 bytes. The call must
    // fail rather than return a shortened path that names another file.
    EXPECT_EQ(a32_sys_resolve_guest_path_str_at(&ctx_, A32_DIRFD_CWD, "/lib/x", small, sizeof small, 1), -1);
}

TEST(GuestPathRules, normalises_absolute_paths_only) {
    struct Case {
        const char *in;
        int rc;
        const char *out;
    } cases[] = {
        {"/", 0, "/"},         {"//a//b/", 0, "/a/b"}, {"/a/./b/..", 0, "/a"},
        {"/../../x", 0, "/x"}, {"rel", -1, ""},        {"/proc//self/./maps", 0, "/proc/self/maps"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        char out[A32_PATH_MAX] = "";
        EXPECT_EQ(clean_guest_vpath(c.in, out), c.rc);
        // The output is compared only on success; for the relative path just the return code
        // counts.
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.out);
        }
    }
    EXPECT_EQ(a32_sys_is_proc_self_exe("//proc///self/exe", nullptr), 1);
    // Either argument can match after cleaning, so a relative first path still counts when the
    // second names the link.
    EXPECT_EQ(a32_sys_is_proc_self_exe("rel", "/proc/self/./exe"), 1);
    EXPECT_EQ(a32_sys_is_proc_self_exe("/proc/self/exe2", nullptr), 0);
}

TEST_F(GuestPaths, hides_proc_and_sys_outside_the_sysroot) {
    // -2 is -ENOENT: the guest is told that the file does not exist, not that access is refused.
    EXPECT_EQ(a32_sys_path_denied(&ctx_, "/proc/1/status"), -2);
    EXPECT_EQ(a32_sys_path_denied(&ctx_, "//sys/kernel"), -2);
    // Whole components are compared, so a name that merely begins with "proc" stays visible.
    EXPECT_EQ(a32_sys_path_denied(&ctx_, "/process"), 0);
    EXPECT_EQ(a32_sys_path_denied(&ctx_, (root_.path() + "/proc/1/status").c_str()), 0);
    EXPECT_EQ(a32_sys_try_open_virtual_proc(&ctx_, "/proc/1/status", "/proc/1/status"), -2);
    // The second path lies under the sysroot, so a proc directory there holds ordinary files and
    // the caller is told to open one normally.
    EXPECT_EQ(a32_sys_try_open_virtual_proc(&ctx_, "/proc/1/status", (root_.path() + "/proc/1/status").c_str()),
              A32_PROC_NOT_VIRTUAL);
    EXPECT_EQ(a32_sys_try_open_virtual_proc(&ctx_, "/etc/hosts", (root_.path() + "/etc/hosts").c_str()),
              A32_PROC_NOT_VIRTUAL);
}

TEST_F(GuestPaths, only_absolute_proc_paths_are_virtual) {
    // "proc/..." relative to some directory is that directory's file, never the generated one
    for (const char *rel : {"proc/cpuinfo", "proc/self/maps", "proc//self/cmdline"}) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(a32_sys_try_open_virtual_proc(&ctx_, rel, nullptr), A32_PROC_NOT_VIRTUAL);
        EXPECT_EQ(a32_sys_try_open_virtual_proc(&ctx_, rel, rel), A32_PROC_NOT_VIRTUAL);
    }
    // Repeated slashes are cleaned before matching, so this still gets the generated file.
    int fd = a32_sys_try_open_virtual_proc(&ctx_, "//proc//cpuinfo", nullptr);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

TEST_F(GuestPaths, proc_cpuinfo_cmdline_and_auxv_read_as_generated) {
    int fd = a32_sys_try_open_virtual_proc(&ctx_, "/proc/cpuinfo", nullptr);
    ASSERT_GE(fd, 0);
    std::string cpuinfo = a32_read_fd(fd);
    close(fd);
    EXPECT_EQ(cpuinfo.size(), 287u);
    // rfind with position 0 tests only the start of the text, so this is a prefix check. The exact
    // size above means that any change to the generated text has to update this test.
    EXPECT_EQ(cpuinfo.rfind("processor\t: 0\nmodel name\t: ARMv8 Processor rev 0 (v8l)\n", 0), 0u);
    EXPECT_NE(cpuinfo.find("\nCPU architecture: 8\n"), std::string::npos);
    EXPECT_EQ(cpuinfo.substr(cpuinfo.size() - 18), "CPU revision\t: 0\n\n");

    char a[] = "a", bb[] = "bb";
    char *argv[] = {a, bb, nullptr};
    ctx_.argc = 2;
    ctx_.argv = argv;
    fd = a32_sys_try_open_virtual_proc(&ctx_, "/proc/self/cmdline", nullptr);
    ASSERT_GE(fd, 0);
    // The length is given because the expected text contains NULs: "a" and "bb" with one
    // terminator each make 5 bytes.
    EXPECT_EQ(a32_read_fd(fd), std::string("a\0bb\0", 5));
    close(fd);

    ctx_.auxv[0] = 6;
    ctx_.auxv[1] = 4096;
    // auxv_bytes sets how much of the array the file exposes; exactly these 16 bytes must come
    // back.
    ctx_.auxv_bytes = 16;
    fd = a32_sys_try_open_virtual_proc(&ctx_, "rel-path", "/proc/self/auxv");
    ASSERT_GE(fd, 0);
    std::string auxv = a32_read_fd(fd);
    close(fd);
    ASSERT_EQ(auxv.size(), 16u);
    EXPECT_EQ(memcmp(auxv.data(), ctx_.auxv, 16), 0);
}

TEST(GuestProcText, cmdline_skips_arguments_past_its_limit) {
    // At 4100 characters this argument cannot fit in the 4096-byte buffer. It is left out whole,
    // not cut, and the argument after it is still written, giving 4 bytes.
    std::string big(4100, 'x');
    char small[] = "s";
    char *argv[] = {small, &big[0], small, nullptr};
    char out[4096];
    size_t n = a32_proc_format_cmdline(3, argv, out, sizeof out);
    EXPECT_EQ(std::string(out, n), std::string("s\0s\0", 4));
}

TEST(GuestProcMaps, lists_the_region_table_in_linux_form) {
    a32_guest_ctx *ctx = a32_test_window_ctx();
    // Protection 5 prints as r-x and 3 as rw-. Flags 0x12 give the private "p" and 0x21 the shared
    // "s".
    ASSERT_EQ(a32_vm_record_region(ctx, 0x10000, 0x11000, 5, 0x12, "/bin/prog"), 0);
    ASSERT_EQ(a32_vm_record_region(ctx, 0x40000000, 0x40002000, 3, 0x21, ""), 0);
    ASSERT_EQ(a32_vm_record_region(ctx, 0xdf800000, 0xe0000000, 3, 0x12, "[stack]"), 0);
    int fd = a32_sys_try_open_virtual_proc(ctx, "/proc//self/./maps", nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(a32_read_fd(fd),
              "00010000-00011000 r-xp 00000000 00:00 0          /bin/prog\n"
              "40000000-40002000 rw-s 00000000 00:00 0  \n"
              "df800000-e0000000 rw-p 00000000 00:00 0  [stack]\n");
    close(fd);
}

TEST(GuestPathStrings, reads_the_guest_string_before_resolving) {
    a32_guest_ctx *ctx = a32_test_window_ctx();
    A32TempDir root;
    std::string sysroot = root.path();
    ctx->sysroot = &sysroot[0];
    uint32_t page = a32_vm_mmap2(ctx, 0, 8192, 3, 0x22, -1, 0);
    ASSERT_FALSE(a32_is_err(page));
    char *guest = static_cast<char *>(a32_guest_hva(ctx, page));
    strcpy(guest, "/lib/../etc/x");
    char buf[A32_PATH_MAX];
    ASSERT_EQ(a32_sys_resolve_guest_path_at(ctx, A32_DIRFD_CWD, page, buf, sizeof buf, 1), 0);
    EXPECT_EQ(std::string(buf), root.file("etc/x"));
    // Guest address 0 and a null output buffer both give -14, which is -EFAULT.
    EXPECT_EQ(a32_sys_resolve_guest_path_at(ctx, A32_DIRFD_CWD, 0, buf, sizeof buf, 1), -14);
    EXPECT_EQ(a32_sys_resolve_guest_path_at(ctx, A32_DIRFD_CWD, page, nullptr, 0, 1), -14);
    // The string becomes a slash and 1023 letters, 1024 characters in all, which is too long and
    // gives -36, -ENAMETOOLONG.
    memset(guest, 'a', 1024);
    guest[0] = '/';
    guest[1024] = '\0';
    EXPECT_EQ(a32_sys_resolve_guest_path_at(ctx, A32_DIRFD_CWD, page, buf, sizeof buf, 1), -36);
    // Fits as a string but the sysroot makes the host path too long for the buffer.
    guest[1000] = '\0';
    EXPECT_EQ(a32_sys_resolve_guest_path_at(ctx, A32_DIRFD_CWD, page, buf, 600, 1), -36);
    // The context's pointer refers to a local string, so it is cleared before that string is
    // destroyed.
    ctx->sysroot = nullptr;
}

TEST(GuestGetcwd, strips_the_sysroot_and_refuses_a_buffer_without_room_for_the_nul) {
    a32_guest_ctx *ctx = a32_test_window_ctx();
    A32TempDir root;
    root.mkdir("work");
    std::string sysroot = root.path();
    ctx->sysroot = &sysroot[0];
    uint32_t buf = a32_vm_mmap2(ctx, 0, 4096, 3, 0x22, -1, 0);
    ASSERT_FALSE(a32_is_err(buf));
    CwdGuard guard;
    ASSERT_EQ(chdir(root.file("work").c_str()), 0);
    // "/work" needs 5 characters and a NUL. Size 5 gives -34, -ERANGE, and size 6 succeeds and
    // returns 6, as the count includes the NUL.
    EXPECT_EQ(a32_sys_getcwd(ctx, buf, 5), -34);
    EXPECT_EQ(a32_sys_getcwd(ctx, buf, 6), 6);
    EXPECT_STREQ(static_cast<const char *>(a32_guest_hva(ctx, buf)), "/work");
    EXPECT_EQ(a32_sys_getcwd(ctx, 4095, 64), -14);
    ASSERT_EQ(chdir(root.path().c_str()), 0);
    // At the sysroot itself nothing is left after stripping, so the answer is "/" and the count is
    // 2.
    EXPECT_EQ(a32_sys_getcwd(ctx, buf, 64), 2);
    EXPECT_STREQ(static_cast<const char *>(a32_guest_hva(ctx, buf)), "/");
    ctx->sysroot = nullptr;
}

}  // namespace
