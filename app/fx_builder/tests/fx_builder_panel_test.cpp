// The FX Builder page against the TLS stand-in with its scripted builder, the message
// loop pumped by the test: the composer's limits, the road from a description to an
// installed effect added to the board, refusals of a full queue, the 401 two-step, stale
// results, the DAW face, the TONE3000 wait and the layout's breakpoints. Screenshots go
// to the build tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/fx_builder/fx_builder_panel.hpp"
#include "app/fx_builder/tests/fx_workflow_fixture.hpp"
#include "app/fx_builder/tests/journal_fixtures.hpp"
#include "app/preset_builder/preset_builder_workflow.hpp"
#include "app/preset_builder/tests/support/preset_service.hpp"
#include "app/shell/desktop_theme.hpp"
#include "app/tone3000/tests/tone3000_cloud.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin::backend::testing {
namespace {

using orvex::plugin::FxBuilderPanel;

void pump_once() {
    if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(2);
}
// Delivers every message already posted (the editor's change notifications are posted).
void settle() {
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
}

class FxPanel : public FxCloudTest {
protected:
    std::unique_ptr<FxBuilderPanel> page(bool standalone = true) {
        auto p = std::make_unique<FxBuilderPanel>(
            standalone, account, library,
            [this](ToneLaunch const& launch, void*, std::function<void(ToneNativeReply)> reply) {
                launches.push_back(launch);
                replies.push_back(std::move(reply));
                return std::function<void()>([this] { ++closed; });
            });
        p->setSize(1100, 720);
        p->setVisible(true);
        p->on_session_rejected = [this] { ++rejected; };
        p->on_add_effect = [this](LibraryEffect const& e) { added.push_back(e); };
        p->board_revision = [this] { return board; };
        p->show_dialog = [this](juce::MessageBoxOptions options, std::function<void(int)> answer) {
            dialogs.push_back(options.getTitle().toStdString());
            answer(1);
        };
        if (standalone) p->account_ready("7");
        return p;
    }
    // Runs the message loop until the condition holds; false once two minutes have passed
    // without it, so that a regression fails its case instead of hanging the suite.
    template <typename Condition>
    [[nodiscard]] static bool until(Condition condition) {
        auto const end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            pump_once();
        }
        return true;
    }
    // Waits, without running the message loop, until another thread has made the condition
    // hold; bounded as `until` is.
    template <typename Condition>
    [[nodiscard]] static bool within(Condition condition) {
        auto const end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            juce::Thread::sleep(2);
        }
        return true;
    }
    static juce::Component& child(juce::Component& page, char const* id) {
        for (auto* c : page.getChildren())
            if (c->getComponentID() == id) return *c;
        throw std::runtime_error(id);
    }
    static juce::Button& button(juce::Component& page, char const* id) { return dynamic_cast<juce::Button&>(child(page, id)); }
    // Runs a button's handler at once, as a click does.
    static void click(juce::Component& page, char const* id) {
        auto& b = button(page, id);
        ASSERT_TRUE(b.isEnabled()) << id;
        b.onClick();
    }
    // Replaces the composer text as typing does, with its change handling.
    static void type(juce::Component& page, juce::String const& text) {
        editor(page).setText(text, true);
        settle();
    }
    static juce::TextEditor& editor(juce::Component& page) {
        return dynamic_cast<juce::TextEditor&>(child(page, "fx-builder-prompt"));
    }
    void save_picture(juce::Component& page, char const* name) {
        page.setLookAndFeel(&look);
        juce::Image const shot = page.createComponentSnapshot(page.getLocalBounds());
        juce::File png = juce::File::getCurrentWorkingDirectory().getChildFile("screenshots").getChildFile(name);
        png.getParentDirectory().createDirectory();
        png.deleteFile();
        juce::FileOutputStream out(png);
        EXPECT_TRUE(juce::PNGImageFormat().writeImageToStream(shot, out));
        page.setLookAndFeel(nullptr);
    }

    juce::ScopedJuceInitialiser_GUI runtime;
    orvex::plugin::DesktopTheme look;
    std::vector<ToneLaunch> launches;
    std::vector<std::function<void(ToneNativeReply)>> replies;
    std::vector<LibraryEffect> added;
    std::vector<std::string> dialogs;
    std::uint64_t board = 1;
    int closed = 0;
    int rejected = 0;
};

TEST_F(FxPanel, the_composer_limits_what_can_be_reviewed_and_built) {
    auto p = page();
    auto& text = editor(*p);
    text.insertTextAtCaret(juce::String::repeatedString("a", 20000));
    EXPECT_EQ(text.getText().length(), 16384);  // the editor's own limit
    juce::String four_k;
    while (four_k.getNumBytesAsUTF8() + 3 <= 4096) four_k << juce::String::fromUTF8("\xe2\x82\xac");
    while (four_k.getNumBytesAsUTF8() < 4096) four_k << "a";
    type(*p, four_k);
    EXPECT_TRUE(button(*p, "fx-builder-generate").isEnabled());
    EXPECT_TRUE(button(*p, "fx-builder-review-prompt").isEnabled());
    EXPECT_EQ(p->status_text(), "");
    type(*p, four_k + "b");
    EXPECT_FALSE(button(*p, "fx-builder-generate").isEnabled());
    EXPECT_FALSE(button(*p, "fx-builder-review-prompt").isEnabled());
    EXPECT_EQ(p->status_text(), "Shorten your description to 4,096 bytes to continue. 4097 bytes entered.");
    type(*p, "   ");
    EXPECT_FALSE(button(*p, "fx-builder-generate").isEnabled());
    EXPECT_EQ(p->status_text(), "");
    // Shift+Return is a line break, like Return.
    type(*p, "warm");
    text.moveCaretToEnd();
    text.keyPressed(juce::KeyPress(juce::KeyPress::returnKey, juce::ModifierKeys::shiftModifier, 0));
    EXPECT_EQ(text.getText(), "warm\n");
}

TEST_F(FxPanel, a_description_becomes_an_installed_effect_on_the_board) {
    cloud->tone_wait = true;
    auto p = page();
    type(*p, "Warm vintage tube overdrive");
    click(*p, "fx-builder-generate");
    ASSERT_TRUE(until([&] { return p->current_tone_wait().has_value(); }));
    EXPECT_EQ(p->status_text(), "Waiting for TONE3000.");
    EXPECT_TRUE(p->continuing());
    EXPECT_TRUE(button(*p, "fx-builder-skip-tone3000").isVisible());
    EXPECT_TRUE(button(*p, "fx-builder-connect-tone3000").isVisible());
    save_picture(*p, "fx-builder-tone3000-wait.png");
    click(*p, "fx-builder-skip-tone3000");
    // Generation, publication and installation follow by themselves.
    ASSERT_TRUE(until([&] { return !p->is_busy() && p->current_view() && p->current_view()->effect; }));
    // The stand-in serves no artwork.
    EXPECT_EQ(p->status_text(), "Binary downloaded. Some artwork is unavailable; raw controls and explicit Add remain available.");
    EXPECT_EQ(cloud->skips, 1);
    EXPECT_EQ(dialogs, std::vector<std::string>{});  // the chain needs no confirmation
    EXPECT_TRUE(button(*p, "fx-builder-add").isVisible());
    EXPECT_FALSE(button(*p, "fx-builder-generate").isVisible());
    save_picture(*p, "fx-builder-installed.png");
    // The board moved meanwhile: nothing is added.
    board = 1;
    p->board_revision = [this] { return board++; };
    click(*p, "fx-builder-add");
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    EXPECT_EQ(p->status_text(), "Your Pedalboard changed. Review it, then choose Add again.");
    EXPECT_TRUE(added.empty());
    p->board_revision = [this] { return board; };
    click(*p, "fx-builder-add");
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].id, p->current_view()->effect->id);
    EXPECT_EQ(cloud->creations, 1);
    EXPECT_EQ(cloud->publications, 1);
    // New effect asks first, then clears the composer.
    click(*p, "fx-builder-new");
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    EXPECT_EQ(dialogs, std::vector<std::string>{"Start a new effect?"});
    EXPECT_FALSE(p->current_view()->record);
    EXPECT_EQ(editor(*p).getText(), "");
}

}  // namespace
}  // namespace orvex::plugin::backend::testing

namespace orvex::plugin {
struct FxBuilderPanelAccess {
    static void set_status(FxBuilderPanel& page, juce::String const& text) { page.set_status(text); }
};
}  // namespace orvex::plugin

namespace orvex::plugin::backend::testing {
namespace {

using orvex::plugin::FxBuilderPanelAccess;

// How many steps of the progress strip the page draws as done (a filled circle), read from
// a picture of the page at the left edge of each step's circle.
int done_steps(FxBuilderPanel& p) {
    auto const strip = p.progress_area();
    if (strip.isEmpty()) return -1;
    juce::Image const shot = p.createComponentSnapshot(p.getLocalBounds());
    int const width = std::min(strip.getWidth(), 760);
    float const x0 = static_cast<float>(strip.getCentreX() - width / 2);
    int done = 0;
    for (int i = 0; i < 4; ++i) {
        int const x = static_cast<int>(x0 + static_cast<float>(width) / 4.0f * static_cast<float>(i)) + 5;
        auto const pixel = shot.getPixelAt(x, strip.getCentreY());
        if (pixel.getBlue() > 200 && pixel.getRed() < 160) {
            EXPECT_EQ(done, i) << "a done step after one that is not";
            ++done;
        }
    }
    return done;
}

TEST_F(FxPanel, the_progress_strip_marks_the_steps_of_the_build_done) {
    auto p = page();
    EXPECT_EQ(done_steps(*p), -1);  // no strip before there is something to show
    auto const review = cloud->review;
    cloud->review = R"({"shouldWarn":true,"complexity":"high","warnings":["Too many stages"],"simplifiedPrompt":"warm drive"})";
    type(*p, "a fuzz, a delay, a reverb and a looper");
    click(*p, "fx-builder-generate");
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    EXPECT_EQ(done_steps(*p), 0);  // under review: describing is the current step
    click(*p, "fx-builder-keep-editing");
    settle();
    cloud->review = review;

    // While the generation waits for TONE3000 the page still shows the view it had: no
    // record, so describing is the current step (drawn active, the page being busy).
    cloud->tone_wait = true;
    type(*p, "Warm vintage tube overdrive");
    click(*p, "fx-builder-generate");
    ASSERT_TRUE(until([&] { return p->current_tone_wait().has_value(); }));
    EXPECT_EQ(done_steps(*p), 0);
    click(*p, "fx-builder-skip-tone3000");
    ASSERT_TRUE(until([&] { return !p->is_busy() && p->current_view() && p->current_view()->effect; }));
    EXPECT_EQ(done_steps(*p), 4);
    save_picture(*p, "fx-builder-strip-done.png");
    cloud->tone_wait = false;

    // Builds that stop at a failing step (New effect ends the one before).
    auto const binary = cloud->binary;
    struct Case {
        char const* name;
        std::function<void()> arrange;
        int done;
    } const cases[] = {
        {"the download is no effect", [&] { cloud->binary = "not an effect"; }, 3},
        {"publication outcome unknown", [&] { cloud->binary = binary; cloud->fail_once = {{"publish", 500}}; }, 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        click(*p, "fx-builder-new");
        ASSERT_TRUE(until([&] { return !p->is_busy(); }));
        ASSERT_FALSE(p->current_view()->record);
        c.arrange();
        type(*p, "Warm vintage tube overdrive");
        click(*p, "fx-builder-generate");
        ASSERT_TRUE(until([&] { return !p->is_busy() && p->current_view() && p->current_view()->record; }));
        EXPECT_EQ(done_steps(*p), c.done) << p->status_text();
    }
}

// A test clock for the progress throttle: each reading waits until the test lets it go,
// so the test sees the page after every progress text that came before.
struct SteppedClock {
    std::mutex mutex;
    std::condition_variable moved;
    int readings = 0;
    int released = 0;
    double now = 1000.0;
    double step = 0.0;

    double read() {  // on the build thread
        std::unique_lock lock(mutex);
        int const mine = ++readings;
        moved.wait(lock, [&] { return released >= mine; });
        double const t = now;
        now += step;
        return t;
    }
    // On the message thread: true when a reading waits (the page has had every text before it).
    bool waiting() {
        std::lock_guard lock(mutex);
        return readings > released;
    }
    void release() {
        std::lock_guard lock(mutex);
        ++released;
        moved.notify_all();
    }
};

// Within one step's job a progress text shows only 250 ms after the last one shown (each
// step's job shows its first text at once). Before each reading lets the build go on, the
// status is set to a mark: a text that replaced it came from the reading before.
TEST_F(FxPanel, progress_texts_show_at_most_every_250_ms) {
    cloud->progress_events.assign(6, R"({"type":"progress","step":"compiling"})");
    auto p = page();
    struct Case {
        char const* name;
        double step_ms;  // how far the clock moves at each progress text
        int progress_shown;  // of the six progress events
    } const cases[] = {
        {"a clock that stands still", 0.0, 0},
        {"249 ms apart", 249.0, 3},  // every second one
        {"250 ms apart", 250.0, 6},
    };
    juce::String const mark = "(mark)";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<SteppedClock>();
        clock->step = c.step_ms;
        p->progress_clock = [clock] { return clock->read(); };
        std::vector<juce::String> shown;
        type(*p, "Warm vintage tube overdrive");
        click(*p, "fx-builder-generate");
        ASSERT_TRUE(until([&] {
            if (clock->waiting()) {
                settle();
                if (clock->readings > 1 && p->status_text() != mark) shown.push_back(p->status_text());
                FxBuilderPanelAccess::set_status(*p, mark);
                clock->release();
            }
            return !p->is_busy() && p->current_view() && p->current_view()->effect;
        }));
        EXPECT_GE(clock->readings, 9);  // the draft, six events, the end of the stream, the publication
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), "Creating your private draft...");  // the first text of a job shows at once
        EXPECT_EQ(std::count(shown.begin(), shown.end(), juce::String(backend::kGenerationProgress)), c.progress_shown);
        click(*p, "fx-builder-new");
        ASSERT_TRUE(until([&] { return !p->is_busy(); }));
        p->progress_clock = nullptr;
    }
}

TEST_F(FxPanel, a_review_with_a_warning_is_shown_before_building) {
    cloud->review = R"({"shouldWarn":true,"complexity":"high","warnings":["Too many stages"],"simplifiedPrompt":"warm drive"})";
    auto p = page();
    type(*p, "a fuzz, a delay, a reverb and a looper");
    click(*p, "fx-builder-generate");
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    EXPECT_EQ(p->status_text(), "Review the suggestions, then choose how to continue.");
    EXPECT_EQ(button(*p, "fx-builder-generate").getButtonText(), "Generate as-is");
    EXPECT_TRUE(child(*p, "fx-builder-keep-editing").isVisible());
    EXPECT_EQ(cloud->creations, 0);
    // The core sound replaces the description and is built without another review.
    click(*p, "fx-builder-use-simplified");
    settle();
    EXPECT_EQ(editor(*p).getText(), "warm drive");
    EXPECT_EQ(button(*p, "fx-builder-generate").getButtonText(), "Generate Effect");
    std::size_t const reviews = server.count("/ai/analyze-prompt");
    click(*p, "fx-builder-generate");
    ASSERT_TRUE(until([&] { return !p->is_busy() && p->current_view() && p->current_view()->effect; }));
    EXPECT_EQ(server.count("/ai/analyze-prompt"), reviews);
}

TEST_F(FxPanel, a_full_build_queue_refuses_without_touching_the_page) {
    auto p = page();
    // Eight jobs hold the build lane (one running, seven waiting) until released. The lane is
    // the process's: the jobs hold the gate, since they may end after this test.
    auto const gate = std::make_shared<juce::WaitableEvent>(true);
    struct Open {
        std::shared_ptr<juce::WaitableEvent> gate;
        ~Open() { gate->signal(); }
    } const open{gate};
    for (int i = 0; i < 8; ++i) p->queue(FxBuilderPanel::Queue::build).addJob([gate] { gate->wait(); });
    auto const generation = p->page_generation();
    click(*p, "fx-builder-check-draft");
    EXPECT_EQ(p->status_text(), "Builder is still finishing previous requests. Try again shortly.");
    EXPECT_FALSE(p->is_busy());
    EXPECT_EQ(p->page_generation(), generation);
}

TEST_F(FxPanel, a_401_is_reported_only_while_the_account_stays_signed_out) {
    auto p = page();
    type(*p, "warm drive");
    cloud->fail_once["review"] = 401;
    click(*p, "fx-builder-review-prompt");
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(p->status_text(), "Sign in through My account, then try again.");
    // A sign-in between the job's rejection and its result: the account page is not told.
    ASSERT_TRUE(account->sign_in("player@example.com", "pw", true, nullptr, true).signed_in);
    cloud->fail_once["review"] = 401;
    click(*p, "fx-builder-review-prompt");
    // The job drops its session; its result waits on the message queue meanwhile.
    ASSERT_TRUE(within([&] { return !account->view().signed_in; }));
    ASSERT_TRUE(account->sign_in("player@example.com", "pw", true, nullptr, true).signed_in);
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(p->status_text(), "Couldn't show the review. Choose Review prompt to try again.");
}

// A sign-in (from the companion link, say) waits for the cloud on a worker thread while the
// user types and a job's result comes back: the page reads the account without waiting.
TEST_F(FxPanel, the_page_never_waits_for_a_sign_in_on_the_network) {
    auto p = page();
    click(*p, "fx-builder-saved-builds");
    // The listing has ended (its last step after the drafts' request included) and its
    // result waits on the message queue, which nothing runs until the sign-in below.
    ASSERT_TRUE(within([&] { return p->queue(FxBuilderPanel::Queue::saved).getNumJobs() == 0; }));
    ASSERT_GT(server.count("/effects/drafts"), 0u);

    server.rearm();
    hold_sign_in = true;
    std::thread signing_in([&] { account->sign_in("player@example.com", "pw", true, nullptr, true); });
    ASSERT_TRUE(within([&] { return server.count("/Users/auth/email") >= 2; }));
    // Should the page wait for the held sign-in after all, this lets it go on after a long
    // while, and the check below reports it.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> fired{false};
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) return;
        fired = true;
        server.release();
    });
    // The saved builds' result meets an account whose login the sign-in has dropped.
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    EXPECT_EQ(p->status_text(), "");
    p->suspend_account();
    type(*p, "warm drive");
    EXPECT_EQ(p->status_text(), "Sign in through My account to review or build an effect.");
    EXPECT_FALSE(button(*p, "fx-builder-generate").isEnabled());
    EXPECT_FALSE(fired) << "the page waited for the sign-in";
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    hold_sign_in = false;
    server.release();
    signing_in.join();
    p->account_ready("7");
    type(*p, "warm drive");
    EXPECT_EQ(p->status_text(), "");
    EXPECT_TRUE(button(*p, "fx-builder-generate").isEnabled());
}

// The listing fails after a new sign-in moved the account on: the page reports the failed
// listing (the account's own change reaches the page through the editor) rather than
// wiping itself.
TEST_F(FxPanel, a_listing_that_fails_after_the_account_moved_on_reports_the_failure) {
    auto p = page();
    std::atomic<bool> asked{false};
    server.rearm();
    server.on("/effects/drafts", [&](httplib::Request const&, httplib::Response& r) {
        asked = true;
        server.hold();
        r.status = 500;
        r.set_content("{}", "application/json");
    });
    auto const before = account->current_scope();
    ASSERT_TRUE(before.has_value());
    click(*p, "fx-builder-saved-builds");
    ASSERT_TRUE(within([&] { return asked.load(); }));
    ASSERT_TRUE(account->sign_in("player@example.com", "pw", true, nullptr, true).signed_in);
    auto const after = account->current_scope();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->epoch, before->epoch);
    server.release();
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    EXPECT_EQ(p->status_text(), juce::String::fromUTF8("Couldn\xe2\x80\x99t load your builds. Try again."));
}

TEST_F(FxPanel, a_401_of_a_build_step_tells_the_account_page) {
    auto p = page();
    // A build whose creation outcome is unknown: Resume draft lists the drafts.
    BuildView const shown = workflow->inspect(nullptr, nullptr);
    BuildJournal const journal(workflow->builder_folder(), shown.account);
    BuildRecord record;
    record.operation = uuid(5);
    record.name = "New desktop effect";
    journal.write(record);
    cloud->fail_once["list"] = 401;
    click(*p, "fx-builder-check-draft");
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(p->status_text(), "Sign in again to resume your draft.");
    EXPECT_TRUE(p->resume_needed());
    EXPECT_FALSE(account->view().signed_in);
}

TEST_F(FxPanel, a_result_of_a_stopped_job_is_dropped) {
    auto p = page();
    type(*p, "warm drive");
    cloud->review = R"({"complexity":"first"})";
    cloud->hold_review = true;
    click(*p, "fx-builder-review-prompt");
    ASSERT_TRUE(within([&] { return server.count("/ai/analyze-prompt") > 0; }));
    click(*p, "fx-builder-cancel");
    EXPECT_EQ(p->status_text(), "Waiting stopped. You can try again.");
    EXPECT_FALSE(p->is_busy());
    cloud->review = R"({"complexity":"second"})";
    server.release();
    click(*p, "fx-builder-review-prompt");
    // The first job's answer reaches the message thread first; it must not end the second.
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    ASSERT_TRUE(p->current_review());
    EXPECT_EQ(p->current_review()->complexity, "second");
    EXPECT_EQ(p->status_text(), "Review complete.");
}

// Closing the page (as quitting does) while its build is on the wire: the page goes at once
// and the job, seeing its cancel flag, stops its transfer and ends on its own.
TEST_F(FxPanel, closing_the_page_stops_its_running_job_without_waiting_for_it) {
    auto p = page();
    std::weak_ptr<backend::FxBuildWorkflow> const used = p->build_workflow();
    ASSERT_FALSE(used.expired());
    cloud->hold_review = true;  // the build's first step, the prompt review, stalls on the wire
    type(*p, "warm drive");
    click(*p, "fx-builder-generate");
    ASSERT_TRUE(p->is_busy());
    ASSERT_TRUE(within([&] { return server.count("/ai/analyze-prompt") == 1; }));
    p.reset();
    EXPECT_TRUE(within([&] { return used.expired(); })) << "the closed page's job did not end on its own";
    server.release();
    settle();
}

// Closing the page while its build waits behind a job that takes its time on the shared
// build lane (one that no cancel flag of the page reaches): the page goes at once, and its
// build, once it runs, sees its cancel flag and delivers nothing.
TEST_F(FxPanel, closing_the_page_never_waits_for_a_job_on_its_lane) {
    auto p = page();
    std::weak_ptr<backend::FxBuildWorkflow> const used = p->build_workflow();
    auto const ahead = std::make_shared<juce::WaitableEvent>();  // held by the job, which may outlive the test
    FxBuilderPanel::queue(FxBuilderPanel::Queue::build).addJob([ahead] { ahead->wait(-1); });
    type(*p, "warm drive");
    click(*p, "fx-builder-generate");
    ASSERT_TRUE(p->is_busy());
    // Should closing wait for the lane after all, this lets it go on after a long while, and
    // the check below reports it.
    std::atomic<bool> fired{false};
    juce::WaitableEvent closed;
    std::thread watchdog([&] {
        if (closed.wait(30000)) return;
        fired = true;
        ahead->signal();
    });
    p.reset();
    closed.signal();
    watchdog.join();
    EXPECT_FALSE(fired) << "closing the page waited for its lane";
    EXPECT_FALSE(used.expired()) << "the build was dropped instead of left to end on its own";
    ahead->signal();
    ASSERT_TRUE(until([] { return FxBuilderPanel::queue(FxBuilderPanel::Queue::build).getNumJobs() == 0; }));
    settle();
    EXPECT_TRUE(used.expired());
}

TEST_F(FxPanel, in_a_daw_every_account_action_is_off) {
    auto p = page(false);
    type(*p, "warm drive");
    for (char const* id : {"fx-builder-account", "fx-builder-review-prompt", "fx-builder-generate", "fx-builder-check-draft"})
        EXPECT_FALSE(button(*p, id).isEnabled()) << id;
    EXPECT_FALSE(child(*p, "fx-builder-saved-builds").isVisible());
    EXPECT_EQ(dynamic_cast<juce::Label&>(child(*p, "fx-builder-privacy")).getText(),
              "Create and download effects in the standalone app.\nThis DAW editor stays offline, without customer "
              "credentials.");
    EXPECT_EQ(p->status_text(), "Sign in through My account to review or build an effect.");
    EXPECT_EQ(p->shared_account(), nullptr);
    save_picture(*p, "fx-builder-daw.png");
}

TEST_F(FxPanel, skipping_the_tone3000_wait_by_its_answer) {
    cloud->tone_wait = true;
    auto p = page();
    type(*p, "amp with a real capture");
    click(*p, "fx-builder-generate");
    ASSERT_TRUE(until([&] { return p->current_tone_wait().has_value(); }));
    // The server cannot link TONE3000 here: the sign-in does not complete and the wait stays.
    click(*p, "fx-builder-connect-tone3000");
    ASSERT_TRUE(until([&] { return button(*p, "fx-builder-connect-tone3000").isEnabled(); }));
    EXPECT_EQ(p->status_text(), juce::String::fromUTF8("TONE3000 sign-in didn\xe2\x80\x99t complete. Try again or let the build continue."));
    cloud->fail_once["skip"] = 500;
    click(*p, "fx-builder-skip-tone3000");
    ASSERT_TRUE(until([&] { return button(*p, "fx-builder-skip-tone3000").isEnabled(); }));
    EXPECT_EQ(p->status_text(), juce::String::fromUTF8("Couldn\xe2\x80\x99t confirm Skip. Try again or wait for the build to continue."));
    cloud->fail_once["skip"] = 404;
    click(*p, "fx-builder-skip-tone3000");
    ASSERT_TRUE(until([&] { return !p->current_tone_wait(); }));
    EXPECT_EQ(p->status_text(), juce::String::fromUTF8("The TONE3000 choice has expired. Waiting for your build\xe2\x80\xa6"));
    EXPECT_EQ(cloud->skips, 0);
    p->cancel();  // the stream still waits for a skip: stop it
    p->update();
}

TEST_F(FxPanel, a_handed_over_description_is_confirmed_once) {
    auto p = page();
    std::vector<std::function<void(int)>> answers;
    p->show_dialog = [&](juce::MessageBoxOptions options, std::function<void(int)> answer) {
        dialogs.push_back(options.getMessage().toStdString());
        answers.push_back(std::move(answer));
    };
    PresetFxHandoffOffer offer{{uuid(1), uuid(2), 3, 1}, "Build a gated fuzz", account->session_snapshot(nullptr).epoch};
    PresetFxHandoffOffer empty = offer;
    empty.prompt = "  ";
    p->offer_prompt(empty);
    EXPECT_EQ(p->status_text(), "This description needs between 1 and 4096 UTF-8 bytes.");
    p->offer_prompt(offer);
    EXPECT_TRUE(p->is_busy());
    p->offer_prompt(offer);
    EXPECT_EQ(p->status_text(), "Finish or stop waiting for the current FX Builder request, then reopen this description.");
    ASSERT_TRUE(until([&] { return !answers.empty(); }));
    EXPECT_EQ(dialogs, std::vector<std::string>{"Build the effect described in Preset Builder? You can review any prompt "
                                                "warning before continuing."});
    answers[0](1);
    answers[0](1);  // a presenter that answers twice starts one claim
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    EXPECT_EQ(server.count("/api/preset-builder/conversations/" + uuid(1) + "/fx-handoff"), 1u);
    // No preset builder here: the claim is refused and no build is left behind.
    EXPECT_EQ(p->status_text(), "Couldn't open this draft. Return to Preset Builder and reopen the chat to try again.");
    EXPECT_FALSE(workflow->inspect(nullptr, nullptr).record);
    // With a build on the account the page shows it instead of asking.
    type(*p, "warm drive");
    click(*p, "fx-builder-generate");
    ASSERT_TRUE(until([&] { return !p->is_busy() && p->current_view() && p->current_view()->effect; }));
    p->offer_prompt(offer);
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    EXPECT_EQ(p->status_text(), "You already have a saved FX draft. Follow its next step before reopening this description.");
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(FxPanel, a_claimed_handoff_with_an_automatic_start_builds_by_itself) {
    preset_builder::testing::PresetService service(server);
    PresetBuilderWorkflow presets(account, library);
    using preset_builder::testing::uid;
    presets.generate(presets.refresh(nullptr, "", nullptr), "Warm crunch", true, nullptr, uid(1, 'f'));
    service.complete(uid(1, 'f'), 3);
    std::string const conversation = presets.poll(nullptr).conversation->id;
    service.offer_handoff(conversation, 1, "Build a gated fuzz");
    FxBuilderCloud::Draft made;
    made.id = 41;
    cloud->add_draft(made);
    CustomerSession const session = account->session_snapshot(nullptr);
    PresetFxHandoffOffer const offer{{conversation, uid(1, '6'), presets.client().get(session, conversation, nullptr).revision, 1},
                                     "Build a gated fuzz", session.epoch};
    auto p = page();
    int reloads = 0;
    p->on_preset_handoff_claimed = [&] { ++reloads; };
    p->offer_prompt(offer);
    ASSERT_TRUE(until([&] { return !p->is_busy() && p->current_view() && p->current_view()->effect; }));
    EXPECT_EQ(dialogs, std::vector<std::string>{"Build this effect?"});
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(editor(*p).getText(), "Build a gated fuzz");
    EXPECT_EQ(p->current_view()->record->draft_id, 41u);
    EXPECT_EQ(cloud->creations, 0);  // the claimed draft was built, no new one
    EXPECT_EQ(cloud->publications, 1);
}

// TONE3000's side for a sign-in: the select address and the code exchange.
void serve_tone3000(CloudServer& server) {
    server.on("/tone3000/select-url", [](httplib::Request const& q, httplib::Response& r) {
        std::string const url = tone3000_authorize_base() + "?client_id=orvex-desktop&redirect_uri=" +
                                tone3000_test::percent(q.get_param_value("redirectUri")) +
                                "&response_type=code&code_challenge=" + q.get_param_value("codeChallenge") +
                                "&code_challenge_method=S256&state=" + q.get_param_value("state");
        r.set_content(R"({"data":{"selectUrl":")" + url + R"("},"count":1})", "application/json");
    });
    server.on("/tone3000/oauth/exchange", [](httplib::Request const&, httplib::Response& r) {
        r.set_content(R"({"data":{"isLinked":true},"count":1})", "application/json");
    });
    server.on("/tone3000/status", [](httplib::Request const&, httplib::Response& r) {
        r.set_content(R"({"data":{"isLinked":true},"count":1,"status":0})", "application/json");
    });
}

TEST_F(FxPanel, connecting_tone3000_uses_the_first_answer_of_the_window_only) {
    serve_tone3000(server);
    cloud->tone_wait = true;
    auto p = page();
    type(*p, "amp with a real capture");
    click(*p, "fx-builder-generate");
    ASSERT_TRUE(until([&] { return p->current_tone_wait().has_value(); }));
    click(*p, "fx-builder-connect-tone3000");
    EXPECT_FALSE(button(*p, "fx-builder-connect-tone3000").isEnabled());
    ASSERT_TRUE(until([&] { return launches.size() == 1; }));
    EXPECT_TRUE(launches[0].request.auth_only);
    // The window answers twice, the second time late and from another thread.
    replies[0](ToneNativeReply{ToneNativeReply::callback, tone3000_test::tone3000_returns(launches[0], "code", "")});
    std::thread([&] { replies[0](ToneNativeReply{ToneNativeReply::cancelled, {}}); }).join();
    ASSERT_TRUE(until([&] { return p->status_text().startsWith("TONE3000 is connected") || p->status_text().startsWith("Couldn"); }));
    EXPECT_EQ(server.count("/tone3000/oauth/exchange"), 1u);
    EXPECT_EQ(p->status_text(), juce::String::fromUTF8("TONE3000 is connected. Waiting for your build to continue\xe2\x80\xa6"));
    EXPECT_FALSE(button(*p, "fx-builder-connect-tone3000").isEnabled());  // until the stream moves on
    EXPECT_FALSE(button(*p, "fx-builder-skip-tone3000").isEnabled());
    EXPECT_EQ(closed, 0);  // the window closed itself
    p->cancel();
    p->update();
}

TEST_F(FxPanel, the_end_of_the_wait_closes_an_open_tone3000_window) {
    serve_tone3000(server);
    cloud->tone_wait = true;
    auto p = page();
    type(*p, "amp with a real capture");
    click(*p, "fx-builder-generate");
    ASSERT_TRUE(until([&] { return p->current_tone_wait().has_value(); }));
    click(*p, "fx-builder-connect-tone3000");
    ASSERT_TRUE(until([&] { return launches.size() == 1; }));
    {
        // The server goes on by itself.
        std::lock_guard lock(cloud->mutex);
        ++cloud->skips;
        cloud->changed.notify_all();
    }
    ASSERT_TRUE(until([&] { return !p->current_tone_wait(); }));
    EXPECT_EQ(closed, 1);
    // A late answer of the closed window changes nothing.
    std::thread([&] {
        replies[0](ToneNativeReply{ToneNativeReply::callback, tone3000_test::tone3000_returns(launches[0], "code", "")});
    }).join();
    ASSERT_TRUE(until([&] { return !p->is_busy() && p->current_view() && p->current_view()->effect; }));
    EXPECT_EQ(server.count("/tone3000/oauth/exchange"), 0u);
}

TEST_F(FxPanel, the_layout_changes_at_its_breakpoints) {
    auto p = page();
    type(*p, "warm drive");
    cloud->review = R"({"complexity":"low"})";
    click(*p, "fx-builder-review-prompt");
    ASSERT_TRUE(until([&] { return !p->is_busy(); }));
    ASSERT_TRUE(p->details_shown());
    p->setSize(1100, 544);
    EXPECT_TRUE(p->progress_area().isEmpty());
    p->setSize(1100, 545);
    EXPECT_EQ(p->progress_area().getHeight(), 44);
    // The composer column is 60 % of the width less the gap: 676 pixels needs about 1,180.
    auto rows = [&] { return child(*p, "fx-builder-vibe-0").getY() != child(*p, "fx-builder-vibe-2").getY(); };
    p->setSize(1180, 720);
    EXPECT_FALSE(rows());
    p->setSize(1160, 720);
    EXPECT_TRUE(rows());
    save_picture(*p, "fx-builder-review.png");
    p->invalidate_account();
    EXPECT_FALSE(p->details_shown());
    p->setSize(700, 720);  // one column of at most 880: under 676 pixels two rows again
    EXPECT_TRUE(rows());
    p->setSize(800, 720);
    EXPECT_FALSE(rows());
    save_picture(*p, "fx-builder-empty.png");
}

}  // namespace
}  // namespace orvex::plugin::backend::testing
