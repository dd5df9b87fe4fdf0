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
#include "app/plugin/midi_hub.hpp"

namespace orvex::plugin {

class Processor;

struct MidiBoardPedal {
    std::int32_t slot = 0;
    std::string node_id;
    juce::String name;
};

class PresetBrowser : public EmptyStatePanel {
public:
    PresetBrowser()
        : EmptyStatePanel("preset-browser", "No saved presets yet",
                          "Save the current Pedalboard to My Presets to find it here.", true) {}

    void restore_favorites_only() { favorites_only = true; }
    void clear_transfer_guidance() { transfer_guidance = false; }

    bool favorites_only = false;
    bool transfer_guidance = false;
    juce::String status_text;
    std::vector<juce::File> presets;

    std::function<void()> on_rescan;
    std::function<void()> on_save_current;
    std::function<void()> on_open_file;
    std::function<void()> on_export_board;
    std::function<void()> on_export_mobile;
    std::function<void()> on_show_cloud;
    std::function<void(juce::File const&)> on_load;
    std::function<void(bool)> on_favorites_only_changed;
    std::function<void(juce::String const&, juce::String const&)> on_import_report;
};

class MidiPanel : public EmptyStatePanel {
public:
    MidiPanel()
        : EmptyStatePanel("midi-panel", "MIDI control",
                          "Map presets, pedals and knobs to a foot controller here.", true) {}
    void bind(std::shared_ptr<midi::Hub> new_hub, Processor* new_processor) {
        if (hub && hub != new_hub) hub->cancel_learning(this);
        hub = std::move(new_hub);
        processor = new_processor;
    }
    void refresh() {}
    std::function<std::vector<MidiBoardPedal>()> board_provider;

private:
    std::shared_ptr<midi::Hub> hub;
    Processor* processor = nullptr;
};

class CompanionPanel : public EmptyStatePanel {
public:
    CompanionPanel()
        : EmptyStatePanel("companion-panel", "Continue in Veltrix Native",
                          "Your shared effect library lives in the Veltrix Native application.", true) {}
    void set_destination(CompanionDestination d) {
        destination = d;
        switch (d) {
            case CompanionDestination::Account:
                set_empty_state("Continue in Veltrix Native", "Sign in and manage your account in Veltrix Native.");
                break;
            case CompanionDestination::FxBuilder:
                set_empty_state("Continue in Veltrix Native", "Build effects with the AI FX Builder in Veltrix Native.");
                break;
            case CompanionDestination::CloudPreset:
                set_empty_state("Continue in Veltrix Native", "Open your cloud presets in Veltrix Native.");
                break;
            case CompanionDestination::ModelsAndIrs:
                set_empty_state("Continue in Veltrix Native", "Get amp models and impulse responses in Veltrix Native.");
                break;
            case CompanionDestination::PresetBuilder:
                set_empty_state("Continue in Veltrix Native", "Use the AI Preset Builder in Veltrix Native.");
                break;
            default:
                set_empty_state("Continue in Veltrix Native",
                                "Your shared effect library lives in the Veltrix Native application.");
        }
    }
    int destination_code() const noexcept { return static_cast<int>(destination); }

    CompanionDestination destination = CompanionDestination::EffectLibrary;
    bool waiting = false;
    juce::String status_line;
    std::function<void()> on_open;
    std::function<void()> on_continue;
    std::function<void()> on_saved_builds;
};

}  // namespace orvex::plugin
