#pragma once
// The fixture of the preset builder's service suites: the loopback TLS stand-in with its
// scripted preset builder, and the real customer account signed in against it with its
// login on the keyring (the suites run under with_keyring.sh).

#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "app/backend/account.hpp"
#include "app/backend/credential_store.hpp"
#include "app/backend/files.hpp"
#include "app/backend/transport.hpp"
#include "app/preset_builder/preset_builder_workflow.hpp"
#include "app/preset_builder/tests/support/preset_service.hpp"
#include "support/cloud_test.hpp"

namespace orvex::plugin::preset_builder::testing {

class PresetCloudTest : public plugin::backend::testing::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        server.on("/Users/auth/email", [this](httplib::Request const&, httplib::Response& r) {
            int const n = ++issued;
            r.set_content(R"({"data":{"authenticationData":{"id":"7","accessToken":{"value":"access-)" + std::to_string(n) +
                              R"(.tok_secret","expirationTime":4000000000},"refreshToken":{"value":"refresh-secret","expirationTime":4000000000}},"authenticatedUser":{"id":7,"email":" Player@Example.com "}}})",
                          "application/json");
        });
        service = std::make_unique<PresetService>(server);
        std::string const name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        account = std::make_shared<plugin::backend::CustomerAccount>(
            plugin::backend::make_keyring_store("test.preset." + name), plugin::backend::https_get);
        ASSERT_TRUE(account->sign_in("player@example.com", "pw", true, nullptr, true).signed_in);
        session = account->session_snapshot(nullptr);
    }
    void TearDown() override {
        account->sign_out();
        service.reset();
        CloudTest::TearDown();
    }

    std::atomic<int> issued{0};
    std::unique_ptr<PresetService> service;
    std::shared_ptr<plugin::backend::CustomerAccount> account;
    plugin::backend::CustomerSession session;
};

// The same with a workflow whose library root lies in a fresh real folder of this test
// (resolved, so that no ancestor is a link).
class PresetWorkflowTest : public PresetCloudTest {
protected:
    void SetUp() override {
        PresetCloudTest::SetUp();
        base = std::filesystem::canonical(std::filesystem::temp_directory_path()) /
               ("orvex-preset-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_suite()->name() + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base);
        LocalEffectLibrary library;
        library.root = base / "data" / "Effects";
        workflow = std::make_unique<plugin::backend::PresetBuilderWorkflow>(account, library);
    }
    void TearDown() override {
        workflow.reset();
        std::filesystem::remove_all(base);
        PresetCloudTest::TearDown();
    }
    std::filesystem::path account_folder() const { return plugin::backend::files::path(workflow->folder(session)); }

    std::filesystem::path base;
    std::unique_ptr<plugin::backend::PresetBuilderWorkflow> workflow;
};

}  // namespace orvex::plugin::preset_builder::testing
