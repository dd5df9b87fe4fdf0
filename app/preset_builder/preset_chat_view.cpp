#include "app/preset_builder/preset_chat_view.hpp"

#include <algorithm>
#include <cmath>

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {
namespace {

constexpr int kPinSlack = 12;

juce::String speaker(int kind) {
    switch (kind) {
        case 0: return "You";
        case 1: return "Preset Builder";
        case 2: return "System";
        default: return {};
    }
}

juce::Path bubble_path(juce::Rectangle<float> r, int kind) {
    juce::Path p;
    bool const bottom_left = kind == 0 || kind == 2;
    bool const bottom_right = kind != 0;
    p.addRoundedRectangle(r.getX(), r.getY(), r.getWidth(), r.getHeight(), 16.0f, 16.0f, true, true, bottom_left,
                          bottom_right);
    return p;
}

}  // namespace

PresetChatView::PresetChatView() {
    setTitle("Conversation messages");
    setDescription("Use the arrow keys or Page Up and Page Down to scroll.");
    setWantsKeyboardFocus(true);
    addAndMakeVisible(viewport);
    viewport.setViewedComponent(&page, false);
    viewport.setScrollBarsShown(true, false, false, false);
    setInterceptsMouseClicks(false, true);
}

PresetChatView::~PresetChatView() { viewport.setViewedComponent(nullptr, false); }

int PresetChatView::bottom() const { return std::max(0, page.getHeight() - viewport.getMaximumVisibleHeight()); }

bool PresetChatView::at_bottom() const { return viewport.getViewPositionY() >= bottom() - kPinSlack; }

void PresetChatView::scroll_to(int y) { viewport.setViewPosition(0, std::clamp(y, 0, bottom())); }

void PresetChatView::set(std::string id, std::vector<Line> next) {
    if (id == conversation_id && next == lines) return;
    bool const pin = id != conversation_id || at_bottom();
    int const kept = viewport.getViewPositionY();
    conversation_id = std::move(id);
    lines = std::move(next);
    layout();
    viewport.setViewPosition(0, pin ? bottom() : std::min(kept, bottom()));
}

juce::String PresetChatView::transcript_text(bool all) const {
    juce::StringArray entries;
    for (auto const& line : lines)
        if (all || !line.pending) entries.add(speaker(line.kind) + "\n" + line.text);
    return entries.joinIntoString("\n\n");
}

void PresetChatView::layout() {
    ++layout_runs;
    float const c = static_cast<float>(std::max(viewport.getWidth() - viewport.getScrollBarThickness(), 162) - 2);
    float const d = std::min((c - 30.0f - 14.0f) * 0.86f, 620.0f);
    float const e = d - 30.0f;
    // Text already laid out at this width is kept: only new or changed lines are shaped.
    std::vector<juce::TextLayout> previous;
    previous.swap(layouts);
    auto const reusable = e == laid_width ? std::min(previous.size(), laid_lines.size()) : std::size_t{0};
    bubbles.clear();
    float y = 12.0f;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto const& line = lines[i];
        if (i < reusable && laid_lines[i] == line) {
            auto laid = std::move(previous[i]);
            float const w = std::min(laid.getWidth() + 32.0f, d);
            float const h = laid.getHeight() + 22.0f;
            float const x = line.kind == 0 ? c - w - 6.0f : line.kind == 2 ? (c - w) * 0.5f : 42.0f;
            bubbles.emplace_back(x, y, w, h);
            layouts.push_back(std::move(laid));
            y += h + 14.0f;
            continue;
        }
        juce::AttributedString text;
        if (line.kind == 2) text.append("System\n", DesktopTheme::font(13.0f, true), juce::Colour(DesktopTheme::lavender_argb));
        text.append(line.text.trim(), DesktopTheme::font(15.0f, false),
                    line.kind == 0 ? juce::Colours::white : juce::Colour(DesktopTheme::text_argb));
        text.setWordWrap(juce::AttributedString::byWord);
        text.setLineSpacing(3.0f);
        juce::TextLayout laid;
        laid.createLayout(text, std::max(e, 1.0f));
        float const w = std::min(laid.getWidth() + 32.0f, d);
        float const h = laid.getHeight() + 22.0f;
        float const x = line.kind == 0 ? c - w - 6.0f : line.kind == 2 ? (c - w) * 0.5f : 42.0f;
        bubbles.emplace_back(x, y, w, h);
        layouts.push_back(std::move(laid));
        y += h + 14.0f;
    }
    laid_lines = lines;
    laid_width = e;
    int const width = static_cast<int>(c);
    page.setSize(width, lines.empty() ? 14 : static_cast<int>(y) + 2);
    page.repaint();
}

void PresetChatView::paint_lines(juce::Graphics& g) {
    for (std::size_t i = 0; i < lines.size() && i < bubbles.size(); ++i) {
        auto const r = bubbles[i];
        int const kind = lines[i].kind;
        auto const path = bubble_path(r, kind);
        if (kind == 0) {
            g.setGradientFill(juce::ColourGradient(juce::Colour(DesktopTheme::blue_argb).withAlpha(0.92f), r.getX(), r.getY(),
                                                   juce::Colour(DesktopTheme::violet_argb).withAlpha(0.92f), r.getRight(),
                                                   r.getBottom(), false));
            g.fillPath(path);
        } else {
            g.setColour(juce::Colours::white.withAlpha(0.07f));
            g.fillPath(path);
            g.setColour(juce::Colours::white.withAlpha(0.1f));
            g.strokePath(path, juce::PathStrokeType(1.0f));
            if (kind != 2)
                DesktopTheme::draw_icon_tile(g, {2.0f, r.getBottom() - 30.0f, 30.0f, 30.0f}, "sparkles",
                                             juce::Colour(0xff8f5cf7), false);
        }
        layouts[i].draw(g, {r.getX() + 16.0f, r.getY() + 11.0f, std::max(r.getWidth() - 32.0f, 0.0f),
                            std::max(r.getHeight() - 22.0f, 0.0f)});
    }
}

void PresetChatView::resized() {
    bool const pinned = at_bottom();
    int const kept = viewport.getViewPositionY();
    viewport.setBounds(getLocalBounds());
    layout();
    viewport.setViewPosition(0, pinned ? bottom() : std::min(kept, bottom()));
}

bool PresetChatView::keyPressed(juce::KeyPress const& key) {
    if (lines.empty()) return false;
    int const code = key.getKeyCode();
    if ((code == 'c' || code == 'C') && key.getModifiers().isCommandDown()) {
        if (on_copy) {
            on_copy();
            return true;
        }
    }
    int const y = viewport.getViewPositionY();
    int const visible = viewport.getViewHeight();
    if (key == juce::KeyPress::homeKey) {
        scroll_to(0);
    } else if (key == juce::KeyPress::endKey) {
        scroll_to(bottom());
    } else if (key == juce::KeyPress::pageUpKey) {
        scroll_to(y - visible);
    } else if (key == juce::KeyPress::pageDownKey) {
        scroll_to(y + visible);
    } else if (key == juce::KeyPress::upKey) {
        scroll_to(y - 24);
    } else if (key == juce::KeyPress::downKey) {
        scroll_to(y + 24);
    } else {
        return false;
    }
    return true;
}

void PresetChatView::paintOverChildren(juce::Graphics& g) {
    if (!hasKeyboardFocus(false)) return;
    g.setColour(juce::Colour(DesktopTheme::accent_argb));
    g.drawRoundedRectangle(getLocalBounds().toFloat().reduced(4.0f), 8.0f, 2.0f);
}

void PresetChatView::Page::mouseDown(juce::MouseEvent const& e) {
    if (view.lines.empty()) return;
    if (!e.mods.isPopupMenu()) {
        view.grabKeyboardFocus();
        return;
    }
    view.show_copy_menu(juce::PopupMenu::Options().withTargetComponent(this).withTargetScreenArea(
        juce::Rectangle<int>(e.getScreenPosition(), e.getScreenPosition()).expanded(1)));
}

void PresetChatView::show_copy_menu(juce::PopupMenu::Options options) {
    if (lines.empty()) return;
    juce::PopupMenu menu;
    menu.addItem(1, "Copy conversation", true);
    menu.setLookAndFeel(&getLookAndFeel());  // the window it opens in draws JUCE's own look
    menu.showMenuAsync(options, [self = juce::Component::SafePointer<PresetChatView>(this), id = conversation_id,
                                 text = transcript_text(true)](int result) {
        if (result != 1 || self == nullptr) return;
        if (self->conversation_id != id || self->transcript_text(true) != text) return;
        if (self->on_copy) self->on_copy();
    });
}

std::unique_ptr<juce::AccessibilityHandler> PresetChatView::createAccessibilityHandler() {
    juce::AccessibilityActions actions;
    actions.addAction(juce::AccessibilityActionType::showMenu,
                      [this] { show_copy_menu(juce::PopupMenu::Options().withTargetComponent(this)); });
    return std::make_unique<juce::AccessibilityHandler>(*this, juce::AccessibilityRole::group, std::move(actions));
}

}  // namespace orvex::plugin
