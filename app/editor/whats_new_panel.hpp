#pragma once
// The What's New page (the current announcement with its picture and link, a status line,
// Refresh and Done) and the slim banner the editor shows while an announcement waits to be
// read. The page runs the store's work on two small shared pools and applies the results on
// the message thread; it never talks to the banner directly.

#include <functional>
#include <memory>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/editor/announcement_store.hpp"

namespace orvex::plugin {

class WhatsNewPanel : public juce::Component {
public:
    WhatsNewPanel(announcements::Store store, announcements::Fetch fetch);
    ~WhatsNewPanel() override;

    void update();
    // Starts a check: true when one started or runs already, false when the pool is busy.
    bool check();
    // The page was shown: the first automatic check.
    void opened();
    // On the editor's timer: at most once a second, whether another window dismissed it.
    void sync_dismissal();
    // The same at `now` (high-resolution ms), the clock of that once a second.
    void sync_dismissal(double now);
    // No dismissal or dismissal sync of any panel of the process is queued or running.
    static bool dismissals_idle();
    void dismiss();
    juce::String announcement_title() const;
    // An announcement is shown and not dismissed.
    bool unread() const noexcept { return result.announcement.has_value() && !result.dismissed; }
    announcements::Result const& shown() const noexcept { return result; }
    bool is_checking() const noexcept { return checking; }
    // Applies a result as a fresh answer would (the picture cleared unless it is the same).
    void present(announcements::Result fresh);

    void resized() override;
    void paint(juce::Graphics& g) override;

    std::function<void()> on_close;
    std::function<void()> on_changed;
    std::function<bool(juce::URL const&)> open_link;

    juce::Label heading, title, status;
    juce::TextEditor description;
    juce::ImageComponent picture;
    juce::TextButton done{"Done"}, refresh{"Refresh"}, action{"Learn more"};

private:
    void apply(announcements::Result const& received);
    bool same_announcement(announcements::Result const& other) const;
    void open_action();

    announcements::Store store;
    announcements::Fetch fetch;
    announcements::Result result;
    bool check_started = false;
    bool checking = false;
    bool syncing = false;
    double next_sync_ms = 0.0;
    std::string dismissed_id;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

class WhatsNewBanner : public juce::Component {
public:
    WhatsNewBanner();
    void set_announcement(juce::String title);
    void resized() override;

    std::function<void()> on_read;
    std::function<void()> on_dismiss;

    juce::TextButton read{"What's New"}, dismiss_button{"Dismiss"};
};

namespace whats_new_detail {
// The announcement's picture: the cached one when it matches, else (online only) fetched,
// decoded, scaled into 1280 x 720 and cached. A null image when there is none or any step
// fails (a picture that is not a complete PNG or JPEG within the decode budget); never throws.
juce::Image image(announcements::Store const& store, announcements::Result const& result,
                  announcements::Fetch const& fetch, announcements::CancelFlag const& cancel) noexcept;
}  // namespace whats_new_detail

}  // namespace orvex::plugin
