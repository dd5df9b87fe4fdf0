// MIDI learn on the pedal detail page: the context menu of each control, learning through
// the shared hub, the "CC n" badges and the learning banner.

#include <algorithm>

#include "app/editor/board/pedal_detail_page.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {
namespace {

void remove_assignments(midi::Settings& settings, std::string const& effect, midi::Target target, int index) {
    auto& list = settings.assignments;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](midi::Assignment const& a) {
                                  return a.effect == effect && a.target == target && a.index == index;
                              }),
               list.end());
}

}  // namespace

void PedalDetailPanel::set_midi(std::shared_ptr<midi::Hub> hub) {
    if (hub == midi_hub) return;
    ++generation;
    if (midi_hub) {
        midi_hub->cancel_learning(this);
        if (learn_prompt.isNotEmpty()) {
            learn_prompt.clear();
            resized();
            repaint();
        }
    }
    midi_hub = std::move(hub);
}

void PedalDetailPanel::end_learning() {
    if (midi_hub) midi_hub->cancel_learning(this);
    if (learn_prompt.isEmpty()) return;
    learn_prompt.clear();
    resized();
    repaint();
}

void PedalDetailPanel::stop_listening() { end_learning(); }

midi::Assignment PedalDetailPanel::midi_control(midi::Target target, int index) const {
    midi::Assignment a;
    a.controller = 0;
    a.effect = effect_key;
    a.target = target;
    a.index = index;
    a.positions = 3;
    a.response = midi::Response::follow;
    a.inverted = false;
    if (artwork == nullptr) return a;
    auto const& record = artwork->effect;
    a.effect_name = record.name;
    if (target == midi::Target::knob && index >= 0 && index < 10)
        a.label = knob_labels[static_cast<std::size_t>(index)].getText().toStdString();
    if (target == midi::Target::switch_ && index >= 0 && index < 5) {
        a.label = switch_labels[static_cast<std::size_t>(index)].getText().toStdString();
        if (static_cast<std::size_t>(index) < record.switches.size())
            a.positions = record.switches[static_cast<std::size_t>(index)].images[2] ? 3 : 2;
    }
    return a;
}

bool PedalDetailPanel::midi_menu(midi::Target target, int index, juce::Component& control) {
    if (!midi_hub || artwork == nullptr || effect_key.empty() || !control.isEnabled()) return false;
    midi::Assignment const a = midi_control(target, index);
    juce::String const header = target == midi::Target::power ? juce::String("On / off") : juce::String::fromUTF8(a.label.c_str());
    auto const* existing = midi::assigned(midi_hub->current(), effect_key, target, index);
    int const d = existing != nullptr ? existing->controller : -1;
    std::uint64_t const g = generation;

    juce::PopupMenu menu;
    menu.addSectionHeader(header);
    if (existing != nullptr) {
        menu.addItem(4, "MIDI controller " + juce::String(existing->controller), false, true);
        menu.addItem(1, "Learn a different control");
        menu.addItem(2, "Remove MIDI control");
    } else {
        menu.addItem(1, "Learn MIDI control");
    }
    menu.addSeparator();
    menu.addItem(3, "MIDI settings");

    juce::Component::SafePointer<PedalDetailPanel> self(this);
    auto done = [self, a, header, d, g](int r) {
        if (self == nullptr || !self->isVisible() || !self->midi_hub || self->generation != g) return;
        auto& page = *self;
        if (r == 1 || r == 2) {
            auto const* now = midi::assigned(page.midi_hub->current(), a.effect, a.target, a.index);
            if ((now != nullptr ? now->controller : -1) != d) return;  // the binding changed meanwhile
        }
        if (r == 1) {
            page.learn(a, header);
        } else if (r == 2) {
            page.midi_hub->change([&a](midi::Settings& s) { remove_assignments(s, a.effect, a.target, a.index); });
        } else if (r == 3) {
            if (page.on_midi_settings) page.on_midi_settings();
        }
        if (self != nullptr) self->repaint();
    };
    menu.setLookAndFeel(&getLookAndFeel());  // the window it opens in draws JUCE's own look
    auto options = juce::PopupMenu::Options().withTargetComponent(&control);
    if (auto* top = getTopLevelComponent(); top != nullptr && top != this) options = options.withParentComponent(top);
    present_menu(std::move(menu), options, std::move(done));
    return true;
}

void PedalDetailPanel::learn(midi::Assignment assignment, juce::String const& label) {
    if (!midi_hub) return;
    midi_hub->change([](midi::Settings& s) { s.enabled = true; });
    juce::Component::SafePointer<PedalDetailPanel> self(this);
    std::weak_ptr<midi::Hub> weak = midi_hub;
    midi_hub->learn(this, [self, weak, assignment](int controller) mutable {
        if (self == nullptr) return;
        auto hub = weak.lock();
        if (!hub) return;
        assignment.controller = controller;
        hub->change([&assignment](midi::Settings& s) { midi::assign(s, assignment); });
        hub->cancel_learning(self.getComponent());
        if (self->learn_prompt.isNotEmpty()) {
            self->learn_prompt.clear();
            self->resized();
            self->repaint();
        }
    });
    learn_prompt = label;
    resized();
    repaint();
}

void PedalDetailPanel::paint_midi(juce::Graphics& g) {
    if (!midi_hub || effect_key.empty()) return;
    int const W = getWidth(), H = getHeight();
    auto const& settings = midi_hub->current();
    if (settings.enabled) {
        auto const font = DesktopTheme::font(10.5f, true);
        auto badge = [&](juce::Component& control, midi::Target target, int index) {
            if (!control.isVisible()) return;
            auto const* a = midi::assigned(settings, effect_key, target, index);
            if (a == nullptr) return;
            auto const r = getLocalArea(&control, control.getLocalBounds()).toFloat();
            juce::String const text = "CC " + juce::String(a->controller);
            float const tw = font.getStringWidthFloat(text) + 14.0f;
            float const x = std::clamp(r.getX() + 0.88f * r.getWidth() - tw / 2, 4.0f, 4.0f + std::max(W - 8 - tw, 0.0f));
            float const y = std::clamp(r.getY() + 0.1f * r.getHeight() - 8.5f, 4.0f,
                                       4.0f + static_cast<float>(std::max(H - 8 - 17, 0)));
            float const w = std::min(tw, static_cast<float>(std::max(W - 8, 0)));
            float const h = static_cast<float>(std::min(std::max(H - 8, 0), 17));
            DesktopTheme::draw_soft_shadow(g, {x + 2, y + 3, std::max(w - 4, 0.0f), std::max(h - 4, 0.0f)}, 8.5f, 4.0f,
                                           0.45f, juce::Colours::black);
            g.setColour(juce::Colour(0xff0f1716));
            g.fillRoundedRectangle(x, y, w, h, 8.5f);
            g.setColour(juce::Colour(0xff17b8a6));
            g.drawRoundedRectangle(x + 0.5f, y + 0.5f, std::max(w - 1, 0.0f), std::max(h - 1, 0.0f), 8.5f, 1.1f);
            g.setColour(juce::Colour(0xffd8fffa));
            g.setFont(font);
            g.drawText(text, juce::Rectangle<float>(x, y, w, h), juce::Justification::centred, false);
        };
        for (int i = 0; i < 10; ++i) badge(touch_knobs[static_cast<std::size_t>(i)], midi::Target::knob, i);
        for (int j = 0; j < 5; ++j) badge(touch_switches[static_cast<std::size_t>(j)], midi::Target::switch_, j);
        badge(touch_bypass, midi::Target::power, 0);
    }
    if (learn_banner.getWidth() >= 1 && learn_banner.getHeight() >= 1) {
        auto const b = learn_banner.toFloat();
        float const bx = b.getX(), by = b.getY(), bw = b.getWidth(), bh = b.getHeight();
        float const gw = std::max(bw - 140, 0.0f);
        DesktopTheme::draw_soft_shadow(g, {bx + 4, by + 6, std::max(gw - 8, 0.0f), std::max(bh - 8, 0.0f)}, 18.0f, 7.0f,
                                       0.4f, juce::Colours::black);
        g.setColour(juce::Colour(0xf6252122));
        g.fillRoundedRectangle(bx, by, gw, bh, 18.0f);
        g.setColour(juce::Colour(0xff17b8a6).withAlpha(0.7f));
        g.drawRoundedRectangle(bx + 0.5f, by + 0.5f, std::max(gw - 1, 0.0f), std::max(bh - 1, 0.0f), 18.0f, 1.2f);
        g.setColour(juce::Colour(0xff17b8a6));
        g.fillEllipse(bx + 14, by + bh / 2 - 4, 8, 8);
        g.setColour(juce::Colour(0xfff5f5f5));
        g.setFont(DesktopTheme::font(13.5f, true));
        g.drawFittedText("Move a control on your MIDI controller for " + learn_prompt,
                         juce::Rectangle<float>(bx + 30, by, std::max(std::max(gw - 28, 0.0f) - 16, 0.0f), bh).toNearestInt(),
                         juce::Justification::centredLeft, 1, 0.8f);
    }
}

}  // namespace orvex::plugin
