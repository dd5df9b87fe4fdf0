// The standalone application's editor driven by clicks on component IDs, as a user would:
// with an effect file in the library and an empty board, Add effect opens the picker, a local effect is added and shown, Undo
// takes it away, What's New opens from the settings and goes back, and the welcome guide's
// "Build my Pedalboard" opens Add effect again. Then, with a guitar clip playing into the
// audio device (JACK's dummy back end), the insert points of a three-pedal board glow with the
// input: a picture of the board is kept in the build tree. No engine service is needed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/library/tests/library_test_support.hpp"
#include "app/plugin/host/plugin_host.hpp"
#include "app/shell/tests/app_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::plugin::app_test::Child;
using orvex::plugin::app_test::after;
using orvex::plugin::app_test::eventually;

namespace {

void write_callbacks_file(fs::path const& path, std::string const& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(AppCallbacksSession, ClicksThroughAddEffectUndoWhatsNewAndTheGuideThenTheInsertPointsGlowWithTheInput) {
    orvex::plugin::app_test::SessionFolders session("callbacks");
    // The cloud at a closed loopback port: the catalog and the news fail at once.
    auto env = [&](std::string const& display, std::string const& jack) {
        auto vars = session.env(display, jack);
        vars["ORVEX_DRIVER_CLOUD"] = "https://127.0.0.1:9";
        return vars;
    };
    orvex::plugin::app_test::VirtualDisplay display;
    orvex::plugin::app_test::JackServer jack(48000, 256);
    ASSERT_TRUE(jack.running());
    write_callbacks_file(session.root / "clip.wav",
               orvex::plugin::host::wav_bytes(orvex::plugin::host::guitar_clip(48000.0, 2.0, 2048), 48000));
    Child clip({ORVEX_JACK_CLIP, (session.root / "clip.wav").string()}, env(display.name(), jack.name()));
    ASSERT_EQ(clip.line(20s).value_or("").rfind("ready", 0), 0u);
    // The device chosen last time: the clip as input, JACK's system ports out.
    write_callbacks_file(session.app_data() / "Interface/audio-device-v1.json",
               R"({"bufferSize":256,"deviceType":"JACK","input":"orvex-clip","inputChannels":"1",)"
               R"("output":"system","outputChannels":"11","sampleRate":48000,"schemaVersion":1})");
    auto const effect = session.root / "Fuzz.so";
    write_callbacks_file(effect, orvex::library_test::arm_shared_object(3000, 'f'));

    Child app({ORVEX_APP_DRIVER}, env(display.name(), jack.name()), session.root / "app.log");
    ASSERT_EQ(app.line(60s).value_or(""), "ready");
    auto ok = [&](std::string const& command) { return app.ask(command, "").value_or("") == "ok"; };
    auto page = [&] { return after(app.ask("which-page", "page").value_or(""), "page "); };
    auto pedals = [&] { return after(app.ask("pedals", "pedals").value_or(""), "pedals "); };
    auto on_page = [&](char const* p) { return eventually([&] { return page() == p; }, 10s); };
    // "Undo" of the board actions, which the header keeps behind its "..." button.
    auto undo = [&] {
        return ok("click pedalboard-actions") && ok("click board-action-undo") &&
               eventually([&] { return pedals() == "0"; }, 10s);
    };

    // A local effect in the library, as a dropped file puts it there (and onto the board,
    // which Undo empties again).
    ASSERT_TRUE(ok("drop " + effect.string()));
    ASSERT_TRUE(eventually([&] { return pedals() == "1"; }, 20s));
    ASSERT_TRUE(undo());

    // Add effect, the local effect's tile, then its "Add to Pedalboard".
    ASSERT_TRUE(ok("click show-add-effect"));
    ASSERT_TRUE(on_page("4"));
    ASSERT_TRUE(eventually([&] { return ok("click effect-tile-0"); }, 20s));
    ASSERT_TRUE(eventually(
        [&] { return after(app.ask("text catalog-find-owned", "text").value_or(""), "text ") == "Add to Pedalboard"; },
        10s));
    ASSERT_TRUE(ok("click catalog-find-owned"));
    ASSERT_TRUE(on_page("0"));
    EXPECT_EQ(pedals(), "1");
    EXPECT_TRUE(ok("shot-board " + (fs::path(ORVEX_APP_SHOTS) / "callbacks-added.png").string()));

    // Undo, once the timer has enabled it.
    ASSERT_TRUE(undo());

    // What's New from the settings, and back to them.
    ASSERT_TRUE(ok("click show-settings"));
    ASSERT_TRUE(on_page("7"));
    ASSERT_TRUE(ok("click settings-whats-new"));
    ASSERT_TRUE(on_page("24"));
    ASSERT_TRUE(ok("click whats-new-close"));
    EXPECT_TRUE(on_page("7"));

    // The welcome guide's "Build my Pedalboard" is Add effect.
    ASSERT_TRUE(ok("click settings-getting-started"));
    ASSERT_TRUE(on_page("14"));
    ASSERT_TRUE(ok("click guide-add-effects"));
    EXPECT_TRUE(on_page("4"));
    ASSERT_TRUE(ok("click close-add-effect"));
    ASSERT_TRUE(on_page("0"));

    // Three pedals, audio on: the insert points glow with the clip.
    for (char const* name : {"Drive", "Delay", "Chorus"}) ASSERT_TRUE(ok(std::string("add-effect ") + name));
    ASSERT_EQ(pedals(), "3");
    ASSERT_TRUE(ok("start-audio"));
    // The picture is taken right after a refresh that found the wave high on two points.
    auto lit = [](std::string const& glows, double above) {
        std::istringstream in(glows);
        int n = 0;
        for (double g = 0.0; in >> g;) n += g > above ? 1 : 0;
        return n;
    };
    std::string glows;
    bool const glowing = eventually(
        [&] {
            glows = after(app.ask("glows", "glows").value_or(""), "glows ");
            if (lit(glows, 0.35) < 2) return false;
            return ok("shot-board " + (fs::path(ORVEX_APP_SHOTS) / "callbacks-glowing-insert-points.png").string()) &&
                   ok("shot " + (fs::path(ORVEX_APP_SHOTS) / "callbacks-glowing-window.png").string());
        },
        30s);
    EXPECT_TRUE(glowing) << glows << "; " << app.ask("status", "status").value_or("");
    std::printf("insert point glows at the picture: %s\n", glows.c_str());

    app.close_input();
    app.signal(SIGTERM);
    app.wait(20s);
    clip.close_input();
    clip.wait(10s);
}
