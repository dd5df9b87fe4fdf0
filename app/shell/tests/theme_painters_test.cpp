// The theme's fonts, glyph icons and static painters, rendered into images.

#include <gtest/gtest.h>

#include "theme_render.hpp"

#include <cmath>

namespace orvex::plugin {
namespace {

using namespace orvex::plugin::testing;
using Theme = DesktopTheme;

// An opaque dark backdrop for the saved contact sheets only; checks that look for untouched pixels
// need a transparent image instead.
juce::Colour const sheet_background(0xff202020u);

// The 35 names fill the sheet of seven columns by five rows exactly. The row count is an integer
// division that rounds down, so a 36th name would be drawn below the sheet's bottom edge unless
// the grid grows with it.
char const* const all_glyphs[] = {
    "plus",   "close",  "left",    "right", "up",     "down",     "more",   "grip",  "tuner",
    "levels", "speaker", "speaker-off", "star", "sparkles", "laptop", "amp", "wave", "grid",
    "person", "bag",    "key",     "book",  "tag",    "cloud",    "info",   "download", "bolt",
    "pedal",  "chat",   "search",  "check", "alert",  "lock",     "midi",   "power",
};

TEST(ThemeFonts, two_embedded_outfit_weights_at_the_requested_height) {
    auto const regular = Theme::font(14, false);
    auto const bold = Theme::font(14, true);
    EXPECT_FLOAT_EQ(regular.getHeight(), 14.0f);
    EXPECT_FLOAT_EQ(bold.getHeight(), 14.0f);
    // Fatal checks, because the lines below dereference both pointers.
    ASSERT_NE(regular.getTypefacePtr(), nullptr);
    ASSERT_NE(bold.getTypefacePtr(), nullptr);
    EXPECT_EQ(regular.getTypefacePtr()->getName(), "Outfit");
    EXPECT_EQ(bold.getTypefacePtr()->getName(), "Outfit");
    EXPECT_EQ(regular.getTypefacePtr()->getStyle(), "Regular");
    EXPECT_EQ(bold.getTypefacePtr()->getStyle(), "Semi Bold");
    EXPECT_TRUE(bold.isBold());
    EXPECT_FALSE(regular.isBold());
    // Later requests share the faces decoded on the first one.
    EXPECT_EQ(Theme::font(30, true).getTypefacePtr(), bold.getTypefacePtr());
    // The faces really are Outfit, not a system fallback: its glyphs have outlines.
    juce::Array<int> glyph_numbers;
    juce::Array<float> offsets;
    regular.getTypefacePtr()->getGlyphPositions("a", glyph_numbers, offsets);
    // Must stop the test here: juce::Array gives 0 for an index out of range, so an empty result
    // would go on to test the outline of glyph 0 instead of the letter.
    ASSERT_EQ(glyph_numbers.size(), 1);
    juce::Path a;
    regular.getTypefacePtr()->getOutlineForGlyph(glyph_numbers[0], a);
    EXPECT_FALSE(a.isEmpty());
    EXPECT_GT(regular.getStringWidthFloat("Ostrava"), 0.0f);
}

// Compares typeface pointers, so a match means the very same shared face. Family name, size and
// italic are ignored and only bold picks the face: "Some Face" in bold italic gives the semibold,
// "Times New Roman" in plain italic the regular.
TEST(ThemeFonts, every_font_request_routes_to_an_outfit_face_by_weight) {
    Theme theme;
    auto const regular = Theme::font(10, false).getTypefacePtr();
    auto const semibold = Theme::font(10, true).getTypefacePtr();
    juce::Font italic("Times New Roman", 18.0f, juce::Font::italic);
    juce::Font heavy("Some Face", 12.0f, juce::Font::bold | juce::Font::italic);
    EXPECT_EQ(theme.getTypefaceForFont(italic), regular);
    EXPECT_EQ(theme.getTypefaceForFont(heavy), semibold);
    EXPECT_EQ(theme.getTypefaceForFont(juce::Font()), regular);
}

TEST(ThemeGlyphs, every_named_glyph_lies_in_the_24_unit_box) {
    for (auto const* name : all_glyphs) {
        SCOPED_TRACE(name);
        // These are the bounds of the bare path in glyph units, before any scaling or stroke width
        // is added.
        auto const path = Theme::glyph(name);
        ASSERT_FALSE(path.isEmpty());
        auto const b = path.getBounds();
        EXPECT_GE(b.getX(), 0.0f);
        EXPECT_GE(b.getY(), 0.0f);
        EXPECT_LE(b.getRight(), 24.0f);
        EXPECT_LE(b.getBottom(), 24.0f);
    }
    // Lookup is exact: a capital letter or a trailing space makes a name unknown, which yields an
    // empty path rather than an error.
    EXPECT_TRUE(Theme::glyph("Plus").isEmpty());
    EXPECT_TRUE(Theme::glyph("").isEmpty());
    EXPECT_TRUE(Theme::glyph("plus ").isEmpty());
}

TEST(ThemeGlyphs, glyphs_draw_in_the_centred_square_and_unknown_names_draw_nothing) {
    // Each entry takes two cells side by side, the glyph at the left and its name at the right,
    // hence the doubled width: 7 * 64 * 2 = 896 by 5 * 64 = 320 pixels.
    int const cell = 64;
    int const columns = 7;
    int const rows = (int) std::size(all_glyphs) / columns;
    // One sheet of every glyph: a 40 by 20 area (centred 20-pixel square) and a 48-pixel one.
    auto sheet = render(columns * cell * 2, rows * cell, [](juce::Graphics&) {}, sheet_background);
    // Stays open for the whole loop, adding one entry per pass, while each checked glyph gets a
    // small image of its own.
    juce::Graphics sheet_g(sheet);
    for (size_t i = 0; i < std::size(all_glyphs); ++i) {
        SCOPED_TRACE(all_glyphs[i]);
        auto const small = render(40, 20, [&](juce::Graphics& g) {
            g.setColour(white);
            Theme::draw_glyph(g, all_glyphs[i], {0, 0, 40, 20}, 2.0f);
        });
        // Both checks are needed, since a blank image would pass the second one alone.
        EXPECT_TRUE(drawn_inside(small, {10, 0, 20, 20}));
        EXPECT_TRUE(clear_outside(small, {10, 0, 20, 20}));
        // The glyph's own colour: the graphics colour set by the caller.
        auto const ink = ink_bounds(small, 200);
        ASSERT_FALSE(ink.isEmpty());
        // The middle of the ink box's top row need not be covered by the shape, so a bright pixel
        // at the box's top left corner is accepted as well.
        EXPECT_TRUE(pixel_is(small, ink.getCentreX(), ink.getY(), white, 255) ||
                    small.getPixelAt(ink.getX(), ink.getY()).getBrightness() > 0.9f);

        // For example, i = 9 ("levels") is column 2 of row 1, so cx = 2 * 64 * 2 = 256 and cy =
        // 64. The 48-pixel glyph then has a margin of 8 on each side of its 64-pixel cell.
        int const cx = (int) (i % columns) * cell * 2, cy = (int) (i / columns) * cell;
        sheet_g.setColour(juce::Colour(Theme::lavender_argb));
        Theme::draw_glyph(sheet_g, all_glyphs[i], {(float) cx + 8, (float) cy + 8, 48, 48}, 1.8f);
        sheet_g.setColour(white);
        sheet_g.setFont(Theme::font(12, false));
        sheet_g.drawText(all_glyphs[i], cx + cell, cy, cell, cell, juce::Justification::centredLeft);
    }
    save_sheet(sheet, "glyphs");

    for (auto const* unknown : {"Plus", "", "nothing"}) {
        auto const image = render(40, 40, [&](juce::Graphics& g) {
            g.setColour(white);
            Theme::draw_glyph(g, unknown, {0, 0, 40, 40}, 2.0f);
        });
        EXPECT_FALSE(drawn_inside(image, image.getBounds())) << unknown;
    }
}

TEST(ThemeGlyphs, stroke_width_scales_with_the_square_and_filled_glyphs_are_filled) {
    // "plus" in a 40 by 20 area at thickness 2: its vertical bar at x = 20 is
    // 20 * 2 / 24 * 1.15 = 1.92 pixels wide; summed coverage across a row tells the width.
    auto const plus = render(40, 20, [](juce::Graphics& g) {
        g.setColour(white);
        Theme::draw_glyph(g, "plus", {0, 0, 40, 20}, 2.0f);
    });
    // Row 6 crosses the vertical bar above the horizontal one. The bar spans x = 19.04 to 20.96,
    // which covers two pixels by 0.96 each, so the alphas add up to 1.92 even though neither pixel
    // is solid.
    float coverage = 0;
    for (int x = 0; x < 40; ++x) coverage += plus.getPixelAt(x, 6).getFloatAlpha();
    EXPECT_NEAR(coverage, 20.0f * 2 / 24 * 1.15f, 0.15f);

    // "more" is filled: its middle dot is solid at the centre; "info" is stroked: its
    // circle's centre stays empty.
    auto const more = render(48, 48, [](juce::Graphics& g) {
        g.setColour(white);
        Theme::draw_glyph(g, "more", {0, 0, 48, 48}, 2.0f);
    });
    // The 48-pixel square doubles the 24-unit box, so pixel (24, 24) is the glyph's centre at (12,
    // 12).
    EXPECT_EQ(more.getPixelAt(24, 24).getAlpha(), 255);
    auto const info = render(48, 48, [](juce::Graphics& g) {
        g.setColour(white);
        Theme::draw_glyph(g, "info", {0, 0, 48, 48}, 1.0f);
    });
    // Pixel (18, 24) is unit (9, 12), inside the circle but beside its middle column.
    EXPECT_EQ(info.getPixelAt(18, 24).getAlpha(), 0);
}

// The shadow is painted on a transparent image, so a pixel's alpha is the opacity the stacked
// layers have reached there.
TEST(ThemePainters, soft_shadow_adds_up_to_the_capped_opacity_and_fades_over_the_spread) {
    auto shadow = [](float opacity, float spread) {
        return render(100, 100, [=](juce::Graphics& g) {
            Theme::draw_soft_shadow(g, {30, 30, 40, 40}, 4, spread, opacity, black);
        });
    };
    // Ten layers reach 0.98 when each has alpha a with 1 - (1 - a)^10 = 0.98, so a is about 0.32.
    // Aiming at 1 would need a = 1, which makes every layer solid and leaves no fade.
    auto const full = shadow(1.0f, 10.0f);
    // Ten layers of the per-layer alpha for 0.98, not for 1.
    EXPECT_NEAR(full.getPixelAt(50, 50).getFloatAlpha(), 0.98f, 0.01f);
    EXPECT_NEAR(shadow(0.5f, 10.0f).getPixelAt(50, 50).getFloatAlpha(), 0.5f, 0.02f);
    // Half way out it is fainter, past the spread there is nothing.
    auto const mid = full.getPixelAt(50, 25).getFloatAlpha();
    // Five pixels out of ten, about half the layers still overlap: 1 - 0.676^5 = 0.86, which lies
    // between the two bounds.
    EXPECT_GT(mid, 0.3f);
    EXPECT_LT(mid, 0.95f);
    // The box ends at 30 and 70, so a spread of 10 reaches 20 and 80; one more pixel on each side
    // leaves room for smoothed edges.
    EXPECT_TRUE(clear_outside(full, {19, 19, 62, 62}));
    // No spread, no opacity and a negative opacity each leave the image untouched.
    for (auto const& [opacity, spread] : {std::pair{0.5f, 0.0f}, {0.0f, 10.0f}, {-1.0f, 5.0f}})
        EXPECT_FALSE(drawn_inside(shadow(opacity, spread), {0, 0, 100, 100})) << opacity << " " << spread;
    auto const no_area = render(50, 50, [](juce::Graphics& g) {
        Theme::draw_soft_shadow(g, {10, 10, 0, 20}, 4, 6, 0.5f, black);
    });
    EXPECT_FALSE(drawn_inside(no_area, no_area.getBounds()));
}

// The whole trimmed name has to match, not just its start: "Reverb Hall" gets the accent colour
// although "Reverb" has its own. The accent is the fallback for any name that is not recognised.
TEST(ThemePainters, category_colours_ignore_case_and_surrounding_spaces) {
    struct Case {
        char const* name;
        juce::uint32 argb;
    } const cases[] = {
        {"Amps & Cabs", 0xfff1be34}, {"Delay", 0xff969ffa},          {"fuzz", 0xfff67442},
        {"MODULATION", 0xff64d2d9},  {"Dynamics", 0xfff45e7d},       {"Pitch", 0xff3bbf99},
        {"  reverb  ", 0xff4a79df},  {"Overdrive", 0xff79ea72},      {"Distortion", 0xffe14ca2},
        {"Impulse Responses", 0xff9b5de5}, {"nam amp models", 0xfff1be34}, {"My Created FX", 0xffcc4bfa},
        {"Synth", Theme::accent_argb}, {"", Theme::accent_argb},      {"Reverb Hall", Theme::accent_argb},
    };
    for (auto const& c : cases) EXPECT_EQ(Theme::category_colour(c.name).getARGB(), c.argb) << c.name;
}

TEST(ThemePainters, cards_rows_and_their_selection) {
    juce::Colour const bg(0xff808080u);
    // The grey backdrop makes a translucent black fill measurable: 128 * 0.8 is about 102 for a
    // plain card, 128 * 0.86 about 110 for a selected one.
    auto card = [&](bool selected, float width) {
        return render(120, 80, [=](juce::Graphics& g) { Theme::draw_card(g, {10, 10, width, 60}, selected, 8); }, bg);
    };
    // Darkening fill: a selected card is lighter; below 120 pixels the sheen is gone.
    EXPECT_TRUE(pixel_is(card(false, 100), 60, 65, over(bg, black.withAlpha(0.2f))));
    EXPECT_TRUE(pixel_is(card(true, 100), 60, 65, over(bg, black.withAlpha(0.14f))));
    // A card without width must leave every pixel as it was. The backdrop is opaque, so this needs
    // a comparison with an untouched image rather than an alpha test.
    EXPECT_TRUE(same_pixels(card(false, 0), render(120, 80, [](juce::Graphics&) {}, bg)));

    // The row fills the image, so its outline lies on the edge pixels, and the samples at x = 20
    // and x = 100 stay clear of the 10-pixel corners.
    auto const row = render(120, 60, [](juce::Graphics& g) { Theme::draw_row(g, {0, 0, 120, 60}, true, 10); }, black);
    // The outline runs from blue at the top left to violet at the bottom right.
    auto const top_left = row.getPixelAt(20, 0), bottom_right = row.getPixelAt(100, 59);
    EXPECT_GT(top_left.getBlue(), top_left.getRed());
    EXPECT_GT(bottom_right.getRed(), top_left.getRed());
    EXPECT_TRUE(pixel_is(row, 60, 30, over(black, white.withAlpha(0.1f))));
    auto const plain =
        render(120, 60, [](juce::Graphics& g) { Theme::draw_row(g, {0, 0, 120, 60}, false, 10); }, black);
    EXPECT_TRUE(pixel_is(plain, 60, 30, over(black, white.withAlpha(0.045f))));
    // The nested calls follow the painting order, first the fill over black and then the hairline
    // over that result; swapping them would give another colour.
    EXPECT_TRUE(pixel_is(plain, 60, 0, over(over(black, white.withAlpha(0.045f)), juce::Colour(Theme::hairline_argb)), 4));
}

TEST(ThemePainters, chips_are_pills_sized_by_their_text) {
    juce::Colour const reverb = Theme::category_colour("Reverb");
    for (auto const* text : {"A", "Reverb", "Impulse Responses"}) {
        for (float size : {10.0f, 13.0f}) {
            SCOPED_TRACE(juce::String(text) + " " + juce::String(size));
            // Filled in by the paint callback, which render runs before it returns, so the checks
            // below can read it.
            juce::Rectangle<float> chip;
            auto const image = render(300, 60, [&](juce::Graphics& g) {
                chip = Theme::draw_chip(g, text, {150, 30}, reverb, size);
            }, black);
            juce::GlyphArrangement glyphs;
            // Measures the text in the same bold face and size the chip is expected to use; -1
            // takes all glyphs and true counts white space.
            glyphs.addLineOfText(Theme::font(size, true), text, 0, 0);
            auto const tw = glyphs.getBoundingBox(0, -1, true).getWidth();
            EXPECT_FLOAT_EQ(chip.getHeight(), 1.75f * size);
            // The padding is 0.75 * size at each end, so the fill sample taken 0.5 * size from the
            // left lands before the text. At size 10 a chip is 17.5 high and 15 wider than its
            // text.
            EXPECT_NEAR(chip.getWidth(), tw + 1.5f * size, 0.01f);
            EXPECT_NEAR(chip.getCentreX(), 150.0f, 0.01f);
            EXPECT_NEAR(chip.getCentreY(), 30.0f, 0.01f);
            // Pill fill just inside the left end, at the vertical centre.
            EXPECT_TRUE(pixel_is(image, (int) chip.getX() + (int) (size * 0.5f), 30, over(black, reverb.withAlpha(0.2f)), 4));
            // Nothing outside the pill.
            EXPECT_TRUE(clear_outside(render(300, 60, [&](juce::Graphics& g) {
                // Drawn again on a transparent image, because the black backdrop above is opaque
                // everywhere and would fail an alpha test.
                Theme::draw_chip(g, text, {150, 30}, reverb, size);
            }), chip.getSmallestIntegerContainer()));
        }
    }
}

TEST(ThemePainters, empty_state_needs_70_pixels_and_centres_a_460_pixel_block) {
    auto empty = [](int w, int h) {
        return render(w, h, [=](juce::Graphics& g) {
            Theme::draw_empty(g, {0, 0, w, h}, "No presets yet", "Save a board to see it here. Presets you download appear too.");
        });
    };
    // One pixel short of the minimum height, the painter leaves the area blank instead of
    // squeezing the text.
    EXPECT_FALSE(drawn_inside(empty(400, 69), {0, 0, 400, 69}));
    // Narrower than its side margins: nothing to fit the text into.
    EXPECT_TRUE(clear_outside(empty(20, 100), {0, 0, 20, 100}));
    auto const wide = empty(1000, 200);
    auto const ink = ink_bounds(wide);
    ASSERT_FALSE(ink.isEmpty());
    // The block is centred: (1000 - 460) / 2 = 270 on the left and 270 + 460 = 730 on the right.
    EXPECT_GE(ink.getX(), 270);
    EXPECT_LE(ink.getRight(), 730);
    EXPECT_NEAR(ink.getCentreX(), 500, 6);
    // Title then detail, within the 58-pixel block at (h - 58) / 2.
    EXPECT_GE(ink.getY(), 71);
    EXPECT_LE(ink.getBottom(), 71 + 58);
    // The title has the upper 28 pixels and the detail the lower 30, together the 58 of the block.
    // Testing each strip on its own catches a missing line that the overall ink box would not
    // reveal.
    EXPECT_TRUE(drawn_inside(wide, {270, 71, 460, 28}));
    EXPECT_TRUE(drawn_inside(wide, {270, 99, 460, 30}));
}

TEST(ThemePainters, icon_tile_is_a_centred_square_with_a_white_glyph_and_an_optional_glow) {
    juce::Colour const tint(0xfff1be34u);
    auto tile = [&](bool raised) {
        return render(120, 80, [=](juce::Graphics& g) { Theme::draw_icon_tile(g, {10, 10, 100, 60}, "amp", tint, raised); });
    };
    auto const flat = tile(false);
    // The 60-pixel square centred in the area: x from 30 to 90.
    EXPECT_TRUE(clear_outside(flat, {30, 10, 60, 60}));
    // Samples near the top and bottom edges, clear of the glyph, which covers only the middle 58
    // percent of the tile; the fill has to get darker downwards.
    auto const top = flat.getPixelAt(60, 12), bottom = flat.getPixelAt(60, 67);
    EXPECT_GT(top.getBrightness(), bottom.getBrightness());
    // The glyph is white at alpha 0.96 over the tile: the amp's outline at its left edge.
    auto const edge = flat.getPixelAt(30 + (int) (0.21f * 60 + 3.5f * 60 * 0.58f / 24), 40);
    EXPECT_GT(edge.getBrightness(), 0.85f);
    // The tint is strongly saturated, so low saturation shows that this pixel is the white glyph
    // and not the tile.
    EXPECT_LT(edge.getSaturation(), 0.3f);
    auto const raised = tile(true);
    // The tile starts at x = 30, so ink in the first 28 columns can only come from the glow.
    EXPECT_TRUE(drawn_inside(raised, {0, 0, 28, 80}));
    auto glow = raised.getPixelAt(27, 40);
    // The glow takes the tint, which has far more red than blue; a neutral shadow would have equal
    // channels.
    EXPECT_GT(glow.getRed(), glow.getBlue());
}

// Nothing is painted here: the glyph name and the tint are stored as properties on the label
// itself.
TEST(ThemePainters, headings_mark_the_label) {
    juce::Label label;
    Theme::head(label, "bolt", 0xff4a79df);
    EXPECT_EQ(label.getProperties()["orvex-glyph"].toString(), "bolt");
    // Compared as 64-bit values because an opaque ARGB colour exceeds the signed 32-bit range and
    // would read back negative as an int.
    EXPECT_EQ((juce::int64) label.getProperties()["orvex-tint"], (juce::int64) 0xff4a79df);
}

// The lambdas give painters with different parameters one common signature, so a single loop can
// check them all.
TEST(ThemePainters, brand_images_draw_within_their_areas) {
    struct Case {
        char const* name;
        std::function<void(juce::Graphics&, juce::Rectangle<float>)> draw;
    } const cases[] = {
        {"tone3000-logo", [](auto& g, auto r) { Theme::draw_tone3000_logo(g, r, juce::RectanglePlacement::centred); }},
        {"tone3000-mark", [](auto& g, auto r) { Theme::draw_tone3000_mark(g, r); }},
        {"orvex-mark", [](auto& g, auto r) { Theme::draw_orvex_mark(g, r, 1.0f); }},
        {"orvex-wordmark", [](auto& g, auto r) { Theme::draw_orvex_wordmark(g, r, juce::RectanglePlacement::centred); }},
    };
    // The height is fixed at four bands of 90 pixels, one per case, so a fifth case needs a taller
    // sheet.
    auto sheet = render(360, 4 * 90, [](juce::Graphics&) {}, sheet_background);
    juce::Graphics sheet_g(sheet);
    int row = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const image = render(300, 80, [&](juce::Graphics& g) { c.draw(g, {20, 10, 260, 60}); });
        EXPECT_TRUE(clear_outside(image, {20, 10, 260, 60}));
        // The threshold ignores faint edge pixels, which would otherwise widen the box used for
        // the fit and centring checks.
        auto const ink = ink_bounds(image, 40);
        ASSERT_FALSE(ink.isEmpty());
        // Centred and scaled to fit, aspect kept: it touches two opposite sides of the area.
        EXPECT_TRUE((ink.getX() <= 24 && ink.getRight() >= 276) || (ink.getY() <= 14 && ink.getBottom() >= 66));
        EXPECT_NEAR(ink.getCentreX(), 150, 4);
        c.draw(sheet_g, {30.0f, (float) row * 90 + 15, 300, 60});
        ++row;
    }
    save_sheet(sheet, "brand");
    auto const faint = render(100, 100, [](juce::Graphics& g) { Theme::draw_orvex_mark(g, {0, 0, 100, 100}, 0.25f); });
    auto const strong = render(100, 100, [](juce::Graphics& g) { Theme::draw_orvex_mark(g, {0, 0, 100, 100}, 1.0f); });
    // Finds where the mark is practically solid at full opacity. The same spot at 0.25 should have
    // an alpha near 64, well under the limit of 100.
    auto const peak = ink_bounds(strong, 250);
    ASSERT_FALSE(peak.isEmpty());
    EXPECT_LT(faint.getPixelAt(peak.getX() + 1, peak.getCentreY()).getAlpha(), 100);
}

}  // namespace
}  // namespace orvex::plugin
