#pragma once
// The Preset Builder page on the scripted service: a real page on the signed-in account,
// its message boxes answered by the test, and a message loop pumped until a state holds.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/preset_builder/preset_builder_panel.hpp"
#include "app/preset_builder/tests/support/preset_account.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin::preset_builder::testing {

// Pumps the message loop until the condition holds (bounded; false when it never did).
inline bool pump_until(std::function<bool()> const& condition) {
    for (int i = 0; i < 30000; ++i) {
        if (condition()) return true;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(1);
    }
    return condition();
}

// Finds a child of the page by its component id.
inline juce::Component& child(juce::Component& root, juce::String const& id) {
    if (auto* c = root.findChildWithID(id)) return *c;
    throw std::runtime_error(("no component " + id).toStdString());
}

struct ShownMessage {
    juce::MessageBoxOptions options;
    std::function<void(int)> answer;
};

class PanelTest : public PresetWorkflowTest {
protected:
    void SetUp() override {
        runtime = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        PresetWorkflowTest::SetUp();
    }
    void TearDown() override {
        server.release();
        if (page) {
            page->cancel->store(true);
            drain();
        }
        page.reset();
        settle();
        PresetWorkflowTest::TearDown();
        runtime.reset();
    }

    PresetBuilderPanel& make(bool standalone = true, int width = 1000, int height = 700) {
        LocalEffectLibrary library;
        library.root = base / "data" / "Effects";
        page = std::make_unique<PresetBuilderPanel>(standalone, account, library);
        page->setSize(width, height);
        page->setVisible(true);
        page->on_confirm = [this](juce::MessageBoxOptions o, std::function<void(int)> r) {
            messages.push_back({std::move(o), std::move(r)});
        };
        page->on_try = [this](plugin::backend::PresetBuilderSelection const& s) { tried.push_back(s); };
        page->on_save = [this](plugin::backend::PresetBuilderSelection const& s) { saved.push_back(s); };
        page->on_session_rejected = [this] { ++rejections; };
        page->on_connect_tone3000 = [this] { ++tone_pages; };
        page->update();
        return *page;
    }

    // Waits until the page's own request and every job queued before it have returned.
    void drain() {
        for (auto* lane : {&page->refresh_lane_pool(), &page->action_lane_pool(),
                           &page->link_lane_pool()})
            ASSERT_TRUE(pump_until([lane] { return lane->getNumJobs() == 0; }));
        settle();
    }
    void settle() {
        for (int i = 0; i < 32; ++i) juce::dispatchNextMessageOnSystemQueue(true);
    }
    bool idle() { return pump_until([this] { return !page->busy && !page->progress_check; }); }

    juce::String shown() const { return page->status.getText(); }
    juce::Button& button(juce::String const& id) { return dynamic_cast<juce::Button&>(child(*page, id)); }
    void click(juce::String const& id) {
        auto& b = button(id);
        ASSERT_TRUE(b.isVisible() && b.isEnabled()) << id;
        b.triggerClick();
        settle();
    }
    // The editor reports a text change asynchronously.
    void type(juce::String const& text) {
        page->composer.setText(text, true);
        settle();
    }

    // Opens the page and waits for its first chat list.
    void open_page() {
        page->opened();
        ASSERT_TRUE(pump_until([this] { return page->view.has_value() && !page->busy; }));
    }
    // Sends a description and completes its generation with `options` proposals.
    void send_and_complete(juce::String const& text, std::size_t options = 3) {
        type(text);
        click(page->new_chat ? "preset-builder-create" : "preset-builder-refine");
        ASSERT_TRUE(pump_until([this] { return !page->busy && page->view && page->view->pending; }));
        service->complete(page->view->pending->request_id, options);
        ASSERT_TRUE(pump_until([this] { return page->view && !page->view->pending && !page->busy; }));
    }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> runtime;
    std::unique_ptr<PresetBuilderPanel> page;
    std::vector<ShownMessage> messages;
    std::vector<plugin::backend::PresetBuilderSelection> tried, saved;
    int rejections = 0;
    int tone_pages = 0;
};

}  // namespace orvex::plugin::preset_builder::testing
