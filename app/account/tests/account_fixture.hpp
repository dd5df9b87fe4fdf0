#pragma once
// What the account page's suites share: the TLS cloud stand-in with the account routes, a
// real customer account on the test keyring (run under with_keyring.sh) on a clock the test
// moves, a local effect library on a private data root, and one owned effect with its
// metadata, download link and binary served the way the backend serves them.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/account.hpp"
#include "app/backend/credential_store.hpp"
#include "app/backend/settings.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/model/tests/support/generate.hpp"
#include "library_test_support.hpp"
#include "support/account_cloud.hpp"
#include "support/cloud_test.hpp"

namespace orvex::plugin::account_test {

namespace fs = std::filesystem;
using backend::testing::AccountCloud;

// A 32-bit little-endian ARM shared object of `size` bytes in all: what an import accepts.
inline std::string arm_effect(std::size_t size = 4052) { return library_test::arm_shared_object(size - 84, 'q'); }
inline std::string sha256_of(const std::string& bytes) {
    return juce::SHA256(bytes.data(), bytes.size()).toHexString().toStdString();
}
inline catalog::Effect owned_effect(std::uint32_t id) {
    std::mt19937_64 random(id);
    catalog::Effect e = model::testing::generate_effect(random, id);
    e.version = "1.2.0";
    return e;
}
inline std::string owned_entry(const catalog::Effect& e) { return "{\"purchasedEffect\":{\"item\":" + e.to_json() + "}}"; }
inline std::string owned_list(const std::vector<catalog::Effect>& effects) {
    std::string data;
    for (auto const& e : effects) data += (data.empty() ? "" : ",") + owned_entry(e);
    return "{\"count\":" + std::to_string(effects.size()) + ",\"data\":[" + data + "]}";
}

class AccountFixture : public backend::testing::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        cloud.now = &now;
        cloud.serve(server);
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = data.path() / "login";
        selected_slot = backend::make_keyring_store("test.account-page." + name + ".selected");
        legacy_slot = backend::make_keyring_store("test.account-page." + name + ".legacy");
        store = backend::make_selected_login_store(legacy_slot, selected_slot, folder / "selected-session-v2");
        account = std::make_shared<backend::CustomerAccount>(store, backend::https_get, [this] { return now.load(); });
        library.root = data.data_root() / "Effects";
        serve_list({effect});
        serve_download(effect, binary);
    }
    void TearDown() override {
        server.release();
        account.reset();
        try {
            selected_slot->erase();
            legacy_slot->erase();
        } catch (...) {
        }
        CloudTest::TearDown();
    }

    backend::AccountView sign_in(const std::string& email = "ann@example.com", bool remember = false) {
        return account->sign_in(email, backend::testing::account_password, remember, nullptr, true);
    }
    void serve_list(const std::vector<catalog::Effect>& effects, int status = 200) {
        const std::string text = owned_list(effects);
        server.on("/Purchases/desktop/effects", [this, text, status](const httplib::Request&, httplib::Response& r) {
            if (hold_list) server.hold();
            r.status = status;
            r.set_content(text, "application/json");
        });
    }
    // Metadata, link and binary of one owned effect on the desktop and the older owned-effect paths.
    void serve_download(const catalog::Effect& e, const std::string& bytes, int link_status = 200) {
        const std::string id = std::to_string(e.id);
        const std::string meta = "{\"data\":" + owned_entry(e) + "}";
        const std::string file = "/orvex-audio-effect-files-v2/e" + id + ".so";
        const std::string link = "{\"data\":{\"assetUrl\":\"" + server.base() + file + "\",\"size\":" +
                                 std::to_string(bytes.size()) + ",\"sha256\":\"" + sha256_of(bytes) + "\"}}";
        for (const char* owned : {"/Purchases/effects/", "/Purchases/desktop/effects/"}) {
            server.on(std::string(owned) + id, [meta](const httplib::Request&, httplib::Response& r) {
                r.set_content(meta, "application/json");
            });
            server.on(std::string(owned) + id + "/download", [link, link_status](const httplib::Request&, httplib::Response& r) {
                r.status = link_status;
                r.set_content(link, "application/json");
            });
        }
        server.on(file, [this, bytes](const httplib::Request&, httplib::Response& r) {
            if (hold_binary) server.hold();
            r.set_content(bytes, "application/octet-stream");
        });
        server.on("/Effects/v2/" + id + "/components", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("{\"data\":[]}", "application/json");
        });
        server.on("/Effects/v2/" + id, [e](const httplib::Request&, httplib::Response& r) {
            r.set_content("{\"data\":" + e.to_json() + "}", "application/json");
        });
    }
    // Waits (bounded) until the server has received a request on the path.
    bool until_received(const std::string& path, std::size_t count = 1) {
        for (int i = 0; i < 20000 && server.count(path) < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return server.count(path) >= count;
    }

    std::atomic<std::int64_t> now{1900000000};
    AccountCloud cloud;
    library_test::DataFolder data;
    fs::path folder;
    std::shared_ptr<backend::CredentialStore> selected_slot, legacy_slot, store;
    std::shared_ptr<backend::CustomerAccount> account;
    LocalEffectLibrary library;
    catalog::Effect effect = owned_effect(42);
    std::string binary = arm_effect();
    std::atomic<bool> hold_list{false};
    std::atomic<bool> hold_binary{false};
};

}  // namespace orvex::plugin::account_test
