// Mobile presets from end to end in the standalone application's window under a virtual
// display, signed in to the TLS cloud stand-in (the login on the keyring of
// with_keyring.sh): two saved boards, one with a NAM model pedal, exported through
// "Export mobile presets…" and the native dialog (JUCE's own here, driven by the keyboard
// with xdotool); the effect and the model removed from the library; the file imported
// through "Import presets…", which restores both from the account. Then a plug-in's import
// link opens the dialog, and cancelling it refreshes My Presets. Its pictures are in
// app-screenshots/.

#include "mobile_cloud.hpp"

#include <csignal>
#include <cstdlib>
#include <ctime>

#include "app/library/preset_library.hpp"
#include "app/shell/tests/app_process.hpp"

namespace orvex::mobile_test {
namespace {

using namespace std::chrono_literals;
using plugin::app_test::Child;
using plugin::app_test::eventually;

std::string after(std::string const& line, std::string const& prefix) {
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

class AppMobilePresets : public MobileCloud {
protected:
    // The application's tokens expire on the real clock.
    void SetUp() override {
        now = static_cast<std::int64_t>(std::time(nullptr));
        MobileCloud::SetUp();
    }
    // Every file of an installed effect, as if it had never been installed.
    void uninstall(const LibraryEffect& entry) {
        for (const auto& item : fs::directory_iterator(library.root))
            if (item.path().filename().string().rfind(entry.id, 0) == 0) fs::remove(item.path());
    }
    // The model's record, its file and the account's receipts.
    void uninstall_model(const LibraryEffect& model) {
        for (const auto& item : fs::directory_iterator(library.root))
            if (item.path().string().ends_with(".orvexmodel.json")) fs::remove(item.path());
        fs::remove(library.assets_root() / (model.asset->sha256 + ".nam"));
        fs::remove_all(data.data_root() / "ModelLibrary");
    }
    bool model_installed(const LibraryEffect& model) {
        for (const auto& entry : library.entries())
            if (entry.asset && *entry.asset == *model.asset) return fs::exists(library.assets_root() / (model.asset->sha256 + ".nam"));
        return false;
    }
};

TEST_F(AppMobilePresets, two_boards_go_out_for_mobile_and_come_back_with_their_effect_and_model) {
    if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
    // The account owns the drive and the amp model; both are installed, two boards use them.
    const catalog::Effect drive_record = record(42, 2, 1);
    const std::string binary = effect_binary(11);
    offer(drive_record, binary);
    const LibraryEffect drive = install(drive_record, binary);
    const OwnedModel amp = variant(71, 501, false);
    own_models({pack(71, {amp})});
    serve_variant(amp, lt::nam_model());
    const LibraryEffect nam = download(amp);
    const fs::path presets = data.data_root() / "Presets";
    const plugin::PresetLibrary saved(plugin::as_file(presets));
    saved.save_copy(board("Crunch", {effect_node(drive, {0.25f, 0.5f}, {1})}));
    saved.save_copy(board("Amp night", {effect_node(drive, {0.5f, 0.75f}, {0}), effect_node(nam, {0.5f}, {})}));
    const fs::path files = data.path() / "files";
    fs::create_directories(files);
    fs::permissions(files, fs::perms(0700));
    const fs::path runtime = data.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms(0700));

    plugin::app_test::VirtualDisplay display;
    Child app({ORVEX_APP_DRIVER},
              {{"DISPLAY", display.name()},
               {"HOME", (data.path() / "home").string()},
               {"XDG_DATA_HOME", data.path().string()},
               {"XDG_RUNTIME_DIR", runtime.string()},
               {"XDG_CONFIG_HOME", (data.path() / "home/.config").string()},
               {"ORVEX_DRIVER_CLOUD", server.base()},
               {"ORVEX_DRIVER_CLOUD_CA", server.ca_file()},
               {"JACK_NO_AUDIO_RESERVATION", "1"}},
              fs::path(ORVEX_APP_SHOTS) / "mobile-presets-app.log");
    ASSERT_EQ(app.line(60s).value_or(""), "ready");
    auto ok = [&](std::string const& command) { return app.ask(command, "").value_or("") == "ok"; };
    auto text = [&](std::string const& id) { return after(app.ask("text " + id, "").value_or(""), "text "); };
    auto rows = [&] { return after(app.ask("rows preset-results", "rows").value_or(""), "rows "); };
    auto chooser = [&] { return app.ask("chooser", "chooser").value_or(""); };
    auto transfer = [&] { return text("preset-transfer-status"); };
    auto idle = [&] { return eventually([&] { return text("preset-scan-status") != "Updating My Presets..."; }, 20s); };
    auto shot = [&](char const* name) {
        EXPECT_TRUE(eventually([&] { return app.ask("animating", "animating").value_or("") == "animating 0"; }, 10s));
        return ok("shot " + (fs::path(ORVEX_APP_SHOTS) / name).string());
    };
    auto xdotool = [&](std::string const& args) {
        return std::system(("DISPLAY=" + display.name() + " xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
    };
    // A My Presets button behind the page's "…" actions.
    auto click_action = [&](std::string const& id) {
        return eventually(
            [&] {
                if (chooser() == "chooser 1") return true;
                if (!ok("click " + id)) ok("click preset-library-actions");
                return false;
            },
            20s);
    };
    // The open native dialog gets `path` typed into its file name field, then Return until it closes.
    auto choose = [&](fs::path const& path) {
        if (!xdotool("search --name '^Veltrix Native$' windowfocus --sync") || !ok("focus-file-name")) return false;
        if (!xdotool("type --delay 10 '" + path.string() + "'")) return false;
        return eventually(
            [&] {
                if (chooser() == "chooser 0") return true;
                xdotool("key Return");
                return false;
            },
            20s);
    };

    // Signed in on the account page.
    ASSERT_TRUE(ok("page 6"));
    ASSERT_TRUE(eventually([&] { return ok("type account-email ann@example.com"); }, 20s));
    ASSERT_TRUE(ok(std::string("type account-password ") + plugin::backend::testing::account_password));
    ASSERT_TRUE(eventually(
        [&] {
            if (app.ask("signed-in", "signed-in").value_or("") == "signed-in 1") return true;
            ok("click account-sign-in");
            return false;
        },
        60s));

    // Both boards selected on My Presets and exported for mobile.
    ASSERT_TRUE(ok("click show-my-presets"));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(eventually([&] { return rows() == "2"; }, 30s)) << rows();
    ASSERT_TRUE(ok("select-row preset-results 0 1"));
    ASSERT_TRUE(click_action("preset-export-mobile"));
    const fs::path exported = files / "Presets.json";
    ASSERT_TRUE(choose(exported));
    const std::string sent = "2 mobile presets exported. Import in Orvex Audio with this same account.";
    ASSERT_TRUE(eventually([&] { return transfer() == sent; }, 60s)) << transfer();
    ASSERT_TRUE(fs::exists(exported));

    // The effect and the model leave the library.
    uninstall(drive);
    uninstall_model(nam);
    ASSERT_FALSE(library.contains(drive.id));
    ASSERT_FALSE(model_installed(nam));
    server.clear_received();

    // The file comes back through "Import presets…": both are restored from the account.
    ASSERT_TRUE(idle());
    ASSERT_TRUE(click_action("preset-open-file"));
    ASSERT_TRUE(choose(exported));
    ASSERT_TRUE(eventually([&] { return transfer() == "2 presets added to My Presets."; }, 90s)) << transfer();
    EXPECT_TRUE(library.contains(drive.id));
    EXPECT_TRUE(model_installed(nam));
    EXPECT_EQ(server.count("/orvex-audio-effect-files-v2/e42.so"), 1u);
    EXPECT_EQ(server.count("/nam/models/" + amp.guid + "/download"), 1u);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(eventually([&] { return rows() == "4"; }, 30s)) << rows();
    EXPECT_TRUE(shot("my-presets-mobile-import.png"));

    // A plug-in's import link: My Presets and the dialog; cancelled, the list is read again
    // (a board saved meanwhile by another window shows up).
    saved.save_copy(board("From elsewhere", {}));
    {
        Child link({ORVEX_APP_DRIVER, "orvexaudio-desktop://files/production/import-preset"},
                   {{"DISPLAY", display.name()},
                    {"HOME", (data.path() / "home").string()},
                    {"XDG_DATA_HOME", data.path().string()},
                    {"XDG_RUNTIME_DIR", runtime.string()},
                    {"XDG_CONFIG_HOME", (data.path() / "home/.config").string()}},
                   data.path() / "link.log");
        EXPECT_TRUE(link.wait(30s).has_value());
    }
    ASSERT_TRUE(eventually([&] { return chooser() == "chooser 1"; }, 20s));
    EXPECT_EQ(app.ask("which-page", "page").value_or(""), "page 2");
    EXPECT_EQ(rows(), "4");
    // The user clicks the dialog's Cancel.
    ASSERT_TRUE(eventually(
        [&] {
            if (chooser() == "chooser 0") return true;
            auto const at = after(app.ask("button-at Cancel", "").value_or(""), "at ");
            if (!at.empty()) xdotool("mousemove " + at + " click 1");
            return false;
        },
        20s));
    ASSERT_TRUE(eventually([&] { return rows() == "5"; }, 30s)) << rows();

    app.close_input();
    app.signal(SIGTERM);
    app.wait(20s);
}

}  // namespace
}  // namespace orvex::mobile_test
