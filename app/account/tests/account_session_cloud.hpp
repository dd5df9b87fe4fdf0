#pragma once
// The cloud of an account session in a window or the application: the account routes of
// the TLS stand-in, four owned effects with their metadata, download links and one real
// 32-bit ARM binary, and the cloud presets list of three shared boards (one of Blue Delay,
// one of Copper Fuzz and Blue Delay, one with no pedals) with each board and the catalog
// record of each effect by guid.

#include <httplib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <juce_cryptography/juce_cryptography.h>

#include "app/account/cloud_preset.hpp"
#include "app/model/catalog_effect.hpp"
#include "app/model/tests/support/generate.hpp"
#include "engine/json/json.hpp"
#include "library_test_support.hpp"
#include "support/cloud_server.hpp"

namespace orvex::plugin::account_test {

inline std::string session_effect_binary() { return orvex::library_test::arm_shared_object(5968, 'q'); }

inline catalog::Effect listed(std::uint32_t id, const char* name) {
    model::testing::Random random(id);
    auto e = model::testing::generate_effect(random, id);
    e.name = name;
    e.version = "1.0." + std::to_string(id);
    char guid[40];
    std::snprintf(guid, sizeof guid, "%08x-0000-4000-8000-%012x", id, id);
    e.guid = guid;
    return e;
}

// A shared board of the given effects, their knobs at their minimum; the last of several bypassed.
inline backend::CloudPreset shared_board(std::uint32_t n, const char* name, const char* about,
                                         const std::vector<catalog::Effect>& used) {
    backend::CloudPreset p;
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", 7000 + n, 7000 + n);
    p.id = id;
    p.name = name;
    p.description = about;
    p.author_name = "Ann Example";
    for (auto const& e : used) {
        backend::CloudPedal pedal;
        pedal.effect.id = e.id;
        pedal.effect.guid = e.guid;
        pedal.effect.name = e.name;
        pedal.effect.version = e.version;
        pedal.activated = used.size() == 1 || &e != &used.back();
        for (auto const& k : e.knobs) pedal.knobs.push_back({k.position, k.minimum, k.maximum, k.minimum});
        for (auto const& sw : e.switches) pedal.switches.push_back({sw.position, 0});
        p.pedals.push_back(pedal);
    }
    p.supported = !used.empty();
    return p;
}

struct AccountSessionCloud {
    std::vector<catalog::Effect> effects;  // Amber Drive, Blue Delay, Copper Fuzz, Dusk Reverb
    std::vector<backend::CloudPreset> boards;

    void serve(backend::testing::CloudServer& server) {
        effects = {listed(41, "Amber Drive"), listed(42, "Blue Delay"), listed(43, "Copper Fuzz"), listed(44, "Dusk Reverb")};
        std::string data;
        for (auto const& e : effects)
            data += (data.empty() ? "" : ",") + std::string("{\"purchasedEffect\":{\"item\":") + e.to_json() + "}}";
        const std::string list = "{\"count\":" + std::to_string(effects.size()) + ",\"data\":[" + data + "]}";
        server.on("/Purchases/desktop/effects", [list](const httplib::Request&, httplib::Response& r) {
            r.set_content(list, "application/json");
        });
        // The boards use the effects My effects downloads: Blue Delay here, Copper Fuzz in the
        // editor's session.
        boards = {shared_board(1, "Crunch rhythm", "Tight drive into a short slap.", {effects[1]}),
                  shared_board(2, "Ambient swell", "", {effects[2], effects[1]}),
                  shared_board(3, "Old rig", "", {})};
        json::Array listed_boards;
        for (auto const& b : boards) {
            listed_boards.push_back(json::parse(b.to_json(), 64));
            server.on("/api/presets/cloud/" + b.id, [json = b.to_json()](const httplib::Request&, httplib::Response& r) {
                r.set_content(json, "application/json");
            });
        }
        for (auto const& e : effects) {
            server.on("/effects/v2/by-guid/" + e.guid, [json = "{\"data\":" + e.to_json() + "}"](const httplib::Request&,
                                                                                                  httplib::Response& r) {
                r.set_content(json, "application/json");
            });
        }
        const std::string cloud_list = json::stringify(json::Value(json::Object{
            {"page", json::Value(1.0, true)}, {"totalCount", json::Value(3.0, true)}, {"pageSize", json::Value(20.0, true)},
            {"items", json::Value(std::move(listed_boards))}, {"totalPages", json::Value(1.0, true)},
            {"hasNextPage", json::Value(false)}}));
        server.on("/api/presets/cloud", [cloud_list](const httplib::Request&, httplib::Response& r) {
            r.set_content(cloud_list, "application/json");
        });
        const std::string binary = session_effect_binary();
        const std::string sha = juce::SHA256(binary.data(), binary.size()).toHexString().toStdString();
        for (auto const& e : effects) {
            const std::string id = std::to_string(e.id);
            const std::string meta = "{\"data\":{\"purchasedEffect\":{\"item\":" + e.to_json() + "}}}";
            const std::string file = "/orvex-audio-effect-files-v2/e" + id + ".so";
            const std::string link = "{\"data\":{\"assetUrl\":\"" + server.base() + file + "\",\"size\":" +
                                     std::to_string(binary.size()) + ",\"sha256\":\"" + sha + "\"}}";
            server.on("/Purchases/desktop/effects/" + id, [meta](const httplib::Request&, httplib::Response& r) {
                r.set_content(meta, "application/json");
            });
            server.on("/Purchases/desktop/effects/" + id + "/download", [link](const httplib::Request&, httplib::Response& r) {
                r.set_content(link, "application/json");
            });
            server.on(file, [binary](const httplib::Request&, httplib::Response& r) {
                r.set_content(binary, "application/octet-stream");
            });
        }
    }
};

}  // namespace orvex::plugin::account_test
