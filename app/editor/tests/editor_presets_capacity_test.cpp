// A load that the engine cannot run: a prepared processor playing through the service's
// socket server (its pedalboard gateway over recording workers that advertise two
// workers), and a board of three pedals refused before anything changes.

#include <gtest/gtest.h>

#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "client/tests/link_fixture.hpp"
#include "gateway/pedalboard_gateway.hpp"
#include "platform/realtime_thread_policy.hpp"
#include "recording_backend.hpp"
#include "service/probe_server.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using editor_test::EditorBehaviour;
using editor_test::settle_until;

// Members are destroyed in reverse order of declaration, so the server goes first, then this
// reference to the gateway, and the directory holding the endpoint and token file goes last.
class TwoWorkerService {
public:
    TwoWorkerService() {
        // Simulated realtime policy is chosen before the gateway and server exist, so whatever
        // they start runs under it.
        orvex::platform::set_realtime_policy_mode(orvex::platform::RealtimePolicyMode::simulate);
        std::string const token = service::create_private_token_file(dir.location().token_file);
        auto backend = std::make_shared<orvex::test::RecordingBackend>();
        backend->schedules = true;
        gateway = std::make_shared<service::PedalboardGateway>(backend, pedalboard::Resources{2, 2 * (64ull << 20), 2},
                                                               orvex::test::unit_cost, false, 8, true,
                                                               service::PedalboardGateway::BackendFactory{}, false);
        service::ProbeServerOptions o;
        o.endpoint = dir.location().endpoint;
        o.token_file = dir.location().token_file;
        // The server gets both the token's value and the path of the file it was written to; the
        // two must agree, so both come from the one creation call above.
        o.token = token;
        o.runtime_image_sha256 = std::string(64, 'a');
        o.arm_host_sha256 = std::string(64, 'b');
        o.gateway = gateway;
        o.pooled_runtime = true;
        server = std::make_unique<service::ProbeServer>(std::move(o));
        server->start();
    }
    ~TwoWorkerService() { server->stop(); }
    service::Location location() const { return dir.location(); }

private:
    service::testing::PrivateDirectory dir;
    std::shared_ptr<service::PedalboardGateway> gateway;
    std::unique_ptr<service::ProbeServer> server;
};

TEST_F(EditorBehaviour, a_board_beyond_the_engines_workers_is_refused_with_the_capacity_text) {
    TwoWorkerService engine;
    make_processor(juce::AudioProcessor::wrapperType_Standalone);
    // The location is set before prepareToPlay, so that preparation already has this test's server
    // to use.
    ASSERT_TRUE(processor->set_engine_service_location(engine.location()));
    processor->setPlayConfigDetails(1, 1, 44100.0, 128);
    processor->prepareToPlay(44100.0, 128);
    // Replies inside the call that asks, so no question is left waiting and the load runs on to
    // its capacity check.
    open(juce::AudioProcessor::wrapperType_Standalone, {},
         [](juce::MessageBoxOptions, std::function<void(int)> reply) { reply(1); });  // "Load preset"
    set_board({effect_node("a1", '1')});
    auto const big = save_board("Big", {effect_node("b1", '1'), effect_node("b2", '2'), effect_node("b3", '3')});

    // Play until the engine has told the processor its limit.
    juce::AudioBuffer<float> buffer(1, 128);
    juce::MidiBuffer midi;
    // Each pass plays one silent block, because the limit arrives only as a result of playing.
    // Until then the text for 3 pedals is empty; with two workers it becomes the refusal.
    ASSERT_TRUE(settle_until([&] {
        buffer.clear();
        processor->processBlock(buffer, midi);
        return processor->editor_capacity_error(3).isNotEmpty();
    }));
    // The board and the refusal are recorded before the load, so the checks below compare against
    // the state the load found.
    auto const before = processor->pedalboard_preset_json();
    auto const expected = processor->editor_capacity_error(3);
    EXPECT_TRUE(expected.startsWith("Edit not applied: this board would need ")) << expected;

    // The question is answered at once; the file is read again and is unchanged.
    editor->request_preset_load(big);
    ASSERT_TRUE(settle_until([&] { return !editor->preset_busy_now(); }));
    // One more turn after the load stops being busy, so a late board change would show in the
    // checks below.
    editor_test::settle();
    EXPECT_EQ(editor->notice(), expected);
    EXPECT_EQ(editor->status_line().getTooltip(), expected);
    EXPECT_EQ(processor->pedalboard_preset_json(), before);
    EXPECT_EQ(editor->current_preset(), juce::File());
    // The editor goes before the processor is released. Both steps come before the end of the
    // body, where the local engine stops its server while the fixture's processor still exists.
    editor.reset();
    processor->releaseResources();
}

}  // namespace
}  // namespace orvex::plugin
