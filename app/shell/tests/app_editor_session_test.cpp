// The standalone application's editor end to end under a virtual display, driven as a user
// would: two pedals added, the board actions opened and used to save, a confirmation
// answered, and "Next preset" stepping through three saved boards back to the first.
// No engine service is needed: the board is edited and saved offline.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "app/shell/tests/app_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::plugin::app_test::Child;
using orvex::plugin::app_test::eventually;
using orvex::plugin::app_test::after;


TEST(AppEditorSession, AddsPedalsUsesTheBoardActionsAnswersAConfirmationAndStepsThroughSavedBoards) {
    orvex::plugin::app_test::SessionFolders session("editor");
    orvex::plugin::app_test::VirtualDisplay display;
    Child app({ORVEX_APP_DRIVER}, session.env(display.name()), session.root / "app.log");
    ASSERT_EQ(app.line(60s).value_or(""), "ready");
    auto ok = [&](std::string const& command) { return app.ask(command, "").value_or("") == "ok"; };
    auto preset = [&] { return after(app.ask("preset", "preset").value_or(""), "preset "); };
    auto pedals = [&] { return after(app.ask("pedals", "pedals").value_or(""), "pedals "); };
    auto shot = [&](char const* name) { return ok("shot " + (fs::path(ORVEX_APP_SHOTS) / name).string()); };
    // Saves the board as a new preset through the board actions; the name of the new file.
    auto save_as_new = [&](std::string const& previous) {
        EXPECT_TRUE(ok("click pedalboard-actions"));
        EXPECT_TRUE(ok("click board-action-save"));
        std::string now;
        EXPECT_TRUE(eventually([&] { return (now = preset()) != previous && !now.empty(); }, 20s)) << now;
        return now;
    };

    ASSERT_TRUE(ok("add-effect Drive"));
    ASSERT_TRUE(ok("add-effect Delay"));
    EXPECT_EQ(pedals(), "2");
    ASSERT_TRUE(ok("click pedalboard-actions"));
    EXPECT_TRUE(shot("editor-board-actions.png"));
    ASSERT_TRUE(ok("click board-action-done"));
    std::string const first = save_as_new("");

    ASSERT_TRUE(ok("ask Keep this board?"));
    EXPECT_TRUE(shot("editor-confirmation.png"));
    ASSERT_TRUE(ok("click editor-confirm-accept"));
    EXPECT_EQ(app.line(10s).value_or(""), "answer 1");

    ASSERT_TRUE(ok("add-effect Chorus"));
    std::string const second = save_as_new(first);
    ASSERT_TRUE(ok("add-effect Reverb"));
    std::string const third = save_as_new(second);
    EXPECT_EQ(pedals(), "4");

    // Three steps visit every saved board once and come back to the one we started on.
    std::set<std::string> visited;
    std::set<std::string> sizes;
    std::string at = third;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ok("click next-preset"));
        std::string now;
        ASSERT_TRUE(eventually([&] { return (now = preset()) != at && !now.empty(); }, 20s)) << "step " << i;
        at = now;
        visited.insert(now);
        sizes.insert(pedals());
    }
    EXPECT_EQ(at, third);
    EXPECT_EQ(visited, (std::set<std::string>{first, second, third}));
    EXPECT_EQ(sizes, (std::set<std::string>{"2", "3", "4"}));

    // A resize of the window is remembered in the window size file.
    auto const window_file = session.app_data() / "Interface" / "window-v1.json";
    ASSERT_TRUE(ok("resize 1200 800"));
    EXPECT_TRUE(eventually(
        [&] {
            std::ifstream in(window_file, std::ios::binary);
            std::string const text{std::istreambuf_iterator<char>(in), {}};
            return text == "{\r\n  \"width\": 1200,\r\n  \"height\": 800\r\n}";
        },
        10s));

    app.close_input();
    app.signal(SIGTERM);
    app.wait(20s);
}
