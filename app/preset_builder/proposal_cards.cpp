// The proposal cards: their drawing, and the user's own library looks that fill their
// miniature boards.
#include <algorithm>

#include "app/preset_builder/preset_builder_panel.hpp"

namespace orvex::plugin {

// Rebuilds both lookup tables from the library. Models are keyed by the hash of their file,
// effects by guid and version, because those are the keys a plan's chain entries are looked up
// with. If two entries share a key, emplace keeps the first.
void PresetBuilderPanel::set_pedal_previews(std::vector<LibraryEffect> const& effects,
                                            std::map<std::string, juce::Image> const& images) {
    pedal_previews.clear();
    model_previews.clear();
    for (auto const& e : effects) {
        // An entry with neither has no key to be found by. If it has both, the asset decides the
        // category and the table.
        if (!e.binding && !e.asset) continue;
        juce::String category;
        if (e.asset)
            category = e.asset->kind == "ir" ? "Impulse Responses" : "NAM AMP MODELS";
        else
            category = juce::String::fromUTF8(e.binding->effect.category.c_str());
        DesktopTheme::MiniPedal pedal;
        auto const found = images.find(library_identity(e));
        if (found != images.end()) pedal.image = found->second;
        pedal.colour = DesktopTheme::category_colour(category);
        pedal.name = e.name;
        pedal.bypassed = false;
        if (e.asset)
            model_previews.emplace(e.asset->sha256, std::move(pedal));
        else
            pedal_previews.emplace(std::make_pair(e.binding->effect.guid, e.binding->effect.version), std::move(pedal));
    }
    // The cards hold copies of image, colour and name, so a reply already on show has to be filled
    // again from the new tables.
    update_proposal_previews(proposal_reply());
}

// Card i shows option i; cards beyond the number of options end up with no pedals, as do all cards
// when version is null.
void PresetBuilderPanel::update_proposal_previews(backend::PresetVersion const* version) {
    if (version == nullptr) {
        for (auto& card : cards) card.pedals.clear();
        return;
    }
    for (std::size_t i = 0; i < cards.size(); ++i) {
        auto& pedals = cards[i].pedals;
        pedals.clear();
        if (i < version->options.size()) {
            for (auto const& instance : version->options[i].plan.chain) {
                DesktopTheme::MiniPedal pedal;
                pedal.colour = juce::Colour(0xff6976f5);
                // Whether a pedal is bypassed comes from the plan, not the library. That is why
                // the fields found below are copied one by one: assigning the whole preview would
                // reset this flag to false.
                pedal.bypassed = !instance.enabled;
                if (instance.nam) {
                    pedal.name = preset_builder::model_role_label(*instance.nam);
                    auto const found = model_previews.find(instance.nam->sha256);
                    if (found != model_previews.end()) {
                        pedal.image = found->second.image;
                        pedal.colour = found->second.colour;
                        pedal.name = found->second.name;
                    }
                } else {
                    auto const found = pedal_previews.find({instance.asset_id, instance.asset_version});
                    if (found != pedal_previews.end()) {
                        pedal.image = found->second.image;
                        pedal.colour = found->second.colour;
                        pedal.name = found->second.name;
                    }
                }
                pedals.push_back(std::move(pedal));
            }
        }
        cards[i].repaint();
    }
}

// Works from the top down: t is the next free y position and o the height still left, and each
// part takes its share from both or from the bottom. For a usable card of 200 by 200, o starts at
// 180 and drops to 132 after the bottom reserve. The board takes about 62 and the gap 5, which
// leaves about 65 for name and description.
void PresetProposalCard::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    auto const bounds = getLocalBounds().toFloat();
    float const cx = bounds.getX() + 1, cy = bounds.getY() + 1;
    float const cw = std::max(bounds.getWidth() - 2, 0.0f), ch = std::max(bounds.getHeight() - 2, 0.0f);
    juce::Rectangle<float> const r(cx, cy, cw, ch);
    float const a = isEnabled() ? 1.0f : 0.6f;
    bool const toggled = getToggleState();
    // 1-2: background and border.
    if (toggled) {
        DesktopTheme::draw_soft_shadow(g, {cx + 6, cy + 6, std::max(cw - 12, 0.0f), std::max(ch - 12, 0.0f)}, 16.0f, 8.0f,
                                       0.26f, juce::Colour(0xff6976f5));
        g.setColour(juce::Colours::white.withAlpha(0.1f));
    } else {
        g.setColour(highlighted || down ? juce::Colours::white.withAlpha(0.07f) : juce::Colours::black.withAlpha(0.2f));
    }
    g.fillRoundedRectangle(r, 16.0f);
    if (toggled) {
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xff308ef2), cx, cy, juce::Colour(0xffcc4bfa), cx + cw, cy + ch, false));
        // The outline is 2 wide and centred on its path, so moving the path in by 1 keeps it
        // inside the card.
        g.drawRoundedRectangle({cx + 1, cy + 1, std::max(cw - 2, 0.0f), std::max(ch - 2, 0.0f)}, 16.0f, 2.0f);
    } else {
        g.setColour(juce::Colour(highlighted ? 0x26ffffffu : 0x14ffffffu));
        // The half-pixel offset makes the 1 wide line cover whole pixels instead of blurring over
        // two.
        g.drawRoundedRectangle({cx + 0.5f, cy + 0.5f, std::max(cw - 1, 0.0f), std::max(ch - 1, 0.0f)}, 16.0f, 1.0f);
    }
    // 3: content.
    float const u = cx + 12;
    float t = cy + 9;
    float const cw2 = std::max(cw - 24, 0.0f);
    float o = std::max(ch - 18, 0.0f);
    // Holds back up to 48 at the bottom, where none of the content below is placed.
    o -= std::min(o, 48.0f);
    // 4: the miniature board.
    float const b = o - (usable ? 24.0f : 39.0f);
    if (!pedals.empty() && b >= 20.0f) {
        float height = o * 0.47f < 20.0f ? 20.0f : std::min(o * 0.47f, std::min(b, 74.0f));
        height = std::min(height, o);
        // Fades the finished board as one picture. The text below gets the same fading through the
        // alpha of its colours.
        g.beginTransparencyLayer(a);
        DesktopTheme::draw_mini_board(g, {u, t, cw2, height}, pedals, true);
        g.endTransparencyLayer();
        // Never more than what is left, so o cannot drop below 0.
        float const gap = std::min(o - height, 5.0f);
        t += height + gap;
        o -= height + gap;
    }
    // 5: the unavailable mark.
    if (!usable) {
        float const d = std::min(o, 15.0f);
        g.setColour(juce::Colour(0xffffbd79).withMultipliedAlpha(a));
        g.setFont(DesktopTheme::font(11.0f, false));
        // Sits at the lower end of the remaining space; taking d off o afterwards keeps the
        // description from running into it.
        g.drawText("Unavailable", juce::Rectangle<float>(u, t + o - d, cw2, d), juce::Justification::centredRight, true);
        o -= d;
    }
    // 6-7: name and description.
    float const f = std::min(o, 22.0f);
    g.setColour(juce::Colour(DesktopTheme::text_argb).withMultipliedAlpha(a));
    g.setFont(DesktopTheme::font(16.0f, true));
    g.drawText(getButtonText(), juce::Rectangle<float>(u, t, cw2, f), juce::Justification::centredLeft, true);
    g.setColour(juce::Colour(DesktopTheme::lavender_argb).withMultipliedAlpha(a));
    g.setFont(DesktopTheme::font(13.0f, false));
    // At most 3 lines, and the scale of 1.0 keeps the letters from being squeezed to fit.
    g.drawFittedText(description, juce::Rectangle<float>(u, t + f, cw2, std::max(o - f, 0.0f)).toNearestInt(),
                     juce::Justification::topLeft, 3, 1.0f);
    // 8: focus.
    if (hasKeyboardFocus(true)) {
        g.setColour(juce::Colour(0xff6976f5));
        g.drawRoundedRectangle({cx + 2, cy + 2, std::max(cw - 4, 0.0f), std::max(ch - 4, 0.0f)}, 16.0f, 2.0f);
    }
}

}  // namespace orvex::plugin
