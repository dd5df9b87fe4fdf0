#pragma once
// The application's look and feel: a dark palette, the embedded Outfit typefaces and
// restyled standard controls, together with the static drawing operations every panel
// calls from its own paint code. Each top-level owner (the application content, the
// editor, a stand-alone window) creates one instance and installs it on itself.

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace orvex::plugin {

class DesktopTheme : public juce::LookAndFeel_V4 {
public:
    // Colours shared by the painters (ARGB).
    static constexpr juce::uint32 text_argb = 0xfff5f5f5;
    static constexpr juce::uint32 lavender_argb = 0xffa9a3cc;
    static constexpr juce::uint32 accent_argb = 0xff6976f5;
    static constexpr juce::uint32 blue_argb = 0xff308ef2;
    static constexpr juce::uint32 violet_argb = 0xffcc4bfa;
    static constexpr juce::uint32 hairline_argb = 0x14ffffff;
    static constexpr juce::uint32 muted_argb = 0xff7f7c7e;
    static constexpr juce::uint32 surface_argb = 0xff292526;
    static constexpr juce::uint32 raised_segment_argb = 0xff3d393b;
    static constexpr juce::uint32 badge_argb = 0xffffbd79;

    DesktopTheme();
    ~DesktopTheme() override;

    // ---- static drawing operations ------------------------------------------------
    static juce::Font font(float size, bool bold);
    static void draw_soft_shadow(juce::Graphics& g, juce::Rectangle<float> area, float corner_radius,
                                 float spread, float opacity, juce::Colour colour);
    // The named 24-unit line icon; an empty path for an unknown name.
    static juce::Path glyph(juce::String const& name);
    // Draws the glyph in the current colour of g, in the square centred in area.
    static void draw_glyph(juce::Graphics& g, juce::String const& name, juce::Rectangle<float> area,
                           float thickness);
    static void draw_icon_tile(juce::Graphics& g, juce::Rectangle<float> area, juce::String const& glyph,
                               juce::Colour colour, bool raised);
    // Marks a label as a section heading drawn as an icon tile followed by its text.
    static void head(juce::Label& label, char const* glyph, juce::uint32 tint);
    static juce::Colour category_colour(juce::String const& category);
    static void draw_card(juce::Graphics& g, juce::Rectangle<float> area, bool selected, float corner_radius);
    static void draw_row(juce::Graphics& g, juce::Rectangle<float> area, bool selected, float corner_radius);
    static juce::Rectangle<float> draw_chip(juce::Graphics& g, juce::String const& text,
                                            juce::Point<float> centre, juce::Colour colour, float font_size);
    static void draw_empty(juce::Graphics& g, juce::Rectangle<int> area, juce::String const& title,
                           juce::String const& detail);
    static void draw_tone3000_logo(juce::Graphics& g, juce::Rectangle<float> area,
                                   juce::RectanglePlacement placement);
    static void draw_tone3000_mark(juce::Graphics& g, juce::Rectangle<float> area);
    static void draw_orvex_mark(juce::Graphics& g, juce::Rectangle<float> area, float opacity);
    static void draw_orvex_wordmark(juce::Graphics& g, juce::Rectangle<float> area,
                                    juce::RectanglePlacement placement);

    // ---- miniature boards -----------------------------------------------------------
    struct MiniPedal {
        juce::Image image;      // the pedal's artwork, drawn when valid
        juce::Colour colour;    // body colour of a drawn pedal
        juce::String name;      // printed on a drawn pedal when it is large enough
        bool bypassed = false;  // drawn at 38 % opacity
    };
    static void draw_mini_board(juce::Graphics& g, juce::Rectangle<float> area,
                                std::vector<MiniPedal> const& pedals, bool centred);
    static void draw_pedal(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour,
                           juce::String const& label);

    // True when the component's "orvex-style" property is exactly "primary".
    static bool is_primary(juce::Component const& component);

    // ---- look-and-feel overrides ----------------------------------------------------
    void drawScrollbar(juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height, bool isVertical,
                       int thumbStart, int thumbSize, bool isMouseOver, bool isMouseDown) override;
    juce::Typeface::Ptr getTypefaceForFont(juce::Font const&) override;
    void drawButtonBackground(juce::Graphics&, juce::Button&, juce::Colour const& backgroundColour,
                              bool highlighted, bool down) override;
    juce::Font getTextButtonFont(juce::TextButton&, int buttonHeight) override;
    void drawButtonText(juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
    void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;
    void fillTextEditorBackground(juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawTextEditorOutline(juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawPopupMenuBackground(juce::Graphics&, int width, int height) override;
    void drawPopupMenuItem(juce::Graphics&, juce::Rectangle<int> const& area, bool isSeparator, bool isActive,
                           bool isHighlighted, bool isTicked, bool hasSubMenu, juce::String const& text,
                           juce::String const& shortcutKeyText, juce::Drawable const* icon,
                           juce::Colour const* textColour) override;
    void drawPopupMenuBackgroundWithOptions(juce::Graphics&, int width, int height,
                                            juce::PopupMenu::Options const&) override;
    juce::Font getPopupMenuFont() override;
    int getPopupMenuBorderSize() override;
    void drawComboBox(juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont(juce::ComboBox&) override;
    void drawLabel(juce::Graphics&, juce::Label&) override;
    void drawLinearSlider(juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                          float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                          juce::Slider&) override;
    void drawRotarySlider(juce::Graphics&, int x, int y, int width, int height, float sliderPosProportional,
                          float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;
    juce::Label* createSliderTextBox(juce::Slider&) override;
    void drawCornerResizer(juce::Graphics&, int w, int h, bool isMouseOver, bool isMouseDragging) override;
    // Alert boxes take this look (they are windows of their own, with no parent to take it from).
    juce::AlertWindow* createAlertWindow(juce::String const& title, juce::String const& message,
                                         juce::String const& button1, juce::String const& button2,
                                         juce::String const& button3, juce::MessageBoxIconType icon, int buttons,
                                         juce::Component* associated) override;
    void drawAlertBox(juce::Graphics&, juce::AlertWindow&, juce::Rectangle<int> const& text_area,
                      juce::TextLayout&) override;
    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;
    juce::Rectangle<int> getTooltipBounds(juce::String const& tip, juce::Point<int> position,
                                          juce::Rectangle<int> parent_area) override;
    void drawTooltip(juce::Graphics&, juce::String const& text, int width, int height) override;
    // A text caret that blinks only while its field has the keyboard focus (JUCE's own keeps
    // its blink timer running for every field that ever placed its caret).
    juce::CaretComponent* createCaretComponent(juce::Component* key_focus_owner) override;
};

}  // namespace orvex::plugin
