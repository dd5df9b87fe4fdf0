#pragma once
// The board page's chain: one pedal card per board node in a horizontally scrolling
// viewport, with an insert point in front of each card. Cards never change the board:
// every request goes back to the editor as an action code (below) and runs there through
// the board editing model one message-loop turn later. Message thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/backend/artwork_cache.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::plugin {

// What a pedal card or the editor's queued pedal actions carry (Editor::queue_node_edit).
// Any other value moves the pedal by that many places.
namespace pedal_action {
constexpr int remove = 0;
constexpr int move_left = -1;
constexpr int move_right = 1;
constexpr int duplicate = 2;
constexpr int move_before = 3;  // the dragged pedal goes in front of the target pedal
}  // namespace pedal_action

// The drag description of a dragged card: this prefix and the node id.
inline constexpr char const* chain_drag_prefix = "orvex-chain:";

// The face state a card draws: knob positions, switch positions and the bypass flag.
struct PedalCardFace {
    std::array<float, 10> knobs{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    std::array<std::uint8_t, 5> switches{};
    bool bypassed = false;
};

// The fallback display name of a node: a known effect's name, else "Effect " and the first
// eight characters of its effect hash.
juce::String effect_name(pedalboard::Node const& node);

class PedalCard : public juce::TextButton, public juce::DragAndDropTarget {
public:
    class Handle : public juce::TextButton {
    public:
        ~Handle() override = default;
        void mouseDrag(juce::MouseEvent const& e) override;
        std::function<void()> on_drag_start;
    };
    class Footswitch : public juce::TextButton {
    public:
        ~Footswitch() override = default;
        void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
    };
    class ChildHover : public juce::MouseListener {
    public:
        explicit ChildHover(PedalCard& card) : card(&card) {}
        ~ChildHover() override = default;
        void mouseEnter(juce::MouseEvent const&) override;
        void mouseExit(juce::MouseEvent const&) override;

    private:
        PedalCard* card;
    };

    PedalCard(pedalboard::Node node, int automation_slot);
    ~PedalCard() override;

    void mouseEnter(juce::MouseEvent const& e) override;
    void mouseExit(juce::MouseEvent const& e) override;
    void mouseDown(juce::MouseEvent const& e) override;
    // A drag of the card's body reorders as the grip does (once the grip is enabled).
    void mouseDrag(juce::MouseEvent const& e) override;
    void mouseUp(juce::MouseEvent const& e) override;
    bool keyPressed(juce::KeyPress const& key) override;
    void focusGained(FocusChangeType cause) override;
    void focusLost(FocusChangeType cause) override;
    void focusOfChildComponentChanged(FocusChangeType cause) override;
    void resized() override;
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
    bool isInterestedInDragSource(SourceDetails const& source) override;
    void itemDragEnter(SourceDetails const& source) override;
    void itemDragExit(SourceDetails const& source) override;
    void itemDropped(SourceDetails const& source) override;

    void set_accessible_position(std::size_t index);
    juce::Rectangle<float> body_bounds() const;
    void show_actions();
    // The actions menu's result handler: 1 edit, 2 duplicate, 3 left, 4 right, 5 remove.
    void run_menu_item(int item);
    void defer_update_actions();
    void update_actions();
    // The footswitch's bounds as the layout places it.
    juce::Rectangle<int> footswitch_bounds() const;

    Handle handle;
    juce::TextButton remove_button{"Remove"};
    juce::TextButton left_button{"<"};
    juce::TextButton right_button{">"};
    juce::TextButton more_button{"..."};
    Footswitch footswitch;
    ChildHover child_hover{*this};
    bool drag_over = false;
    pedalboard::Node const node;
    int const automation_slot;
    bool can_duplicate = false;
    bool selected = false;
    bool bypassed = false;
    std::shared_ptr<backend::PreparedArtwork const> artwork;
    // The body colour of the drawn pedal a card without a pedal image shows (the effect's
    // category colour, as the effect pickers draw it).
    juce::Colour face_colour{0xff6976f5};
    PedalCardFace visual_state;
    std::function<void(int)> on_action;
    std::function<void(std::string const&)> on_drop;
    std::function<void()> on_bypass;

private:
    juce::Rectangle<float> body_area() const;
    // True when the artwork has a pedal image to draw (else the card draws a vector pedal,
    // with the artwork's thumbnail, if any, inside its body).
    bool has_pedal_image() const;
    bool has_focus_inside() const;
    bool drew_artwork = false;
    bool body_dragged = false;  // this press became a reordering drag: its release is no click
};

class InsertPoint : public juce::Button {
public:
    explicit InsertPoint(int index);
    ~InsertPoint() override = default;
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
    bool set_glow(float value);  // true when it repainted
    float glow() const noexcept { return glow_; }

private:
    float glow_ = 0.0f;
};

class ChainViewport : public juce::Viewport {
public:
    ~ChainViewport() override = default;
    void visibleAreaChanged(juce::Rectangle<int> const& area) override {
        if (on_visible_area_changed) on_visible_area_changed(area);
    }
    std::function<void(juce::Rectangle<int> const&)> on_visible_area_changed;
};

}  // namespace orvex::plugin
