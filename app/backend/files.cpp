#include "app/backend/files.hpp"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::plugin::backend::files {
namespace fs = std::filesystem;

namespace {
constexpr const char* kCannotCreateDirectory = "Cannot create cache directory";
constexpr const char* kNotADirectory = "Cache directory is not a regular directory";
constexpr const char* kCannotReadFile = "Cache file is missing, linked or oversized";
constexpr const char* kReadFailed = "Could not read bounded cache file";
constexpr const char* kBadDestination = "Cache destination is not a regular file";
constexpr const char* kCannotStage = "Could not stage cache file";
constexpr const char* kCannotPublish = "Could not publish cache file";
}  // namespace

fs::path path(const juce::File& file) {
    const std::string text = file.getFullPathName().toStdString();  // UTF-8
    return fs::path(std::u8string(text.begin(), text.end()));
}

juce::File file(const fs::path& path) {
    const std::u8string text = path.u8string();
    return juce::File(juce::String::fromUTF8(reinterpret_cast<const char*>(text.data()),
                                             static_cast<int>(text.size())));
}

void directory(const juce::File& folder) {
    const fs::path where = path(folder);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(where, error);
    if (status.type() != fs::file_type::directory && status.type() != fs::file_type::not_found) {
        // A regular file, a link (even to a folder), a device or an unreadable status.
        throw std::runtime_error(kNotADirectory);
    }
    error.clear();
    fs::create_directories(where, error);
    if (error) throw std::runtime_error(kCannotCreateDirectory);
    error.clear();
    if (fs::symlink_status(where, error).type() != fs::file_type::directory || error) {
        throw std::runtime_error(kCannotCreateDirectory);
    }
    fs::permissions(where, fs::perms::owner_all, fs::perm_options::replace);
}

std::vector<std::uint8_t> read(const juce::File& file, std::uint64_t max_bytes) {
    const fs::path where = path(file);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(where, error);
    if (error || status.type() != fs::file_type::regular) throw std::runtime_error(kCannotReadFile);
    const std::uintmax_t size = fs::file_size(where, error);
    if (error || size == 0 || size > max_bytes) throw std::runtime_error(kCannotReadFile);

    // Opened without following links and checked again on the open descriptor, so a link
    // swapped in after the status query is refused as well.
    const int fd = ::open(where.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error(errno == ELOOP ? kCannotReadFile : kReadFailed);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) throw std::runtime_error(kCannotReadFile);

    // At most max + 1 bytes: a file that grew past the limit shows as too large without
    // being read whole.
    const std::uint64_t limit = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(limit, size + 1)));
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used >= limit) break;
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, used * 2 + 4096)));
        }
        const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(kReadFailed);
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    if (used == 0 || used > max_bytes) throw std::runtime_error(kReadFailed);
    bytes.resize(used);
    return bytes;
}

namespace {

// Writes every byte, retrying interrupted and partial writes.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Creates a file of a name no other file had in the folder: prefix + 16 lower-case hex
// digits + suffix, with an exclusive create (mode 0600) that never follows a link. Its
// descriptor, with `made` naming it; throws the staging failure (NoSpace for want of space).
int create_unique(const fs::path& folder, std::string_view prefix, std::string_view suffix, fs::path& made) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto token = static_cast<std::uint64_t>(juce::Random::getSystemRandom().nextInt64()) ^
                           (static_cast<std::uint64_t>(::getpid()) << 20) ^ static_cast<std::uint64_t>(attempt);
        char digits[17];
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(token));
        made = folder / (std::string(prefix) + digits + std::string(suffix));
        const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    if (errno == ENOSPC || errno == EDQUOT) throw NoSpace(kCannotStage);
    throw std::runtime_error(kCannotStage);
}

// A staging sibling, created exclusively with mode 0600 and locked while this process
// writes it (so a sweep of stale staging files can tell a live one); removed on every way
// out unless it was renamed.
class Staging {
public:
    explicit Staging(const fs::path& folder) : fd_(create_unique(folder, staging_prefix, staging_suffix, path_)) {
        (void)::flock(fd_, LOCK_EX | LOCK_NB);
    }
    ~Staging() {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(path_.c_str());
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // Every byte written and flushed to the disk, or false (a full disk fails here, at
    // the write or at the flush, never later).
    bool fill(const std::vector<std::uint8_t>& content) noexcept {
        return write_all(fd_, content.data(), content.size()) && ::fchmod(fd_, 0600) == 0 && ::fsync(fd_) == 0;
    }
    bool rename_over(const fs::path& target) noexcept {
        if (::rename(path_.c_str(), target.c_str()) != 0) return false;
        renamed_ = true;
        const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            (void)::fsync(folder);
            ::close(folder);
        }
        return true;
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool renamed_ = false;
};

}  // namespace

void publish(const juce::File& target, const std::vector<std::uint8_t>& content) {
    directory(target.getParentDirectory());
    const fs::path where = path(target);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(where, error);
    if (status.type() != fs::file_type::regular && status.type() != fs::file_type::not_found) {
        throw std::runtime_error(kBadDestination);
    }
    // An empty file is never a valid state file: nothing replaces the old content with it.
    if (content.empty()) throw std::runtime_error(kCannotStage);
    Staging staging(where.parent_path());
    // Only a staging file that holds the whole content on the disk replaces the target.
    if (!staging.fill(content)) {
        if (errno == ENOSPC || errno == EDQUOT) throw NoSpace(kCannotStage);
        throw std::runtime_error(kCannotStage);
    }
    // Checked once more just before the rename: a link planted meanwhile is not replaced
    // through (rename replaces the link itself, never its target, but refusing is clearer).
    error.clear();
    const fs::file_status again = fs::symlink_status(where, error);
    if (again.type() != fs::file_type::regular && again.type() != fs::file_type::not_found) {
        throw std::runtime_error(kBadDestination);
    }
    if (!staging.rename_over(where)) throw std::runtime_error(kCannotPublish);
}

juce::File reserve(const juce::File& folder, std::string_view stem, std::string_view extension) {
    directory(folder);
    fs::path made;
    ::close(create_unique(path(folder), std::string(stem) + "-", extension, made));
    return file(made);
}

bool is_staging_name(std::string_view name) noexcept {
    constexpr std::string_view prefix = staging_prefix, suffix = staging_suffix;
    if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    for (const char c : name.substr(prefix.size(), 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace orvex::plugin::backend::files
