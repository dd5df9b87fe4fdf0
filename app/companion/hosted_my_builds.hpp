#pragma once
// The DAW's "My builds" dialog: asks the standalone application, through its effects
// service, for the account's saved FX builder builds, lists them, and adds a published
// one to the board: the standalone application installs it into the shared library, the
// dialog finds it there and confirms that the listing is still current, and the editor's
// callable adds it. The exchanges run on one process-wide worker thread; every result
// applies only while the cancel flag current at its start is still the dialog's and unset.

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/library/local_effect_library.hpp"
#include "app/plugin/hosted_commerce.hpp"

namespace orvex::plugin {

class HostedMyBuilds : public juce::Component, public juce::Timer {
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    HostedMyBuilds(std::shared_ptr<hosted_commerce::Client> client, LocalEffectLibrary library,
                   std::function<std::optional<std::string>()> account_provider,
                   std::function<bool(LibraryEffect const&)> add_to_board, std::function<void()> close);
    ~HostedMyBuilds() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    void open();
    void clear();
    void update_controls();
    void status(char const* text);
    void request(hosted_commerce::Action action, std::uint32_t draft);

    // Seams: the high-resolution millisecond clock of the deadlines and the start of the
    // standalone application's effects service.
    std::function<double()> clock = [] { return juce::Time::getMillisecondCounterHiRes(); };
    std::function<void(std::function<void(CompanionOpenResult)>)> connect_function;
    // Replaces Client::request_effects on the worker when set.
    std::function<hosted_commerce::Reply(hosted_commerce::Request const&, CancelFlag const&)> request_function;

    // The worker every dialog shares (one thread, refusing work at 8 jobs).
    static juce::ThreadPool& worker();

    // What the tests read.
    juce::String status_text() const { return status_label.getText(); }
    bool is_busy() const noexcept { return busy; }
    std::optional<hosted_commerce::SavedBuildPage> const& held_page() const noexcept { return page; }
    juce::ComboBox& list_box() noexcept { return list; }
    juce::TextButton& add_button() noexcept { return add; }
    juce::TextButton& refresh_button() noexcept { return refresh; }

private:
    void apply(CancelFlag const& flag, hosted_commerce::Reply reply, std::optional<LibraryEffect> found,
               hosted_commerce::Request const& sent);
    void give_up(char const* text);
    bool account_changed() const;
    void list_changed();
    void add_clicked();

    std::shared_ptr<hosted_commerce::Client> client;
    LocalEffectLibrary library;
    std::function<std::optional<std::string>()> account_provider;
    std::function<bool(LibraryEffect const&)> add_to_board;
    CancelFlag cancel_flag;
    std::optional<std::string> opening_account;
    std::optional<hosted_commerce::SavedBuildPage> page;
    bool busy = false;
    double deadline = 0;
    juce::Label title, status_label;
    juce::ComboBox list;
    juce::TextButton refresh{"Refresh"}, add{"Add to Pedalboard"}, close{"Close"};
};

}  // namespace orvex::plugin
