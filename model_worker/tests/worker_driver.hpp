// A driver of the native model link for tests and the benchmark: it starts a worker with a
// socket pair on descriptor 3 and the model file on descriptor 4, the way the engine service
// does, and speaks the link's requests and replies.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "catalog/sha256.hpp"
#include "kvnm.hpp"

namespace worker_driver {

namespace nm = orvex::service::native_model;

// Workers refuse to run as root; a root test run starts them as this unprivileged user.
inline constexpr uid_t kWorkerUid = 65534;
inline constexpr gid_t kWorkerGid = 65534;

inline uid_t worker_uid() { return ::geteuid() == 0 ? kWorkerUid : ::geteuid(); }

struct Options {
    std::vector<std::string> arguments;          // after the program name
    std::vector<std::string> environment;        // NAME=value
    bool as_root = false;                        // keep root (only when the test runs as root)
    std::optional<rlim_t> descriptor_hard_limit; // applied after dropping privileges
    std::optional<rlim_t> file_size_hard_limit;
    bool capture_stderr = false;
};

// The service-made private directory: "/tmp/orvex-native-model-XXXXXX" holding only a
// directory of the same name (the one the load request names), both owned by the worker's
// user with mode 0700. Destruction removes both and whatever is left in them.
struct PrivateDirectory {
    std::string parent;
    std::string path;

    PrivateDirectory() {
        char name[] = "/tmp/orvex-native-model-XXXXXX";
        if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        parent = name;
        path = parent + parent.substr(parent.find_last_of('/'));
        if (::mkdir(path.c_str(), 0700) != 0) throw std::runtime_error("mkdir failed");
        for (const std::string& folder : {parent, path}) {
            if (::geteuid() == 0 && ::chown(folder.c_str(), kWorkerUid, kWorkerGid) != 0) {
                throw std::runtime_error("chown failed");
            }
            ::chmod(folder.c_str(), 0700);
        }
    }
    ~PrivateDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(parent, ignored);
    }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
};

inline std::string write_model_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short");
    ::close(fd);
    return path;
}

inline std::string digest_of(const std::vector<std::uint8_t>& bytes) {
    return orvex::appliance::detail::hex_lower(orvex::appliance::detail::sha256_bytes(bytes));
}

struct Reply {
    nm::Header header;
    std::vector<std::uint8_t> payload;
};

class Worker {
public:
    Worker(const std::string& program, const std::string& model_path, const Options& options = {}) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        const int model = model_path.empty() ? -1 : ::open(model_path.c_str(), O_RDONLY | O_CLOEXEC);
        int err[2] = {-1, -1};
        if (options.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> env_strings = options.environment;
        // The sandbox forbids the threads a leak check at exit would start.
        env_strings.push_back("ASAN_OPTIONS=detect_leaks=0");
        std::vector<char*> env;
        for (std::string& s : env_strings) env.push_back(s.data());
        env.push_back(nullptr);
        std::vector<std::string> arg_strings{program};
        arg_strings.insert(arg_strings.end(), options.arguments.begin(), options.arguments.end());
        std::vector<char*> argv;
        for (std::string& s : arg_strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Child: descriptors 3 and 4, then an unprivileged user, then the program.
            const int devnull = ::open("/dev/null", O_RDWR);
            const int err_target = options.capture_stderr ? err[1] : devnull;
            if (::dup2(pair[1], 3) < 0 || ::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(err_target, 2) < 0) {
                ::_exit(127);
            }
            if (model >= 0) {
                if (::dup2(model, 4) < 0) ::_exit(127);
            } else {
                ::close(4);
            }
            ::close_range(5, ~0U, 0);
            if (::geteuid() == 0 && !options.as_root) {
                if (::setgroups(0, nullptr) != 0 || ::setresgid(kWorkerGid, kWorkerGid, kWorkerGid) != 0 ||
                    ::setresuid(kWorkerUid, kWorkerUid, kWorkerUid) != 0) {
                    ::_exit(126);
                }
            }
            if (options.descriptor_hard_limit) {
                const rlimit l{*options.descriptor_hard_limit, *options.descriptor_hard_limit};
                ::setrlimit(RLIMIT_NOFILE, &l);
            }
            if (options.file_size_hard_limit) {
                const rlimit l{*options.file_size_hard_limit, *options.file_size_hard_limit};
                ::setrlimit(RLIMIT_FSIZE, &l);
            }
            ::execve(program.c_str(), argv.data(), env.data());
            ::_exit(127);
        }
        ::close(pair[1]);
        if (model >= 0) ::close(model);
        if (options.capture_stderr) {
            ::close(err[1]);
            stderr_ = err[0];
        }
        link_ = pair[0];
    }
    ~Worker() {
        if (link_ >= 0) ::close(link_);
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stderr_ >= 0) ::close(stderr_);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void send_raw(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(link_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                throw std::runtime_error("send failed");
            }
            done += static_cast<std::size_t>(n);
        }
    }
    void send(std::uint32_t command, std::uint64_t sequence, std::span<const std::uint8_t> payload) {
        const auto h = nm::header(command, static_cast<std::uint32_t>(payload.size()), sequence);
        std::vector<std::uint8_t> bytes(h.begin(), h.end());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        send_raw(bytes);
    }
    void send(nm::Command command, std::uint64_t sequence, std::span<const std::uint8_t> payload) {
        send(static_cast<std::uint32_t>(command), sequence, payload);
    }
    // The next reply, or nothing when the worker closed the link.
    std::optional<Reply> receive() {
        std::uint8_t h[nm::kHeaderBytes];
        if (!read_all(h, sizeof h)) return std::nullopt;
        Reply r;
        r.header = nm::parse_header(std::span<const std::uint8_t>(h, sizeof h));
        r.payload.resize(r.header.payload_bytes);
        if (!read_all(r.payload.data(), r.payload.size())) throw std::runtime_error("truncated reply");
        return r;
    }
    Reply request(nm::Command command, std::span<const std::uint8_t> payload) {
        send(command, ++sequence_, payload);
        std::optional<Reply> r = receive();
        if (!r) throw std::runtime_error("worker closed the link");
        return *r;
    }
    // Exit status (or 128 + signal).
    int wait() {
        if (!status_) {
            int st = 0;
            ::waitpid(pid_, &st, 0);
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return *status_;
    }
    void close_link() {
        ::close(link_);
        link_ = -1;
    }
    std::string read_stderr() {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(stderr_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    std::uint64_t& sequence() { return sequence_; }
    pid_t pid() const { return pid_; }

private:
    bool read_all(std::uint8_t* p, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::read(link_, p + done, n - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    pid_t pid_ = -1;
    int link_ = -1;
    int stderr_ = -1;
    std::optional<int> status_;
    std::uint64_t sequence_ = 0;
};

inline std::vector<std::uint8_t> load_payload(const nm::LoadRequest& q) {
    nm::Writer w;
    nm::write_load_request(w, q);
    return {w.bytes().begin(), w.bytes().end()};
}

}  // namespace worker_driver
