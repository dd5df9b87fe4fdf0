// Miniature boards and drawn pedals.

#include <gtest/gtest.h>

#include "theme_render.hpp"

namespace orvex::plugin {
namespace {

using namespace orvex::plugin::testing;
using Theme = DesktopTheme;
using Pedals = std::vector<Theme::MiniPedal>;

juce::Colour const red(0xffff0000u);
juce::Colour const green(0xff00ff00u);

juce::Image solid(juce::Colour colour, int w = 40, int h = 50) {
    juce::Image image(juce::Image::ARGB, w, h, false);
    image.clear(image.getBounds(), colour);
    return image;
}

Pedals artwork_pedals(int count) {
    Pedals pedals;
    for (int i = 0; i < count; ++i) pedals.push_back({solid(red), green, "Pedal", false});
    return pedals;
}

juce::Image board(int w, int h, Pedals const& pedals) {
    return render(w, h, [&](juce::Graphics& g) { Theme::draw_mini_board(g, {0, 0, (float) w, (float) h}, pedals, true); });
}

// The [start, end) columns of red runs along a row.
std::vector<std::pair<int, int>> red_runs(juce::Image const& image, int y) {
    std::vector<std::pair<int, int>> runs;
    int start = -1;
    for (int x = 0; x <= image.getWidth(); ++x) {
        auto const c = x < image.getWidth() ? image.getPixelAt(x, y) : juce::Colour();
        auto const is_red = c.getRed() > 200 && c.getGreen() < 60;
        if (is_red && start < 0) start = x;
        if (!is_red && start >= 0) {
            runs.emplace_back(start, x);
            start = -1;
        }
    }
    return runs;
}

bool lavender_inside(juce::Image const& image, juce::Rectangle<int> area) {
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x) {
            auto const c = image.getPixelAt(x, y);
            if (c.getBlue() > 140 && c.getRed() > 110 && c.getBlue() > c.getGreen() + 15) return true;
        }
    return false;
}

TEST(ThemeMiniBoard, too_small_areas_draw_nothing) {
    for (auto const& [w, h] : {std::pair{29, 80}, {300, 23}}) {
        auto const image = board(w, h, artwork_pedals(3));
        EXPECT_FALSE(drawn_inside(image, image.getBounds())) << w << "x" << h;
    }
    EXPECT_TRUE(drawn_inside(board(30, 24, {}), {0, 0, 30, 24}));
}

TEST(ThemeMiniBoard, an_empty_board_shows_the_cable_and_says_so) {
    auto const image = board(300, 80, {});
    // Cable line: y = 5.6 + 0.56 * 68.8 = 44.1, from x = 5 to 295.
    EXPECT_TRUE(pixel_is(image, 150, 44, juce::Colour(0xff4b474fu), 6));
    EXPECT_FALSE(near(image.getPixelAt(3, 44), juce::Colour(0xff4b474fu), 6));
    // "Empty board" in muted grey, centred 0.16 h above the middle.
    bool muted_text = false;
    for (int y = 18; y < 38; ++y)
        for (int x = 110; x < 190; ++x)
            muted_text = muted_text || near(image.getPixelAt(x, y), juce::Colour(Theme::muted_argb), 12);
    EXPECT_TRUE(muted_text);
    // Rounded corners: the very corner stays clear.
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);
    EXPECT_EQ(image.getPixelAt(150, 40).getAlpha(), 255);
}

TEST(ThemeMiniBoard, ten_pedals_on_300_by_80_show_eight_and_plus_two) {
    // p = 10.4, A = 279.2, ph = 35.78 (the lower bound), pw = 28.62, gap 2, step 30.62;
    // nine fit, but 9 * 30.62 + 22 > 279.2, so eight are drawn, then "+2".
    auto const image = board(300, 80, artwork_pedals(10));
    auto const runs = red_runs(image, 35);
    ASSERT_EQ(runs.size(), 8u);
    // Centred: the row starts at 150 - (8 * 30.62 - 2) / 2 = 28.5.
    EXPECT_NEAR(runs.front().first, 28.5, 1.0);
    EXPECT_NEAR(runs.back().second, 28.5 + 7 * 30.62 + 28.62, 1.0);
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_NEAR(runs[i].first - runs[i - 1].first, 30.62, 1.0);
    EXPECT_TRUE(lavender_inside(image, {272, 24, 28, 36}));
    EXPECT_FALSE(lavender_inside(image, {0, 0, 270, 80}));
    save_sheet(image, "mini-board-overflow");
}

TEST(ThemeMiniBoard, a_list_that_fits_is_centred_without_a_count) {
    // Three pedals: ph = m = 68.8, pw = 55.04, step 57.79; the row spans 64.7 .. 235.3.
    auto const image = board(300, 80, artwork_pedals(3));
    auto const runs = red_runs(image, 26);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_NEAR(runs.front().first, 64.7, 1.0);
    EXPECT_NEAR(runs.back().second, 235.3, 1.0);
    EXPECT_FALSE(lavender_inside(image, image.getBounds()));
}

TEST(ThemeMiniBoard, names_from_92_pixels_and_bypassed_pedals_faded) {
    struct Case {
        int height;
        bool named;
    } const cases[] = {{140, true}, {100, false}};  // pedal heights 120.4 and 86
    for (auto const& c : cases) {
        Pedals named{{{}, green, "Fuzz", false}}, unnamed{{{}, green, "", false}};
        EXPECT_EQ(!same_pixels(board(400, c.height, named), board(400, c.height, unnamed)), c.named) << c.height;
    }

    Pedals live{{solid(red), green, "", false}}, bypassed{{solid(red), green, "", true}};
    auto const on = board(300, 80, live), off = board(300, 80, bypassed);
    EXPECT_TRUE(pixel_is(on, 130, 60, red, 1));
    // The artwork covers its own shadow, so the layer shows red at 38 % over the bare board.
    auto const bare = board(300, 80, {}).getPixelAt(130, 60);
    EXPECT_TRUE(pixel_is(off, 130, 60, bare.overlaidWith(red.withAlpha(0.38f)), 3));
}

TEST(ThemeMiniBoard, drawn_pedals_keep_their_aspect_in_any_area) {
    // The body is where the green colour shows (green well above red): shadow and board are grey.
    auto body_span = [](juce::Image const& image, bool horizontal, int at) {
        int first = -1, last = -1;
        int const n = horizontal ? image.getWidth() : image.getHeight();
        for (int i = 0; i < n; ++i) {
            auto const c = horizontal ? image.getPixelAt(i, at) : image.getPixelAt(at, i);
            if (c.getGreen() > c.getRed() + 40) {
                if (first < 0) first = i;
                last = i;
            }
        }
        return std::pair{first, last};
    };
    // Wide area: the body takes the full height (100) and is 58 wide, centred: x 71 .. 129.
    auto const wide = render(200, 100, [](juce::Graphics& g) { Theme::draw_pedal(g, {0, 0, 200, 100}, green, ""); });
    auto const [wx0, wx1] = body_span(wide, true, 60);
    EXPECT_NEAR(wx0, 71, 1);
    EXPECT_NEAR(wx1, 128, 1);
    // Narrow area: the body takes the full width (50) and is 86.2 high, centred: y 56.9 .. 143.1.
    auto const narrow = render(50, 200, [](juce::Graphics& g) { Theme::draw_pedal(g, {0, 0, 50, 200}, green, ""); });
    auto const [ny0, ny1] = body_span(narrow, false, 5);
    EXPECT_NEAR(ny0, 57, 1);
    EXPECT_NEAR(ny1, 142, 1);
    // A label prints in the lower fifth of the body, and only when given.
    auto const named = render(200, 100, [](juce::Graphics& g) { Theme::draw_pedal(g, {0, 0, 200, 100}, green, "Drive"); });
    EXPECT_FALSE(same_pixels(named, wide));
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 200; ++x) ASSERT_EQ(named.getPixelAt(x, y), wide.getPixelAt(x, y)) << x << "," << y;
}

TEST(ThemeMiniBoard, sheet_of_boards) {
    Pedals mixed;
    char const* const categories[] = {"Overdrive", "Delay", "Reverb", "Fuzz", "Modulation", "Pitch"};
    for (int i = 0; i < 6; ++i)
        mixed.push_back({{}, Theme::category_colour(categories[i]), categories[i], i == 2});
    auto sheet = render(980, 620, [&](juce::Graphics& g) {
        Theme::draw_mini_board(g, {20, 20, 300, 80}, {}, true);
        Theme::draw_mini_board(g, {340, 20, 300, 80}, artwork_pedals(10), true);
        Pedals ten(mixed.begin(), mixed.end());
        ten.insert(ten.end(), mixed.begin(), mixed.begin() + 4);
        Theme::draw_mini_board(g, {660, 20, 300, 80}, ten, true);
        Theme::draw_mini_board(g, {20, 120, 940, 150}, mixed, true);
        Theme::draw_mini_board(g, {20, 290, 460, 110}, Pedals(mixed.begin(), mixed.begin() + 3), false);
        for (int i = 0; i < 6; ++i)
            Theme::draw_pedal(g, {500.0f + (float) i * 78, 290, 72, 310}, mixed[(size_t) i].colour, mixed[(size_t) i].name);
        Theme::draw_pedal(g, {20, 420, 460, 180}, Theme::category_colour("Distortion"), "Wide area");
    }, juce::Colour(0xff2a2627u));
    save_sheet(sheet, "mini-boards");
    EXPECT_TRUE(juce::File::getCurrentWorkingDirectory().getChildFile("theme-sheets/mini-boards.png").existsAsFile());
}

}  // namespace
}  // namespace orvex::plugin
