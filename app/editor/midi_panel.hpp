#pragma once
// The "MIDI control" page: the master switch, the channel and controller listened to, the
// Program Change order over My Presets, the fixed controller numbers and the user's own
// assignments, with MIDI learn. The page keeps no settings: it shows the shared hub's and
// changes them only through `midi::Hub::change`. Message thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/plugin/midi_hub.hpp"

namespace orvex::plugin {

class Processor;

// One distinct effect of the board offered to MIDI assignment: its controls as the
// pedal's catalog presentation names them, or the generic ten knobs and five switches.
struct MidiBoardPedal {
    std::string effect_key;  // the effect's SHA-256
    juce::String name;
    juce::StringArray knobs;                             // at most 10
    std::vector<std::pair<juce::String, int>> switches;  // name and 2 or 3 positions, at most 5
};

class MidiPanel : public juce::Component, public juce::Timer {
public:
    using PresetRow = std::pair<std::string, juce::String>;  // identifier, display name

    class PresetRows : public juce::ListBoxModel {
    public:
        explicit PresetRows(MidiPanel& page) : page(&page) {}
        int getNumRows() override;
        void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
        juce::String getNameForRow(int row) override;
        void selectedRowsChanged(int last_row) override;

    private:
        MidiPanel* page;
    };

    class ControlRows : public juce::ListBoxModel {
    public:
        explicit ControlRows(MidiPanel& page) : page(&page) {}
        int getNumRows() override;
        void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
        juce::String getNameForRow(int row) override;
        void listBoxItemClicked(int row, juce::MouseEvent const& event) override;
        void clicked(int row);  // a click on row 0 restores full volume
        void selectedRowsChanged(int last_row) override;
        static void number(juce::Graphics& g, juce::String const& text, float column_left, float middle);
        // Row 0's detail for a MIDI volume level.
        static juce::String volume_detail(int level);

    private:
        MidiPanel* page;
    };

    MidiPanel();
    ~MidiPanel() override;

    void visibilityChanged() override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    void refresh();
    void update_actions();
    void paint_introduction(juce::Graphics& g);
    void move_preset(int step);
    void choose_control();
    void learn(midi::Assignment candidate);
    void change_selected(std::function<void(midi::Assignment&)> const& edit);
    void remove_selected();
    // The text the status line shows now.
    juce::String status_line_text() const;
    // Forget the revision seen, so the next timer tick refreshes.
    void reset_revision() noexcept { revision_seen = 0; }

    // Set by the owner before the page shows.
    std::shared_ptr<midi::Hub> hub;
    Processor* processor = nullptr;
    std::function<void()> on_back;
    std::function<std::vector<MidiBoardPedal>()> board_pedals;
    std::vector<PresetRow> presets;
    // Shows the "Assign a control" menu and reports the chosen item id (0 when dismissed);
    // the default shows it asynchronously on the button.
    std::function<void(juce::PopupMenu, std::function<void(int)>)> show_menu;

    // Derived by refresh.
    std::vector<PresetRow> program_rows;
    std::vector<midi::Assignment> assignment_rows;
    std::vector<midi::Assignment> menu_candidates;
    juce::Array<juce::MidiDeviceInfo> devices;
    juce::String input_status;

    juce::Label title;
    juce::TextButton close{"Back"};
    juce::ToggleButton enable{"MIDI control"};
    juce::ComboBox channel, input;
    PresetRows preset_model{*this};
    ControlRows control_model{*this};
    juce::ListBox preset_list{"Program Change order", nullptr}, control_list{"Assigned controls", nullptr};
    juce::TextButton preset_up{"Move up"}, preset_down{"Move down"}, preset_alphabetical{"Order of My Presets"};
    juce::TextButton assign{"Assign a control"};
    juce::ComboBox response;
    juce::ToggleButton invert{"Invert"};
    juce::TextButton remove{"Remove"}, cancel_learning{"Stop listening"};
    juce::Label settings_status;
    juce::TextButton retry_save{"Retry save"};

    // Layout, from resized.
    juce::Rectangle<int> card, status_line, channel_caption, input_caption, presets_section, controls_section,
        lists_area;

private:
    bool learning_now() const;
    bool enabled() const;
    int selected_assignment() const;  // index into assignment_rows, or -1

    std::uint64_t revision_seen = 0;
    std::uint64_t heard_seen = 0;
    std::int32_t volume_seen = 127;
    bool learning_seen = false;
    bool recent_seen = false;
    bool updating = false;
};

}  // namespace orvex::plugin
