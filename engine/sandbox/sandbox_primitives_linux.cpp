/*
 * Wraps raw Landlock, seccomp and prctl calls, turning each outcome into a bool, a version number
 * or a descriptor. A caller probes the version with abi, hands it to create_ruleset, adds grants
 * with allow_beneath and finally calls restrict_self, with set_no_new_privileges done beforehand.
 * The seccomp functions only add rules to the caller's filter; none of them loads it.
 */
#include "sandbox_primitives.hpp"

#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace orvex::sandbox {

namespace landlock {
namespace {

// The kernel's struct landlock_ruleset_attr as of version 6; older kernels take a prefix
// of it, whose size says which fields they read.
struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

}  // namespace

int abi() noexcept {
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version < 0 ? 0 : static_cast<int>(version);
}

std::uint64_t file_rights(int abi, bool device_ioctl) noexcept {
    // Version 1 knows these rights. Later ones join only from the version that introduced them,
    // because the kernel refuses a ruleset naming a right it does not know: version 4 gets refer
    // and truncate, but not ioctl_dev.
    std::uint64_t rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                           LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                           LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                           LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= truncate;
    if (abi >= 5 && device_ioctl) rights |= ioctl_dev;
    return rights;
}

int create_ruleset(int abi, bool device_ioctl, std::uint64_t scopes) noexcept {
    if (abi < 1) return -1;
    RulesetAttr attr{file_rights(abi, device_ioctl), 0, 0};
    // The size follows the version: 8 bytes up to version 3, 16 for versions 4 and 5, 24 from 6.
    // Below 6, `scopes` is dropped without an error.
    std::size_t size = sizeof(std::uint64_t);
    if (abi >= 4) {
        attr.handled_access_net = net_bind_tcp | net_connect_tcp;
        size = 2 * sizeof(std::uint64_t);
    }
    if (abi >= 6) {
        attr.scoped = scopes;
        size = sizeof attr;
    }
    return static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
}

bool allow_beneath(int ruleset, int fd, std::uint64_t rights) noexcept {
    landlock_path_beneath_attr attr{};
    attr.allowed_access = rights;
    attr.parent_fd = fd;
    return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) == 0;
}

bool restrict_self(int ruleset) noexcept { return ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0; }

}  // namespace landlock

namespace seccomp {

bool add_all(scmp_filter_ctx filter, std::uint32_t action, std::span<const int> calls) noexcept {
    bool ok = true;
    for (const int call : calls) {
        // A failed rule does not end the loop: the remaining calls are still added, and the result
        // is false.
        if (call >= 0 && ::seccomp_rule_add(filter, action, call, 0) != 0) ok = false;
    }
    return ok;
}

bool signals_to_self_only(scmp_filter_ctx filter, std::span<const int> calls) noexcept {
    // The process id is read while the rule is built, so a forked child that inherits the filter
    // is still held to its parent's id. With id 1234, the targets 0 and -1 differ as well and get
    // EPERM.
    const scmp_arg_cmp other{0, SCMP_CMP_NE, static_cast<scmp_datum_t>(::getpid()), 0};
    bool ok = true;
    for (const int call : calls) {
        if (call >= 0 && ::seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EPERM), call, 1, &other) != 0) ok = false;
    }
    return ok;
}

bool clone3_missing(scmp_filter_ctx filter) noexcept {
    return ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
}

}  // namespace seccomp

bool set_no_new_privileges() noexcept { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0; }

}  // namespace orvex::sandbox
