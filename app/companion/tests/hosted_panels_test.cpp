// The DAW's account panel and "My builds" dialog with the message loop pumped. Their link
// calls, the launcher and the clock are the panels' own seams, scripted per test: these
// tables are about the panels' states, timing and texts (the client itself meets the real
// service in its own suite).
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/companion/hosted_checkout_panel.hpp"
#include "app/companion/hosted_my_builds.hpp"
#include "app/juce/testing/png_files.hpp"
#include "library_test_support.hpp"

namespace juce {
// Declared by hand because JUCE's public headers do not offer it. It handles one message from the
// system queue. With true it returns false at once when nothing is waiting, and the two helpers
// below are built on that.
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;
using hosted_commerce::Action;
using hosted_commerce::Reply;
using hosted_commerce::Request;
namespace Outcome = hosted_commerce::Outcome;
using namespace std::chrono_literals;
using Flag = HostedCheckoutPanel::CancelFlag;

// Pumps the message loop until the condition holds (bounded, for a broken build).
template <typename F>
bool pump_until(F&& condition, std::chrono::seconds bound = 30s) {
    // The bound runs on real time, apart from the scripted clocks the tests move by hand.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // An empty queue does not mean the work is finished: a request may still be running on
        // another thread or a timer may be pending. The short sleep gives them time without
        // spinning.
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(1ms);
    }
    return true;
}
// Handles what is already queued and stops at the first empty look. The cap of 64 keeps a panel
// that goes on posting messages from holding the test here. It does not wait for other threads, so
// a request's result needs pump_until instead.
void settle() {
    for (int i = 0; i < 64; ++i)
        if (!juce::dispatchNextMessageOnSystemQueue(true)) break;
}

Reply with(int outcome, int issue = 0) {
    Reply reply = hosted_commerce::outcome_only(outcome);
    reply.signInIssue = issue;
    return reply;
}

// Replies handed out in order, one per request; the requests seen are kept.
struct Script {
    // Requests run on a worker thread while the test reads the counts on the message thread, so
    // both sides take this lock.
    std::mutex mutex;
    std::deque<Reply> replies;
    std::vector<Request> seen;
    // Answers each request once the queue is empty. A test that scripts nothing therefore sees a
    // service that is unavailable every time.
    Reply fallback = with(Outcome::unavailable);
    // The returned function refers to this Script and does not copy it, so the Script must outlive
    // the panel and its running requests. Calling function() again gives a second closure over the
    // same queue.
    HostedCheckoutPanel::RequestFunction function() {
        return [this](Request const& request, Flag const&) {
            std::lock_guard lock(mutex);
            // Recorded before a reply is chosen, so requests answered by the fallback count too.
            seen.push_back(request);
            if (replies.empty()) return fallback;
            Reply next = replies.front();
            replies.pop_front();
            return next;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

// The id, guid and version set here are compared later with the fields of the look-up request.
catalog::Effect an_effect() {
    catalog::Effect effect;
    effect.id = 42;
    effect.guid = "11111111-2222-3333-4444-000000000042";
    effect.name = "Blue Drive";
    effect.author = "Maker";
    effect.version = "1.2.0";
    effect.category = "Drive";
    effect.description = "A warm overdrive.";
    return effect;
}

// Searches depth first, starting with the root itself, and returns the first component with this
// id, or null when there is none.
juce::Component* child(juce::Component& root, juce::String const& id) {
    if (root.getComponentID() == id) return &root;
    for (auto* c : root.getChildren())
        if (auto* found = child(*c, id)) return found;
    return nullptr;
}
// The id must belong to a text editor in the tree: the result is dereferenced directly. The same
// holds for button() with a button.
juce::TextEditor& editor(juce::Component& root, char const* id) {
    return *dynamic_cast<juce::TextEditor*>(child(root, id));
}
juce::Button& button(juce::Component& root, char const* id) { return *dynamic_cast<juce::Button*>(child(root, id)); }
// Typing, and a click: the controls report both through the message loop.
void type(juce::TextEditor& field, juce::String const& text) {
    // Passing true makes the editor report the change to its listeners. The report arrives as a
    // message, so without settle() the panel would not yet have updated its buttons and status.
    field.setText(text, true);
    settle();
}
void click(juce::Button& b) {
    // triggerClick only posts the click. The button's handler runs inside settle(), so its
    // immediate effects can be checked when click() returns.
    b.triggerClick();
    settle();
}

class HostedPanels : public ::testing::Test {
protected:
    // A fixture member is built before the test body and destroyed after the body's locals, so
    // JUCE outlives the panels a test creates.
    juce::ScopedJuceInitialiser_GUI juce_;

    // Draws the panel into an image in memory, with no window needed, and writes it as a PNG under
    // the configured folder. A failed write marks the test as failed but lets it continue.
    void shot(juce::Component& panel, std::string const& name) {
        const fs::path folder = fs::path(ORVEX_COMPANION_SHOTS);
        fs::create_directories(folder);
        // Over the page background, as the editor's overlay shows it.
        juce::Image image(juce::Image::ARGB, panel.getWidth(), panel.getHeight(), true);
        {
            juce::Graphics g(image);
            g.fillAll(juce::Colour(0xff1c191a));
            panel.paintEntireComponent(g, true);
        }
        EXPECT_TRUE(orvex::testing::write_png_file(image, juce::File((folder / (name + ".png")).string())));
    }

    // An account-mode panel on the script, with a launcher that answers `launch`.
    struct Account {
        Script script;
        Script sign_ins;
        int launches = 0;
        int signed_in = 0;
        int closed = 0;
        CompanionOpenResult launch = CompanionOpenResult::opened;
        double now = 1000.0;
        std::unique_ptr<HostedCheckoutPanel> panel;
        std::vector<std::string> passwords;

        // Kept apart from Account's construction so that a test can fill the script and choose the
        // launcher's answer first.
        void make() {
            // The missing effect selects the account mode. No client is passed, because the
            // request and sign-in functions given here take its place.
            panel = std::make_unique<HostedCheckoutPanel>(
                nullptr, std::nullopt, [this] { ++closed; }, nullptr, nullptr, false, script.function(),
                [this] { ++signed_in; },
                [this](std::string, std::string secret, Flag const&) {
                    passwords.push_back(secret);
                    // The sign-in has its own queue, so its replies cannot be mixed up with those
                    // to status requests. The blank request and null flag are mere fillers: Script
                    // records the request and ignores the flag.
                    return sign_ins.function()(Request{}, nullptr);
                });
            panel->setVisible(true);
            // Reads the member at each call, so a test moves the panel's time by changing now. The
            // unit is milliseconds.
            panel->clock = [this] { return now; };
            panel->connect_function = [this](std::function<void(CompanionOpenResult)> done) {
                ++launches;
                // The answer arrives as a later message, which leaves the panel in its launching
                // state for a while. The result is fixed when the launch starts, so changing
                // launch afterwards does not affect an answer under way.
                juce::MessageManager::callAsync([done, result = launch] { done(result); });
            };
        }
    };
};

TEST_F(HostedPanels, a_signed_in_account_closes_the_panel_at_once) {
    Account a;
    a.script.replies = {with(Outcome::done)};
    // The first request starts in the constructor: seams are set before any reply is applied.
    a.make();
    ASSERT_TRUE(pump_until([&] { return a.signed_in == 1; }));
    EXPECT_EQ(a.script.seen.at(0).action, Action::AccountStatus);
    EXPECT_FALSE(a.panel->sign_in_form());
    // A status request that gets an answer gives no reason to start the application.
    EXPECT_EQ(a.launches, 0);
    EXPECT_EQ(a.panel->getComponentID(), "picker-account-dialog");
}

TEST_F(HostedPanels, an_unreachable_service_is_launched_once_then_retried_three_times_600_ms_apart) {
    Account a;
    a.make();
    // Nothing is scripted, so each request gets the fallback. This text appears once the launch
    // and the retries are used up.
    ASSERT_TRUE(pump_until([&] { return a.panel->shown_status() == "The account connection is unavailable. Try connecting again."; }));
    EXPECT_EQ(a.launches, 1);
    EXPECT_EQ(a.script.count(), 5u);  // the first, the one after the launch, three retries
    EXPECT_EQ(a.panel->retries(), 3u);
    EXPECT_TRUE(button(*a.panel, "hosted-checkout-connect").isVisible());
    shot(*a.panel, "hosted-account-unavailable");
    // Connect starts over with the count at 0.
    a.script.replies = {with(Outcome::sign_in)};
    // The panel has come to rest by now, so the reply queued above goes to the request that
    // follows this click.
    click(button(*a.panel, "hosted-checkout-connect"));
    ASSERT_TRUE(pump_until([&] { return a.panel->sign_in_form(); }));
    // Connect goes through the launcher again before asking, hence a second launch.
    EXPECT_EQ(a.launches, 2);
    EXPECT_EQ(a.panel->retries(), 0u);
    EXPECT_EQ(a.panel->shown_status(), "Your owned effects appear in Add effect when you sign in.");
    shot(*a.panel, "hosted-account-sign-in");
}

TEST_F(HostedPanels, a_launcher_that_cannot_open_leaves_the_link_down) {
    Account a;
    a.launch = CompanionOpenResult::not_installed;
    a.make();
    // Both conditions are needed: launching() is also false before the launch begins, and launches
    // is raised before the launcher's answer has been handled.
    ASSERT_TRUE(pump_until([&] { return a.launches == 1 && !a.panel->launching(); }));
    settle();
    EXPECT_EQ(a.panel->shown_status(), "The account connection is unavailable. Try connecting again.");
    // Only the first request was made: after a launch that failed there is no second one.
    EXPECT_EQ(a.script.count(), 1u);
}

TEST_F(HostedPanels, sign_in_cool_downs_follow_the_clock_and_the_password_is_wiped_on_every_path) {
    Account a;
    a.script.replies = {with(Outcome::sign_in)};
    a.make();
    ASSERT_TRUE(pump_until([&] { return a.panel->sign_in_form(); }));
    auto& email = editor(*a.panel, "hosted-checkout-email");
    auto& password = editor(*a.panel, "hosted-checkout-password");
    auto& sign_in = button(*a.panel, "hosted-checkout-sign-in");

    struct Case {
        int issue;
        double cool_down;
        char const* text;
    };
    // The first reply arrives at 1000 with a wait of 2000: at 2999 Sign in is still disabled, at
    // 3000 it is enabled. The second case starts from 3000 with a wait of 60000, so its limit is
    // 63000.
    for (const Case c : {Case{3, 2000.0, "Please wait a moment before trying to sign in again."},
                         Case{4, 60000.0, "Too many sign-in attempts. Wait one minute, then try again."}}) {
        SCOPED_TRACE(c.issue);
        type(email, "ann@example.com");
        type(password, "secret");
        ASSERT_TRUE(sign_in.isEnabled());
        // Scripted before the click, because the sign-in may be answered while click() is still
        // settling.
        a.sign_ins.replies = {with(Outcome::sign_in, c.issue)};
        click(sign_in);
        // Checked without waiting for the reply: the field is emptied when the sign-in starts,
        // whatever its result.
        EXPECT_EQ(password.getText(), "");
        ASSERT_TRUE(pump_until([&] { return !a.panel->is_busy(); }));
        EXPECT_EQ(a.panel->shown_status(), c.text);
        // Typed again so that the cool-down is the one thing left that keeps Sign in disabled.
        type(password, "secret");
        EXPECT_FALSE(sign_in.isEnabled());
        a.now += c.cool_down - 1;
        settle();
        EXPECT_FALSE(sign_in.isEnabled());
        a.now += 1;
        // Moving the clock sends no message of its own. The panel has to notice the new time
        // through the message loop, hence the wait.
        ASSERT_TRUE(pump_until([&] { return a.panel->shown_status() == "You can try signing in again."; }));
        EXPECT_TRUE(sign_in.isEnabled());
    }
    // One entry for each case: the password retyped during a cool-down was not submitted.
    EXPECT_EQ(a.passwords, (std::vector<std::string>{"secret", "secret"}));

    // Editing the e-mail, hiding the panel and cancelling each clear the typed password.
    type(password, "secret");
    // The address has to differ from the one in the field, since it is the change that clears the
    // password.
    type(email, "bob@example.com");
    EXPECT_EQ(password.getText(), "");
    type(password, "secret");
    a.panel->setVisible(false);
    EXPECT_EQ(password.getText(), "");
    a.panel->setVisible(true);

    // 1,024 bytes are accepted; 1,025 disable Sign in with the limit's text.
    type(password, juce::String::repeatedString("p", 1024));
    EXPECT_TRUE(sign_in.isEnabled());
    type(password, juce::String::repeatedString("p", 1025));
    EXPECT_FALSE(sign_in.isEnabled());
    EXPECT_EQ(a.panel->shown_status(), "Password is too long. The limit is 1024 UTF-8 bytes.");
    // An address of spaces leaves it disabled.
    type(email, "   ");
    type(password, "secret");
    EXPECT_FALSE(sign_in.isEnabled());

    // A sign-in accepted by the standalone application checks again and closes the panel.
    type(email, "ann@example.com");
    type(password, "secret");
    a.sign_ins.replies = {with(Outcome::done)};
    // The accepted sign-in is followed by a new status request, which takes its reply from this
    // other queue. Left empty, that queue would report the service as unavailable.
    a.script.replies = {with(Outcome::done)};
    click(sign_in);
    ASSERT_TRUE(pump_until([&] { return a.signed_in == 1; }));
    EXPECT_EQ(password.getText(), "");

    a.panel->cancel();
    // This is the flag handed to running requests, through which they learn that they were
    // cancelled.
    EXPECT_TRUE(a.panel->flag()->load());
}

TEST_F(HostedPanels, a_result_after_close_is_dropped) {
    std::atomic<bool> release{false};
    int closed = 0, signed_in = 0;
    // A panel whose first request waits until the panel was closed.
    HostedCheckoutPanel panel(
        nullptr, std::nullopt, [&] { ++closed; }, nullptr, nullptr, false,
        [&](Request const&, Flag const&) {
            while (!release.load()) std::this_thread::yield();
            return with(Outcome::done);
        },
        [&] { ++signed_in; }, nullptr);
    // The callback here only counts, so the panel object stays alive after closing and could still
    // receive the late reply.
    click(button(panel, "hosted-checkout-close"));
    EXPECT_EQ(closed, 1);
    // Released only after the close, so the successful reply is certain to come too late.
    release = true;
    // An empty pool means the request has returned. The settle() after it delivers whatever that
    // request posted; without both steps the zero below could be read too early.
    ASSERT_TRUE(pump_until([] { return HostedCheckoutPanel::pool().getNumJobs() == 0; }));
    settle();
    EXPECT_EQ(signed_in, 0);
}

TEST_F(HostedPanels, the_effect_mode_installs_then_adds_the_installed_effect_once) {
    struct Case {
        char const* name;
        std::string hash;
        bool added;
        char const* status;
    };
    // The hash in the install reply decides the case. With 64 characters the effect is handed to
    // the add callback once; with an empty hash the callback is not called and the panel stays at
    // "Ready to install."
    const Case cases[] = {
        {"a content hash", std::string(64, 'c'), true, "Adding to your pedalboard..."},
        {"no content hash", "", false, "Ready to install."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        Reply installed = with(Outcome::installed);
        installed.downloadedHash = c.hash;
        // The first reply says the effect is owned, the second that it was installed. No click
        // comes between them, because the true passed to the constructor starts the install by
        // itself.
        script.replies = {with(Outcome::done), installed};
        std::vector<std::string> added;
        int installed_calls = 0;
        HostedCheckoutPanel panel(
            nullptr, an_effect(), [] {}, [&] { ++installed_calls; },
            [&](std::string const& hash) {
                added.push_back(hash);
                return true;
            },
            true, script.function(), nullptr, nullptr);
        EXPECT_EQ(panel.getComponentID(), "hosted-checkout");
        ASSERT_TRUE(pump_until([&] { return installed_calls == 1 && !panel.is_busy(); }));
        settle();
        // Stops the test if a request is missing, since both entries are indexed below. The exact
        // number also rules out a repeated install.
        ASSERT_EQ(script.seen.size(), 2u);
        EXPECT_EQ(script.seen[0].action, Action::LookUpEffect);
        EXPECT_TRUE(script.seen[0].preferOwned);
        EXPECT_EQ(script.seen[0].effect, 42u);
        EXPECT_EQ(script.seen[0].guid, an_effect().guid);
        EXPECT_EQ(script.seen[0].version, "1.2.0");
        EXPECT_EQ(script.seen[1].action, Action::InstallEffect);
        EXPECT_EQ(added, c.added ? std::vector<std::string>{c.hash} : std::vector<std::string>{});
        EXPECT_EQ(panel.shown_status(), c.status);
        shot(panel, std::string("hosted-effect-") + (c.added ? "adding" : "installed"));
    }
}

TEST_F(HostedPanels, an_install_that_fails_says_so_and_a_held_effect_waits_for_a_click) {
    Script script;
    script.replies = {with(Outcome::done), with(Outcome::failed)};
    int installs = 0;
    // With false in place of the previous test's true, the panel stops after the look-up and
    // offers the Install button.
    HostedCheckoutPanel panel(nullptr, an_effect(), [] {}, [&] { ++installs; }, nullptr, false, script.function(),
                              nullptr, nullptr);
    // The count rises when a request starts, so the busy state is needed as well to know that its
    // reply was applied.
    ASSERT_TRUE(pump_until([&] { return script.count() == 1 && !panel.is_busy(); }));
    EXPECT_EQ(panel.shown_status(), "You own this effect.");
    auto& install = button(panel, "hosted-checkout-install");
    ASSERT_TRUE(install.isVisible());
    EXPECT_EQ(install.getButtonText(), "Install effect");
    shot(panel, "hosted-effect-owned");
    click(install);
    ASSERT_TRUE(pump_until([&] { return script.count() == 2 && !panel.is_busy(); }));
    EXPECT_EQ(panel.shown_status(), "The effect could not finish installing. Try again.");
    // The installed callback stands for success, so a failed install must not reach it.
    EXPECT_EQ(installs, 0);
}

// ---- My builds ------------------------------------------------------------------------

class MyBuilds : public HostedPanels {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart. Tests within one
        // process share the name, so the folder is emptied first.
        folder = fs::temp_directory_path() / ("orvex-my-builds-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder / "Effects");
        // The library needs a folder that is known only here, which is why the member is optional.
        library = LocalEffectLibrary{folder / "Effects"};
        // The effect the standalone application installed into the shared library.
        const fs::path file = folder / "build.so";
        orvex::library_test::write_file(file, orvex::library_test::arm_shared_object());
        const LibraryEffect plain = library->import_effect(juce::File(file.string()), "Saved Build");
        catalog::Binding binding;
        // Ties the catalog record to the imported file by its hash. The guid and version set below
        // are the ones the scripted install replies name.
        binding.effect_sha256 = plain.id;
        binding.effect.id = 9;
        binding.effect.guid = "22222222-3333-4444-5555-666666666666";
        binding.effect.version = "3";
        binding.effect.name = "Saved Build";
        binding.owned_download = true;
        installed = library->bind_catalog(binding);
    }
    void TearDown() override {
        // Taking an error code keeps a failed clean-up from throwing.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // The dialog refers to the script, so a test declares its Script before the dialog. Nothing is
    // requested until open(), which leaves room to replace the functions first.
    std::unique_ptr<HostedMyBuilds> make(Script& script) {
        auto dialog = std::make_unique<HostedMyBuilds>(
            nullptr, *library, [this] { return account; },
            [this](LibraryEffect const& e) {
                added.push_back(e.id);
                return add_result;
            },
            [] {});
        dialog->clock = [this] { return now; };
        dialog->connect_function = [this](std::function<void(CompanionOpenResult)> done) {
            ++connects;
            if (answer_connect) juce::MessageManager::callAsync([done] { done(CompanionOpenResult::opened); });
            else pending_connect = done;
        };
        dialog->request_function = script.function();
        return dialog;
    }

    static Reply listing() {
        Reply reply = with(Outcome::done);
        hosted_commerce::SavedBuildPage page;
        page.scope = std::string(32, 'e');
        // The order of the rows is the order in the list. The flag separates a draft (false) from
        // a published build (true), and the number is what an install request sends back.
        page.rows = {{7, "Fuzz idea", false}, {3, "Saved Build", true}};
        reply.savedBuilds = page;
        return reply;
    }

    fs::path folder;
    std::optional<LocalEffectLibrary> library;
    LibraryEffect installed;
    std::optional<std::string> account = std::string("7");
    std::vector<std::string> added;
    bool add_result = true;
    double now = 5000.0;
    int connects = 0;
    bool answer_connect = true;
    std::function<void(CompanionOpenResult)> pending_connect;
};

TEST_F(MyBuilds, lists_the_builds_and_adds_a_published_one_after_installing_and_confirming_it) {
    Script script;
    Reply install = with(Outcome::done);
    install.downloadedHash = installed.id;
    install.installedBuild = pedalboard::CatalogIdentity{"22222222-3333-4444-5555-666666666666", "3"};
    // One reply for each step: the list, the install and its confirmation.
    script.replies = {listing(), install, with(Outcome::done)};
    auto dialog = make(script);
    dialog->open();
    ASSERT_TRUE(pump_until([&] { return dialog->held_page().has_value() && !dialog->is_busy(); }));
    EXPECT_EQ(dialog->status_text(), "Choose a build.");
    auto& list = dialog->list_box();
    ASSERT_EQ(list.getNumItems(), 2);
    EXPECT_EQ(list.getItemText(0), juce::String::fromUTF8("Fuzz idea \xc2\xb7 Draft"));
    EXPECT_EQ(list.getItemText(1), "Saved Build");
    // Item ids are the row's position plus one, since 0 means no selection in a JUCE combo box.
    // The second row therefore has id 2, although its build number is 3.
    EXPECT_EQ(list.getItemId(1), 2);
    // The synchronous notification runs the dialog's handler before this call returns, so the
    // status can be checked on the next line.
    list.setSelectedId(1, juce::sendNotificationSync);
    EXPECT_EQ(dialog->status_text(), "Open Veltrix Native to finish this draft.");
    EXPECT_FALSE(dialog->add_button().isEnabled());
    list.setSelectedId(2, juce::sendNotificationSync);
    EXPECT_EQ(dialog->status_text(), "This effect is ready to add.");
    ASSERT_TRUE(dialog->add_button().isEnabled());
    shot(*dialog, "hosted-my-builds-list");
    click(dialog->add_button());
    ASSERT_TRUE(pump_until([&] { return !added.empty(); }));
    ASSERT_EQ(script.seen.size(), 3u);
    EXPECT_EQ(script.seen[0].action, Action::SavedBuilds);
    EXPECT_EQ(script.seen[1].action, Action::SavedBuildInstall);
    // The build's own number from the row, not the list's item id 2.
    EXPECT_EQ(script.seen[1].draft, 3u);
    // The scope received with the page is sent back with the install.
    EXPECT_EQ(script.seen[1].buildScope, std::string(32, 'e'));
    EXPECT_EQ(script.seen[2].action, Action::SavedBuildConfirm);
    // The confirmation carries no build number.
    EXPECT_EQ(script.seen[2].draft, 0u);
    EXPECT_EQ(added, std::vector<std::string>{installed.id});
}

TEST_F(MyBuilds, replies_decide_the_status_and_whether_the_list_stays) {
    struct Case {
        char const* name;
        std::vector<Reply> replies;
        bool add_result;
        char const* status;
        bool page_kept;
    };
    Reply install = with(Outcome::done);
    install.downloadedHash = std::string(64, 'f');  // not in the library
    install.installedBuild = pedalboard::CatalogIdentity{"22222222-3333-4444-5555-666666666666", "3"};
    Reply found = install;
    found.downloadedHash = installed.id;
    // The list stays when the install was confirmed and just the last step failed: the effect is
    // not in the library, or the board refused it. It is dropped when the confirmation fails or
    // the user turns out to be signed out.
    const Case cases[] = {
        {"an effect missing from the library", {listing(), install, with(Outcome::done)}, true,
         "Couldn\xe2\x80\x99t get that effect. Refresh and try again.", true},
        {"a confirmation that fails", {listing(), found, with(Outcome::failed)}, true, "Refresh to see your builds.", false},
        {"a board that changed", {listing(), found, with(Outcome::done)}, false,
         "Couldn\xe2\x80\x99t add to this Pedalboard. The effect is available under Add effect.", true},
        {"signed out meanwhile", {listing(), with(Outcome::sign_in)}, true, "Open Veltrix Native and sign in, then refresh.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.replies = {c.replies.begin(), c.replies.end()};
        add_result = c.add_result;
        auto dialog = make(script);
        dialog->open();
        ASSERT_TRUE(pump_until([&] { return dialog->held_page().has_value() && !dialog->is_busy(); }));
        dialog->list_box().setSelectedId(2, juce::sendNotificationSync);
        click(dialog->add_button());
        // click() has already run the handler, so the dialog is busy by now and its return to idle
        // marks the end of the whole exchange.
        ASSERT_TRUE(pump_until([&] { return !dialog->is_busy(); }));
        EXPECT_EQ(dialog->status_text(), juce::String::fromUTF8(c.status));
        EXPECT_EQ(dialog->held_page().has_value(), c.page_kept);
    }
    // No builds at all.
    Script empty;
    Reply none = with(Outcome::done);
    // A page without rows is still a page: held_page() has a value, and the empty list is what
    // disables the controls.
    none.savedBuilds = hosted_commerce::SavedBuildPage{std::string(32, 'e'), {}};
    empty.replies = {none};
    auto dialog = make(empty);
    dialog->open();
    ASSERT_TRUE(pump_until([&] { return dialog->held_page().has_value(); }));
    EXPECT_EQ(dialog->status_text(), "Your saved FX Builder builds will appear here.");
    EXPECT_FALSE(dialog->list_box().isEnabled());
    EXPECT_FALSE(dialog->add_button().isEnabled());
    shot(*dialog, "hosted-my-builds-empty");
}

TEST_F(MyBuilds, gives_up_after_17_s_connecting_and_35_s_loading_and_drops_the_late_result) {
    Script script;
    answer_connect = false;
    auto dialog = make(script);
    dialog->open();
    EXPECT_EQ(dialog->status_text(), juce::String::fromUTF8("Connecting to your Orvex Audio account\xe2\x80\xa6"));
    // From 5000 to 22000 is exactly 17 s, which still counts as in time. One millisecond more, at
    // 22001, ends the wait.
    now += 17000;
    settle();
    EXPECT_TRUE(dialog->is_busy());  // not later than the deadline yet
    now += 1;
    ASSERT_TRUE(pump_until([&] { return !dialog->is_busy(); }));
    EXPECT_EQ(dialog->status_text(), "Still waiting for Veltrix Native. Refresh to try again.");
    // The launcher's late answer belongs to the abandoned exchange.
    pending_connect(CompanionOpenResult::opened);
    settle();
    // The late answer did not start a list request.
    EXPECT_EQ(script.count(), 0u);

    // Loading: the list request never answers in time.
    std::atomic<bool> release{false};
    dialog->request_function = [&](Request const&, Flag const&) {
        while (!release.load()) std::this_thread::yield();
        return listing();
    };
    answer_connect = true;
    click(dialog->refresh_button());
    // Time may move only after loading has begun. Moved earlier, the same jump would run into the
    // shorter limit for connecting.
    ASSERT_TRUE(pump_until([&] {
        return dialog->status_text() == juce::String::fromUTF8("Loading your builds\xe2\x80\xa6");
    }));
    // Loading began at 22001, so 57002 is one millisecond past its limit of 35 s.
    now += 35001;
    ASSERT_TRUE(pump_until([&] { return !dialog->is_busy(); }));
    EXPECT_EQ(dialog->status_text(), "Still waiting for Veltrix Native. Refresh to try again.");
    release = true;
    // Once the worker is empty the late list has been returned and nothing reads release any more.
    // After settle() the dialog has had its chance to apply that list.
    ASSERT_TRUE(pump_until([] { return HostedMyBuilds::worker().getNumJobs() == 0; }));
    settle();
    EXPECT_FALSE(dialog->held_page().has_value());
}

TEST_F(MyBuilds, an_account_change_clears_the_list) {
    Script script;
    script.replies = {listing()};
    auto dialog = make(script);
    dialog->open();
    ASSERT_TRUE(pump_until([&] { return dialog->held_page().has_value(); }));
    // No click follows: the dialog compares the account by itself while messages are pumped, and
    // drops a list that belongs to the previous one.
    account = std::string("8");
    ASSERT_TRUE(pump_until([&] { return !dialog->held_page().has_value(); }));
    EXPECT_EQ(dialog->status_text(), "Account changed. Refresh to see your builds.");
    EXPECT_EQ(dialog->list_box().getNumItems(), 0);
}

}  // namespace
}  // namespace orvex::plugin
