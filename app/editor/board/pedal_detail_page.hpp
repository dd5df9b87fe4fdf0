#pragma once
// The pedal detail page: the selected pedal's artwork with transparent touch controls on
// top, precision sliders and switch boxes for exact values, a bypass toggle for artwork
// without a footswitch, the model choice for model slots and MIDI learn for every control.
// Every control is attached to the slot's host parameters; the page never edits the board.
// Message thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "app/backend/artwork_cache.hpp"
#include "app/editor/board/pedal_canvas.hpp"
#include "app/plugin/midi_hub.hpp"

namespace orvex::plugin {

class Processor;

// A typed knob value as a normalised position: the number (optionally followed by the
// suffix) mapped from minimum..maximum to 0..1 and clamped; fallback for anything else.
double parse_normalized_knob_text(juce::String const& text, double minimum, double maximum, juce::String const& suffix,
                                  double fallback);

class PedalDetailPanel : public juce::Component, public juce::Timer {
public:
    // A slider with stepped values; step 0 is continuous.
    class SteppedKnob : public juce::Slider {
    public:
        bool keyPressed(juce::KeyPress const& key) override;
        double snapValue(double attempted, DragMode mode) override;
        // Ends a pointer drag in progress so that its host gesture is closed.
        void finish_pointer_drag();
        double step = 0.0;
    };

    // A knob on the artwork: draws only a focus ring, the canvas draws the face.
    class TouchKnob : public SteppedKnob {
    public:
        ~TouchKnob() override;
        void mouseEnter(juce::MouseEvent const& e) override;
        void mouseExit(juce::MouseEvent const& e) override;
        void mouseDown(juce::MouseEvent const& e) override;
        void mouseDrag(juce::MouseEvent const& e) override;
        void mouseUp(juce::MouseEvent const& e) override;
        void paint(juce::Graphics& g) override;
        bool keyPressed(juce::KeyPress const& key) override;
        void focusGained(FocusChangeType cause) override;
        void focusLost(FocusChangeType cause) override;
        void valueChanged() override;
        std::function<void()> on_visual_change;
        std::function<bool()> on_context_request;
        bool context_consumed = false;
    };

    // A switch or the footswitch on the artwork: draws only a focus ring.
    class TouchButton : public juce::TextButton {
    public:
        ~TouchButton() override;
        void mouseDown(juce::MouseEvent const& e) override;
        void mouseDrag(juce::MouseEvent const& e) override;
        void mouseUp(juce::MouseEvent const& e) override;
        bool keyPressed(juce::KeyPress const& key) override;
        void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
        std::function<bool()> on_context_request;
        bool context_consumed = false;
    };

    // How a context menu is shown; tests replace it to pick an item.
    using MenuPresenter = std::function<void(juce::PopupMenu, juce::PopupMenu::Options, std::function<void(int)>)>;

    PedalDetailPanel();
    ~PedalDetailPanel() override;
    void visibilityChanged() override;
    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    void clear(juce::String const& title);
    void bind(Processor& processor, std::uint32_t slot, std::shared_ptr<backend::PreparedArtwork const> artwork);

    // ---- MIDI learn ------------------------------------------------------------------------
    void set_midi(std::shared_ptr<midi::Hub> hub);
    bool midi_menu(midi::Target target, int index, juce::Component& control);
    midi::Assignment midi_control(midi::Target target, int index) const;
    void learn(midi::Assignment assignment, juce::String const& label);
    void paint_midi(juce::Graphics& g);
    void stop_listening();

    std::function<void()> on_back;
    std::function<void()> on_choose_model;
    std::function<void()> on_midi_settings;
    MenuPresenter present_menu;

    // ---- read by the editor and by tests ---------------------------------------------------
    bool bound() const noexcept { return processor != nullptr; }
    std::shared_ptr<midi::Hub> const& hub() const noexcept { return midi_hub; }
    std::string const& midi_effect_key() const noexcept { return effect_key; }
    juce::String const& learning_prompt() const noexcept { return learn_prompt; }
    juce::Rectangle<int> learning_banner() const noexcept { return learn_banner; }
    PedalCanvas& pedal_canvas() noexcept { return canvas; }
    TouchKnob& touch_knob(int i) { return touch_knobs.at(static_cast<std::size_t>(i)); }
    TouchButton& touch_switch(int j) { return touch_switches.at(static_cast<std::size_t>(j)); }
    TouchButton& footswitch() noexcept { return touch_bypass; }
    SteppedKnob& precision_slider(int i) { return precision_sliders.at(static_cast<std::size_t>(i)); }
    juce::ComboBox& switch_box(int j) { return switch_boxes.at(static_cast<std::size_t>(j)); }
    juce::Label& knob_label(int i) { return knob_labels.at(static_cast<std::size_t>(i)); }
    juce::Component& precision_area() noexcept { return precision_content; }
    juce::Viewport& precision_viewport() noexcept { return precision_view; }
    juce::TextButton& precision_toggle() noexcept { return precision_button; }
    juce::ToggleButton& bypass_button() noexcept { return bypass_toggle; }
    juce::TextButton& listening_button() noexcept { return stop_listening_button; }
    juce::Label& title() noexcept { return title_label; }
    void set_model_choice_available(bool available) { model_choice_available = available; }
    bool model_choice() const noexcept { return model_choice_available; }
    // The text a precision slider shows for a normalised value.
    juce::String knob_text(int i, double value) const;
    // Cycles touch switch j as a click does.
    void click_switch(int j);

private:
    struct KnobFormat {
        double minimum = 0.0;
        double maximum = 1.0;
        juce::String suffix{" raw"};
        int decimals = 2;
    };
    bool drawable() const;
    void release_attachments();
    void finish_drags();
    void end_learning();

    Processor* processor = nullptr;
    juce::StringArray parameter_ids;
    std::shared_ptr<backend::PreparedArtwork const> artwork;
    std::shared_ptr<midi::Hub> midi_hub;
    std::string effect_key;
    juce::String learn_prompt;
    std::uintptr_t seen_midi_revision = 0;
    std::uint64_t generation = 0;
    juce::Rectangle<int> learn_banner;
    juce::TextButton stop_listening_button{"Stop listening"};
    std::uint32_t slot = 0;
    std::uint16_t knob_mask = 0;
    bool uses_effect_defaults = false;
    juce::Label title_label;
    juce::TextButton back_button{"Back"};
    juce::ToggleButton bypass_toggle{"Bypass pedal"};
    PedalCanvas canvas;
    juce::Viewport precision_view;
    juce::Component precision_content;
    std::array<TouchKnob, 10> touch_knobs;
    std::array<SteppedKnob, 10> precision_sliders;
    std::array<juce::Label, 10> knob_labels;
    std::array<TouchButton, 5> touch_switches;
    std::array<juce::ComboBox, 5> switch_boxes;
    std::array<juce::Label, 5> switch_labels;
    TouchButton touch_bypass;
    bool precision_open = false;
    bool model_choice_available = false;
    juce::TextButton precision_button{"Precision controls"};
    juce::TextButton choose_model_button{"Choose a downloaded model"};
    std::array<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>, 10> touch_knob_attachments,
        precision_attachments;
    std::array<std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment>, 5> switch_attachments;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> bypass_toggle_attachment,
        touch_bypass_attachment;
    std::array<KnobFormat, 10> formats{};
};

}  // namespace orvex::plugin
