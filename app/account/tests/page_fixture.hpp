#pragma once
// The account page without a display: a real page on the shared account, its callbacks
// counted, and a message loop the test pumps until a state holds.

#include <juce_gui_basics/juce_gui_basics.h>

#include "account_fixture.hpp"
#include "app/account/account_panel.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin::account_test {

// Pumps the message loop until the condition holds (bounded; false when it never did).
inline bool pump_until(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000; ++i) {
        if (condition()) return true;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(1);
    }
    return condition();
}

class PageFixture : public AccountFixture {
protected:
    void SetUp() override {
        runtime = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        AccountFixture::SetUp();
    }
    void TearDown() override {
        server.release();
        if (page) drain();
        page.reset();
        settle();
        AccountFixture::TearDown();
        runtime.reset();
    }
    AccountPanel& make(bool standalone = true, int width = 900, int height = 700) {
        page = std::make_unique<AccountPanel>(standalone, account, library);
        page->setSize(width, height);
        page->setVisible(true);
        page->library_mode = false;
        page->on_account_changed = [this] { order += "invalidated;"; };
        page->on_account_ready = [this] { order += "ready;"; };
        page->on_library_changed = [this] { order += "library;"; };
        page->on_add_to_board = [this](LibraryEffect e) { added.push_back(std::move(e)); };
        page->update();
        return *page;
    }
    void settle() {
        for (int i = 0; i < 16; ++i) juce::dispatchNextMessageOnSystemQueue(true);
    }
    bool until(const std::function<bool()>& condition) { return pump_until(condition); }
    bool idle() { return until([this] { return !page->busy; }); }
    // Waits until every job queued so far on the account queue has returned: the queue is
    // one thread in order, so a fresh page's operation runs after them.
    void drain() {
        AccountPanel last(true, account, library);
        ASSERT_TRUE(until([&] {
            return last.run([](backend::CustomerAccount& a, backend::CancelFlag) { return a.view(); }, false, {}, {});
        }));
        ASSERT_TRUE(until([&] { return !last.busy; }));
    }
    void type_sign_in(const std::string& address, const std::string& secret) {
        page->email.setText(juce::String::fromUTF8(address.c_str()), juce::dontSendNotification);
        page->password.setText(juce::String::fromUTF8(secret.c_str()), juce::dontSendNotification);
        page->update();
    }
    std::string shown() const { return page->status.getText().toStdString(); }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> runtime;
    std::unique_ptr<AccountPanel> page;
    std::string order;
    std::vector<LibraryEffect> added;
};

}  // namespace orvex::plugin::account_test
