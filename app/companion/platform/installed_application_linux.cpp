#include "app/companion/platform/installed_application.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <juce_core/juce_core.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <thread>

#include "catalog/sha256.hpp"

namespace orvex::plugin::companion_detail::platform {

namespace {

constexpr std::size_t password_buffer_size = 65536;
constexpr off_t metadata_limit = 65536;
constexpr std::uint64_t program_limit = 4ull << 30;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

bool same_identity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// File systems whose files another machine may change.
bool network_file_system(long type) {
    switch (static_cast<unsigned long>(type)) {
        case 0x6969:      // NFS
        case 0x517b:      // SMB
        case 0xff534d42:  // CIFS
        case 0xfe534d42:  // SMB2
        case 0x73757245:  // Coda
        case 0x5346414f:  // AFS
        case 0x6b414653:  // kAFS
        case 0x01021997:  // 9P
        case 0x00c36400:  // Ceph
        case 0x65735546:  // FUSE (sshfs and the like)
        case 0x47504653:  // GPFS
        case 0x0bd00bd0:  // Lustre
            return true;
        default:
            return false;
    }
}

[[noreturn]] void refuse(const char* reason) { throw std::runtime_error(reason); }

// The XML parser recurses per element and expands declared entities: a property list is at
// most a few elements deep and declares none, so anything else is refused before parsing.
constexpr int plist_depth_limit = 8;

bool shallow_without_entities(const std::string& bytes) {
    if (bytes.find("<!ENTITY") != std::string::npos) return false;
    int depth = 0;
    for (std::size_t at = bytes.find('<'); at != std::string::npos; at = bytes.find('<', at + 1)) {
        if (at + 1 >= bytes.size()) return false;
        const char next = bytes[at + 1];
        if (next == '?' || next == '!') continue;
        if (next == '/') {
            --depth;
            continue;
        }
        const std::size_t end = bytes.find('>', at);
        if (end == std::string::npos) return false;
        if (bytes[end - 1] != '/' && ++depth > plist_depth_limit) return false;
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> password_home(uid_t uid) {
    std::vector<char> buffer(password_buffer_size);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        entry.pw_dir == nullptr || entry.pw_dir[0] == '\0')
        return std::nullopt;
    return std::filesystem::path(entry.pw_dir);
}

bool local_volume(const std::filesystem::path& path) {
    struct statfs volume {};
    if (::statfs(path.c_str(), &volume) != 0) return false;
    return !network_file_system(volume.f_type);
}

std::string read_metadata(const std::filesystem::path& path, const struct stat& proof) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) refuse("Unavailable installed application metadata");
    struct stat first {};
    if (::fstat(file.get(), &first) != 0 || !same_identity(first, proof) || first.st_size < 1 ||
        first.st_size > metadata_limit || !S_ISREG(first.st_mode) || first.st_nlink != 1)
        refuse("Untrusted installed application metadata");
    std::string bytes(static_cast<std::size_t>(first.st_size), '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) refuse("Incomplete installed application metadata");
        have += static_cast<std::size_t>(got);
    }
    struct stat second {};
    if (::fstat(file.get(), &second) != 0 || !same_identity(first, second))
        refuse("Installed application metadata changed");
    return bytes;
}

std::optional<std::map<std::string, PlistValue>> parse_plist_dictionary(const std::string& bytes) {
    if (bytes.rfind("bplist", 0) == 0 || !shallow_without_entities(bytes)) return std::nullopt;
    juce::XmlDocument document(juce::String::fromUTF8(bytes.data(), static_cast<int>(bytes.size())));
    document.setEmptyTextElementsIgnored(true);
    const std::unique_ptr<juce::XmlElement> root = document.getDocumentElement();
    if (root == nullptr || !root->hasTagName("plist") || root->getNumChildElements() != 1) return std::nullopt;
    const juce::XmlElement* dict = root->getChildElement(0);
    if (dict == nullptr || !dict->hasTagName("dict")) return std::nullopt;
    std::map<std::string, PlistValue> values;
    const juce::XmlElement* key = nullptr;
    for (auto* element : dict->getChildIterator()) {
        if (key == nullptr) {
            if (!element->hasTagName("key")) return std::nullopt;
            key = element;
            continue;
        }
        PlistValue value;
        if (element->hasTagName("string")) {
            value.kind = PlistValue::Kind::string;
            value.text = element->getAllSubText().toStdString();
        } else if (element->hasTagName("true") || element->hasTagName("false")) {
            value.kind = PlistValue::Kind::boolean;
            value.flag = element->hasTagName("true");
        } else if (element->hasTagName("key")) {
            return std::nullopt;
        }
        values[key->getAllSubText().toStdString()] = std::move(value);
        key = nullptr;
    }
    if (key != nullptr) return std::nullopt;
    return values;
}

std::string file_sha256(const std::filesystem::path& path) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > program_limit)
        return {};
    appliance::detail::Sha256 hasher;
    std::vector<std::uint8_t> chunk(1 << 16);
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {};
        if (got == 0) break;
        hasher.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
    }
    return appliance::detail::hex_lower(hasher.finish());
}

bool spawn_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment) {
    std::vector<std::string> owned_argv{program.string()};
    owned_argv.insert(owned_argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : owned_argv) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> owned_env = environment;
    std::vector<char*> envp;
    for (auto& text : owned_env) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // The host's descriptors, its input and its signal handling stay with the host.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int failed = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return false;
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

std::vector<std::string> desktop_environment(const std::filesystem::path& home) {
    std::vector<std::string> environment{"HOME=" + home.string()};
    for (const char* name :
         {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0')
            environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

}  // namespace orvex::plugin::companion_detail::platform
