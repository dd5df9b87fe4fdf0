// The pedal canvas painted into images: artwork layers, vector stand-ins, filmstrip frames,
// knob angles, switch positions, the footswitch area and the caption strip; and the touch
// controls' stepping and context requests.

#include <gtest/gtest.h>

#include <cmath>

#include "app/editor/board/pedal_canvas.hpp"
#include "app/editor/board/pedal_card.hpp"
#include "app/editor/board/pedal_detail_page.hpp"
#include "app/editor/board/tests/board_ui_artwork.hpp"
#include "app/editor/pickers/picker_feeds.hpp"

namespace orvex::plugin {
namespace {

using test::element;
using test::pedal;
using test::solid;

class BoardUiCanvas : public ::testing::Test {
protected:
    juce::ScopedJuceInitialiser_GUI gui;

    // Draws at scale 1: artwork units are pixels.
    juce::Image render(backend::PreparedArtwork const& art, PedalVisualState const& state = {}, bool* drew = nullptr) {
        juce::Image image(juce::Image::ARGB, 100, 200, true);
        juce::Graphics g(image);
        g.setColour(juce::Colours::white);
        bool const result = PedalCanvas::draw(g, art, {0, 0, 100, 200}, state);
        if (drew != nullptr) *drew = result;
        return image;
    }
};

bool near_colour(juce::Colour a, juce::Colour b, int tolerance = 12) {
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

float brightness(juce::Colour c) { return c.getPerceivedBrightness(); }

TEST_F(BoardUiCanvas, knob_images_turn_from_minus_135_to_plus_135_degrees_with_clamped_values) {
    auto art = pedal();
    // A knob image whose top half is red: the red half shows where the knob points.
    juce::Image knob(juce::Image::ARGB, 20, 20, true);
    knob.clear({0, 0, 20, 10}, juce::Colours::red);
    knob.clear({0, 10, 20, 10}, juce::Colours::blue);
    art.images["knob-0"] = knob;
    struct Case {
        float value;
        float dx, dy;  // a point 6 pixels from the knob centre (20, 40) in the pointed direction
    } const cases[] = {{0.5f, 0, -6}, {0.0f, -4.2f, 4.2f}, {1.0f, 4.2f, 4.2f}, {-3.0f, -4.2f, 4.2f}, {7.0f, 4.2f, 4.2f}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        PedalVisualState state;
        state.knobs[0] = c.value;
        auto const image = render(art, state);
        EXPECT_TRUE(near_colour(image.getPixelAt(static_cast<int>(20 + c.dx), static_cast<int>(40 + c.dy)), juce::Colours::red));
        EXPECT_TRUE(near_colour(image.getPixelAt(static_cast<int>(20 - c.dx), static_cast<int>(40 - c.dy)), juce::Colours::blue));
    }
}

TEST_F(BoardUiCanvas, a_knob_without_an_image_is_drawn_as_a_vector_knob_pointing_at_its_value) {
    auto const art = pedal();  // knob-0 is not decoded
    struct Case {
        float value;
        float dx, dy;  // toward the pointer tip (0.38 d from the centre, d = 18)
    } const cases[] = {{0.5f, 0, -5}, {0.0f, -3.5f, 3.5f}, {1.0f, 3.5f, 3.5f}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        PedalVisualState state;
        state.knobs[0] = c.value;
        auto const image = render(art, state);
        // The pixels whose centres lie on the pointer and opposite it.
        auto const pixel = [&](float x, float y) {
            return image.getPixelAt(static_cast<int>(std::floor(x - 0.5f)), static_cast<int>(std::floor(y - 0.5f)));
        };
        auto const tip = pixel(20 + c.dx, 40 + c.dy);
        auto const away = pixel(20 - c.dx, 40 - c.dy);
        EXPECT_GT(brightness(tip), brightness(away) + 0.25f);
        EXPECT_FALSE(near_colour(away, test::body_colour));  // the dark knob face covers the body
    }
}

TEST_F(BoardUiCanvas, filmstrip_frames_follow_the_value_and_an_uneven_strip_falls_back_to_the_vector_knob) {
    auto art = pedal();
    juce::Colour const frames[] = {juce::Colours::red, juce::Colours::green, juce::Colours::blue, juce::Colours::yellow};
    juce::Image strip(juce::Image::ARGB, 10, 40, true);
    for (int f = 0; f < 4; ++f) strip.clear({0, 10 * f, 10, 10}, frames[f]);
    art.images["strip"] = strip;
    art.filmstrips["knob-0"] = backend::Filmstrip{"strip", 4, false};
    for (int f = 0; f < 4; ++f) {
        PedalVisualState state;
        state.knobs[0] = static_cast<float>(f) / 3.0f;
        EXPECT_TRUE(near_colour(render(art, state).getPixelAt(20, 40), frames[f])) << f;
    }
    art.images["strip"] = solid(juce::Colours::red, 10, 42);  // 42 is not divisible by 4
    auto const image = render(art);
    EXPECT_FALSE(near_colour(image.getPixelAt(20, 46), juce::Colours::red));
    EXPECT_LT(brightness(image.getPixelAt(24, 44)), 0.3f);  // the dark vector face
}

TEST_F(BoardUiCanvas, missing_body_draws_the_logo_or_nothing_and_the_canvas_shows_the_unavailable_card) {
    auto art = pedal();
    art.images.erase("body");
    art.effect.thumbnail_url = "logo";
    art.images["logo"] = solid(juce::Colours::orange, 50, 50);
    bool drew = false;
    auto const image = render(art, {}, &drew);
    EXPECT_TRUE(drew);
    EXPECT_TRUE(near_colour(image.getPixelAt(50, 100), juce::Colours::orange));  // fitted and centred
    EXPECT_EQ(image.getPixelAt(50, 10).getAlpha(), 0);
    EXPECT_EQ(image.getPixelAt(20, 40).getAlpha(), 0);  // no knob over a logo

    art.images.erase("logo");
    auto const empty = render(art, {}, &drew);
    EXPECT_FALSE(drew);
    EXPECT_EQ(empty.getPixelAt(50, 100).getAlpha(), 0);

    PedalCanvas canvas;
    canvas.setSize(300, 400);
    canvas.artwork = std::make_shared<backend::PreparedArtwork>(art);
    auto const card = canvas.createComponentSnapshot(canvas.getLocalBounds(), false);
    EXPECT_GT(card.getPixelAt(150, 200).getAlpha(), 0);  // the card's fill
}

TEST_F(BoardUiCanvas, switch_positions_pick_their_image_or_place_the_vector_lever) {
    auto art = pedal();
    art.images["switch-up-0"] = solid(test::up_colour);
    art.images["switch-down-0"] = solid(test::down_colour);
    art.images["switch-middle-0"] = solid(juce::Colours::magenta);
    struct Case {
        std::int32_t position;
        juce::Colour colour;
    } const cases[] = {{0, test::up_colour}, {1, test::down_colour}, {2, juce::Colours::magenta}, {7, juce::Colours::magenta}};
    for (auto const& c : cases) {
        PedalVisualState state;
        state.switches[0] = c.position;
        EXPECT_TRUE(near_colour(render(art, state).getPixelAt(25, 117), c.colour)) << c.position;
    }
    // Without images: a lever of width 10 at the left (Up), right (Down) or centre (else).
    art = pedal();
    juce::Colour const lever{0xffdbd9e1};
    struct Lever {
        std::int32_t position;
        int x;
    } const levers[] = {{0, 16}, {1, 34}, {2, 25}, {-1, 25}};
    for (auto const& l : levers) {
        PedalVisualState state;
        state.switches[0] = l.position;
        auto const image = render(art, state);
        EXPECT_TRUE(near_colour(image.getPixelAt(l.x, 117), lever)) << l.position;
        for (int other : {16, 25, 34}) {
            if (other != l.x) {
                EXPECT_FALSE(near_colour(image.getPixelAt(other, 117), lever)) << l.position << " at " << other;
            }
        }
    }
    // A switch with no usable element draws nothing.
    art.effect.switches[0].images = {std::nullopt, element(10, 110, 0, 15, "x"), std::nullopt};
    EXPECT_TRUE(near_colour(render(art).getPixelAt(25, 117), test::body_colour));
}

TEST_F(BoardUiCanvas, led_and_footswitch_follow_bypass_and_press) {
    auto art = pedal();
    PedalVisualState on, off;
    off.bypassed = true;
    EXPECT_TRUE(near_colour(render(art, on).getPixelAt(50, 10), juce::Colour(0xff6976f5)));
    EXPECT_TRUE(near_colour(render(art, off).getPixelAt(50, 10), juce::Colour(0xff514e57)));
    art.images["led-off"] = solid(juce::Colours::red);
    EXPECT_TRUE(near_colour(render(art, off).getPixelAt(50, 10), juce::Colours::red));
    // Vector footswitch: ring in accent when active, grey when bypassed; dark centre.
    auto const active = render(art, on);
    EXPECT_TRUE(near_colour(active.getPixelAt(50, 170), juce::Colour(0xff37373c)));
    float const ring_offset = 0.5f * (0.68f * 40 - 0.24f * 0.68f * 40);  // ring radius
    int const ring_x = static_cast<int>(std::lround(50 + ring_offset));
    EXPECT_TRUE(near_colour(active.getPixelAt(ring_x, 170), juce::Colour(0xff6976f5), 40));
    EXPECT_TRUE(near_colour(render(art, off).getPixelAt(ring_x, 170), juce::Colour(0xff7f7c7e), 40));
    art.images["stomp-down"] = solid(juce::Colours::green);
    PedalVisualState pressed;
    pressed.pressed = true;
    EXPECT_TRUE(near_colour(render(art, pressed).getPixelAt(50, 170), juce::Colours::green));
}

TEST_F(BoardUiCanvas, a_released_footswitch_over_a_knob_moves_to_the_pressed_area) {
    auto art = pedal();
    art.effect.stomper_up = element(10, 25, 40, 40, "stomp-up");  // covers knob 0's centre (20, 40)
    art.effect.stomper_down = element(30, 150, 40, 40, "stomp-down");
    auto const released = PedalCanvas::stomp_area(art.effect, false);
    EXPECT_EQ(released, (catalog::Bounds{30, 150, 40, 40}));
    EXPECT_EQ(PedalCanvas::stomp_area(art.effect, true), (catalog::Bounds{30, 150, 40, 40}));
    art.images["stomp-up"] = solid(juce::Colours::yellow);
    auto const image = render(art);
    EXPECT_TRUE(near_colour(image.getPixelAt(50, 170), juce::Colours::yellow));
    EXPECT_FALSE(near_colour(image.getPixelAt(45, 55), juce::Colours::yellow));
    // When the pressed area covers a knob as well, each keeps its own area.
    art.effect.stomper_down = element(10, 25, 40, 40, "stomp-down");
    EXPECT_EQ(PedalCanvas::stomp_area(art.effect, false), (catalog::Bounds{10, 25, 40, 40}));
    art.effect.knobs.clear();
    art.effect.stomper_down = element(30, 150, 40, 40, "stomp-down");
    EXPECT_EQ(PedalCanvas::stomp_area(art.effect, false), (catalog::Bounds{10, 25, 40, 40}));
}

TEST_F(BoardUiCanvas, fit_and_caption_strip_place_elements_on_the_canvas) {
    PedalCanvas canvas;
    canvas.setSize(212, 434);
    auto art = std::make_shared<backend::PreparedArtwork>(pedal());
    canvas.artwork = art;
    canvas.show_caption = false;
    // Area (6, 6, 200, 422): scale 2, centred vertically (422 - 400) / 2 = 11.
    EXPECT_EQ(canvas.element_bounds(art->effect.knobs[0].image), (juce::Rectangle<float>(26, 77, 40, 40)));
    canvas.show_caption = true;  // 22 pixels less: area height 400, scale 2
    EXPECT_EQ(canvas.element_bounds(art->effect.knobs[0].image), (juce::Rectangle<float>(26, 66, 40, 40)));
    canvas.show_caption = false;
    auto missing = std::make_shared<backend::PreparedArtwork>(pedal());
    missing->missing_assets = 2;
    canvas.artwork = missing;
    EXPECT_EQ(canvas.canvas_area(), (juce::Rectangle<float>(6, 6, 200, 400)));
    canvas.artwork = nullptr;
    EXPECT_TRUE(canvas.element_bounds(art->effect.knobs[0].image).isEmpty());
    canvas.setTooltipText();
    EXPECT_EQ(canvas.getTitle(), "Pedal artwork preview");
    canvas.artwork = art;
    canvas.setTooltipText();
    EXPECT_EQ(canvas.getTitle(), "Test Drive pedal artwork");
    // The body lands where the fit puts it, with the canvas's shadows around it.
    EXPECT_EQ(PedalCanvas::body_of(*art, {0, 0, 100, 200}), (juce::Rectangle<float>(0, 0, 100, 200)));
    auto const shot = canvas.createComponentSnapshot(canvas.getLocalBounds(), false);
    EXPECT_TRUE(near_colour(shot.getPixelAt(100, 300), test::body_colour));
    EXPECT_GT(shot.getPixelAt(3, 300).getAlpha(), 0);  // shadow outside the body
}

// A pedal card whose face area is exactly `face` (the card keeps 10 pixels at the sides,
// 44 above and 48 below it), painted with its controls into an image of its size.
juce::Image paint_card(PedalCard& card, juce::Rectangle<int> face) {
    card.setSize(face.getWidth() + 20, face.getHeight() + 92);
    juce::Image image(juce::Image::ARGB, card.getWidth(), card.getHeight(), true);
    juce::Graphics g(image);
    card.paintEntireComponent(g, false);
    return image;
}

// How many pixels of `area` differ, ignoring `skip`. Antialiased vector edges drawn at
// another pixel offset come out a little lighter or darker, hence the tolerance.
int differing(juce::Image const& a, juce::Point<int> a_origin, juce::Image const& b, juce::Rectangle<int> area,
              juce::Rectangle<int> skip = {}) {
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (!skip.contains(x, y) && !near_colour(a.getPixelAt(x + a_origin.x, y + a_origin.y), b.getPixelAt(x, y), 32))
                ++count;
    return count;
}

TEST_F(BoardUiCanvas, a_pedal_looks_the_same_on_a_card_and_in_the_picker) {
    // Decoded body and switch image; the knob, LED and footswitch fall back to vector shapes.
    auto art = pedal();
    art.images["switch-down-0"] = solid(test::down_colour);
    pedalboard::Node node;
    node.id = "drive";
    node.effectSha256 = std::string(64, 'a');
    PedalCard card(node, 0);
    card.artwork = std::make_shared<backend::PreparedArtwork const>(art);
    card.visual_state.switches[0] = 1;
    juce::Rectangle<int> const face{0, 0, 192, 224};  // the picker's thumbnail size
    auto const on_card = paint_card(card, face);
    juce::Point<int> const origin{10, 44};
    EXPECT_EQ(card.body_bounds(), (juce::Rectangle<float>(10 + 40.0f, 44, 112, 224)));
    EXPECT_TRUE(near_colour(on_card.getPixelAt(10 + 40 + 28, 44 + 131), test::down_colour));  // the switch at 25,117 of 100 x 200

    PedalVisualState state;
    state.switches[0] = 1;
    juce::Image const drawn = [&] {
        juce::Image image(juce::Image::ARGB, 192, 224, true);
        juce::Graphics g(image);
        g.setColour(juce::Colours::white);
        EXPECT_TRUE(PedalCanvas::draw(g, art, face.toFloat(), state));
        return image;
    }();
    // Inside the body everything matches but the stomp area, where the card's footswitch
    // button lies (around the body the card adds its shadows).
    juce::Rectangle<int> const body{40, 0, 112, 224};
    auto const footswitch = card.footswitch_bounds() - origin;
    EXPECT_EQ(differing(on_card, origin, drawn, body, footswitch), 0);

    // The picker's thumbnail is the same drawing with the knobs at their middle.
    auto const thumbnail = pedal_thumbnail(art);
    ASSERT_TRUE(thumbnail.isValid());
    ASSERT_EQ(thumbnail.getBounds(), face);
    card.visual_state.switches[0] = 0;
    auto const released = paint_card(card, face);
    EXPECT_EQ(differing(released, origin, thumbnail, body, footswitch), 0);
    // A face that cannot be drawn gives no thumbnail.
    art.images.clear();
    EXPECT_FALSE(pedal_thumbnail(art).isValid());
}

juce::MouseEvent mouse_event(juce::Component& c, juce::ModifierKeys mods, juce::Point<float> at) {
    auto const now = juce::Time::getCurrentTime();
    return {juce::Desktop::getInstance().getMainMouseSource(), at, mods, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now,
            {10, 10}, now, 1, false};
}

TEST_F(BoardUiCanvas, stepped_knobs_snap_to_the_nearest_step_with_ties_to_even_and_step_with_arrows) {
    PedalDetailPanel::SteppedKnob knob;
    knob.setRange(0.0, 1.0);
    knob.setValue(0.5, juce::dontSendNotification);
    knob.step = 0.25;
    struct Case {
        double attempted, snapped;
    } const cases[] = {{0.3, 0.25}, {0.375, 0.5}, {0.125, 0.0}, {0.625, 0.5}, {0.9, 1.0}, {0.0, 0.0}, {1.0, 1.0},
                       {1.5, 1.0},  {-0.2, 0.0}, {0.5, 0.5}};
    for (auto const& c : cases)
        EXPECT_DOUBLE_EQ(knob.snapValue(c.attempted, juce::Slider::absoluteDrag), c.snapped) << c.attempted;
    knob.step = 0.1;
    EXPECT_TRUE(knob.keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
    EXPECT_NEAR(knob.getValue(), 0.6, 1e-9);
    EXPECT_TRUE(knob.keyPressed(juce::KeyPress(juce::KeyPress::leftKey)));
    EXPECT_TRUE(knob.keyPressed(juce::KeyPress(juce::KeyPress::downKey)));
    EXPECT_NEAR(knob.getValue(), 0.4, 1e-9);
    knob.step = 0.0;
    EXPECT_DOUBLE_EQ(knob.snapValue(0.123, juce::Slider::absoluteDrag), 0.123);  // continuous
}

TEST_F(BoardUiCanvas, a_context_click_that_the_owner_takes_never_moves_the_knob) {
    PedalDetailPanel::TouchKnob knob;
    knob.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    knob.setRange(0.0, 1.0);
    knob.setValue(0.5, juce::dontSendNotification);
    knob.setSize(40, 40);
    int requests = 0;
    bool accept = true;
    knob.on_context_request = [&] {
        ++requests;
        return accept;
    };
    auto const right = juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier);
    knob.mouseDown(mouse_event(knob, right, {10, 10}));
    EXPECT_TRUE(knob.context_consumed);
    knob.mouseDrag(mouse_event(knob, right, {10, -90}));
    EXPECT_DOUBLE_EQ(knob.getValue(), 0.5);
    knob.mouseUp(mouse_event(knob, {}, {10, -90}));
    EXPECT_FALSE(knob.context_consumed);
    EXPECT_DOUBLE_EQ(knob.getValue(), 0.5);
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(knob.keyPressed(juce::KeyPress(juce::KeyPress::F10Key, juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_EQ(requests, 2);
    // Refused: the click is the slider's own.
    accept = false;
    knob.mouseDown(mouse_event(knob, right, {10, 10}));
    EXPECT_FALSE(knob.context_consumed);
    knob.mouseUp(mouse_event(knob, {}, {10, 10}));
}

}  // namespace
}  // namespace orvex::plugin
