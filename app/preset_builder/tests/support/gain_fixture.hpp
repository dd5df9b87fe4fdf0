#pragma once
// The ARM test gain effect as a catalog record of two knobs and a three-way switch, the
// manifest entries that describe it and the renderers' models, and the plan instances that
// play them.

#include <string>
#include <vector>

#include "app/model/catalog_binding.hpp"
#include "app/preset_builder/tests/preset_fixtures.hpp"

namespace orvex::plugin::preset_builder::testing {

// Two knobs "Gain" and "Level" (0 to 10 dB in steps of 0.5, GUIDs uid(100) and uid(101))
// and a "Mode" switch with three positions.
inline void give_gain_controls(catalog::Effect& effect) {
    effect.knobs.clear();
    effect.switches.clear();
    for (std::uint32_t i = 0; i < 2; ++i) {
        catalog::Knob k;
        k.position = i;
        k.label = i == 0 ? "Gain" : "Level";
        k.suffix = "dB";
        k.minimum = 0;
        k.maximum = 10;
        k.step = 0.5;
        k.default_value = 5;
        k.guid = uid(100 + i, 'b');
        effect.knobs.push_back(k);
    }
    catalog::Switch s;
    s.position = 0;
    s.label = "Mode";
    s.images[2] = catalog::Element{};
    effect.switches.push_back(s);
}

// The manifest's controls of an effect given those controls.
inline Array gain_manifest_controls(catalog::Effect const& effect) {
    Array controls;
    for (auto const& k : effect.knobs)
        controls.push_back(Object{{"defaultValue", 5}, {"id", k.guid}, {"kind", 0}, {"label", k.label}, {"max", 10}, {"min", 0},
                                  {"position", k.position}, {"states", Object{}}, {"step", 0.5}, {"unit", "dB"}});
    controls.push_back(Object{{"id", "switch:0"}, {"kind", 1}, {"label", "Mode"}, {"max", 2}, {"min", 0}, {"position", 0},
                              {"states", Object{{"0", "Low"}, {"1", "Mid"}, {"2", "High"}}}, {"step", 1}, {"unit", ""}});
    return controls;
}

// The renderers' fixed knobs of a model (Input to Output) or an impulse response (Mix, Output).
inline Array renderer_controls(bool impulse_response) {
    std::vector<std::string> const labels = impulse_response ? std::vector<std::string>{"Mix", "Output"}
                                                             : std::vector<std::string>{"Input", "Bass", "Mid", "Treble", "Output"};
    Array controls;
    for (std::uint32_t i = 0; i < labels.size(); ++i)
        controls.push_back(Object{{"defaultValue", 5}, {"id", "nam:knob:" + std::to_string(i)}, {"kind", 0}, {"label", labels[i]},
                                  {"max", 10}, {"min", 0}, {"position", i}, {"states", Object{}}, {"step", 0.1}, {"unit", ""}});
    return controls;
}

inline Value model_reference_json(ModelReference const& m) {
    return Object{{"architecture", m.architecture}, {"libraryModelId", m.library_model_id}, {"role", m.role},
                  {"sha256", m.sha256},             {"tone3000ModelId", m.tone3000_model_id}, {"tone3000ToneId", m.tone3000_tone_id}};
}

// A manifest entry of version 1.0.0 for a model ("ir-wav-1024" is an impulse response).
inline Value model_entry(ModelReference const& m, std::string name) {
    return Object{{"assetId", m.library_model_id}, {"binarySha256", m.sha256},
                  {"controls", renderer_controls(m.architecture == "ir-wav-1024")},
                  {"name", std::move(name)}, {"nam", model_reference_json(m)}, {"signalRole", m.role},
                  {"source", 1}, {"version", "1.0.0"}};
}

// Every renderer knob of a model at 5 but the third at `third` (the first at 10 for an IR).
inline std::vector<Assignment> model_settings(bool impulse_response, double third = 6.5) {
    if (impulse_response) return {{"nam:knob:0", 10}, {"nam:knob:1", 5}};
    return {{"nam:knob:0", 5}, {"nam:knob:1", 5}, {"nam:knob:2", third}, {"nam:knob:3", 5}, {"nam:knob:4", 5}};
}

}  // namespace orvex::plugin::preset_builder::testing
