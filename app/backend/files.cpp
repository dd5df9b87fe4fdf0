#include "app/backend/files.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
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

// Writes every byte into a new file of mode 0600 and syncs it. A short write, a full disk, a
// file-size limit or a failed close all count as failure: a staging file that is not whole
// must never replace the target.
bool write_whole(const fs::path& where, const std::vector<std::uint8_t>& content) {
    if (content.empty()) return false;
    const int fd = ::open(where.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < content.size()) {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    ok = ok && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

}  // namespace

void publish(const juce::File& target, const std::vector<std::uint8_t>& content) {
    directory(target.getParentDirectory());
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path(target), error);
    if (status.type() != fs::file_type::regular && status.type() != fs::file_type::not_found) {
        throw std::runtime_error(kBadDestination);
    }
    // The staging sibling is deleted by its destructor on every way out of this function.
    juce::TemporaryFile staging(target);
    const juce::File& staged = staging.getFile();
    if (!write_whole(path(staged), content)) throw std::runtime_error(kCannotStage);
    // Checked once more just before the rename: a link planted meanwhile is not replaced
    // through (rename replaces the link itself, never its target, but refusing is clearer).
    error.clear();
    const fs::file_status again = fs::symlink_status(path(target), error);
    if (again.type() != fs::file_type::regular && again.type() != fs::file_type::not_found) {
        throw std::runtime_error(kBadDestination);
    }
    if (!staging.overwriteTargetFileWithTemporary()) throw std::runtime_error(kCannotPublish);
}

}  // namespace orvex::plugin::backend::files
