// The FX Builder end to end in the standalone application under a virtual display, driven
// as a user would against the TLS stand-in with its scripted builder: sign in on the
// account page, describe an effect, build it through a TONE3000 wait, and add the built
// effect to the board. Screenshots of the page mid-build and after Add go to the build tree.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "app/fx_builder/tests/fx_workflow_fixture.hpp"
#include "app/shell/tests/app_process.hpp"
#include "app/shell/tests/app_sign_in.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::plugin::app_test::Child;
using orvex::plugin::app_test::eventually;

namespace orvex::plugin::backend::testing {
namespace {

std::string after(std::string const& line, std::string const& prefix) {
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

TEST(FxBuilderApp, a_described_effect_is_built_and_added_to_the_board) {
    CloudServer server;
    server.on("/Users/auth/email", [](httplib::Request const&, httplib::Response& r) {
        r.set_content(R"({"data":{"authenticationData":{"id":"7","accessToken":{"value":"access-1.tok_secret","expirationTime":4000000000},"refreshToken":{"value":"refresh-secret","expirationTime":4000000000}},"authenticatedUser":{"id":7,"email":"player@example.com"}}})",
                      "application/json");
    });
    FxBuilderCloud cloud;
    cloud.binary = gain_effect();
    ASSERT_FALSE(cloud.binary.empty());
    cloud.tone_wait = true;
    cloud.serve(server);

    orvex::plugin::app_test::SessionFolders const home("fx-builder");
    fs::path const root = home.root;
    orvex::plugin::app_test::VirtualDisplay display;
    auto const with_display = home.env(display.name(), {}, true);
    {
        Child app({ORVEX_APP_DRIVER}, with_display, root / "app.log");
        ASSERT_EQ(app.line(60s).value_or(""), "ready");
        auto ok = [&](std::string const& command) { return app.ask(command, "").value_or("") == "ok"; };
        auto text = [&](std::string const& id) { return after(app.ask("text " + id, "text").value_or(""), "text "); };
        auto shot = [&](char const* name) { return ok("shot " + (fs::path(ORVEX_FX_SHOTS) / name).string()); };

        ASSERT_TRUE(orvex::plugin::app_test::sign_in_on_the_account_page(app, server));

        ASSERT_TRUE(ok("page 10"));
        ASSERT_TRUE(eventually([&] { return ok("type fx-builder-prompt Warm vintage tube overdrive"); }, 120s));
        // Generate stays off until the prompt review allows it, and again once the build runs.
        ASSERT_TRUE(eventually(
            [&] {
                if (cloud.generations == 0) ok("click fx-builder-generate");
                return cloud.generations == 1;
            },
            120s))
            << text("fx-builder-status");
        ASSERT_TRUE(eventually([&] { return text("fx-builder-status") == "Waiting for TONE3000."; }, 60s))
            << text("fx-builder-status");
        EXPECT_TRUE(shot("fx-builder-app-tone3000-wait.png"));
        ASSERT_TRUE(ok("click fx-builder-skip-tone3000"));
        std::string status;
        ASSERT_TRUE(eventually(
            [&] {
                status = text("fx-builder-status");
                return status.rfind("Binary downloaded", 0) == 0 || status == "Ready to add to your Pedalboard.";
            },
            120s))
            << status;
        EXPECT_TRUE(shot("fx-builder-app-installed.png"));
        ASSERT_TRUE(ok("click fx-builder-add"));
        ASSERT_TRUE(eventually([&] { return after(app.ask("pedals", "pedals").value_or(""), "pedals ") == "1"; }, 120s));
        EXPECT_EQ(app.ask("which-page", "page").value_or(""), "page 0");
        EXPECT_TRUE(shot("fx-builder-app-board.png"));
        EXPECT_EQ(cloud.creations, 1);
        EXPECT_EQ(cloud.publications, 1);
        app.close_input();
        app.signal(SIGTERM);
        app.wait(20s);
    }
}

}  // namespace
}  // namespace orvex::plugin::backend::testing
