/*
 * Paints callbacks or whole components into in-memory images and answers questions about the
 * resulting pixels. The helpers that look for ink go by alpha alone, so they need an image
 * rendered on a transparent background; the colour comparisons also suit an opaque one, with the
 * expected blend computed by over. A global test environment keeps JUCE initialised while the
 * tests run.
 */
#include <gtest/gtest.h>

#include "theme_render.hpp"

#include <cstdlib>
#include "app/juce/testing/png_files.hpp"

namespace orvex::plugin::testing {
namespace {

// JUCE's message manager and its GUI singletons, for the whole test program.
class JuceEnvironment : public ::testing::Environment {
public:
    void SetUp() override { runtime_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    // Shuts JUCE down while the program is still running normally, not during the destruction of
    // static objects.
    void TearDown() override { runtime_.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> runtime_;
};

// Registered during static initialisation, before the tests start. GoogleTest owns the object, so
// it must not be deleted here.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

}  // namespace

juce::Image render(int width, int height, std::function<void(juce::Graphics&)> const& paint,
                   juce::Colour background) {
    // Cleared to transparent and held in ordinary memory, so pixels can be read back directly.
    juce::Image image(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    if (!background.isTransparent()) g.fillAll(background);
    paint(g);
    return image;
}

// The component needs its size beforehand. Passing true ignores the component's own alpha level.
juce::Image snapshot(juce::Component& component) {
    juce::Image image(juce::Image::ARGB, component.getWidth(), component.getHeight(), true,
                      juce::SoftwareImageType());
    juce::Graphics g(image);
    component.paintEntireComponent(g, true);
    return image;
}

// A blank image passes, and even an alpha of 1 outside the area fails.
bool clear_outside(juce::Image const& image, juce::Rectangle<int> keep) {
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (!keep.contains(x, y) && image.getPixelAt(x, y).getAlpha() != 0) return false;
    return true;
}

bool drawn_inside(juce::Image const& image, juce::Rectangle<int> area) {
    // Clipping keeps the loops within the image; an area wholly outside becomes empty and gives
    // false.
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt(x, y).getAlpha() != 0) return true;
    return false;
}

juce::Rectangle<int> ink_bounds(juce::Image const& image, int alpha_threshold) {
    // The extremes start inverted, so x1 stays -1 when no pixel exceeds the threshold.
    int x0 = image.getWidth(), y0 = image.getHeight(), x1 = -1, y1 = -1;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getAlpha() > alpha_threshold) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
    if (x1 < 0) return {};
    // Both extremes are inclusive, hence the + 1: ink from x = 3 to 7 is 5 wide.
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

bool same_pixels(juce::Image const& a, juce::Image const& b) {
    if (a.getBounds() != b.getBounds()) return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y)) return false;
    return true;
}

juce::Colour over(juce::Colour background, juce::Colour c) { return background.overlaidWith(c); }

bool near(juce::Colour a, juce::Colour b, int tolerance) {
    // The channels are promoted to int before subtracting, so 10 - 14 gives -4 and not a wrapped
    // value.
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs(a.getBlue() - b.getBlue()) <= tolerance && std::abs(a.getAlpha() - b.getAlpha()) <= tolerance;
}

::testing::AssertionResult pixel_is(juce::Image const& image, int x, int y, juce::Colour expected, int tolerance) {
    // JUCE returns transparent black for a position outside the image.
    auto const actual = image.getPixelAt(x, y);
    if (near(actual, expected, tolerance)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << actual.toDisplayString(true)
                                         << ", expected " << expected.toDisplayString(true);
}

void save_sheet(juce::Image const& image, juce::String const& name) {
    auto const folder = juce::File::getCurrentWorkingDirectory().getChildFile("theme-sheets");
    folder.createDirectory();
    auto const file = folder.getChildFile(name + ".png");
    // A failed write marks the test as failed but returns only from this function, so the caller
    // carries on.
    ASSERT_TRUE(orvex::testing::write_png_file(image, file)) << file.getFullPathName();
}

}  // namespace orvex::plugin::testing
