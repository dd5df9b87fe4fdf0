// The mobile preset tests' world: a private data folder with the local library, the real
// customer account signed in against the TLS cloud stand-in (its login on the keyring of
// with_keyring.sh), the account's owned effects with real armhf binaries and its model
// library with real-shaped .nam and .wav payloads, and boards made of what is installed.
#pragma once

// The model fixtures (Eigen) come before cpp-httplib, whose <resolv.h> defines `_res`.
#include "library_fixtures.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/backend/account.hpp"
#include "app/backend/credential_store.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/editor/mobile_preset_files.hpp"
#include "app/library/model_library_records.hpp"
#include "app/library/model_library_workflow.hpp"
#include "json/json.hpp"
#include "support/account_cloud.hpp"
#include "support/cloud_server.hpp"

namespace orvex::mobile_test {

namespace fs = std::filesystem;
namespace json = orvex::json;
namespace lt = orvex::library_test;
using plugin::LibraryEffect;
using plugin::backend::ModelPack;
using plugin::backend::OwnedModel;
using plugin::backend::testing::CloudServer;
using pedalboard::Node;
using pedalboard::Preset;

inline const std::string public_pedal = "https://orvexaudiopublic.blob.core.windows.net/orvex-audio-pedal-images/";
inline const std::string public_effect = "https://orvexaudiopublic.blob.core.windows.net/orvex-audio-effect-images/";
inline const std::string foreign_host = "https://images.example.com/orvex-audio-pedal-images/";

inline std::string guid_of(std::uint32_t id) {
    const std::string digits = std::to_string(id);
    return "a1b2c3d4-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

inline catalog::Element element(double x, double y, double w, double h, std::string url) {
    return {x, y, w, h, std::move(url)};
}

// A catalog record with `knobs` knobs and `switches` switches; the last switch has three
// positions.
inline catalog::Effect record(std::uint32_t id, std::size_t knobs = 2, std::size_t switches = 1,
                              const std::string& version = "1.0.0") {
    catalog::Effect e;
    e.id = id;
    e.guid = guid_of(id);
    e.name = "Drive " + std::to_string(id);
    e.author = "Maker";
    e.version = version;
    e.description = "Warm \"drive\"";
    e.category = "Overdrive";
    e.thumbnail_url = public_effect + "thumb-" + std::to_string(id) + ".png";
    e.offer_image_url = public_pedal + "offer-" + std::to_string(id) + ".png";
    e.pedal_image = element(0, 0, 400, 700, public_pedal + "pedal-" + std::to_string(id) + ".png");
    e.images = {element(10, 20, 30, 40, public_pedal + "logo-" + std::to_string(id) + ".png")};
    for (std::size_t i = 0; i < knobs; ++i) {
        catalog::Knob k;
        k.image = element(20 + 60.0 * static_cast<double>(i), 100, 50, 50, public_pedal + "knob.png");
        k.position = static_cast<std::uint32_t>(i * 2);
        k.label = "Knob " + std::to_string(i);
        k.suffix = i == 0 ? "dB" : "";
        k.minimum = i == 0 ? -12.0 : 0.0;
        k.maximum = i == 0 ? 12.0 : 10.0;
        k.step = 0.1;
        if (i == 0) k.default_value = 0.0;
        if (i == 0) k.guid = "b0000000-0000-4000-8000-00000000000" + std::to_string(id % 10);
        e.knobs.push_back(k);
    }
    for (std::size_t i = 0; i < switches; ++i) {
        catalog::Switch s;
        s.images[0] = element(30, 300 + 50.0 * static_cast<double>(i), 20, 40, public_pedal + "up.png");
        s.images[1] = element(30, 300 + 50.0 * static_cast<double>(i), 20, 40, public_pedal + "down.png");
        if (i + 1 == switches) s.images[2] = element(30, 300, 20, 40, public_pedal + "middle.png");
        s.position = static_cast<std::uint32_t>(i);
        s.label = "Mode " + std::to_string(i);
        e.switches.push_back(s);
    }
    e.led_on = element(180, 500, 12, 12, public_pedal + "led-on.png");
    e.stomper_down = element(100, 600, 200, 80, public_pedal + "stomp-down.png");
    e.stomper_up = element(100, 600, 200, 80, public_pedal + "stomp-up.png");
    e.cpu_weight = 7.5;
    return e;
}

// The tree's armhf gain effect with `n` trailing bytes: one distinct real binary per n.
inline std::string effect_binary(std::size_t n) { return lt::gain_effect_bytes() + std::string(n, '\0'); }

inline OwnedModel variant(int tone, int model, bool ir) {
    OwnedModel m;
    m.guid = lt::uuid(2000 + model);
    m.packGuid = lt::uuid(tone);
    m.tone3000ToneId = std::to_string(tone);
    m.tone3000ModelId = std::to_string(model);
    m.name = (ir ? "Cab " : "Amp ") + std::to_string(model);
    m.label = ir ? "" : "Crunch";
    m.gearType = ir ? "IR" : "amp";
    m.author = "Ann";
    return m;
}

inline ModelPack pack(int tone, std::vector<OwnedModel> models) {
    ModelPack p;
    p.guid = lt::uuid(tone);
    p.tone3000ToneId = std::to_string(tone);
    p.name = "Pack " + std::to_string(tone);
    p.author = "Ann";
    p.gearType = models.empty() ? "amp" : models.front().gearType;
    p.defaultModelGuid = "00000000-0000-0000-0000-000000000000";
    p.models = std::move(models);
    return p;
}

// The message of what the call threw, or "no refusal".
template <typename Call>
std::string refusal(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no refusal";
}

inline Preset board(const std::string& name, std::vector<Node> nodes) {
    Preset::Slots slots;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].id = "node-" + std::to_string(i);
        slots[i] = nodes[i].id;
    }
    return Preset::create(pedalboard::Snapshot::create(std::move(nodes), 1, 256), slots, name, 0.0f, 0.0f);
}

// Equal apart from node ids.
inline void expect_same_boards(const Preset& written, const Preset& read) {
    EXPECT_EQ(read.name(), written.name());
    const auto& a = written.graph()->nodes();
    const auto& b = read.graph()->nodes();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        Node left = a[i];
        Node right = b[i];
        right.id = left.id;
        EXPECT_EQ(left, right) << "node " << i << " of " << written.name();
    }
}

class MobileCloud : public ::testing::Test {
protected:
    struct OwnedEffect {
        catalog::Effect record;
        std::string binary;
        bool listed = true;  // in the owned-effects list
    };

    static void SetUpTestSuite() { shared = new CloudServer(); }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    void SetUp() override {
        server.install_settings();
        server.clear_received();
        server.rearm();
        cloud.now = &now;
        cloud.serve(server);
        server.on("/Purchases/desktop/effects", [this](const httplib::Request&, httplib::Response& r) {
            std::lock_guard lock(mutex);
            if (answer_status("/Purchases/desktop/effects", r)) return;
            json::Array data;
            for (const auto& [id, owned] : effects)
                if (owned.listed)
                    data.push_back(json::Object{{"purchasedEffect", json::Object{{"item", json::parse(owned.record.to_json(), 64)}}}});
            const auto count = static_cast<std::uint64_t>(data.size());
            r.set_content(json::stringify(json::Value(json::Object{{"data", std::move(data)}, {"count", count}})),
                          "application/json");
        });
        server.on("/nam/tone-packs", [this](const httplib::Request& q, httplib::Response& r) {
            bool hold = false;
            {
                std::lock_guard lock(mutex);
                hold = q.method == "GET" && stall_packs;
                packs_requested = packs_requested || hold;
            }
            if (hold) {
                changed.notify_all();
                server.hold();
            }
            std::lock_guard lock(mutex);
            if (q.method == "GET") {
                r.set_content(plugin::backend::ModelInventory{packs, 0}.to_json(), "application/json");
                return;
            }
            const std::string tone = json::parse(q.body, 4).asObject().at("tone3000ToneId").asString();
            const auto found = importable.find(tone);
            if (found == importable.end()) {
                r.status = 404;
                r.set_content("{}", "application/json");
                return;
            }
            packs.push_back(found->second);
            json::Value list = json::parse(plugin::backend::ModelInventory{{found->second}, 0}.to_json(), 16);
            r.set_content(json::stringify(json::Value(json::Object{
                              {"count", 1}, {"data", list.asObject().at("data").asArray().at(0)}})),
                          "application/json");
        });
        server.on("/tone3000/status", [this](const httplib::Request&, httplib::Response& r) {
            std::lock_guard lock(mutex);
            r.set_content(tone3000_linked ? R"({"data":{"isLinked":true},"count":1,"status":0})"
                                          : R"({"data":{"isLinked":false},"count":1,"status":0})",
                          "application/json");
        });
        store = plugin::backend::make_keyring_store("test.mobile-presets." + test_name());
        account = make_account();
        sign_in();
    }
    void TearDown() override {
        server.release();
        if (account) account->sign_out(nullptr);
        try {
            if (store) store->erase();
        } catch (...) {
        }
        plugin::backend::configure_cloud(plugin::backend::default_cloud_settings());
    }

    static std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    std::shared_ptr<plugin::backend::CustomerAccount> make_account() {
        return std::make_shared<plugin::backend::CustomerAccount>(store, plugin::backend::https_get,
                                                                 [this] { return now.load(); });
    }
    void sign_in(const std::string& email = "ann@example.com") {
        ASSERT_TRUE(account->sign_in(email, plugin::backend::testing::account_password, true, nullptr, true).signed_in);
    }

    // Whether a test made `path` answer with a status of its own (under the mutex).
    bool answer_status(const std::string& path, httplib::Response& r) {
        const auto found = statuses.find(path);
        if (found == statuses.end()) return false;
        r.status = found->second;
        r.set_content("{}", "application/json");
        return true;
    }
    void fail_path(const std::string& path, int status) {
        std::lock_guard lock(mutex);
        statuses[path] = status;
    }

    // The account owns this effect: metadata, download link and binary are served.
    void offer(const catalog::Effect& effect, std::string binary, bool listed = true) {
        const std::string id = std::to_string(effect.id);
        {
            std::lock_guard lock(mutex);
            effects[effect.id] = {effect, binary, listed};
        }
        const std::string base = "/Purchases/desktop/effects/" + id;
        const std::string owned_record = "{\"data\":{\"purchasedEffect\":{\"item\":" + effect.to_json() + "}}}";
        for (const std::string& path : std::initializer_list<std::string>{base, "/Purchases/effects/" + id}) {
            server.on(path, [this, path, owned_record](const httplib::Request&, httplib::Response& r) {
                std::lock_guard lock(mutex);
                if (answer_status(path, r)) return;
                r.set_content(owned_record, "application/json");
            });
        }
        const std::string record_reply = "{\"data\":" + effect.to_json() + "}";
        server.on("/Effects/v2/" + id, [record_reply](const httplib::Request&, httplib::Response& r) {
            r.set_content(record_reply, "application/json");
        });
        server.on("/Effects/v2/" + id + "/components", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("{\"data\":[]}", "application/json");
        });
        const std::string file = "/orvex-audio-effect-files-v2/e" + id + ".so";
        const std::string link = "{\"data\":{\"assetUrl\":\"" + server.base() + file + "\",\"size\":" +
                                 std::to_string(binary.size()) + ",\"sha256\":\"" + lt::sha256_of(binary) + "\"}}";
        for (const std::string& path : std::initializer_list<std::string>{base + "/download", "/Purchases/effects/" + id + "/download"}) {
            server.on(path, [link](const httplib::Request&, httplib::Response& r) {
                r.set_content(link, "application/json");
            });
        }
        server.on(file, [this, file, binary = std::move(binary)](const httplib::Request&, httplib::Response& r) {
            {
                std::lock_guard lock(mutex);
                if (answer_status(file, r)) return;
                if (stall_binary) {
                    binary_requested = true;
                    changed.notify_all();
                }
            }
            if (stall_binary) server.hold();
            r.set_content(binary, "application/octet-stream");
        });
    }

    // Installs an effect as an owned download would: the file, its catalog binding.
    LibraryEffect install(const catalog::Effect& effect, const std::string& binary, bool owned = true) {
        const fs::path staged = data.path() / ("staged-" + std::to_string(++staged_count) + ".so");
        lt::write_file(staged, binary);
        const LibraryEffect imported = library.import_effect(plugin::as_file(staged), effect.name);
        fs::remove(staged);
        return library.bind_catalog(catalog::Binding{imported.id, effect, owned});
    }

    // The account's model library holds these packs; variants download these payloads.
    void own_models(std::vector<ModelPack> owned) {
        std::lock_guard lock(mutex);
        packs = std::move(owned);
    }
    void serve_variant(const OwnedModel& v, std::string payload) {
        const std::string base = "/nam/models/" + v.guid;
        const std::string detail = "{\"data\":" + v.to_json() + ",\"count\":1}";
        server.on(base, [detail](const httplib::Request&, httplib::Response& r) {
            r.set_content(detail, "application/json");
        });
        server.on(base + "/download", [payload = std::move(payload)](const httplib::Request&, httplib::Response& r) {
            r.set_content(payload, "application/octet-stream");
        });
    }
    // Downloads an owned variant into the library the way "My models" does.
    LibraryEffect download(const OwnedModel& v) {
        const plugin::backend::ModelLibraryWorkflow workflow(account, library);
        return workflow.download(workflow.sync(nullptr), v, nullptr, {});
    }

    // Effect node with its knobs and switches set.
    static Node effect_node(const LibraryEffect& entry, std::vector<float> knobs, std::vector<std::uint8_t> switches,
                            bool bypass = false) {
        Node node = plugin::new_effect_node(entry);
        for (std::size_t i = 0; i < knobs.size(); ++i) node.knobs[i] = knobs[i];
        for (std::size_t i = 0; i < switches.size(); ++i) node.switches[i] = switches[i];
        node.bypass = bypass;
        return node;
    }

    juce::File file(const std::string& name) const { return plugin::as_file(data.path() / name); }
    juce::File write(const std::string& name, const std::string& content) const {
        lt::write_file(data.path() / name, content);
        return file(name);
    }

    static inline CloudServer* shared = nullptr;
    CloudServer& server = *shared;
    plugin::backend::testing::AccountCloud cloud;
    std::atomic<std::int64_t> now{1700000000};
    lt::DataFolder data;
    plugin::LocalEffectLibrary library = data.library();
    std::shared_ptr<plugin::backend::CredentialStore> store;
    std::shared_ptr<plugin::backend::CustomerAccount> account;

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint32_t, OwnedEffect> effects;
    std::map<std::string, int> statuses;
    std::vector<ModelPack> packs;
    std::map<std::string, ModelPack> importable;  // tone id -> the pack a TONE3000 import adds
    bool tone3000_linked = false;
    bool stall_binary = false;
    bool binary_requested = false;
    bool stall_packs = false;  // the model library's pack list waits in `hold()`
    bool packs_requested = false;
    int staged_count = 0;
};

}  // namespace orvex::mobile_test
