// The Preset Builder page against the scripted service: sending, the progress checks,
// stopping, the proposal cards and their actions, the confirmations, the TONE3000 row, the
// lanes' limits and the results that arrive too late.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/preset_builder/tests/support/panel_fixture.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

using namespace plugin::backend;

// Adds nothing to PanelTest; it gives these tests a suite name of their own.
class PresetPanel : public PanelTest {};

TEST_F(PresetPanel, a_plugin_page_stays_offline_and_sends_nothing) {
    auto& p = make(false);
    EXPECT_EQ(shown(), "Open Preset Builder in the Orvex Audio companion app. This DAW plugin stays offline.");
    // Without a workflow there is nothing that could carry a request, which is why opening and
    // refreshing below leave the server's count at 0.
    EXPECT_EQ(p.workflow, nullptr);
    p.opened();
    p.request(PresetBuilderPanel::refresh);
    // Waiting first gives a wrongly started job time to reach the server; a count taken at once
    // could be 0 too early.
    settle();
    EXPECT_EQ(server.count(kPrefix), 0u);
    EXPECT_FALSE(p.composer.isEnabled());
    EXPECT_FALSE(button("preset-builder-refresh").isEnabled());
    EXPECT_FALSE(p.busy);
}

TEST_F(PresetPanel, send_polls_until_three_proposals_show_as_cards) {
    auto& p = make();
    EXPECT_EQ(p.getComponentID(), "preset-builder-panel");
    EXPECT_EQ(shown(), "Nothing is generated or applied until you ask.");
    p.opened();
    // Set within opened() itself, before any answer: the checks up to the wait see the page while
    // it loads.
    EXPECT_EQ(shown(), "Loading your chats...");
    EXPECT_FALSE(button("preset-builder-refresh").isEnabled());
    ASSERT_TRUE(pump_until([&] { return p.view && !p.busy; }));
    EXPECT_TRUE(p.new_chat);
    EXPECT_TRUE(p.starters[0].isVisible());  // an empty chat offers its starters
    EXPECT_FALSE(button("preset-builder-create").isEnabled());  // nothing typed yet

    type("Warm crunch with a cabinet");
    EXPECT_TRUE(button("preset-builder-create").isEnabled());
    click("preset-builder-create");
    // Both conditions are needed: `busy` ends with the first answer, while `pending` stays until
    // the service has finished the request.
    ASSERT_TRUE(pump_until([&] { return !p.busy && p.view->pending; }));
    EXPECT_EQ(p.view->pending->kind, "create");
    EXPECT_TRUE(p.check_button.isVisible());
    EXPECT_TRUE(p.stop_button.isVisible());
    EXPECT_FALSE(p.composer.isEnabled());
    EXPECT_TRUE(p.chat.transcript_text(true).endsWith(juce::String::fromUTF8("Thinking about your tone\xe2\x80\xa6")));
    // The thinking line is shown on screen but kept out of the text meant for copying.
    EXPECT_FALSE(p.chat.transcript_text(false).contains("Thinking"));
    EXPECT_TRUE(p.isTimerRunning());  // the progress check is armed

    // Taken before the service completes the request. A higher count later proves that the timer
    // asked again by itself, as the test presses nothing in between.
    auto const polls = server.count(std::string(kPrefix) + "/requests/");
    service->complete(p.view->pending->request_id, 3);
    // Also waits for the check that brought the answer to end, so that the buttons below are in
    // their final state.
    ASSERT_TRUE(pump_until([&] { return !p.view->pending && !p.progress_check; }));
    EXPECT_GT(server.count(std::string(kPrefix) + "/requests/"), polls);
    EXPECT_EQ(shown(), "Your proposals are ready to review. Select one to try or save.");
    EXPECT_TRUE(p.composer.getText().isEmpty());  // the answered draft leaves the composer
    EXPECT_FALSE(p.new_chat);
    for (int i = 1; i <= 3; ++i) {
        auto const n = juce::String(i);
        SCOPED_TRACE(i);
        EXPECT_TRUE(child(p, "preset-builder-option-" + n).isVisible());
        EXPECT_TRUE(button("preset-builder-card-try-" + n).isEnabled());
        EXPECT_TRUE(button("preset-builder-card-save-" + n).isEnabled());
        EXPECT_EQ(button("preset-builder-card-feedback-" + n).getButtonText(), "Not for me");
        // The component names count from 1, the `cards` array from 0.
        EXPECT_EQ(p.cards[static_cast<std::size_t>(i - 1)].pedals.size(), 2u);
    }
    EXPECT_TRUE(p.refine_button.isVisible());
    EXPECT_TRUE(p.chat_actions_button.isVisible());
    EXPECT_EQ(p.history.getNumSelectedRows(), 1);
    // New proposals arrive with none selected, although their chat is selected in the history.
    EXPECT_EQ(p.proposal_details.getText(), "Select a proposal to see its details.");
}

TEST_F(PresetPanel, card_actions_select_rate_keep_and_hand_a_selection_over) {
    auto& p = make();
    open_page();
    send_and_complete("Warm crunch");
    click("preset-builder-option-2");
    ASSERT_TRUE(idle());
    ASSERT_NE(p.selected(), nullptr);
    // Option 2 is cards[1].
    EXPECT_TRUE(p.cards[1].getToggleState());
    EXPECT_TRUE(p.keep_button.isVisible());
    EXPECT_TRUE(p.proposal_details.getText().contains("Because"));

    click("preset-builder-card-feedback-1");
    // The status changes within the click; the button's text follows only after the service has
    // answered.
    EXPECT_EQ(shown(), "Updating feedback...");
    ASSERT_TRUE(idle());
    EXPECT_EQ(button("preset-builder-card-feedback-1").getButtonText(), "Undo feedback");

    click("preset-builder-keep");
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), "Proposal kept. Open Kept plans to find it. Use Save on a card to create a playable preset.");
    EXPECT_TRUE(p.kept_plans_button.isVisible());
    juce::File opened;
    // Stands in for opening the folder on the desktop: it records the path and reports success, so
    // the test starts no file manager.
    p.open_file = [&](juce::File const& f) {
        opened = f;
        return true;
    };
    click("preset-builder-kept-plans");
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), "Kept plans opened. Playable boards are in My Presets.");
    EXPECT_TRUE(opened.isDirectory());

    click("preset-builder-card-try-2");
    EXPECT_EQ(shown(), "Getting your Pedalboard ready...");
    ASSERT_TRUE(idle());
    ASSERT_EQ(tried.size(), 1u);
    // Trying by a card's button hands over that card's proposal: number 2 is options[1].
    EXPECT_EQ(tried[0].candidate.id, p.proposal_reply()->options[1].id);
    EXPECT_TRUE(p.reviewing(tried[0]));
    // Any later request ends that review.
    click("preset-builder-card-save-1");
    // Saving card 1 is a later request, so the review moves from the tried selection to the saved
    // one.
    ASSERT_TRUE(idle());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_FALSE(p.reviewing(tried[0]));
    EXPECT_TRUE(p.reviewing(saved[0]));
}

TEST_F(PresetPanel, stop_waiting_drops_the_late_answer_and_blocks_sending_until_refreshed) {
    auto& p = make();
    open_page();
    // Holds the answer to the POST until server.release(), which keeps the page busy for as long
    // as the test needs.
    service->script("/conversations", {0, "", false, true, "POST"});
    type("Warm crunch");
    // Forgets the requests of opening the page, so the wait below can be met only by a POST of
    // this click.
    server.clear_received();
    click("preset-builder-create");
    ASSERT_TRUE(p.busy);
    EXPECT_TRUE(p.stop_waiting_button.isVisible());
    // The request is saved and on its way when the user stops waiting.
    ASSERT_TRUE(pump_until([&] {
        auto const sent = server.received();
        return std::any_of(sent.begin(), sent.end(), [](auto const& r) { return r.method == "POST"; });
    }));
    // Results are matched against the serial, and stopping raises it by one. The answer still on
    // its way then belongs to an older serial and is dropped.
    auto const before = p.serial;
    click("preset-builder-stop-waiting");
    EXPECT_EQ(p.serial, before + 1);
    EXPECT_EQ(shown(), "Stopped waiting. Refresh chats to recover any saved request.");
    // Sending stays blocked because the service may already hold the request; another one now
    // could generate twice. A refresh finds out and lifts the block.
    EXPECT_TRUE(p.needs_refresh);
    EXPECT_FALSE(p.create_button.isEnabled());
    server.release();
    // The held answer has to be processed before the checks, or they would pass just because it
    // hadn't arrived yet.
    drain();
    EXPECT_FALSE(p.view->pending.has_value());  // the late answer changed nothing
    EXPECT_EQ(shown(), "Stopped waiting. Refresh chats to recover any saved request.");
    click("preset-builder-refresh");
    ASSERT_TRUE(idle());
    EXPECT_FALSE(p.needs_refresh);
    EXPECT_TRUE(p.view->pending.has_value());  // the saved request came back
    EXPECT_EQ(p.retry_button.getButtonText(), "Retry saved request");
}

TEST_F(PresetPanel, confirmations_name_the_saved_request_and_act_once) {
    auto& p = make();
    open_page();
    type("Warm crunch");
    click("preset-builder-create");
    ASSERT_TRUE(pump_until([&] { return !p.busy && p.view->pending; }));

    click("preset-builder-stop-request");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].options.getTitle(), "Stop this request?");
    EXPECT_EQ(messages[0].options.getButtonText(0), "Stop request");
    EXPECT_TRUE(p.confirming);
    // The progress timer rests while the question is open, so the request it asks about isn't
    // polled meanwhile.
    EXPECT_FALSE(p.isTimerRunning());
    p.request(PresetBuilderPanel::check_progress);  // nothing is admitted while it is open
    EXPECT_FALSE(p.busy);
    // Answer 1 is the confirming button; 2, used further down, is the one that declines.
    messages[0].answer(1);
    messages[0].answer(1);  // a second report confirms nothing more
    ASSERT_TRUE(idle());
    EXPECT_EQ(server.count(std::string(kPrefix) + "/requests/" + p.view->pending->request_id + "/stop"), 1u);
    EXPECT_TRUE(p.view->stop_requested);
    EXPECT_FALSE(p.stop_button.isVisible());
    // Once a stop is on its way, neither a second stop nor a retry is offered; checking for the
    // outcome still is.
    EXPECT_FALSE(p.retry_button.isVisible());
    EXPECT_TRUE(p.check_button.isVisible());

    // The retry dialog of a saved chat action and of a saved selection.
    struct Case {
        char const* kind;
        char const* title;
        char const* confirm;
    } const cases[] = {
        {"delete", "Retry this chat action?", "Retry chat action"},
        {"selection", "Retry the saved selection?", "Retry selection"},
        {"create", "Retry the saved request?", "Retry saved request"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.kind);
        // Written straight into the view, as only the texts of the dialog depend on it here.
        // update() then brings the page in line before the dialog is opened.
        p.view->pending->kind = c.kind;
        p.view->stop_requested = false;
        p.update();
        messages.clear();
        p.confirm(PresetBuilderPanel::retry);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].options.getTitle(), c.title);
        EXPECT_EQ(messages[0].options.getButtonText(0), c.confirm);
        // Declining has to clear `confirming`, otherwise the next round couldn't open its dialog.
        messages[0].answer(2);
        EXPECT_FALSE(p.confirming);
    }
    // A dialog answered after the composer changed does nothing.
    p.view->pending->kind = "create";
    messages.clear();
    p.confirm(PresetBuilderPanel::retry);
    // Set without a notification, so the dialog can't count on a change message: the difference
    // has to be noticed when it is answered.
    p.composer.setText("edited", false);
    auto const serial = p.serial;
    messages[0].answer(1);
    // An admitted request would have raised the serial.
    EXPECT_EQ(p.serial, serial);
}

TEST_F(PresetPanel, a_stop_confirmed_after_the_chat_changed_goes_only_to_a_request_still_pending) {
    auto& p = make();
    open_page();
    type("Warm crunch");
    click("preset-builder-create");
    ASSERT_TRUE(pump_until([&] { return !p.busy && p.view->pending && p.view->conversation; }));
    auto const chat = p.view->conversation->id;
    // A progress check is under way when Stop is chosen; while the dialog is open it brings
    // a newer revision of the chat (`then` changes the service's chat meanwhile).
    auto const stop_across_a_check = [&](std::string const& request_id, std::function<void()> const& then) {
        // No check of the progress timer's (every 750 ms) is under way or starts before the
        // test's own, which the script holds.
        ASSERT_TRUE(pump_until([&] { return !p.progress_check && !p.busy; }));
        // Stopped after the running check has ended, so the one poll from here on is the test's
        // own.
        p.stopTimer();
        auto const before = p.view->fingerprint;
        // Holds the answer to the poll, which keeps the check open while the dialog appears.
        service->script("/requests/" + request_id, {0, "", false, true, "GET"});
        p.request(PresetBuilderPanel::poll);
        ASSERT_TRUE(p.progress_check);
        messages.clear();
        click("preset-builder-stop-request");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].options.getTitle(), "Stop this request?");
        // Runs while the answer is held and the dialog is open, so the chat changes between the
        // question and its confirmation.
        then();
        server.release();
        ASSERT_TRUE(pump_until([&] { return !p.progress_check && !p.busy; }));
        // Makes sure that the view really changed under the dialog. With an equal fingerprint the
        // confirmation below would prove nothing.
        EXPECT_NE(p.view->fingerprint, before);
        messages[0].answer(1);
        ASSERT_TRUE(idle());
    };

    // A copy, since `pending` is replaced or cleared during the checks that follow.
    auto const first = p.view->pending->request_id;
    stop_across_a_check(first, [&] {
        auto c = service->conversation(chat);
        at(c, "title") = "Warm crunch, renamed";
        // Title and revision change together, as in a real rename, while the request itself stays
        // pending.
        at(c, "revision") = at(c, "revision").asNumber() + 1;
        service->set_conversation(chat, c);
    });
    // The same request, still pending: stopped.
    EXPECT_EQ(server.count(std::string(kPrefix) + "/requests/" + first + "/stop"), 1u);
    EXPECT_TRUE(p.view->stop_requested);

    // A request that finished while the dialog was open is not stopped.
    service->complete(first, 3);
    // The first request has to be finished and gone before Refine can start a second one.
    p.request(PresetBuilderPanel::check_progress);
    ASSERT_TRUE(pump_until([&] { return !p.busy && p.view && !p.view->pending; }));
    type("Brighter");
    click("preset-builder-refine");
    ASSERT_TRUE(pump_until([&] { return !p.busy && p.view->pending; }));
    auto const second = p.view->pending->request_id;
    stop_across_a_check(second, [&] { service->complete(second, 3); });
    EXPECT_FALSE(p.view->pending.has_value());
    // The confirmation is bound to the request it was asked for. That one has finished, so no stop
    // is sent even though the user confirmed.
    EXPECT_EQ(server.count(std::string(kPrefix) + "/requests/" + second + "/stop"), 0u);
}

TEST_F(PresetPanel, the_first_refresh_waits_on_its_own_lane_and_refuses_a_ninth_job) {
    auto& p = make();
    // `true` makes the event stay signalled until it is reset, so a single signal() lets all eight
    // waiting jobs go.
    juce::WaitableEvent gate(true);
    // Fills the lane to its limit of eight with jobs that do nothing but wait, so the page's own
    // request would be the ninth.
    for (int i = 0; i < 8; ++i) page->refresh_lane_pool().addJob([&gate] { gate.wait(); });
    server.clear_received();
    p.request(PresetBuilderPanel::refresh);
    EXPECT_EQ(shown(), "Preset Builder is busy. Try again shortly.");
    EXPECT_FALSE(p.busy);
    // The action lane is not the refresh lane: a full refresh lane leaves it free.
    EXPECT_EQ(page->action_lane_pool().getNumJobs(), 0);
    // The jobs hold a reference to `gate`, so they have to be let go and drained before the test
    // returns.
    gate.signal();
    drain();
    // Every path begins with "/", so this counts all requests: the refused refresh was not queued
    // for later either.
    EXPECT_EQ(server.count("/"), 0u);
    EXPECT_FALSE(p.view.has_value());
    // A refusal isn't lasting: with the lane free again, the same page loads normally.
    open_page();
    EXPECT_TRUE(p.view.has_value());
}

// Closing the page while its request waits behind a job that takes its time on the shared
// action lane (one that no cancel flag of the page reaches): the page goes at once, and its
// request, once it runs, sees its cancel flag, sends nothing and delivers nothing.
TEST_F(PresetPanel, closing_the_page_during_a_request_never_waits_for_the_lane) {
    auto& p = make();
    open_page();
    // Watches the workflow without keeping it alive, so the test can tell when the last owner has
    // let go of it.
    std::weak_ptr<plugin::backend::PresetBuilderWorkflow> const used = p.workflow;
    juce::WaitableEvent ahead;
    // Waits without a time limit, so the page's request stays queued behind it until the test
    // signals.
    PresetBuilderPanel::action_lane_pool().addJob([&ahead] { ahead.wait(-1); });
    server.clear_received();
    p.request(PresetBuilderPanel::refresh);
    ASSERT_TRUE(p.busy);
    // The waiting job and the page's request: it is queued before the page is closed.
    ASSERT_EQ(PresetBuilderPanel::action_lane_pool().getNumJobs(), 2);
    // Should closing wait for the lane after all, this lets it go on after a long while, and
    // the check below reports it.
    std::atomic<bool> fired{false};
    juce::WaitableEvent closed;
    std::thread watchdog([&] {
        // wait() returns true if `closed` was signalled within 30 seconds. Only a close that hangs
        // for longer sets `fired` and frees the lane, so a failure is reported instead of blocking
        // the run.
        if (closed.wait(30000)) return;
        fired = true;
        ahead.signal();
    });
    // `p` refers into the page and must not be used from here on.
    page.reset();
    closed.signal();
    // Joined before `fired` is read and before the events that the thread refers to go out of
    // scope.
    watchdog.join();
    EXPECT_FALSE(fired) << "closing the page waited for the lane";
    // The queued job still owns the workflow, although the page that made it is gone.
    EXPECT_FALSE(used.expired()) << "the request was dropped instead of left to end on its own";
    ahead.signal();
    ASSERT_TRUE(pump_until([] { return PresetBuilderPanel::action_lane_pool().getNumJobs() == 0; }));
    settle();
    // After the job has run, nothing holds the workflow any more, so nothing leaks.
    EXPECT_TRUE(used.expired());
    EXPECT_EQ(server.count(std::string(kPrefix)), 0u) << "a request of the closed page reached the service";
}

TEST_F(PresetPanel, the_chat_actions_menu_offers_continuing_only_without_a_pending_action) {
    auto& p = make();
    open_page();
    send_and_complete("Warm crunch");
    EXPECT_TRUE(button("preset-builder-chat-actions").isEnabled());
    // Builds the menu anew at each call, so the second list reflects the action set in between.
    auto const entries = [&] {
        std::vector<std::pair<juce::String, bool>> list;
        auto menu = p.chat_actions_menu();
        for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
            list.emplace_back(it.getItem().text, it.getItem().isEnabled);
        return list;
    };
    using Entries = std::vector<std::pair<juce::String, bool>>;
    EXPECT_EQ(entries(), (Entries{{"Continue in new chat", true}, {"Delete chat...", true}}));
    // An empty action is enough: its mere presence disables continuing, while deleting stays
    // possible.
    p.view->conversation->pending_action = plugin::backend::PresetPendingAction{};
    EXPECT_EQ(entries(), (Entries{{"Continue in new chat", false}, {"Delete chat...", true}}));
}

TEST_F(PresetPanel, chat_level_confirmations_name_the_chat) {
    auto& p = make();
    open_page();
    send_and_complete("Warm crunch");
    // Copied from the view, so the messages are checked against the chat's real title rather than
    // a fixed text.
    auto const title = juce::String(p.view->conversation->title);
    p.confirm(PresetBuilderPanel::delete_chat);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].options.getTitle(), "Delete this chat?");
    EXPECT_EQ(messages[0].options.getMessage(),
              "Permanently delete " + title + " from this account. Your saved presets stay in My Presets.");
    messages.clear();
    p.confirm(PresetBuilderPanel::continue_chat);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].options.getMessage(),
              "Start a new chat from the recent context and selected proposal of " + title + ".");
    EXPECT_EQ(messages[0].options.getButtonText(0), "Continue in new chat");
}

TEST_F(PresetPanel, each_lane_refuses_its_ninth_job) {
    auto& p = make();
    open_page();
    juce::WaitableEvent gate(true);
    // The eight jobs share one gate that stays open once signalled, so one signal() empties the
    // lane.
    auto const fill = [&](juce::ThreadPool& lane) {
        for (int i = 0; i < 8; ++i) lane.addJob([&gate] { gate.wait(); });
    };
    fill(page->action_lane_pool());
    auto const serial = p.serial;
    p.request(PresetBuilderPanel::refresh);
    EXPECT_EQ(shown(), "Preset Builder is busy. Try again shortly.");
    // The serial stays the same, so a refused request doesn't make the results of earlier ones
    // stale.
    EXPECT_EQ(p.serial, serial);
    p.view->poll_after_ms = 750;
    // A deadline 10 seconds ahead makes it a poll still within its time, so the message below
    // comes from the full lane and not from giving up.
    p.give_up_at = juce::Time::getMillisecondCounterHiRes() + 10000;
    p.request(PresetBuilderPanel::poll);
    EXPECT_EQ(shown(), "Your request is saved. Choose Check progress to try again shortly.");
    // Clearing the deadline ends the automatic checks. From here on the user has to ask, as the
    // message says.
    EXPECT_EQ(p.give_up_at, 0.0);
    gate.signal();
    drain();

    // The link lane: a paused chat whose check cannot be queued.
    juce::WaitableEvent link_gate(true);
    for (int i = 0; i < 8; ++i) page->link_lane_pool().addJob([&link_gate] { link_gate.wait(); });
    // The view is shaped by hand into a chat that waits for a TONE3000 link and has no saved
    // request, the state in which the link is checked.
    p.new_chat = false;
    p.view->poll_after_ms = 0;
    p.view->conversation = PresetConversation{};
    p.view->conversation->pending_action = PresetPendingAction{};
    p.view->conversation->pending_action->type = "toneAuthenticationRequired";
    p.view->pending.reset();
    p.refresh_tone_link();
    // 1 stands for a check that failed; the next test sees 3 for a linked account. A failed check
    // can be repeated through the button below.
    EXPECT_EQ(p.view->tone_link, 1);
    EXPECT_EQ(shown(), "Couldn't check your TONE3000 link. Try again or use your library.");
    EXPECT_EQ(p.resume_tone3000_button.getButtonText(), "Check TONE3000 link");
    link_gate.signal();
    drain();
}

TEST_F(PresetPanel, the_tone3000_row_follows_the_link_check) {
    bool linked = true;
    server.on("/tone3000/status", [&](httplib::Request const&, httplib::Response& r) {
        r.set_content(linked ? R"({"count":1,"data":{"isLinked":true}})" : R"({"count":1,"data":{"isLinked":false}})",
                      "application/json");
    });
    auto& p = make();
    open_page();
    type("Warm crunch");
    click("preset-builder-create");
    ASSERT_TRUE(pump_until([&] { return !p.busy && p.view->pending; }));
    auto const request = p.view->pending->request_id;
    service->pause(request, "fp");
    auto conversation = service->conversation(p.view->conversation->id);
    // The pause alone doesn't ask for a link: the action's type is what brings up the TONE3000
    // row. It is edited in the service's copy, so the page learns of it through its own check.
    at(conversation, "pendingAction/type") = "toneAuthenticationRequired";
    service->set_conversation(p.view->conversation->id, conversation);
    // Waits for the progress check and for the link check it sets off; `tone_cancel` stays set
    // while the latter runs.
    ASSERT_TRUE(pump_until([&] { return !p.view->pending && !p.progress_check && !p.busy && !p.tone_cancel; }));
    ASSERT_TRUE(pump_until([&] { return p.view->tone_link == 3; }));
    EXPECT_EQ(shown(), "TONE3000 linked. Continue when ready.");
    EXPECT_TRUE(p.connect_tone3000_button.isVisible());
    EXPECT_EQ(p.connect_tone3000_button.getButtonText(), "TONE3000 account");
    EXPECT_EQ(p.resume_tone3000_button.getButtonText(), "Continue with TONE3000");
    EXPECT_TRUE(p.resume_library_button.isEnabled());
    click("preset-builder-tone3000");
    // Opening the account page goes through the host's callback, counted here, and leaves the row
    // usable.
    EXPECT_EQ(tone_pages, 1);
    click("preset-builder-resume-tone3000");
    ASSERT_TRUE(pump_until([&] { return !p.busy; }));
    EXPECT_EQ(server.count(std::string(kPrefix) + "/conversations/" + p.view->conversation->id + "/resume"), 1u);
}

TEST_F(PresetPanel, service_failures_keep_the_saved_request_and_say_what_to_do) {
    auto& p = make();
    open_page();
    type("Warm crunch");
    click("preset-builder-create");
    ASSERT_TRUE(pump_until([&] { return !p.busy && p.view->pending; }));
    p.give_up_at = 0;  // checks by hand only
    // With the deadline at 0 this call arms no further check. A timer's check could otherwise use
    // up the scripted answer before the click does.
    p.schedule_progress_check();
    struct Case {
        int status;
        std::string body;
        // Three kinds of text: a known code in the body gets its own sentence, HTTP 500 names the
        // status, and 402 points to the account.
        char const* text;
    } const cases[] = {
        {429, R"({"code":"turnLimit"})", "This chat reached its turn limit. Continue in a new chat. Your request is saved."},
        {500, "{}", "The service returned HTTP 500. Check progress to look for the saved result. You can explicitly retry "
                    "the same saved request below."},
        {402, "{}", "Check your account before retrying this Preset Builder request. You can explicitly retry the same "
                    "saved request below."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        // Scripted anew for each case, so every click meets exactly the failure it is listed with.
        service->script("/requests/" + p.view->pending->request_id, {c.status, c.body, false, false, "GET"});
        click("preset-builder-check");
        ASSERT_TRUE(idle());
        EXPECT_EQ(shown(), c.text);
        // A failed check says nothing about the request itself, so it has to stay available for
        // another try.
        EXPECT_TRUE(p.view->pending.has_value());
    }
    // 401 hands over to the account page.
    service->script("/requests/" + p.view->pending->request_id, {401, "{}", false, false, "GET"});
    click("preset-builder-check");
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), "Sign in to Orvex Audio again, then refresh your chats.");
    // Told once to the page's owner, which then deals with the sign-in.
    EXPECT_EQ(rejections, 1);
}

TEST_F(PresetPanel, an_open_resume_says_check_progress_without_a_service_status) {
    auto& p = make();
    open_page();
    auto& wf = *p.workflow;
    // Drives the workflow directly, without the page, so the request gets a known id that the
    // service can pause.
    wf.generate(wf.refresh(nullptr, "", nullptr), "Warm crunch", true, nullptr, uid(1, 'f'));
    service->pause(uid(1, 'f'), "fp");
    auto const paused = wf.poll(nullptr);
    // Both answers are queued before the call that uses them, and resume() has to end in an
    // HttpFailure. The resume is then saved but unanswered.
    service->script("/resume", {0, "", false, false});
    service->script("/resume", {500, "{}"});
    EXPECT_THROW(wf.resume(paused, "libraryOnly", nullptr), HttpFailure);
    // The page took no part in the resume so far; it learns of it here from the saved request.
    click("preset-builder-refresh");
    ASSERT_TRUE(idle());
    ASSERT_TRUE(p.view->pending.has_value());
    ASSERT_EQ(p.view->pending->kind, "resume");
    click("preset-builder-check");
    ASSERT_TRUE(idle());
    // The failure happened in an earlier call, so the page has no status of its own to name and
    // must not make one up.
    EXPECT_FALSE(shown().contains("HTTP"));
    EXPECT_TRUE(shown().startsWith("Check progress to look for the saved result."));
    EXPECT_TRUE(p.view->pending.has_value());
}

TEST_F(PresetPanel, results_for_a_changed_account_or_an_old_serial_change_nothing) {
    auto& p = make();
    open_page();
    // Holds the refresh in the middle, so the account can change while its answer is still
    // outstanding.
    service->script("/conversations", {0, "", false, true, "GET"});
    click("preset-builder-refresh");
    ASSERT_TRUE(p.busy);
    p.invalidate_account();
    EXPECT_EQ(shown(), "Account changed. Your Pedalboard is kept.");
    // The old account's view goes at once, without waiting for the running request.
    EXPECT_FALSE(p.view.has_value());
    server.release();
    drain();
    EXPECT_FALSE(p.view.has_value());  // the refresh that was running delivered nothing
    EXPECT_EQ(shown(), "Account changed. Your Pedalboard is kept.");
    // A cancelled flag: the copy of a transcript after the account moved on copies nothing.
    open_page();
    send_and_complete("Warm crunch");
    // A known text to compare with later: if it is still there, nothing was copied over it.
    juce::SystemClipboard::copyTextToClipboard("before");
    // The view now carries another epoch than the session, as if it belonged to an earlier
    // sign-in.
    p.view->epoch += 1;
    click("preset-builder-copy-chat");
    EXPECT_NE(shown(), "Conversation copied.");
    bool const clipboard = std::getenv("DISPLAY") != nullptr;  // read back only through a display
    if (clipboard) {
        EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), "before");
    }
    // For the current account the transcript is copied as its plain text.
    p.view->epoch -= 1;
    click("preset-builder-copy-chat");
    EXPECT_EQ(shown(), "Conversation copied.");
    if (clipboard) {
        auto const copied = juce::SystemClipboard::getTextFromClipboard();
        // Copied without passing lines, the same text that the hidden transcript gives for
        // `false`.
        EXPECT_EQ(copied, p.chat.transcript_text(false));
        EXPECT_TRUE(copied.startsWith("You\nWarm crunch\n\nPreset Builder\n")) << copied;
    }
}

TEST_F(PresetPanel, history_and_older_chats) {
    auto& p = make();
    open_page();
    send_and_complete("Warm crunch");
    send_and_complete("More gain");
    // Each send adds a version, and the history box needs at least two to offer an earlier one.
    ASSERT_GE(p.view->conversation->versions.size(), 2u);
    EXPECT_TRUE(p.proposal_history.isVisible());
    EXPECT_EQ(p.proposal_history.getItemText(0), "Latest proposals");
    EXPECT_TRUE(p.proposal_history.getItemText(1).startsWith("Earlier proposals from reply "));
    auto const latest_first = p.proposal_reply()->options[0].id;
    // The synchronous notification runs the change handler within this call, so the next line
    // already sees the earlier proposals.
    p.proposal_history.setSelectedItemIndex(1, juce::sendNotificationSync);
    EXPECT_NE(p.proposal_reply()->options[0].id, latest_first);
    // "Older" asks for the next page; an answer that does not advance removes it.
    click("preset-builder-refresh");
    ASSERT_TRUE(idle());
    ASSERT_TRUE(p.older_button.isEnabled());
    // A cursor of 20 that brings no progress would have the page ask for the same place again and
    // again, so the button is disabled instead.
    service->script("/conversations", {200, R"({"items":[],"nextCursor":"20"})", false, false, "GET"});
    click("preset-builder-older-chats");
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), "Couldn't load older chats. Choose Refresh chats to start again.");
    EXPECT_FALSE(p.older_button.isEnabled());
    // Selecting a chat of the list opens it.
    click("preset-builder-new");
    EXPECT_EQ(shown(), "New chat ready. Earlier chats and your current Pedalboard are kept.");
    EXPECT_TRUE(p.new_chat);
    // Selecting the row loads that chat through a request, hence the wait before `new_chat` is
    // checked.
    p.history.selectRow(0);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(p.new_chat);
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
