/*
 * Runs the test appliances behind the launcher interface, each reachable through a Unix socket in
 * its own private directory. TestMaterial makes the directory and the token; one appliance serves
 * the socket from a thread of this process, the other passes both paths on a child's command line.
 * terminate() does the teardown in both, and the destructors call it before the material, and with
 * it the directory, goes away.
 */
#include "fake_appliances.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "catalog/sha256.hpp"
#include "platform/private_files.hpp"

extern char** environ;

namespace orvex::appliance::testing {

TestMaterial::TestMaterial() {
    directory_ = detail::create_private_temp_directory();
    endpoint_ = directory_ + "/kova.sock";
    auth_file_ = directory_ + "/boot-auth";
    token_ = detail::hex_lower(detail::secure_random(32));
    detail::write_private_file(auth_file_, std::string_view(token_));
}

TestMaterial::~TestMaterial() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void TestMaterial::erase_token() noexcept {
    // Clearing the path afterwards makes a second call skip the removal.
    if (!auth_file_.empty()) detail::best_effort_secure_remove(auth_file_);
    auth_file_.clear();
    // clear() alone resets the length, so the characters are overwritten first.
    std::fill(token_.begin(), token_.end(), '\0');
    token_.clear();
}

ThreadAppliance::ThreadAppliance(fake::Behaviour behaviour, bool keep_token) {
    if (!keep_token) behaviour.boot_token = material_.token();
    engine_ = std::make_shared<fake::FakeGuestEngine>(behaviour);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, material_.endpoint().data(), material_.endpoint().size());
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0) {
        throw std::runtime_error("test appliance cannot listen");
    }
    // The thread reaches listener_ and connection_ through this, so it must be joined before the
    // object goes.
    thread_ = std::thread([this, engine = engine_] {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Published before the failure check: terminate() spins while the value is -2, so a failed
        // accept has to store -1 as well.
        connection_.store(fd < 0 ? -1 : fd);
        if (fd < 0) return;
        engine->serve(fd);
        ::shutdown(fd, SHUT_RDWR);
    });
}

ThreadAppliance::~ThreadAppliance() {
    terminate(std::chrono::milliseconds(0));
}

void ThreadAppliance::erase_auth_file() noexcept {
    erased_ = true;
    material_.erase_token();
}

// The grace period is not used. A repeated call finds no joinable thread and both descriptors at
// -1, so it only raises the count; the destructor's call counts too.
void ThreadAppliance::terminate(std::chrono::milliseconds) noexcept {
    ++terminations_;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) {
        // Shutting the listener down wakes an accept that never got a client; the engine
        // thread then ends once its connection is shut down.
        while (connection_.load() == -2) std::this_thread::yield();
        if (connection_.load() >= 0) ::shutdown(connection_.load(), SHUT_RDWR);
        thread_.join();
    }
    // Closed only after the join, so the engine thread cannot be left using a descriptor number
    // the system has handed out again.
    if (connection_.load() >= 0) ::close(connection_.load());
    connection_.store(-1);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

ApplianceLauncher ThreadLauncher::launcher() {
    // Captures this, so the ThreadLauncher must outlive the returned function; behaviour is read
    // at each launch, so a change applies to the next one.
    return [this]() -> std::unique_ptr<LaunchedAppliance> {
        auto appliance = std::make_unique<ThreadAppliance>(behaviour);
        last = appliance.get();
        engine = appliance->engine_handle();
        ++launches;
        return appliance;
    };
}

ProcessAppliance::ProcessAppliance(std::vector<std::string> extra_arguments) {
    std::vector<std::string> arguments = {ORVEX_FAKE_QEMU_PATH,
                                          "-nodefaults",
                                          "-chardev",
                                          "socket,id=kova,path=" + material_.endpoint() + ",server=on,wait=off",
                                          "-fw_cfg",
                                          "name=opt/orvex/auth,file=" + material_.auth_file(),
                                          "--fake-runtime-sha256=" + identities_.runtime_content_sha256,
                                          "--fake-arm-host-sha256=" + identities_.arm_host_sha256};
    arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
    std::vector<char*> argv;
    // argv points into the strings, so arguments must not grow or change from here until the
    // spawn.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    started_at_ = std::chrono::steady_clock::now();
    // posix_spawn returns its error number instead of setting errno, and takes argv[0] as a path
    // without searching PATH.
    const int error = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0) throw std::system_error(error, std::generic_category(), "start fake QEMU");
    pid_ = pid;
}

ProcessAppliance::~ProcessAppliance() { terminate(std::chrono::milliseconds(500)); }

void ProcessAppliance::terminate(std::chrono::milliseconds grace) noexcept {
    // Also keeps kill() from getting -1, which would signal every process the caller may signal.
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        // WNOHANG gives 0 while the child still runs, so the loop polls about every millisecond
        // until the grace period ends.
        const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        ::usleep(1000);
    }
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The reaped number may be given to another process, so it must not be signalled again.
    pid_ = -1;
}

ApplianceLauncher process_launcher(std::vector<std::string> extra_arguments) {
    return [extra_arguments]() -> std::unique_ptr<LaunchedAppliance> {
        return std::make_unique<ProcessAppliance>(extra_arguments);
    };
}

std::filesystem::path write_test_file(const std::filesystem::path& directory, const std::string& name,
                                      std::size_t size, unsigned seed) {
    const auto path = directory / name;
    std::string bytes(size, '\0');
    // Seed 1 starts 7, 38, 69; as 31 is odd, the pattern repeats every 256 bytes. Seeds equal
    // modulo 256 give the same content.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 7) & 0xFF);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace orvex::appliance::testing
