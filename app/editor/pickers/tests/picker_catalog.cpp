// The pickers' test catalog and its artwork, drawn here.

#include "picker_catalog.hpp"

#include <httplib.h>

#include <map>

#include "app/model/artwork_address.hpp"
#include "app/model/catalog_page.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin::testing {

namespace {
std::string host() { return "https://" + orvex::catalog::public_artwork_hosts()[0]; }
std::string slug(std::string text) {
    std::string out;
    for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return out;
}
}  // namespace

std::vector<orvex::catalog::Effect> picker_catalog() {
    struct Row {
        char const* name;
        char const* category;
        char const* author;
        char const* version;
    } const rows[] = {
        {"Velvet Drive", "Overdrive", "Northfield Audio", "1.2.0"}, {"Glass Echo", "Delay", "Tape Works", "2.0.1"},
        {"Cathedral", "Reverb", "Stone Hall", "1.0.0"},            {"Orbit Chorus", "Modulation", "Moonbeam", "1.4.0"},
        {"Scorch Fuzz", "Fuzz", "Northfield Audio", "3.1.0"},       {"Brit Stack", "Amps & Cabs", "Tube Foundry", "1.0.2"},
        {"Squeeze", "Dynamics", "Level Lab", "2.2.0"},               {"Octavia Rise", "Pitch", "Moonbeam", "1.1.0"},
        {"Tape Delay 64", "Delay", "Tape Works", "1.0.0"},           {"Spring 65", "Reverb", "Stone Hall", "1.3.0"},
        {"Phase Shift", "Modulation", "Level Lab", "1.0.0"},        {"Grit Distortion", "Distortion", "Tube Foundry", "2.0.0"},
    };
    std::vector<orvex::catalog::Effect> out;
    std::uint32_t id = 101;
    for (auto const& r : rows) {
        orvex::catalog::Effect e;
        e.id = id++;
        e.guid = "9f0c1e2d-0000-4000-8000-" + juce::String::toHexString(static_cast<int>(e.id)).paddedLeft('0', 12).toStdString();
        e.name = r.name;
        e.category = r.category;
        e.author = r.author;
        e.version = r.version;
        e.thumbnail_url = host() + "/orvex-audio-pedal-images/" + slug(r.name) + ".png";
        e.category_art_url = host() + "/orvex-audio-category-images/" + slug(r.category) + ".png";
        out.push_back(std::move(e));
    }
    return out;
}

juce::Image pedal_picture(orvex::catalog::Effect const& effect, bool square) {
    int const w = 256, h = square ? 256 : 340;
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    auto const colour = DesktopTheme::category_colour(effect.category);
    juce::Rectangle<float> body(square ? 40.0f : 20.0f, 16.0f, square ? 176.0f : 216.0f, static_cast<float>(h - 32));
    g.setGradientFill(juce::ColourGradient(colour.brighter(0.3f), body.getX(), body.getY(), colour.darker(0.6f),
                                           body.getRight(), body.getBottom(), false));
    g.fillRoundedRectangle(body, 18.0f);
    g.setColour(juce::Colours::black.withAlpha(0.35f));
    g.drawRoundedRectangle(body.reduced(2.0f), 16.0f, 3.0f);
    for (int k = 0; k < 3; ++k) {
        juce::Rectangle<float> knob(body.getX() + 18.0f + k * (body.getWidth() - 36.0f - 40.0f) / 2.0f, body.getY() + 24.0f, 40.0f,
                                    40.0f);
        g.setColour(juce::Colour(0xff1c191a));
        g.fillEllipse(knob);
        g.setColour(juce::Colours::white.withAlpha(0.8f));
        g.drawLine(knob.getCentreX(), knob.getCentreY(), knob.getCentreX(), knob.getY() + 6.0f, 3.0f);
    }
    g.setColour(juce::Colours::white.withAlpha(0.92f));
    g.setFont(DesktopTheme::font(22.0f, true));
    g.drawFittedText(juce::String::fromUTF8(effect.name.c_str()).toUpperCase(), body.reduced(12.0f).toNearestInt().withTrimmedTop(70).withHeight(48),
                     juce::Justification::centred, 2);
    g.setColour(juce::Colour(0xffd8d8d8));
    g.fillEllipse(body.getCentreX() - 26.0f, body.getBottom() - 70.0f, 52.0f, 52.0f);
    return image;
}

std::string png_bytes(juce::Image const& image) {
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    return std::string(static_cast<char const*>(out.getData()), out.getDataSize());
}

void serve_picker_catalog(backend::testing::CloudServer& server, std::vector<orvex::catalog::Effect> const& effects) {
    auto const page = orvex::catalog::serialize_page(orvex::catalog::Page{effects.size(), effects});
    server.on("/Effects/v2", [page](httplib::Request const& q, httplib::Response& r) {
        if (q.get_param_value("page") != "1") {
            r.status = 404;
            return;
        }
        r.set_content(page, "application/json");
    });
    std::map<std::string, std::string> categories;
    int n = 0;
    for (auto const& e : effects) {
        auto const path = e.thumbnail_url.substr(host().size());
        server.on(path, [bytes = png_bytes(pedal_picture(e, n++ % 3 != 2))](httplib::Request const&, httplib::Response& r) {
            r.set_content(bytes, "image/png");
        });
        categories[e.category_art_url.substr(host().size())] = e.category;
    }
    for (auto const& [path, category] : categories) {
        juce::Image art(juce::Image::ARGB, 1021, 220, true);
        {
            juce::Graphics g(art);
            auto const c = DesktopTheme::category_colour(category);
            g.setGradientFill(juce::ColourGradient(juce::Colour(0xff231f20), 0.0f, 0.0f, c.withAlpha(0.9f), 1021.0f, 220.0f, false));
            g.fillAll();
            g.setColour(c.brighter(0.5f).withAlpha(0.7f));
            for (int i = 0; i < 6; ++i) g.fillEllipse(700.0f + i * 40.0f, 40.0f + (i % 2) * 60.0f, 90.0f, 90.0f);
        }
        server.on(path, [bytes = png_bytes(art)](httplib::Request const&, httplib::Response& r) { r.set_content(bytes, "image/png"); });
    }
}

}  // namespace orvex::plugin::testing
