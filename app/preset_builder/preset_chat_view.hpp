#pragma once
// The transcript of one preset builder chat as a column of bubbles: the user's messages on
// the right, the service's replies on the left beside an icon tile, system notes centred.
// Keyboard scrolling, a "Copy conversation" menu, and pinned to the newest message while
// the reader stays at the bottom. Message thread only.

#include <functional>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::plugin {

class PresetChatView : public juce::Component {
public:
    struct Line {
        int kind = 0;  // 0 the user, 1 the preset builder, 2 a system note
        juce::String text;
        bool pending = false;  // added locally, not yet part of the service's chat

        bool operator==(Line const&) const = default;
    };

    PresetChatView();
    ~PresetChatView() override;

    void set(std::string conversation_id, std::vector<Line> lines);
    juce::String transcript_text(bool all) const;
    void show_copy_menu(juce::PopupMenu::Options options);
    void layout();
    void paint_lines(juce::Graphics& g);

    void paintOverChildren(juce::Graphics& g) override;
    bool keyPressed(juce::KeyPress const& key) override;
    void focusGained(FocusChangeType) override { repaint(); }
    void focusLost(FocusChangeType) override { repaint(); }
    void resized() override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    bool holds_lines() const noexcept { return !lines.empty(); }
    int scroll_position() const { return viewport.getViewPositionY(); }
    void scroll_to(int y);
    int bottom() const;

    class Page : public juce::Component {
    public:
        explicit Page(PresetChatView& view) : view(view) {}
        void paint(juce::Graphics& g) override { view.paint_lines(g); }
        void mouseDown(juce::MouseEvent const& e) override;

    private:
        PresetChatView& view;
    };

    std::function<void()> on_copy;
    std::string conversation_id;
    std::vector<Line> lines;
    std::vector<juce::Rectangle<float>> bubbles;
    std::vector<juce::TextLayout> layouts;
    juce::Viewport viewport;
    Page page{*this};
    int layout_runs = 0;  // how often the bubbles were laid out

private:
    bool at_bottom() const;
    std::vector<Line> laid_lines;  // the lines `layouts` were shaped for
    float laid_width = -1.0f;      // and their wrap width
};

}  // namespace orvex::plugin
