#include "app/editor/empty_state_panel.hpp"

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

EmptyStatePanel::EmptyStatePanel(juce::String component_id, juce::String t, juce::String d, bool with_back)
    : title(std::move(t)), detail(std::move(d)), has_back(with_back) {
    setComponentID(component_id);
    setTitle(title);
    setWantsKeyboardFocus(false);
    if (has_back) {
        back.setComponentID(component_id + "-back");
        back.getProperties().set("orvex-glyph", "left");
        back.onClick = [this] {
            if (on_back) on_back();
        };
        addAndMakeVisible(back);
    }
}

void EmptyStatePanel::set_empty_state(juce::String t, juce::String d) {
    if (t == title && d == detail) return;
    title = std::move(t);
    detail = std::move(d);
    setTitle(title);
    repaint();
}

juce::Rectangle<int> EmptyStatePanel::body() const { return getLocalBounds().withTrimmedTop(has_back ? 48 : 0); }

void EmptyStatePanel::resized() {
    if (has_back) back.setBounds(18, 6, 86, 34);
}

void EmptyStatePanel::paint(juce::Graphics& g) {
    auto area = body().reduced(12, 8);
    if (area.isEmpty()) return;
    DesktopTheme::draw_card(g, area.toFloat(), false, 18.0f);
    DesktopTheme::draw_empty(g, area.reduced(16), title, detail);
}

}  // namespace orvex::plugin
