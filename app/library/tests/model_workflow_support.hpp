// A signed-in customer account against the TLS cloud stand-in, serving the model
// library's endpoints from a table the test fills: tone packs, variant metadata and
// payloads made by the model worker's test code.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>

#include "app/backend/account.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/library/model_library_records.hpp"
#include "app/library/model_library_workflow.hpp"
#include "library_test_support.hpp"
#include "support/cloud_server.hpp"

namespace orvex::model_test {

using namespace orvex::plugin::backend;

// The login lives for this run only: the keyring is not what these tests are about.
class SessionOnlyStore : public CredentialStore {
public:
    // With nothing to restore, each account starts signed out and has to go through sign_in().
    std::optional<std::string> load() override { return std::nullopt; }
    void save(const std::string&) override {}
    void erase() override {}
};

using library_test::uuid;

// Derives every id from the two numbers, so tests can predict them: variant(1, 2) has guid
// uuid(1002), model id "502" and tone id "1". Distinct variants need distinct n, because pack does
// not enter the guid.
inline OwnedModel variant(int pack, int n, bool ir = false) {
    OwnedModel m;
    m.guid = uuid(1000 + n);
    m.packGuid = uuid(pack);
    m.tone3000ModelId = std::to_string(500 + n);
    m.tone3000ToneId = std::to_string(pack);
    m.name = "Model " + std::to_string(n);
    m.label = "Drive";
    m.gearType = ir ? "IR" : "amp";
    m.author = "Ann";
    return m;
}

// The models are taken as they are, so their pack number should equal n for packGuid to match this
// pack's guid.
inline ModelPack pack_of(int n, std::vector<OwnedModel> models) {
    ModelPack p;
    p.guid = uuid(n);
    p.tone3000ToneId = std::to_string(n);
    p.name = "Pack " + std::to_string(n);
    p.defaultModelGuid = "00000000-0000-0000-0000-000000000000";
    p.models = std::move(models);
    return p;
}

// Shares one server across the suite, while the data folder, account and replies are new for each
// test. SetUp registers the routes again so that they read the current fixture's fields.
class ModelCloud : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared = new plugin::backend::testing::CloudServer(); }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    void SetUp() override {
        // The settings and the sign-in route must be in place before sign_in() at the end, which
        // sends a real request to the server.
        server.install_settings();
        server.clear_received();
        server.rearm();
        server.on("/Users/auth/email", [this](const httplib::Request&, httplib::Response& r) {
            // Handlers run on the server's threads, so the reply state is read under the mutex.
            // The counter gives each sign-in its own token: access-1.tok, then access-2.tok.
            // account_id is inserted both as a string and as a bare JSON number, so it must be
            // made of digits.
            std::lock_guard lock(mutex);
            ++issued;
            const std::string id = account_id;
            r.set_content(R"({"data":{"authenticationData":{"id":")" + id + R"(","accessToken":{"value":"access-)" +
                              std::to_string(issued) + R"(.tok","expirationTime":4000000000},"refreshToken":{"value":"refresh","expirationTime":4000000000}},"authenticatedUser":{"id":)" +
                              id + R"(,"email":"ann@example.com"}}})",
                          "application/json");
        });
        // The reply is looked up per request, so a test can call serve_packs() again between two
        // syncs without a new route.
        server.on("/nam/tone-packs", [this](const httplib::Request&, httplib::Response& r) {
            std::lock_guard lock(mutex);
            r.status = packs_status;
            r.set_content(packs_reply, "application/json");
        });
        account = std::make_shared<CustomerAccount>(std::make_shared<SessionOnlyStore>(), https_get);
        sign_in();
    }
    // The cloud settings are global to the process and would otherwise still point at this server
    // afterwards.
    void TearDown() override { configure_cloud(default_cloud_settings()); }

    void sign_in() { ASSERT_TRUE(account->sign_in("ann@example.com", "pw", false, nullptr, true).signed_in); }
    void serve_packs(const ModelInventory& inventory, int status = 200) {
        std::lock_guard lock(mutex);
        packs_reply = inventory.to_json();
        packs_status = status;
    }
    void serve_packs_text(std::string text, int status = 200) {
        std::lock_guard lock(mutex);
        packs_reply = std::move(text);
        packs_status = status;
    }
    // Metadata and payload of one variant; `detail` null serves the variant itself.
    void serve_variant(const OwnedModel& v, std::string payload, int status = 200) {
        // The status applies to the metadata route; the download route leaves its own status
        // untouched. Both handlers own copies of their text because they outlive this call.
        const std::string base = "/nam/models/" + v.guid;
        const std::string detail = "{\"data\":" + v.to_json() + ",\"count\":1}";
        server.on(base, [detail, status](const httplib::Request&, httplib::Response& r) {
            r.status = status;
            r.set_content(detail, "application/json");
        });
        server.on(base + "/download", [payload = std::move(payload)](const httplib::Request&, httplib::Response& r) {
            r.set_content(payload, "application/octet-stream");
        });
    }
    plugin::backend::ModelLibraryWorkflow workflow() const { return {account, library}; }

    static plugin::backend::testing::CloudServer* shared;
    // Bound when the fixture is constructed, which is after SetUpTestSuite has created the server.
    plugin::backend::testing::CloudServer& server = *shared;
    library_test::DataFolder data;
    // Built from data, so it must stay declared after it.
    plugin::LocalEffectLibrary library = data.library();
    std::shared_ptr<CustomerAccount> account;
    std::mutex mutex;
    int issued = 0;
    std::string account_id = "7";
    std::string packs_reply = "{\"data\":[],\"count\":0}";
    int packs_status = 200;
};
// Inline, so that several test sources can include this header without defining the pointer twice.
inline plugin::backend::testing::CloudServer* ModelCloud::shared = nullptr;

}  // namespace orvex::model_test
