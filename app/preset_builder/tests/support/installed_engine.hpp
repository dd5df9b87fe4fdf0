#pragma once
// The installed engine for a test: `cmake --install` into a fresh prefix in the home of an
// ordinary user this test creates (root only), programs run as that user with their output
// in files, and the user's engine stores filled with orvex-engine-import.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/location.hpp"
#include "service/install/tests/run_program.hpp"
#include "service/install/tests/test_programs.hpp"
#include "service/install/tests/test_user.hpp"
#include "service/tests/impulse_response.hpp"

namespace orvex::plugin::preset_builder::testing {

namespace fs = std::filesystem;
using install_test::User;

using install_test::read_text;

using install_test::AsUser;
using install_test::Program;

// The installed engine of one test and the user who runs it.
class InstalledEngine {
public:
    InstalledEngine() = default;
    InstalledEngine(InstalledEngine const&) = delete;
    InstalledEngine& operator=(InstalledEngine const&) = delete;
    ~InstalledEngine() { release(); }

    // Makes the user and the fresh folders; empty when ready, else why this machine cannot.
    std::string prepare() {
        if (::geteuid() != 0) return "needs root to install and to create the test user";
        for (char const* path : {CHECK_ARM_EFFECTS, CHECK_ARM_WORKER})
            if (!fs::exists(path)) return std::string("cross output missing: ") + path;
        if (!install_test::test_user(user)) return "cannot create the test user";
        std::string pattern = (user.home / "orvex-check-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return "cannot make the install folder";
        prefix = pattern;
        ::chmod(prefix.c_str(), 0755);
        work = prefix.string() + "-work";
        fs::create_directories(work);
        ::chmod(work.c_str(), 0755);
        // The user's library and private engine directory start empty.
        fs::remove_all(user.home / ".local/share/Orvex Audio Desktop");
        fs::remove_all(service::default_private_directory().parent_path() /
                       ("com.orvexaudio.engine-" + std::to_string(user.uid)));
        return {};
    }
    // `program` (this test program, the keyring wrapper) where the user can run it: itself,
    // or a copy in the work folder when the tree is out of the user's reach (below a folder
    // only root may enter).
    fs::path reachable(fs::path const& program) const {
        {
            AsUser as(user);
            if (::euidaccess(program.c_str(), R_OK | X_OK) == 0) return program;
        }
        fs::path const copy = work / "programs" / program.filename();
        fs::create_directories(copy.parent_path());
        ::chmod(copy.parent_path().c_str(), 0755);
        fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
        ::chmod(copy.c_str(), 0755);
        return copy;
    }
    void release() {
        engine_service.reset();
        if (!prefix.empty()) fs::remove_all(prefix);
        if (!work.empty()) fs::remove_all(work);
        prefix.clear();
        work.clear();
    }
    std::vector<std::string> as_user(std::vector<std::string> command) const {
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                      "--regid=" + std::to_string(user.gid), "--clear-groups", "--reset-env", "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }
    int run(std::vector<std::string> argv, std::string* out = nullptr) {
        static int n = 0;
        auto const o = work / ("run-" + std::to_string(++n) + ".out");
        int const status = Program(std::move(argv), o, work / ("run-" + std::to_string(n) + ".err")).wait();
        if (out != nullptr) *out = read_text(o);
        return status;
    }
    std::string import(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), (prefix / "bin/orvex-engine-import").string());
        std::string out;
        EXPECT_EQ(run(as_user(arguments), &out), 0);
        return out.substr(0, out.find(' '));
    }
    void write(fs::path const& path, std::string const& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), 0644);
    }

    // Installs the engine, stores [NAM model, impulse response, ARM test gain effect] in the
    // user's engine stores (their files kept in `work`) and starts the installed service as
    // the user; false (with a test failure) when a step fails.
    struct Stored {
        std::string gain, cabinet, amp;  // the SHA-256 of each as the engine stored it
    };
    bool install_and_store(Stored& stored) {
        if (!install()) return false;
        write(work / "cabinet.wav", test::impulse_response_wav());
        if (run({CHECK_NAM_GEN_MODEL, "a2_nano", (work / "amp.nam").string()}) != 0) return ADD_FAILURE() << "no model", false;
        ::chmod((work / "amp.nam").c_str(), 0644);
        fs::copy_file(fs::path(CHECK_ARM_EFFECTS) / "fx_gain.so", work / "fx_gain.so");
        ::chmod((work / "fx_gain.so").c_str(), 0644);
        stored.gain = import({"effect", (work / "fx_gain.so").string()});
        stored.cabinet = import({"asset", "ir", "0", (work / "cabinet.wav").string()});
        stored.amp = import({"asset", "nam", "0", (work / "amp.nam").string()});
        if (stored.gain.size() != 64u) return ADD_FAILURE() << "the effect was not stored", false;
        return start();
    }
    // `cmake --install` into the prefix.
    bool install() {
        EXPECT_EQ(run({CHECK_CMAKE, "--install", CHECK_BUILD_DIR, "--prefix", prefix.string()}), 0);
        engine = prefix / "lib/veltrix-native/Engine";
        if (!fs::exists(engine / "runtime.json")) return ADD_FAILURE() << "no installed runtime", false;
        return true;
    }
    // Starts the installed service as the user and waits until it listens.
    bool start() {
        engine_service = std::make_unique<Program>(as_user({(prefix / "bin/orvex-engine").string()}), work / "service.out",
                                                   work / "service.err");
        if (!engine_service->wait_for_output("listening at", std::chrono::seconds(120))) return ADD_FAILURE() << engine_service->err(), false;
        return true;
    }

    User user;
    fs::path prefix, work, engine;
    std::unique_ptr<Program> engine_service;
};

class InstalledEngineTest : public ::testing::Test, protected InstalledEngine {
protected:
    void SetUp() override {
        auto const why = prepare();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override { release(); }
};

}  // namespace orvex::plugin::preset_builder::testing
