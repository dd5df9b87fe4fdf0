#pragma once
// The FX build workflow's fixture: the loopback TLS stand-in with its scripted builder,
// the real customer account signed in against it with its login on the keyring (the
// suites run under with_keyring.sh), and a workflow over a fresh real library folder
// whose published builds download the ARM test gain effect.

#include <httplib.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/backend/account.hpp"
#include "app/backend/credential_store.hpp"
#include "app/backend/files.hpp"
#include "app/backend/transport.hpp"
#include "app/fx_builder/fx_build_workflow.hpp"
#include "support/cloud_test.hpp"
#include "support/fx_builder_cloud.hpp"

namespace orvex::plugin::backend::testing {

inline std::string gain_effect() {
    std::ifstream in(ORVEX_FX_TEST_GAIN_EFFECT, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class FxCloudTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        server.on("/Users/auth/email", [this](httplib::Request const&, httplib::Response& r) {
            if (hold_sign_in) server.hold();
            int const n = ++issued;
            r.set_content(R"({"data":{"authenticationData":{"id":"7","accessToken":{"value":"access-)" + std::to_string(n) +
                              R"(.tok_secret","expirationTime":4000000000},"refreshToken":{"value":"refresh-secret","expirationTime":4000000000}},"authenticatedUser":{"id":7,"email":"player@example.com"}}})",
                          "application/json");
        });
        cloud = std::make_unique<FxBuilderCloud>();
        cloud->binary = gain_effect();
        ASSERT_FALSE(cloud->binary.empty());
        cloud->serve(server);
        std::string const name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        account = std::make_shared<CustomerAccount>(make_keyring_store("test.fx." + name), https_get);
        ASSERT_TRUE(account->sign_in("player@example.com", "pw", true, nullptr, true).signed_in);
        base = std::filesystem::canonical(std::filesystem::temp_directory_path()) /
               ("orvex-fx-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base);
        library.root = base / "data" / "Effects";
        workflow = std::make_shared<FxBuildWorkflow>(account, library);
    }
    void TearDown() override {
        workflow.reset();
        account->sign_out();
        server.release();
        cloud.reset();
        std::filesystem::remove_all(base);
        CloudTest::TearDown();
    }

    std::atomic<int> issued{0};
    std::atomic<bool> hold_sign_in{false};  // sign-ins wait for the server's release()
    std::unique_ptr<FxBuilderCloud> cloud;
    std::shared_ptr<CustomerAccount> account;
    std::filesystem::path base;
    LocalEffectLibrary library;
    std::shared_ptr<FxBuildWorkflow> workflow;
};

}  // namespace orvex::plugin::backend::testing
