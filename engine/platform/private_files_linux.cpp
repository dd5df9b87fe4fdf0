#include "private_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace orvex::appliance::detail {
namespace {

[[noreturn]] void throw_errno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

std::string create_private_temp_directory() {
    std::string pattern = std::string(private_temp_root) + "/orvex-engine-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw_errno(errno, "mkdtemp");
    if (::chmod(pattern.c_str(), 0700) != 0) {
        const int error = errno;
        ::rmdir(pattern.c_str());
        throw_errno(error, "chmod private directory");
    }
    return pattern;
}

std::vector<std::uint8_t> secure_random(std::uint64_t count) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count), 0);
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, "open /dev/urandom");
    std::size_t filled = 0;
    int error = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (got == 0) {
            error = EIO;
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (error != 0) throw_errno(error, "read /dev/urandom");
    return bytes;
}

void write_private_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno(errno, "create private file");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            const int error = put == 0 ? EIO : errno;
            ::close(fd);
            throw_errno(error, "write private file");
        }
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw_errno(error, "fsync private file");
    }
    ::close(fd);
}

void write_private_file(const std::string& path, std::string_view bytes) {
    write_private_file(path, std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void best_effort_secure_remove(const std::string& path) noexcept {
    // Non-blocking so that a FIFO without a reader cannot stall us; only a regular file
    // is overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
    } else if (fd >= 0) {
        static constexpr std::uint8_t zeros[64] = {};
        std::size_t written = 0;
        while (written < sizeof zeros) {
            const ssize_t put = ::pwrite(fd, zeros + written, sizeof zeros - written,
                                         static_cast<off_t>(written));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            written += static_cast<std::size_t>(put);
        }
        ::fsync(fd);
        ::close(fd);
    }
    ::unlink(path.c_str());
}

}  // namespace orvex::appliance::detail
