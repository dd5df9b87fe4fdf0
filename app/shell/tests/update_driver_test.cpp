// The standard update prompts in a real window: a second "Check for Updates" while a prompt
// is open brings that prompt back into view and to the front, and the updater's dismissal closes it with the
// "remind me later" answer. This program starts a virtual display of its own before JUCE
// starts.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "app/shell/tests/app_process.hpp"
#include "app/shell/update/pellion_driver.hpp"

// Xlib's handler hook, declared here: Xlib's header defines names (KeyPress) that JUCE's use.
extern "C" {
using XErrorHandlerFunction = int (*)(void*, void*);
XErrorHandlerFunction XSetErrorHandler(XErrorHandlerFunction);
}

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}  // namespace juce

namespace {
using namespace orvex::plugin::update;

class DisplayEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        display.emplace();
        ::setenv("DISPLAY", display->name().c_str(), 1);
        XSetErrorHandler([](void*, void*) { return 0; });
    }
    void TearDown() override { display.reset(); }
    std::optional<orvex::plugin::app_test::VirtualDisplay> display;
};
::testing::Environment* const display_environment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

template <typename F>
bool pump_until(F&& condition) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The desktop window of that title, or null.
juce::Component* window_titled(juce::String const& title) {
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent(i); c != nullptr && c->getName() == title) return c;
    return nullptr;
}

// The window the desktop holds in front of the others.
juce::Component* front_window() {
    auto& desktop = juce::Desktop::getInstance();
    return desktop.getNumComponents() == 0 ? nullptr : desktop.getComponent(desktop.getNumComponents() - 1);
}

TEST(ShellUpdateDriver, a_second_check_brings_the_open_prompt_forward_and_a_dismissal_closes_it) {
    juce::ScopedJuceInitialiser_GUI gui;
    StandardUpdateDriver driver;
    FeedItem item;
    item.version = "9.0.0";
    std::optional<int> answer;
    driver.update_found(item, Stage::not_downloaded, [&](int reply) { answer = reply; });
    auto* prompt = window_titled("A new version of Veltrix Native is available");
    ASSERT_NE(prompt, nullptr);
    EXPECT_TRUE(prompt->isShowing());

    // The prompt went out of sight meanwhile, behind the application's own window.
    juce::DocumentWindow other("Veltrix Native", juce::Colours::black, juce::DocumentWindow::closeButton);
    other.setSize(300, 200);
    other.addToDesktop();
    other.setVisible(true);
    prompt->setVisible(false);
    ASSERT_FALSE(prompt->isShowing());

    driver.show_update_in_focus();
    EXPECT_TRUE(prompt->isShowing());
    EXPECT_EQ(front_window(), prompt);
    EXPECT_FALSE(answer.has_value());

    driver.dismiss_update_installation();
    ASSERT_TRUE(pump_until([&] { return window_titled("A new version of Veltrix Native is available") == nullptr; }));
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, reply_dismiss);

    // With nothing open, neither does anything.
    driver.show_update_in_focus();
    driver.dismiss_update_installation();
    EXPECT_EQ(window_titled("A new version of Veltrix Native is available"), nullptr);
}

}  // namespace
