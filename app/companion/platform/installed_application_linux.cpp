#include "app/companion/platform/installed_application.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>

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

// A strict reader of the XML property lists the installer writes: a prolog of declarations,
// comments and a document type without an internal subset, then plist > dict of key and
// value pairs. Entities other than the five predefined ones and character references are
// refused, nesting is bounded, and every step moves forward, so hostile bytes cost at most
// one pass.
constexpr int plist_depth_limit = 8;

class PlistReader {
public:
    explicit PlistReader(const std::string& bytes) : s_(bytes) {}

    std::optional<std::map<std::string, PlistValue>> document() {
        if (s_.find('\0') != std::string::npos) return std::nullopt;
        if (s_.rfind("\xEF\xBB\xBF", 0) == 0) at_ = 3;
        if (!prolog()) return std::nullopt;
        Tag plist;
        if (!open_tag(plist) || plist.name != "plist" || plist.empty) return std::nullopt;
        Tag dict;
        if (!misc() || !open_tag(dict) || dict.name != "dict") return std::nullopt;
        std::map<std::string, PlistValue> values;
        if (!dict.empty) {
            for (;;) {
                if (!misc()) return std::nullopt;
                if (closing("dict")) break;
                Tag key;
                std::string name;
                if (!open_tag(key) || key.name != "key" || !content(key, name)) return std::nullopt;
                Tag element;
                if (!misc() || !open_tag(element)) return std::nullopt;
                PlistValue value;
                if (element.name == "string") {
                    value.kind = PlistValue::Kind::string;
                    if (!content(element, value.text)) return std::nullopt;
                } else if (element.name == "true" || element.name == "false") {
                    value.kind = PlistValue::Kind::boolean;
                    value.flag = element.name == "true";
                    std::string none;
                    if (!content(element, none) || !none.empty()) return std::nullopt;
                } else if (element.name == "key" || !skip_element(element, 3)) {
                    return std::nullopt;
                }
                values[name] = std::move(value);
            }
        }
        if (!misc() || !closing("plist")) return std::nullopt;
        while (at_ < s_.size()) {
            if (space()) continue;
            if (!declaration() && !comment()) return std::nullopt;
        }
        return values;
    }

private:
    struct Tag {
        std::string name;
        bool empty = false;
    };

    bool starts(const char* text) const { return s_.compare(at_, std::strlen(text), text) == 0; }

    bool space() {
        if (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
            ++at_;
            return true;
        }
        return false;
    }

    bool skip_past(const char* end) {
        const std::size_t found = s_.find(end, at_);
        if (found == std::string::npos) return false;
        at_ = found + std::strlen(end);
        return true;
    }

    bool declaration() { return starts("<?") && skip_past("?>"); }
    bool comment() { return starts("<!--") && skip_past("-->"); }

    bool prolog() {
        bool typed = false;
        for (;;) {
            if (space() || declaration() || comment()) continue;
            if (!typed && starts("<!DOCTYPE")) {
                const std::size_t end = s_.find('>', at_);
                if (end == std::string::npos || s_.find('[', at_) < end) return false;
                at_ = end + 1;
                typed = true;
                continue;
            }
            return at_ < s_.size() && s_[at_] == '<';
        }
    }

    bool misc() {
        while (space() || comment()) {
        }
        return at_ < s_.size();
    }

    static bool name_char(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' || c == ':';
    }

    bool open_tag(Tag& tag) {
        if (at_ >= s_.size() || s_[at_] != '<') return false;
        const std::size_t start = ++at_;
        while (at_ < s_.size() && name_char(s_[at_])) ++at_;
        if (at_ == start) return false;
        tag.name = s_.substr(start, at_ - start);
        // Attributes: name="value" or name='value'; their values are not used.
        for (;;) {
            while (space()) {
            }
            if (at_ >= s_.size()) return false;
            if (s_[at_] == '>') {
                ++at_;
                return true;
            }
            if (starts("/>")) {
                at_ += 2;
                tag.empty = true;
                return true;
            }
            const std::size_t attribute = at_;
            while (at_ < s_.size() && name_char(s_[at_])) ++at_;
            if (at_ == attribute || at_ + 1 >= s_.size() || s_[at_] != '=') return false;
            const char quote = s_[++at_];
            if (quote != '"' && quote != '\'') return false;
            const std::size_t end = s_.find(quote, ++at_);
            if (end == std::string::npos || std::memchr(s_.data() + at_, '<', end - at_) != nullptr) return false;
            at_ = end + 1;
        }
    }

    bool closing(const std::string& name) {
        const std::string text = "</" + name;
        if (!starts(text.c_str())) return false;
        at_ += text.size();
        while (space()) {
        }
        if (at_ >= s_.size() || s_[at_] != '>') return false;
        ++at_;
        return true;
    }

    static void append_utf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    static int digit_value(char c, bool hex) {
        if (c >= '0' && c <= '9') return c - '0';
        if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool reference(std::string& out) {
        const std::size_t end = s_.find(';', at_);
        if (end == std::string::npos || end - at_ > 10) return false;
        const std::string name = s_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string digits = name.substr(hex ? 2 : 1);
            if (digits.empty()) return false;
            std::uint32_t code = 0;
            for (const char c : digits) {
                const int digit = digit_value(c, hex);
                if (digit < 0) return false;
                code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
                if (code > 0x10FFFF) return false;
            }
            if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
            append_utf8(out, code);
        } else {
            return false;
        }
        return true;
    }

    // The text of a key, string, true or false element up to its own closing tag.
    bool content(const Tag& tag, std::string& out) {
        if (tag.empty) return true;
        for (;;) {
            if (at_ >= s_.size()) return false;
            const char c = s_[at_];
            if (c == '&') {
                if (!reference(out)) return false;
            } else if (c == '<') {
                if (starts("<![CDATA[")) {
                    at_ += 9;
                    const std::size_t end = s_.find("]]>", at_);
                    if (end == std::string::npos) return false;
                    out.append(s_, at_, end - at_);
                    at_ = end + 3;
                } else {
                    return closing(tag.name);
                }
            } else {
                out += c;
                ++at_;
            }
        }
    }

    // A value of another kind (integer, array, nested dict and so on), read and set aside.
    bool skip_element(const Tag& tag, int depth) {
        if (depth > plist_depth_limit) return false;
        if (tag.empty) return true;
        for (;;) {
            if (at_ >= s_.size()) return false;
            if (s_[at_] == '&') {
                std::string ignored;
                if (!reference(ignored)) return false;
                continue;
            }
            if (s_[at_] != '<') {
                ++at_;
                continue;
            }
            if (comment()) continue;
            if (starts("<![CDATA[")) {
                if (!skip_past("]]>")) return false;
                continue;
            }
            if (starts("</")) return closing(tag.name);
            Tag child;
            if (!open_tag(child) || !skip_element(child, depth + 1)) return false;
        }
    }

    const std::string& s_;
    std::size_t at_ = 0;
};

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
    if (bytes.rfind("bplist", 0) == 0) return std::nullopt;
    return PlistReader(bytes).document();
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

namespace {

// In the program's own process, before its exec: only async-signal-safe calls from here.
[[noreturn]] void exec_program(const char* program, char* const* argv, char* const* envp, int report) {
    ::setsid();
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &by_default, nullptr);
    // The report pipe above the standard descriptors, then nothing else of the host's.
    if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    const int input = ::open("/dev/null", O_RDONLY);
    if (input > 0) {
        ::dup2(input, 0);
        ::close(input);
    }
    if (report < 3) {
        ::close_range(3, ~0u, 0);
    } else {
        if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
        ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    const int error = errno;
    if (report >= 0) (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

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
    const std::string path = program.string();

    // The program's exec closes this pipe (close-on-exec); a failed exec writes its error.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    // No handler of the host runs in the children.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t intermediate = ::_Fork();
    if (intermediate == 0) {
        const pid_t started = ::_Fork();
        if (started == 0) exec_program(path.c_str(), argv.data(), envp.data(), report[1]);
        ::_exit(started > 0 ? 0 : 1);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (intermediate < 0) {
        ::close(report[0]);
        return false;
    }
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got = 0;
    do got = ::read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == 0;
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
