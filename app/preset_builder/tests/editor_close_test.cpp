// Closing a real standalone editor while a Preset Builder request is queued on the process's
// action lane behind a job that takes its time: the window goes at once (the message thread
// waits for no lane), and the request, once it runs, sends nothing and reaches no page.
#include <atomic>
#include <thread>

#include "app/preset_builder/tests/support/editor_fixture.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

class EditorClose : public EditorPageTest {};

TEST_F(EditorClose, closing_the_editor_during_a_request_never_stalls_the_message_thread) {
    editor->open_preset_builder();
    ASSERT_TRUE(pump_until([this] { return page().view.has_value() && !page().busy; }));
    juce::WaitableEvent ahead;
    PresetBuilderPanel::action_lane_pool().addJob([&ahead] { ahead.wait(-1); });
    server.clear_received();
    click("preset-builder-refresh");
    ASSERT_TRUE(page().busy);
    std::weak_ptr<plugin::backend::PresetBuilderWorkflow> const used = page().workflow;

    // Should closing wait for the lane after all, this lets it go on after a long while, and
    // the check below reports it.
    std::atomic<bool> fired{false};
    juce::WaitableEvent closed;
    std::thread watchdog([&] {
        if (closed.wait(30000)) return;
        fired = true;
        ahead.signal();
    });
    editor.reset();
    closed.signal();
    watchdog.join();
    EXPECT_FALSE(fired) << "closing the editor waited for the Preset Builder's lane";

    ahead.signal();
    ASSERT_TRUE(pump_until([] { return PresetBuilderPanel::action_lane_pool().getNumJobs() == 0; }));
    et::settle();
    EXPECT_TRUE(used.expired());
    EXPECT_EQ(server.count(std::string(kPrefix)), 0u) << "a request of the closed editor reached the service";
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
