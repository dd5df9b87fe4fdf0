// The account in the standalone application under a virtual display, on the test keyring
// against the TLS stand-in, driven by clicks and typing as a user would: sign in through the
// form, open My effects (it synchronises), download two effects and add one to the board;
// then open Cloud presets from My Presets, copy one shared board into My Presets and load
// another into the board. Pictures of the signed-in hub, My effects with its download report
// and Cloud presets go to app-screenshots/.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>

#include "account_session_cloud.hpp"
#include "app/shell/tests/app_process.hpp"
#include "support/account_cloud.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::plugin::app_test::after;
using orvex::plugin::app_test::Child;
using orvex::plugin::app_test::eventually;


TEST(AppAccountSession, SignsInDownloadsAddsToTheBoardAndUsesCloudPresets) {
    orvex::plugin::backend::testing::CloudServer server;
    std::atomic<std::int64_t> clock{static_cast<std::int64_t>(std::time(nullptr))};
    orvex::plugin::backend::testing::AccountCloud cloud;
    cloud.now = &clock;
    cloud.serve(server);
    orvex::plugin::account_test::AccountSessionCloud session_cloud;
    session_cloud.serve(server);
    auto const& effects = session_cloud.effects;

    orvex::plugin::app_test::SessionFolders session("app-account");
    orvex::plugin::app_test::VirtualDisplay display;
    // The keyring's session bus stays the one this program runs on.
    Child app({ORVEX_APP_DRIVER}, session.env(display.name(), {}, true), session.root / "app.log");
    ASSERT_EQ(app.line(60s).value_or(""), "ready");
    auto ok = [&](std::string const& command) { return app.ask(command, "").value_or("") == "ok"; };
    auto text = [&](std::string const& id) { return after(app.ask("text " + id, "").value_or(""), "text "); };
    auto rows = [&](std::string const& id) { return after(app.ask("rows " + id, "").value_or(""), "rows "); };
    auto enabled = [&](std::string const& id) { return app.ask("enabled " + id, "").value_or("") == "enabled 1"; };
    auto page = [&] { return after(app.ask("which-page", "page").value_or(""), "page "); };
    auto pedals = [&] { return after(app.ask("pedals", "pedals").value_or(""), "pedals "); };
    auto shot = [&](char const* name) {
        EXPECT_TRUE(eventually([&] { return app.ask("animating", "animating").value_or("") == "animating 0"; }, 10s));
        return ok("shot " + (fs::path(ORVEX_APP_SHOTS) / name).string());
    };
    // The row of a list or grid whose name starts with `name`, or -1.
    auto row_named = [&](std::string const& id, std::string const& name) {
        int const count = std::atoi(rows(id).c_str());
        for (int r = 0; r < count; ++r)
            if (after(app.ask("row-text " + id + " " + std::to_string(r), "").value_or(""), "row-text ").rfind(name, 0) == 0)
                return r;
        return -1;
    };

    ASSERT_TRUE(ok("cloud " + server.base() + " " + server.ca_file()));

    // Settings, My account, and the sign-in form.
    ASSERT_TRUE(ok("click show-settings"));
    ASSERT_TRUE(eventually([&] { return ok("click show-customer-account"); }, 10s));
    ASSERT_TRUE(eventually([&] { return page() == "6"; }, 10s)) << page();
    ASSERT_TRUE(eventually([&] { return ok("type account-email ann@example.com"); }, 10s));
    ASSERT_TRUE(ok("type account-password " + std::string(orvex::plugin::backend::testing::account_password)));
    // The form waits while the saved login is looked up; a click lands once it is enabled.
    ASSERT_TRUE(eventually([&] { return ok("click account-remember"); }, 30s));
    ASSERT_TRUE(eventually(
        [&] {
            if (server.count("/Users/auth/email") == 0 && enabled("account-sign-in")) ok("click account-sign-in");
            return server.count("/Users/auth/email") >= 1;
        },
        30s));
    std::string status;
    ASSERT_TRUE(eventually([&] { return (status = text("account-status")).rfind("Signed in as ann@example.com", 0) == 0; },
                           30s))
        << status;
    EXPECT_TRUE(shot("app-account-hub.png"));

    // My effects: it synchronises on opening.
    ASSERT_TRUE(ok("click account-open-effects"));
    ASSERT_TRUE(eventually([&] { return page() == "8" && rows("owned-effects-list") == "4"; }, 30s))
        << page() << " " << rows("owned-effects-list");
    // Two downloads, one at a time: Copper Fuzz, then Blue Delay (the shared boards use both).
    for (auto const* name : {"Copper Fuzz", "Blue Delay"}) {
        SCOPED_TRACE(name);
        int const row = row_named("owned-effects-list", name);
        ASSERT_GE(row, 0);
        ASSERT_TRUE(ok("select-row owned-effects-list " + std::to_string(row)));
        ASSERT_TRUE(eventually([&] { return enabled("owned-download"); }, 10s));
        ASSERT_TRUE(ok("click owned-download"));
        // Downloaded and installed: the selected effect can go on the board.
        ASSERT_TRUE(eventually([&] { return enabled("owned-add-to-board"); }, 60s));
    }
    EXPECT_EQ(text("account-download-report"), "Download report");
    ASSERT_TRUE(ok("click account-download-report"));
    ASSERT_TRUE(eventually([&] { return !text("account-report-text").empty(); }, 10s));
    EXPECT_TRUE(shot("app-my-effects-report.png"));
    ASSERT_TRUE(ok("click account-download-report"));  // back to the list
    ASSERT_TRUE(eventually([&] { return text("account-report-text").empty(); }, 10s));

    // Copper Fuzz onto the board.
    int const copper = row_named("owned-effects-list", "Copper Fuzz");
    ASSERT_GE(copper, 0);
    ASSERT_TRUE(ok("select-row owned-effects-list " + std::to_string(copper)));
    ASSERT_TRUE(eventually([&] { return enabled("owned-add-to-board"); }, 10s));
    ASSERT_TRUE(ok("click owned-add-to-board"));
    ASSERT_TRUE(eventually([&] { return page() == "0" && pedals() == "1"; }, 20s)) << page() << " " << pedals();
    EXPECT_TRUE(fs::exists(session.app_data() / "Effects"));

    // Cloud presets, from My Presets.
    ASSERT_TRUE(ok("click show-my-presets"));
    // The tab does nothing while the page is busy with the scan that opening it started.
    ASSERT_TRUE(eventually([&] { return ok("click presets-cloud-tab") && page() == "12"; }, 30s)) << page();
    ASSERT_TRUE(eventually([&] { return page() == "12" && rows("cloud-results") == "3"; }, 30s))
        << page() << " " << rows("cloud-results");
    int const crunch = row_named("cloud-results", session_cloud.boards[0].name);
    int const swell = row_named("cloud-results", session_cloud.boards[1].name);
    ASSERT_GE(crunch, 0);
    ASSERT_GE(swell, 0);
    ASSERT_TRUE(ok("select-row cloud-results " + std::to_string(crunch)));
    ASSERT_TRUE(eventually([&] { return enabled("cloud-import"); }, 10s));
    ASSERT_TRUE(ok("click cloud-import"));
    ASSERT_TRUE(eventually([&] { return text("cloud-note") == "Added to My Presets."; }, 30s)) << text("cloud-note");
    std::error_code ignored;
    EXPECT_FALSE(fs::is_empty(session.app_data() / "Presets", ignored));
    EXPECT_TRUE(shot("app-cloud-presets.png"));

    ASSERT_TRUE(ok("select-row cloud-results " + std::to_string(swell)));
    ASSERT_TRUE(eventually([&] { return enabled("cloud-load"); }, 10s));
    ASSERT_TRUE(ok("click cloud-load"));
    // The board holds the unsaved Copper Fuzz: loading asks first.
    ASSERT_TRUE(eventually([&] { return ok("click editor-confirm-accept"); }, 30s));
    ASSERT_TRUE(eventually([&] { return pedals() == "2"; }, 30s)) << pedals();
    EXPECT_NE(app.ask("board", "board").value_or("").find("cloud-" + session_cloud.boards[1].id), std::string::npos);
    EXPECT_EQ(effects.size(), 4u);

    app.close_input();
    app.signal(SIGTERM);
    app.wait(20s);
}

// Started by a link to My account while a login is saved (a plug-in's "Open Veltrix Native"
// does this): the login restored at start keeps My account open, as the same link does for
// the running application, instead of going on to the page the link left.
TEST(AppAccountSession, ALinkToMyAccountAtStartStaysThereWhenTheSavedLoginComesBack) {
    orvex::plugin::backend::testing::CloudServer server;
    std::atomic<std::int64_t> clock{static_cast<std::int64_t>(std::time(nullptr))};
    orvex::plugin::backend::testing::AccountCloud cloud;
    cloud.now = &clock;
    cloud.serve(server);
    orvex::plugin::app_test::SessionFolders session("app-account-link");
    orvex::plugin::app_test::VirtualDisplay display;
    auto env = session.env(display.name(), {}, true);
    env["ORVEX_DRIVER_CLOUD"] = server.base();
    env["ORVEX_DRIVER_CLOUD_CA"] = server.ca_file();
    auto asks = [](Child& app) {
        return std::pair{[&app](std::string const& command) { return app.ask(command, "").value_or("") == "ok"; },
                         [&app] { return after(app.ask("which-page", "page").value_or(""), "page "); }};
    };
    {
        Child app({ORVEX_APP_DRIVER}, env, session.root / "first.log");
        ASSERT_EQ(app.line(60s).value_or(""), "ready");
        auto [ok, page] = asks(app);
        ASSERT_TRUE(ok("click show-settings"));
        ASSERT_TRUE(eventually([&] { return ok("click show-customer-account"); }, 10s));
        ASSERT_TRUE(eventually([&] { return page() == "6"; }, 10s)) << page();
        ASSERT_TRUE(eventually([&] { return ok("type account-email ann@example.com"); }, 10s));
        ASSERT_TRUE(ok("type account-password " + std::string(orvex::plugin::backend::testing::account_password)));
        ASSERT_TRUE(eventually([&] { return ok("click account-remember"); }, 30s));
        ASSERT_TRUE(eventually(
            [&] {
                if (server.count("/Users/auth/email") == 0 && app.ask("enabled account-sign-in", "").value_or("") == "enabled 1")
                    ok("click account-sign-in");
                return app.ask("signed-in", "signed-in").value_or("") == "signed-in 1";
            },
            30s));
        ASSERT_EQ(app.ask("quit", "").value_or(""), "quitting");
        ASSERT_EQ(app.wait(20s).value_or(-1), 0);
    }
    Child app({ORVEX_APP_DRIVER, "orvexaudio-desktop://commerce/production/account"}, env, session.root / "second.log");
    ASSERT_EQ(app.line(60s).value_or(""), "ready");
    auto [ok, page] = asks(app);
    EXPECT_EQ(page(), "6") << "the link did not open My account";
    ASSERT_TRUE(eventually([&] { return app.ask("signed-in", "signed-in").value_or("") == "signed-in 1"; }, 30s))
        << "the saved login did not come back";
    EXPECT_EQ(page(), "6");
    // Back still leaves for the page the link found.
    ASSERT_TRUE(ok("click account-back"));
    EXPECT_TRUE(eventually([&] { return page() == "0"; }, 10s)) << page();
    ASSERT_EQ(app.ask("quit", "").value_or(""), "quitting");
    EXPECT_EQ(app.wait(20s).value_or(-1), 0);
}
