#pragma once
// The common body of a page whose content is not wired yet: a titled card that says, in
// the theme's empty-state style, what the page will hold, with an optional "Back" button.
// Pages fill themselves in place later; their callback members already exist.

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::plugin {

class EmptyStatePanel : public juce::Component {
public:
    EmptyStatePanel(juce::String component_id, juce::String title, juce::String detail, bool with_back);

    void paint(juce::Graphics& g) override;
    void resized() override;

    juce::String const& empty_title() const noexcept { return title; }
    juce::String const& empty_detail() const noexcept { return detail; }
    void set_empty_state(juce::String new_title, juce::String new_detail);
    juce::TextButton& back_button() noexcept { return back; }

    std::function<void()> on_back;

protected:
    // The area below the panel's own header row, for subclasses that add controls.
    juce::Rectangle<int> body() const;

private:
    juce::String title;
    juce::String detail;
    juce::TextButton back{"Back"};
    bool has_back = false;
};

}  // namespace orvex::plugin
