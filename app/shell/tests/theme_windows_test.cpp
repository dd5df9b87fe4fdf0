// The theme's windows of their own: the alert box JUCE's file dialog shows before it
// overwrites a file, and a pop-up menu in a window that cannot be see-through, drawn into
// images (saved under theme-sheets/ for a look). An alert box is a window on the display
// from its construction: the tests run inside a JUCE application (whose X error handlers
// JUCE installs) on a virtual display.

#include <gtest/gtest.h>

#include "theme_render.hpp"

namespace orvex::plugin {
namespace {

using namespace orvex::plugin::testing;

juce::Colour const card(0xff272324u);

// The alert as the file dialog asks for it, laid out inside a parent the size of a window.
struct Alert {
    explicit Alert(juce::LookAndFeel& look) {
        parent.setSize(1100, 700);
        box.reset(look.createAlertWindow("File already exists",
                                         "There's already a file called: /root/Documents/Board.orvexboard\n\nAre you "
                                         "sure you want to overwrite it?",
                                         "Overwrite", "Cancel", {}, juce::MessageBoxIconType::WarningIcon, 2, nullptr));
        parent.addAndMakeVisible(*box);
        box->sendLookAndFeelChange();  // lays it out again, now that it has a parent
    }
    ~Alert() {
        if (box) box->setLookAndFeel(nullptr);
    }
    juce::Component parent;
    std::unique_ptr<juce::AlertWindow> box;
};

TEST(ThemeWindows, the_file_dialogs_overwrite_alert_takes_the_theme) {
    DesktopTheme theme;
    Alert alert(theme);
    ASSERT_NE(alert.box, nullptr);
    EXPECT_EQ(&alert.box->getLookAndFeel(), &theme);
    ASSERT_GT(alert.box->getWidth(), 300);
    ASSERT_GT(alert.box->getHeight(), 100);
    juce::Image const shot = snapshot(*alert.box);
    save_sheet(shot, "file-exists-alert");
    // The card fill at the box's corners and beside the icon (JUCE's own look is grey-teal
    // there, with a red triangle for the icon).
    int const w = shot.getWidth(), h = shot.getHeight();
    for (auto const& [x, y] : {std::pair{3, 3}, {w - 4, 3}, {3, h - 4}, {w - 4, h - 4}, {12, 80}}) {
        EXPECT_TRUE(pixel_is(shot, x, y, card)) << x << "," << y;
    }
    // The warning tile in the theme's badge colour, not JUCE's red.
    juce::Colour const tile = shot.getPixelAt(30, 60);
    EXPECT_GT(tile.getRed(), 150);
    EXPECT_GT(tile.getGreen(), 90) << tile.toDisplayString(true);
    // "Overwrite" is the accented button, in the theme's text colour.
    for (auto* child : alert.box->getChildren()) {
        if (auto* b = dynamic_cast<juce::TextButton*>(child); b != nullptr && b->getButtonText() == "Overwrite") {
            EXPECT_EQ(b->findColour(juce::TextButton::buttonColourId).getARGB(), DesktopTheme::accent_argb);
        }
    }
}

// A menu window JUCE makes opaque (no compositor here): nothing of the window system's
// white shows at its rounded corners.
TEST(ThemeWindows, an_opaque_menu_window_shows_no_white_corners) {
    ASSERT_FALSE(juce::Desktop::canUseSemiTransparentWindows());  // what the window here is
    DesktopTheme theme;
    juce::Image const menu = render(
        180, 120, [&](juce::Graphics& g) { theme.drawPopupMenuBackgroundWithOptions(g, 180, 120, juce::PopupMenu::Options()); },
        white);
    save_sheet(menu, "menu-opaque-window");
    for (auto const& [x, y] : {std::pair{0, 0}, {179, 0}, {0, 119}, {179, 119}, {1, 1}}) {
        juce::Colour const c = menu.getPixelAt(x, y);
        EXPECT_LT(c.getBrightness(), 0.2f) << x << "," << y << " " << c.toDisplayString(true);
    }
    EXPECT_TRUE(pixel_is(menu, 90, 60, over(juce::Colour(0xff1c191au), juce::Colour(0xf62a2627u)), 3));
}

// Runs every test from the application's message loop, then quits with their result.
class ThemeWindowsApp : public juce::JUCEApplication {
public:
    juce::String const getApplicationName() override { return "orvex-theme-windows"; }
    juce::String const getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(juce::String const&) override {
        juce::MessageManager::callAsync([this] {
            int argc = 1;
            char name[] = "orvex_theme_window_tests";
            char* argv[] = {name, nullptr};
            ::testing::InitGoogleTest(&argc, argv);
            setApplicationReturnValue(RUN_ALL_TESTS());
            quit();
        });
    }
    void shutdown() override {}
    void systemRequestedQuit() override { quit(); }
};

}  // namespace
}  // namespace orvex::plugin

START_JUCE_APPLICATION(orvex::plugin::ThemeWindowsApp)
