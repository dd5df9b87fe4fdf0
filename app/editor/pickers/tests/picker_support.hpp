#pragma once
// What the picker tests share: a JUCE runtime per test program, entries and records built
// in one line, and mouse events delivered straight to a component.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/library/local_effect_library.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin::testing {

class JuceRuntime : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_ = new juce::ScopedJuceInitialiser_GUI(); }
    static void TearDownTestSuite() {
        delete runtime_;
        runtime_ = nullptr;
    }

private:
    inline static juce::ScopedJuceInitialiser_GUI* runtime_ = nullptr;
};

inline std::string hash_of(int n) {
    std::string h(64, '0');
    auto const digits = std::to_string(n);
    h.replace(64 - digits.size(), digits.size(), digits);
    return h;
}

inline orvex::catalog::Effect record(std::uint32_t id, std::string name, std::string version = "1.0.0",
                                     std::string category = "Drive", std::string author = "Studio") {
    orvex::catalog::Effect e;
    e.id = id;
    e.guid = "guid-" + std::to_string(id);
    e.name = std::move(name);
    e.version = std::move(version);
    e.category = std::move(category);
    e.author = std::move(author);
    return e;
}

inline LibraryEffect local(int n, juce::String name) {
    LibraryEffect e;
    e.id = hash_of(n);
    e.name = std::move(name);
    return e;
}

inline LibraryEffect bound(int n, juce::String name, orvex::catalog::Effect const& effect, bool owned_download = true) {
    auto e = local(n, std::move(name));
    auto b = std::make_shared<orvex::catalog::Binding>();
    b->effect_sha256 = e.id;
    b->effect = effect;
    b->owned_download = owned_download;
    e.binding = std::move(b);
    return e;
}

inline LibraryEffect model(int n, juce::String name, std::string kind) {
    auto e = local(n, std::move(name));
    orvex::appliance::AssetReference a;
    a.kind = std::move(kind);
    a.sha256 = hash_of(1000 + n);
    a.size_bytes = 100;
    e.asset = a;
    return e;
}

inline juce::MouseEvent mouse(juce::Component& c, juce::Point<int> p, juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier) {
    auto const now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), p.toFloat(), mods,
                            juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now, p.toFloat(), now,
                            1, false);
}

// A press and a release at the given points, as a user's click.
inline void click(juce::Component& c, juce::Point<int> down, juce::Point<int> up,
                  juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier) {
    c.mouseDown(mouse(c, down, mods));
    c.mouseUp(mouse(c, up, mods));
}

}  // namespace orvex::plugin::testing
