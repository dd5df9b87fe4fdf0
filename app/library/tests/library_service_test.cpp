// Board nodes made from imported library entries play in the real engine service: an
// impulse response through the cabinet IR effect under the translator worker, and a
// .nam model through the native model worker, both resolved by SHA-256 in the stores the
// library imported into.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>

#include "app/library/local_effect_library.hpp"
#include "app/library/playback_checks.hpp"
#include "client/engine_client.hpp"
#include "library_fixtures.hpp"

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;
using library_test::sha256_of;

std::string file_digest(const fs::path& path) { return sha256_of(library_test::read_file(path)); }

// The service program as a child, its standard output read until a line appears.
class ServiceProcess {
public:
    explicit ServiceProcess(const std::vector<std::string>& argv) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~ServiceProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    bool read_until(const std::string& text, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t got = ::read(out_, buffer, sizeof buffer);
            if (got <= 0) return false;
            output_.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    // Everything the service printed so far (waits briefly for more).
    const std::string& output() {
        (void)read_until("\x01never printed", 500);
        return output_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// A sealed sysroot for the translator worker: the armhf user space, fxguest and the
// manifest of every file and folder below it.
fs::path sysroot_in(const fs::path& base) {
    const fs::path root = base / "NativeArmSysroot";
    fs::create_directories(root / "lib");
    fs::create_directories(root / "usr");
    fs::create_directories(root / "orvex-runtime");
    fs::create_directories(root / "work");
    for (const char* name : {"ld-linux-armhf.so.3", "libc.so.6", "libm.so.6", "libgcc_s.so.1", "libstdc++.so.6"}) {
        fs::copy_file(fs::path("/usr/arm-linux-gnueabihf/lib") / name, root / "lib" / name);
        fs::permissions(root / "lib" / name, fs::perms(0644), fs::perm_options::replace);
    }
    fs::copy_file(ORVEX_LIBRARY_TEST_FXGUEST, root / "work/fxguest");
    fs::permissions(root / "work/fxguest", fs::perms(0755), fs::perm_options::replace);
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory()) fs::permissions(it->path(), fs::perms(0755), fs::perm_options::replace);
    }
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        entries[relative] = it->is_directory() ? "directory\t-" : "file\t" + file_digest(it->path());
    }
    std::string text = "orvex-runtime-manifest-v2\n";
    for (const auto& [path, entry] : entries) text += entry + "\t" + path + "\n";
    library_test::write_file(root / "orvex-runtime/files.sha256", text);
    fs::permissions(root / "orvex-runtime/files.sha256", fs::perms(0644), fs::perm_options::replace);
    return root;
}

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// An ordinary user for the engine, which runs workers only for logged-in users.
bool test_user(uid_t& uid, gid_t& gid) {
    const char* name = "orvex-library-test";
    if (::getpwnam(name) == nullptr &&
        std::system("useradd --no-create-home --home-dir /nonexistent-orvex orvex-library-test >/dev/null 2>&1") != 0) {
        return false;
    }
    const passwd* entry = ::getpwnam(name);
    if (entry == nullptr || entry->pw_uid < 500) return false;
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    return true;
}

void copy_program(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755), fs::perm_options::replace);
}

std::string play_board(const std::shared_ptr<const orvex::pedalboard::Snapshot>& board, const fs::path& place);

// The whole user side: import, scan, start the service, play the board. Returns the
// first failure, or nothing.
std::string play_imported_board(const fs::path& programs, const fs::path& home) {
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    const LocalEffectLibrary library{LocalEffectLibrary::default_root()};
    library_test::write_file(home / "in/Cabinet.wav", library_test::wav(0));
    library_test::write_file(home / "in/Amp.nam", library_test::nam_model());
    const LibraryEffect cabinet = library.import_model(as_file(home / "in/Cabinet.wav"), "", {});
    const LibraryEffect amp = library.import_model(as_file(home / "in/Amp.nam"), "", {});
    const LibraryScan scan = library.scan(16384, {});
    if (scan.effects.size() != 2) return "the scan lists " + std::to_string(scan.effects.size()) + " entries";

    std::vector<orvex::pedalboard::Node> nodes;
    for (const LibraryEffect* entry : {&amp, &cabinet}) {
        nodes.push_back(new_effect_node(*entry));
        nodes.back().id = entry->asset->kind == "ir" ? "cab" : "amp";
    }
    const auto board = orvex::pedalboard::Snapshot::create(nodes, 1, 256);

    const fs::path place = home / "private";
    const fs::path sysroot = programs / "NativeArmSysroot";
    const fs::path worker = programs / "orvex-native-arm-worker";
    const fs::path model_worker = programs / "orvex-native-model-worker";
    ServiceProcess service({(programs / "orvex-plugin-service-boundary").string(), "--endpoint",
                            (place / "kova.sock").string(), "--token-file", (place / "auth-token").string(),
                            "--effect-cache", library.root.string(), "--native-arm-helper", worker.string(),
                            "--native-arm-helper-sha256", file_digest(worker), "--native-arm-sysroot", sysroot.string(),
                            "--native-arm-sysroot-manifest-sha256", file_digest(sysroot / "orvex-runtime/files.sha256"),
                            "--native-model-helper", model_worker.string(), "--native-model-helper-sha256",
                            file_digest(model_worker)});
    if (!service.read_until("listening at", 20000)) return "the service did not start: " + service.output();

    try {
        return play_board(board, place);
    } catch (const std::exception& error) {
        return std::string("threw: ") + error.what() + "\nservice output:\n" + service.output();
    }
}

std::string play_board(const std::shared_ptr<const orvex::pedalboard::Snapshot>& board, const fs::path& place) {
    orvex::service::EngineClient client(orvex::service::Location{place / "kova.sock", place / "auth-token"}, 5000);
    client.negotiate_graph(true);
    client.negotiate_graph_controls();
    const auto graph = client.create_graph(board, {});
    std::vector<float> input(256, 0.0f);
    input[0] = 1.0f;
    double energy = 0.0;
    std::size_t changed = 0;
    for (std::uint64_t n = 0; n < 8; ++n) {
        orvex::service::GatewayProcessRequest request;
        request.instance_id = graph.instance_id;
        request.sequence = n + 1;
        request.sample_position = n * 256;
        request.deadline = now_ns() + 20000000000ull;
        request.frames = 256;
        request.channels = 1;
        request.samples = input;
        const auto result = client.process_graph(graph.generation, request);
        if (result.status != orvex::service::GraphProcessStatus::processed) return "a block was not processed";
        if (result.samples.size() != 256) return "a short block came back";
        for (std::size_t i = 0; i < result.samples.size(); ++i) {
            if (!std::isfinite(result.samples[i])) return "a sample is not finite";
            energy += static_cast<double>(result.samples[i]) * result.samples[i];
            if (result.samples[i] != input[i]) ++changed;
        }
        input.assign(256, 0.0f);
    }
    if (!(energy > 0.0)) return "the board answered silence";
    if (changed == 0) return "the board passed its input through unchanged";
    return {};
}

TEST(LibraryService, imported_impulse_response_and_model_play_in_the_engine_service) {
    for (const char* path : {ORVEX_LIBRARY_TEST_SERVICE, ORVEX_LIBRARY_TEST_ARM_WORKER, ORVEX_LIBRARY_TEST_FXGUEST,
                             ORVEX_LIBRARY_TEST_MODEL_WORKER, "/usr/bin/qemu-aarch64-static"}) {
        if (!fs::exists(path)) GTEST_SKIP() << "missing " << path;
    }
    if (!playback_checks::available()) GTEST_SKIP() << "this tree carries no renderer checks";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create and become the test user";
    uid_t uid = 0;
    gid_t gid = 0;
    if (!test_user(uid, gid)) GTEST_SKIP() << "cannot create the test user";

    // Programs in a place whose every ancestor is root's and not writable by others.
    std::string pattern = "/run/orvex-library-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path programs = pattern;
    const fs::path service_dir = fs::path(ORVEX_LIBRARY_TEST_SERVICE).parent_path();
    copy_program(ORVEX_LIBRARY_TEST_SERVICE, programs / "orvex-plugin-service-boundary");
    for (const char* launcher : {"orvex-native-arm-sandbox", "orvex-appliance-sandbox"}) {
        copy_program(service_dir / launcher, programs / launcher);
    }
    copy_program(ORVEX_LIBRARY_TEST_ARM_WORKER, programs / "orvex-native-arm-worker");
    copy_program(ORVEX_LIBRARY_TEST_MODEL_WORKER, programs / "orvex-native-model-worker");
    (void)sysroot_in(programs);
    fs::permissions(programs, fs::perms(0755), fs::perm_options::replace);
    const fs::path home = programs / "home";
    fs::create_directory(home);
    fs::permissions(home, fs::perms(0700), fs::perm_options::replace);
    ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        std::string failure;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            failure = "cannot become the test user";
        } else {
            try {
                failure = play_imported_board(programs, home);
            } catch (const std::exception& error) {
                failure = std::string("threw: ") + error.what();
            }
        }
        (void)!::write(report[1], failure.data(), failure.size());
        ::_exit(failure.empty() ? 0 : 1);
    }
    ::close(report[1]);
    std::string failure;
    char buffer[4096];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::error_code ignored;
    fs::remove_all(programs, ignored);
}

}  // namespace
}  // namespace orvex::plugin
