#pragma once
// A small pedal made in code for the board view tests: a 100 x 200 body, one knob, one
// three-position switch, an LED and a footswitch, each image a solid colour.

#include <memory>
#include <string>

#include "app/backend/artwork_cache.hpp"

namespace orvex::plugin::test {

inline juce::Image solid(juce::Colour colour, int w = 16, int h = 16) {
    juce::Image image(juce::Image::ARGB, w, h, true);
    image.clear(image.getBounds(), colour);
    return image;
}

inline catalog::Element element(double x, double y, double w, double h, std::string url) {
    catalog::Element e;
    e.start_x = x;
    e.start_y = y;
    e.width = w;
    e.height = h;
    e.image_url = std::move(url);
    return e;
}

inline juce::Colour const body_colour{0xff204060};
inline juce::Colour const up_colour{0xffe0a000};
inline juce::Colour const down_colour{0xff00a0e0};

// The record with every element present; which images are decoded is up to the caller.
inline backend::PreparedArtwork pedal(int knobs = 1, int switches = 1) {
    backend::PreparedArtwork art;
    auto& e = art.effect;
    e.name = "Test Drive";
    e.pedal_image = element(0, 0, 100, 200, "body");
    e.led_on = element(45, 5, 10, 10, "led-on");
    e.led_off = element(45, 5, 10, 10, "led-off");
    e.stomper_up = element(30, 150, 40, 40, "stomp-up");
    e.stomper_down = element(30, 150, 40, 40, "stomp-down");
    for (int i = 0; i < knobs; ++i) {
        catalog::Knob k;
        k.image = element(10 + 30 * (i % 3), 30 + 30 * (i / 3), 20, 20, "knob-" + std::to_string(i));
        k.position = static_cast<std::uint32_t>(i);
        k.label = i == 0 ? "Gain" : "";
        k.minimum = 0;
        k.maximum = 10;
        k.step = 0.5;
        k.suffix = " dB";
        k.default_value = 5.0;
        e.knobs.push_back(k);
    }
    for (int j = 0; j < switches; ++j) {
        catalog::Switch s;
        s.images[0] = element(10 + 30 * j, 110, 30, 15, "switch-up-" + std::to_string(j));
        s.images[1] = element(10 + 30 * j, 110, 30, 15, "switch-down-" + std::to_string(j));
        s.images[2] = element(10 + 30 * j, 110, 30, 15, "switch-middle-" + std::to_string(j));
        s.position = static_cast<std::uint32_t>(j);
        s.label = j == 0 ? "Voice" : "";
        e.switches.push_back(s);
    }
    art.images["body"] = solid(body_colour, 50, 100);
    return art;
}

}  // namespace orvex::plugin::test
