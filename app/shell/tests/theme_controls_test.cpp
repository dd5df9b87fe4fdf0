// The theme's standard controls: buttons, toggles, text fields, menus, combo boxes,
// labels, sliders, scroll bars and the corner resizer, drawn into images.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "theme_render.hpp"

namespace orvex::plugin {
namespace {

using namespace orvex::plugin::testing;
using Theme = DesktopTheme;

juce::Colour const accent(Theme::accent_argb);

struct ThemeControls : ::testing::Test {
    Theme theme;
};

// The button's background and text as the theme draws them in the given state.
juce::Image draw_button(Theme& theme, juce::TextButton& b, bool highlighted, bool down,
                        juce::Colour background = black) {
    return render(b.getWidth(), b.getHeight(), [&](juce::Graphics& g) {
        theme.drawButtonBackground(g, b, b.findColour(juce::TextButton::buttonColourId), highlighted, down);
        theme.drawButtonText(g, b, highlighted, down);
    }, background);
}

// The first column, from the left, where two images of the same size differ.
int first_differing_column(juce::Image const& a, juce::Image const& b) {
    for (int x = 0; x < a.getWidth(); ++x)
        for (int y = 0; y < a.getHeight(); ++y)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y)) return x;
    return -1;
}

TEST_F(ThemeControls, palette_and_fixed_fonts) {
    struct Case {
        int id;
        juce::uint32 argb;
    } const cases[] = {
        {juce::TextEditor::backgroundColourId, 0xff292526}, {juce::TextEditor::focusedOutlineColourId, 0xff6976f5},
        {juce::TextEditor::highlightColourId, accent.withAlpha(0.4f).getARGB()},
        {juce::TextButton::buttonColourId, 0xff333132},     {juce::TextButton::textColourOnId, 0xffffffff},
        {juce::ToggleButton::tickDisabledColourId, 0xff7f7c7e}, {juce::ComboBox::arrowColourId, 0xffa9a3cc},
        {juce::Slider::backgroundColourId, 0xff1c191a},     {juce::Slider::thumbColourId, 0xff308ef2},
        {juce::Slider::textBoxOutlineColourId, 0x00000000}, {juce::PopupMenu::backgroundColourId, 0xf62a2627},
        {juce::PopupMenu::highlightedBackgroundColourId, accent.withAlpha(0.28f).getARGB()},
        {juce::ScrollBar::thumbColourId, juce::Colour(0xffa9a3ccu).withAlpha(0.32f).getARGB()},
        {juce::TooltipWindow::outlineColourId, 0x26ffffff},
    };
    for (auto const& c : cases) EXPECT_EQ(theme.findColour(c.id).getARGB(), c.argb) << std::hex << c.id;

    juce::TextButton button;
    EXPECT_FLOAT_EQ(theme.getTextButtonFont(button, 20).getHeight(), 13.0f);
    EXPECT_FLOAT_EQ(theme.getTextButtonFont(button, 36).getHeight(), 0.39f * 36);
    EXPECT_FLOAT_EQ(theme.getTextButtonFont(button, 60).getHeight(), 15.0f);
    EXPECT_TRUE(theme.getTextButtonFont(button, 30).isBold());
    EXPECT_FLOAT_EQ(theme.getPopupMenuFont().getHeight(), 15.0f);
    juce::ComboBox box;
    EXPECT_FLOAT_EQ(theme.getComboBoxFont(box).getHeight(), 14.0f);
    EXPECT_EQ(theme.getPopupMenuBorderSize(), 5);

    EXPECT_FALSE(Theme::is_primary(button));
    button.getProperties().set("orvex-style", "Primary");
    EXPECT_FALSE(Theme::is_primary(button));
    button.getProperties().set("orvex-style", "primary");
    EXPECT_TRUE(Theme::is_primary(button));
}

TEST_F(ThemeControls, primary_buttons_inset_by_how_they_are_marked) {
    // The fill starts 0.5 + inset pixels in: inset 1 (accent colour), 3 (marked), 2 (marked, hovered).
    juce::TextButton by_colour("Save"), marked("Save");
    for (auto* b : {&by_colour, &marked}) b->setBounds(0, 0, 140, 36);
    by_colour.setColour(juce::TextButton::buttonColourId, accent);
    marked.getProperties().set("orvex-style", "primary");

    auto blue_at = [](juce::Image const& image, int x) { return image.getPixelAt(x, 18).getBlue(); };
    auto const colour_only = draw_button(theme, by_colour, false, false);
    auto const colour_hover = draw_button(theme, by_colour, true, false);
    EXPECT_GT(blue_at(colour_only, 2), 200);
    EXPECT_GT(blue_at(colour_hover, 2), 200);  // no growth on hover
    auto const rest = draw_button(theme, marked, false, false);
    EXPECT_LT(blue_at(rest, 2), 20);
    EXPECT_GT(blue_at(rest, 4), 200);
    auto const hover = draw_button(theme, marked, true, false);
    EXPECT_GT(blue_at(hover, 3), 200);
    EXPECT_GT(blue_at(hover, 2), blue_at(rest, 2) + 40);

    // The gradient runs blue to violet; toggling does not change the primary look.
    auto const left = rest.getPixelAt(8, 18), right = rest.getPixelAt(131, 18);
    EXPECT_GT(right.getRed(), left.getRed() + 60);
    marked.setToggleState(true, juce::dontSendNotification);
    EXPECT_TRUE(same_pixels(draw_button(theme, marked, false, false), rest));

    // Disabled: the accent at alpha 0.2 and no shadow, even when hovered.
    marked.setEnabled(false);
    auto const disabled = draw_button(theme, marked, true, false);
    EXPECT_TRUE(pixel_is(disabled, 20, 28, over(black, accent.withAlpha(0.2f)), 3));
    EXPECT_TRUE(pixel_is(disabled, 1, 18, black, 0));
}

TEST_F(ThemeControls, plain_buttons_fill_by_state) {
    juce::TextButton b;  // no text: only the background shows
    b.setBounds(0, 0, 120, 36);
    auto centre = [&](bool highlighted, bool down) { return draw_button(theme, b, highlighted, down).getPixelAt(60, 30); };
    EXPECT_TRUE(near(centre(false, false), over(black, white.withAlpha(0.065f))));
    EXPECT_TRUE(near(centre(true, false), over(black, white.withAlpha(0.11f))));
    EXPECT_TRUE(near(centre(false, true), over(black, white.withAlpha(0.15f))));
    b.setEnabled(false);
    EXPECT_TRUE(near(centre(true, false), over(black, white.withAlpha(0.11f * 0.55f))));
    b.setEnabled(true);

    b.setToggleState(true, juce::dontSendNotification);
    // A selected segment: the raised grey, lit slightly at the top.
    auto const segment = draw_button(theme, b, false, false);
    auto const sheen = white.withAlpha(0.09f * (1.0f - 30.0f / 35.0f));
    EXPECT_TRUE(pixel_is(segment, 60, 30, over(juce::Colour(Theme::raised_segment_argb), sheen), 2));
    EXPECT_GT(segment.getPixelAt(60, 4).getBrightness(), segment.getPixelAt(60, 32).getBrightness());
    // A glyph button that is on: the accent at alpha 0.24.
    b.getProperties().set("orvex-glyph", "star");
    EXPECT_TRUE(pixel_is(draw_button(theme, b, false, false), 10, 18, over(black, accent.withAlpha(0.24f)), 3));
}

TEST_F(ThemeControls, glyph_buttons_show_text_only_when_wide_enough) {
    juce::TextButton b("Add");
    b.getProperties().set("orvex-glyph", "plus");
    auto text_only = [&](int w, int h) {
        b.setBounds(0, 0, w, h);
        return render(w, h, [&](juce::Graphics& g) { theme.drawButtonText(g, b, false, false); });
    };
    // 40 high: the glyph is 20.8 pixels, centred; 75 < 1.9 * 40, so no text.
    auto const narrow = text_only(75, 40);
    EXPECT_TRUE(clear_outside(narrow, {27, 9, 22, 22}));
    EXPECT_TRUE(drawn_inside(narrow, {27, 9, 22, 22}));
    // Muted lavender while off and not hovered.
    auto const ink = narrow.getPixelAt(37, 20);
    EXPECT_TRUE(near(ink.withAlpha(1.0f), juce::Colour(Theme::lavender_argb), 12));
    auto const wide = text_only(200, 40);
    auto const wide_ink = ink_bounds(wide);
    EXPECT_GT(wide_ink.getWidth(), 40);
    EXPECT_NEAR(wide_ink.getCentreX(), 100, 3);
    b.getProperties().set("orvex-glyph-only", true);
    EXPECT_LT(ink_bounds(text_only(200, 40)).getWidth(), 22);
}

TEST_F(ThemeControls, a_trailing_bang_becomes_a_badge) {
    juce::TextButton with_badge("Updates!"), plain("Updates"), bang_alone("!");
    for (auto* b : {&with_badge, &plain, &bang_alone}) b->setBounds(0, 0, 140, 36);
    auto text = [&](juce::TextButton& b) {
        return render(140, 36, [&](juce::Graphics& g) { theme.drawButtonText(g, b, false, false); });
    };
    auto const badge = text(with_badge);
    EXPECT_TRUE(pixel_is(badge, 132, 7, juce::Colour(Theme::badge_argb), 2));
    // The label is the word alone: away from the badge both draw the same.
    auto const word = text(plain);
    for (int y = 12; y < 36; ++y)
        for (int x = 0; x < 140; ++x) ASSERT_EQ(badge.getPixelAt(x, y), word.getPixelAt(x, y)) << x << "," << y;
    EXPECT_TRUE(clear_outside(text(bang_alone), {129, 4, 7, 7}));
}

TEST_F(ThemeControls, toggles_as_switches_and_check_boxes) {
    juce::ToggleButton toggle("Monitor input");
    toggle.setBounds(0, 0, 220, 24);
    auto paint = [&](juce::ToggleButton& t) {
        return render(t.getWidth(), t.getHeight(), [&](juce::Graphics& g) { theme.drawToggleButton(g, t, false, false); });
    };
    juce::ToggleButton blank;
    blank.setBounds(0, 0, 220, 24);

    // Check box at y = (24 - 18) / 2 = 3; its text starts at x = 31.
    auto const box = paint(toggle);
    EXPECT_TRUE(drawn_inside(box, {13, 3, 1, 1}));
    EXPECT_FALSE(drawn_inside(box, {13, 2, 1, 1}));
    EXPECT_GE(first_differing_column(box, paint(blank)), 31);

    toggle.getProperties().set("orvex-switch", true);
    blank.getProperties().set("orvex-switch", true);
    // Switch track at y = 2; its text starts at x = 49.
    auto const off = paint(toggle);
    EXPECT_TRUE(drawn_inside(off, {30, 2, 1, 1}));
    EXPECT_FALSE(drawn_inside(off, {30, 1, 1, 1}));
    EXPECT_GE(first_differing_column(off, paint(blank)), 49);
    EXPECT_TRUE(pixel_is(off, 14, 12, white, 2));  // the knob at the left
    toggle.setToggleState(true, juce::dontSendNotification);
    auto const on = paint(toggle);
    EXPECT_TRUE(pixel_is(on, 30, 12, white, 2));  // the knob at the right
    auto const track = on.getPixelAt(10, 12);
    EXPECT_GT(track.getBlue(), 180);
}

TEST_F(ThemeControls, text_fields_plain_search_and_disabled) {
    juce::TextEditor editor;
    editor.setLookAndFeel(&theme);
    editor.setBounds(0, 0, 200, 32);
    auto const field = snapshot(editor);
    auto const fill = juce::Colours::transparentBlack.overlaidWith(black.withAlpha(0.26f));
    EXPECT_TRUE(pixel_is(field, 100, 16, fill, 2));
    // Unfocused outline: 1 pixel of white at alpha 0.1 on the top row only.
    EXPECT_TRUE(pixel_is(field, 100, 0, fill.overlaidWith(white.withAlpha(0.1f)), 3));
    EXPECT_TRUE(pixel_is(field, 100, 1, fill, 2));

    editor.setEnabled(false);
    EXPECT_TRUE(pixel_is(snapshot(editor), 100, 16, juce::Colours::transparentBlack.overlaidWith(black.withAlpha(0.14f)), 2));
    editor.setEnabled(true);

    editor.getProperties().set("orvex-search", true);
    auto const search = snapshot(editor);
    EXPECT_FALSE(same_pixels(search, field));
    EXPECT_EQ(first_differing_column(search, field), 11 + (int) (5.5f * 16 / 24));
    editor.getProperties().set("orvex-plain", true);
    EXPECT_FALSE(drawn_inside(snapshot(editor), {0, 0, 200, 32}));
    editor.setLookAndFeel(nullptr);
}

TEST_F(ThemeControls, menu_items_separators_highlights_and_narrow_slots) {
    auto item = [&](int w, int h, bool separator, bool active, bool highlighted, bool ticked, bool sub,
                    juce::String const& text, juce::String const& shortcut = {}) {
        return render(w, h, [&](juce::Graphics& g) {
            theme.drawPopupMenuItem(g, {0, 0, w, h}, separator, active, highlighted, ticked, sub, text, shortcut,
                                    nullptr, nullptr);
        });
    };
    auto const separator = item(200, 9, true, true, false, false, false, {});
    EXPECT_TRUE(clear_outside(separator, {10, 4, 180, 1}));
    EXPECT_NEAR(separator.getPixelAt(100, 4).getFloatAlpha(), 0.09f, 0.01f);

    auto const lit = item(200, 30, false, true, true, false, false, "Rename");
    EXPECT_TRUE(pixel_is(lit, 6, 15, juce::Colours::transparentBlack.overlaidWith(accent.withAlpha(0.34f)), 3));
    EXPECT_FALSE(drawn_inside(item(200, 30, false, false, true, false, false, "Rename"), {4, 1, 8, 28}));

    // 40 wide, ticked, with a sub-menu: the tick takes the whole 12-pixel text box, the
    // arrow's slot is empty, and the text gets no room at all.
    auto const narrow = item(40, 30, false, true, false, true, true, "A long item name");
    EXPECT_TRUE(same_pixels(narrow, item(40, 30, false, true, false, true, true, {})));
    EXPECT_TRUE(drawn_inside(narrow, {14, 9, 12, 13}));

    // A shortcut is right-aligned in lavender.
    auto const shortcut = item(240, 30, false, true, false, false, false, {}, "Ctrl+S");
    auto const ink = ink_bounds(shortcut);
    EXPECT_NEAR(ink.getRight(), 240 - 14, 2);
    auto const menu = render(180, 120, [&](juce::Graphics& g) { theme.drawPopupMenuBackground(g, 180, 120); });
    EXPECT_FALSE(drawn_inside(menu, {0, 0, 1, 1}));
    EXPECT_TRUE(pixel_is(menu, 90, 60, juce::Colour(0xf62a2627u), 2));
}

// A tip is set in the theme's face (JUCE's own look measures and draws it in another), on the
// theme's tooltip colours, beside the pointer and inside the parent.
TEST_F(ThemeControls, tooltips_take_the_theme_face_and_colours) {
    juce::String const tip = "Edit Plexi Lead. Option and the arrow keys move this pedal.";
    juce::Rectangle<int> const parent(0, 0, 800, 600);
    auto const bounds = theme.getTooltipBounds(tip, {100, 100}, parent);
    juce::LookAndFeel_V4 plain;
    EXPECT_NE(bounds.getWidth(), plain.getTooltipBounds(tip, {100, 100}, parent).getWidth()) << "measured in the theme face";
    EXPECT_EQ(bounds.getPosition(), juce::Point<int>(124, 106));
    EXPECT_TRUE(parent.contains(theme.getTooltipBounds(tip, {790, 590}, parent)));
    auto const drawn = render(bounds.getWidth(), bounds.getHeight(), [&](juce::Graphics& g) {
        theme.drawTooltip(g, tip, bounds.getWidth(), bounds.getHeight());
    });
    EXPECT_TRUE(pixel_is(drawn, 4, bounds.getHeight() / 2, juce::Colour(0xff333132u)));
    juce::File const shot = juce::File::getCurrentWorkingDirectory().getChildFile("theme-tooltip.png");
    juce::FileOutputStream out(shot);
    out.setPosition(0);
    out.truncate();
    EXPECT_TRUE(juce::PNGImageFormat().writeImageToStream(drawn, out));
}

// JUCE's own file chooser dialog, shown inside a themed component, takes the card look: its
// window, path and name boxes and file list in the theme's colours, not JUCE's defaults.
// The colour most pixels of an area have (text and outlines are a minority in a field).
juce::Colour dominant_colour(juce::Image const& image, juce::Rectangle<int> area) {
    std::map<juce::uint32, int> counts;
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x) ++counts[image.getPixelAt(x, y).getARGB()];
    auto const best = std::max_element(counts.begin(), counts.end(), [](auto const& a, auto const& b) { return a.second < b.second; });
    return best == counts.end() ? juce::Colour() : juce::Colour(best->first);
}

// JUCE's own file chooser dialog, shown inside a themed component, takes the card look: its
// window, path box and file list in the theme's colours, not JUCE's defaults. (An empty
// folder of its own, so that what is listed and the path's length do not matter.)
TEST_F(ThemeControls, the_file_chooser_dialog_takes_the_card_look) {
    auto const folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getNonexistentChildFile("orvex-theme-chooser", "", false);
    ASSERT_TRUE(folder.createDirectory());
    juce::Component parent;
    parent.setLookAndFeel(&theme);
    parent.setSize(700, 520);
    juce::FileBrowserComponent browser(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                                       folder, nullptr, nullptr);
    // The background the editor gives the box JUCE's chooser makes (whose own pick comes from
    // outside the editor): the theme's window colour.
    juce::FileChooserDialogBox box("Open preset", {}, browser, false,
                                   theme.findColour(juce::ResizableWindow::backgroundColourId), &parent);
    parent.addAndMakeVisible(box);
    box.setBounds(parent.getLocalBounds());
    auto const image = snapshot(parent);
    save_sheet(image, "file-chooser");
    juce::Colour const card(0xff272324u), well(0xff1c191au);
    juce::Colour const field = over(card, black.withAlpha(0.26f));  // the theme's combo field on the card
    // The window: the band above the browser (the title's letters are a minority there).
    auto const browser_area = parent.getLocalArea(&browser, browser.getLocalBounds());
    EXPECT_TRUE(near(dominant_colour(image, image.getBounds().withBottom(browser_area.getY())), card)) << "the window";
    for (auto* child : browser.getChildren()) {
        auto const area = parent.getLocalArea(&browser, child->getBounds()).reduced(3);
        if (dynamic_cast<juce::ComboBox*>(child) != nullptr) {
            EXPECT_TRUE(near(dominant_colour(image, area), field)) << "the path box";
        }
        if (dynamic_cast<juce::ListBox*>(child) != nullptr) {
            EXPECT_TRUE(near(dominant_colour(image, area), well)) << "the file list";
        }
    }
    parent.removeChildComponent(&box);
    parent.setLookAndFeel(nullptr);
    folder.deleteRecursively();
}

TEST_F(ThemeControls, combo_box_field_and_chevron) {
    juce::ComboBox box;
    box.setLookAndFeel(&theme);
    box.setBounds(0, 0, 160, 32);
    auto paint = [&](bool down) {
        return render(160, 32, [&](juce::Graphics& g) { theme.drawComboBox(g, 160, 32, down, 0, 0, 0, 0, box); });
    };
    auto const up = paint(false);
    auto const clear = juce::Colours::transparentBlack;
    EXPECT_TRUE(pixel_is(up, 60, 16, clear.overlaidWith(black.withAlpha(0.26f)), 2));
    EXPECT_TRUE(pixel_is(paint(true), 60, 16, clear.overlaidWith(black.withAlpha(0.34f)), 2));
    // The chevron's point at (width - 17, height / 2 + 2), in lavender.
    auto const tip = up.getPixelAt(143, 17);
    EXPECT_GT(tip.getBlue(), tip.getGreen());
    EXPECT_GT(tip.getAlpha(), 150);
    box.setEnabled(false);
    EXPECT_LT(paint(false).getPixelAt(143, 17).getAlpha(), tip.getAlpha());
    box.setLookAndFeel(nullptr);
}

TEST_F(ThemeControls, heading_labels_draw_a_tile_then_the_text) {
    juce::Label heading("heading", "Effects"), empty("heading", "");
    for (auto* l : {&heading, &empty}) {
        l->setLookAndFeel(&theme);
        l->setBounds(0, 0, 200, 20);
        l->setColour(juce::Label::textColourId, white);
        Theme::head(*l, "bolt", 0xffff0000);
    }
    auto const with_text = snapshot(heading);
    // A 16-pixel tile (20 - 4) in the tint at the left; text from 16 + 13 = 29.
    auto const tile = with_text.getPixelAt(3, 12);
    EXPECT_GT(tile.getRed(), 150);
    EXPECT_LT(tile.getBlue(), 80);
    EXPECT_GE(first_differing_column(with_text, snapshot(empty)), 29);

    // A plain label is drawn as JUCE draws it: no tile.
    juce::Label plain("plain", "Effects");
    plain.setLookAndFeel(&theme);
    plain.setBounds(0, 0, 200, 20);
    EXPECT_FALSE(drawn_inside(snapshot(plain), {0, 0, 4, 20}));

    // While being edited a heading is drawn by the default label drawing, without the tile.
    heading.showEditor();
    ASSERT_TRUE(heading.isBeingEdited());
    auto const editing = snapshot(heading);
    EXPECT_LT(editing.getPixelAt(3, 12).getRed(), 60);
    heading.hideEditor(true);
    for (auto* l : {&heading, &empty, &plain}) l->setLookAndFeel(nullptr);
}

TEST_F(ThemeControls, linear_sliders_compact_below_28_pixels) {
    auto thumb_column_run = [&](int height, auto&& is_thumb) {
        juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
        slider.setLookAndFeel(&theme);
        slider.setRange(0, 1);
        slider.setValue(0.5);
        slider.setBounds(0, 0, 200, height);
        auto const image = snapshot(slider);
        auto const x = (int) slider.getPositionOfValue(0.5);
        int run = 0;
        for (int y = 0; y < height; ++y) run += is_thumb(image.getPixelAt(x, y)) ? 1 : 0;
        slider.setLookAndFeel(nullptr);
        return std::pair{run, image.getPixelAt(x, height / 2)};
    };
    // 27 high: a 12-pixel thumb in the slider's thumb colour.
    auto const [compact_run, compact_centre] =
        thumb_column_run(27, [](juce::Colour c) { return near(c, juce::Colour(Theme::blue_argb), 40); });
    EXPECT_TRUE(near(compact_centre, juce::Colour(Theme::blue_argb), 2));
    EXPECT_GE(compact_run, 10);
    EXPECT_LE(compact_run, 12);
    // 28 high: the 18-pixel light thumb.
    auto const [full_run, full_centre] = thumb_column_run(28, [](juce::Colour c) { return c.getBrightness() > 0.75f; });
    EXPECT_GT(full_centre.getBrightness(), 0.85f);
    EXPECT_GE(full_run, 15);
    EXPECT_LE(full_run, 18);

    // A value left of the track start fills nothing.
    juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    slider.setBounds(0, 0, 240, 40);
    auto const image = render(240, 40, [&](juce::Graphics& g) {
        theme.drawLinearSlider(g, 20, 0, 200, 40, 5.0f, 20, 220, juce::Slider::LinearHorizontal, slider);
    }, black);
    EXPECT_LT(image.getPixelAt(24, 20).getBlue(), 30);
    auto const filled = render(240, 40, [&](juce::Graphics& g) {
        theme.drawLinearSlider(g, 20, 0, 200, 40, 200.0f, 20, 220, juce::Slider::LinearHorizontal, slider);
    }, black);
    EXPECT_GT(filled.getPixelAt(24, 20).getBlue(), 150);
}

TEST_F(ThemeControls, slider_value_boxes_rotaries_scroll_bars_and_resizer) {
    juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::TextBoxRight);
    slider.setLookAndFeel(&theme);
    slider.setRange(0, 10, 0.1);
    slider.setValue(4.2);
    slider.setBounds(0, 0, 300, 36);
    auto* box = dynamic_cast<juce::Label*>(slider.getChildComponent(0));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->findColour(juce::Label::textColourId).getARGB(), Theme::text_argb);
    EXPECT_TRUE(box->getFont().isBold());
    auto const image = snapshot(slider);
    auto const b = box->getBounds();
    EXPECT_TRUE(pixel_is(image, b.getX() + 3, b.getCentreY(), juce::Colours::transparentBlack.overlaidWith(black.withAlpha(0.24f)), 3));
    EXPECT_TRUE(drawn_inside(image, b.reduced(10, 4)));
    slider.setLookAndFeel(nullptr);

    juce::Slider knob(juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
    auto rotary = [&](int w, int h) {
        return render(w, h, [&](juce::Graphics& g) { theme.drawRotarySlider(g, 0, 0, w, h, 0.5f, -2.4f, 2.4f, knob); });
    };
    EXPECT_FALSE(drawn_inside(rotary(27, 100), {0, 0, 27, 100}));
    EXPECT_FALSE(drawn_inside(rotary(100, 27), {0, 0, 100, 27}));
    EXPECT_TRUE(drawn_inside(rotary(28, 28), {0, 0, 28, 28}));
    // The value dot at half way sits straight up from the centre, white.
    auto const dial = rotary(100, 100);
    EXPECT_TRUE(pixel_is(dial, 50, 8, white, 8));

    juce::ScrollBar bar(true);
    bar.setLookAndFeel(&theme);
    auto scroll = [&](int thumb_size, bool over, bool down) {
        return render(12, 200, [&](juce::Graphics& g) {
            theme.drawScrollbar(g, bar, 0, 0, 12, 200, true, 20, thumb_size, over, down);
        });
    };
    EXPECT_FALSE(drawn_inside(scroll(0, false, false), {0, 0, 12, 200}));
    auto const thumb = scroll(80, false, false);
    EXPECT_EQ(ink_bounds(thumb), juce::Rectangle<int>(3, 22, 6, 76));
    EXPECT_GT(scroll(80, false, true).getPixelAt(6, 60).getAlpha(), scroll(80, true, false).getPixelAt(6, 60).getAlpha());
    EXPECT_GT(scroll(80, true, false).getPixelAt(6, 60).getAlpha(), thumb.getPixelAt(6, 60).getAlpha());
    bar.setLookAndFeel(nullptr);

    auto resizer = [&](bool over, bool dragging) {
        return render(20, 20, [&](juce::Graphics& g) { theme.drawCornerResizer(g, 20, 20, over, dragging); });
    };
    auto const dots = resizer(false, false);
    auto const ink = ink_bounds(dots);
    EXPECT_EQ(ink, juce::Rectangle<int>(8, 8, 9, 9));
    EXPECT_FALSE(drawn_inside(dots, {8, 8, 4, 4}));  // no dot at the top left of the three
    EXPECT_GT(resizer(false, true).getPixelAt(15, 15).getAlpha(), resizer(true, false).getPixelAt(15, 15).getAlpha());
}

}  // namespace
}  // namespace orvex::plugin
