// A test program's body run inside a JUCE application, as the windows of the standalone
// application and of a DAW are: only an application gets JUCE's handling of the X errors
// that a display without a window manager raises. The body runs from the application's
// first message, with the message loop running (it may pump it further itself); the
// program ends with the status the body returns, after JUCE has closed the display.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include <juce_gui_basics/juce_gui_basics.h>

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::testing {

// Runs the message loop until `done` holds; false when it still does not after `bound`
// (`[] { return false; }` runs it for that long).
template <typename F, typename Rep, typename Period>
bool pump_until(F&& done, std::chrono::duration<Rep, Period> bound) {
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class TestApplication : public juce::JUCEApplication {
public:
    TestApplication(juce::String name, std::function<int()> body) : name_(std::move(name)), body_(std::move(body)) {}
    const juce::String getApplicationName() override { return name_; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String&) override {
        juce::MessageManager::callAsync([this] {
            setApplicationReturnValue(body_());
            closer_.owner = this;
            closer_.startTimer(50);
        });
    }
    void shutdown() override { closer_.stopTimer(); }
    void systemRequestedQuit() override { quit(); }

private:
    // Ends the program from a timer tick once the body has run from its posted message.
    struct Closer : juce::Timer {
        TestApplication* owner = nullptr;
        void timerCallback() override {
            stopTimer();
            owner->quit();
        }
    };
    juce::String name_;
    std::function<int()> body_;
    Closer closer_;
};

// Runs `body` in a TestApplication called `name`; returns the body's status.
inline int run_in_application(int argc, char** argv, juce::String name, std::function<int()> body) {
    static juce::String application_name;
    static std::function<int()> application_body;
    application_name = std::move(name);
    application_body = std::move(body);
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* {
        return new TestApplication(application_name, application_body);
    };
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}

}  // namespace orvex::testing
