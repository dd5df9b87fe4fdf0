// Pedal cards, insert points and the chain viewport.

#include "app/editor/board/pedal_card.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/editor/board/pedal_canvas.hpp"
#include "app/shell/desktop_theme.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {

namespace {

constexpr juce::uint32 kWhite = 0xffffffff;
constexpr juce::uint32 kDark = 0xff1c191a;
constexpr juce::uint32 kText = 0xfff5f5f5;
constexpr juce::uint32 kMuted = 0xffa9a3cc;
constexpr juce::uint32 kAccent = 0xff6976f5;
constexpr juce::uint32 kBlue = 0xff308ef2;
constexpr juce::uint32 kViolet = 0xffcc4bfa;

// std::lround rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. Layout code rounds
// edges and sizes one by one with it, so a right edge can differ by a pixel from the rounded float
// edge.
int near(double v) { return static_cast<int>(std::lround(v)); }

// Effects every installation knows by name before a library entry names them: the
// internal renderers of model and impulse-response files.
struct KnownEffect {
    // Held as a function, so the table can be constexpr without the identity being known at
    // compile time; effect_name calls it during the lookup.
    std::string_view (*sha256)() noexcept;
    char const* name;
};
constexpr KnownEffect known_effects[] = {
    {appliance::model_renderers::nam_renderer_identity, "NAM model"},
    {appliance::model_renderers::first_ir_renderer_identity, "Cabinet IR"},
    {appliance::model_renderers::second_ir_renderer_identity, "Cabinet IR"},
};

}  // namespace

juce::String effect_name(pedalboard::Node const& node) {
    // The first matching identity wins. An unlisted effect is named by the first eight characters
    // of its hash; a shorter hash is used whole, since substr from position 0 cannot throw.
    for (auto const& k : known_effects)
        if (node.effectSha256 == k.sha256()) return k.name;
    return "Effect " + juce::String(node.effectSha256.substr(0, 8));
}

// ---- card ------------------------------------------------------------------------------------

PedalCard::PedalCard(pedalboard::Node n, int slot) : node(std::move(n)), automation_slot(slot) {
    // Reads the member, because the parameter n has already been moved from.
    auto const name = effect_name(node);
    auto const id = juce::String(node.id);
    setButtonText(name);
    setTitle(name);
    setComponentID("pedal-" + id);
    setTooltip("Edit " + name + ". Option and the arrow keys move this pedal.");
    for (juce::Component* c : std::initializer_list<juce::Component*>{&remove_button, &left_button, &right_button,
                                                                       &more_button, &footswitch, &handle}) {
        addAndMakeVisible(*c);
        // Moving the pointer onto a child sends the card a mouseExit, so the card also listens to
        // its children. The false limits this to the child itself, without its nested components.
        c->addMouseListener(&child_hover, false);
    }
    setWantsKeyboardFocus(true);
    remove_button.setComponentID("chain-remove-" + id);
    left_button.setComponentID("chain-left-" + id);
    right_button.setComponentID("chain-right-" + id);
    more_button.setComponentID("chain-more-" + id);
    handle.setComponentID("chain-drag-" + id);
    footswitch.setComponentID("chain-bypass-" + id);
    handle.setButtonText("=");
    handle.setTitle("Drag to reorder pedal");
    handle.setTooltip("Drag onto another pedal to place before it. Arrow buttons also reorder.");
    remove_button.setButtonText(juce::String::fromUTF8("\xc3\x97"));
    remove_button.setTitle("Remove pedal");
    remove_button.setTooltip("Remove this pedal from the Pedalboard.");
    left_button.setTitle("Move pedal left");
    right_button.setTitle("Move pedal right");
    more_button.setTitle("Pedal actions");
    footswitch.setTitle("Bypass pedal");
    // The callback is looked up at click time, so the owner may assign on_action after
    // construction; until then a click does nothing.
    remove_button.onClick = [this] {
        if (on_action) on_action(pedal_action::remove);
    };
    left_button.onClick = [this] {
        if (on_action) on_action(pedal_action::move_left);
    };
    right_button.onClick = [this] {
        if (on_action) on_action(pedal_action::move_right);
    };
    footswitch.onClick = [this] {
        if (on_bypass) on_bypass();
    };
    more_button.onClick = [this] { show_actions(); };
    auto glyph = [](juce::Component& c, char const* g) {
        c.getProperties().set("orvex-glyph", g);
        c.getProperties().set("orvex-glyph-only", true);
    };
    glyph(remove_button, "close");
    glyph(left_button, "left");
    glyph(right_button, "right");
    glyph(more_button, "more");
    glyph(handle, "grip");
    handle.setMouseCursor(juce::MouseCursor::DraggingHandCursor);
    // Handle::mouseDrag calls this for each drag event past its threshold, so the
    // isDragAndDropActive test keeps one gesture from starting a second drag. Without a container
    // above the card nothing happens.
    handle.on_drag_start = [this] {
        auto* container = juce::DragAndDropContainer::findParentDragContainerFor(this);
        if (container == nullptr || container->isDragAndDropActive()) return;
        // The card, not the handle, is passed as the source, because isInterestedInDragSource and
        // itemDropped cast the source back to PedalCard. With an empty image JUCE drags a snapshot
        // of the card.
        container->startDragging(juce::String(chain_drag_prefix) + juce::String(node.id), this, juce::ScaledImage(),
                                 false, nullptr, nullptr);
    };
    // addAndMakeVisible has shown all the controls; this hides the hover controls again until the
    // pointer or the focus is on the card.
    update_actions();
}

// Detaches child_hover while the buttons and the listener are both still alive, so the order in
// which the members are destroyed does not matter.
PedalCard::~PedalCard() {
    for (juce::Component* c : std::initializer_list<juce::Component*>{&remove_button, &left_button, &right_button,
                                                                       &more_button, &footswitch, &handle})
        c->removeMouseListener(&child_hover);
}

// The index counts from zero and the spoken label from one: index 0 with an effect named "NAM
// model" gives "Edit pedal 1, NAM model". The position is stored as text in the titles, so this
// has to be called again when the card's place in the chain changes.
void PedalCard::set_accessible_position(std::size_t index) {
    auto const label = "pedal " + juce::String(static_cast<juce::int64>(index) + 1) + ", " + getButtonText();
    setTitle("Edit " + label);
    remove_button.setTitle("Remove " + label);
    left_button.setTitle("Move " + label + " left");
    right_button.setTitle("Move " + label + " right");
    more_button.setTitle("Actions for " + label);
    footswitch.setTitle("Bypass " + label);
    handle.setTitle("Drag to reorder " + label);
}

// Keeps 44 pixels above and 48 below for the two button rows, and 10 at each side. A 220 by 400
// card gives x 10, y 44, width 200, height 308. A card too small for the margins gets a zero size,
// never a negative one.
juce::Rectangle<float> PedalCard::body_area() const {
    float const h = static_cast<float>(getHeight()), w = static_cast<float>(getWidth());
    float const top = 44.0f;
    float const H = std::max(std::max(h - 44.0f, 0.0f) - 48.0f, 0.0f);
    float const W = std::max(w - 20.0f, 0.0f);
    return {10.0f, top, W, H};
}

namespace {

// The slot of a pedal drawn without a pedal image: B = min(0.56 H, W - 12) wide, the body
// area's height, centred.
juce::Rectangle<float> plain_slot(juce::Rectangle<float> area) {
    // For the 200 by 308 area, 0.56 * 308 = 172.48 is less than 200 - 12 = 188, so the slot is
    // 172.48 wide and starts at x = 10 + 27.52 / 2 = 23.76.
    float const B = std::max(std::min(0.56f * area.getHeight(), area.getWidth() - 12.0f), 0.0f);
    return {area.getX() + (area.getWidth() - B) / 2.0f, area.getY(), B, area.getHeight()};
}

// The body that DesktopTheme::draw_pedal draws into a slot (aspect 0.58, centred), so that
// the card's shadows, rings and footswitch sit on the drawn pedal.
juce::Rectangle<float> drawn_pedal_body(juce::Rectangle<float> slot) {
    // The width is the limit for slots from plain_slot, which are at most 0.56 of their height
    // wide, below the 0.58 aspect. The 172.48 by 308 slot gives a body 297.38 high, starting 5.31
    // below the slot's top.
    float const bh = std::min(slot.getWidth() / 0.58f, slot.getHeight());
    float const bw = 0.58f * bh;
    return {slot.getCentreX() - bw / 2.0f, slot.getCentreY() - bh / 2.0f, bw, bh};
}

}  // namespace

// Asks for a body image that really takes up space. This is stricter than
// PedalCanvas::has_picture, which also accepts a logo; paintButton uses the difference to put a
// logo on a drawn pedal.
bool PedalCard::has_pedal_image() const {
    if (!artwork) return false;
    auto const body = PedalCanvas::body_of(*artwork, body_area());
    return body.getWidth() > 0 && body.getHeight() > 0;
}

// The one rectangle that shadows, rings, button rows and the drawn pedal are aligned to. It
// changes when an artwork with a body image replaces the drawn pedal, because the two have
// different proportions.
juce::Rectangle<float> PedalCard::body_bounds() const {
    auto const area = body_area();
    if (artwork) {
        auto const body = PedalCanvas::body_of(*artwork, area);
        if (body.getWidth() > 0 && body.getHeight() > 0) return body;
    }
    return drawn_pedal_body(plain_slot(area));
}

juce::Rectangle<int> PedalCard::footswitch_bounds() const {
    auto const area = body_area();
    float const left = area.getX(), top = area.getY(), W = area.getWidth(), H = area.getHeight();
    // The artwork's stomp area only where the artwork's face is drawn: a pedal whose images
    // have not arrived is the drawn pedal, and its footswitch is the one the user sees.
    if (has_pedal_image() && artwork->effect.stomper_up) {
        auto const& effect = artwork->effect;
        // Uses the same area and effect bounds for the fit as the artwork itself, so the button
        // lies on the pictured switch. The released position is asked for in any case, so the
        // click target stays put.
        auto const r = PedalCanvas::fit(effect.bounds(), area, PedalCanvas::stomp_area(effect, false));
        return {near(r.getX()), near(r.getY()), near(r.getWidth()), near(r.getHeight())};
    }
    if (!has_pedal_image()) {
        // Over the drawn pedal's footswitch (0.26 of its width across, 0.7 of its height down).
        auto const body = body_bounds();
        // The 12 extra pixels leave a margin of about 6 around the drawn switch for the ring of
        // Footswitch::paintButton. A body 172.48 wide gives 45 + 12 = 57 pixels.
        int const side = near(0.26f * body.getWidth()) + 12;
        return {near(body.getCentreX()) - side / 2, near(body.getY() + 0.7f * body.getHeight()) - side / 2, side, side};
    }
    // Artwork with a body but no stomper_up gets a 36 pixel square centred at 0.5 + 0.29 = 0.79 of
    // the area's height. In the 200 by 308 area that is x 92, y 269.
    return {near(left + (W - 36.0f) / 2.0f), near(top + (H - 36.0f) / 2.0f + 0.29f * H), 36, 36};
}

// Columns follow the pedal's body, rows follow the body area, so buttons hug a narrow pedal but
// stay at the same height on cards of equal size. Positions are computed here and not while
// painting, so a change of artwork needs another call to realign them.
void PedalCard::resized() {
    auto const body = body_bounds();
    auto const area = body_area();
    int const bx = near(body.getX()), bw = near(body.getWidth());
    int const upper = near(area.getY()) - 34;
    remove_button.setBounds(bx, upper, 26, 26);
    more_button.setBounds(bx + bw - 26, upper, 26, 26);
    int const lower = near(area.getY()) + near(area.getHeight()) + 10;
    // 98 is the width of the lower group: 26 + 6 + 34 + 6 + 26. With the body at x 24 and 172
    // wide, the group starts at 24 + 37 = 61 and ends at 159. On a body narrower than 98 it sticks
    // out on both sides.
    int const gx = bx + (bw - 98) / 2;
    left_button.setBounds(gx, lower, 26, 26);
    handle.setBounds(gx + 32, lower, 34, 26);
    right_button.setBounds(gx + 72, lower, 26, 26);
    footswitch.setBounds(footswitch_bounds());
}

bool PedalCard::has_focus_inside() const { return hasKeyboardFocus(true); }

// Works out visibility from the present hover and focus state instead of toggling it, so extra or
// repeated calls do no harm. The true in isMouseOver counts the children too.
void PedalCard::update_actions() {
    bool const show = isMouseOver(true) || has_focus_inside();
    for (juce::Component* c : std::initializer_list<juce::Component*>{&remove_button, &left_button, &right_button,
                                                                       &more_button, &handle})
        c->setVisible(show);
    // The footswitch is left out of the hiding, so bypass can be clicked without hovering first.
    // The repaint is needed because paintButton shows the caption only while the arrow buttons are
    // hidden.
    footswitch.setVisible(true);
    repaint();
}

// When the pointer crosses from the card to a button, the exit arrives before the enter. Waiting
// for the message queue lets the new hover state settle, so the buttons do not flicker. The
// SafePointer covers a card deleted before the message runs.
void PedalCard::defer_update_actions() {
    juce::Component::SafePointer<PedalCard> self(this);
    juce::MessageManager::callAsync([self] {
        if (self != nullptr) self->update_actions();
    });
}

void PedalCard::ChildHover::mouseEnter(juce::MouseEvent const&) { card->update_actions(); }
void PedalCard::ChildHover::mouseExit(juce::MouseEvent const&) { card->defer_update_actions(); }

void PedalCard::mouseEnter(juce::MouseEvent const& e) {
    juce::TextButton::mouseEnter(e);
    update_actions();
}

void PedalCard::mouseExit(juce::MouseEvent const& e) {
    juce::TextButton::mouseExit(e);
    defer_update_actions();
}

void PedalCard::mouseDown(juce::MouseEvent const& e) {
    // The base class is not told about this press, so opening the menu does not also count as
    // pressing the button. mouseUp skips the matching release with the same test.
    if (e.mods.isPopupMenu() || e.mods.isCtrlDown()) {
        show_actions();
        return;
    }
    juce::TextButton::mouseDown(e);
}

void PedalCard::mouseDrag(juce::MouseEvent const& e) {
    // Movement of up to 6 pixels still counts as a click. body_dragged then lets the gesture start
    // just one drag, and a disabled handle also blocks dragging by the body.
    if (!body_dragged && !e.mods.isPopupMenu() && !e.mods.isCtrlDown() && e.getDistanceFromDragStart() > 6 &&
        handle.isEnabled() && handle.on_drag_start) {
        body_dragged = true;
        // Drops the pressed look. While body_dragged is set, the base class gets no further drag
        // events that could bring it back.
        setState(juce::Button::buttonNormal);
        handle.on_drag_start();
    }
    if (!body_dragged) juce::TextButton::mouseDrag(e);
}

void PedalCard::mouseUp(juce::MouseEvent const& e) {
    if (e.mods.isPopupMenu() || e.mods.isCtrlDown()) return;
    // Reads and clears the flag in one step. The release that ends a drag stops here, so
    // reordering a pedal does not also click it and open it for editing.
    if (std::exchange(body_dragged, false)) {
        setState(juce::Button::buttonNormal);
        return;
    }
    juce::TextButton::mouseUp(e);
}

bool PedalCard::keyPressed(juce::KeyPress const& key) {
    auto const mods = key.getModifiers();
    bool const plain = !mods.isShiftDown() && !mods.isCtrlDown() && !mods.isAltDown() && !mods.isCommandDown();
    int const code = key.getKeyCode();
    if ((code == juce::KeyPress::deleteKey || code == juce::KeyPress::backspaceKey) && plain && on_action) {
        // Returns right after the callback without touching a member again, as the handler is free
        // to change the chain this card belongs to.
        on_action(pedal_action::remove);
        return true;
    }
    if (mods.isAltDown() && on_action) {
        // The enabled state of the arrow buttons is the one record of whether a move is possible;
        // the keyboard, the menu and the buttons all go by it.
        if (code == juce::KeyPress::leftKey && left_button.isEnabled()) on_action(pedal_action::move_left);
        if (code == juce::KeyPress::rightKey && right_button.isEnabled()) on_action(pedal_action::move_right);
        return true;
    }
    if (code == juce::KeyPress::F10Key && mods.isShiftDown()) {
        show_actions();
        return true;
    }
    return juce::TextButton::keyPressed(key);
}

void PedalCard::focusGained(FocusChangeType cause) {
    juce::TextButton::focusGained(cause);
    update_actions();
}

void PedalCard::focusLost(FocusChangeType cause) {
    juce::TextButton::focusLost(cause);
    update_actions();
}

void PedalCard::focusOfChildComponentChanged(FocusChangeType) { update_actions(); }

// The item numbers are the contract with run_menu_item and must be changed in both places. Zero is
// kept free, because JUCE reports it when the menu is dismissed without a choice.
void PedalCard::show_actions() {
    juce::PopupMenu menu;
    menu.addItem(1, "Edit pedal", true);
    menu.addSeparator();
    menu.addItem(2, "Duplicate pedal", can_duplicate);
    menu.addItem(3, "Move left", left_button.isEnabled());
    menu.addItem(4, "Move right", right_button.isEnabled());
    menu.addItem(5, "Remove pedal", true);
    // The menu answers asynchronously, and the card may be gone by then.
    juce::Component::SafePointer<PedalCard> self(this);
    // The menu opens in the window, whose look is JUCE's own: it takes the card's theme.
    menu.setLookAndFeel(&getLookAndFeel());
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(this).withParentComponent(getTopLevelComponent()),
                       [self](int result) {
                           if (self != nullptr && result != 0) self->run_menu_item(result);
                       });
}

void PedalCard::run_menu_item(int item) {
    // Editing goes through the button's own click, so it is handled before the on_action test and
    // works without that callback.
    if (item == 1) {
        triggerClick();
        return;
    }
    if (!on_action) return;
    if (item == 2) on_action(pedal_action::duplicate);
    if (item == 3) on_action(pedal_action::move_left);
    if (item == 4) on_action(pedal_action::move_right);
    if (item == 5) on_action(pedal_action::remove);
}

void PedalCard::Handle::mouseDrag(juce::MouseEvent const& e) {
    if (e.getDistanceFromDragStart() > 6 && on_drag_start) on_drag_start();
}

// Accepts another card with the same parent, so a pedal cannot be dropped on itself or into a
// different container. If the source was deleted during the drag, its pointer is null and the cast
// fails cleanly.
bool PedalCard::isInterestedInDragSource(SourceDetails const& source) {
    auto* other = dynamic_cast<PedalCard*>(source.sourceComponent.get());
    return other != nullptr && other != this && other->getParentComponent() == getParentComponent();
}

void PedalCard::itemDragEnter(SourceDetails const&) {
    drag_over = true;
    repaint();
}

void PedalCard::itemDragExit(SourceDetails const&) {
    drag_over = false;
    repaint();
}

void PedalCard::itemDropped(SourceDetails const& source) {
    drag_over = false;
    repaint();
    // Repeats the interest test because the static_cast below relies on it. The marker is cleared
    // first, so a refused drop does not leave the bar on screen.
    if (!isInterestedInDragSource(source) || !on_drop) return;
    on_drop(static_cast<PedalCard*>(source.sourceComponent.get())->node.id);
}

void PedalCard::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    auto const body = body_bounds();
    float const bx = body.getX(), by = body.getY(), bw = body.getWidth(), bh = body.getHeight();
    float const r = 0.07f * bw;
    auto const black = juce::Colour(0xff000000);
    auto const accent = juce::Colour(kAccent);
    DesktopTheme::draw_soft_shadow(g, {bx + 0.05f * bw, by + 0.075f * bh, std::max(0.9f * bw, 0.0f), std::max(0.94f * bh, 0.0f)},
                                   r, 0.17f * bw, selected ? 0.56f : 0.46f, black);
    DesktopTheme::draw_soft_shadow(g, {bx + 2, by + 5, std::max(bw - 4, 0.0f), std::max(bh - 4, 0.0f)}, r, 5.0f, 0.5f,
                                   black);
    if (selected) DesktopTheme::draw_soft_shadow(g, body, r, 0.11f * bw, 0.34f, accent);
    // Set afresh on each paint, since draw can fail even when a body image exists. The fallback
    // pedal and the caption below both depend on it.
    drew_artwork = false;
    PedalVisualState face;
    face.knobs = visual_state.knobs;
    // The destination has five places, so visual_state.switches must not hold more than five
    // values. The face's pressed flag is not set here and keeps its default of false.
    std::copy(visual_state.switches.begin(), visual_state.switches.end(), face.switches.begin());
    face.bypassed = bypassed;
    if (has_pedal_image()) {
        // JUCE applies the current colour's opacity to images, so a colour left over from the
        // shadows could draw the pedal translucent.
        g.setColour(juce::Colour(kWhite));
        drew_artwork = PedalCanvas::draw(g, *artwork, body_area(), face);
    }
    if (!drew_artwork) {
        // The drawn pedal the effect pickers show for an effect without artwork; an artwork
        // that is only a picture (a square thumbnail) goes on its upper face, its aspect kept,
        // in place of the knobs. An artwork with no picture at hand (its images not fetched
        // yet) leaves the drawn pedal whole, knobs and all.
        DesktopTheme::draw_pedal(g, body, face_colour, getButtonText());
        if (artwork != nullptr && PedalCanvas::has_picture(*artwork)) {
            juce::Rectangle<float> const upper{bx + 0.08f * bw, by + 0.06f * bh, 0.84f * bw, 0.56f * bh};
            // Covers the knobs that draw_pedal has just painted, so they do not show beside or
            // through the picture. The gradient runs across the whole body, not just this plate,
            // so its shading follows the pedal.
            g.setGradientFill(juce::ColourGradient(face_colour.interpolatedWith(juce::Colour(0xff1c191a), 0.42f), bx, by,
                                                   face_colour.interpolatedWith(juce::Colour(0xff0f0d0e), 0.8f), bx + bw,
                                                   by + bh, false));
            g.fillRoundedRectangle(upper.expanded(2.0f), 0.06f * bw);
            g.setColour(juce::Colour(kWhite));
            (void)PedalCanvas::draw(g, *artwork, upper, face);
        }
    }
    // Painted after the face and before the rings: artwork and drawn pedal are dimmed alike, while
    // selection and focus stay at full strength.
    if (bypassed) {
        g.setColour(juce::Colour(kDark).withAlpha(0.4f));
        g.fillRoundedRectangle(body, r);
    }
    // The rings run 5 pixels outside the body, and adding 5 to the corner radius keeps their
    // corners parallel to it.
    juce::Rectangle<float> const o{bx - 5, by - 5, std::max(bw + 10, 0.0f), std::max(bh + 10, 0.0f)};
    if (selected) {
        g.setGradientFill(juce::ColourGradient(juce::Colour(kBlue), o.getX(), o.getY(), juce::Colour(kViolet), o.getRight(),
                                               o.getBottom(), false));
        g.drawRoundedRectangle(o, r + 5, 2.0f);
    } else if (highlighted || down) {
        g.setColour(juce::Colour(kWhite).withAlpha(0.18f));
        g.drawRoundedRectangle(o, r + 5, 1.0f);
    }
    // A selected card already has a ring on this rectangle, so focus adds its own only when the
    // card is not selected.
    if (has_focus_inside() && !selected) {
        g.setColour(accent);
        g.drawRoundedRectangle(o, r + 7, 2.0f);
    }
    // The bar stands at the card's left edge because a drop places the dragged pedal before this
    // one.
    if (drag_over) {
        juce::Rectangle<float> const bar{1, by + 8, 3, bh - 16};
        DesktopTheme::draw_soft_shadow(g, bar, 1.5f, 5.0f, 0.45f, accent);
        g.setColour(accent);
        g.fillRoundedRectangle(bar, 1.5f);
    }
    // The caption shares its strip with the lower buttons: in a 400 pixel high card it covers y
    // 364 to 384 and they cover 362 to 388. update_actions shows and hides them together, so one
    // button speaks for the group.
    if (!left_button.isVisible()) {
        juce::String const status = bypassed ? "Bypassed" : "";
        juce::String text = status;
        // Artwork narrower than 96 pixels also gets its name in the caption. At 80 pixels a
        // bypassed "NAM model" reads "NAM model · Bypassed" and an active one "NAM model"; at 96
        // the caption is "Bypassed" or absent.
        if (drew_artwork && bw < 96)
            text = status.isEmpty() ? getButtonText() : getButtonText() + juce::String::fromUTF8(" \xc2\xb7 ") + status;
        if (text.isNotEmpty()) {
            g.setFont(DesktopTheme::font(12.0f, selected));
            g.setColour(selected ? juce::Colour(kText) : juce::Colour(kMuted));
            auto const area = body_area();
            g.drawFittedText(text, {0, static_cast<int>(area.getY() + area.getHeight()) + 12, getWidth(), 20},
                             juce::Justification::centred, 1, 1.0f);
        }
    }
}

void PedalCard::Footswitch::paintButton(juce::Graphics& g, bool highlighted, bool) {
    // The switch itself belongs to the pedal's face underneath, so this button adds just a ring on
    // hover or focus. The 1 pixel inset keeps the 2 pixel stroke inside the bounds.
    if (!highlighted && !hasKeyboardFocus(false)) return;
    g.setColour(juce::Colour(kAccent));
    g.drawEllipse({1.0f, 1.0f, std::max(getWidth() - 2.0f, 0.0f), std::max(getHeight() - 2.0f, 0.0f)}, 2.0f);
}

// ---- insert point ----------------------------------------------------------------------------

InsertPoint::InsertPoint(int index) : juce::Button("Add an effect here") {
    setComponentID("insert-effect-" + juce::String(index));
    // The component ID keeps the zero-based index, while the title counts from one: index 0 reads
    // "before pedal 1".
    setTitle("Add effect before pedal " + juce::String(index + 1));
    setTooltip("Add an effect at this point in the chain.");
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

bool InsertPoint::set_glow(float value) {
    value = std::clamp(value, 0.0f, 1.0f);
    // Small changes are dropped to save repaints, measured against the last accepted value, so
    // slow movement still adds up: from 0.50, 0.53 is ignored and 0.55 is taken. Zero is let
    // through from any positive glow, otherwise a glow of 0.03 would never go out. The result
    // tells whether a repaint was requested.
    if (std::abs(value - glow_) >= 0.04f || (value == 0.0f && glow_ > 0.0f)) {
        glow_ = value;
        repaint();
        return true;
    }
    return false;
}

void InsertPoint::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    auto const c = getLocalBounds().toFloat().getCentre();
    auto const blue = juce::Colour(kBlue), violet = juce::Colour(kViolet);
    bool const focused = hasKeyboardFocus(false);
    if (highlighted || down || focused) {
        // Shrinks the disc by 2 pixels while pressed; the later measures derive from d, so shadow,
        // rim and plus shrink with it.
        float const d = down ? 26.0f : 28.0f;
        float const ex = c.x - d / 2, ey = c.y - d / 2;
        DesktopTheme::draw_soft_shadow(g, {ex + 2, ey + 2, std::max(d - 4, 0.0f), std::max(d - 4, 0.0f)}, d / 2, 7.0f,
                                       0.42f, juce::Colour(kAccent));
        g.setGradientFill(juce::ColourGradient(blue, ex, ey, violet, ex + d, ey + d, false));
        g.fillEllipse(ex, ey, d, d);
        g.setColour(juce::Colour(kWhite).withAlpha(0.2f));
        g.drawEllipse(ex + 0.5f, ey + 0.5f, std::max(d - 1, 0.0f), std::max(d - 1, 0.0f), 1.0f);
        g.setColour(juce::Colour(kWhite));
        DesktopTheme::draw_glyph(g, "plus", {ex + 6, ey + 6, std::max(d - 12, 0.0f), std::max(d - 12, 0.0f)}, 2.1f);
        if (focused) {
            g.setColour(juce::Colour(kWhite).withAlpha(0.85f));
            // The largest shape drawn here: 28 + 6 pixels plus the 1.5 stroke make 35.5, so a
            // smaller component clips the focus ring.
            g.drawEllipse(ex - 3, ey - 3, d + 6, d + 6, 1.5f);
        }
        return;
    }
    // Radius and opacity grow together: a glow of 0.5 gives radius 7 and alpha 0.45, a glow of 1
    // gives 11 and 0.7. It is painted before the dark disc, so the glow shows around the dot, not
    // over it.
    if (glow_ > 0.04f)
        DesktopTheme::draw_soft_shadow(g, {c.x - 2.5f, c.y - 2.5f, 5, 5}, 2.5f, 3 + 8 * glow_, 0.2f + 0.5f * glow_,
                                       blue.interpolatedWith(violet, 0.45f));
    g.setColour(juce::Colour(kDark));
    g.fillEllipse(c.x - 6.5f, c.y - 6.5f, 13, 13);
    g.setGradientFill(juce::ColourGradient(blue.withAlpha(0.8f), c.x - 3.5f, c.y - 3.5f, violet.withAlpha(0.8f), c.x + 3.5f,
                                           c.y + 3.5f, false));
    g.fillEllipse(c.x - 3.5f, c.y - 3.5f, 7, 7);
    // The white core fades with the glow and is left out at 0.04 or less, the same limit as the
    // halo, so the two appear together.
    if (glow_ > 0.04f) {
        g.setColour(juce::Colour(kWhite).withAlpha(0.55f * glow_));
        g.fillEllipse(c.x - 1.9f, c.y - 1.9f, 3.8f, 3.8f);
    }
}

}  // namespace orvex::plugin
