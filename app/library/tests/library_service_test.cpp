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

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <map>

#include "app/library/local_effect_library.hpp"
#include "app/library/playback_checks.hpp"
#include "client/engine_client.hpp"
#include "library_fixtures.hpp"

#ifdef ORVEX_LIBRARY_TEST_MODEL_SYNC
#include <httplib.h>

#include "app/backend/account.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/library/model_library_workflow.hpp"
#include "support/cloud_server.hpp"
#endif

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
std::string play_in_service(const fs::path& programs, const fs::path& home, const LocalEffectLibrary& library,
                            const std::shared_ptr<const orvex::pedalboard::Snapshot>& board);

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
    return play_in_service(programs, home, library, board);
}

std::string play_in_service(const fs::path& programs, const fs::path& home, const LocalEffectLibrary& library,
                            const std::shared_ptr<const orvex::pedalboard::Snapshot>& board) {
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

#ifdef ORVEX_LIBRARY_TEST_MODEL_SYNC
class SessionOnlyStore : public plugin::backend::CredentialStore {
public:
    std::optional<std::string> load() override { return std::nullopt; }
    void save(const std::string&) override {}
    void erase() override {}
};

// The account's model library synced from the TLS cloud stand-in: an amp model and a
// cabinet impulse response downloaded, checked and installed by the workflow, then played
// on one board by the engine service.
std::string play_synced_board(const fs::path& programs, const fs::path& home) {
    using namespace plugin::backend;
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", home.c_str(), 1);
    const LocalEffectLibrary library{LocalEffectLibrary::default_root()};
    testing::CloudServer server;
    server.install_settings();
    server.on("/Users/auth/email", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"data":{"authenticationData":{"id":"7","accessToken":{"value":"access.tok","expirationTime":4000000000},"refreshToken":{"value":"refresh","expirationTime":4000000000}},"authenticatedUser":{"id":7,"email":"ann@example.com"}}})",
                      "application/json");
    });
    const auto uuid = [](int n) {
        char text[40];
        std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
        return std::string(text);
    };
    ModelInventory inventory;
    for (int p = 1; p <= 2; ++p) {
        OwnedModel m;
        m.guid = uuid(100 + p);
        m.packGuid = uuid(p);
        m.tone3000ToneId = std::to_string(p);
        m.tone3000ModelId = std::to_string(50 + p);
        m.name = p == 1 ? "Plexi" : "Greenback";
        m.label = p == 1 ? "Crunch" : "SM57";
        m.gearType = p == 1 ? "amp-head" : "ir";
        m.author = "Ann";
        ModelPack pack;
        pack.guid = m.packGuid;
        pack.tone3000ToneId = m.tone3000ToneId;
        pack.name = m.name;
        pack.defaultModelGuid = m.guid;
        pack.models = {m};
        inventory.packs.push_back(pack);
        const std::string payload = p == 1 ? library_test::nam_model() : library_test::wav(0);
        server.on("/nam/models/" + m.guid, [detail = "{\"data\":" + m.to_json() + ",\"count\":1}"](
                                               const httplib::Request&, httplib::Response& r) {
            r.set_content(detail, "application/json");
        });
        server.on("/nam/models/" + m.guid + "/download", [payload](const httplib::Request&, httplib::Response& r) {
            r.set_content(payload, "application/octet-stream");
        });
    }
    const std::string packs = inventory.to_json();
    server.on("/nam/tone-packs", [packs](const httplib::Request&, httplib::Response& r) {
        r.set_content(packs, "application/json");
    });
    auto account = std::make_shared<CustomerAccount>(std::make_shared<SessionOnlyStore>(), https_get);
    if (!account->sign_in("ann@example.com", "pw", false, nullptr, true).signed_in) return "cannot sign in";
    const ModelLibraryWorkflow workflow(account, library);
    const ModelLibraryView view = workflow.sync(nullptr);
    if (view.offline || view.inventory.packs.size() != 2) return "the sync did not list both packs";
    std::vector<orvex::pedalboard::Node> nodes;
    for (const ModelPack& pack : view.inventory.packs) {
        const LibraryEffect entry = workflow.download(view, pack.models[0], nullptr, {});
        if (!entry.asset) return "a download installed no model";
        if (workflow.local(view, pack.models[0], nullptr).asset != entry.asset) return "the installed copy is not found again";
        nodes.push_back(new_effect_node(entry));
        nodes.back().id = entry.asset->kind == "ir" ? "cab" : "amp";
    }
    if (library.scan(16384, {}).effects.size() != 2) return "the library does not list both models";
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });  // amp, then cab
    return play_in_service(programs, home, library, orvex::pedalboard::Snapshot::create(nodes, 1, 256));
}
#endif

// Runs `user_side` as the test user with the programs copied to a place with safe
// ancestors; returns its failure text.
void run_as_test_user(const std::function<std::string(const fs::path&, const fs::path&)>& user_side);

TEST(LibraryService, imported_impulse_response_and_model_play_in_the_engine_service) {
    run_as_test_user(play_imported_board);
}

#ifdef ORVEX_LIBRARY_TEST_MODEL_SYNC
TEST(LibraryService, model_library_synced_variants_play_in_the_engine_service) { run_as_test_user(play_synced_board); }
#endif

void run_as_test_user(const std::function<std::string(const fs::path&, const fs::path&)>& user_side) {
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
                failure = user_side(programs, home);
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
