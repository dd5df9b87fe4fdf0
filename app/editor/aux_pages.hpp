#pragma once
// The editor's auxiliary pages: pedal detail, readiness, MIDI, welcome,
// notices, What's New with its banner, and the hand-off page to the standalone application.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/backend/request.hpp"
#include "app/companion/companion_link.hpp"
#include "app/editor/guide_pages.hpp"
#include "app/editor/whats_new_panel.hpp"
#include "app/editor/board/pedal_detail_page.hpp"
#include "app/editor/empty_state_panel.hpp"
#include "app/library/preset_browser.hpp"
#include "app/library/preset_library.hpp"
#include "app/editor/midi_panel.hpp"
#include "app/plugin/midi_hub.hpp"

namespace orvex::plugin {

class Processor;


// The hand-off page of a plug-in: what to do in the standalone application for one task,
// the button that opens it, and the result of the last request.
class CompanionPanel : public juce::Component {
public:
    CompanionPanel();
    // Styles one of the page's labels: its id, the theme font, bright when semibold, muted
    // otherwise, top-left.
    static void copy(juce::Label& label, juce::String const& id, float size, bool semibold);
    void paint(juce::Graphics& g) override;
    void resized() override;
    void set_destination(CompanionDestination d);
    void set_busy(bool now_busy);
    void complete(CompanionOpenResult result);
    void set_status(juce::String const& text) { status.setText(text, juce::dontSendNotification); }
    int destination_code() const noexcept { return static_cast<int>(destination); }
    bool busy() const noexcept { return waiting; }
    juce::String status_text() const { return status.getText(); }
    juce::TextButton& open_button() noexcept { return primary; }
    juce::TextButton& secondary_button() noexcept { return secondary; }
    juce::TextButton& my_builds_button() noexcept { return my_builds; }
    juce::TextButton& back_button() noexcept { return back; }
    juce::Label& title_label() noexcept { return title; }
    juce::Label& intro_label() noexcept { return intro; }
    juce::Label& steps_label() noexcept { return steps; }
    juce::Label& privacy_label() noexcept { return privacy; }
    juce::Rectangle<int> card_bounds() const noexcept { return card; }

    CompanionDestination destination = CompanionDestination::EffectLibrary;
    std::function<void()> on_open_app;
    std::function<void()> on_secondary;
    std::function<void()> on_back;
    std::function<void()> on_my_builds;

private:
    bool waiting = false;
    juce::Label title, intro, steps, status, privacy;
    juce::TextButton primary, secondary, back{"Back"}, my_builds;
    juce::Rectangle<int> card;
};

}  // namespace orvex::plugin
