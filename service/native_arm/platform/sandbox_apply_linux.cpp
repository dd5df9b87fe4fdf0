// Linux: no-new-privileges, a network namespace of its own where the system grants one,
// a Landlock ruleset for the file, execution, network and signal rules, and a seccomp
// filter that refuses new sockets, new processes (threads stay allowed), signals to
// other processes, tracing and the system calls that change the system or the process's
// view of it.
//
// Landlock mediates opening and executing files, not stat or mmap: the profile's
// file-read-metadata and file-map-executable rules need nothing here, and a literal
// directory in a read rule (which Landlock could only grant together with its subtree)
// is left out, which is the stricter reading.
#include "native_arm/platform/sandbox_apply.hpp"

#include "sandbox/sandbox_primitives.hpp"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::service::native_arm::platform {
namespace {

namespace landlock = orvex::sandbox::landlock;
namespace filter = orvex::sandbox::seccomp;

constexpr std::uint64_t kFileRead = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kTreeRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// Adds a rule for the path; a path that does not exist on this system (the other
// platform's library folders) grants nothing. Returns false only on a real failure.
bool add_rule(int ruleset, const std::string& path, std::uint64_t file_rights, std::uint64_t tree_rights) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    const std::uint64_t rights = ok && S_ISDIR(st.st_mode) ? tree_rights : file_rights;
    if (ok && rights != 0) ok = landlock::allow_beneath(ruleset, fd, rights);
    ::close(fd);
    return ok;
}

// The program interpreter (dynamic loader) an ELF executable names, or empty. The kernel
// executes it together with the program, so it needs the same right.
std::string interpreter_of(const std::string& program) {
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string interpreter;
    unsigned char ident[EI_NIDENT] = {};
    auto read_at = [fd](void* out, std::size_t size, off_t offset) {
        return ::pread(fd, out, size, offset) == static_cast<ssize_t>(size);
    };
    if (read_at(ident, sizeof ident, 0) && std::memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_CLASS] == ELFCLASS64) {
        Elf64_Ehdr eh{};
        if (read_at(&eh, sizeof eh, 0) && eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum <= 256) {
            for (unsigned i = 0; i < eh.e_phnum; ++i) {
                Elf64_Phdr ph{};
                if (!read_at(&ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph))) break;
                if (ph.p_type != PT_INTERP || ph.p_filesz < 2 || ph.p_filesz > 4096) continue;
                std::string path(ph.p_filesz, '\0');
                if (read_at(path.data(), path.size(), static_cast<off_t>(ph.p_offset))) {
                    path.resize(std::strlen(path.c_str()));
                    if (!path.empty() && path.front() == '/') interpreter = path;
                }
                break;
            }
        }
    }
    ::close(fd);
    return interpreter;
}

bool apply_landlock(const sandbox::ProfileRules& rules, const std::vector<std::string>& also_execute,
                    std::string& why) {
    const int abi = landlock::abi();
    if (abi < 1) {
        why = "Landlock is not available";
        return false;
    }
    const int ruleset = landlock::create_ruleset(
        abi, true, landlock::scope_abstract_unix | (rules.signal_self ? landlock::scope_signal : 0));
    if (ruleset < 0) {
        why = "cannot create the Landlock ruleset";
        return false;
    }
    const std::uint64_t write = LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? landlock::truncate : 0);
    const std::uint64_t execute = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE;
    bool ok = true;
    for (const sandbox::PathFilter& f : rules.read) {
        ok = ok && add_rule(ruleset, f.path, kFileRead, f.subpath ? kTreeRead : 0);
    }
    for (const sandbox::PathFilter& f : rules.write) ok = ok && add_rule(ruleset, f.path, write, 0);
    std::vector<std::string> programs = also_execute;
    for (const sandbox::PathFilter& f : rules.execute) programs.push_back(f.path);
    for (const std::string& program : programs) {
        ok = ok && add_rule(ruleset, program, execute, 0);
        const std::string loader = interpreter_of(program);
        if (!loader.empty()) ok = ok && add_rule(ruleset, loader, execute, 0);
    }
    if (!also_execute.empty()) {
        // A user-mode emulator reads its own process's maps and limits.
        ok = ok && add_rule(ruleset, "/proc/" + std::to_string(::getpid()), kFileRead, kTreeRead);
    }
    if (ok && !landlock::restrict_self(ruleset)) ok = false;
    ::close(ruleset);
    if (!ok) why = "cannot apply the Landlock ruleset";
    return ok;
}

constexpr int kRefused[] = {
    SCMP_SYS(socket),           SCMP_SYS(fork),              SCMP_SYS(vfork),
    SCMP_SYS(ptrace),           SCMP_SYS(process_vm_readv),  SCMP_SYS(process_vm_writev),
    SCMP_SYS(process_madvise),  SCMP_SYS(kcmp),              SCMP_SYS(pidfd_open),
    SCMP_SYS(pidfd_getfd),      SCMP_SYS(pidfd_send_signal), SCMP_SYS(setns),
    SCMP_SYS(unshare),          SCMP_SYS(mount),             SCMP_SYS(umount2),
    SCMP_SYS(pivot_root),       SCMP_SYS(chroot),            SCMP_SYS(open_tree),
    SCMP_SYS(move_mount),       SCMP_SYS(fsopen),            SCMP_SYS(fsmount),
    SCMP_SYS(fspick),           SCMP_SYS(mount_setattr),     SCMP_SYS(bpf),
    SCMP_SYS(perf_event_open),  SCMP_SYS(userfaultfd),       SCMP_SYS(keyctl),
    SCMP_SYS(add_key),          SCMP_SYS(request_key),       SCMP_SYS(kexec_load),
    SCMP_SYS(kexec_file_load),  SCMP_SYS(init_module),       SCMP_SYS(finit_module),
    SCMP_SYS(delete_module),    SCMP_SYS(reboot),            SCMP_SYS(swapon),
    SCMP_SYS(swapoff),          SCMP_SYS(syslog),            SCMP_SYS(acct),
    SCMP_SYS(quotactl),         SCMP_SYS(iopl),              SCMP_SYS(ioperm),
    SCMP_SYS(open_by_handle_at), SCMP_SYS(name_to_handle_at), SCMP_SYS(settimeofday),
    SCMP_SYS(clock_settime),    SCMP_SYS(adjtimex),          SCMP_SYS(clock_adjtime),
    SCMP_SYS(sethostname),      SCMP_SYS(setdomainname),
};

bool apply_seccomp(std::string& why) {
    scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        why = "cannot create the system call filter";
        return false;
    }
    const auto refuse = SCMP_ACT_ERRNO(EPERM);
    bool ok = filter::add_all(ctx, refuse, kRefused);
    // Threads only: a clone without CLONE_THREAD would be a new process; clone3 cannot be
    // told apart, so it reports itself missing.
    ok = ok && ::seccomp_rule_add(ctx, refuse, SCMP_SYS(clone), 1, scmp_arg_cmp{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0}) == 0;
    ok = ok && filter::clone3_missing(ctx);
    // Signals to this process only (the process id survives exec).
    constexpr int kSignals[] = {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(tkill), SCMP_SYS(rt_sigqueueinfo),
                                SCMP_SYS(rt_tgsigqueueinfo)};
    ok = ok && filter::signals_to_self_only(ctx, kSignals);
    ok = ok && ::seccomp_load(ctx) == 0;
    ::seccomp_release(ctx);
    if (!ok) why = "cannot apply the system call filter";
    return ok;
}

}  // namespace

bool apply_sandbox(const sandbox::ProfileRules& rules, const std::vector<std::string>& also_execute, std::string& why) {
    if (!orvex::sandbox::set_no_new_privileges()) {
        why = "cannot set no-new-privileges";
        return false;
    }
    // Without the right to make one (an unprivileged service), the socket refusal below
    // and Landlock's network rules still keep the worker off the network.
    (void)::unshare(CLONE_NEWNET);
    return apply_landlock(rules, also_execute, why) && apply_seccomp(why);
}

}  // namespace orvex::service::native_arm::platform
