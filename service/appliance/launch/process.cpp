#include "process.hpp"

#include "platform/contained_spawn.hpp"
#include "platform/registered_ports.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvex::appliance {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTaskPolicy = "/usr/sbin/taskpolicy";
constexpr std::uint64_t kMaximumAudioPeriodNs = 50'000'000;
constexpr std::string_view kProcessPipePrefix = R"(\\.\pipe\)";
constexpr std::string_view kPrivateFile = "<private-session-file>";
constexpr std::string_view kAuthFirmwareArgument = "name=opt/orvex/auth,file=";
constexpr std::size_t kLongestArgv = 46;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

bool macos_class(HostPlatform platform) noexcept {
    return platform == HostPlatform::macos_arm64 || platform == HostPlatform::macos_x86_64;
}

bool valid_workgroup_policy(const LaunchOptions& o) noexcept {
    if (o.audio_workgroup_port == 0 && o.audio_period_ns == 0 && o.audio_computation_ns == 0 &&
        o.audio_constraint_ns == 0) {
        return true;
    }
    return o.audio_workgroup_port != 0 && o.audio_computation_ns >= 1 &&
           o.audio_computation_ns <= o.audio_constraint_ns && o.audio_constraint_ns <= o.audio_period_ns &&
           o.audio_period_ns <= kMaximumAudioPeriodNs;
}

// A path as a quoted profile literal: absolute and lexically normal, resolved weakly
// canonically, backslashes and double quotes escaped, no control characters.
std::string sandbox_literal(const fs::path& path) {
    if (!path.has_root_directory() || path.native() != path.lexically_normal().native()) {
        fail("Contained macOS QEMU requires explicit absolute paths");
    }
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) fail("Cannot resolve macOS QEMU containment path");
    std::string literal = "\"";
    for (const char c : resolved.string()) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) fail("Invalid macOS QEMU containment path");
        if (c == '\\' || c == '"') literal += '\\';
        literal += c;
    }
    literal += '"';
    return literal;
}

std::string quote_for_description(const std::string& text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' || c == '-' ||
               c == '.' || c == '/' || c == ':' || c == '=' || c == '\\' || c == '_';
    });
    if (plain) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string build_profile(const LaunchOptions& options, const ArtifactSet& fresh, const SessionMaterial& material) {
    const fs::path qemu_path(options.qemu_executable);
    const std::string qemu = sandbox_literal(qemu_path);
    const std::string qemu_lib = sandbox_literal(qemu_path.parent_path().parent_path() / "lib");
    const std::string endpoint = sandbox_literal(material.kova_endpoint());
    const std::string kernel = sandbox_literal(fresh.kernel);
    const std::string initrd = sandbox_literal(fresh.initrd);
    const std::string auth_file = sandbox_literal(material.auth_file());
    const std::string qemu_log = sandbox_literal(material.qemu_log());

    std::string p;
    p += "(version 1)";
    p += "(deny default)";
    p += "(allow process-exec (literal \"/usr/sbin/taskpolicy\") (literal " + qemu + "))";
    p += "(allow process-info* (target self))";
    p += "(allow sysctl-read)";
    p += "(allow mach-bootstrap)";
    p += "(allow file-read-metadata)";
    p += "(allow file-read* (literal \"/\") (literal \"/System/Volumes/Preboot/Cryptexes/OS\"))";
    p += "(allow file-read-data file-map-executable (subpath \"/System/Library\") (subpath \"/usr/lib\") "
         "(subpath \"/System/Volumes/Preboot/Cryptexes/OS/System/Library\") "
         "(subpath \"/System/Volumes/Preboot/Cryptexes/OS/usr/lib\") (literal \"/usr/sbin/taskpolicy\") (literal " +
         qemu + ") (subpath " + qemu_lib + "))";
    p += "(allow file-read-data (literal " + kernel + ") (literal " + initrd + ") (literal " + auth_file +
         ") (literal \"/dev/random\") (literal \"/dev/urandom\"))";
    p += "(allow file-read-data file-write-data (literal \"/dev/null\") (literal \"/dev/zero\"))";
    p += "(allow file-write-data (literal " + qemu_log + "))";
    p += "(allow file-read* file-write* (literal " + endpoint + "))";
    p += "(allow system-socket (socket-domain AF_UNIX))";
    p += "(deny network-outbound (remote ip \"*:*\"))";
    p += "(deny network-inbound network-bind (local ip \"*:*\"))";
    p += "(allow network-bind network-inbound (local unix-socket (path-literal " + endpoint + ")))";
    p += "(allow mach-lookup (global-name \"com.apple.logd\") (global-name \"com.apple.system.logger\"))";
    return p;
}

}  // namespace

LaunchPlan make_launch_plan(const ArtifactSet& artifacts, const SessionMaterial& material,
                            const LaunchOptions& options) {
    const ArtifactSet fresh = verify_artifacts(artifacts.directory, options.platform);
    if (options.memory_mib < 512 || options.memory_mib > 4096) fail("appliance memory must be between 512 and 4096 MiB");
    if (options.vcpus < 1 || options.vcpus > 8) fail("appliance vCPU count must be between 1 and 8");
    const bool windows = options.platform == HostPlatform::windows_x86_64;
    if (windows) {
        if (options.qemu_executable.empty()) fail("Windows launch requires an explicit packaged QEMU executable path");
        if (options.audio_workgroup_port != 0 || options.audio_period_ns != 0 || options.audio_computation_ns != 0 ||
            options.audio_constraint_ns != 0) {
            fail("macOS Audio Workgroup cannot be used on Windows");
        }
    } else if (!valid_workgroup_policy(options)) {
        fail("invalid macOS Audio Workgroup deadline policy");
    }
    const std::string& endpoint = material.kova_endpoint();
    const std::string& auth_file = material.auth_file();
    if (endpoint.empty() || auth_file.empty()) fail("session material is incomplete");

    const bool macos = macos_class(options.platform);
    LaunchPlan plan;
    plan.executable = macos ? std::string(kTaskPolicy) : options.qemu_executable;
    plan.audio_workgroup_port = options.audio_workgroup_port;
    std::vector<std::string>& a = plan.argv;
    a.reserve(kLongestArgv);
    a.push_back(plan.executable);
    if (macos) {
        a.insert(a.end(), {"-a", "-t", "0", "-l", "0", options.qemu_executable});
        if (options.audio_workgroup_port != 0) {
            a.push_back("-run-with");
            a.push_back("audio-workgroup=on,audio-period-ns=" + std::to_string(options.audio_period_ns) +
                        ",audio-computation-ns=" + std::to_string(options.audio_computation_ns) +
                        ",audio-constraint-ns=" + std::to_string(options.audio_constraint_ns));
        }
    }
    a.insert(a.end(), {"-no-user-config", "-nodefaults", "-display", "none", "-monitor", "none", "-serial", "null",
                       "-no-reboot", "-nic", "none", "-m", std::to_string(options.memory_mib) + "M", "-smp",
                       std::to_string(options.vcpus)});
    const bool arm = options.platform == HostPlatform::macos_arm64;
    a.insert(a.end(), {"-machine", arm ? "virt,highmem=off" : "q35"});
    a.insert(a.end(), {"-accel", windows ? "whpx" : "hvf"});
    if (!windows) a.insert(a.end(), {"-cpu", "host"});
    if (arm) {
        a.insert(a.end(), {"-device", "virtio-serial-device,id=kovabus,packed=off,in_order=off"});
        a.insert(a.end(), {"-device", "virtio-rng-device,packed=off,in_order=off,max-bytes=4096,period=1000"});
    } else if (!windows) {
        a.insert(a.end(), {"-device", "virtio-serial-pci,id=kovabus,packed=off,in_order=off"});
        a.insert(a.end(), {"-device", "virtio-rng-pci,packed=off,in_order=off,max-bytes=4096,period=1000"});
    } else {
        a.insert(a.end(), {"-device", "virtio-serial-pci,id=kovabus"});
        a.insert(a.end(), {"-device", "virtio-rng-pci"});
    }
    if (windows) {
        if (!endpoint.starts_with(kProcessPipePrefix) || endpoint.size() <= kProcessPipePrefix.size()) {
            fail("invalid Windows KOVA named-pipe endpoint");
        }
        a.insert(a.end(), {"-chardev", "pipe,id=kova,path=" + endpoint.substr(kProcessPipePrefix.size())});
    } else {
        a.insert(a.end(), {"-chardev", "socket,id=kova,path=" + endpoint + ",server=on,wait=off"});
    }
    a.insert(a.end(), {"-device", "virtserialport,bus=kovabus.0,chardev=kova,name=org.orvexaudio.kova"});
    a.insert(a.end(), {"-fw_cfg", std::string(kAuthFirmwareArgument) + auth_file});
    a.insert(a.end(), {"-kernel", fresh.kernel.string(), "-initrd", fresh.initrd.string()});
    a.insert(a.end(), {"-append", "console=tty0 panic=-1 quiet loglevel=3 rdinit=/init"});

    if (macos) plan.sandbox_profile = build_profile(options, fresh, material);

    const std::string& token = material.auth_token_hex();
    if (!token.empty()) {
        for (const std::string& argument : a) {
            if (argument.find(token) != std::string::npos) fail("authentication token leaked into QEMU argv");
        }
    }
    return plan;
}

std::string LaunchPlan::redacted_description() const {
    std::string line;
    bool hide_next = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& argument = argv[i];
        std::string shown = argument;
        if (hide_next) {
            const std::size_t at = argument.rfind("file=");
            shown = at == std::string::npos ? std::string(kAuthFirmwareArgument) + std::string(kPrivateFile)
                                            : argument.substr(0, at + 5) + std::string(kPrivateFile);
        }
        hide_next = argument == "-fw_cfg";
        if (i > 0) line += ' ';
        line += quote_for_description(shown);
    }
    return line;
}

// ---- the QEMU child --------------------------------------------------------------------

std::mutex& registered_ports_mutex() noexcept {
    static std::mutex mutex;
    return mutex;
}

struct ApplianceProcess::Impl {
    pid_t pid = -1;
};

namespace {

[[noreturn]] void throw_code(int code, const char* what) {
    throw std::system_error(code, std::generic_category(), what);
}

// The spawn objects of one start, destroyed on every path out of it.
struct SpawnObjects {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool have_actions = false;
    bool have_attributes = false;

    SpawnObjects() {
        if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
            throw_code(rc, "posix_spawn_file_actions_init");
        }
        have_actions = true;
        if (const int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
            destroy();
            throw_code(rc, "posix_spawnattr_init");
        }
        have_attributes = true;
        // The child starts with no signal blocked, whatever the spawning thread blocks.
        sigset_t none;
        sigemptyset(&none);
        if (const int rc = ::posix_spawnattr_setsigmask(&attributes, &none); rc != 0) {
            destroy();
            throw_code(rc, "posix_spawnattr_setsigmask");
        }
        if (const int rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK); rc != 0) {
            destroy();
            throw_code(rc, "posix_spawnattr_setflags");
        }
    }
    SpawnObjects(const SpawnObjects&) = delete;
    SpawnObjects& operator=(const SpawnObjects&) = delete;
    ~SpawnObjects() { destroy(); }

    void destroy() noexcept {
        if (have_attributes) ::posix_spawnattr_destroy(&attributes);
        if (have_actions) ::posix_spawn_file_actions_destroy(&actions);
        have_attributes = false;
        have_actions = false;
    }
};

// The workgroup hand-over of one start: the lock on the registered ports and the task's
// previous list, put back once the child has been spawned (or on any way out).
class RegisteredWorkgroupPort {
public:
    explicit RegisteredWorkgroupPort(std::uint64_t port) : lock_(registered_ports_mutex()) {
        if (port > UINT32_MAX) fail("invalid macOS Audio Workgroup port");
        if (!platform::lookup_registered_ports(previous_)) {
            previous_.clear();
            fail("cannot read registered macOS process ports");
        }
        const platform::PortName list[3] = {previous_.size() > 0 ? previous_[0] : 0,
                                            previous_.size() > 1 ? previous_[1] : 0,
                                            static_cast<platform::PortName>(port)};
        if (!platform::register_ports(list)) {
            release_original_rights();
            fail("cannot register macOS Audio Workgroup for QEMU");
        }
        registered_ = true;
    }
    RegisteredWorkgroupPort(const RegisteredWorkgroupPort&) = delete;
    RegisteredWorkgroupPort& operator=(const RegisteredWorkgroupPort&) = delete;
    ~RegisteredWorkgroupPort() {
        if (registered_) restore();
    }

    bool restore() noexcept {
        const bool ok = platform::register_ports(previous_);
        release_original_rights();
        registered_ = false;
        return ok;
    }

    void release_original_rights() noexcept {
        platform::release_port_rights(previous_);
        previous_.clear();
    }

private:
    std::unique_lock<std::mutex> lock_;
    std::vector<platform::PortName> previous_;
    bool registered_ = false;
};

void reap_blocking(pid_t pid) noexcept {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

ApplianceProcess::ApplianceProcess() : impl_(std::make_unique<Impl>()) {}
ApplianceProcess::ApplianceProcess(ApplianceProcess&& other) noexcept : impl_(std::move(other.impl_)) {}

ApplianceProcess::~ApplianceProcess() {
    if (!impl_) return;
    try {
        terminate(500);
    } catch (...) {
    }
}

int ApplianceProcess::pid() const noexcept { return impl_ ? impl_->pid : -1; }

void ApplianceProcess::start(const LaunchPlan& plan, const std::string& log_path) {
    if (!impl_) throw std::logic_error("appliance process handle is empty");
    if (impl_->pid != -1 || plan.argv.empty()) fail("appliance process cannot be started in its current state");

    SpawnObjects spawn;
    int stdio = ::posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdio == 0) {
        stdio = ::posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, log_path.c_str(),
                                                   O_WRONLY | O_APPEND, 0600);
    }
    if (stdio == 0) stdio = ::posix_spawn_file_actions_adddup2(&spawn.actions, STDOUT_FILENO, STDERR_FILENO);
    if (stdio != 0) throw_code(stdio, "configure QEMU stdio");
    if (const int rc = platform::close_other_descriptors(&spawn.actions); rc != 0) {
        throw_code(rc, "enable close-on-exec for QEMU descriptors");
    }

    std::string program;
    std::vector<std::string> arguments;
    static const char* const kSandboxEnvironment[] = {"LANG=C", "LC_ALL=C", nullptr};
    char* const* environment = environ;
    if (plan.sandbox_profile.empty()) {
        program = plan.executable;
        arguments = plan.argv;
    } else {
        program = platform::sandbox_program();
        arguments.reserve(plan.argv.size() + 3);
        arguments.push_back(program);
        arguments.push_back("-p");
        arguments.push_back(plan.sandbox_profile);
        arguments.insert(arguments.end(), plan.argv.begin(), plan.argv.end());
        environment = const_cast<char* const*>(kSandboxEnvironment);
    }
    std::vector<char*> argument_pointers;
    argument_pointers.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) argument_pointers.push_back(argument.data());
    argument_pointers.push_back(nullptr);

    std::optional<RegisteredWorkgroupPort> workgroup;
    if (plan.audio_workgroup_port != 0) workgroup.emplace(plan.audio_workgroup_port);

    pid_t child = -1;
    const int spawned = program.find('/') == std::string::npos
                            ? ::posix_spawnp(&child, program.c_str(), &spawn.actions, &spawn.attributes,
                                             argument_pointers.data(), environment)
                            : ::posix_spawn(&child, program.c_str(), &spawn.actions, &spawn.attributes,
                                            argument_pointers.data(), environment);
    const bool restored = workgroup ? workgroup->restore() : true;
    spawn.destroy();
    if (spawned != 0) throw_code(spawned, "start QEMU");
    if (!restored) {
        ::kill(child, SIGKILL);
        reap_blocking(child);
        fail("cannot restore registered macOS process ports");
    }
    impl_->pid = child;
}

void ApplianceProcess::terminate(std::uint32_t grace_ms) {
    if (!impl_ || impl_->pid == -1) return;
    const pid_t pid = impl_->pid;
    if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) throw_code(errno, "terminate QEMU");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        const pid_t waited = ::waitpid(pid, nullptr, WNOHANG);
        if (waited == pid || (waited < 0 && errno == ECHILD)) {
            gone = true;
        } else if (waited == 0 || errno == EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            throw_code(errno, "waitpid QEMU");
        }
    }
    if (!gone) {
        if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) throw_code(errno, "kill QEMU");
        reap_blocking(pid);
    }
    impl_->pid = -1;
}

bool ApplianceProcess::running() const {
    if (!impl_ || impl_->pid == -1) return false;
    const pid_t waited = ::waitpid(impl_->pid, nullptr, WNOHANG);
    if (waited == 0) return true;
    if (waited == impl_->pid || (waited < 0 && errno == ECHILD)) {
        impl_->pid = -1;
        return false;
    }
    throw_code(errno, "waitpid QEMU");
}

}  // namespace orvex::appliance
