/*
 * Gives an import a private, locked file to write to, and clears away such files once their
 * importer is gone. The lock links the two halves: an ImportStaging takes it on its open
 * descriptor, the system drops it when the process ends, and a sweep removes only what it can lock
 * itself. Writing goes through one loop that reports a full disk as StorageFull, apart from other
 * errors. The sweeps never throw; an entry they cannot open, check or remove is skipped.
 */
#include "import_staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "catalog/sha256.hpp"
#include "platform/descriptor.hpp"
#include "platform/private_files.hpp"

namespace orvex::appliance {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view import_prefix = ".import-";
constexpr std::string_view import_suffix = ".tmp";

// `failure`, or without one the file system's error of `operation` (on `path` when there is one).
[[noreturn]] void fail_with(int error, const char* failure, const char* operation, const fs::path* path) {
    // The caller's text takes precedence and drops the error number; only a null `failure` lets
    // the system's reason through.
    if (failure != nullptr) throw std::runtime_error(failure);
    const std::error_code code(error, std::generic_category());
    if (path != nullptr) throw fs::filesystem_error(operation, *path, code);
    throw fs::filesystem_error(operation, code);
}

// As fail_with, a full disk as StorageFull.
[[noreturn]] void refuse(int error, const char* failure, const char* operation, const fs::path& path) {
    if (is_no_space(error)) throw StorageFull();
    fail_with(error, failure, operation, &path);
}

using orvex::platform::Descriptor;

// Old enough by its modification time, and not held by any process.
bool stale(int fd, const struct stat& info, std::chrono::seconds age) noexcept {
    // A file 899 seconds old is kept under the default age of 900, and one of 900 seconds
    // qualifies. A modification time in the future gives a negative age and is kept. The lock is
    // tried last and, once taken, stays with `fd`, so the caller still holds it while removing the
    // entry.
    const std::time_t now = std::time(nullptr);
    if (info.st_uid != ::geteuid() || now - info.st_mtime < age.count()) return false;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Collects all names before the first callback, since the callbacks delete entries and must not
// disturb a directory that is still being read. A folder that cannot be opened counts as empty.
template <typename Each>
void each_entry(const fs::path& folder, Each&& each) noexcept {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) each(name);
}

}  // namespace

bool is_no_space(int error) noexcept { return error == ENOSPC || error == EDQUOT; }

bool is_import_staging_name(std::string_view name) noexcept {
    // The prefix and suffix take 12 characters, so a name needs at least 13: ".import-a.tmp"
    // passes and ".import-.tmp" does not.
    if (name.size() <= import_prefix.size() + import_suffix.size() || !name.starts_with(import_prefix) ||
        !name.ends_with(import_suffix)) {
        return false;
    }
    const std::string_view digits = name.substr(import_prefix.size(), name.size() - import_prefix.size() - import_suffix.size());
    for (const char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Descriptor open_import_source(const fs::path& source, const char* failure) {
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer; the type check below then
    // refuses the pipe. That check uses the descriptor, so it applies to the very file that will
    // be read.
    Descriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (in.get() < 0 || ::fstat(in.get(), &info) != 0) fail_with(errno, failure, "cannot open import source", &source);
    // No system call has failed here, so errno holds no reason and ENOTSUP is given instead.
    if (!S_ISREG(info.st_mode)) fail_with(ENOTSUP, failure, "cannot open import source", &source);
    return Descriptor(in.release());
}

ImportStaging::ImportStaging(const fs::path& folder, const char* failure) {
    // 16 random bytes become 32 hex digits, a name that is_import_staging_name accepts, so a sweep
    // can find the file later.
    const std::vector<std::uint8_t> random = detail::secure_random(16);
    path_ = folder / (std::string(import_prefix) +
                      detail::hex_lower(std::span<const std::uint8_t>(random.data(), random.size())) +
                      std::string(import_suffix));
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) refuse(errno, failure, "cannot create staging file", path_);  // whatever has that name is left alone
    // The mode set on the file itself: the umask took its bits from the one asked for.
    if (::fchmod(fd_, 0600) != 0) {
        // Saved before close and unlink can change errno. The cleanup is done by hand because no
        // destructor runs for an object whose constructor throws.
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
        refuse(error, failure, "cannot set staging file mode", path_);
    }
    // Held until the destructor closes the file: a sweep never removes it meanwhile.
    (void)::flock(fd_, LOCK_EX | LOCK_NB);
}

// An import that ends in an exception before `retire` loses its partial copy here.
ImportStaging::~ImportStaging() {
    if (fd_ >= 0) ::close(fd_);
    if (!retired_) ::unlink(path_.c_str());
}

void ImportStaging::write(const void* bytes, std::size_t count, const char* failure) {
    const auto* at = static_cast<const char*>(bytes);
    while (count > 0) {
        // A write may take only part of the bytes: if 40000 of 65536 are taken, the next round
        // starts 40000 further on and asks for 25536.
        const ssize_t put = ::write(fd_, at, count);
        if (put < 0 && errno == EINTR) continue;
        // A return of zero sets no errno, so EIO is reported for it.
        if (put <= 0) refuse(put == 0 ? EIO : errno, failure, "cannot write staging file", path_);
        at += put;
        count -= static_cast<std::size_t>(put);
    }
}

// Reads from the source's current position until the end. The count returned lets the caller
// notice a source whose size has changed.
std::uint64_t ImportStaging::copy_from(const Descriptor& source, const char* read_failure, const char* write_failure) {
    std::vector<char> buffer(1 << 16);
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        // Read errors skip the full-disk test, which concerns writing only.
        if (got < 0) fail_with(errno, read_failure, "cannot read import source", nullptr);
        if (got == 0) break;
        write(buffer.data(), static_cast<std::size_t>(got), write_failure);
        copied += static_cast<std::uint64_t>(got);
    }
    return copied;
}

void ImportStaging::remove() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // A file that is already gone is no error here. If the removal throws, `retired_` stays false
    // and the destructor tries once more.
    std::filesystem::remove(path_);  // throws the file system's error
    retired_ = true;
}

void ImportStaging::finish(const char* failure) {
    // Needed before the commit, so that the final name is not given to bytes the disk may not hold
    // yet. A full disk may also show up only at this point.
    if (::fsync(fd_) != 0) refuse(errno, failure, "cannot flush staging file", path_);
}

std::size_t sweep_stale_files(const fs::path& folder, const std::function<bool(std::string_view)>& matches,
                              std::chrono::seconds age) noexcept {
    std::size_t removed = 0;
    each_entry(folder, [&](const std::string& name) {
        try {
            // An exception from `matches` counts as no match; leaving this noexcept function, it
            // would end the process.
            if (!matches(name)) return;
        } catch (...) {
            return;
        }
        const fs::path path = folder / name;
        // The entry is opened first and then checked through the descriptor, so type, owner, age
        // and lock all concern one file.
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || !stale(fd.get(), info, age)) return;
        // Still the same file under that name (not swapped for another meanwhile).
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || named.st_dev != info.st_dev || named.st_ino != info.st_ino) return;
        if (::unlink(path.c_str()) == 0) ++removed;
    });
    return removed;
}

std::size_t sweep_stale_folders(const fs::path& folder, const std::function<bool(const fs::path&)>& matches,
                                std::chrono::seconds age) noexcept {
    std::size_t removed = 0;
    each_entry(folder, [&](const std::string& name) {
        const fs::path path = folder / name;
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
        try {
            // Gets the full path, so it can look inside the folder, and runs before the lock is
            // tried.
            if (!matches(path)) return;
        } catch (...) {
            return;
        }
        if (!stale(fd.get(), info, age)) return;
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || named.st_dev != info.st_dev || named.st_ino != info.st_ino) return;
        std::error_code ignored;
        // On an error remove_all returns the largest unsigned value, which is also above zero, so
        // the error code must be tested as well.
        if (fs::remove_all(path, ignored) > 0 && !ignored) ++removed;
    });
    return removed;
}

}  // namespace orvex::appliance
