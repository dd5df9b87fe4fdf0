// A full disk for tests: a small tmpfs mounted over a folder of the test's own, then filled
// until a write fails with ENOSPC. Creating an empty file still works there (as on a real
// full disk, inodes are left); writing a byte does not.
//
// Mounting needs root (CI runs as root); where it is refused the fixture says why and the
// test skips with that reason.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace orvex::library_test {

class FullDisk {
public:
    // Mounts a tmpfs of `bytes` over `folder` (created when missing; what it held is hidden
    // while mounted) and fills it.
    explicit FullDisk(std::filesystem::path folder, std::size_t bytes = 512 * 1024) : folder_(std::move(folder)) {
        std::error_code error;
        std::filesystem::create_directories(folder_, error);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_not_ = std::string("cannot mount a small file system here (") + std::strerror(errno) + ")";
            return;
        }
        mounted_ = true;
        fill();
    }
    ~FullDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return folder_; }

    // Writes a filler file until the file system refuses another byte.
    void fill() {
        const std::filesystem::path filler = folder_ / (".filler-" + std::to_string(fillers_++));
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::vector<char> block(4096, '\0');
        for (;;) {
            const ssize_t put = ::write(fd, block.data(), block.size());
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
        }
        // The last partial page: single bytes until that fails too.
        while (::write(fd, block.data(), 1) == 1) {
        }
        ::close(fd);
    }
    // Frees the space again.
    void empty() {
        for (int i = 0; i < fillers_; ++i) {
            std::error_code ignored;
            std::filesystem::remove(folder_ / (".filler-" + std::to_string(i)), ignored);
        }
    }
    // The names in the folder other than the fillers, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(".filler-", 0) != 0) found.push_back(name);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    // True when a one-byte write fails for want of space right now.
    bool full() const {
        const std::filesystem::path probe = folder_ / ".probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return errno == ENOSPC;
        const bool refused = ::write(fd, "x", 1) != 1 && errno == ENOSPC;
        ::close(fd);
        ::unlink(probe.c_str());
        return refused;
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_not_;
    int fillers_ = 0;
};

}  // namespace orvex::library_test
