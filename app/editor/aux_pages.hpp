#pragma once
// The editor's auxiliary pages: pedal detail, My Presets, readiness, MIDI, welcome,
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
#include "app/library/preset_library.hpp"
#include "app/editor/midi_panel.hpp"
#include "app/plugin/midi_hub.hpp"

namespace orvex::plugin {

class Processor;


class PresetBrowser : public EmptyStatePanel {
public:
    PresetBrowser()
        : EmptyStatePanel("preset-browser", "No saved presets yet",
                          "Save the current Pedalboard to My Presets to find it here.", true) {}

    void restore_favorites_only() { favorites_only = true; }
    void clear_transfer_guidance() {
        transfer_guidance = false;
        transfer_text.clear();
    }
    // The hand-off of a file choice to the standalone application: the line shown while it
    // opens, then its result with an optional detail.
    void set_transfer_guidance(juce::String text) {
        transfer_guidance = true;
        transfer_text = std::move(text);
        repaint();
    }
    void set_transfer_result(juce::String text, juce::String detail) {
        transfer_guidance = false;
        transfer_text = std::move(text);
        transfer_detail = std::move(detail);
        repaint();
    }
    void set_busy(bool now_busy, bool) {
        if (busy == now_busy) return;
        busy = now_busy;
        repaint();
    }
    void set_results(PresetScan result) {
        scan = std::move(result);
        repaint();
    }
    // The Program Change order the rows are numbered by.
    void set_programs(std::vector<std::string> order) {
        if (order == programs) return;
        programs = std::move(order);
        repaint();
    }
    PresetScan const& current_scan() const noexcept { return scan; }
    std::vector<std::string> const& program_order() const noexcept { return programs; }
    bool is_busy() const noexcept { return busy; }

    bool favorites_only = false;
    bool transfer_guidance = false;
    juce::String transfer_text, transfer_detail;
    juce::String status_text;

    std::function<void()> on_rescan;
    std::function<void()> on_save_current;
    std::function<void()> on_open_file;
    std::function<void()> on_export_board;
    std::function<void()> on_export_mobile;
    std::function<void()> on_show_cloud;
    std::function<void(juce::File const&)> on_load;
    std::function<void(bool)> on_favorites_only_changed;
    std::function<void(juce::String const&, juce::String const&)> on_import_report;

private:
    PresetScan scan;
    std::vector<std::string> programs;
    bool busy = false;
};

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
    std::function<void()> on_open;
    std::function<void()> on_continue;
    std::function<void()> on_back;
    std::function<void()> on_saved_builds;

private:
    bool waiting = false;
    juce::Label title, intro, steps, status, privacy;
    juce::TextButton primary, secondary, back{"Back"}, my_builds;
    juce::Rectangle<int> card;
};

}  // namespace orvex::plugin
