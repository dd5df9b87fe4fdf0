/*
 * Turns the updater's events into JUCE prompts and holds an accepted install back while audio
 * applications run. Prompts pass through ask and show, whose modal callback turns the pressed
 * button into a reply value. The standalone driver wraps two of those prompts: an install choice
 * goes to wait_for_audio_applications, which either runs the install at once or stores both
 * callbacks, opens the panel and polls on a timer. Polling, cancelling and dismissing all leave
 * the wait through clear_waiting. The policy methods add the thread state and the feed address to
 * rules kept as free functions.
 */
#include "app/shell/update/pellion_driver.hpp"

#include <unistd.h>

#include "app/shell/desktop_theme.hpp"
#include "app/shell/platform/process_table.hpp"

namespace orvex::plugin::update {
namespace {

bool on_message_thread() {
    // Asking without creating keeps this query free of side effects; with no message manager the
    // answer is false, so may_check is told it is not on the message thread.
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager != nullptr && manager->isThisTheMessageThread();
}

juce::String utf8(const std::string& text) { return juce::String::fromUTF8(text.c_str()); }

}  // namespace

// ---- standard prompts -------------------------------------------------------------------

StandardUpdateDriver::~StandardUpdateDriver() {
    // Dropped before the window is deleted, so a modal callback that still runs finds the weak
    // pointer expired and calls nothing.
    alive_.reset();
    if (auto* open = window_.getComponent()) delete open;
}

void StandardUpdateDriver::show(const juce::String& title, const juce::String& message, juce::StringArray buttons,
                                std::function<void(std::optional<std::size_t>)> done) {
    // The older prompt ends with result 0, which reaches its own callback as a dismissal, so its
    // caller still gets an answer.
    if (auto* older = window_.getComponent()) older->exitModalState(0);
    auto* window = new juce::AlertWindow(title, message, juce::MessageBoxIconType::InfoIcon);
    // Button n answers n + 1; 0 is a window closed without a choice.
    for (int i = 0; i < buttons.size(); ++i)
        window->addButton(buttons[i], i + 1, i == 0 ? juce::KeyPress(juce::KeyPress::returnKey) : juce::KeyPress(),
                          i == buttons.size() - 1 ? juce::KeyPress(juce::KeyPress::escapeKey) : juce::KeyPress());
    // A SafePointer turns null when the window deletes itself, so later calls see no open prompt
    // rather than a dangling one.
    window_ = window;
    std::weak_ptr<bool> alive = alive_;
    // The final true makes JUCE delete the window once it is dismissed. With three buttons, result
    // 2 becomes index 1, while 0 or anything above 3 becomes no choice.
    window->enterModalState(true, juce::ModalCallbackFunction::create([alive, done = std::move(done), count = buttons.size()](int result) {
                                if (!done || alive.expired()) return;
                                if (result >= 1 && result <= count)
                                    done(static_cast<std::size_t>(result - 1));
                                else
                                    done(std::nullopt);
                            }),
                            true);
}

void StandardUpdateDriver::ask(const juce::String& title, const juce::String& message, std::vector<Choice> choices,
                               std::function<void(int)> reply) {
    juce::StringArray buttons;
    for (const Choice& choice : choices) buttons.add(choice.text);
    show(title, message, buttons, [choices, reply](std::optional<std::size_t> index) {
        // No index means dismissal. Escape presses the last button instead, so in the install
        // prompt it answers reply_skip through "Not Now", whereas a window closed without a button
        // answers reply_dismiss.
        if (reply) reply(index && *index < choices.size() ? choices[*index].reply : reply_dismiss);
    });
}

void StandardUpdateDriver::tell(const juce::String& title, const juce::String& message) {
    // The null callback is allowed because the modal callback checks it before use.
    show(title, message, {"OK"}, nullptr);
}

void StandardUpdateDriver::update_found(const FeedItem& item, Stage, std::function<void(int)> reply) {
    ask("A new version of Veltrix Native is available",
        utf8((item.title.empty() ? "Veltrix Native " + item.version : item.title) + " is available."),
        {{"Install Update", reply_install}, {"Skip This Version", reply_skip}, {"Remind Me Later", reply_dismiss}},
        std::move(reply));
}

void StandardUpdateDriver::ready_to_install(const FeedItem& item, std::function<void(int)> reply) {
    ask("Ready to install", utf8("Veltrix Native " + item.version + " has been downloaded and checked."),
        {{"Install", reply_install}, {"Not Now", reply_skip}}, std::move(reply));
}

void StandardUpdateDriver::up_to_date() {
    tell(juce::String::fromUTF8("You\xe2\x80\x99re up to date"), "Veltrix Native is up to date.");
}

void StandardUpdateDriver::failed(const Error& error) { tell("Update", utf8(error.description)); }

void StandardUpdateDriver::installed(const FeedItem& item, const juce::File& package) {
    tell("Update ready", utf8("Veltrix Native " + item.version + " was checked and saved as ") +
                             package.getFullPathName() + ".");
}

void StandardUpdateDriver::show_update_in_focus() {
    if (auto* open = window_.getComponent()) {
        open->setVisible(true);
        open->toFront(true);
    }
}

void StandardUpdateDriver::dismiss_update_installation() {
    // Result 0 counts as no choice, so the open prompt's caller receives reply_dismiss.
    if (auto* open = window_.getComponent()) open->exitModalState(0);
}

// ---- waiting panel ----------------------------------------------------------------------

struct WaitingPanel::Content : juce::Component {
    explicit Content(OrvexStandalonePellionDriver& driver) {
        heading.setText("Your update is ready", juce::dontSendNotification);
        heading.setFont(DesktopTheme::font(17.0f, true));
        text.setFont(DesktopTheme::font(13.0f, false));
        for (juce::Label* label : {&heading, &text}) {
            label->setColour(juce::Label::textColourId, juce::Colour(DesktopTheme::text_argb));
        }
        text.setJustificationType(juce::Justification::topLeft);
        cancel.setButtonText("Cancel Update");
        cancel.addShortcut(juce::KeyPress(juce::KeyPress::escapeKey));
        cancel.onClick = [&driver] { driver.cancel_install(); };
        for (juce::Component* c : std::initializer_list<juce::Component*>{&heading, &text, &cancel}) addAndMakeVisible(c);
        setSize(460, 210);
    }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff231f20)); }
    void resized() override {
        // The panel's layout measured from the bottom left, as the platform places it.
        const int h = getHeight();
        // With the height of 210 the tops work out as 24 for the heading, 57 for the text and 160
        // for the button; the text ends at 148, 12 pixels above the button.
        heading.setBounds(24, h - 158 - 28, 412, 28);
        text.setBounds(24, h - 62 - 91, 412, 91);
        cancel.setBounds(302, h - 18 - 32, 134, 32);
    }
    juce::Label heading, text;
    juce::TextButton cancel;
};

WaitingPanel::WaitingPanel(OrvexStandalonePellionDriver& driver, bool add_to_desktop)
    : juce::DocumentWindow("Finish your session to update", juce::Colour(0xff231f20), juce::DocumentWindow::closeButton,
                           add_to_desktop),
      driver_(driver), theme_(std::make_unique<DesktopTheme>()) {
    setLookAndFeel(theme_.get());
    setUsingNativeTitleBar(true);
    // The window owns the content; content_ is only a borrowed pointer for reaching the label and
    // button. Passing true below sizes the window to the content's 460 by 210.
    content_ = new Content(driver);
    setContentOwned(content_, true);
}

WaitingPanel::~WaitingPanel() {
    // The content goes first and the look and feel is detached next, since theme_ is destroyed
    // after this body and no component may still point to it.
    clearContentComponent();
    setLookAndFeel(nullptr);
}

void WaitingPanel::closeButtonPressed() { driver_.cancel_install(); }

bool WaitingPanel::keyPressed(const juce::KeyPress& key) {
    if (key.getKeyCode() == juce::KeyPress::escapeKey) {
        driver_.cancel_install();
        return true;
    }
    return juce::DocumentWindow::keyPressed(key);
}

void WaitingPanel::set_message(const juce::String& text) { content_->text.setText(text, juce::dontSendNotification); }

juce::String WaitingPanel::message() const { return content_->text.getText(); }

juce::TextButton& WaitingPanel::cancel_button() { return content_->cancel; }

// ---- the driver ---------------------------------------------------------------------------

OrvexStandalonePellionDriver::OrvexStandalonePellionDriver(ProgramSource source, bool panels_on_desktop)
    : source_(source ? std::move(source) : ProgramSource(&platform::running_programs)),
      panels_on_desktop_(panels_on_desktop) {}

OrvexStandalonePellionDriver::~OrvexStandalonePellionDriver() {
    // The timer stops first so no poll runs during teardown. Both panels hold a reference to this
    // driver, so they are destroyed while its members still exist. The stored callbacks are not
    // called.
    stopTimer();
    waiting_panel.reset();
    retired_panel_.reset();
}

std::vector<std::string> OrvexStandalonePellionDriver::blocking_audio_applications() {
    return update::blocking_audio_applications(source_(), static_cast<int>(::getpid()));
}

// Runs install at once when nothing blocks, otherwise keeps both callbacks until polling or a
// cancel picks one. A second call during a wait cancels the first, whose cancel callback runs
// before the new wait begins.
void OrvexStandalonePellionDriver::wait_for_audio_applications(std::function<void()> install,
                                                               std::function<void()> cancel) {
    if (waiting()) cancel_install();
    retired_panel_.reset();
    if (blocking_audio_applications().empty()) {
        if (install) install();
        return;
    }
    // waiting() is true exactly while install_when_ready holds a function, so an empty install is
    // replaced by one that does nothing; otherwise the wait would not count as started.
    install_when_ready = install ? std::move(install) : std::function<void()>([] {});
    cancel_waiting_install = std::move(cancel);
    waiting_panel = std::make_unique<WaitingPanel>(*this, panels_on_desktop_);
    // Centring needs a display to measure against, so it is skipped when there is none.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr) waiting_panel->centreWithSize(460, 210);
    waiting_panel->setVisible(true);
    waiting_panel->toFront(true);
    // Fills in the message before the first tick. If the applications quit since the check above,
    // this call already installs and ends the wait, hence the second waiting() test before the
    // timer starts.
    poll_audio_applications();
    if (waiting()) startTimer(500);
}

void OrvexStandalonePellionDriver::poll_audio_applications() {
    if (!waiting()) return;
    const std::vector<std::string> names = blocking_audio_applications();
    if (!names.empty()) {
        if (waiting_panel != nullptr) waiting_panel->set_message(utf8(waiting_message(names)));
        return;
    }
    // Taken out before clear_waiting empties the member, and called only afterwards, so the
    // callback finds the driver idle and may start another wait.
    std::function<void()> install = std::move(install_when_ready);
    clear_waiting();
    if (install) install();
}

void OrvexStandalonePellionDriver::cancel_install() {
    // Same order as in polling: the state is cleared before the callback runs. With no wait active
    // the callback is empty and nothing is called.
    std::function<void()> cancel = std::move(cancel_waiting_install);
    clear_waiting();
    if (cancel) cancel();
}

// Ends a wait without calling either callback; callers that want one must move it out first.
void OrvexStandalonePellionDriver::clear_waiting() {
    stopTimer();
    if (waiting_panel != nullptr) {
        waiting_panel->setVisible(false);
        // Kept hidden until the next wait or the driver's end: this may run inside the
        // panel's own button or key handler.
        retired_panel_ = std::move(waiting_panel);
    }
    install_when_ready = nullptr;
    cancel_waiting_install = nullptr;
}

void OrvexStandalonePellionDriver::update_found(const FeedItem& item, Stage stage, std::function<void(int)> reply) {
    StandardUpdateDriver::update_found(item, stage, [this, stage, reply](int choice) {
        if (choice == reply_install && stage == Stage::installing) {
            // Only the installing stage waits here; at other stages an install choice is passed
            // straight on. Cancelling the wait answers reply_skip, not reply_dismiss.
            wait_for_audio_applications([reply] { reply(reply_install); }, [reply] { reply(reply_skip); });
        } else {
            reply(choice);
        }
    });
}

void OrvexStandalonePellionDriver::ready_to_install(const FeedItem& item, std::function<void(int)> reply) {
    StandardUpdateDriver::ready_to_install(item, [this, reply](int choice) {
        if (choice == reply_install) {
            wait_for_audio_applications([reply] { reply(reply_install); }, [reply] { reply(reply_skip); });
        } else {
            reply(choice);
        }
    });
}

void OrvexStandalonePellionDriver::show_update_in_focus() {
    // During a wait the panel is what the user must act on, so it takes precedence over a prompt.
    if (waiting_panel != nullptr) {
        waiting_panel->toFront(true);
        return;
    }
    StandardUpdateDriver::show_update_in_focus();
}

void OrvexStandalonePellionDriver::dismiss_update_installation() {
    // Drops the wait silently: neither the install nor the cancel callback runs.
    clear_waiting();
    StandardUpdateDriver::dismiss_update_installation();
}

// ---- the policy -------------------------------------------------------------------------

std::optional<Error> OrvexStandalonePellionPolicy::may_check(CheckKind kind) {
    return update::may_check(kind, on_message_thread());
}

std::optional<Error> OrvexStandalonePellionPolicy::should_proceed(const FeedItem& item, CheckKind kind) {
    return update::should_proceed(kind, item.installation_type, item.url, feed_);
}

}  // namespace orvex::plugin::update
