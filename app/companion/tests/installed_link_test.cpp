// The link from end to end as a plug-in meets it, run as an ordinary user with a home
// folder of its own (as_test_user.sh --installed): the standalone application is installed
// in the user's personal prefix and not running. The DAW's account panel finds the link
// down, has the launcher start the installed program with its effects service, retries,
// shows the sign-in form, signs in through the link, and the owned effects then arrive
// page by page. The cloud sees only the standalone application's bearer.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "app/companion/companion_launcher.hpp"
#include "app/companion/hosted_checkout_panel.hpp"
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

template <typename F>
bool pump_until(F&& condition, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

juce::Component* child(juce::Component& root, juce::String const& id) {
    if (root.getComponentID() == id) return &root;
    for (auto* c : root.getChildren())
        if (auto* found = child(*c, id)) return found;
    return nullptr;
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

TEST(InstalledLink, the_account_panel_starts_the_installed_application_and_signs_in_through_it) {
    const auto home = companion_detail::platform::password_home(::getuid());
    ASSERT_TRUE(home);
    testing::TestCloud cloud(100);
    app_test::VirtualDisplay display;
    ::setenv("DISPLAY", display.name().c_str(), 1);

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
    ASSERT_EQ(service_process(), 0) << "an effects service already runs for this user";

    {
        juce::ScopedJuceInitialiser_GUI juce;
        auto client = std::make_shared<Client>();
        int signed_in = 0;
        HostedCheckoutPanel panel(client, [] {}, [&] { ++signed_in; });
        panel.setVisible(true);
        panel.setSize(670, 360);
        // The launch and the retries find the service once it listens; on a slow machine
        // the retries may run out first, and Connect starts them again.
        auto* connect = dynamic_cast<juce::Button*>(child(panel, "hosted-checkout-connect"));
        ASSERT_TRUE(pump_until(
            [&] {
                if (connect->isVisible() && connect->isEnabled() && !panel.is_busy() && !panel.launching())
                    connect->triggerClick();
                return panel.sign_in_form();
            },
            180s))
            << panel.shown_status();
        EXPECT_EQ(panel.shown_status(), "Your owned effects appear in Add effect when you sign in.");
        EXPECT_NE(service_process(), 0);

        auto* email = dynamic_cast<juce::TextEditor*>(child(panel, "hosted-checkout-email"));
        auto* password = dynamic_cast<juce::TextEditor*>(child(panel, "hosted-checkout-password"));
        email->setText("ann@example.com", true);
        pump_until([] { return !juce::dispatchNextMessageOnSystemQueue(true); }, 5s);
        password->setText(testing::password, true);
        pump_until([] { return !juce::dispatchNextMessageOnSystemQueue(true); }, 5s);
        auto* sign_in = dynamic_cast<juce::Button*>(child(panel, "hosted-checkout-sign-in"));
        ASSERT_TRUE(sign_in->isEnabled());
        sign_in->triggerClick();
        ASSERT_TRUE(pump_until([&] { return signed_in == 1; }, 60s)) << panel.shown_status();
        EXPECT_EQ(password->getText(), "");

        const Reply owned = client->fetch_owned_effects(std::make_shared<std::atomic<bool>>(false));
        ASSERT_EQ(owned.outcome, Outcome::done);
        ASSERT_TRUE(owned.ownedEffects);
        EXPECT_EQ(owned.ownedEffects->size(), 100u);
    }

    // Only the standalone application spoke to the cloud, with its own bearer.
    for (const auto& received : cloud.server.received()) {
        if (received.path.rfind("/Purchases", 0) == 0) EXPECT_EQ(received.header("Authorization"), "Bearer access-7");
    }
    EXPECT_EQ(cloud.server.count("/Users/auth/email"), 1u);

    // Started for a plug-in, the application quits on SIGTERM.
    const pid_t app = service_process();
    ASSERT_NE(app, 0);
    ::kill(app, SIGTERM);
    EXPECT_TRUE(app_test::eventually([&] { return ::kill(app, 0) != 0; }, 60s));
}

}  // namespace
}  // namespace orvex::plugin::hosted_commerce
