// Linux: the profile's file rules become a Landlock ruleset and a seccomp filter allows only
// the system calls a process needs that reads, computes and talks over descriptors it
// already holds. No socket can be made, no process started and no program run.
#include "sandbox.hpp"

#include "sandbox/sandbox_primitives.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef ORVEX_SANDBOX_TEST_HOOKS
#define ORVEX_SANDBOX_TEST_HOOKS 0
#endif

namespace orvex::model_worker::platform {

namespace {

namespace landlock = orvex::sandbox::landlock;

struct Rule {
    bool write;
    std::string path;
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Reads the profile into its file rules. The grammar is exactly what
// staged_asset_profile writes; anything else is refused.
bool parse_profile(std::string_view text, std::vector<Rule>& rules, std::string& why) {
    auto take = [&](std::string_view token) {
        if (text.substr(0, token.size()) != token) return false;
        text.remove_prefix(token.size());
        return true;
    };
    auto literal = [&](std::string& out) {
        if (!take("(literal \"")) return false;
        const auto end = text.find('"');
        if (end == std::string_view::npos || end == 0) return false;
        out.assign(text.substr(0, end));
        text.remove_prefix(end + 1);
        return take(")");
    };
    if (!take("(version 1)") || !take("(deny default)")) {
        why = "profile must start with (version 1)(deny default)";
        return false;
    }
    while (!text.empty()) {
        if (take("(allow sysctl-read)")) continue;  // nothing to grant here: no sysctl interface is reachable
        bool write;
        if (take("(allow file-read* ")) {
            write = false;
        } else if (take("(allow file-write* ")) {
            write = true;
        } else {
            why = "unsupported profile rule";
            return false;
        }
        for (;;) {
            std::string path;
            if (!literal(path)) {
                why = "malformed literal";
                return false;
            }
            if (path.front() != '/') {
                why = "profile paths must be absolute";
                return false;
            }
            rules.push_back({write, path});
            if (take(")")) break;
            if (!take(" ")) {
                why = "malformed rule";
                return false;
            }
        }
    }
    return true;
}

int landlock_abi() {
    if (const char* hook = std::getenv("ORVEX_MODEL_WORKER_TEST_SANDBOX"); ORVEX_SANDBOX_TEST_HOOKS && hook != nullptr &&
                                                                           std::strcmp(hook, "unavailable") == 0) {
        return -1;
    }
    return landlock::abi();
}

bool add_rule(int ruleset, const std::string& path, std::uint64_t rights) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = landlock::allow_beneath(ruleset, fd, rights);
    ::close(fd);
    return ok;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool apply_landlock(const std::vector<Rule>& rules, std::string& why) {
    const int abi = landlock_abi();
    if (abi < 1) {
        why = "Landlock is not available";
        return false;
    }
    const int ruleset = landlock::create_ruleset(abi, true, landlock::scope_abstract_unix | landlock::scope_signal);
    if (ruleset < 0) {
        why = "cannot create the Landlock ruleset";
        return false;
    }
    bool ok = true;
    for (const Rule& rule : rules) {
        struct stat st{};
        if (::lstat(rule.path.c_str(), &st) != 0) {
            ok = false;
            break;
        }
        const bool directory = S_ISDIR(st.st_mode);
        if (!rule.write) {
            ok = add_rule(ruleset, rule.path,
                          directory ? (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR)
                                    : LANDLOCK_ACCESS_FS_READ_FILE);
        } else if (directory) {
            // Writing a directory entry itself means removing it, which Landlock grants on
            // the parent, for every directory in it: the parent must be a private folder of
            // this user (made for this directory alone), never a shared one such as /tmp.
            const std::string parent = parent_of(rule.path);
            struct stat parent_st{};
            ok = ::lstat(parent.c_str(), &parent_st) == 0 && S_ISDIR(parent_st.st_mode) &&
                 parent_st.st_uid == ::geteuid() && (parent_st.st_mode & 077) == 0 &&
                 add_rule(ruleset, parent, LANDLOCK_ACCESS_FS_REMOVE_DIR);
        } else {
            ok = add_rule(ruleset, rule.path, LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? landlock::truncate : 0)) &&
                 add_rule(ruleset, parent_of(rule.path), LANDLOCK_ACCESS_FS_REMOVE_FILE);
        }
        if (!ok) break;
    }
    if (ok && !landlock::restrict_self(ruleset)) ok = false;
    ::close(ruleset);
    if (!ok) why = "cannot apply the Landlock ruleset";
    return ok;
}

// Everything else fails with EPERM.
constexpr int kAllowed[] = {
    SCMP_SYS(read),           SCMP_SYS(write),          SCMP_SYS(readv),
    SCMP_SYS(writev),         SCMP_SYS(pread64),        SCMP_SYS(pwrite64),
    SCMP_SYS(close),          SCMP_SYS(fstat),          SCMP_SYS(newfstatat),
    SCMP_SYS(statx),          SCMP_SYS(stat),           SCMP_SYS(lstat),
    SCMP_SYS(lseek),          SCMP_SYS(openat),         SCMP_SYS(open),
    SCMP_SYS(access),         SCMP_SYS(faccessat),      SCMP_SYS(faccessat2),
    SCMP_SYS(fcntl),          SCMP_SYS(ioctl),          SCMP_SYS(getdents64),
    SCMP_SYS(unlink),         SCMP_SYS(unlinkat),       SCMP_SYS(rmdir),
    SCMP_SYS(getcwd),         SCMP_SYS(readlink),       SCMP_SYS(readlinkat),
    SCMP_SYS(mmap),           SCMP_SYS(munmap),         SCMP_SYS(mprotect),
    SCMP_SYS(mremap),         SCMP_SYS(brk),            SCMP_SYS(madvise),
    SCMP_SYS(mincore),        SCMP_SYS(futex),          SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),           SCMP_SYS(membarrier),     SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),   SCMP_SYS(sigaltstack),
    SCMP_SYS(sendto),         SCMP_SYS(sendmsg),        SCMP_SYS(recvfrom),
    SCMP_SYS(recvmsg),        SCMP_SYS(shutdown),       SCMP_SYS(getsockopt),
    SCMP_SYS(poll),           SCMP_SYS(ppoll),          SCMP_SYS(exit),
    SCMP_SYS(exit_group),     SCMP_SYS(getpid),         SCMP_SYS(gettid),
    SCMP_SYS(getppid),        SCMP_SYS(getuid),         SCMP_SYS(geteuid),
    SCMP_SYS(getgid),         SCMP_SYS(getegid),        SCMP_SYS(getresuid),
    SCMP_SYS(getresgid),      SCMP_SYS(clock_gettime),  SCMP_SYS(clock_getres),
    SCMP_SYS(gettimeofday),   SCMP_SYS(nanosleep),      SCMP_SYS(clock_nanosleep),
    SCMP_SYS(sched_yield),    SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_getscheduler),
    SCMP_SYS(sched_getparam), SCMP_SYS(sched_setscheduler), SCMP_SYS(sched_get_priority_min),
    SCMP_SYS(sched_get_priority_max), SCMP_SYS(getrandom), SCMP_SYS(prlimit64),
    SCMP_SYS(getrlimit),      SCMP_SYS(uname),          SCMP_SYS(prctl),
    // A pipe reaches nothing outside the process; sanitizer runtimes probe memory with one.
    SCMP_SYS(pipe),           SCMP_SYS(pipe2),
    // A process stopped and continued (SIGSTOP, SIGCONT) while it waits in poll or a sleep
    // goes on waiting through this call; refused, the wait fails and the worker ends.
    SCMP_SYS(restart_syscall),
};

bool apply_seccomp(std::string& why) {
    scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (ctx == nullptr) {
        why = "cannot create the system call filter";
        return false;
    }
    // A binary tree of the allowed calls rather than a chain: the loop makes three calls a
    // block. The filter leaves speculative store bypass as the process had it: the worker runs
    // no code but its own (a model file is data), and the forced mitigation of filtered
    // processes on some kernels slows the model's loads and stores throughout.
    // Both are refinements: a library or kernel without them loads the plain filter.
    (void)::seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    const bool speculation = ::seccomp_attr_set(ctx, SCMP_FLTATR_CTL_SSB, 1) == 0;
    bool ok = orvex::sandbox::seccomp::add_all(ctx, SCMP_ACT_ALLOW, kAllowed);
    // A signal only to this process itself (abort uses it).
    if (::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()), 0)) != 0) ok = false;
    // The filter sets no-new-privileges itself (the default), and it is set already.
    if (ok && ::seccomp_load(ctx) != 0) {
        ok = speculation && ::seccomp_attr_set(ctx, SCMP_FLTATR_CTL_SSB, 0) == 0 && ::seccomp_load(ctx) == 0;
    }
    ::seccomp_release(ctx);
    if (!ok) why = "cannot apply the system call filter";
    return ok;
}

char* duplicate(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace

std::string staged_asset_profile(const std::string& asset_path, const std::string& directory_path) {
    std::string p = "(version 1)(deny default)(allow file-read* (literal ";
    p += quoted(asset_path);
    p += "))(allow file-write* (literal ";
    p += quoted(asset_path);
    p += ") (literal ";
    p += quoted(directory_path);
    p += "))(allow sysctl-read)";
    return p;
}

int sandbox_init(const char* profile, std::uint64_t flags, char** error) {
    std::string why;
    std::vector<Rule> rules;
    bool ok = profile != nullptr && flags == 0;
    if (!ok) why = "unsupported sandbox flags";
    if (ok) ok = parse_profile(profile, rules, why);
    if (ok && !orvex::sandbox::set_no_new_privileges()) {
        ok = false;
        why = "cannot set no-new-privileges";
    }
    if (ok) ok = apply_landlock(rules, why);
    if (ok) ok = apply_seccomp(why);
    if (ok) return 0;
    if (error != nullptr) *error = duplicate(why);
    return -1;
}

void sandbox_free_error(char* error) { std::free(error); }

}  // namespace orvex::model_worker::platform
