#pragma once
// One pedal drawn the way its catalog artwork shows it: body, decorations, LED, knobs,
// latching switches and the footswitch, each placed by the record's draw areas. Missing
// images are replaced by plain vector shapes so that a pedal with partial artwork stays
// usable. The static `draw` is the one pedal drawing of the application: the pedal cards,
// the detail page and the pickers' thumbnails all use it. The component lives on the
// message thread; `draw` into an image may run on any thread.

#include <array>
#include <cstdint>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/backend/artwork_cache.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin {

// What a drawn pedal shows.
struct PedalVisualState {
    std::array<float, 10> knobs{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};  // normalised 0..1
    std::array<std::int32_t, 5> switches{};  // 0 Up, 1 Down, anything else Middle
    bool bypassed = false;                   // LED off, footswitch ring grey
    bool pressed = false;                    // footswitch held down
    bool operator==(PedalVisualState const&) const = default;
};

class PedalCanvas : public juce::Component {
public:
    PedalCanvas();
    ~PedalCanvas() override;
    void paint(juce::Graphics& g) override;

    // Draws the pedal fitted into area; true when it drew the pedal or its logo. The caller
    // sets the current colour to opaque white first.
    static bool draw(juce::Graphics& g, backend::PreparedArtwork const& artwork, juce::Rectangle<float> area,
                     PedalVisualState const& state);
    // True when the artwork holds a decoded pedal image or logo: what draw would draw.
    static bool has_picture(backend::PreparedArtwork const& artwork);
    // Where the body image lands inside area; empty when there is none.
    static juce::Rectangle<float> body_of(backend::PreparedArtwork const& artwork, juce::Rectangle<float> area);
    // The footswitch's draw area in artwork units for the released or pressed footswitch.
    static catalog::Bounds stomp_area(catalog::Effect const& effect, bool pressed);
    // An artwork rectangle mapped into area by the uniform fit of the effect's bounds.
    static juce::Rectangle<float> fit(catalog::Bounds const& artwork_bounds, juce::Rectangle<float> area,
                                      catalog::Bounds const& r);

    // Where an element's draw area lands on this canvas; empty without artwork.
    juce::Rectangle<float> element_bounds(catalog::Element const& element) const;
    juce::Rectangle<float> element_bounds(catalog::Bounds const& area) const;
    // The target area: local bounds inset by 6, less the caption strip.
    juce::Rectangle<float> canvas_area() const;
    // The accessible title from the bound artwork.
    void setTooltipText();

    static juce::RectanglePlacement const layer_placement;

    std::shared_ptr<backend::PreparedArtwork const> artwork;
    PedalVisualState state;
    bool show_caption = true;
    bool reserve_caption = false;
    juce::String placeholder{"Your pedal artwork appears here.\nChoose an effect to get started."};
};

}  // namespace orvex::plugin
