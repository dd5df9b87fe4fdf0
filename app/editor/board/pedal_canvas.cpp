// The pedal canvas: the artwork fit, the image layers and their vector stand-ins.

#include "app/editor/board/pedal_canvas.hpp"

#include <algorithm>
#include <cmath>

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {
namespace {

constexpr float kPi = 3.14159265358979323846f;

catalog::Bounds area_of(catalog::Element const& e) { return {e.start_x, e.start_y, e.width, e.height}; }

juce::Image const* decoded(backend::PreparedArtwork const& art, std::string const& url) {
    if (url.empty()) return nullptr;
    auto const it = art.images.find(url);
    if (it == art.images.end() || !it->second.isValid()) return nullptr;
    return &it->second;
}

juce::Image const* decoded(backend::PreparedArtwork const& art, std::optional<catalog::Element> const& e) {
    return e ? decoded(art, e->image_url) : nullptr;
}

bool positive(catalog::Bounds const& b) { return b.width > 0.0 && b.height > 0.0; }

// Radians of a knob pointer: -135 degrees at 0, straight up at 0.5, +135 degrees at 1.
float knob_angle(float value) {
    float const v = std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f;
    return (v * 270.0f - 135.0f) * kPi / 180.0f;
}

struct Painter {
    juce::Graphics& g;
    backend::PreparedArtwork const& art;
    catalog::Bounds bounds;
    juce::Rectangle<float> area;

    juce::Rectangle<float> map(catalog::Bounds const& r) const { return PedalCanvas::fit(bounds, area, r); }

    // One image layer; false when the element is absent or its image is not decoded.
    bool layer(std::optional<catalog::Element> const& e, float angle, catalog::Bounds const* replacement = nullptr) {
        if (!e) return false;
        return layer(*e, angle, replacement);
    }
    bool layer(catalog::Element const& e, float angle, catalog::Bounds const* replacement = nullptr) {
        auto const* image = decoded(art, e.image_url);
        if (image == nullptr) return false;
        auto const target = map(replacement != nullptr ? *replacement : area_of(e));
        if (target.getWidth() > 0 && target.getHeight() > 0) {
            auto const t = PedalCanvas::layer_placement
                               .getTransformToFit(image->getBounds().toFloat(), target)
                               .rotated(angle, target.getCentreX(), target.getCentreY());
            g.drawImageTransformed(*image, t, false);
        }
        return true;
    }

    void vector_knob(catalog::Element const& e, float value) {
        auto const r = map(area_of(e));
        float const d = 0.9f * std::min(r.getWidth(), r.getHeight());
        if (!(d > 0)) return;
        juce::Graphics::ScopedSaveState keep(g);  // image layers after this keep the caller's colour
        juce::Rectangle<float> const box(r.getCentreX() - d / 2, r.getCentreY() - d / 2, d, d);
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xff48464a), box.getTopLeft(), juce::Colour(0xff111113),
                                               box.getBottomRight(), false));
        g.fillEllipse(box);
        g.setColour(juce::Colours::white.withAlpha(0.65f));
        float const od = std::max(d - 1.0f, 0.0f);
        g.drawEllipse(box.getX() + 0.5f, box.getY() + 0.5f, od, od, 1.0f);
        float const a = knob_angle(value);
        auto const c = box.getCentre();
        g.drawLine(c.x, c.y, c.x + 0.38f * d * std::sin(a), c.y - 0.38f * d * std::cos(a), std::max(0.06f * d, 1.5f));
    }

    void vector_switch(catalog::Bounds const& geometry, std::int32_t position) {
        auto const r = map(geometry);
        float const x = r.getX(), y = r.getY(), w = r.getWidth(), h = r.getHeight();
        if (!(w > 0 && h > 0)) return;
        juce::Graphics::ScopedSaveState keep(g);
        g.setColour(juce::Colour(0xff1f1e22));
        g.fillRoundedRectangle(r, 0.32f * h);
        float const o = 0.12f * std::min(w, h);
        float const lw = std::min(h, w / 3.0f);
        float const lh = std::max(h - 2 * o, 0.0f);
        float const cx = position == 0 ? x + o + lw / 2 : position == 1 ? x + w - o - lw / 2 : x + w / 2;
        g.setColour(juce::Colour(0xffdbd9e1));
        g.fillRoundedRectangle({cx - lw / 2, y + h / 2 - lh / 2, lw, lh}, 0.22f * h);
    }
};

}  // namespace

juce::RectanglePlacement const PedalCanvas::layer_placement{juce::RectanglePlacement::centred};

PedalCanvas::PedalCanvas() { setTooltipText(); }

PedalCanvas::~PedalCanvas() = default;

juce::Rectangle<float> PedalCanvas::fit(catalog::Bounds const& b, juce::Rectangle<float> a, catalog::Bounds const& r) {
    double const w = a.getWidth(), h = a.getHeight();
    if (!(b.width > 0) || !(b.height > 0) || !(w > 0) || !(h > 0)) return {};
    double const s = std::min(w / b.width, h / b.height);
    double const x = a.getX() + w / 2 - b.width * s / 2 + (r.x - b.x) * s;
    double const y = a.getY() + h / 2 - b.height * s / 2 + (r.y - b.y) * s;
    return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(r.width * s),
            static_cast<float>(r.height * s)};
}

catalog::Bounds PedalCanvas::stomp_area(catalog::Effect const& effect, bool pressed) {
    auto const& wanted = pressed ? effect.stomper_down : effect.stomper_up;
    if (!wanted) return {};
    catalog::Bounds const own = area_of(*wanted);
    if (pressed || !effect.stomper_up || !effect.stomper_down || effect.knobs.empty()) return own;
    catalog::Bounds const down = area_of(*effect.stomper_down);
    if (!positive(down)) return own;
    auto const inside = [](catalog::Bounds const& r, double px, double py) {
        return r.x <= px && px < r.x + r.width && r.y <= py && py < r.y + r.height;
    };
    bool over_up = false, over_down = false;
    for (auto const& k : effect.knobs) {
        double const px = k.image.start_x + k.image.width / 2, py = k.image.start_y + k.image.height / 2;
        over_up = over_up || inside(own, px, py);
        over_down = over_down || inside(down, px, py);
    }
    // A released footswitch whose image would cover a knob is drawn where the pressed one is.
    return over_up && !over_down ? down : own;
}

bool PedalCanvas::draw(juce::Graphics& g, backend::PreparedArtwork const& art, juce::Rectangle<float> area,
                       PedalVisualState const& state) {
    auto const& e = art.effect;
    auto const* body = decoded(art, e.pedal_image);
    if (body == nullptr) {
        auto const* logo = decoded(art, e.thumbnail_url);
        if (logo == nullptr) return false;
        g.drawImageWithin(*logo, static_cast<int>(area.getX()), static_cast<int>(area.getY()),
                          static_cast<int>(area.getWidth()), static_cast<int>(area.getHeight()),
                          juce::RectanglePlacement::centred);
        return true;
    }
    Painter p{g, art, e.bounds(), area};
    p.layer(e.pedal_image, 0.0f);
    for (auto const& d : e.images) p.layer(d, 0.0f);

    auto const& led = state.bypassed ? e.led_off : e.led_on;
    if (!p.layer(led, 0.0f)) {
        auto const& geometry = led ? led : (state.bypassed ? e.led_on : e.led_off);
        if (geometry) {
            auto const r = p.map(area_of(*geometry));
            float const d = std::min(r.getWidth(), r.getHeight());
            if (d > 0) {
                juce::Graphics::ScopedSaveState keep(g);
                g.setColour(juce::Colour(state.bypassed ? 0xff514e57 : 0xff6976f5));
                g.fillEllipse(r.getCentreX() - d / 2, r.getCentreY() - d / 2, d, d);
            }
        }
    }

    std::size_t const knobs = std::min<std::size_t>(e.knobs.size(), 10);
    for (std::size_t i = 0; i < knobs; ++i) {
        auto const& knob = e.knobs[i].image;
        float const value = state.knobs[i];
        auto const strip = art.filmstrips.find(knob.image_url);
        if (strip == art.filmstrips.end()) {
            if (!p.layer(knob, knob_angle(value))) p.vector_knob(knob, value);
            continue;
        }
        auto const* strip_image = decoded(art, strip->second.url);
        auto const target = p.map(area_of(knob));
        juce::Rectangle<int> const frame =
            strip_image != nullptr ? strip->second.frame(*strip_image, value) : juce::Rectangle<int>{};
        if (strip_image != nullptr && frame.getWidth() >= 1 && frame.getHeight() >= 1 && target.getWidth() > 0 &&
            target.getHeight() > 0) {
            g.drawImage(strip_image->getClippedImage(frame), target, layer_placement);
        } else {
            p.vector_knob(knob, value);
        }
    }

    for (std::size_t j = 0; j < std::min<std::size_t>(e.switches.size(), 5); ++j) {
        auto const& images = e.switches[j].images;
        std::int32_t const position = state.switches[j] == 0 || state.switches[j] == 1 ? state.switches[j] : 2;
        auto const& selected = images[static_cast<std::size_t>(position)];
        if (p.layer(selected, 0.0f)) continue;
        std::optional<catalog::Bounds> geometry;
        if (selected && positive(area_of(*selected))) geometry = area_of(*selected);
        for (std::size_t k = 0; !geometry && k < 3; ++k)
            if (images[k] && positive(area_of(*images[k]))) geometry = area_of(*images[k]);
        if (geometry) p.vector_switch(*geometry, position);
    }

    auto const& foot = state.pressed ? e.stomper_down : e.stomper_up;
    if (!foot) return true;
    catalog::Bounds const stomp = stomp_area(e, state.pressed);
    if (p.layer(foot, 0.0f, &stomp)) return true;
    auto const r = p.map(stomp);
    float const d = 0.68f * std::min(r.getWidth(), r.getHeight());
    if (!(d > 0)) return true;
    juce::Rectangle<float> const box(r.getCentreX() - d / 2, r.getCentreY() - d / 2, d, d);
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xffdedee1), box.getTopLeft(), juce::Colour(0xff77777f),
                                           box.getBottomRight(), false));
    g.fillEllipse(box);
    g.setColour(juce::Colour(0xff37373c));
    float const inner = std::max(d - 0.4f * d, 0.0f);
    g.fillEllipse(box.withSizeKeepingCentre(inner, inner));
    g.setColour(juce::Colour(state.bypassed ? 0xff7f7c7e : 0xff6976f5));
    float const ring = std::max(d - 0.24f * d, 0.0f);
    g.drawEllipse(box.withSizeKeepingCentre(ring, ring), std::max(0.04f * d, 1.5f));
    return true;
}

bool PedalCanvas::has_picture(backend::PreparedArtwork const& art) {
    return decoded(art, art.effect.pedal_image) != nullptr || decoded(art, art.effect.thumbnail_url) != nullptr;
}

juce::Rectangle<float> PedalCanvas::body_of(backend::PreparedArtwork const& art, juce::Rectangle<float> area) {
    auto const& e = art.effect;
    auto const* body = decoded(art, e.pedal_image);
    if (body == nullptr) return {};
    auto const b = e.bounds();
    if (!positive(b) || !(area.getWidth() > 0) || !(area.getHeight() > 0)) return {};
    auto const mapped = fit(b, area, area_of(*e.pedal_image));
    if (!(mapped.getWidth() > 0) || !(mapped.getHeight() > 0)) return {};
    return layer_placement.appliedTo(body->getBounds().toFloat(), mapped);
}

juce::Rectangle<float> PedalCanvas::canvas_area() const {
    bool const caption = show_caption || reserve_caption || (artwork != nullptr && artwork->missing_assets > 0);
    float const c = caption ? 22.0f : 0.0f;
    float const w = static_cast<float>(std::max(getWidth() - 12, 0));
    float const h = std::max(static_cast<float>(std::max(getHeight() - 12, 0)) - c, 0.0f);
    return {6.0f, 6.0f, w, h};
}

juce::Rectangle<float> PedalCanvas::element_bounds(catalog::Bounds const& r) const {
    if (artwork == nullptr) return {};
    return fit(artwork->effect.bounds(), canvas_area(), r);
}

juce::Rectangle<float> PedalCanvas::element_bounds(catalog::Element const& e) const {
    return element_bounds(area_of(e));
}

void PedalCanvas::setTooltipText() {
    if (artwork != nullptr)
        setTitle(juce::String::fromUTF8(artwork->effect.name.c_str()) + " pedal artwork");
    else
        setTitle("Pedal artwork preview");
}

void PedalCanvas::paint(juce::Graphics& g) {
    auto const area = canvas_area();
    bool drew = false;
    if (artwork != nullptr) {
        auto const body = body_of(*artwork, area);
        if (body.getWidth() > 0 && body.getHeight() > 0) {
            float const x = body.getX(), y = body.getY(), w = body.getWidth(), h = body.getHeight();
            DesktopTheme::draw_soft_shadow(g, {x + 0.05f * w, y + 0.07f * h, 0.9f * w, 0.94f * h}, 0.07f * w,
                                           std::min(0.14f * w, 46.0f), 0.5f, juce::Colours::black);
            DesktopTheme::draw_soft_shadow(g, {x + 2, y + 5, std::max(w - 4, 0.0f), std::max(h - 4, 0.0f)}, 0.07f * w,
                                           5.0f, 0.5f, juce::Colours::black);
        }
        g.setColour(juce::Colours::white);
        drew = draw(g, *artwork, area, state);
    }
    if (!drew) {
        auto card = area.reduced(20.0f);
        card.setSize(std::max(card.getWidth(), 0.0f), std::max(card.getHeight(), 0.0f));
        DesktopTheme::draw_card(g, card, false, 16.0f);
        g.setColour(juce::Colour(0xffa9a3cc));
        g.setFont(DesktopTheme::font(14.0f, false));
        auto text = card.reduced(14.0f);
        text.setSize(std::max(text.getWidth(), 0.0f), std::max(text.getHeight(), 0.0f));
        g.drawFittedText(artwork != nullptr ? juce::String("Artwork isn't available.\nYour pedal controls still work.")
                                            : placeholder,
                         text.toNearestInt(), juce::Justification::centred, 3);
    }
    if (artwork != nullptr && (show_caption || artwork->missing_assets > 0)) {
        juce::String caption = juce::String::fromUTF8(artwork->effect.name.c_str());
        if (artwork->missing_assets > 0) caption << " / some artwork is unavailable";
        g.setColour(juce::Colour(0xffa9a3cc));
        g.setFont(DesktopTheme::font(12.0f, false));
        int const strip = std::min(getHeight(), 24);
        g.drawFittedText(caption, 0, getHeight() - strip, getWidth(), strip, juce::Justification::centred, 1);
    }
}

}  // namespace orvex::plugin
