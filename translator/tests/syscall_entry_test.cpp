// System call entry on hand-filled guest contexts: the number in r7, results in r0 as
// Linux errno values, unknown numbers, exit and exit_group, the ARM private calls, and
// the checks of the signal, file, process and socket calls that guest code relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <grp.h>
#include <thread>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "a32_test_window.h"

extern "C" {
#include "a32_dircache.h"
#include "a32_engine.h"
#include "a32_guest_mem.h"
#include "a32_paths.h"
#include "a32_signals.h"
#include "a32_syscall.h"
#include "a32_vm.h"
}

namespace {

class Syscalls : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = a32_test_window_ctx();
        a32_signals_reset_for_tests();
        ctx_->sig_blocked = 0;
        ctx_->sig_pending = 0;
        ctx_->darwin_bridge = 0;
        ctx_->ios_guest = 0;
        ctx_->trace = 0;
        ctx_->stats = 0;
        ctx_->is_thread = 0;
        ctx_->gdb_attached = 0;
        ctx_->sysroot = nullptr;
        ctx_->robust_list = 0;
        ctx_->clear_child_tid = 0;
        ctx_->tid = 0;
        mem_ = a32_vm_mmap2(ctx_, 0, 0x10000, 3, 0x22, -1, 0);
        ASSERT_FALSE(a32_is_err(mem_));
    }

    // Runs one call; returns r0 as a signed value.
    int32_t call(uint32_t nr, std::vector<uint32_t> args = {}) {
        for (int i = 0; i < 6; i++) ctx_->regs[i] = i < (int)args.size() ? args[i] : 0;
        ctx_->regs[7] = nr;
        ctx_->regs[15] = 0x8000;
        EXPECT_EQ(0, a32_handle_syscall(ctx_));
        return (int32_t)ctx_->regs[0];
    }

    uint32_t put_str(uint32_t off, const std::string &s) {
        memcpy(a32_guest_hva(ctx_, mem_ + off), s.c_str(), s.size() + 1);
        return mem_ + off;
    }
    uint32_t word(uint32_t off) {
        uint32_t v;
        memcpy(&v, a32_guest_hva(ctx_, mem_ + off), 4);
        return v;
    }
    void set_word(uint32_t off, uint32_t v) { memcpy(a32_guest_hva(ctx_, mem_ + off), &v, 4); }

    a32_guest_ctx *ctx_ = nullptr;
    uint32_t mem_ = 0;
};

TEST(ErrnoMapping, darwin_numbers_become_linux_numbers_and_unknown_ones_pass) {
    struct {
        int darwin, linux_no;
    } cases[] = {{0, 0},     {-5, 0},    {1, 1},     {11, 35},   {35, 11},   {36, 115}, {38, 88},
                 {54, 104},  {60, 110},  {61, 111},  {62, 40},   {63, 36},   {66, 39},  {78, 38},
                 {84, 75},   {93, 61},   {96, 61},   {102, 95},  {104, 131}, {105, 130}, {67, 67},
                 {72, 72},   {85, 85},   {34, 34}};
    for (const auto &c : cases)
        EXPECT_EQ(c.linux_no, a32_sys_darwin_errno_to_linux(c.darwin)) << c.darwin;
    // This host numbers its errors as Linux does.
    EXPECT_EQ(EAGAIN, host_errno_to_linux(EAGAIN));
    EXPECT_EQ(0, host_errno_to_linux(-1));
    errno = ENOENT;
    EXPECT_EQ(-ENOENT, host_ret(-1));
    EXPECT_EQ(7, host_ret(7));
}

TEST_F(Syscalls, unknown_numbers_pass_every_stage_and_report_once) {
    for (uint32_t nr : {437u, 440u, 0xf0003u}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(-38, call(nr, {1, 2, 3}));
        std::string err = testing::internal::GetCapturedStderr();
        char want[128];
        snprintf(want, sizeof want, "tarvo: unimplemented ARM EABI syscall %u (0x%x) at pc=0x00008000\n", nr, nr);
        EXPECT_EQ(want, err);
    }
    // Refused calls answer ENOSYS without a report.
    testing::internal::CaptureStderr();
    EXPECT_EQ(-38, call(351));  // timerfd_create... refused family
    EXPECT_EQ(-38, call(226));  // setxattr
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(Syscalls, trace_line_comes_before_the_call) {
    ctx_->trace = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ((int32_t)getpid(), call(20, {0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ("[tarvo] syscall nr=20 (0x14) args=(0x11, 0x22, 0x33, 0x44)\n",
              testing::internal::GetCapturedStderr());
}

TEST_F(Syscalls, host_errors_come_back_as_negated_linux_numbers) {
    EXPECT_EQ(-EBADF, call(6, {(uint32_t)-1}));                          // close(-1)
    EXPECT_EQ(-ENOENT, call(5, {put_str(0, "/nonexistent/a32-x"), 0}));   // open
    EXPECT_EQ(-EFAULT, call(4, {1, 0x100, 10}));                         // write from page 0
    EXPECT_EQ(-EFAULT, call(5, {0x10, 0}));                              // unreadable path
    EXPECT_EQ(0, call(0));                                              // restart_syscall
}

TEST_F(Syscalls, tls_calls_and_cacheflush) {
    EXPECT_EQ(0, call(A32_NR_ARM_SET_TLS, {0x12345678}));
    EXPECT_EQ(0x12345678u, ctx_->tls);
    EXPECT_EQ(0x12345678, call(A32_NR_ARM_GET_TLS));
    static std::vector<std::pair<uint32_t, uint32_t>> seen;
    seen.clear();
    a32_jit_set_invalidate_observer([](a32_guest_ctx *, uint32_t s, uint32_t e) { seen.push_back({s, e}); });
    EXPECT_EQ(0, call(A32_NR_ARM_CACHEFLUSH, {mem_ + 0x100, mem_ + 0x200, 0}));
    a32_jit_set_invalidate_observer(nullptr);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(std::make_pair(mem_ + 0x100, mem_ + 0x200), seen.back());
}

TEST_F(Syscalls, exit_group_and_main_thread_exit_end_the_process_with_the_low_byte) {
    EXPECT_EXIT(call(248, {0x1203}), testing::ExitedWithCode(3), "");
    EXPECT_EXIT(call(1, {7}), testing::ExitedWithCode(7), "");
    EXPECT_EXIT(call(A32_NR_ARM_BREAKPOINT), testing::ExitedWithCode(133),
                "tarvo: ARM breakpoint syscall executed at pc=0x00008000");
}

TEST_F(Syscalls, exit_on_a_cloned_thread_clears_the_child_tid_and_ends_only_that_thread) {
    auto *tctx = static_cast<a32_guest_ctx *>(malloc(sizeof(a32_guest_ctx)));
    memcpy(tctx, ctx_, sizeof *tctx);
    tctx->is_thread = 1;
    tctx->clear_child_tid = mem_ + 0x40;
    set_word(0x40, 1234);
    tctx->regs[7] = 1;
    tctx->regs[0] = 0;
    pthread_t th;
    ASSERT_EQ(0, pthread_create(&th, nullptr, [](void *p) -> void * {
        auto *c = static_cast<a32_guest_ctx *>(p);
        a32_signals_set_thread_ctx(c);
        a32_handle_syscall(c);
        return reinterpret_cast<void *>(1);  // never reached: the thread ends inside the call
    }, tctx));
    void *ret = nullptr;
    ASSERT_EQ(0, pthread_join(th, &ret));
    EXPECT_EQ(nullptr, ret);
    EXPECT_EQ(0u, word(0x40));
}

TEST_F(Syscalls, robust_list_marks_held_locks_owner_died_and_keeps_waiters) {
    ctx_->tid = 0x1234;
    // head at 0x100: next = entry at 0x200, futex_offset = 8, pending = 0
    set_word(0x100, mem_ + 0x200);
    set_word(0x104, 8);
    set_word(0x108, 0);
    set_word(0x200, mem_ + 0x100);           // entry points back to the head
    set_word(0x208, 0x80000000u | 0x1234u);  // held by us, with waiters
    EXPECT_EQ(0, call(338, {mem_ + 0x100, 12}));
    EXPECT_EQ(-EINVAL, call(338, {mem_ + 0x100, 16}));
    a32_cleanup_robust_list(ctx_);
    EXPECT_EQ(0xc0000000u, word(0x208));
    EXPECT_EQ(0u, ctx_->robust_list);
}

TEST_F(Syscalls, clock_and_signal_wait_checks) {
    EXPECT_EQ(0, call(263, {7, mem_ + 0x10}));  // CLOCK_BOOTTIME reads the monotonic clock
    EXPECT_EQ(-EINVAL, call(263, {8, mem_ + 0x10}));
    EXPECT_EQ(-EFAULT, call(263, {1, 0x20}));
    // rt_sigtimedwait for SIGUSR1 with a zero timeout and nothing pending.
    uint64_t set = uint64_t(1) << (SIGUSR1 - 1);
    memcpy(a32_guest_hva(ctx_, mem_ + 0x20), &set, 8);
    memset(a32_guest_hva(ctx_, mem_ + 0x30), 0, 8);
    EXPECT_EQ(-EAGAIN, call(177, {mem_ + 0x20, 0, mem_ + 0x30, 8}));
    EXPECT_EQ(-EINVAL, call(177, {mem_ + 0x20, 0, mem_ + 0x30, 4}));
    // A pending SIGUSR1 is taken and its number returned.
    ctx_->sig_blocked = set;
    a32_ctx_post_signal(ctx_, SIGUSR1);
    EXPECT_EQ(SIGUSR1, call(177, {mem_ + 0x20, mem_ + 0x100, mem_ + 0x30, 8}));
    EXPECT_EQ(0u, ctx_->sig_pending);
    EXPECT_EQ((uint32_t)SIGUSR1, word(0x100));
}

TEST_F(Syscalls, pselect_mask_that_unblocks_a_pending_signal_returns_eintr_to_the_old_mask) {
    const uint64_t usr1 = uint64_t(1) << (SIGUSR1 - 1);
    // Handler at 0x10000 with SA_SIGINFO and a restorer; the guest stack in our page.
    uint32_t act[5] = {0x10000, A32_SA_SIGINFO | A32_SA_RESTORER, 0x20000, 0, 0};
    memcpy(a32_guest_hva(ctx_, mem_ + 0x300), act, sizeof act);
    ASSERT_EQ(0, call(174, {SIGUSR1, mem_ + 0x300, 0, 8}));
    ctx_->regs[13] = mem_ + 0xf000;
    ctx_->sig_blocked = usr1;
    a32_ctx_post_signal(ctx_, SIGUSR1);
    uint64_t empty = 0;
    memcpy(a32_guest_hva(ctx_, mem_ + 0x410), &empty, 8);
    set_word(0x400, mem_ + 0x410);
    set_word(0x404, 8);
    call(335, {0, 0, 0, 0, 0, mem_ + 0x400});
    // The handler was entered: r0 is its signal number, the frame holds EINTR and the
    // mask from before the call.
    EXPECT_EQ((uint32_t)SIGUSR1, ctx_->regs[0]);
    EXPECT_EQ(0x10000u, ctx_->regs[15]);
    uint32_t frame = ctx_->regs[13];
    uint32_t saved_r0;
    uint64_t saved_mask;
    memcpy(&saved_r0, a32_guest_hva(ctx_, frame + A32_FRAME_REGS), 4);
    memcpy(&saved_mask, a32_guest_hva(ctx_, frame + A32_FRAME_SIGMASK), 8);
    EXPECT_EQ((uint32_t)-EINTR, saved_r0);
    EXPECT_EQ(usr1, saved_mask);
    // rt_sigreturn puts the caller's mask and the EINTR result back.
    ctx_->regs[7] = 173;
    EXPECT_EQ(0, a32_handle_syscall(ctx_));
    EXPECT_EQ((uint32_t)-EINTR, ctx_->regs[0]);
    EXPECT_EQ(usr1, ctx_->sig_blocked);
    ctx_->sig_blocked = 0;
}

TEST_F(Syscalls, signalfd_refuses_a_descriptor_it_cannot_track) {
    uint64_t set = uint64_t(1) << (SIGUSR2 - 1);
    memcpy(a32_guest_hva(ctx_, mem_ + 0x20), &set, 8);
    std::vector<int> fds;
    int32_t r = 0;
    for (int i = 0; i < 40; i++) {
        r = call(355, {(uint32_t)-1, mem_ + 0x20, 8, 0x800});
        if (r < 0) break;
        fds.push_back(r);
    }
    EXPECT_EQ(-EMFILE, r);
    EXPECT_LE(fds.size(), 32u);
    ASSERT_FALSE(fds.empty());
    // The same descriptor again only replaces its mask.
    EXPECT_EQ(fds[0], call(355, {(uint32_t)fds[0], mem_ + 0x20, 8, 0x800}));
    // A tracked descriptor reads the pending signal as a 128-byte record.
    ctx_->sig_blocked = set;
    a32_ctx_post_signal(ctx_, SIGUSR2);
    EXPECT_EQ(128, call(3, {(uint32_t)fds[0], mem_ + 0x200, 128}));
    EXPECT_EQ((uint32_t)SIGUSR2, word(0x200));
    EXPECT_EQ(-EAGAIN, call(3, {(uint32_t)fds[0], mem_ + 0x200, 128}));
    for (int fd : fds) EXPECT_EQ(0, call(6, {(uint32_t)fd}));
    ctx_->sig_blocked = 0;
}

TEST_F(Syscalls, kill_reaches_only_the_guests_own_process_group) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    if (child == 0) {
        setsid();  // a group of its own
        char c = 1;
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    EXPECT_EQ(-EPERM, call(37, {(uint32_t)child, SIGTERM}));
    EXPECT_EQ(-EPERM, call(268, {(uint32_t)child, (uint32_t)child, SIGTERM}));
    EXPECT_EQ(-EPERM, call(37, {(uint32_t)-1, 0}));
    EXPECT_EQ(0, call(37, {(uint32_t)getpid(), 0}));  // probing ourselves is fine
    EXPECT_EQ(0, call(37, {0, 0}));
    kill(child, SIGKILL);
    int st;
    waitpid(child, &st, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(Syscalls, wait4_stores_the_status_word) {
    pid_t child = fork();
    if (child == 0) _exit(3);
    EXPECT_EQ((int32_t)child, call(114, {(uint32_t)child, mem_ + 0x40, 0, mem_ + 0x100}));
    EXPECT_EQ(0x300u, word(0x40));
    EXPECT_EQ(-EFAULT, call(114, {(uint32_t)-1, 0x40, 0, 0}));
}

TEST_F(Syscalls, execve_refuses_programs_that_are_not_arm) {
    A32TempDir dir;
    dir.write("script.sh", "#!/bin/sh\necho hi\n");
    chmod(dir.file("script.sh").c_str(), 0755);
    uint32_t argv = mem_ + 0x800;
    for (const std::string &path : {std::string("/bin/true"), dir.file("script.sh")}) {
        uint32_t p = put_str(0x400, path);
        set_word(0x800, p);
        set_word(0x804, 0);
        // As the kernel answers for a format it cannot run: the caller sees ENOEXEC.
        EXPECT_EQ(-ENOEXEC, call(11, {p, argv, 0})) << path;
    }
    EXPECT_EQ(-EFAULT, call(11, {0x30, argv, 0}));
}

TEST_F(Syscalls, identity_and_process_answers) {
    EXPECT_EQ(-EINVAL, call(120, {0x10000}));  // CLONE_THREAD alone
    EXPECT_EQ(-EINVAL, call(120, {0x800}));    // CLONE_SIGHAND without CLONE_VM
    EXPECT_EQ(4, call(242, {0, 128, mem_ + 0x40}));
    EXPECT_EQ(1u, word(0x40));
    EXPECT_EQ(-EINVAL, call(242, {0, 6, mem_ + 0x40}));
    EXPECT_EQ(0, call(172, {15, put_str(0x100, "a-very-long-thread-name")}));
    EXPECT_EQ(0, call(172, {16, mem_ + 0x200}));
    EXPECT_STREQ("a-very-long-thr", (const char *)a32_guest_hva(ctx_, mem_ + 0x200));
    EXPECT_EQ(0, call(136, {0xffffffffu}));
    EXPECT_EQ(-EINVAL, call(136, {8}));
    EXPECT_EQ(0, call(122, {mem_ + 0x400}));
    EXPECT_STREQ("armv7l", (const char *)a32_guest_hva(ctx_, mem_ + 0x400 + 260));
    EXPECT_STREQ("(none)", (const char *)a32_guest_hva(ctx_, mem_ + 0x400 + 325));
    EXPECT_EQ(0, call(116, {mem_ + 0x600}));
    EXPECT_EQ(0x40000u, word(0x600 + 16));
    EXPECT_EQ(4096u, word(0x600 + 52));
}

TEST_F(Syscalls, file_layouts_and_directory_cookies) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = 0x123456789abull;
    st.st_mode = S_IFREG | 0644;
    st.st_size = 0x180000000ll;
    uint8_t g[104];
    a32_sys_fill_arm_stat64(nullptr, g, &st);
    uint32_t lo;
    uint64_t ino, size;
    memcpy(&lo, g + 12, 4);
    memcpy(&ino, g + 96, 8);
    memcpy(&size, g + 48, 8);
    EXPECT_EQ(0x456789abu, lo);
    EXPECT_EQ(0x123456789abull, ino);
    EXPECT_EQ(0x180000000ull, size);

    EXPECT_EQ(0x1234u, a32_sys_map_dir_cookie(5, 0x1234));
    uint32_t cookie = a32_sys_map_dir_cookie(5, 0x123456789ull);
    EXPECT_GE(cookie, A32_DIR_COOKIE_BASE);
    EXPECT_EQ(cookie, a32_sys_map_dir_cookie(5, 0x123456789ull));
    uint64_t back = 0;
    EXPECT_EQ(1, a32_sys_unmap_dir_cookie(5, cookie, &back));
    EXPECT_EQ(0x123456789ull, back);
    EXPECT_EQ(0, a32_sys_unmap_dir_cookie(6, cookie, &back));
    a32_sys_forget_dir_cookies(5);
    EXPECT_EQ(0, a32_sys_unmap_dir_cookie(5, cookie, &back));

    EXPECT_EQ(O_CREAT | O_EXCL | O_CLOEXEC, translate_open_flags(0x40 | 0x80 | 0x80000));
    EXPECT_EQ(0, translate_open_flags(0x20000));  // O_LARGEFILE is dropped
    EXPECT_EQ(-EINVAL, call(266, {put_str(0, "/"), 80, mem_ + 0x100}));
    EXPECT_EQ(0, call(266, {put_str(0, "/"), 88, mem_ + 0x100}));
    EXPECT_EQ(255u, word(0x100 + 56));
    EXPECT_EQ(-ENOSYS, call(217, {0, mem_ + 0x100, 100}));
    EXPECT_EQ(-EFAULT, call(217, {0, 0x100, 100}));
}

TEST_F(Syscalls, guest_sees_its_own_executable_for_proc_self_exe) {
    char exe[] = "/bin/guest-prog";
    ctx_->execfn = exe;
    EXPECT_EQ(4, call(85, {put_str(0, "/proc/self/exe"), mem_ + 0x100, 4}));
    EXPECT_EQ(0, memcmp(a32_guest_hva(ctx_, mem_ + 0x100), "/bin", 4));

    // A program started by a relative path is still named absolutely, as the kernel
    // does; the working directory at start-up decides, not a later chdir.
    char rel[] = "./sub/../guest-prog";
    ctx_->execfn = rel;
    ASSERT_EQ(0, a32_sys_fix_guest_exe_path(ctx_));
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    const std::string want = std::string(strcmp(cwd, "/") == 0 ? "" : cwd) + "/guest-prog";
    EXPECT_EQ(want, ctx_->exe_path);
    const int32_t n = call(85, {put_str(0, "/proc/self/exe"), mem_ + 0x100, 512});
    ASSERT_EQ((int32_t)want.size(), n);
    EXPECT_EQ(want, std::string((const char *)a32_guest_hva(ctx_, mem_ + 0x100), (size_t)n));
    free(ctx_->exe_path);
    ctx_->exe_path = nullptr;
    ctx_->execfn = nullptr;
}

// A host directory outside both the sysroot and the host's /tmp, which guests share by
// design: under /var/tmp, else the home directory.
class OutsideDir {
public:
    OutsideDir() {
        std::vector<std::string> bases = {"/var/tmp"};
        if (const char *home = getenv("HOME")) bases.push_back(home);
        for (const std::string &b : bases) {
            std::string t = b + "/a32-outside-XXXXXX";
            if (mkdtemp(&t[0])) {
                path_ = t;
                return;
            }
        }
        ADD_FAILURE() << "no directory outside /tmp can be made";
    }
    ~OutsideDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &rel) const { return path_ + "/" + rel; }
    void write(const std::string &rel, const std::string &content) const {
        int fd = open(file(rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)content.size(), ::write(fd, content.data(), content.size()));
        close(fd);
    }

private:
    std::string path_;
};

// A guest view rooted at a private sysroot for the path tests below.
class SysrootCalls : public Syscalls {
protected:
    void SetUp() override {
        Syscalls::SetUp();
        root_ = root_dir_.path();
        ctx_->sysroot = &root_[0];
    }
    void TearDown() override { ctx_->sysroot = nullptr; }
    std::string slurp(int32_t fd) {
        if (fd < 0) return "<errno " + std::to_string(-fd) + ">";
        std::string s = a32_read_fd(fd);
        close(fd);
        return s;
    }
    A32TempDir root_dir_;
    std::string root_;
};

TEST_F(SysrootCalls, renameat2_honours_noreplace_and_exchange_and_refuses_other_flags) {
    const uint32_t CWD = (uint32_t)-100;
    struct Case {
        const char *what;
        uint32_t flags;
        bool new_exists;
        int32_t result;
        const char *old_after, *new_after;  // contents afterwards; nullptr: missing
    } cases[] = {
        {"noreplace over a file", 1, true, -EEXIST, "old", "new"},
        {"noreplace to a new name", 1, false, 0, nullptr, "old"},
        {"exchange", 2, true, 0, "new", "old"},
        {"exchange with a missing name", 2, false, -ENOENT, "old", nullptr},
        {"both", 3, true, -EINVAL, "old", "new"},
        {"whiteout", 4, true, -EINVAL, "old", "new"},
        {"unknown flag", 8, true, -EINVAL, "old", "new"},
        {"no flag", 0, true, 0, nullptr, "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((root_ + "/a").c_str());
        unlink((root_ + "/b").c_str());
        root_dir_.write("a", "old");
        if (c.new_exists) root_dir_.write("b", "new");
        EXPECT_EQ(c.result, call(382, {CWD, put_str(0x100, "/a"), CWD, put_str(0x200, "/b"), c.flags}));
        auto content = [&](const char *name) -> std::string {
            int fd = open((root_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            return fd < 0 ? "<missing>" : slurp(fd);
        };
        EXPECT_EQ(c.old_after ? c.old_after : "<missing>", content("a"));
        EXPECT_EQ(c.new_after ? c.new_after : "<missing>", content("b"));
    }
}

TEST_F(SysrootCalls, a_link_swapped_in_while_a_guest_opens_never_leads_outside) {
    // Another thread keeps exchanging a directory of the sysroot with a link to a host
    // directory outside it; opens through the directory reach only the sysroot's file.
    OutsideDir outside;
    outside.write("f", "SECRET");
    root_dir_.mkdir("sw");
    root_dir_.write("sw/f", "inside");
    root_dir_.symlink(outside.path(), "lnk");
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const std::string sw = root_ + "/sw", lnk = root_ + "/lnk";
        while (!stop.load()) {
            syscall(SYS_renameat2, AT_FDCWD, sw.c_str(), AT_FDCWD, lnk.c_str(), 2 /* exchange */);
            swaps.fetch_add(1);
        }
    });
    while (swaps.load() < 10) std::this_thread::yield();
    int escaped = 0, inside = 0;
    const uint32_t path = put_str(0x100, "/sw/f");
    for (int i = 0; i < 20000; i++) {
        std::string got = slurp(call(5, {path, 0}));
        escaped += got == "SECRET";
        inside += got == "inside";
    }
    stop.store(true);
    swapper.join();
    EXPECT_EQ(0, escaped);
    EXPECT_GT(inside, 0);
}

TEST_F(SysrootCalls, the_guest_cannot_close_or_replace_the_kept_directories) {
    // Directories kept between lookups are the runtime's descriptors: the guest's close
    // is refused, and its dup2 onto one takes the number only after the runtime let go.
    root_dir_.mkdir("d");
    root_dir_.write("d/f", "inside");
    const uint32_t path = put_str(0x100, "/d/f");
    ASSERT_EQ("inside", slurp(call(5, {path, 0})));
    int kept = -1;
    for (int fd = 3; fd < 1024 && kept < 0; fd++)
        if (a32_dircache_owns_fd(fd)) kept = fd;
    if (kept < 0) GTEST_SKIP() << "this host keeps no directories";
    EXPECT_EQ(-EBADF, call(6, {(uint32_t)kept}));
    EXPECT_EQ("inside", slurp(call(5, {path, 0})));
    int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(spare, 0);
    EXPECT_EQ(kept, call(63, {(uint32_t)spare, (uint32_t)kept}));
    EXPECT_FALSE(a32_dircache_owns_fd(kept)) << "the number is the guest's now";
    EXPECT_EQ("inside", slurp(call(5, {path, 0})));
    EXPECT_FALSE(a32_dircache_owns_fd(kept));
    close(kept);
    close(spare);
}

// A path lookup takes the change notes of the sysroot (one read of their queue) unless
// nothing can have told the guest of a change since they were last taken: a run of calls
// that the kept directories answered alone (an open, a stat, an access of a name known
// missing) takes them once, and every sixteenth lookup; what the host changes meanwhile is
// seen after any other call, by a guest polling for the name, and at every lookup while the
// guest shares memory with others.
TEST_F(SysrootCalls, lookups_answered_by_the_kept_directories_alone_take_the_change_notes_once_a_run) {
    a32_dircache_reset();
    const std::string r = root_dir_.path();
    root_dir_.mkdir("lib");
    const uint32_t path = put_str(0x100, "/lib/arm-linux-gnueabihf/neon/libc.so.6");
    const uint32_t buf = mem_ + 0x800;
    const uint32_t cwd = (uint32_t)-100;
    auto probe = [&](int k) {  // openat, stat64, faccessat, statx as ld.so's search makes them
        switch (k % 4) {
        case 0: return call(322, {cwd, path, 0});
        case 1: return call(195, {path, buf});
        case 2: return call(334, {cwd, path, 4});
        default: return call(397, {cwd, path, 0, 0x7FF, buf});
        }
    };
    for (int k = 0; k < 4; k++) ASSERT_EQ(-ENOENT, probe(k));  // the name is known missing now
    const uint64_t first = a32_dircache_drains(nullptr);
    if (first == 0) GTEST_SKIP() << "this host keeps no directories";
    for (int k = 0; k < 64; k++) ASSERT_EQ(-ENOENT, probe(k));
    EXPECT_LE(a32_dircache_drains(nullptr) - first, 5u) << "64 lookups of a name known missing";

    struct Case {
        const char *what;
        std::function<int()> lookups;  // how many lookups it took to see the file made
    };
    const Case cases[] = {
        {"another call ends first",
         [&] {
             EXPECT_LT(0, call(20));  // getpid
             return 1;
         }},
        {"the guest polls for the name",
         [&] {
             int n = 1, rc;
             while ((rc = probe(0)) == -ENOENT && n <= 32) n++;
             if (rc >= 0) close(rc);
             return n;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int k = 0; k < 8; k++) ASSERT_EQ(-ENOENT, probe(k));
        root_dir_.mkdir("lib/arm-linux-gnueabihf");
        root_dir_.mkdir("lib/arm-linux-gnueabihf/neon");
        root_dir_.write("lib/arm-linux-gnueabihf/neon/libc.so.6", "libc");
        const int n = c.lookups();
        EXPECT_LE(n, 16) << "lookups until the new file was seen";
        const int32_t fd = call(322, {cwd, path, 0});
        EXPECT_EQ("libc", slurp(fd));
        ASSERT_EQ(0, std::system(("rm -r '" + r + "/lib/arm-linux-gnueabihf'").c_str()));
        EXPECT_LT(0, call(20));
        EXPECT_EQ(-ENOENT, probe(0));
    }

    // memory shared with others could tell the guest of a change without any call
    const uint32_t shared = a32_vm_mmap2(ctx_, 0, 0x1000, 3, 0x21, -1, 0);  // MAP_SHARED | MAP_ANONYMOUS
    ASSERT_FALSE(a32_is_err(shared));
    for (int k = 0; k < 4; k++) ASSERT_EQ(-ENOENT, probe(k));
    const uint64_t before = a32_dircache_drains(nullptr);
    for (int k = 0; k < 16; k++) ASSERT_EQ(-ENOENT, probe(k));
    EXPECT_EQ(16u, a32_dircache_drains(nullptr) - before) << "every lookup while memory is shared";
    EXPECT_EQ(0, a32_vm_munmap(ctx_, shared, 0x1000));
    a32_dircache_reset();
}

// A queue of change notes longer than a lookup reads (names made and removed by the
// thousand in a kept directory, as by a process that renames one over and over, faster than
// the notes are read) is not read to its end: the lookup reads a bounded part, drops every
// kept directory and finds what is there now.
TEST_F(SysrootCalls, a_flood_of_change_notes_is_read_a_bounded_part_and_the_kept_directories_dropped) {
    a32_dircache_reset();
    const std::string r = root_dir_.path();
    root_dir_.mkdir("d");
    root_dir_.write("d/f", "one");
    const uint32_t path = put_str(0x100, "/d/f");
    ASSERT_EQ("one", slurp(call(5, {path, 0})));
    ASSERT_EQ("one", slurp(call(5, {path, 0})));
    uint64_t reads0 = 0;
    if (a32_dircache_drains(&reads0) == 0) GTEST_SKIP() << "this host keeps no directories";
    for (int k = 0; k < 3000; k++) {  // 6000 notes of 32 bytes: 48 reads of 4 KiB
        const std::string name = r + "/d/n" + std::to_string(k);
        int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(0, unlink(name.c_str()));
    }
    ASSERT_EQ(0, rename((r + "/d").c_str(), (r + "/old").c_str()));
    root_dir_.mkdir("d");
    root_dir_.write("d/f", "two");
    EXPECT_EQ("two", slurp(call(5, {path, 0})));
    uint64_t reads = 0;
    a32_dircache_drains(&reads);
    EXPECT_LE(reads - reads0, 16u) << "reads of the queue by one lookup";
    EXPECT_EQ("two", slurp(call(5, {path, 0})));
    a32_dircache_reset();
}

TEST_F(SysrootCalls, paths_outside_the_view_are_not_reached_by_any_call) {
    // An absolute host path, a link to it and ".." past the root all stay in the sysroot.
    OutsideDir outside;
    outside.write("f", "SECRET");
    root_dir_.symlink(outside.path(), "lnk");
    root_dir_.mkdir("d");
    for (const std::string &p : {outside.file("f"), std::string("/lnk/f"), std::string("/d/../../..") + outside.file("f")}) {
        SCOPED_TRACE(p);
        uint32_t g = put_str(0x100, p);
        EXPECT_EQ(-ENOENT, call(5, {g, 0}));
        EXPECT_EQ(-ENOENT, call(195, {g, mem_ + 0x400}));   // stat64
        EXPECT_EQ(-ENOENT, call(15, {g, 0777}));            // chmod
        EXPECT_EQ(-ENOENT, call(92, {g, 0}));               // truncate
    }
    struct stat st;
    ASSERT_EQ(0, stat(outside.file("f").c_str(), &st));
    EXPECT_EQ(6, st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

TEST_F(SysrootCalls, a_unix_socket_address_names_a_socket_inside_the_sysroot) {
    OutsideDir outside;
    int host = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/sock", outside.path().c_str());
    ASSERT_EQ(0, bind(host, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(host, 4));
    auto guest_addr = [&](uint32_t off, const std::string &path) {
        uint16_t fam = AF_UNIX;
        memcpy(a32_guest_hva(ctx_, mem_ + off), &fam, 2);
        put_str(off + 2, path);
        return mem_ + off;
    };
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(-ENOENT, call(283, {(uint32_t)s, guest_addr(0x100, std::string(a.sun_path)), 110}));
    EXPECT_EQ(-1, accept(host, nullptr, nullptr));
    // bind and connect inside: the host file lies in the sysroot.
    int l = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, call(282, {(uint32_t)l, guest_addr(0x200, "/srv"), 110}));
    ASSERT_EQ(0, listen(l, 4));
    struct stat st;
    ASSERT_EQ(0, lstat((root_ + "/srv").c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0, call(283, {(uint32_t)s, guest_addr(0x300, "/srv"), 110}));
    int c = accept(l, nullptr, nullptr);
    EXPECT_GE(c, 0);
    close(c);
    close(l);
    close(s);
    close(host);
}

TEST_F(Syscalls, getgroups32_sizes_the_buffer_by_the_list_whatever_the_count) {
    // Counts whose byte size wraps in 32 bits (0x40000000 * 4 = 0, 0x40000001 * 4 = 4)
    // are answered as Linux does: only the list's own length of the buffer counts.
    // Run in a child that holds three groups when it may set them.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        gid_t three[3] = {1, 2, 3};
        if (geteuid() == 0 && setgroups(3, three) != 0) _exit(10);
        int n = getgroups(0, nullptr);
        if (call(205, {0x40000000u, mem_}) != n) _exit(11);
        if (call(205, {0x40000001u, mem_}) != n) _exit(12);
        if (geteuid() == 0 && word(0) != 1u) _exit(13);
        if (n > 1 && call(205, {0x40000001u, mem_ + 0x10000 - 4}) != -EFAULT) _exit(14);
        if (n > 0 && call(205, {(uint32_t)n - 1, mem_}) != -EINVAL) _exit(15);
        if (call(205, {0, 0}) != n) _exit(16);
        if (call(205, {0x80000000u, mem_}) != -EINVAL) _exit(17);
        if (call(206, {0x40000400u, mem_}) != -EINVAL) _exit(18);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(0, WEXITSTATUS(st));
}

TEST_F(Syscalls, getgroups32_refuses_a_low_list_address_before_asking_the_host) {
    // Whatever the caller's groups (none, or more than the count), a non-zero count with a
    // list below 4096 is EFAULT. Run in a child that drops its groups when it may.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && setgroups(0, nullptr) != 0) _exit(10);
        if (call(205, {1, 0x20}) != -EFAULT) _exit(11);
        if (call(205, {0x40000000u, 0}) != -EFAULT) _exit(12);
        if (call(205, {0, 0}) != getgroups(0, nullptr)) _exit(13);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(0, WEXITSTATUS(st));
}

TEST_F(Syscalls, gettimeofday_writes_the_hosts_zone_words) {
    set_word(0x10, 0xFFFFFFFFu);
    set_word(0x14, 0xFFFFFFFFu);
    EXPECT_EQ(0, call(78, {mem_, mem_ + 0x10}));
    struct timeval tv;
    struct timezone tz = {-1, -1};
    ASSERT_EQ(0, syscall(SYS_gettimeofday, &tv, &tz));
    EXPECT_EQ((uint32_t)tz.tz_minuteswest, word(0x10));
    EXPECT_EQ((uint32_t)tz.tz_dsttime, word(0x14));
    EXPECT_NE(0u, word(0));  // seconds
}

TEST_F(Syscalls, poll_counts_whose_array_passes_4_gib_are_refused) {
    // 0x20000001 entries are 0x100000008 bytes, 8 in 32 bits
    set_word(0x10, 0);
    EXPECT_EQ(-EINVAL, call(168, {mem_ + 0x10, 0x20000001u, 0}));
    EXPECT_EQ(-EINVAL, call(336, {mem_ + 0x10, 0xFFFFFFFFu, 0, 0, 8}));
    EXPECT_EQ(0, call(168, {mem_ + 0x10, 0, 0}));
}

TEST_F(Syscalls, sockets_select_and_poll) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // setsockopt receive time-out with 1000000 microseconds is EDOM.
    set_word(0x10, 1);
    set_word(0x14, 1000000);
    EXPECT_EQ(-EDOM, call(294, {(uint32_t)sv[0], 1, 20, mem_ + 0x10, 8}));
    EXPECT_EQ(-EINVAL, call(294, {(uint32_t)sv[0], 1, 20, mem_ + 0x10, 4}));
    set_word(0x10, 2);
    set_word(0x14, 0);
    EXPECT_EQ(0, call(294, {(uint32_t)sv[0], 1, 20, mem_ + 0x10, 8}));
    set_word(0x30, 8);
    EXPECT_EQ(0, call(295, {(uint32_t)sv[0], 1, 20, mem_ + 0x20, mem_ + 0x30}));
    EXPECT_EQ(2u, word(0x20));
    EXPECT_EQ(0u, word(0x24));
    EXPECT_EQ(8u, word(0x30));

    ASSERT_EQ(1, write(sv[1], "x", 1));
    // select with nfds = 2000: heap sets, the guest's 63 words copied back.
    memset(a32_guest_hva(ctx_, mem_ + 0x1000), 0, 256);
    uint32_t *rs = (uint32_t *)a32_guest_hva(ctx_, mem_ + 0x1000);
    rs[sv[0] / 32] |= 1u << (sv[0] % 32);
    rs[63] = 0xdeadbeef;  // beyond the guest's set: untouched
    set_word(0x40, 0);
    set_word(0x44, 0);
#ifdef A32_TEST_UNDER_EMULATOR
    // qemu-user's own pselect6 refuses sets above FD_SETSIZE.
    const uint32_t nfds = 1024;
#else
    const uint32_t nfds = 2000;
#endif
    EXPECT_EQ(1, call(142, {nfds, mem_ + 0x1000, 0, 0, mem_ + 0x40}));
    EXPECT_EQ(0xdeadbeefu, rs[63]);
    EXPECT_NE(0u, rs[sv[0] / 32] & (1u << (sv[0] % 32)));
    EXPECT_EQ(-EINVAL, call(142, {(uint32_t)-1, 0, 0, 0, 0}));

    // poll on the guest array.
    int32_t pfd[2] = {sv[0], 1 /* POLLIN */};
    memcpy(a32_guest_hva(ctx_, mem_ + 0x80), pfd, 8);
    EXPECT_EQ(1, call(168, {mem_ + 0x80, 1, 0}));
    EXPECT_EQ(1, ((int16_t *)a32_guest_hva(ctx_, mem_ + 0x80))[3] & 1);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(Syscalls, recvmsg_closes_descriptors_that_do_not_fit_and_flags_truncation) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
    int passed[2] = {dup(0), dup(0)};
    char byte = 'z';
    struct iovec iov = {&byte, 1};
    alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof passed)];
    struct msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof passed);
    memcpy(CMSG_DATA(c), passed, sizeof passed);
    ASSERT_EQ(1, sendmsg(sv[1], &mh, 0));
    close(passed[0]);
    close(passed[1]);
    int before = dup(0);
    close(before);
    // Guest msghdr at 0x100, iov at 0x200 -> buffer 0x300, 12-byte control at 0x400.
    uint32_t m[7] = {0, 0, mem_ + 0x200, 1, mem_ + 0x400, 12, 0};
    memcpy(a32_guest_hva(ctx_, mem_ + 0x100), m, sizeof m);
    set_word(0x200, mem_ + 0x300);
    set_word(0x204, 16);
    EXPECT_EQ(1, call(297, {(uint32_t)sv[0], mem_ + 0x100, 0}));
    EXPECT_EQ(0x20u, word(0x100 + 24) & 0x20u);
    EXPECT_EQ(0u, word(0x100 + 20));
    // The received descriptors were closed: the lowest free number is free again.
    int after = dup(0);
    EXPECT_EQ(before, after);
    close(after);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
