// The theme's windows of their own: alert boxes (JUCE's file dialog asks before it overwrites
// a file, among others) and pop-up menus. Both are desktop windows with no parent to inherit
// the look from; where the desktop cannot show a see-through window (no compositor) they are
// opaque, and whatever the look leaves unpainted shows as the window system's white.

#include "app/shell/desktop_theme.hpp"


namespace orvex::plugin {
namespace {

// The darkest fill of the application's pages: what an opaque menu's corners show.
juce::Colour const menu_backdrop(0xff1c191au);

}  // namespace

juce::AlertWindow* DesktopTheme::createAlertWindow(juce::String const& title, juce::String const& message,
                                                   juce::String const& button1, juce::String const& button2,
                                                   juce::String const& button3, juce::MessageBoxIconType icon,
                                                   int buttons, juce::Component* associated) {
    // The look is set before the buttons are added, so that they are sized by it.
    auto* window = new juce::AlertWindow(title, message, icon, associated);
    window->setLookAndFeel(this);
    auto const initial = [](juce::String const& text) {
        return juce::KeyPress((int) juce::CharacterFunctions::toLowerCase(text[0]), 0, 0);
    };
    juce::KeyPress const escape(juce::KeyPress::escapeKey), enter(juce::KeyPress::returnKey);
    if (buttons <= 1) {
        window->addButton(button1, 0, escape, enter);
    } else {
        juce::KeyPress const first = initial(button1);
        juce::KeyPress second = initial(button2);
        if (second == first) second = {};
        if (buttons == 2) {
            window->addButton(button1, 1, enter, first);
            window->addButton(button2, 0, escape, second);
        } else {
            window->addButton(button1, 1, first);
            window->addButton(button2, 2, second);
            window->addButton(button3, 0, escape);
        }
    }
    // The first button is the one the box asks for: the accent fill.
    for (auto* child : window->getChildren()) {
        if (auto* b = dynamic_cast<juce::TextButton*>(child); b != nullptr && b->getButtonText() == button1) {
            if (buttons > 1) b->setColour(juce::TextButton::buttonColourId, juce::Colour(accent_argb));
            break;
        }
    }
    return window;
}

void DesktopTheme::drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert, juce::Rectangle<int> const& text_area,
                                juce::TextLayout& layout) {
    // Square: the window is opaque wherever the desktop cannot show through it.
    auto const bounds = alert.getLocalBounds().toFloat();
    g.fillAll(alert.findColour(juce::AlertWindow::backgroundColourId));
    g.setColour(alert.findColour(juce::AlertWindow::outlineColourId));
    g.drawRect(bounds, 1.0f);
    int icon_space = 0;
    auto const type = alert.getAlertType();
    if (type != juce::MessageBoxIconType::NoIcon) {
        auto const tint = type == juce::MessageBoxIconType::WarningIcon ? juce::Colour(badge_argb) : juce::Colour(accent_argb);
        draw_icon_tile(g, {22.0f, 24.0f, 44.0f, 44.0f}, type == juce::MessageBoxIconType::WarningIcon ? "alert" : "info",
                       tint, false);
        icon_space = 80;
    }
    juce::Rectangle<int> const text(text_area.getX() + icon_space, 30, alert.getWidth() - icon_space,
                                    alert.getHeight() - getAlertWindowButtonHeight() - 20);
    layout.draw(g, text.toFloat());
}

juce::Font DesktopTheme::getAlertWindowTitleFont() { return font(18, true); }
juce::Font DesktopTheme::getAlertWindowMessageFont() { return font(15, false); }
juce::Font DesktopTheme::getAlertWindowFont() { return font(15, false); }

void DesktopTheme::drawPopupMenuBackgroundWithOptions(juce::Graphics& g, int width, int height,
                                                      juce::PopupMenu::Options const&) {
    // JUCE makes the menu's window opaque when its fill is, or when the desktop cannot show
    // a see-through window: the rounded corners then need a fill of their own.
    if (findColour(juce::PopupMenu::backgroundColourId).isOpaque() || !juce::Desktop::canUseSemiTransparentWindows()) {
        g.fillAll(menu_backdrop);
    }
    drawPopupMenuBackground(g, width, height);
}

}  // namespace orvex::plugin
