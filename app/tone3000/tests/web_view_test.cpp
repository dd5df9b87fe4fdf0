// The sign-in window and the inline picker with real WebKitGTK web views, in a
// JUCEApplication under a virtual display, against TONE3000's pages on the TLS stand-in
// (run by in_web_namespace.sh, whose namespaces let the server answer TONE3000's and our
// web host names on port 443): the window ends with the callback and the workflow links
// the account; closing it or its cancel function gives kind 1; a second window is refused;
// no cookie reaches the next window; the picker reaches the web callback, and leaving the
// site ends it; an open view's reader thread sleeps. The program quits as an application
// does, and no web process or pipe to one stays. A watchdog (case_watchdog.hpp) fails a
// case that hangs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <source_location>
#include <vector>

#include "app/tone3000/tone3000_native.hpp"
#include "case_watchdog.hpp"
#include "tone3000_cloud.hpp"
#include "tone3000_web.hpp"
#include "web_namespace.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::tone3000_test {
namespace {
using plugin::ToneNativeReply;

// Runs the message loop until the condition holds or a minute has passed. The watchdog
// hears of each turn: a message that never returns stops the case.
template <typename Condition>
bool until(Condition condition, std::source_location at = std::source_location::current()) {
    test_watch::Watchdog::step("waiting", at);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(5);
        test_watch::Watchdog::beat();
    }
    return true;
}

// JUCE's reader threads (one per web view), each asleep (waiting in the kernel) or not.
std::vector<bool> web_view_readers_asleep() {
    std::vector<bool> asleep;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm"), stat(task.path() / "stat");
        std::string name, line;
        if (!std::getline(comm, name) || name != "Webview" || !std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        asleep.push_back(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S');
    }
    return asleep;
}

// The pipes this process has open.
int open_pipes() {
    int count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code gone;
        if (std::filesystem::read_symlink(fd.path(), gone).string().rfind("pipe:", 0) == 0) ++count;
    }
    return count;
}

// Whether a library of that name is mapped into this process; and whether WebKitGTK was,
// by the end of the cases.
bool mapped(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(library) != std::string::npos) return true;
    }
    return false;
}
bool webkit_was_loaded = false;

// Processes whose parent is this one.
int child_processes() {
    int count = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self && state != "Z") ++count;
    }
    return count;
}

// The processes (ids) whose parent is `parent` and whose name begins with `name` (empty: any).
std::vector<long> processes_of(long parent, const std::string& name) {
    std::vector<long> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent_id;
        rest >> state >> parent_id;
        if (parent_id == std::to_string(parent) && state != "Z" && line.compare(open + 1, name.size(), name) == 0)
            found.push_back(std::atol(entry.path().filename().c_str()));
    }
    return found;
}

// Ends every web process of this program's web views (a crash, as far as the view can tell).
int kill_web_processes() {
    int killed = 0;
    for (const long child : processes_of(::getpid(), ""))
        for (const long web : processes_of(child, "WebKitWebProces")) killed += ::kill(static_cast<pid_t>(web), SIGKILL) == 0;
    return killed;
}

// Files under the home folder whose path names WebKit: what a web view kept there.
std::vector<std::string> webkit_files_at_home() {
    std::vector<std::string> found;
    const char* home = std::getenv("HOME");
    if (home == nullptr) return found;
    std::error_code failed;
    for (auto it = std::filesystem::recursive_directory_iterator(home, failed);
         !failed && it != std::filesystem::recursive_directory_iterator(); it.increment(failed)) {
        std::string path = it->path().string();
        std::string lower = path;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("webkit") != std::string::npos) found.push_back(path);
    }
    return found;
}

// Runs `make` as a plug-in inside a DAW would: JUCE then forks the host for the web view's
// child instead of starting this program again.
template <typename Make>
auto as_plugin(bool plugin, Make make) {
    const auto instance = juce::JUCEApplicationBase::createInstance;
    if (plugin) juce::JUCEApplicationBase::createInstance = nullptr;
    auto made = make();
    juce::JUCEApplicationBase::createInstance = instance;
    return made;
}

// The page's window: the parent a sign-in window goes over and a picker goes into.
class PageWindow : public juce::DocumentWindow {
public:
    PageWindow() : juce::DocumentWindow("Veltrix Native", juce::Colour(0xff1c191a), 0) {
        setUsingNativeTitleBar(true);
        setBounds(40, 40, 1100, 800);
        setVisible(true);
    }
    void* handle() { return getPeer() != nullptr ? getPeer()->getNativeHandle() : nullptr; }
};

class WebViewTest : public Tone3000Cloud {
protected:
    static void SetUpTestSuite() {
        Tone3000Cloud::SetUpTestSuite();
        skipped = mount_web_files(*shared);
        pipes_before = open_pipes();
    }
    void SetUp() override {
        if (!skipped.empty()) GTEST_SKIP() << skipped;
        Tone3000Cloud::SetUp();
        web = std::make_unique<Tone3000Web>();
        web->serve(server);
        flow = std::make_shared<Tone3000Workflow>(account, true, counting_entropy());
        window = std::make_unique<PageWindow>();
        ASSERT_TRUE(until([&] { return window->isShowing() && window->handle() != nullptr; }));
    }
    void TearDown() override {
        // A window a failed case left open.
        if (auto* open = dynamic_cast<juce::DocumentWindow*>(plugin::open_tone3000_sign_in_window())) {
            open->closeButtonPressed();
            until([] { return plugin::open_tone3000_sign_in_window() == nullptr; });
        }
        window.reset();
        // Closed web views end before the server does (their pages would keep asking it).
        until([] { return plugin::tone3000_web_views_closing() == 0; });
        if (skipped.empty()) Tone3000Cloud::TearDown();
    }

    // Opens the sign-in window for a launch; its replies land in `replies`.
    std::function<void()> open(const ToneLaunch& launch) {
        return plugin::open_tone3000_native_auth(launch, window->handle(), [this](ToneNativeReply r) {
            replies.push_back(std::move(r));
        });
    }
    ToneLaunch begin(bool auth_only) { return flow->begin(TonePlatform::nam, auth_only, nullptr); }
    // The authorize page has loaded and runs its script.
    bool page_loaded(int polls_before) {
        return until([&] { return web->polls() > polls_before; });
    }
    // A picture of the whole virtual screen, saved in the build tree for a look.
    static bool screenshot(const char* name) {
        const auto folder = std::filesystem::current_path() / "screenshots";
        std::filesystem::create_directories(folder);
        const std::string command = "timeout -k 2 20 import -window root '" + (folder / name).string() + "'";
        return std::system(command.c_str()) == 0;
    }

    static inline std::string skipped;
    static inline int pipes_before = 0;
    std::unique_ptr<Tone3000Web> web;
    std::shared_ptr<Tone3000Workflow> flow;
    std::unique_ptr<PageWindow> window;
    std::vector<ToneNativeReply> replies;
};

TEST_F(WebViewTest, the_sign_in_window_ends_with_the_callback_and_the_account_is_linked) {
    const ToneLaunch launch = begin(true);
    auto cancel = open(launch);
    ASSERT_TRUE(cancel);
    ASSERT_NE(plugin::open_tone3000_sign_in_window(), nullptr);
    ASSERT_TRUE(page_loaded(0));
    // Let the page paint before the picture.
    const int polls = web->polls();
    ASSERT_TRUE(until([&] { return web->polls() >= polls + 3; }));
    EXPECT_TRUE(screenshot("tone3000-sign-in-window.png"));
    // While the page only polls its server, the view's reader thread sleeps (JUCE's own
    // would poll without pause and keep a core busy): asleep at three looks in a row.
    int asleep = 0;
    EXPECT_TRUE(until([&] {
        const std::vector<bool> readers = web_view_readers_asleep();
        asleep = readers == std::vector<bool>{true} ? asleep + 1 : 0;
        return asleep == 3;
    })) << "the web view's reader thread does not sleep";
    web->steer("go");
    ASSERT_TRUE(until([&] { return !replies.empty(); }));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].kind, ToneNativeReply::callback);
    EXPECT_EQ(replies[0].callback_url.rfind(std::string(tone3000_app_callback) + "?", 0), 0u);
    EXPECT_EQ(web->callbacks(), 1);
    EXPECT_EQ(plugin::open_tone3000_sign_in_window(), nullptr);

    const ToneView linked = flow->complete(launch.id, replies[0].callback_url, nullptr);
    EXPECT_EQ(linked.state, ToneViewState::linked);
    EXPECT_EQ(sent("/tone3000/oauth/exchange"), 1u);
    const auto exchange = server.received();
    const auto sent_exchange = std::find_if(exchange.begin(), exchange.end(),
                                            [](const auto& r) { return r.path == "/tone3000/oauth/exchange"; });
    ASSERT_NE(sent_exchange, exchange.end());
    EXPECT_NE(sent_exchange->body.find("code-from-tone3000"), std::string::npos);
    // The window has finished: its cancel function does nothing more.
    cancel();
    const auto settle = juce::Time::getMillisecondCounter() + 300u;
    until([&] { return juce::Time::getMillisecondCounter() > settle; });
    EXPECT_EQ(replies.size(), 1u);
}

TEST_F(WebViewTest, closing_the_window_or_its_cancel_function_gives_kind_1_and_a_second_window_is_refused) {
    const ToneLaunch launch = begin(true);
    auto first = open(launch);
    ASSERT_TRUE(first);
    ASSERT_TRUE(page_loaded(0));
    // A second window while one is open: refused at once, the first stays.
    std::vector<ToneNativeReply> second;
    auto refused = plugin::open_tone3000_native_auth(launch, window->handle(),
                                                     [&](ToneNativeReply r) { second.push_back(std::move(r)); });
    EXPECT_FALSE(refused);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].kind, ToneNativeReply::could_not_start);
    EXPECT_NE(plugin::open_tone3000_sign_in_window(), nullptr);
    EXPECT_TRUE(replies.empty());

    // The window's close button.
    auto* shown = dynamic_cast<juce::DocumentWindow*>(plugin::open_tone3000_sign_in_window());
    ASSERT_NE(shown, nullptr);
    shown->closeButtonPressed();
    ASSERT_TRUE(until([&] { return !replies.empty(); }));
    EXPECT_EQ(replies[0].kind, ToneNativeReply::cancelled);
    EXPECT_TRUE(replies[0].callback_url.empty());

    // The flag is clear again: the next window opens, and its cancel function closes it once.
    auto next = open(launch);
    ASSERT_TRUE(next);
    next();
    next();
    ASSERT_TRUE(until([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies[1].kind, ToneNativeReply::cancelled);
    EXPECT_EQ(plugin::open_tone3000_sign_in_window(), nullptr);
    // The first window's late cancel changes nothing.
    first();
    const auto settle = juce::Time::getMillisecondCounter() + 300u;
    until([&] { return juce::Time::getMillisecondCounter() > settle; });
    EXPECT_EQ(replies.size(), 2u);
}

TEST_F(WebViewTest, no_cookie_of_one_window_reaches_the_next) {
    const ToneLaunch launch = begin(true);
    auto first = open(launch);
    ASSERT_TRUE(first);
    ASSERT_TRUE(page_loaded(0));
    // Within the window the session cookie is kept: the page's own requests carry it.
    ASSERT_TRUE(until([&] { return web->polls_with_cookie() > 0; }));
    first();
    ASSERT_TRUE(until([&] { return replies.size() == 1; }));
    const int polls = web->polls();
    auto second = open(launch);
    ASSERT_TRUE(until([&] { return web->cookies_on_load().size() == 2; }));
    ASSERT_TRUE(page_loaded(polls));
    const std::vector<bool> loads = web->cookies_on_load();
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_FALSE(loads[0]);
    EXPECT_FALSE(loads[1]) << "the second window sent the first one's cookie";
    second();
    ASSERT_TRUE(until([&] { return replies.size() == 2; }));
}

TEST_F(WebViewTest, the_picker_reaches_the_web_callback_with_the_chosen_tone) {
    const ToneLaunch launch = begin(false);
    std::vector<ToneNativeReply> got;
    auto picker = plugin::make_tone3000_native_picker(launch, [&](ToneNativeReply r) { got.push_back(std::move(r)); });
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->getComponentID(), "tone3000-picker");
    window->setContentNonOwned(picker.get(), false);
    ASSERT_TRUE(page_loaded(0));
    web->steer("go");
    ASSERT_TRUE(until([&] { return !got.empty(); }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, ToneNativeReply::callback);
    // The picker stops at the web callback: our web application's page never loads.
    EXPECT_EQ(web->callbacks(), 0);
    window->clearContentComponent();
    picker.reset();
    const ToneView selected = flow->complete(launch.id, got[0].callback_url, nullptr);
    EXPECT_EQ(selected.state, ToneViewState::selected);
    EXPECT_EQ(selected.tone_id, "41");
}

TEST_F(WebViewTest, leaving_the_tone3000_site_ends_the_picker_with_kind_2) {
    const ToneLaunch launch = begin(false);
    std::vector<ToneNativeReply> got;
    auto picker = plugin::make_tone3000_native_picker(launch, [&](ToneNativeReply r) { got.push_back(std::move(r)); });
    ASSERT_NE(picker, nullptr);
    window->setContentNonOwned(picker.get(), false);
    ASSERT_TRUE(page_loaded(0));
    web->steer("leave:https://example.com/elsewhere");
    ASSERT_TRUE(until([&] { return !got.empty(); }));
    EXPECT_EQ(got[0].kind, ToneNativeReply::could_not_start);
    EXPECT_TRUE(got[0].callback_url.empty());
    window->clearContentComponent();
    picker.reset();
    // An authorize address for sign-in only gives no picker.
    flow->cancel(true);
    EXPECT_EQ(plugin::make_tone3000_native_picker(begin(true), [](ToneNativeReply) {}), nullptr);
}

// The pickers of one browser partition share one TONE3000 session, in the application and in
// a plug-in alike; a picker of another partition starts clean, and nothing of either is kept
// in the user's folders.
TEST_F(WebViewTest, pickers_of_one_partition_share_a_session_that_no_other_picker_sees) {
    struct Case {
        const char* name;
        bool plugin;
        const char* partition;
    } const cases[] = {
        {"in the application", false, "0123456789abcdef0123456789abcdef"},
        {"in a plug-in", true, "fedcba9876543210fedcba9876543210"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t loads = web->cookies_on_load().size();
        for (const char* partition : {c.partition, c.partition, "00000000000000000000000000000000"}) {
            ToneLaunch launch = begin(false);
            launch.browser_partition = partition;
            std::vector<ToneNativeReply> got;
            auto picker = as_plugin(c.plugin, [&] {
                return plugin::make_tone3000_native_picker(launch, [&](ToneNativeReply r) { got.push_back(std::move(r)); });
            });
            ASSERT_NE(picker, nullptr);
            window->setContentNonOwned(picker.get(), false);
            const std::size_t before = web->cookies_on_load().size();
            ASSERT_TRUE(until([&] { return web->cookies_on_load().size() > before && web->polls_with_cookie() > 0; }));
            window->clearContentComponent();
            picker.reset();
            flow->cancel(true);
        }
        const std::vector<bool> seen = web->cookies_on_load();
        ASSERT_EQ(seen.size(), loads + 3);
        EXPECT_FALSE(seen[loads]) << "the first picker of a partition starts clean";
        EXPECT_TRUE(seen[loads + 1]) << "the second picker of the partition shares the first one's session";
        EXPECT_FALSE(seen[loads + 2]) << "a picker of another partition saw the session";
        EXPECT_TRUE(until([] { return plugin::tone3000_web_views_closing() == 0; }));
        EXPECT_EQ(webkit_files_at_home(), std::vector<std::string>{});
    }
}

// An embedded frame that leaves the site is refused without a word (its address is never
// asked for) and the picker stays for the reply.
TEST_F(WebViewTest, an_embedded_frame_that_leaves_the_site_is_refused_and_the_picker_stays) {
    const ToneLaunch launch = begin(false);
    std::vector<ToneNativeReply> got;
    auto picker = plugin::make_tone3000_native_picker(launch, [&](ToneNativeReply r) { got.push_back(std::move(r)); });
    ASSERT_NE(picker, nullptr);
    window->setContentNonOwned(picker.get(), false);
    ASSERT_TRUE(page_loaded(0));
    // Our web application's host, which the stand-in serves too: off the TONE3000 site.
    const std::string callback = tone3000_web_callback();
    web->steer("frame:" + callback.substr(0, callback.find("/tone3000/")) + "/elsewhere");
    const int polls = web->polls();
    ASSERT_TRUE(until([&] { return web->polls() >= polls + 5 || !got.empty(); }));
    EXPECT_TRUE(got.empty()) << "the picker ended with kind " << got.front().kind;
    EXPECT_EQ(server.count("/elsewhere"), 0u);
    web->steer("go");
    ASSERT_TRUE(until([&] { return !got.empty(); }));
    EXPECT_EQ(got[0].kind, ToneNativeReply::callback);
    window->clearContentComponent();
    picker.reset();
}

// A web process that ends (crashed, killed) ends its picker or window at once, as a failure,
// instead of leaving the page waiting for its timer.
TEST_F(WebViewTest, a_web_process_that_ends_fails_the_picker_and_the_window_at_once) {
    {
        const ToneLaunch launch = begin(false);
        std::vector<ToneNativeReply> got;
        auto picker = plugin::make_tone3000_native_picker(launch, [&](ToneNativeReply r) { got.push_back(std::move(r)); });
        ASSERT_NE(picker, nullptr);
        window->setContentNonOwned(picker.get(), false);
        ASSERT_TRUE(page_loaded(0));
        ASSERT_GT(kill_web_processes(), 0);
        ASSERT_TRUE(until([&] { return !got.empty(); }));
        EXPECT_EQ(got[0].kind, ToneNativeReply::failed);
        window->clearContentComponent();
        picker.reset();
        flow->cancel(true);
    }
    const int polls = web->polls();
    auto cancel = open(begin(true));
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(page_loaded(polls));
    ASSERT_GT(kill_web_processes(), 0);
    ASSERT_TRUE(until([&] { return !replies.empty(); }));
    EXPECT_EQ(replies[0].kind, ToneNativeReply::failed);
    EXPECT_EQ(plugin::open_tone3000_sign_in_window(), nullptr);
}

// Runs last: every window and picker is gone, its web process has ended and no pipe to it
// stays open.
TEST_F(WebViewTest, leaves_no_web_process_behind) {
    EXPECT_TRUE(until([] { return plugin::tone3000_web_views_closing() == 0 && child_processes() == 0; }))
        << child_processes() << " child processes remain";
    EXPECT_EQ(open_pipes(), pipes_before);
    webkit_was_loaded = mapped("libjavascriptcoregtk");
}

}  // namespace
}  // namespace orvex::tone3000_test

namespace {
// The tests run on the message thread of a real application, which then quits.
class WebViewTests : public juce::JUCEApplicationBase {
public:
    const juce::String getApplicationName() override { return "orvex_tone3000_webview_tests"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String&) override {
        juce::MessageManager::callAsync([this] {
            const int failed = RUN_ALL_TESTS();
            setApplicationReturnValue(failed);
            orvex::test_watch::Watchdog::phase("the application's quit", {std::chrono::seconds(60), std::chrono::seconds(60)});
            quit();
        });
    }
    void shutdown() override {}
    void anotherInstanceStarted(const juce::String&) override {}
    void systemRequestedQuit() override { quit(); }
    void suspended() override {}
    void resumed() override {}
    void unhandledException(const std::exception*, const juce::String&, int) override {}
};
}  // namespace

int main(int argc, char* argv[]) {
    if (auto code = orvex::plugin::web_view_child(argc, const_cast<const char**>(argv))) return *code;
    ::testing::InitGoogleTest(&argc, argv);
    // A case waits at most a minute for any one state; one whose message thread stops for a
    // minute, or that runs three, fails with where it was.
    orvex::test_watch::Watchdog::install({std::chrono::seconds(60), std::chrono::seconds(180)});
    if (orvex::tone3000_test::web_namespace_missing().empty()) orvex::tone3000_test::Tone3000Cloud::server_port = 443;
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return new WebViewTests(); };
    const int code = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
    orvex::test_watch::Watchdog::disarm();
    // JUCE closes WebKitGTK at shutdown while WebKit's own threads still run; it stays mapped
    // (a rare crash at exit otherwise).
    if (orvex::tone3000_test::webkit_was_loaded && !orvex::tone3000_test::mapped("libjavascriptcoregtk")) {
        std::printf("[  FAILED  ] WebKitGTK was unloaded at shutdown\n");
        return 1;
    }
    return code;
}
