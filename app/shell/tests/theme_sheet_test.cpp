// A sheet of every standard control in every state the theme draws, painted from real
// components into one image and saved for people to look at.

#include <gtest/gtest.h>

#include "theme_render.hpp"

namespace orvex::plugin {
namespace {

using namespace orvex::plugin::testing;
using Theme = DesktopTheme;

struct Sheet {
    Theme theme;
    juce::Image image{juce::Image::ARGB, 1000, 760, true, juce::SoftwareImageType()};
    juce::Graphics g{image};
    std::vector<juce::Rectangle<int>> cells;

    Sheet() { g.fillAll(juce::Colour(0xff211e1fu)); }

    // Paints the component at (x, y) through the theme, in the given button state.
    void place(juce::Component& c, int x, int y, int w, int h) {
        c.setLookAndFeel(&theme);
        c.setBounds(0, 0, w, h);
        juce::Graphics::ScopedSaveState saved(g);
        g.setOrigin(x, y);
        c.paintEntireComponent(g, true);
        c.setLookAndFeel(nullptr);
        cells.push_back({x, y, w, h});
    }

    void button(juce::TextButton& b, int x, int y, int w, int h, bool highlighted, bool down) {
        b.setLookAndFeel(&theme);
        b.setBounds(0, 0, w, h);
        juce::Graphics::ScopedSaveState saved(g);
        g.setOrigin(x, y);
        theme.drawButtonBackground(g, b, b.findColour(juce::TextButton::buttonColourId), highlighted, down);
        theme.drawButtonText(g, b, highlighted, down);
        b.setLookAndFeel(nullptr);
        cells.push_back({x, y, w, h});
    }

    void caption(juce::String const& text, int x, int y) {
        g.setColour(juce::Colour(Theme::lavender_argb));
        g.setFont(Theme::font(12, false));
        g.drawText(text, x, y, 300, 16, juce::Justification::centredLeft);
    }
};

TEST(ThemeSheet, every_control_state_paints) {
    Sheet s;
    // Buttons: rows of primary, plain, glyph and segment looks; columns rest, hover, down, disabled.
    char const* const states[] = {"rest", "hover", "down", "disabled"};
    for (int i = 0; i < 4; ++i) s.caption(states[i], 20 + i * 160, 8);
    auto button_row = [&](int y, auto&& make) {
        for (int i = 0; i < 4; ++i) {
            juce::TextButton b;
            make(b);
            b.setEnabled(i != 3);
            s.button(b, 20 + i * 160, y, 148, 36, i == 1 || i == 3, i == 2);
        }
    };
    button_row(28, [](juce::TextButton& b) { b.setButtonText("Save preset"); b.getProperties().set("orvex-style", "primary"); });
    button_row(72, [&](juce::TextButton& b) { b.setButtonText("Accent colour"); b.setColour(juce::TextButton::buttonColourId, juce::Colour(Theme::accent_argb)); });
    button_row(116, [](juce::TextButton& b) { b.setButtonText("Cancel"); });
    button_row(160, [](juce::TextButton& b) { b.setButtonText("Add effect"); b.getProperties().set("orvex-glyph", "plus"); });
    button_row(204, [](juce::TextButton& b) {
        b.setButtonText("Tuner"); b.getProperties().set("orvex-glyph", "tuner"); b.setToggleState(true, juce::dontSendNotification); });
    button_row(248, [](juce::TextButton& b) { b.setButtonText("Board"); b.setToggleState(true, juce::dontSendNotification); });
    button_row(292, [](juce::TextButton& b) { b.setButtonText("Updates!"); });
    for (int i = 0; i < 4; ++i) {
        juce::TextButton b("More");
        b.getProperties().set("orvex-glyph", juce::StringArray{"more", "speaker", "grid", "power"}[i]);
        b.getProperties().set("orvex-glyph-only", i == 3);
        s.button(b, 20 + i * 48, 336, 40, 40, i == 1, false);
    }

    // Toggles.
    s.caption("toggles", 680, 8);
    for (int i = 0; i < 4; ++i) {
        juce::ToggleButton t(i < 2 ? "Check box option" : "Switch option");
        t.getProperties().set("orvex-switch", i >= 2);
        t.setToggleState(i % 2 == 1, juce::dontSendNotification);
        s.place(t, 680, 28 + i * 32, 220, 26);
    }
    juce::ToggleButton disabled("Disabled switch");
    disabled.getProperties().set("orvex-switch", true);
    disabled.setToggleState(true, juce::dontSendNotification);
    disabled.setEnabled(false);
    s.place(disabled, 680, 156, 220, 26);

    // Text fields.
    s.caption("text fields", 680, 196);
    juce::TextEditor plain_text, search, off, bare;
    plain_text.setText("Crunch rhythm", false);
    search.getProperties().set("orvex-search", true);
    search.setIndents(36, 8);
    search.setTextToShowWhenEmpty("Search effects", juce::Colour(Theme::lavender_argb));
    off.setText("Disabled", false);
    off.setEnabled(false);
    bare.getProperties().set("orvex-plain", true);
    bare.setText("Plain field", false);
    int y = 216;
    for (auto* e : {&plain_text, &search, &off, &bare}) {
        s.place(*e, 680, y, 300, 34);
        y += 42;
    }

    // Combo boxes and labels.
    juce::ComboBox combo;
    combo.addItem("48 kHz", 1);
    combo.setSelectedId(1, juce::dontSendNotification);
    s.place(combo, 680, 390, 200, 32);
    juce::Label heading("heading", "Effects"), small_heading("heading", "Small heading"), label("l", "Plain label");
    Theme::head(heading, "bolt", 0xfff67442);
    Theme::head(small_heading, "cloud", Theme::accent_argb);
    heading.setFont(Theme::font(18, true));
    heading.setColour(juce::Label::textColourId, juce::Colour(Theme::text_argb));
    small_heading.setColour(juce::Label::textColourId, juce::Colour(Theme::text_argb));
    label.setColour(juce::Label::textColourId, juce::Colour(Theme::text_argb));
    s.place(heading, 680, 432, 260, 40);
    s.place(small_heading, 680, 478, 260, 20);
    s.place(label, 680, 504, 260, 24);

    // Sliders.
    s.caption("sliders", 20, 392);
    juce::Slider compact(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox),
        full(juce::Slider::LinearHorizontal, juce::Slider::TextBoxRight),
        rotary(juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox),
        vertical(juce::Slider::LinearVertical, juce::Slider::NoTextBox);
    for (auto* sl : {&compact, &full, &rotary, &vertical}) {
        sl->setRange(0, 10, 0.1);
        sl->setValue(6.5);
    }
    full.setDoubleClickReturnValue(true, 5.0);
    s.place(compact, 20, 412, 300, 20);
    s.place(full, 20, 440, 400, 36);
    s.place(rotary, 440, 400, 90, 90);
    s.place(vertical, 560, 400, 30, 120);

    // Scroll bars, corner resizer and a menu.
    juce::ScrollBar bar(true);
    bar.setRangeLimits(0, 100);
    bar.setCurrentRange(20, 30);
    s.place(bar, 620, 400, 12, 160);
    {
        juce::Graphics::ScopedSaveState saved(s.g);
        s.g.setOrigin(20, 500);
        s.theme.drawCornerResizer(s.g, 24, 24, false, false);
        s.g.setOrigin(40, 0);
        s.theme.drawCornerResizer(s.g, 24, 24, true, true);
    }
    {
        juce::Graphics::ScopedSaveState saved(s.g);
        s.g.setOrigin(140, 520);
        s.theme.drawPopupMenuBackground(s.g, 240, 220);
        struct Item {
            char const* text;
            bool separator, active, highlighted, ticked, sub;
            char const* shortcut;
        } const items[] = {
            {"Rename board", false, true, true, false, false, "F2"},
            {"Duplicate", false, true, false, true, false, ""},
            {"Move to", false, true, false, false, true, ""},
            {"", true, true, false, false, false, ""},
            {"Export preset", false, true, false, false, false, "Ctrl+E"},
            {"Share (signed out)", false, false, true, false, false, ""},
            {"Delete", false, true, false, false, false, "Del"},
        };
        int iy = 5;
        for (auto const& item : items) {
            int const h = item.separator ? 9 : 30;
            s.theme.drawPopupMenuItem(s.g, {5, iy, 230, h}, item.separator, item.active, item.highlighted,
                                      item.ticked, item.sub, item.text, item.shortcut, nullptr, nullptr);
            iy += h;
        }
    }
    {
        juce::Graphics::ScopedSaveState saved(s.g);
        Theme::draw_empty(s.g, {400, 600, 560, 140}, "No presets yet", "Save a board, or download presets, and they appear here.");
        Theme::draw_card(s.g, {400, 560, 160, 30}, false, 10);
        Theme::draw_card(s.g, {570, 560, 160, 30}, true, 10);
        Theme::draw_row(s.g, {740, 560, 110, 30}, false, 10);
        Theme::draw_row(s.g, {860, 560, 110, 30}, true, 10);
        Theme::draw_chip(s.g, "Reverb", {440, 720}, Theme::category_colour("Reverb"), 12);
        Theme::draw_chip(s.g, "Amps & Cabs", {520, 720}, Theme::category_colour("Amps & Cabs"), 12);
        Theme::draw_icon_tile(s.g, {900, 700, 40, 40}, "amp", Theme::category_colour("Amps & Cabs"), true);
    }
    save_sheet(s.image, "controls");

    for (auto const& cell : s.cells) {
        // Every control left its mark on the sheet's background.
        bool painted = false;
        for (int py = cell.getY(); py < cell.getBottom() && !painted; ++py)
            for (int px = cell.getX(); px < cell.getRight() && !painted; ++px)
                painted = s.image.getPixelAt(px, py) != juce::Colour(0xff211e1fu);
        EXPECT_TRUE(painted) << cell.toString();
    }
}

}  // namespace
}  // namespace orvex::plugin
