// The user's named locks on Linux: files in a private folder, held with open-file-
// description locks (F_OFD_SETLK). Unlike fcntl's process-owned record locks (F_SETLK, what
// JUCE's InterProcessLock uses, in the shared /var/tmp), an open-file-description lock
// belongs to the one open file that took it: a second thread of the process opening the
// same lock file is refused like another process is, and closing some other descriptor of
// the file releases nothing.

#include "app/backend/platform/named_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::plugin::backend::platform {
namespace {

constexpr std::string_view kFolderName = "orvex-locks";
constexpr auto kRetryPause = std::chrono::milliseconds(5);

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string system_reason(int error) { return std::strerror(error); }

// The runtime folder qualifies when it is a real folder of this user closed to others.
bool private_runtime_folder(const char* value) {
    if (value == nullptr || value[0] != '/') return false;
    struct stat info {};
    return ::lstat(value, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

std::string home_folder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    throw std::runtime_error("Lock folder unavailable: this user has no home folder");
}

std::string folder_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (private_runtime_folder(runtime)) return std::string(runtime) + "/" + std::string(kFolderName);
    const std::string cache = home_folder() + "/.cache";
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        throw std::runtime_error("Lock folder unavailable: cannot create " + cache + ": " + system_reason(error));
    }
    return cache + "/" + std::string(kFolderName);
}

// The lock folder, checked on the open descriptor so that what is checked is what is used.
Descriptor open_folder(std::string& path) {
    path = folder_path();
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        throw std::runtime_error("Lock folder " + path + " cannot be created: " + system_reason(error));
    }
    Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        const int error = errno;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            throw std::runtime_error("Lock folder " + path + " is a symbolic link");
        if (error == ENOTDIR) throw std::runtime_error("Lock folder " + path + " is not a folder");
        throw std::runtime_error("Lock folder " + path + " cannot be opened: " + system_reason(error));
    }
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) {
        const int error = errno;
        throw std::runtime_error("Lock folder " + path + " cannot be read: " + system_reason(error));
    }
    if (info.st_uid != ::geteuid()) throw std::runtime_error("Lock folder " + path + " is not owned by this user");
    if ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) {
        const int error = errno;
        throw std::runtime_error("Lock folder " + path + " cannot be made private: " + system_reason(error));
    }
    return folder;
}

bool valid_name(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

struct flock whole_file(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;  // to the end of the file, however long
    range.l_pid = 0;  // required for open-file-description locks
    return range;
}

}  // namespace

std::string named_lock_folder() {
    std::string path;
    open_folder(path);
    return path;
}

NamedLock::NamedLock(std::string name) : name_(std::move(name)) {}

NamedLock::~NamedLock() { exit(); }

bool NamedLock::enter(int wait_ms) {
    if (held()) return true;
    problem_.clear();
    if (!valid_name(name_)) {
        problem_ = "Invalid lock name \"" + name_ + "\"";
        return false;
    }
    std::string folder_name;
    Descriptor file(-1);
    try {
        const Descriptor folder = open_folder(folder_name);
        const std::string path = folder_name + "/" + name_;
        file = Descriptor(::openat(folder.get(), name_.c_str(),
                                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (file.get() < 0) {
            const int error = errno;
            throw std::runtime_error("Lock file " + path + " cannot be opened: " + system_reason(error));
        }
        struct stat info {};
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            throw std::runtime_error("Lock file " + path + " is not a regular file of this user");
    } catch (const std::runtime_error& e) {
        problem_ = e.what();
        return false;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
    for (;;) {
        struct flock range = whole_file(F_WRLCK);
        if (::fcntl(file.get(), F_OFD_SETLK, &range) == 0) {
            fd_ = file.release();
            return true;
        }
        if (errno == EINTR) continue;
        if (const int error = errno; error != EAGAIN && error != EACCES) {
            problem_ = "Lock file " + folder_name + "/" + name_ + " cannot be locked: " + system_reason(error);
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (wait_ms >= 0 && now >= deadline) return false;
        std::this_thread::sleep_for(wait_ms < 0 ? kRetryPause
                                                : std::min<std::chrono::steady_clock::duration>(kRetryPause,
                                                                                                 deadline - now));
    }
}

void NamedLock::exit() noexcept {
    if (fd_ < 0) return;
    // Unlocked explicitly: a child forked meanwhile shares the open file, and closing our
    // descriptor alone would leave the lock held through its copy.
    struct flock range = whole_file(F_UNLCK);
    while (::fcntl(fd_, F_OFD_SETLK, &range) != 0 && errno == EINTR) {
    }
    ::close(fd_);
    fd_ = -1;
}

}  // namespace orvex::plugin::backend::platform
