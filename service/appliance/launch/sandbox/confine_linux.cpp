#include "confine.hpp"

#include "sandbox/sandbox_primitives.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace orvex::appliance::sandbox {
namespace {

namespace landlock = orvex::sandbox::landlock;
namespace filter = orvex::sandbox::seccomp;

// Where the profile lets a program map code from the system library folder, the Linux
// loader also needs its own companions.
struct Companion {
    const char* path;
    bool directory;
};
constexpr Companion kLoaderCompanions[] = {{"/usr/lib64", true}, {"/etc/ld.so.cache", false}};

std::uint64_t landlock_rights(std::uint32_t access, bool directory, int abi) {
    std::uint64_t rights = 0;
    if (access & read_file) rights |= LANDLOCK_ACCESS_FS_READ_FILE;
    if ((access & read_dir) && directory) rights |= LANDLOCK_ACCESS_FS_READ_DIR;
    if (access & write_file) rights |= LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? landlock::truncate : 0);
    if (access & execute) rights |= LANDLOCK_ACCESS_FS_EXECUTE;
    return rights;
}

// Adds a grant for an existing path; a path that does not exist grants nothing. A
// literal that names a directory grants nothing either: Landlock cannot grant one
// directory without what lies beneath it.
bool add_grant(int ruleset, const std::string& path, std::uint32_t access, bool beneath, int abi, std::string& why) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        why = "cannot open sandbox path " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0;
    const bool directory = ok && S_ISDIR(st.st_mode);
    if (ok && (beneath || !directory)) {
        const std::uint64_t rights = landlock_rights(access, directory, abi);
        if (rights != 0) ok = landlock::allow_beneath(ruleset, fd, rights);
    }
    ::close(fd);
    if (!ok) why = "cannot add the Landlock rule for " + path;
    return ok;
}

bool apply_landlock(const SandboxRules& rules, std::string& why) {
    const int abi = landlock_abi();
    if (abi < 1) {
        why = "Landlock is not available";
        return false;
    }
    // No rule grants TCP (none at all), and no abstract Unix socket made outside the
    // sandbox is reachable. Device ioctl is not among the rights handled for it.
    const int ruleset = landlock::create_ruleset(abi, false, landlock::scope_abstract_unix);
    if (ruleset < 0) {
        why = "cannot create the Landlock ruleset";
        return false;
    }
    bool ok = true;
    for (const PathGrant& g : rules.literals) ok = ok && add_grant(ruleset, g.path, g.access, false, abi, why);
    for (const PathGrant& g : rules.subpaths) {
        ok = ok && add_grant(ruleset, g.path, g.access, true, abi, why);
        if (ok && g.path == "/usr/lib" && (g.access & execute)) {
            for (const Companion& c : kLoaderCompanions) {
                ok = ok && add_grant(ruleset, c.path, c.directory ? g.access : read_file, c.directory, abi, why);
            }
        }
    }
    for (const std::string& socket : rules.socket_paths) {
        // The socket does not exist before the program binds it: creating sockets is
        // granted in its directory.
        const std::string parent = socket.substr(0, socket.find_last_of('/'));
        const int fd = ::open(parent.empty() ? "/" : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ok = ok && fd >= 0 && landlock::allow_beneath(ruleset, fd, LANDLOCK_ACCESS_FS_MAKE_SOCK);
        if (fd >= 0) ::close(fd);
        if (!ok && why.empty()) why = "cannot grant the socket " + socket;
    }
    if (ok && rules.process_info_self) {
        // /proc/self names this process; the rule holds across exec (same process).
        const int fd = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ok = fd >= 0 && landlock::allow_beneath(ruleset, fd, LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR);
        if (fd >= 0) ::close(fd);
        if (!ok) why = "cannot grant the process's own information";
    }
    if (ok && !landlock::restrict_self(ruleset)) {
        ok = false;
        why = "cannot apply the Landlock ruleset";
    }
    ::close(ruleset);
    return ok;
}

// System calls a contained program never makes: administration, tracing and inspecting
// other processes, and io_uring (which would bypass the socket rule).
constexpr int kRefused[] = {
    SCMP_SYS(ptrace),        SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(kcmp),
    SCMP_SYS(pidfd_getfd),   SCMP_SYS(pidfd_send_signal), SCMP_SYS(tkill),          SCMP_SYS(mount),
    SCMP_SYS(umount2),       SCMP_SYS(pivot_root),       SCMP_SYS(chroot),            SCMP_SYS(unshare),
    SCMP_SYS(setns),         SCMP_SYS(bpf),              SCMP_SYS(perf_event_open),   SCMP_SYS(kexec_load),
    SCMP_SYS(kexec_file_load), SCMP_SYS(init_module),    SCMP_SYS(finit_module),      SCMP_SYS(delete_module),
    SCMP_SYS(keyctl),        SCMP_SYS(add_key),          SCMP_SYS(request_key),       SCMP_SYS(userfaultfd),
    SCMP_SYS(open_by_handle_at), SCMP_SYS(name_to_handle_at), SCMP_SYS(reboot),        SCMP_SYS(swapon),
    SCMP_SYS(swapoff),       SCMP_SYS(iopl),             SCMP_SYS(ioperm),            SCMP_SYS(acct),
    SCMP_SYS(quotactl),      SCMP_SYS(settimeofday),     SCMP_SYS(clock_settime),     SCMP_SYS(clock_adjtime),
    SCMP_SYS(adjtimex),      SCMP_SYS(syslog),           SCMP_SYS(io_uring_setup),    SCMP_SYS(io_uring_enter),
    SCMP_SYS(io_uring_register), SCMP_SYS(fanotify_init), SCMP_SYS(lookup_dcookie),   SCMP_SYS(vhangup),
};

// Refuses the call when its first argument differs from `value`.
bool refuse_unless_first_argument(scmp_filter_ctx ctx, int call, scmp_datum_t value) {
    const scmp_arg_cmp differs{0, SCMP_CMP_NE, value, 0};
    return ::seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), call, 1, &differs) == 0;
}

bool apply_seccomp(const SandboxRules& rules, std::string& why) {
    scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        why = "cannot create the system call filter";
        return false;
    }
    const auto refuse = SCMP_ACT_ERRNO(EPERM);
    bool ok = filter::add_all(ctx, refuse, kRefused);
    for (const int call : {SCMP_SYS(socket), SCMP_SYS(socketpair)}) {
        if (rules.unix_sockets) {
            ok = ok && refuse_unless_first_argument(ctx, call, AF_UNIX);
        } else {
            ok = ok && ::seccomp_rule_add(ctx, refuse, call, 0) == 0;
        }
    }
    // The profile grants no outbound connection: the program serves its own sockets and
    // reaches no other, neither by connect() nor by a datagram sent to an address.
    ok = ok && ::seccomp_rule_add(ctx, refuse, SCMP_SYS(connect), 0) == 0;
    const scmp_arg_cmp datagram{1, SCMP_CMP_MASKED_EQ, 0xF, SOCK_DGRAM};
    ok = ok && ::seccomp_rule_add_array(ctx, refuse, SCMP_SYS(socket), 1, &datagram) == 0;
    // No new namespaces: clone with a namespace flag is refused; clone3 hides its flags
    // in memory, so it reports itself missing and the C library falls back to clone.
    for (const unsigned long flag : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER,
                                     CLONE_NEWPID, CLONE_NEWNET}) {
        const scmp_arg_cmp has_flag{0, SCMP_CMP_MASKED_EQ, flag, flag};
        ok = ok && ::seccomp_rule_add_array(ctx, refuse, SCMP_SYS(clone), 1, &has_flag) == 0;
    }
    ok = ok && filter::clone3_missing(ctx);
    // Signals only to this process (the same after exec).
    constexpr int kSignals[] = {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)};
    ok = ok && filter::signals_to_self_only(ctx, kSignals);
    if (ok && ::seccomp_load(ctx) != 0) ok = false;
    ::seccomp_release(ctx);
    if (!ok) why = "cannot apply the system call filter";
    return ok;
}

// ---- namespaces and the private file system view --------------------------------------

enum class Namespaces { mount_and_network, network, none };

void write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

// Unshares `flags`, as root directly, else inside a new user namespace that maps this user
// to itself (the program keeps its identity and gains no privilege outside).
bool unshare_namespaces(int flags) {
    if (::unshare(flags) == 0) return true;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | flags) != 0) return false;
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    return true;
}

// A network namespace of its own (no interface but a loopback that is down, and its own
// abstract socket names) and, where possible, a mount namespace for the private view.
// Where the system refuses them the socket and connect rules still stand.
Namespaces isolate_namespaces() {
    if (unshare_namespaces(CLONE_NEWNS | CLONE_NEWNET)) return Namespaces::mount_and_network;
    if (unshare_namespaces(CLONE_NEWNET)) return Namespaces::network;
    return Namespaces::none;
}

bool beneath(const std::string& path, const std::string& folder) {
    return folder == "/" || path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                                               path[folder.size()] == '/');
}

// What the view shows: a path and whether it is shown with everything beneath it.
struct ViewEntry {
    std::string path;
    bool subtree;
    bool companion = false;  // a link is shown as the same link
    bool served = false;     // the folder of a socket the program serves: must be private
};

// The loader's companions of a program that maps code from the system library folder: the
// top-level links to it and its 64-bit twin, and the loader's cache.
constexpr const char* kViewLoaderCompanions[] = {"/lib", "/lib64", "/usr/lib64", "/etc/ld.so.cache"};

std::vector<ViewEntry> view_entries(const SandboxRules& rules, const std::string& program) {
    std::vector<ViewEntry> entries;
    for (const PathGrant& g : rules.literals) entries.push_back({g.path, false});
    for (const PathGrant& g : rules.subpaths) {
        entries.push_back({g.path, true});
        if (g.path == "/usr/lib" && (g.access & execute)) {
            for (const char* c : kViewLoaderCompanions) entries.push_back({c, true, true});
        }
    }
    for (const std::string& socket : rules.socket_paths) {
        const std::string parent = socket.substr(0, socket.find_last_of('/'));
        if (!parent.empty()) entries.push_back({parent, true, false, true});
    }
    if (rules.process_info_self) entries.push_back({"/proc", true});
    if (!program.empty() && program.front() == '/') entries.push_back({program, false});
    // Folders before what lies in them, so that nothing is shown twice; one entry a path.
    std::sort(entries.begin(), entries.end(), [](const ViewEntry& a, const ViewEntry& b) { return a.path < b.path; });
    std::vector<ViewEntry> unique;
    for (const ViewEntry& e : entries) {
        if (!unique.empty() && unique.back().path == e.path) {
            unique.back().subtree = unique.back().subtree || e.subtree;
            unique.back().companion = unique.back().companion || e.companion;
            unique.back().served = unique.back().served || e.served;
        } else {
            unique.push_back(e);
        }
    }
    return unique;
}

// Makes every missing folder of `path` (relative to the view's root descriptor).
bool make_folders(int root, const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string folder = path.substr(1, at - 1);
        if (::mkdirat(root, folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Builds the private view and makes it the root. `available` turns false, with nothing
// changed, when the system does not let this process mount; any later failure is an error.
bool enter_private_view(const SandboxRules& rules, const std::string& program, bool& available, std::string& why) {
    available = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        available = false;
        return true;
    }
    // Every shown object is opened before the new root hides the old one.
    struct Source {
        std::string path;
        int fd;          // -1: shown as a link, or a folder without its content
        bool directory;
        std::string link;
    };
    std::vector<Source> sources;
    std::vector<std::string> shown_folders;  // and links: nothing is placed beneath them
    auto close_all = [&] {
        for (const Source& s : sources) {
            if (s.fd >= 0) ::close(s.fd);
        }
    };
    for (const ViewEntry& e : view_entries(rules, program)) {
        if (e.path.size() < 2 || e.path.front() != '/') continue;  // never the whole root
        bool covered = false;
        for (const std::string& f : shown_folders) covered = covered || beneath(e.path, f);
        if (covered) continue;
        struct stat st{};
        if (::lstat(e.path.c_str(), &st) != 0) continue;  // what does not exist is not shown
        if (S_ISLNK(st.st_mode) && e.companion) {
            // A loader companion that is a link is shown as the same link.
            std::string target(4096, '\0');
            const ssize_t got = ::readlink(e.path.c_str(), target.data(), target.size() - 1);
            if (got <= 0) continue;
            target.resize(static_cast<std::size_t>(got));
            sources.push_back({e.path, -1, false, target});
            shown_folders.push_back(e.path);
            continue;
        }
        const int fd = ::open(e.path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) continue;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            continue;
        }
        const bool directory = S_ISDIR(st.st_mode);
        if (e.served && (!directory || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
            // Everything in it is shown: a shared folder such as /tmp would show its sockets.
            ::close(fd);
            close_all();
            why = "the folder of the socket in " + e.path + " is not private";
            return false;
        }
        if (directory && !e.subtree) {
            // A folder granted by itself: Landlock grants nothing in it, so it is shown empty.
            ::close(fd);
            sources.push_back({e.path, -1, true, {}});
            continue;
        }
        sources.push_back({e.path, fd, directory, {}});
        if (directory) shown_folders.push_back(e.path);
    }

    // The new root: a tmpfs mounted over /tmp (a folder every system has), which the pivot
    // below lifts to "/". What lay in /tmp stays reachable through the opened descriptors.
    if (::mount("orvex-sandbox", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=256k") != 0) {
        close_all();
        available = false;  // nothing changed yet
        return true;
    }
    const int root = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool ok = root >= 0;
    if (!ok) why = std::string("cannot open the private root: ") + std::strerror(errno);
    for (const Source& s : sources) {
        if (!ok) break;
        const std::string relative = s.path.substr(1);
        ok = make_folders(root, s.path);
        if (ok && !s.link.empty()) {
            ok = ::symlinkat(s.link.c_str(), root, relative.c_str()) == 0;
        } else if (ok && s.directory) {
            ok = ::mkdirat(root, relative.c_str(), 0755) == 0 || errno == EEXIST;
        } else if (ok) {
            const int placeholder = ::openat(root, relative.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ok = placeholder >= 0;
            if (ok) ::close(placeholder);
        }
        if (ok && s.fd >= 0) {
            const std::string from = "/proc/self/fd/" + std::to_string(s.fd);
            const std::string to = "/tmp" + s.path;
            ok = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        }
        if (!ok) why = "cannot show " + s.path + " in the private root: " + std::strerror(errno);
    }
    close_all();
    if (root >= 0) ::close(root);
    // The pivot: the tmpfs becomes the root, the old root is stacked on it and detached.
    if (ok && (::chdir("/tmp") != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0 ||
               ::chdir("/") != 0)) {
        ok = false;
        why = std::string("cannot enter the private root: ") + std::strerror(errno);
    }
    if (ok && ::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
        ok = false;
        why = std::string("cannot make the private root read-only: ") + std::strerror(errno);
    }
    return ok;
}

}  // namespace

int landlock_abi() noexcept { return landlock::abi(); }

std::string confine(const SandboxRules& rules, const std::string& program, std::string& notice) {
    std::string why;
    notice.clear();
    const Namespaces namespaces = isolate_namespaces();
    bool private_view = false;
    if (namespaces == Namespaces::mount_and_network &&
        !enter_private_view(rules, program, private_view, why)) {
        return why;
    }
    if (namespaces == Namespaces::none) {
        notice = "the system permits no namespaces: no private network and no private file system view";
    } else if (!private_view) {
        notice = "the system permits no private file system view";
    }
    if (!orvex::sandbox::set_no_new_privileges()) return "cannot set no-new-privileges";
    if (!apply_landlock(rules, why)) return why;
    if (!apply_seccomp(rules, why)) return why;
    return {};
}

}  // namespace orvex::appliance::sandbox
