// The transparent controls that lie on the pedal artwork: stepped knobs, touch knobs and
// touch buttons, with their context request for MIDI learn.

#include <algorithm>
#include <cmath>

#include "app/editor/board/pedal_detail_page.hpp"

namespace orvex::plugin {
namespace {

// Ctrl with a click counts as well, as is usual on macOS.
bool context_click(juce::MouseEvent const& e) { return e.mods.isRightButtonDown() || e.mods.isCtrlDown(); }

// Shift+F10 is the common keyboard equivalent of a right click, so the context request can be
// reached without a mouse.
bool context_key(juce::KeyPress const& key) {
    return key.getKeyCode() == juce::KeyPress::F10Key && key.getModifiers().isShiftDown();
}

}  // namespace

// ---- stepped knob -------------------------------------------------------------------------

double PedalDetailPanel::SteppedKnob::snapValue(double x, DragMode) {
    // An unchanged value passes as it is, even when it lies between two steps.
    if (x == getValue()) return x;
    // The ends are not rounded, so 0 and 1 stay reachable even when the step does not divide the
    // range evenly.
    if (x > 0.0 && x < 1.0 && step > 0.0) {
        double const q = x / step;
        double const b = std::floor(q);
        double const f = q - b;
        bool const odd = std::fmod(b, 2.0) != 0.0;
        // Rounds to the nearest step, and a tie goes to the even multiple. With a step of 0.25,
        // 0.375 is 1.5 steps and becomes 0.5, while 0.125 is half a step and becomes 0.
        x = (f > 0.5 || (f == 0.5 && odd)) ? step * (b + 1) : step * b;
    }
    // Rounding up can pass the end: with a step of 0.6, 0.95 rounds to 1.2 and is held at 1.
    return std::clamp(x, 0.0, 1.0);
}

bool PedalDetailPanel::SteppedKnob::keyPressed(juce::KeyPress const& key) {
    auto const mods = key.getModifiers();
    bool const plain = !mods.isShiftDown() && !mods.isCtrlDown() && !mods.isAltDown() && !mods.isCommandDown();
    int const code = key.getKeyCode();
    int direction = 0;
    if (code == juce::KeyPress::upKey || code == juce::KeyPress::rightKey) direction = 1;
    if (code == juce::KeyPress::downKey || code == juce::KeyPress::leftKey) direction = -1;
    // Only unmodified arrow keys on a stepped knob are handled here; all else goes to the slider's
    // own key handling.
    if (step > 0.0 && plain && direction != 0) {
        // Wraps the key press in a drag start and end, so listeners see one complete gesture.
        juce::Slider::ScopedDragNotification gesture(*this);
        setValue(snapValue(getValue() + direction * step, notDragging), juce::sendNotificationSync);
        return true;
    }
    return juce::Slider::keyPressed(key);
}

void PedalDetailPanel::SteppedKnob::finish_pointer_drag() {
    // A negative index means that no drag is under way, so there is nothing to end.
    if (getThumbBeingDragged() < 0) return;
    auto const now = juce::Time::getCurrentTime();
    juce::MouseEvent const up(juce::Desktop::getInstance().getMainMouseSource(), {}, juce::ModifierKeys(),
                              juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                              juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                              juce::MouseInputSource::defaultTiltY, this, this, now, {}, now, 1, true);
    // Ends the drag with a made-up release. Calling the juce::Slider version directly goes past
    // TouchKnob::mouseUp(), whose context flag could otherwise swallow it.
    juce::Slider::mouseUp(up);
}

// ---- touch knob ---------------------------------------------------------------------------

PedalDetailPanel::TouchKnob::~TouchKnob() = default;

void PedalDetailPanel::TouchKnob::mouseEnter(juce::MouseEvent const& e) {
    juce::Slider::mouseEnter(e);
    if (on_visual_change) on_visual_change();
}

void PedalDetailPanel::TouchKnob::mouseExit(juce::MouseEvent const& e) {
    juce::Slider::mouseExit(e);
    if (on_visual_change) on_visual_change();
}

void PedalDetailPanel::TouchKnob::mouseDown(juce::MouseEvent const& e) {
    // The press is consumed only if the handler exists and returns true; otherwise it starts an
    // ordinary drag.
    if (context_click(e) && on_context_request && on_context_request()) {
        context_consumed = true;
        return;
    }
    juce::Slider::mouseDown(e);
}

void PedalDetailPanel::TouchKnob::mouseDrag(juce::MouseEvent const& e) {
    // The slider never saw the press, so it must not see the drag or the release that follow;
    // mouseUp() clears the flag for the next press.
    if (context_consumed) return;
    juce::Slider::mouseDrag(e);
}

void PedalDetailPanel::TouchKnob::mouseUp(juce::MouseEvent const& e) {
    if (context_consumed) {
        context_consumed = false;
        return;
    }
    juce::Slider::mouseUp(e);
    if (on_visual_change) on_visual_change();
}

void PedalDetailPanel::TouchKnob::paint(juce::Graphics& g) {
    bool const focused = hasKeyboardFocus(false);
    // Without focus or pointer nothing is drawn and the artwork below shows alone. Focus gives a
    // solid ring, the pointer alone a fainter one.
    if (!focused && !isMouseOverOrDragging()) return;
    auto r = getLocalBounds().toFloat().reduced(2.0f);
    r.setSize(std::max(r.getWidth(), 0.0f), std::max(r.getHeight(), 0.0f));
    g.setColour(juce::Colour(0xff6976f5).withAlpha(focused ? 1.0f : 0.6f));
    g.drawEllipse(r, 2.0f);
}

bool PedalDetailPanel::TouchKnob::keyPressed(juce::KeyPress const& key) {
    if (context_key(key) && on_context_request && on_context_request()) return true;
    // Goes to SteppedKnob rather than straight to the slider, which keeps the arrow keys moving by
    // whole steps.
    return SteppedKnob::keyPressed(key);
}

void PedalDetailPanel::TouchKnob::focusGained(FocusChangeType cause) {
    juce::Slider::focusGained(cause);
    if (on_visual_change) on_visual_change();
}

void PedalDetailPanel::TouchKnob::focusLost(FocusChangeType cause) {
    juce::Slider::focusLost(cause);
    if (on_visual_change) on_visual_change();
}

void PedalDetailPanel::TouchKnob::valueChanged() {
    juce::Slider::valueChanged();
    if (on_visual_change) on_visual_change();
}

// ---- touch button -------------------------------------------------------------------------

PedalDetailPanel::TouchButton::~TouchButton() = default;

void PedalDetailPanel::TouchButton::mouseDown(juce::MouseEvent const& e) {
    // A consumed press never reaches the button, so asking for the context menu does not also
    // click it.
    if (context_click(e) && on_context_request && on_context_request()) {
        context_consumed = true;
        return;
    }
    juce::TextButton::mouseDown(e);
}

void PedalDetailPanel::TouchButton::mouseDrag(juce::MouseEvent const& e) {
    if (context_consumed) return;
    juce::TextButton::mouseDrag(e);
}

void PedalDetailPanel::TouchButton::mouseUp(juce::MouseEvent const& e) {
    if (context_consumed) {
        context_consumed = false;
        return;
    }
    juce::TextButton::mouseUp(e);
}

bool PedalDetailPanel::TouchButton::keyPressed(juce::KeyPress const& key) {
    if (context_key(key) && on_context_request && on_context_request()) return true;
    return juce::TextButton::keyPressed(key);
}

void PedalDetailPanel::TouchButton::paintButton(juce::Graphics& g, bool, bool) {
    // Hover and pressed states are ignored on purpose of the artwork below: the keyboard focus
    // ring is all this button paints.
    if (!hasKeyboardFocus(false)) return;
    auto r = getLocalBounds().toFloat().reduced(2.0f);
    r.setSize(std::max(r.getWidth(), 0.0f), std::max(r.getHeight(), 0.0f));
    g.setColour(juce::Colour(0xff6976f5));
    g.drawRoundedRectangle(r, 5.0f, 2.0f);
}

}  // namespace orvex::plugin
