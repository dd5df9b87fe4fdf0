#pragma once
// The input tuner, shown by the editor as an overlay: it reads the decimated mono input the
// processor publishes while a tuner is open, runs the string pitch detector about ten times
// a second and shows the note, a cents meter, the strings of the chosen tuning and a text
// reading. It can mute the processor's output while tuning, and remembers the instrument
// and tuning in "tuner-v1.json". Message thread only; the audio thread only fills the feed.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/editor/string_pitch.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

struct TunerTuning {
    char const* name;               // shown, and the key remembered in tuner-v1.json
    std::array<std::int32_t, 7> notes;  // MIDI notes, lowest string first; 0 past count
    std::int32_t count;             // strings used; 0 is chromatic
};

// Combo ids are the row index plus one.
extern const std::array<TunerTuning, 15> guitar_tunings;
extern const std::array<TunerTuning, 9> bass_tunings;

// "C", "C♯", ... for a MIDI note (any sign), and with its octave ("E2" for 40).
juce::String tuner_pitch_class(std::int32_t note);
juce::String tuner_note_name(std::int32_t note);

class TunerPanel : public juce::Component, private juce::Timer {
public:
    TunerPanel(Processor& processor, bool muted, std::function<void(bool)> on_mute, std::function<void()> on_done,
               juce::File settings);
    ~TunerPanel() override;

    void fill_tunings(juce::String const& remembered);
    void update_readout(std::optional<TunerPitch> pitch);
    // One analysis of the detector, shown only as a tuner would: a pitch once two analyses
    // in a row agree (or it agrees with the pitch shown), and no pitch once two in a row
    // found none. A window that caught the pick's attack over the last string's tail, or a
    // single odd window, does not reach the screen.
    void take_analysis(std::optional<TunerPitch> pitch);
    void apply_mute(bool muted, bool notify);
    void remember() const;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    // What the page shows, for tests and the editor.
    int matched_string() const noexcept { return matched; }
    double target_cents() const noexcept { return target; }
    float needle() const noexcept { return needle_value; }
    bool in_tune() const noexcept { return pitch_shown.has_value() && std::abs(target) < 4.0; }
    juce::String note_text() const { return note_label.getText(); }
    juce::String reading_text() const { return reading_label.getText(); }
    std::uint64_t history_count() const noexcept { return history_pushed; }
    TunerTuning const& tuning() const noexcept;
    bool is_bass() const noexcept { return instrument_box.getSelectedId() == 2; }

    juce::Label title_label, note_label, reading_label;
    juce::TextButton done_button{"Done"}, mute_button{"Mute"};
    juce::ComboBox instrument_box, tuning_box;

private:
    void changed_tuning(bool refill);

    Processor& processor;
    std::function<void(bool)> on_mute;
    juce::File settings_file;
    std::array<TunerSample, 4096> drain{};
    std::array<float, 1536> history{};
    std::uint64_t history_pushed = 0;
    float feed_rate = 0.0f;
    std::optional<TunerPitch> pitch_shown;
    int matched = -1;
    double target = 0.0;
    float needle_value = 0.0f;
    int idle_ticks = 0;
    int analysis_ticks = 0;
    std::optional<TunerPitch> last_analysis;  // the detector's previous answer, shown or not
    int empty_analyses = 0;                   // answers in a row without a pitch
};

}  // namespace orvex::plugin
