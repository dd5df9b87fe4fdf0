#include "app/companion/platform/code_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>
#include <vector>

#include "app/companion/platform/peer_identity.hpp"
#include "catalog/sha256.hpp"
#include "pedalboard/asset_reference.hpp"
#include "platform/data_folder.hpp"

namespace orvex::plugin::hosted_commerce::platform {

namespace {

constexpr std::uint64_t program_size_limit = 4ull << 30;
constexpr std::size_t digest_cache_limit = 256;
constexpr off_t admitted_file_limit = 65536;

using FileKey = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;

std::int64_t nanoseconds(const timespec& at) { return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec; }

FileKey key_of(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

struct Shared {
    std::mutex mutex;
    std::map<FileKey, std::string> digests;
    std::filesystem::path admitted_file;
};

Shared& shared() {
    static Shared state;
    return state;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::optional<std::string> hash_descriptor(int fd, std::uint64_t size) {
    if (size > program_size_limit) return std::nullopt;
    appliance::detail::Sha256 hasher;
    std::vector<std::uint8_t> chunk(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(total));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        if (total > size) return std::nullopt;
        hasher.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
    }
    if (total != size) return std::nullopt;
    const auto digest = hasher.finish();
    return appliance::detail::hex_lower(digest);
}

// The digest of an open program file, from the cache when the file is unchanged.
std::optional<std::string> program_digest(int fd, const struct stat& status) {
    const FileKey key = key_of(status);
    {
        std::lock_guard lock(shared().mutex);
        if (const auto found = shared().digests.find(key); found != shared().digests.end()) return found->second;
    }
    auto digest = hash_descriptor(fd, static_cast<std::uint64_t>(status.st_size));
    if (!digest) return std::nullopt;
    struct stat after {};
    if (fstat(fd, &after) != 0 || key_of(after) != key) return std::nullopt;
    std::lock_guard lock(shared().mutex);
    if (shared().digests.size() >= digest_cache_limit) shared().digests.clear();
    shared().digests.emplace(key, *digest);
    return digest;
}

// The admitted digests; nothing (refuse every host) when the file is there but not ours
// alone or unreadable; an empty list when it is absent or empty.
std::optional<std::vector<std::string>> admitted_digests() {
    std::filesystem::path path;
    {
        std::lock_guard lock(shared().mutex);
        path = shared().admitted_file;
    }
    if (path.empty()) {
        const auto folder = orvex::platform::user_data_folder();
        if (folder.empty()) return std::vector<std::string>{};
        path = folder / admitted_hosts_file_name;
    }
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) {
        if (errno == ENOENT) return std::vector<std::string>{};
        return std::nullopt;
    }
    struct stat status {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0 || status.st_size > admitted_file_limit)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t got = read(file.get(), text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        have += static_cast<std::size_t>(got);
    }
    std::vector<std::string> digests;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.empty()) continue;
        if (!appliance::is_lower_hex_sha256(line)) return std::nullopt;
        digests.push_back(line);
    }
    return digests;
}

bool host_admitted(const struct stat& status, const std::string& digest) {
    if (!S_ISREG(status.st_mode)) return false;
    if (status.st_uid != 0 && status.st_uid != geteuid()) return false;
    if ((status.st_mode & 022) != 0) return false;
    const auto admitted = admitted_digests();
    if (!admitted) return false;
    if (admitted->empty()) return true;
    for (const auto& entry : *admitted)
        if (entry == digest) return true;
    return false;
}

}  // namespace

void set_admitted_hosts_file(std::filesystem::path path) {
    std::lock_guard lock(shared().mutex);
    shared().admitted_file = std::move(path);
}

std::optional<AdmittedProgram> check_peer_program(const std::array<std::uint8_t, 32>& token,
                                                  std::string_view requirement) {
    const bool host = requirement == host_requirement_text;
    std::string wanted;
    if (!host) {
        constexpr std::string_view prefix = "sha256 ";
        if (!requirement.starts_with(prefix)) return std::nullopt;
        wanted = std::string(requirement.substr(prefix.size()));
        if (!appliance::is_lower_hex_sha256(wanted)) return std::nullopt;
    }
    const pid_t pid = token_pid(token);
    if (pid <= 1) return std::nullopt;
    const auto start = process_start_time(pid);
    if (!start || *start != token_start_time(token)) return std::nullopt;

    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return std::nullopt;
    const Descriptor program(open(link.c_str(), O_RDONLY | O_CLOEXEC));
    if (program.get() < 0) return std::nullopt;
    struct stat status {};
    if (fstat(program.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const auto digest = program_digest(program.get(), status);
    if (!digest) return std::nullopt;
    if (host ? !host_admitted(status, *digest) : *digest != wanted) return std::nullopt;

    // The process may have ended and its id been reused while we hashed.
    const auto still = process_start_time(pid);
    if (!still || *still != token_start_time(token)) return std::nullopt;
    return AdmittedProgram{std::string(target, static_cast<std::size_t>(length)), *digest};
}

std::string own_program_sha256() {
    const Descriptor program(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (program.get() < 0 || fstat(program.get(), &status) != 0) return {};
    return program_digest(program.get(), status).value_or(std::string{});
}

}  // namespace orvex::plugin::hosted_commerce::platform
