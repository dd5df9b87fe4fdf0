// My Presets in the standalone application's window under a virtual display, used as a
// user would on a data folder holding twenty saved boards: search, select, load through the
// confirmation, rename and archive by clicks; then a board file and an effect dropped onto
// the window, and a board opened through the native dialog with the keyboard (xdotool).
// Its pictures are in app-screenshots/.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/library/local_effect_library.hpp"
#include "app/library/preset_library.hpp"
#include "app/model/preset.hpp"
#include "app/shell/tests/app_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::plugin::app_test::Child;
using orvex::plugin::app_test::after;
using orvex::plugin::app_test::eventually;

namespace {

orvex::pedalboard::Preset board(std::string const& name, int pedals) {
    std::vector<orvex::pedalboard::Node> nodes;
    orvex::pedalboard::Preset::Slots slots{};
    for (int i = 0; i < pedals; ++i) {
        orvex::pedalboard::Node n;
        n.id = "p" + std::to_string(i);
        n.effectSha256 = std::string(64, static_cast<char>('1' + i));
        slots[static_cast<std::size_t>(i)] = n.id;
        nodes.push_back(std::move(n));
    }
    return orvex::pedalboard::Preset::create(orvex::pedalboard::Snapshot::create(std::move(nodes), 1, 256), slots, name,
                                             0.0f, 0.0f);
}

// The application's folders, and a folder of the test's own files beside them.
struct Session : orvex::plugin::app_test::SessionFolders {
    Session() : SessionFolders("presets") { fs::create_directories(root / "files"); }
    fs::path presets() const { return app_data() / "Presets"; }
};

}  // namespace

TEST(AppPresetsSession, SearchesLoadsRenamesArchivesAndTakesDroppedFiles) {
    Session session;
    fs::create_directories(session.presets());
    orvex::plugin::PresetLibrary const library(juce::File(juce::String(session.presets().string())));
    for (int i = 1; i <= 20; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Board %02d", i);
        library.save_copy(board(name, 1 + i % 4));
    }

    orvex::plugin::app_test::VirtualDisplay display;
    Child app({ORVEX_APP_DRIVER}, session.env(display.name()), session.root / "app.log");
    ASSERT_EQ(app.line(60s).value_or(""), "ready");
    auto ok = [&](std::string const& command) { return app.ask(command, "").value_or("") == "ok"; };
    auto rows = [&] { return after(app.ask("rows preset-results", "rows").value_or(""), "rows "); };
    // The text of a showing label or button; empty when none with that id is showing.
    auto text = [&](std::string const& id) { return after(app.ask("text " + id, "").value_or(""), "text "); };
    auto preset = [&] { return after(app.ask("preset", "preset").value_or(""), "preset "); };
    auto pedals = [&] { return after(app.ask("pedals", "pedals").value_or(""), "pedals "); };
    auto status = [&] { return after(app.ask("status-line", "status-line").value_or(""), "status-line "); };
    auto page = [&] { return after(app.ask("which-page", "page").value_or(""), "page "); };
    // My Presets is idle: no refresh or action runs (its buttons are enabled again).
    auto idle = [&] { return eventually([&] { return text("preset-scan-status") != "Updating My Presets..."; }, 20s); };
    auto shot = [&](char const* name) {
        EXPECT_TRUE(eventually([&] { return app.ask("animating", "animating").value_or("") == "animating 0"; }, 10s));
        return ok("shot " + (fs::path(ORVEX_APP_SHOTS) / name).string());
    };

    // True when the window's pixels on the screen match a fresh painting of its content (a
    // few hundred pixels may differ: a text field's caret and focus ring).
    auto const on_screen_as_painted = [&] {
        auto const painted_file = session.root / "painted.png", screen_file = session.root / "screen.png";
        if (!ok("shot " + painted_file.string())) return false;
        std::string const x = "DISPLAY=" + display.name() + " ";
        if (std::system((x + "import -window root " + screen_file.string() + " >/dev/null 2>&1").c_str()) != 0) return false;
        FILE* geometry = ::popen((x + "xdotool search --name '^Veltrix Native$' getwindowgeometry 2>/dev/null").c_str(), "r");
        if (geometry == nullptr) return false;
        int wx = -1, wy = -1;
        char line[256];
        while (std::fgets(line, sizeof line, geometry) != nullptr) std::sscanf(line, "  Position: %d,%d", &wx, &wy);
        ::pclose(geometry);
        auto const painted = juce::ImageFileFormat::loadFrom(juce::File(juce::String(painted_file.string())));
        auto const screen = juce::ImageFileFormat::loadFrom(juce::File(juce::String(screen_file.string())));
        if (wx < 0 || !painted.isValid() || !screen.isValid()) return false;
        int differing = 0;
        for (int y = 0; y < painted.getHeight(); ++y)
            for (int x = 0; x < painted.getWidth(); ++x) {
                auto const a = painted.getPixelAt(x, y), b = screen.getPixelAt(wx + x, wy + y);
                if (std::abs(a.getRed() - b.getRed()) > 8 || std::abs(a.getGreen() - b.getGreen()) > 8 ||
                    std::abs(a.getBlue() - b.getBlue()) > 8)
                    ++differing;
            }
        return differing < 1500;
    };

    // Something on the board that is not saved: loading asks first.
    ASSERT_TRUE(ok("add-effect Drive"));
    ASSERT_TRUE(ok("click show-my-presets"));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(eventually([&] { return rows() == "20"; }, 30s)) << rows();
    ASSERT_TRUE(ok("type preset-search Board 07"));
    ASSERT_TRUE(eventually([&] { return rows() == "1"; }, 10s)) << rows();
    ASSERT_TRUE(ok("select-row preset-results 0"));
    ASSERT_TRUE(eventually([&] { return text("load-library-preset") == "Load preset"; }, 10s));
    EXPECT_TRUE(shot("my-presets-preview.png"));
    ASSERT_TRUE(ok("click load-library-preset"));
    ASSERT_TRUE(eventually([&] { return ok("click editor-confirm-accept"); }, 20s));
    ASSERT_TRUE(eventually([&] { return preset().rfind("Board 07", 0) == 0; }, 20s)) << preset() << " / " << status();
    EXPECT_EQ(page(), "0");
    EXPECT_EQ(pedals(), "4");

    // Rename it through the manage row. Opening the row moves the detail card: what is on the
    // screen then matches what the page paints (no part of the card left where it was).
    ASSERT_TRUE(ok("click show-my-presets"));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(eventually([&] { return rows() == "1"; }, 20s));
    ASSERT_TRUE(ok("select-row preset-results 0"));
    ASSERT_TRUE(eventually([&] { return on_screen_as_painted(); }, 10s));
    ASSERT_TRUE(ok("click preset-manage"));
    EXPECT_TRUE(eventually([&] { return on_screen_as_painted(); }, 10s)) << "the screen keeps stale parts of the page";
    ASSERT_TRUE(eventually([&] { return ok("type preset-rename-name   Night set  "); }, 10s));
    EXPECT_TRUE(shot("my-presets-manage.png"));
    ASSERT_TRUE(ok("click preset-rename"));
    ASSERT_TRUE(eventually([&] { return ok("click editor-confirm-accept"); }, 20s));
    ASSERT_TRUE(eventually([&] { return status() == "Saved preset renamed. Current board and file identity are unchanged."; },
                           20s))
        << status();
    ASSERT_TRUE(ok("type preset-search Night"));
    ASSERT_TRUE(eventually([&] { return rows() == "1"; }, 10s));

    // Archive it: it leaves the active list.
    ASSERT_TRUE(idle());
    ASSERT_TRUE(ok("select-row preset-results 0"));
    ASSERT_TRUE(eventually([&] { return ok("click preset-archive"); }, 10s));
    ASSERT_TRUE(eventually([&] { return ok("click editor-confirm-accept"); }, 20s));
    ASSERT_TRUE(eventually([&] { return status() == "Preset archived. Original file retained; restore it from Archived."; },
                           20s))
        << status();
    EXPECT_EQ(rows(), "0");
    EXPECT_TRUE(shot("my-presets-archived.png"));
    int archived = 0;
    for (auto const& b : library.scan().boards)
        if (b.archived) {
            ++archived;
            EXPECT_EQ(b.name, "Night set");
        }
    EXPECT_EQ(archived, 1);

    // A board file and an effect dropped onto the window.
    auto const dropped = session.root / "files" / "Dropped.orvexboard.json";
    orvex::plugin::LocalEffectLibrary::save_preset(juce::File(juce::String(dropped.string())), board("Dropped", 2));
    ASSERT_TRUE(ok("drop " + dropped.string()));
    ASSERT_TRUE(eventually([&] { return preset() == "Dropped.orvexboard.json"; }, 20s)) << preset() << " / " << status();
    EXPECT_EQ(pedals(), "2");
    auto const effect = session.root / "files" / "gain.so";
    fs::copy_file(ORVEX_APP_GAIN_EFFECT, effect);
    ASSERT_TRUE(ok("drop " + effect.string()));
    ASSERT_TRUE(eventually([&] { return pedals() == "3"; }, 30s)) << status();
    EXPECT_EQ(app.ask("drop " + (session.root / "files" / "notes.txt").string(), "").value_or(""), "refused");
    EXPECT_TRUE(shot("board-after-drops.png"));

    // "Import presets…" in the standalone application: the native dialog (JUCE's own here, no
    // desktop helper being installed), driven by the keyboard: the path, then Return until it
    // closes (the first moves the dialog to the file's folder and selects it, the next opens it).
    auto const opened = session.root / "files" / "Opened.orvexboard.json";
    orvex::plugin::LocalEffectLibrary::save_preset(juce::File(juce::String(opened.string())), board("Opened", 1));
    auto const xdotool = [&](std::string const& args) {
        return std::system(("DISPLAY=" + display.name() + " xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
    };
    ASSERT_TRUE(ok("click show-my-presets"));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(eventually([&] { return ok("click preset-library-actions"); }, 10s));

    auto chooser = [&] { return app.ask("chooser", "chooser").value_or(""); };
    // The button is disabled while the refresh that showing the page started runs.
    ASSERT_TRUE(eventually(
        [&] {
            if (chooser() == "chooser 1") return true;
            ok("click preset-open-file");
            return false;
        },
        20s));
    EXPECT_EQ(app.ask("drop " + dropped.string(), "").value_or(""), "refused");  // no drops while it is open
    EXPECT_TRUE(shot("native-open-dialog.png"));
    {
        // JUCE's own dialog inside the window has the theme's card look, not JUCE's colours:
        // its margin left of the file list (the dialog is 600 by 500, centred in 990 by 700).
        auto const picture = juce::ImageFileFormat::loadFrom(
            juce::File(juce::String((fs::path(ORVEX_APP_SHOTS) / "native-open-dialog.png").string())));
        ASSERT_TRUE(picture.isValid());
        auto const margin = picture.getPixelAt(203, 350);
        EXPECT_EQ(margin.getARGB(), 0xff272324u) << margin.toDisplayString(true);
    }
    // The dialog sits inside the application's window: the keys go to its file name field.
    ASSERT_TRUE(xdotool("search --name '^Veltrix Native$' windowfocus --sync"));
    ASSERT_TRUE(ok("focus-file-name"));
    ASSERT_TRUE(xdotool("type --delay 10 '" + opened.string() + "'"));
    ASSERT_TRUE(eventually(
        [&] {
            if (preset() == "Opened.orvexboard.json") return true;
            if (chooser() == "chooser 1")
                xdotool("key Return");
            else
                ok("click editor-confirm-accept");  // the dropped effect is not saved: loading asks
            return false;
        },
        20s))
        << preset() << " / " << status();
    EXPECT_EQ(pedals(), "1");

    app.close_input();
    app.signal(SIGTERM);
    app.wait(20s);
}
