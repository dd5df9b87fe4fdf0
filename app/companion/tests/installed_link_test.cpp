// The link from end to end as a plug-in's editor meets it, run as an ordinary user with a
// home folder of its own (as_test_user.sh --installed): the standalone application is
// installed in the user's personal prefix and not running. The picker's Sign in shows the
// account panel, which finds the link down, has the launcher start the installed program
// with its effects service, retries, shows the sign-in form and signs in through the link;
// the picker then lists the account's owned effects, and an owned effect is installed by the
// standalone application and added to the plug-in's board. The cloud sees only the
// standalone application's bearer.
#include <juce_gui_basics/juce_gui_basics.h>
#include <signal.h>

#include <iostream>

#include <fstream>
#include <thread>

#include "app/companion/companion_launcher.hpp"
#include "app/companion/hosted_checkout_panel.hpp"
#include "app/editor/editor.hpp"
#include "app/editor/editor_widgets.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/juce/testing/test_application.hpp"
#include "app/plugin/processor.hpp"
#include "catalog/sha256.hpp"
#include "library_test_support.hpp"
#include "app/companion/link_transport.hpp"
#include "app/companion/platform/installed_application.hpp"
#include "app/companion/platform/peer_identity.hpp"
#include "running_app.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin::hosted_commerce {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orvex::testing::pump_until;

juce::Component* child(juce::Component& root, juce::String const& id) {
    if (root.getComponentID() == id) return &root;
    for (auto* c : root.getChildren())
        if (auto* found = child(*c, id)) return found;
    return nullptr;
}

bool check(bool ok, const std::string& what);

void settle() {
    for (int i = 0; i < 256; ++i)
        if (!juce::dispatchNextMessageOnSystemQueue(true)) break;
}

void save_shot(juce::Component& component, const std::string& name) {
    const fs::path folder = testing::beside_self("out");
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    auto image = component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
    check(orvex::testing::write_png_file(image, juce::File((folder / (name + ".png")).string())), name);
}

// The owned effect 42 as the cloud serves it to an install: its record, its components and
// a signed download of an ARM effect. Returns the effect's SHA-256.
std::string serve_effect_42(backend::testing::CloudServer& server) {
    const std::string binary = orvex::library_test::arm_shared_object(4000, 'q');
    const std::string digest = appliance::detail::hex_lower(appliance::detail::sha256_bytes(binary));
    const catalog::Effect effect = testing::owned_effect(42);
    const std::string record = "{\"data\":" + effect.to_json() + "}";
    const std::string owned_record = "{\"data\":{\"purchasedEffect\":{\"item\":" + effect.to_json() + "}}}";
    server.on("/Effects/v2/42", [record](const httplib::Request&, httplib::Response& r) {
        r.set_content(record, "application/json");
    });
    for (const char* path : {"/Purchases/effects/42", "/Purchases/desktop/effects/42"})
        server.on(path, [owned_record](const httplib::Request&, httplib::Response& r) {
            r.set_content(owned_record, "application/json");
        });
    server.on("/Effects/v2/42/components", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("{\"data\":[]}", "application/json");
    });
    const std::string link = "{\"data\":{\"assetUrl\":\"" + server.base() + "/orvex-audio-effect-files-v2/e42.so\",\"size\":" +
                             std::to_string(binary.size()) + ",\"sha256\":\"" + digest + "\"}}";
    for (const char* path : {"/Purchases/effects/42/download", "/Purchases/desktop/effects/42/download",
                             "/Purchases/effects/42/versions/1.0.0/download",
                             "/Purchases/desktop/effects/42/versions/1.0.0/download"})
        server.on(path, [link](const httplib::Request&, httplib::Response& r) { r.set_content(link, "application/json"); });
    server.on("/orvex-audio-effect-files-v2/e42.so", [binary](const httplib::Request&, httplib::Response& r) {
        r.set_content(binary, "application/octet-stream");
    });
    return digest;
}

// The process that serves the user's effects socket, if any.
pid_t service_process() {
    try {
        Socket connection = connect_to(address(false));
        const auto peer = platform::peer_credentials(connection.get());
        return peer ? peer->pid : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

int failures = 0;
// The virtual display, ended with the application (JUCE's main may not return to ours).
std::optional<app_test::VirtualDisplay> display;

bool check(bool ok, const std::string& what) {
    if (!ok) {
        std::cerr << "CHECK FAILED: " << what << "\n";
        ++failures;
    }
    return ok;
}

void run() {
    // The virtual display's pointer starts over the window; park it so no tooltip shows.
    juce::Desktop::setMousePosition({0, 0});
    const auto home = companion_detail::platform::password_home(::getuid());
    if (!check(home.has_value(), "the user has a home folder")) return;
    testing::TestCloud cloud(100);
    const std::string installed_digest = serve_effect_42(cloud.server);

    // The personal install: the program (the app driver) and its metadata.
    const fs::path prefix = *home / companion_detail::user_prefix_below_home;
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib/veltrix-native");
    for (fs::path at = prefix; at != *home; at = at.parent_path()) fs::permissions(at, fs::perms(0755));
    fs::permissions(prefix / "lib", fs::perms(0755));
    fs::permissions(prefix / "lib/veltrix-native", fs::perms(0755));
    fs::copy_file(testing::beside_self("orvex_app_driver"), prefix / companion_detail::installed_program);
    fs::permissions(prefix / companion_detail::installed_program, fs::perms(0755));
    fs::copy_file(testing::beside_self("Info.plist"), prefix / companion_detail::installed_metadata);
    fs::permissions(prefix / companion_detail::installed_metadata, fs::perms(0644));
    std::ofstream(*home / ".orvex-driver-cloud") << cloud.server.base() << "\n" << cloud.server.ca_file() << "\n";
    if (!check(service_process() == 0, "no effects service runs for this user yet")) return;

    {
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST3);
        Processor processor(ProcessingMode::Fixed);
        const fs::path data = *home / ".local/share/Orvex Audio Desktop";
        auto* editor = new Editor(processor, LocalEffectLibrary{data / "Effects"}, {}, nullptr, {}, Editor::Fetch{},
                                  Editor::Fetch{}, std::nullopt);
        juce::DocumentWindow window("Veltrix Native", juce::Colours::black, 0);
        window.setUsingNativeTitleBar(true);
        window.setContentOwned(editor, true);
        window.setVisible(true);
        editor->show_page(EditorPage::add_effect);

        // The picker's Sign in shows the account panel; the link is down, so the panel has
        // the launcher start the installed program and retries until its service answers (on
        // a slow machine the retries may run out first, and Connect starts them again).
        editor->sign_in_from_picker();
        auto* panel = editor->current_overlay() == nullptr
                          ? nullptr
                          : dynamic_cast<HostedCheckoutPanel*>(editor->current_overlay()->content());
        if (!check(panel != nullptr, "the account panel is shown")) return;
        auto* connect = dynamic_cast<juce::Button*>(child(*panel, "hosted-checkout-connect"));
        const bool form = pump_until(
            [&] {
                if (connect->isVisible() && connect->isEnabled() && !panel->is_busy() && !panel->launching())
                    connect->triggerClick();
                return panel->sign_in_form();
            },
            180s);
        if (!check(form, "the sign-in form after the launch: " + panel->shown_status().toStdString())) return;
        check(panel->shown_status() == "Your owned effects appear in Add effect when you sign in.", "the form's status");
        check(service_process() != 0, "the installed application serves the link");

        auto* email = dynamic_cast<juce::TextEditor*>(child(*panel, "hosted-checkout-email"));
        auto* password = dynamic_cast<juce::TextEditor*>(child(*panel, "hosted-checkout-password"));
        email->setText("ann@example.com", true);
        settle();
        password->setText(testing::password, true);
        settle();
        save_shot(*editor, "hosted-account-panel-in-editor");
        auto* sign_in = dynamic_cast<juce::Button*>(child(*panel, "hosted-checkout-sign-in"));
        if (!check(sign_in->isEnabled(), "Sign in is enabled")) return;
        sign_in->triggerClick();
        // Signed in: the panel goes and the picker asks for the owned effects.
        if (!check(pump_until([&] { return editor->current_overlay() == nullptr; }, 60s), "the panel closes")) return;
        if (!check(pump_until([&] { return editor->catalog().owned_effects.size() == 100; }, 60s),
                   "the picker lists the 100 owned effects"))
            return;
        for (std::uint32_t i = 0; i < 100; ++i)
            check(editor->catalog().owned_effects[i].guid == testing::owned_effect(i + 1).guid, "owned effect in order");
        pump_until([] { return false; }, 1s);  // let the list paint
        save_shot(*editor, "hosted-picker-owned-list");

        // An owned effect installed through the standalone application lands on the board.
        editor->show_hosted_checkout(testing::owned_effect(42));
        const bool added = pump_until(
            [&] {
                auto const board = processor.pedalboard_selection().snapshot;
                return board != nullptr && board->nodes().size() == 1;
            },
            60s);
        if (check(added, "the installed effect is added to the board"))
            check(processor.pedalboard_selection().snapshot->nodes()[0].effectSha256 == installed_digest,
                  "the board's pedal is the installed effect");
        check(editor->page() == EditorPage::board, "the board is shown");
        check(LocalEffectLibrary{data / "Effects"}.contains(installed_digest), "the shared library holds it");
        pump_until([] { return false; }, 1s);
        save_shot(*editor, "hosted-board-after-install");
    }

    // Only the standalone application spoke to the cloud, with its own bearer.
    for (const auto& received : cloud.server.received())
        if (received.has_header("Authorization"))
            check(received.header("Authorization") == "Bearer access-7", "the bearer of " + received.path);
    check(cloud.server.count("/Purchases/desktop/effects") >= 1, "the owned list was asked for");

    // Started for a plug-in, the application quits on SIGTERM.
    const pid_t app = service_process();
    if (!check(app != 0, "the application still runs")) return;
    ::kill(app, SIGTERM);
    check(pump_until([&] { return ::kill(app, 0) != 0; }, 60s), "the application quits");
}

// The flow's status: 0 when every check held.
int run_checked() {
    try {
        run();
    } catch (const std::exception& e) {
        check(false, std::string("exception: ") + e.what());
    }
    std::cout << "failures " << failures << std::endl;
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace orvex::plugin::hosted_commerce

int main(int argc, char* argv[]) {
    // A display of its own, named before the toolkit opens one; the plug-in's library is the
    // one the standalone application installs into (the user's own data folder).
    auto& display = orvex::plugin::hosted_commerce::display;
    display.emplace();
    ::setenv("DISPLAY", display->name().c_str(), 1);
    if (const auto home = orvex::plugin::companion_detail::platform::password_home(::getuid()))
        ::setenv("HOME", home->c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    const int status = orvex::testing::run_in_application(argc, argv, "orvex-installed-link-test",
                                                          &orvex::plugin::hosted_commerce::run_checked);
    display.reset();
    return status;
}
