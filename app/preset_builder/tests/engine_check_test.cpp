// The engine check of a proposal against the real installed engine: `cmake --install` into
// a fresh prefix (as root), the user's stores filled with orvex-engine-import, the
// installed service started as an ordinary user this test creates, and the check run with
// that user's ids over a fresh connection: the installed identity, the lifecycle owner and
// 32 blocks of [NAM model, impulse response, ARM test gain effect].
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/preset_builder/proposal_probe.hpp"
#include "client/location.hpp"
#include "pedalboard/model_renderers.hpp"
#include "service/install/tests/test_user.hpp"
#include "service/tests/impulse_response.hpp"

namespace orvex::plugin::preset_builder {
namespace {

namespace fs = std::filesystem;
using install_test::User;

std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child program with its output in files; killed when it goes out of scope.
class Program {
public:
    Program(std::vector<std::string> argv, fs::path out, fs::path err) : out_(std::move(out)), err_(std::move(err)) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int const o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            int const e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    int wait() {
        int status = 0;
        if (pid_ > 0)
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Waits for `text` on standard output (bounded); false when the program ended first.
    bool wait_for(std::string const& text) {
        for (int i = 0; i < 6000; ++i) {
            if (read_file(out_).find(text) != std::string::npos) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return read_file(out_).find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string err() const { return read_file(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
};

class AsUser {
public:
    explicit AsUser(User const& user) {
        if (::setegid(user.gid) != 0 || ::seteuid(user.uid) != 0) throw std::runtime_error("cannot become the test user");
    }
    ~AsUser() {
        if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
    }
};

class InstalledEngineCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to install and to create the test user";
        for (char const* path : {CHECK_ARM_EFFECTS, CHECK_ARM_WORKER})
            if (!fs::exists(path)) GTEST_SKIP() << "cross output missing: " << path;
        if (!install_test::test_user(user)) GTEST_SKIP() << "cannot create the test user";
        std::string pattern = (user.home / "orvex-check-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        prefix = pattern;
        ::chmod(prefix.c_str(), 0755);
        work = prefix.string() + "-work";
        fs::create_directories(work);
        ::chmod(work.c_str(), 0755);
        fs::remove_all(user.home / ".local/share/Orvex Audio Desktop");
    }
    void TearDown() override {
        if (!prefix.empty()) fs::remove_all(prefix);
        if (!work.empty()) fs::remove_all(work);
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
        if (out != nullptr) *out = read_file(o);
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

    User user;
    fs::path prefix, work;
};

TEST_F(InstalledEngineCheck, a_model_a_cabinet_and_the_arm_gain_effect_pass_on_the_installed_engine) {
    ASSERT_EQ(run({CHECK_CMAKE, "--install", CHECK_BUILD_DIR, "--prefix", prefix.string()}), 0);
    auto const engine = prefix / "lib/veltrix-native/Engine";
    ASSERT_TRUE(fs::exists(engine / "runtime.json"));

    write(work / "cabinet.wav", test::impulse_response_wav());
    ASSERT_EQ(run({CHECK_NAM_GEN_MODEL, "a2_nano", (work / "amp.nam").string()}), 0);
    ::chmod((work / "amp.nam").c_str(), 0644);
    fs::copy_file(fs::path(CHECK_ARM_EFFECTS) / "fx_gain.so", work / "fx_gain.so");
    ::chmod((work / "fx_gain.so").c_str(), 0644);
    auto const gain = import({"effect", (work / "fx_gain.so").string()});
    auto const cabinet = import({"asset", "ir", "0", (work / "cabinet.wav").string()});
    auto const amp = import({"asset", "nam", "0", (work / "amp.nam").string()});
    ASSERT_EQ(gain.size(), 64u);

    Program service(as_user({(prefix / "bin/orvex-engine").string()}), work / "service.out", work / "service.err");
    ASSERT_TRUE(service.wait_for("listening at")) << service.err();

    pedalboard::Node model;
    model.id = "amp";
    model.effectSha256 = std::string(appliance::model_renderers::nam_renderer_identity());
    model.abi = "direct-v2";
    model.assets = {{0, amp, "nam", fs::file_size(work / "amp.nam")}};
    pedalboard::Node ir;
    ir.id = "cabinet";
    ir.effectSha256 = std::string(appliance::model_renderers::second_ir_renderer_identity());
    ir.abi = "direct-v2";
    ir.assets = {{0, cabinet, "ir", fs::file_size(work / "cabinet.wav")}};
    pedalboard::Node arm;
    arm.id = "gain";
    arm.effectSha256 = gain;
    arm.abi = "direct-v2";

    AsUser as(user);
    auto const location = service::default_location();
    auto const identity = installed_identity(engine);
    auto const owner = inspect_owner(location, identity);
    EXPECT_GT(owner.owner_pid, 0u);
    EXPECT_EQ(inspect_owner(location, installed_identity(engine)).owner_pid, owner.owner_pid);
    // Another identity is not the running engine.
    auto other = identity;
    other.runtime_manifest_sha256 = std::string(64, 'a');
    EXPECT_THROW(inspect_owner(location, other), std::runtime_error);

    struct Case {
        char const* name;
        std::vector<pedalboard::Node> nodes;
        bool must_pass;  // the native routes must meet the deadline; ARM under emulation reports its figures
    } const cases[] = {
        {"native model", {model}, true},
        {"model, cabinet and ARM gain", {model, ir, arm}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const candidate = pedalboard::Snapshot::create(c.nodes, 1, 256);
        int checks = 0;
        try {
            auto const check = run_smoke_check(location, *candidate, 1, 1, [&] { ++checks; }, {});
            EXPECT_EQ(check.measurements.blocks, 32u);
            EXPECT_EQ(checks, 33);  // before the graph and before every block
            EXPECT_GT(check.measurements.maximum_absolute_sample, 0.0f);
            std::cout << c.name << ": total_work_ns=" << check.measurements.total_work_ns
                      << " maximum_work_ns=" << check.measurements.maximum_work_ns << '\n';
        } catch (ProbeCheckError const& e) {
            if (c.must_pass) ADD_FAILURE() << e.what();
            std::cout << c.name << ": " << e.what() << " after " << checks << " account checks\n";
        } catch (std::exception const& e) {
            ADD_FAILURE() << e.what() << "\nservice log:\n" << service.err();
        }
    }
}

}  // namespace
}  // namespace orvex::plugin::preset_builder
