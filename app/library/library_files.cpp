#include "app/library/library_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <stdexcept>

#include "platform/descriptor.hpp"
#include "platform/private_files.hpp"

namespace orvex::plugin::library_files {
namespace {

using orvex::platform::Descriptor;

bool write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string temporary_name() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = ".publish-";
    try {
        for (const std::uint8_t byte : orvex::appliance::detail::secure_random(8)) {
            name += digits[byte >> 4];
            name += digits[byte & 15];
        }
    } catch (...) {
        std::random_device device;
        name += std::to_string(device()) + std::to_string(::getpid());
    }
    return name + ".tmp";
}

void sync_folder(const std::filesystem::path& folder) noexcept {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

std::string crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

}  // namespace

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) noexcept {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

bool absent(const std::filesystem::path& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

bool exists_following_links(const std::filesystem::path& path) noexcept {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool read_into(int fd, void* data, std::size_t room, std::size_t& have) noexcept {
    auto* bytes = static_cast<char*>(data);
    while (have < room) {
        const ssize_t got = ::read(fd, bytes + have, room - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t minimum,
                                        std::uint64_t maximum) noexcept {
    try {
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() < 0) return std::nullopt;
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size < minimum || size > maximum) return std::nullopt;
        std::string bytes;
        bytes.resize(static_cast<std::size_t>(size) + 1);
        std::size_t have = 0;
        if (!read_into(fd.get(), bytes.data(), bytes.size(), have)) return std::nullopt;
        bytes.resize(have);
        if (have < minimum || have > maximum) return std::nullopt;
        return bytes;
    } catch (...) {
        return std::nullopt;
    }
}

void publish_bytes(const std::filesystem::path& destination, std::string_view bytes, const PublishTexts& texts) {
    struct stat info {};
    if (::lstat(destination.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) throw std::runtime_error(std::string(texts.not_regular));
    } else if (errno != ENOENT) {
        throw std::runtime_error(std::string(texts.not_regular));
    }
    const std::filesystem::path folder = destination.parent_path();
    const std::filesystem::path staged = folder / temporary_name();
    Descriptor fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw std::runtime_error(std::string(texts.stage));
    // Held while it is written: a sweep of stale staging files (at a later start) tells a
    // live save from one that a killed process left.
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    const bool written = write_all(fd.get(), bytes) && ::fchmod(fd.get(), 0600) == 0 && ::fsync(fd.get()) == 0;
    const bool closed = ::close(fd.release()) == 0;
    if (!written || !closed) {
        ::unlink(staged.c_str());
        throw std::runtime_error(std::string(texts.stage));
    }
    // The destination may have become something else meanwhile; rename never follows a
    // link at the destination, and a folder there makes it fail.
    if (::lstat(destination.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        ::unlink(staged.c_str());
        throw std::runtime_error(std::string(texts.not_regular));
    }
    if (::rename(staged.c_str(), destination.c_str()) != 0) {
        ::unlink(staged.c_str());
        throw std::runtime_error(std::string(texts.replace));
    }
    sync_folder(folder);
}

void publish_text(const std::filesystem::path& destination, std::string_view text, const PublishTexts& texts) {
    publish_bytes(destination, crlf(text), texts);
}

}  // namespace orvex::plugin::library_files
