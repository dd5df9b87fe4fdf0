#pragma once
// The editor's own small components: settings rows, page tabs, the builder shortcut, the
// stage notice, the confirmation box, the modal overlay, the audio drawer and the board
// stage pieces (insert points, chain viewport, level glances, master strip, pedal cards)
// and the board editing model with undo and redo.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/editor/board/level_meters.hpp"
#include "app/editor/board/master_strip.hpp"
#include "app/editor/board/pedal_card.hpp"
#include "app/editor/board/pedalboard_model.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

// The icon of a page tab: 0 pedalboard, 1 presets, any other settings: a glyph of the embedded
// tab icon typeface at a height of 24.
juce::Path mobile_icon(int kind);
// The Preset Builder shortcut's icon: the embedded sparkles drawing.
std::unique_ptr<juce::Drawable> builder_shortcut_icon();

// The editor's tooltips, offered only to a pointer that moved: a component that comes under
// a pointer at rest (the window opening under it, a page change, a relayout, a card added)
// shows no tip until the pointer moves over it; a pointer that moved onto it gets its tip
// after the usual delay. A tip never takes a click: one shown where the pointer presses
// (kept inside the editor near its edges) lets the press through to what lies below.
// The presses that dismiss a tip are those inside its parent (JUCE's window listens to every
// press on the desktop, which keeps a 10 Hz poll of the pointer running for the window's life).
class HoverTooltipWindow : public juce::TooltipWindow {
public:
    HoverTooltipWindow(juce::Component* parent, int delay_ms) : juce::TooltipWindow(parent, delay_ms), owner(parent) {
        setInterceptsMouseClicks(false, false);
        juce::Desktop::getInstance().removeGlobalMouseListener(this);
        if (parent != nullptr) parent->addMouseListener(this, true);
    }
    ~HoverTooltipWindow() override {
        if (owner != nullptr) owner->removeMouseListener(this);
    }
    juce::String getTipFor(juce::Component& component) override;

protected:
    // Where the pointer is on the screen (the main mouse source's position).
    virtual juce::Point<float> pointer() const;
    // The component's own tip, as JUCE's window offers it.
    virtual juce::String own_tip(juce::Component& component) { return juce::TooltipWindow::getTipFor(component); }

private:
    juce::Component::SafePointer<juce::Component> owner;
    juce::Component::SafePointer<juce::Component> under;
    juce::Point<float> last_pointer;
    bool pointer_seen = false;
    bool hovered = false;
};

class SettingsLink : public juce::TextButton {
public:
    SettingsLink(juce::String const& text, juce::String description);
    void set_link_description(juce::String text);
    juce::String const& link_description() const noexcept { return description; }
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

private:
    juce::String description;
};

class MobileTab : public juce::TextButton {
public:
    MobileTab(juce::String const& text, juce::Path icon);
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

private:
    juce::Path icon;
};

class BuilderShortcut : public juce::TextButton {
public:
    explicit BuilderShortcut(juce::String const& text);
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
    std::unique_ptr<juce::Drawable> icon;
};

class StageNotice : public juce::Button {
public:
    StageNotice();
    bool say(juce::String message, juce::String action, bool warning, std::function<void()> run);
    int wanted_width() const;
    bool has_message() const noexcept { return message.isNotEmpty(); }
    juce::String const& text() const noexcept { return message; }
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
    void clicked() override;

private:
    juce::String message;
    juce::String action;
    bool warning = false;
    std::function<void()> run;
};

// The editor's own message box: the options' title, their message read-only and their
// first two buttons (accept answers 1, cancel 0), 620 x 302, drawn on the overlay's card.
class EditorConfirmation : public juce::Component {
public:
    EditorConfirmation(juce::MessageBoxOptions const& options, std::function<void(int)> result);
    ~EditorConfirmation() override;
    void resized() override;
    // Runs when the confirmation is deleted (its overlay dismissed, replaced or destroyed).
    void when_deleted(std::function<void()> action) { on_deleted = std::move(action); }
    juce::TextButton& accept_button() noexcept { return accept; }
    juce::TextButton& cancel_button() noexcept { return cancel; }
    juce::Label& title_label() noexcept { return title; }
    juce::TextEditor& message_box() noexcept { return message; }

private:
    juce::Label title;
    juce::TextEditor message;
    juce::TextButton accept;
    juce::TextButton cancel;
    std::function<void(int)> result;
    std::function<void()> on_deleted;
};

class EditorOverlay : public juce::Component, private juce::ComponentListener {
public:
    EditorOverlay(std::unique_ptr<juce::Component> content, std::function<void()> on_dismiss,
                  juce::Component* focus_return);
    ~EditorOverlay() override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    bool keyPressed(juce::KeyPress const& key) override;
    juce::Component* content() const noexcept { return content_.get(); }
    juce::Component* focus_return() const noexcept { return focus_return_.getComponent(); }
    void dismiss() {
        if (on_dismiss) on_dismiss();
    }

    juce::Rectangle<int> preferred() const noexcept { return preferred_; }
    // Set when the editor's deferred dismissal of this overlay has been posted: it goes at
    // the next turn of the message loop, so it no longer counts as open.
    void mark_closing() noexcept { closing_ = true; }
    bool closing() const noexcept { return closing_; }

private:
    void componentMovedOrResized(juce::Component&, bool, bool resized) override;
    std::unique_ptr<juce::Component> content_;
    juce::Rectangle<int> preferred_;
    bool laying_out = false;
    bool closing_ = false;
    std::function<void()> on_dismiss;
    juce::Component::SafePointer<juce::Component> focus_return_;
};

// Moves keyboard focus to the first focusable component inside scope (the last with
// towards_end); the scope itself takes focus when it holds none.
void focus_scope_edge(juce::Component& scope, bool towards_end);

class EditorAudioDrawer : public juce::Component {
public:
    EditorAudioDrawer(MasterIOStrip& strip, juce::ToggleButton& bypass, juce::TextButton& details,
                      juce::TextButton& done, juce::TextButton& device_toggle, juce::TextButton& device_settings,
                      std::function<void()> close);
    void anchor(juce::Rectangle<int> button);
    void paint(juce::Graphics& g) override;
    void mouseDown(juce::MouseEvent const& e) override;
    bool keyPressed(juce::KeyPress const& key) override;
    juce::Rectangle<int> panel() const noexcept { return panel_; }
    juce::Label& title() noexcept { return title_; }

private:
    MasterIOStrip& strip;
    juce::ToggleButton& bypass;
    juce::TextButton& details;
    juce::TextButton& done;
    juce::TextButton& device_toggle;
    juce::TextButton& device_settings;
    std::function<void()> close;
    juce::Label title_;
    juce::Rectangle<int> panel_;
};

}  // namespace orvex::plugin
