// The updater end to end against a loopback TLS server with a test CA: the feed's signature
// is checked before anything is downloaded, a package whose signature fails never reaches
// the installer, and the install waits while an audio application runs.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/backend/files.hpp"
#include "app/shell/platform/process_table.hpp"
#include "app/shell/update/pellion_driver.hpp"
#include "app/shell/update/update_settings.hpp"
#include "app/shell/update_module.hpp"
#include "library_test_support.hpp"
#include "support/cloud_server.hpp"
#include "update_test_support.hpp"

extern char** environ;

namespace juce {
// JUCE's own one-message step on Linux (the modal loops are compiled out).
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}  // namespace juce

namespace {
using namespace orvex::plugin::update;
using orvex::plugin::backend::testing::CloudServer;
using orvex::shell_test::ItemText;
using orvex::shell_test::SigningKey;
namespace lt = orvex::library_test;
namespace fs = std::filesystem;

// Runs the message loop until the condition holds (bounded).
template <typename F>
bool pump_until(F&& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A driver that answers the prompts itself and records what it was told.
class AnsweringDriver final : public OrvexStandalonePellionDriver {
public:
    explicit AnsweringDriver(ProgramSource source) : OrvexStandalonePellionDriver(std::move(source), false) {}
    void ask(const juce::String& title, const juce::String&, std::vector<Choice>, std::function<void(int)> reply) override {
        asked.add(title);
        reply(answer);
    }
    void tell(const juce::String& title, const juce::String& message) override {
        told.add(title + ": " + message);
    }
    void installed(const FeedItem& item, const juce::File& package) override {
        installed_package = package;
        StandardUpdateDriver::installed(item, package);
    }
    int answer = reply_install;
    juce::StringArray asked, told;
    juce::File installed_package;
};

struct UpdateServer {
    juce::ScopedJuceInitialiser_GUI gui;
    lt::DataFolder data;
    CloudServer server;
    SigningKey key;
    std::string package = std::string(100000, 'p') + "end";
    std::string feed_url = server.base() + "/desktop-updates/appcast.xml";
    std::string package_url = server.base() + "/desktop-updates/VeltrixNative-9.0.0.pkg";

    void serve(const std::string& feed) {
        server.on("/desktop-updates/appcast.xml", [feed](const httplib::Request&, httplib::Response& r) {
            r.set_content(feed, "application/xml");
        });
        server.on("/desktop-updates/VeltrixNative-9.0.0.pkg", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(package, "application/octet-stream");
        });
    }
    std::string feed_for(const std::string& url, const std::string& signature) {
        return key.signed_feed(orvex::shell_test::feed_document(
            {{"9.0.0", "package", url, std::to_string(package.size()), signature}}));
    }
    Configuration configuration() const {
        Configuration c;
        c.enabled = c.require_signed_feed = c.verify_before_extraction = true;
        c.feed_url = feed_url;
        c.public_key = key.public_key();
        c.trusted_ca_file = server.ca_file();
        c.current_version = "1.0.0";
        return c;
    }
    juce::File downloads() const { return orvex::plugin::backend::files::file(data.path() / "Updates"); }
};

struct Flow {
    UpdateServer& s;
    std::vector<RunningProgram> programs;
    AnsweringDriver driver{[this] { return programs; }};
    OrvexStandalonePellionPolicy policy{s.feed_url};
    std::unique_ptr<Updater> updater;

    explicit Flow(UpdateServer& server) : s(server) {
        AppcastUpdaterSettings settings{s.configuration(), s.downloads(), {}};
        updater = make_appcast_updater(settings, policy, driver);
        std::string error;
        EXPECT_TRUE(updater->start(error)) << error;
    }
    void run() {
        updater->check_for_updates();
        ASSERT_TRUE(pump_until([&] { return updater->can_check_for_updates(); }));
    }
};

TEST(ShellUpdater, a_signed_update_is_downloaded_checked_and_handed_on) {
    UpdateServer s;
    s.serve(s.feed_for(s.package_url, s.key.sign(s.package)));
    Flow flow(s);
    flow.run();
    EXPECT_EQ(flow.driver.asked, juce::StringArray({"A new version of Veltrix Native is available", "Ready to install"}));
    ASSERT_TRUE(flow.driver.installed_package.existsAsFile());
    EXPECT_EQ(flow.driver.installed_package.getFileName(), "VeltrixNative-9.0.0.pkg");
    EXPECT_EQ(lt::read_file(orvex::plugin::backend::files::path(flow.driver.installed_package)), s.package);
    EXPECT_EQ(lt::mode_of(orvex::plugin::backend::files::path(flow.driver.installed_package)), 0600u);
    EXPECT_EQ(lt::mode_of(s.data.path() / "Updates"), 0700u);
}

TEST(ShellUpdater, nothing_is_downloaded_before_the_feed_signature_holds) {
    UpdateServer s;
    SigningKey stranger;
    std::string feed = stranger.signed_feed(orvex::shell_test::feed_document(
        {{"9.0.0", "package", s.package_url, std::to_string(s.package.size()), s.key.sign(s.package)}}));
    s.serve(feed);
    Flow flow(s);
    flow.run();
    EXPECT_TRUE(flow.driver.asked.isEmpty());
    EXPECT_EQ(flow.driver.told, juce::StringArray({"Update: The update feed's signature is not valid."}));
    EXPECT_EQ(s.server.count("/desktop-updates/VeltrixNative"), 0u);
}

TEST(ShellUpdater, a_package_whose_signature_fails_is_deleted_never_handed_on) {
    UpdateServer s;
    s.serve(s.feed_for(s.package_url, s.key.sign(s.package + "x")));
    Flow flow(s);
    flow.run();
    EXPECT_EQ(flow.driver.told, juce::StringArray({"Update: The downloaded update's signature is not valid."}));
    EXPECT_EQ(flow.driver.installed_package, juce::File());
    EXPECT_TRUE(lt::names_in(s.data.path() / "Updates").empty());
}

TEST(ShellUpdater, refused_installers_and_current_versions_end_without_a_download) {
    UpdateServer s;
    const std::string other_port = "https://127.0.0.1:" + std::to_string(s.server.port() + 1) + "/a.pkg";
    s.serve(s.feed_for(other_port, s.key.sign(s.package)));
    {
        Flow flow(s);
        flow.run();
        EXPECT_EQ(flow.driver.told, juce::StringArray({"Update: This update is not a supported Veltrix Native installer."}));
    }
    s.serve(s.key.signed_feed(orvex::shell_test::feed_document(
        {{"1.0.0", "package", s.package_url, std::to_string(s.package.size()), s.key.sign(s.package)}})));
    Flow flow(s);
    flow.run();
    EXPECT_EQ(flow.driver.told.size(), 1);
    EXPECT_TRUE(flow.driver.told[0].startsWith(juce::String::fromUTF8("You\xe2\x80\x99re up to date")));
    EXPECT_EQ(s.server.count("/desktop-updates/VeltrixNative"), 0u);
}

TEST(ShellUpdater, the_install_waits_while_an_audio_application_runs) {
    UpdateServer s;
    s.serve(s.feed_for(s.package_url, s.key.sign(s.package)));
    Flow flow(s);
    flow.programs = {{4242, "com.apple.garageband10", "GarageBand", "GarageBand", false},
                     {4243, "com.apple.garageband10", "GarageBand", "GarageBand", false}};
    flow.updater->check_for_updates();
    ASSERT_TRUE(pump_until([&] { return flow.driver.waiting(); }));
    ASSERT_NE(flow.driver.waiting_panel, nullptr);
    EXPECT_EQ(flow.driver.waiting_panel->getName(), "Finish your session to update");
    EXPECT_TRUE(flow.driver.waiting_panel->message().startsWith("Save your project and quit GarageBand. "));
    EXPECT_FALSE(flow.updater->can_check_for_updates());  // a second check only brings the session forward
    {
        // The panel as the user sees it, kept in the build tree for a look.
        auto* content = flow.driver.waiting_panel->getContentComponent();
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(content->getWidth(), 460);
        EXPECT_EQ(content->getHeight(), 210);
        const juce::Image shot = content->createComponentSnapshot(content->getLocalBounds());
        juce::FileOutputStream out(juce::File::getCurrentWorkingDirectory().getChildFile("update-waiting-panel.png"));
        out.setPosition(0);
        out.truncate();
        EXPECT_TRUE(juce::PNGImageFormat().writeImageToStream(shot, out));
    }

    flow.programs.clear();  // the user quit GarageBand
    ASSERT_TRUE(pump_until([&] { return flow.updater->can_check_for_updates(); }));  // the timer's next poll
    EXPECT_TRUE(flow.driver.installed_package.existsAsFile());
    EXPECT_FALSE(flow.driver.waiting());
}

TEST(ShellUpdater, cancelling_the_wait_replies_skip_and_removes_the_panel) {
    UpdateServer s;
    s.serve(s.feed_for(s.package_url, s.key.sign(s.package)));
    Flow flow(s);
    flow.programs = {{4242, "", "reaper", "", false}};
    flow.updater->check_for_updates();
    ASSERT_TRUE(pump_until([&] { return flow.driver.waiting(); }));
    EXPECT_TRUE(flow.driver.waiting_panel->message().startsWith("Save your project and quit Audio plugin host."));
    flow.driver.waiting_panel->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
    EXPECT_FALSE(flow.driver.waiting());
    EXPECT_EQ(flow.driver.waiting_panel, nullptr);
    EXPECT_TRUE(flow.updater->can_check_for_updates());
    EXPECT_EQ(flow.driver.installed_package, juce::File());
    EXPECT_TRUE(lt::names_in(s.data.path() / "Updates").empty());  // the skipped package is gone
}

TEST(ShellUpdateModule, checks_start_only_when_configured_and_on_the_message_thread) {
    UpdateServer s;
    s.serve(s.feed_for(s.package_url, s.key.sign(s.package)));
    configure_updates({});  // no appcast address
    EXPECT_EQ(update_configuration_state(), ConfigurationState::not_configured);
    EXPECT_FALSE(orvex::plugin::check_for_native_update());
    EXPECT_TRUE(orvex::plugin::native_update_available());

    UpdateSettings settings;
    settings.installed = settings.built_in = s.configuration();
    settings.download_folder = s.downloads();
    UpdateSettings disabled = settings;
    disabled.installed.enabled = false;
    configure_updates(disabled);
    EXPECT_FALSE(orvex::plugin::check_for_native_update());
    EXPECT_EQ(update_driver(), nullptr);  // never created

    configure_updates(settings);
    bool off_thread = true;
    std::thread([&] { off_thread = orvex::plugin::check_for_native_update(); }).join();
    EXPECT_FALSE(off_thread);
    EXPECT_EQ(update_driver(), nullptr);  // nothing was created off the message thread

    EXPECT_TRUE(orvex::plugin::check_for_native_update());
    ASSERT_NE(update_driver(), nullptr);
    EXPECT_TRUE(orvex::plugin::check_for_native_update());  // the running session comes forward
    configure_updates({});
}

// A real process named like an audio host, seen through the process table.
TEST(ShellProcessTable, a_running_host_is_seen_and_its_exit_too) {
    lt::DataFolder data;
    const fs::path host = data.path() / "reaper";
    fs::copy_file("/bin/sleep", host);
    fs::permissions(host, fs::perms::owner_all);
    pid_t pid = 0;
    const char* argv[] = {host.c_str(), "60", nullptr};
    ASSERT_EQ(::posix_spawn(&pid, host.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const auto listed = [&] {
        for (const auto& p : orvex::plugin::platform::running_programs()) {
            if (p.pid == pid) return !p.terminated && p.executable_name == "reaper";
        }
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!listed() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(listed());
    EXPECT_EQ(blocking_audio_applications(orvex::plugin::platform::running_programs(), ::getpid()),
              std::vector<std::string>{"reaper"});
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_FALSE(listed());
}

}  // namespace
