// The settings page's update button: one check at a time, the failure text, stale or
// orphaned completions dropped.
#include <gtest/gtest.h>

#include "app/shell/update_check_status.hpp"

namespace {
using orvex::plugin::UpdateCheckStatus;

struct Page {
    juce::ScopedJuceInitialiser_GUI gui;
    juce::TextButton button{"Check for Updates"};
    juce::String status = "old status";
    int page_shown = 0;
    std::vector<UpdateCheckStatus::Completion> pending;
    std::unique_ptr<UpdateCheckStatus> flow;

    Page() {
        flow = std::make_unique<UpdateCheckStatus>(
            button, UpdateCheckStatus::Hooks{[this](const juce::String& s) { status = s; }, [this] { ++page_shown; }});
        flow->check_function = [this](UpdateCheckStatus::Completion done) { pending.push_back(std::move(done)); };
    }
};

TEST(ShellUpdateCheckStatus, one_check_at_a_time_and_the_failure_is_shown) {
    Page page;
    page.flow->check_for_updates(true);
    page.flow->check_for_updates(true);  // a quick second press finds the button disabled
    ASSERT_EQ(page.pending.size(), 1u);
    EXPECT_EQ(page.page_shown, 1);
    EXPECT_EQ(page.status, "");
    EXPECT_FALSE(page.button.isEnabled());
    EXPECT_EQ(page.button.getButtonText(), juce::String::fromUTF8("Checking for Updates\xe2\x80\xa6"));

    page.pending[0](orvex::plugin::native_update_not_started);
    EXPECT_TRUE(page.button.isEnabled());
    EXPECT_EQ(page.button.getButtonText(), "Check for Updates");
    EXPECT_EQ(page.status, "Could not check for updates. Try again shortly.");

    page.pending[0](orvex::plugin::native_update_not_started);  // ran already: dropped
    page.flow->check_for_updates(true);
    ASSERT_EQ(page.pending.size(), 2u);
    EXPECT_EQ(page.status, "");
    page.pending[1](orvex::plugin::native_update_active);
    EXPECT_EQ(page.status, "");  // the update interface shows its own
    EXPECT_TRUE(page.button.isEnabled());
}

TEST(ShellUpdateCheckStatus, nothing_happens_in_a_plugin_or_after_the_editor_is_gone) {
    Page page;
    page.flow->check_for_updates(false);
    EXPECT_TRUE(page.pending.empty());
    EXPECT_EQ(page.status, "old status");

    page.flow->check_for_updates(true);
    ASSERT_EQ(page.pending.size(), 1u);
    page.flow.reset();
    page.pending[0](orvex::plugin::native_update_not_started);
    EXPECT_EQ(page.status, "");
    EXPECT_FALSE(page.button.isEnabled());  // untouched by an orphaned completion
}

}  // namespace
