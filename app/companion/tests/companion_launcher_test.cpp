// The launcher of the installed standalone application over installed trees that the
// suite makes: a personal prefix and a system-wide one in a folder that only root (or,
// run as an ordinary user, that user) may write. Each case runs as an ordinary user in a
// child process with a message loop of its own; the program in the trees records how it
// was started.
#include "app/companion/companion_launcher.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <juce_events/juce_events.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/companion/link_transport.hpp"
#include "app/companion/platform/installed_application.hpp"
#include "as_user.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin::companion_detail {
namespace {

namespace fs = std::filesystem;
using hosted_commerce::testing::TestUser;
using namespace std::chrono_literals;

std::string plist(const std::string& identifier = installed_identifier, const std::string& channel = "production",
                  const std::string& extra = {}) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "  <key>CFBundleIdentifier</key><string>" + identifier + "</string>\n"
           "  <key>CFBundleExecutable</key><string>orvex-veltrix-native</string>\n"
           "  <key>OrvexBackendChannel</key><string>" + channel + "</string>\n" + extra +
           "</dict>\n</plist>\n";
}

void write_file(const fs::path& path, const std::string& bytes, fs::perms mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, mode);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void own(const fs::path& top, uid_t uid, gid_t gid) {
    if (::geteuid() != 0) return;
    ::lchown(top.c_str(), uid, gid);
    for (const auto& entry : fs::recursive_directory_iterator(top)) ::lchown(entry.path().c_str(), uid, gid);
}

// Delivers the message thread's pending messages, or waits a moment for one.
void pump() {
    if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(1ms);
}

class LauncherTest : public ::testing::Test {
public:
    void SetUp() override {
        ::umask(022);
        const auto found = hosted_commerce::testing::test_user();
        if (!found) GTEST_SKIP() << "no ordinary user to run the launcher as";
        user = *found;
        // A base folder whose every ancestor only root (or we) may write.
        for (const char* parent : {"/srv", "/var/lib", "/opt"}) {
            if (::geteuid() != 0) break;
            std::string pattern = std::string(parent) + "/orvex-launcher-XXXXXX";
            if (::mkdtemp(pattern.data()) != nullptr) {
                base = pattern;
                break;
            }
        }
        if (base.empty() && ::geteuid() != 0) {
            const auto home = platform::password_home(::getuid());
            std::string pattern = home ? (*home / ".orvex-launcher-XXXXXX").string() : std::string();
            if (!pattern.empty() && ::mkdtemp(pattern.data()) != nullptr) base = pattern;
        }
        if (base.empty()) GTEST_SKIP() << "no folder that only root or this user may write";
        fs::permissions(base, fs::perms(0755));
        user_prefix = base / "home/.local/opt/orvex";
        system_prefix = base / "system/opt/orvex";
        runtime = base / "run";
        fs::create_directories(runtime);
        own(runtime, user.uid, user.gid);
        program = fs::read_symlink("/proc/self/exe").parent_path() / "orvex_launch_recorder";
        digest = platform::file_sha256(program);
        ASSERT_EQ(digest.size(), 64u);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!base.empty()) fs::remove_all(base, ignored);
    }

    // An installed tree as `cmake --install` lays it out; the personal one belongs to the
    // user, the system-wide one to whoever runs the suite.
    void install(const fs::path& prefix, bool personal, const std::string& metadata = plist()) {
        fs::create_directories(prefix / "bin");
        fs::create_directories(prefix / "lib/veltrix-native");
        fs::copy_file(program, prefix / installed_program, fs::copy_options::overwrite_existing);
        fs::permissions(prefix / installed_program, fs::perms(0755));
        write_file(prefix / installed_metadata, metadata, fs::perms(0644));
        if (personal) own(base / "home", user.uid, user.gid);
    }

    struct Outcome {
        std::vector<int> results;       // every callback, in order
        bool on_message_thread = true;
        std::string launches;           // the records of the started programs
    };

    // Runs `start` as the user on a message loop of its own until `expected` callbacks
    // arrived, then waits for `launches` records of the started program.
    Outcome run(const std::function<void(std::function<void(CompanionOpenResult)>)>& start, std::size_t expected = 1,
                std::size_t launches = 0, std::function<void()> after_verification = {}) {
        Outcome outcome;
        const std::string text = hosted_commerce::testing::run_as(user, [&]() -> std::string {
            ::setenv("HOME", "/elsewhere", 1);
            ::setenv("DISPLAY", ":77", 1);
            ::setenv("XAUTHORITY", "/tmp/orvex-test-xauthority", 1);
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/orvex-test-bus", 1);
            ::setenv("ORVEX_NOT_FOR_THE_APPLICATION", "1", 1);
            juce::ScopedJuceInitialiser_GUI juce;
            configure_launcher_for_tests(LauncherTestSettings{user_prefix, system_prefix, digest, after_verification});
            std::vector<int> results;
            bool on_message_thread = true;
            start([&](CompanionOpenResult result) {
                results.push_back(static_cast<int>(result));
                on_message_thread = on_message_thread && juce::MessageManager::existsAndIsCurrentThread();
            });
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (results.size() < expected && std::chrono::steady_clock::now() < deadline)
                pump();
            // A late second delivery would arrive in the loop's next turns.
            for (int turn = 0; turn < 8; ++turn) pump();
            std::string record;
            for (const auto stop = std::chrono::steady_clock::now() + 60s;
                 std::chrono::steady_clock::now() < stop;) {
                record = read_file(runtime / "launches");
                std::size_t ends = 0;
                for (std::size_t at = record.find("end\n"); at != std::string::npos; at = record.find("end\n", at + 1))
                    ++ends;
                if (ends >= launches) break;
                std::this_thread::sleep_for(10ms);
            }
            configure_launcher_for_tests(std::nullopt);
            std::string reply = on_message_thread ? "T" : "F";
            for (int r : results) reply += std::to_string(r);
            return reply + "\n" + record;
        });
        if (text.empty() || (text[0] != 'T' && text[0] != 'F')) {
            ADD_FAILURE() << text;
            return outcome;
        }
        outcome.on_message_thread = text[0] == 'T';
        const auto line = text.find('\n');
        for (char c : text.substr(1, line - 1)) outcome.results.push_back(c - '0');
        outcome.launches = text.substr(line + 1);
        return outcome;
    }

    std::string record_of(const fs::path& prefix, const std::vector<std::string>& arguments) const {
        std::string record = "argc " + std::to_string(arguments.size() + 1) + "\narg " +
                             (prefix / installed_program).string() + "\n";
        for (const auto& argument : arguments) record += "arg " + argument + "\n";
        const auto home = platform::password_home(user.uid);
        record += "env DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/orvex-test-bus\nenv DISPLAY=:77\nenv HOME=" +
                  home.value_or("").string() + "\nenv XAUTHORITY=/tmp/orvex-test-xauthority\nenv XDG_RUNTIME_DIR=" +
                  runtime.string() + "\nend\n";
        return record;
    }

    static void open_service(std::function<void(CompanionOpenResult)> done) {
        hosted_commerce::detail::open_effects_service(std::move(done));
    }

    TestUser user;
    fs::path base, user_prefix, system_prefix, runtime, program;
    std::string digest;
};

TEST_F(LauncherTest, a_verified_tree_starts_the_program_once_with_the_exact_arguments_and_environment) {
    install(user_prefix, true);
    const Outcome service = run(open_service, 1, 1);
    EXPECT_EQ(service.results, std::vector<int>{0});
    EXPECT_TRUE(service.on_message_thread);
    EXPECT_EQ(service.launches, record_of(user_prefix, {"--effect-account-service"}));

    fs::remove(runtime / "launches");
    const Outcome account = run(
        [](auto done) { open_installed_companion_for_commerce(CompanionCommerce::account, std::move(done)); }, 1, 1);
    EXPECT_EQ(account.results, std::vector<int>{0});
    EXPECT_EQ(account.launches, record_of(user_prefix, {"orvexaudio-desktop://commerce/production/account"}));
}

// The started program belongs to no one here: it is not this process's child and no
// thread of this process waits for it, so a plug-in's code may be unloaded while it runs.
TEST_F(LauncherTest, nothing_of_the_process_waits_for_the_started_program) {
    install(user_prefix, true);
    std::ofstream(runtime / "hold") << "1";
    const std::string text = hosted_commerce::testing::run_as(user, [&]() -> std::string {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        juce::ScopedJuceInitialiser_GUI juce;
        configure_launcher_for_tests(LauncherTestSettings{user_prefix, system_prefix, digest, {}});
        const auto threads = [] {
            std::size_t n = 0;
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
            return n;
        };
        const std::size_t before = threads();
        int result = -1;
        open_service([&](CompanionOpenResult r) { result = static_cast<int>(r); });
        for (const auto stop = std::chrono::steady_clock::now() + 120s;
             (result < 0 || !fs::exists(runtime / "held")) && std::chrono::steady_clock::now() < stop;)
            pump();
        std::istringstream held(read_file(runtime / "held"));
        pid_t pid = 0, parent = 0;
        held >> pid >> parent;
        // The verification's own thread ends after its result: wait for that state.
        for (const auto stop = std::chrono::steady_clock::now() + 30s;
             threads() > before && std::chrono::steady_clock::now() < stop;)
            std::this_thread::sleep_for(10ms);
        const bool ours = ::waitpid(pid, nullptr, WNOHANG) >= 0;
        configure_launcher_for_tests(std::nullopt);
        return std::to_string(result) + (pid > 0 ? " started" : " not started") + (parent == ::getpid() ? " child" : "") +
               (ours ? " ours" : "") + (threads() > before ? " waited on" : "");
    });
    fs::remove(runtime / "hold");
    EXPECT_EQ(text, "0 started");
}

TEST_F(LauncherTest, a_second_request_in_flight_is_busy_and_the_first_still_opens) {
    install(user_prefix, true);
    // The first request waits after its verification until the second one was answered.
    auto second_answered = std::make_shared<std::atomic<bool>>(false);
    const Outcome outcome = run(
        [second_answered](std::function<void(CompanionOpenResult)> done) {
            open_service(done);
            open_installed_companion([done, second_answered](CompanionOpenResult result) {
                done(result);
                second_answered->store(true);
            });
        },
        2, 1,
        [second_answered] {
            while (!second_answered->load()) std::this_thread::yield();
        });
    EXPECT_EQ(outcome.results, (std::vector<int>{4, 0}));
    EXPECT_EQ(outcome.launches, record_of(user_prefix, {"--effect-account-service"}));
}

TEST_F(LauncherTest, trees_that_fail_a_test_are_not_started) {
    struct Case {
        const char* name;
        std::function<void(LauncherTest&)> make;
        int result;
    };
    const auto personal = [](LauncherTest& t) { t.install(t.user_prefix, true); };
    const Case cases[] = {
        {"no tree", [](LauncherTest&) {}, 1},
        {"a symlinked folder",
         [](LauncherTest& t) {
             t.install(t.base / "home/real", true);
             fs::create_directories(t.user_prefix.parent_path());
             fs::create_directory_symlink(t.base / "home/real", t.user_prefix);
             own(t.base / "home", t.user.uid, t.user.gid);
         },
         2},
        {"a group-writable folder",
         [&](LauncherTest& t) {
             personal(t);
             fs::permissions(t.user_prefix / "lib", fs::perms(0775));
         },
         2},
        {"a hard-linked metadata file",
         [&](LauncherTest& t) {
             personal(t);
             fs::create_hard_link(t.user_prefix / installed_metadata, t.user_prefix / "lib/second-link");
         },
         2},
        {"a metadata file of 65,537 bytes",
         [](LauncherTest& t) {
             std::string text = plist();
             text.insert(text.find("</dict>"), std::string(65537 - text.size(), ' '));
             t.install(t.user_prefix, true, text);
         },
         2},
        {"a binary property list", [](LauncherTest& t) { t.install(t.user_prefix, true, "bplist00" + plist()); }, 2},
        {"a wrong identifier",
         [](LauncherTest& t) { t.install(t.user_prefix, true, plist("com.orvexaudio.desktop.other")); }, 2},
        {"a wrong channel", [](LauncherTest& t) { t.install(t.user_prefix, true, plist(installed_identifier, "beta")); },
         2},
        {"a changed program",
         [&](LauncherTest& t) {
             personal(t);
             std::ofstream(t.user_prefix / installed_program, std::ios::app) << "x";
         },
         2},
        {"a program without its execute bit",
         [&](LauncherTest& t) {
             personal(t);
             fs::permissions(t.user_prefix / installed_program, fs::perms(0644));
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(base / "home", ignored);
        fs::remove_all(base / "system", ignored);
        fs::remove(runtime / "launches", ignored);
        c.make(*this);
        const Outcome outcome = run(open_service);
        EXPECT_EQ(outcome.results, std::vector<int>{c.result});
        EXPECT_EQ(outcome.launches, "");
    }
}

TEST_F(LauncherTest, metadata_of_exactly_65536_bytes_is_read) {
    std::string text = plist();
    text.insert(text.find("</dict>"), std::string(65536 - text.size(), ' '));
    install(user_prefix, true, text);
    EXPECT_EQ(run(open_service, 1, 1).results, std::vector<int>{0});
}

TEST_F(LauncherTest, a_failing_personal_tree_falls_back_to_the_system_tree_and_the_update_check_tries_it_first) {
    install(user_prefix, true, plist("com.orvexaudio.desktop.other"));
    install(system_prefix, false, plist(installed_identifier, "", "  <key>OrvexNativeUpdaterEnabled</key><true/>\n"));
    const Outcome service = run(open_service, 1, 1);
    EXPECT_EQ(service.results, std::vector<int>{0});
    EXPECT_EQ(service.launches, record_of(system_prefix, {"--effect-account-service"}));

    // The update check needs the updater flag, which only the system tree has.
    fs::remove(runtime / "launches");
    install(user_prefix, true);
    const Outcome update = run([](auto done) { open_installed_companion_for_update(std::move(done)); }, 1, 1);
    EXPECT_EQ(update.results, std::vector<int>{0});
    EXPECT_EQ(update.launches, record_of(system_prefix, {std::string(companion_update_url)}));
}

TEST_F(LauncherTest, a_tree_changed_between_the_check_and_the_launch_is_not_started) {
    install(user_prefix, true);
    const fs::path metadata = user_prefix / installed_metadata;
    const Outcome outcome = run(open_service, 1, 0, [metadata] {
        const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        ::utimensat(AT_FDCWD, metadata.c_str(), times, 0);
    });
    EXPECT_EQ(outcome.results, std::vector<int>{2});
    EXPECT_EQ(outcome.launches, "");
}

TEST_F(LauncherTest, an_empty_callback_does_nothing) {
    install(user_prefix, true);
    const Outcome outcome = run(
        [](std::function<void(CompanionOpenResult)> done) {
            open_installed_companion({});
            open_service(std::move(done));  // the slot is free: the empty request never took it
        },
        1, 1);
    EXPECT_EQ(outcome.results, std::vector<int>{0});
    EXPECT_EQ(outcome.launches, record_of(user_prefix, {"--effect-account-service"}));
}

}  // namespace
}  // namespace orvex::plugin::companion_detail

namespace orvex::plugin::companion_detail {
namespace {

TEST(InstalledMetadata, only_a_shallow_xml_property_list_of_the_application_is_approved) {
    const auto approved = [](const std::string& bytes, bool update_check = false) {
        try {
            approve_metadata(bytes, update_check);
            return std::string("approved");
        } catch (const std::runtime_error& refused) {
            return std::string(refused.what());
        }
    };
    const std::string refused = "Unapproved installed application metadata";
    std::string deep;
    for (int i = 0; i < 20000; ++i) deep += "<a>";
    const std::string entities =
        "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>" +
        plist(installed_identifier, "&b;");
    struct Case {
        const char* name;
        std::string bytes;
        std::string result;
    };
    const Case cases[] = {
        {"the installed file", plist(), "approved"},
        {"no channel", "<plist><dict><key>CFBundleIdentifier</key><string>com.orvexaudio.desktop.effect</string>"
                       "<key>CFBundleExecutable</key><string>orvex-veltrix-native</string></dict></plist>",
         "approved"},
        {"an empty channel", plist(installed_identifier, ""), "approved"},
        {"a channel that is not a string",
         "<plist><dict><key>CFBundleIdentifier</key><string>com.orvexaudio.desktop.effect</string>"
         "<key>CFBundleExecutable</key><string>orvex-veltrix-native</string><key>OrvexBackendChannel</key><true/>"
         "</dict></plist>",
         refused},
        {"another executable", "<plist><dict><key>CFBundleIdentifier</key><string>com.orvexaudio.desktop.effect</string>"
                               "<key>CFBundleExecutable</key><string>other</string></dict></plist>",
         refused},
        {"an array at the top", "<plist><array/></plist>", refused},
        {"a key without a value", "<plist><dict><key>CFBundleIdentifier</key></dict></plist>", refused},
        {"20,000 nested elements", deep, refused},
        {"declared entities", entities, refused},
        {"not XML", "\x01\x02garbage", refused},
        {"a declaration inside a string",
         "<?xml version=\"1.0\"?>\n<plist><dict><key>CFBundleIdentifier</key><string>com.orvexaudio.des<?xml "
         "versioktop.effect</string><key>CFBundleExecutable</key><string>orvex-veltrix-native</string></dict></plist>",
         refused},
        {"an unterminated document", plist().substr(0, plist().size() / 2), refused},
        {"references and a comment",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><!-- note --><dict>"
         "<key>CFBundle&#73;dentifier</key><string>com.orvexaudio.desktop.effect</string>"
         "<key>CFBundleExecutable</key><string>orvex&#x2d;veltrix-native</string>"
         "<key>Other</key><array><dict><key>a</key><integer>1</integer></dict></array></dict></plist>\n",
         "approved"},
        {"an unknown entity", plist(installed_identifier, "&nbsp;"), refused},
        {"text after the document", plist() + "<plist/>", refused},
        {"nothing", "", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(approved(c.bytes), c.result);
    }
    // The update check also needs the updater flag as a boolean true.
    EXPECT_EQ(approved(plist(), true), refused);
    EXPECT_EQ(approved(plist(installed_identifier, "production", "<key>OrvexNativeUpdaterEnabled</key><string>true</string>"), true),
              refused);
    EXPECT_EQ(approved(plist(installed_identifier, "production", "<key>OrvexNativeUpdaterEnabled</key><true/>"), true),
              "approved");
    const auto flags = approve_metadata(
        plist(installed_identifier, "production", "<key>OrvexBuilderHandoffEnabled</key><true/>"
                                                  "<key>OrvexModelImportEnabled</key><integer>1</integer>"),
        false);
    EXPECT_TRUE(flags.builder_handoff);
    EXPECT_FALSE(flags.model_import);
}

}  // namespace
}  // namespace orvex::plugin::companion_detail

namespace orvex::plugin::companion_detail {
namespace {

TEST(StandalonePin, a_plugin_bundle_pins_its_own_record_and_a_program_the_one_beside_it) {
    const fs::path root = fs::temp_directory_path() / ("orvex-pin-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path bundle = root / "lib/vst3/Veltrix Native.vst3/Contents";
    fs::create_directories(bundle / "x86_64-linux");
    fs::create_directories(bundle / "Resources");
    fs::create_directories(root / "host");
    fs::create_directories(root / "bin");
    std::ofstream(bundle / "Resources" / standalone_digest_file) << std::string(64, 'a') << "\n";
    std::ofstream(root / "host" / standalone_digest_file) << std::string(64, 'b') << "\n";
    std::ofstream(root / "bin" / standalone_digest_file) << std::string(64, 'c') << "\n";
    const std::string plugin = (bundle / "x86_64-linux/Veltrix Native.so").string();
    const std::string host = (root / "host/daw").string();
    const std::string app = (root / "bin/orvex-veltrix-native").string();
    EXPECT_EQ(recorded_standalone_digest(plugin, host), std::string(64, 'a'));
    EXPECT_EQ(recorded_standalone_digest(app, app), std::string(64, 'c'));
    fs::remove(bundle / "Resources" / standalone_digest_file);
    // A bundle without its record falls back to the program's folder.
    EXPECT_EQ(recorded_standalone_digest(plugin, host), std::string(64, 'b'));
    EXPECT_EQ(recorded_standalone_digest(plugin, (root / "elsewhere/daw").string()), "");
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvex::plugin::companion_detail
