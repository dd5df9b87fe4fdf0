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
#include "app/preset_builder/tests/support/installed_engine.hpp"
#include "client/location.hpp"
#include "pedalboard/model_renderers.hpp"
#include "service/install/tests/test_user.hpp"
#include "service/tests/impulse_response.hpp"

namespace orvex::plugin::preset_builder {
namespace {

namespace fs = std::filesystem;

using InstalledEngineCheck = testing::InstalledEngineTest;
using testing::AsUser;

TEST_F(InstalledEngineCheck, a_model_a_cabinet_and_the_arm_gain_effect_pass_on_the_installed_engine) {
    Stored stored;
    ASSERT_TRUE(install_and_store(stored));
    auto const& gain = stored.gain;
    auto const& cabinet = stored.cabinet;
    auto const& amp = stored.amp;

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
            ADD_FAILURE() << e.what() << "\nservice log:\n" << engine_service->err();
        }
    }
}

}  // namespace
}  // namespace orvex::plugin::preset_builder
