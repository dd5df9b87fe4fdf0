// The generation lifecycle against the scripted service: a request is saved before it is
// sent, followed to its proposals, and finished by poll or retry with the same id and
// body when its reply was lost; the service's refusals and paused generations.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/backend/files.hpp"
#include "app/backend/tests/support/failure.hpp"
#include "app/preset_builder/preset_builder_workflow.hpp"
#include "app/preset_builder/tests/support/preset_account.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

using namespace plugin::backend;
using plugin::backend::testing::failure;
namespace fs = std::filesystem;

// Drives the workflow through generate, poll, retry, resume and stop, and compares what the
// account's store holds with what the scripted service received and applied. A typical case takes
// a view from refresh or inspect, scripts a reply, makes a call, then reads the store back with
// read. The pending request in that store links the steps: generate and resume leave it behind
// when they throw, and a later poll or retry clears it once an outcome is stored. Tests that loop
// over several cases write an empty state first, because a request left by the previous case would
// block the next one.
std::string const kRecoveryError(kPresetRecoveryError);

class PresetGenerations : public PresetWorkflowTest {
protected:
    // Gives a test its starting view. The workflow's calls take the view they act on as an
    // argument, so a test can hold on to an older one or edit it first, as the planning limits
    // test does with the capabilities.
    PresetBuilderView page() { return workflow->refresh(nullptr, "", nullptr); }
    // Callers pass the path that follows kPrefix, for example "/conversations/" plus an id plus
    // "/resume".
    std::size_t sent_to(std::string const& path) { return server.count(std::string(kPrefix) + path); }
    // A chat with one completed version, open on the page.
    PresetBuilderView chat() {
        // The request id uid(1, 'f') is used up here, so a test that starts from chat() needs
        // other numbers for its own requests, such as uid(2, 'f') for a first turn.
        auto v = workflow->generate(page(), "  Warm crunch  ", false, nullptr, uid(1, 'f'));
        service->complete(uid(1, 'f'));
        return workflow->poll(nullptr);
    }

};

// Follows one chat from its first request to a second turn. The two calls to generate differ
// mainly in the view they get: the first has no chat to continue and becomes a create, the second
// gets the finished chat and becomes a turn.
TEST_F(PresetGenerations, generate_poll_and_accept_reach_the_proposals) {
    auto const running = workflow->generate(page(), "  Warm crunch  ", false, nullptr, uid(1, 'f'));
    EXPECT_EQ(running.status, "Your request is still running. You can check progress later.");
    ASSERT_TRUE(running.pending.has_value());
    EXPECT_EQ(running.pending->kind, "create");
    // The whole text is compared, so spelling and member order count too. The prompt was passed
    // with two spaces on either side and is sent without them. The kind inside the body is "chat",
    // while the saved request's own kind is "create"; the two are separate values.
    EXPECT_EQ(server.received().back().body, preset_create_body(uid(1, 'f'), "Warm crunch", std::nullopt, "chat"));
    EXPECT_TRUE(running.capabilities.has_value());
    // Three proposals are asked for here and come back as the three options of the newest version
    // below.
    service->complete(uid(1, 'f'), 3);
    auto const done = workflow->poll(nullptr);
    EXPECT_EQ(done.status, "Your proposals are ready to review. Select one to try or save.");
    EXPECT_FALSE(done.pending.has_value());
    ASSERT_TRUE(done.conversation.has_value());
    EXPECT_EQ(done.conversation->versions.back().options.size(), 3u);

    // A further turn refines the selected option of the open chat.
    auto turn = workflow->generate(done, "More gain", false, nullptr, uid(2, 'f'), false);
    EXPECT_EQ(turn.pending->kind, "turn");
    // The revision comes from the conversation in the view that was passed in, which lets the
    // service notice a chat that has moved on since the user saw it.
    EXPECT_EQ(turn.pending->expected_revision, done.conversation->revision);
    EXPECT_EQ(server.received().back().path, std::string(kPrefix) + "/conversations/" + done.conversation->id + "/turns");
    // One saved request at a time: nothing is sent.
    server.clear_received();
    EXPECT_EQ(failure([&] { workflow->generate(turn, "Again", false, nullptr); }), kRecoveryError);
    EXPECT_EQ(server.received().size(), 0u);
}

// The scripted reply has the service apply the request while the caller sees a failure. Both ways
// of finishing must then find the outcome under the same id: the applied count is 1 before and
// after, where a second send under a new id would start another generation.
TEST_F(PresetGenerations, a_lost_reply_is_finished_without_a_second_request) {
    struct Case {
        char const* name;
        std::function<PresetBuilderView(PresetBuilderView const&)> finish;
    } const cases[] = {
        {"poll", [&](PresetBuilderView const&) { return workflow->poll(nullptr); }},
        {"retry", [&](PresetBuilderView const& shown) { return workflow->retry(shown, nullptr); }},
    };
    std::uint32_t n = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const request = uid(n++, 'f');
        // The reply is scripted before page() runs, so it is tied to POST; a read of the same path
        // leaves it in place for the create.
        service->script("/conversations", {0, "", true, false, "POST"});
        auto const shown = page();
        // Any failure will do here, since a lost connection carries no HTTP status to compare. The
        // helper returns "accepted" when the call does not throw.
        EXPECT_NE(failure([&] { workflow->generate(shown, "Warm crunch", true, nullptr, request); }), "accepted");
        auto const saved = workflow->read(session);
        ASSERT_TRUE(saved.pending.has_value());
        EXPECT_EQ(saved.pending->request_id, request);
        EXPECT_EQ(service->applied(request), 1);
        service->complete(request);
        // The view comes from inspect after the failure because the one in shown was taken before
        // the request existed and has no pending entry to retry.
        auto const done = c.finish(workflow->inspect(nullptr));
        EXPECT_FALSE(done.pending.has_value());
        EXPECT_EQ(service->applied(request), 1);
    }
}

// The counterpart of the lost reply: here the service answers 500 without applying the request, so
// the applied count goes from 0 to 1 with the retry. The body must match the first one exactly,
// under the same id.
TEST_F(PresetGenerations, retry_resends_the_identical_body_when_the_service_never_saw_it) {
    service->script("/conversations", {500, "{}", false, false, "POST"});
    auto const shown = page();
    try {
        workflow->generate(shown, "Warm crunch", true, nullptr, uid(1, 'f'));
        // Reached when generate returns normally. Without it a call that wrongly succeeds would
        // skip the catch block and its checks.
        ADD_FAILURE() << "accepted";
    } catch (HttpFailure const& f) {
        EXPECT_EQ(f.status, 500);
    }
    auto const saved = workflow->read(session);
    ASSERT_TRUE(saved.pending.has_value());
    EXPECT_EQ(saved.pending->last_http_status, 500);
    // Copied before the retry, because the retry's own request then becomes the last one received.
    auto const first = server.received().back().body;
    EXPECT_EQ(service->applied(uid(1, 'f')), 0);
    auto const v = workflow->retry(workflow->inspect(nullptr), nullptr);
    EXPECT_EQ(server.received().back().body, first);
    EXPECT_EQ(service->applied(uid(1, 'f')), 1);
    EXPECT_EQ(v.pending->request_id, uid(1, 'f'));
    EXPECT_EQ(v.pending->last_http_status, 500);  // kept until the outcome is stored
}

// Checks how a refusal is turned into an exception: a 429 is told apart by the code in its body,
// which sets the limit, while 401 and 403 have no limit and are told apart by their message. A
// null text means that the message is not compared.
TEST_F(PresetGenerations, refusals_keep_the_request_with_their_status) {
    struct Case {
        int status;
        std::string body;
        PresetRequestLimit limit;
        char const* text;
    } const cases[] = {
        {429, "{\"code\":\"dailyRequestLimit\"}", PresetRequestLimit::daily_request_limit, nullptr},
        {429, "{\"code\":\"monthlyPromptLimit\"}", PresetRequestLimit::monthly_prompt_limit, nullptr},
        {429, "{\"code\":\"plannerBusy\"}", PresetRequestLimit::planner_busy, nullptr},
        {429, "{\"code\":\"conversationLimit\"}", PresetRequestLimit::conversation_limit, nullptr},
        {429, "{\"code\":\"turnLimit\"}", PresetRequestLimit::turn_limit, nullptr},
        {403, "{}", PresetRequestLimit::none, "This account cannot access the requested effect"},
        {401, "{}", PresetRequestLimit::none, "Customer sign-in expired or was rejected"},
    };
    std::uint32_t n = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        SCOPED_TRACE(c.body);
        // A 401 ends the session, so a case that comes after one has to sign in again and take a
        // fresh snapshot before it can touch the store.
        if (!account->session_is_current(session)) {
            ASSERT_TRUE(account->sign_in("player@example.com", "pw", true, nullptr, true).signed_in);
            session = account->session_snapshot(nullptr);
        }
        // Each refusal leaves its request saved. Without this reset the next generate would stop
        // at the rule of one saved request at a time and would not reach the scripted reply.
        workflow->write(session, {}, nullptr);
        service->script("/conversations", {c.status, c.body, false, false, "POST"});
        try {
            workflow->generate(page(), "Warm crunch", true, nullptr, uid(n++, 'f'));
            ADD_FAILURE() << "accepted";
        } catch (HttpFailure const& f) {
            EXPECT_EQ(f.status, c.status);
            EXPECT_EQ(f.limit, c.limit);
            if (c.text != nullptr) {
                EXPECT_STREQ(f.what(), c.text);
            }
        }
        // After a 401 there is no current session to read the store with, so that case checks the
        // sign-out instead of the saved status.
        if (c.status != 401) {
            auto const saved = workflow->read(session);
            ASSERT_TRUE(saved.pending.has_value());
            EXPECT_EQ(saved.pending->last_http_status, c.status);
        } else {
            EXPECT_FALSE(account->view().signed_in);
        }
    }
}

// A moved revision is handled inside generate: it returns the newer chat with no pending request,
// so the user can send again at once. The view in open must be taken before the service's copy is
// changed, or there would be no older revision to refuse.
TEST_F(PresetGenerations, a_turn_refused_for_a_moved_revision_takes_the_latest_chat) {
    auto const open = chat();
    auto const id = open.conversation->id;
    auto moved = service->conversation(id);
    // The copy is edited and put back, which leaves the service at revision 9 while open still
    // shows the earlier one.
    at(moved, "revision") = 9;
    at(moved, "title") = "Moved on";
    service->set_conversation(id, moved);
    service->script("/turns", {409, json::stringify(Object{{"code", "revisionConflict"}, {"conversationId", id}})});
    auto const v = workflow->generate(open, "More gain", false, nullptr, uid(2, 'f'));
    EXPECT_EQ(v.status, "This chat changed elsewhere. The latest reply is here and your draft is kept. Choose Send when ready.");
    EXPECT_FALSE(v.pending.has_value());
    EXPECT_EQ(v.conversation->revision, 9u);
    // A 409 without the conflict code is an ordinary failure that keeps the request.
    service->script("/turns", {409, "{}"});
    // The view from the conflict is usable straight away, as its pending request is gone. This
    // second send gets past the local checks and fails on the service's bare 409.
    EXPECT_THROW(workflow->generate(v, "More gain", false, nullptr, uid(3, 'f')), HttpFailure);
    EXPECT_EQ(workflow->read(session).pending->last_http_status, 409);
}

// Takes a paused generation through the three choices. "libraryOnly" and "cancel" are sent to the
// service, while "connected" first needs a link check, which fails here, so nothing is sent and
// the pause stays open to another choice.
TEST_F(PresetGenerations, a_paused_generation_takes_each_choice) {
    struct Case {
        char const* choice;
        char const* type;
        char const* status;
    } const cases[] = {
        {"libraryOnly", "connectDevice", "Your request is still running. You can check progress later."},
        {"cancel", "connectDevice", "The service confirms this request is cancelled. Your chat and current sound are kept."},
        {"connected", "toneAuthenticationRequired", "Couldn't check your TONE3000 link. Try again or use your library."},
    };
    std::uint32_t n = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.choice);
        workflow->write(session, {}, nullptr);
        auto const request = uid(n++, 'f');
        workflow->generate(page(), "Warm crunch", true, nullptr, request);
        service->pause(request, "fp");
        auto conversation = service->conversation(workflow->read(session).current);
        // The slash in the name steps into a nested object. The type is set by hand because the
        // rows need different kinds of pause.
        at(conversation, "pendingAction/type") = c.type;
        service->set_conversation(workflow->read(session).current, conversation);
        auto const paused = workflow->poll(nullptr);
        EXPECT_EQ(paused.status, "This request is waiting for a choice. Connect TONE3000 or continue with your library.");
        server.clear_received();
        auto const v = workflow->resume(paused, c.choice, nullptr);
        EXPECT_EQ(v.status, c.status);
        if (std::string(c.choice) == "connected") {
            // No resume goes out after a failed link check, and the view reports link value 1, the
            // same value that the 500 row of the next test expects.
            EXPECT_EQ(sent_to("/conversations/" + paused.conversation->id + "/resume"), 0u);
            EXPECT_EQ(v.tone_link, 1);
        } else {
            std::string sent;
            // Other requests may surround the resume, so its body is picked out by path and not by
            // position.
            for (auto const& r : server.received())
                if (r.path.ends_with("/resume")) sent = r.body;
            auto const body = json::parse(sent, 12).asObject();
            EXPECT_EQ(body.at("choice").asString(), c.choice);
            // The comparison yields true for "libraryOnly" and false for "cancel": a choice that
            // continues the work carries the fingerprint, a cancellation leaves it out.
            EXPECT_EQ(body.contains("currentFingerprint"), std::string(c.choice) != "cancel");
        }
    }
}

// The link value decides what resume does: 2 for an account that is not linked and 1 for a check
// that failed both hold the resume back with their own status, and 3 for a linked account lets it
// go out.
TEST_F(PresetGenerations, a_connected_choice_checks_the_tone3000_link_before_resuming) {
    struct Case {
        int http;
        char const* reply;
        std::int32_t link;
        char const* status;  // nullptr: the resume is sent
    } const cases[] = {
        {200, R"({"count":1,"data":{"isLinked":false}})", 2, "Connect TONE3000 or use your library."},
        {500, "{}", 1, "Couldn't check your TONE3000 link. Try again or use your library."},
        {200, R"({"count":1,"data":{"isLinked":true}})", 3, nullptr},
    };
    int http = 200;
    std::string reply;
    // The handler captures http and reply by reference, so it is registered once and answers with
    // whatever the current row has put in them.
    server.on("/tone3000/status", [&](httplib::Request const&, httplib::Response& r) {
        r.status = http;
        r.set_content(reply, "application/json");
    });
    std::uint32_t n = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reply);
        http = c.http;
        reply = c.reply;
        workflow->write(session, {}, nullptr);
        auto const request = uid(n++, 'f');
        workflow->generate(page(), "Warm crunch", true, nullptr, request);
        service->pause(request, "fp");
        auto conversation = service->conversation(workflow->read(session).current);
        at(conversation, "pendingAction/type") = "toneAuthenticationRequired";
        service->set_conversation(workflow->read(session).current, conversation);
        auto const paused = workflow->poll(nullptr);
        EXPECT_EQ(workflow->tone_link_status(session, nullptr), c.link);
        EXPECT_EQ(workflow->tone_link_status(workflow->key(session), session.epoch, nullptr), c.link);
        // The second form takes a key and an epoch in place of the session. An epoch one higher
        // than the current one is refused, so a check started for another session cannot report on
        // this one.
        EXPECT_THROW(workflow->tone_link_status(workflow->key(session), session.epoch + 1, nullptr), std::runtime_error);
        server.clear_received();
        auto const v = workflow->resume(paused, "connected", nullptr);
        EXPECT_EQ(sent_to("/conversations/" + paused.conversation->id + "/resume"), c.status ? 0u : 1u);
        if (c.status != nullptr) {
            EXPECT_EQ(v.status, c.status);
            EXPECT_EQ(v.tone_link, c.link);
        }
    }
    // A rejected sign-in is not a failed check: it ends the session.
    http = 401;
    reply = "{}";
    // A 500 became link value 1 without an exception, but a 401 is thrown. This step comes last
    // because the account is signed out afterwards.
    EXPECT_THROW(workflow->tone_link_status(session, nullptr), HttpFailure);
    EXPECT_FALSE(account->view().signed_in);
}

TEST_F(PresetGenerations, polling_an_open_resume_raises_a_local_not_found) {
    workflow->generate(page(), "Warm crunch", true, nullptr, uid(1, 'f'));
    service->pause(uid(1, 'f'), "fp");
    auto const paused = workflow->poll(nullptr);
    // Neither of the two scripted replies lets the service apply the resume; the first gives no
    // answer at all and the second a 500.
    service->script("/resume", {0, "", false, false});
    service->script("/resume", {500, "{}"});  // the resume is saved but never reaches the service
    EXPECT_THROW(workflow->resume(paused, "libraryOnly", nullptr), HttpFailure);
    ASSERT_EQ(workflow->read(session).pending->kind, "resume");
    try {
        workflow->poll(nullptr);
        ADD_FAILURE() << "accepted";
    } catch (LocallyRaisedHttpFailure const& f) {
        EXPECT_EQ(f.status, 404);
        EXPECT_STREQ(f.what(), "Customer request failed; check connection or retry later");
    }
    EXPECT_EQ(workflow->read(session).pending->kind, "resume");
    // Retry sends the saved resume once more with its own id.
    auto const saved = workflow->read(session).pending->body;
    workflow->retry(workflow->inspect(nullptr), nullptr);
    EXPECT_EQ(server.received().back().body, saved);
}

// The service knows the request and it has ended, but a fetch made while accepting its
// outcome (the capabilities) answers 404: that is no sign that the request is unknown, so the
// saved body is not sent again and the failure is reported; a later retry finishes it.
TEST_F(PresetGenerations, a_not_found_while_accepting_a_known_outcome_never_resends_the_saved_body) {
    struct Case {
        char const* kind;
        char const* sent;  // the path whose POST would resend the saved body
    } const cases[] = {{"create", "/conversations"}, {"resume", "/resume"}};
    std::uint32_t n = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.kind);
        workflow->write(session, {}, nullptr);
        // Both branches arrive at the same point: the service has applied and ended the request,
        // its reply was lost, and the store still holds it as pending. The create needs an
        // explicit complete for that.
        auto const request = uid(n++, 'f');
        if (std::string(c.kind) == "create") {
            // Applied by the service, its reply lost, then finished there.
            service->script("/conversations", {0, "", true, false, "POST"});
            EXPECT_THROW(workflow->generate(page(), "Warm crunch", true, nullptr, request), std::exception);
            service->complete(request);
        } else {
            workflow->generate(page(), "Warm crunch", true, nullptr, request);
            service->pause(request, "fp");
            auto const paused = workflow->poll(nullptr);
            // A cancel choice ends the generation at once; its reply is lost.
            service->script("/resume", {0, "", true, false});
            EXPECT_THROW(workflow->resume(paused, "cancel", nullptr), std::exception);
        }
        ASSERT_TRUE(workflow->read(session).pending.has_value());
        EXPECT_EQ(workflow->read(session).pending->kind, c.kind);
        service->script("/capabilities", {404, "{}"});
        server.clear_received();
        try {
            workflow->retry(workflow->inspect(nullptr), nullptr);
            ADD_FAILURE() << "accepted";
        } catch (HttpFailure const& f) {
            EXPECT_EQ(f.status, 404);
        }
        std::size_t posts = 0;
        // The condition adds 1 for a POST whose path ends as given. "/conversations" therefore
        // matches the create, but not a path such as "/conversations/<id>/resume", which has a
        // different ending.
        for (auto const& r : server.received()) posts += r.method == "POST" && r.path.ends_with(c.sent) ? 1 : 0;
        EXPECT_EQ(posts, 0u);
        ASSERT_TRUE(workflow->read(session).pending.has_value());
        // With the capabilities back, the same retry stores the outcome without a resend.
        auto const done = workflow->retry(workflow->inspect(nullptr), nullptr);
        EXPECT_FALSE(done.pending.has_value());
        // The received list has not been cleared since the first retry, so this count covers both
        // retries.
        posts = 0;
        for (auto const& r : server.received()) posts += r.method == "POST" && r.path.ends_with(c.sent) ? 1 : 0;
        EXPECT_EQ(posts, 0u);
    }
}

// Stopping is a request of its own and not a local cancel. The pending entry stays until a poll
// sees the ended generation, because the service could still finish it in the meantime.
TEST_F(PresetGenerations, stop_keeps_the_request_until_the_service_confirms) {
    auto const running = workflow->generate(page(), "Warm crunch", true, nullptr, uid(1, 'f'));
    auto const stopping = workflow->stop(running, nullptr);
    EXPECT_TRUE(stopping.stop_requested);
    EXPECT_TRUE(stopping.pending.has_value());
    EXPECT_EQ(stopping.status, "Stop requested. Waiting for confirmation.");
    service->complete(uid(1, 'f'), 0, "cancelled");
    EXPECT_FALSE(workflow->poll(nullptr).pending.has_value());
}

TEST_F(PresetGenerations, planning_limits_refuse_before_anything_is_saved) {
    auto shown = page();
    // The limit is lowered in the view, not at the service, so "Too long" with its 8 characters is
    // refused from what the page already knows. The limit goes back to 4000 below so that
    // maintenance is the sole reason for the second refusal.
    shown.capabilities->max_prompt_characters = 5;
    EXPECT_THROW(workflow->generate(shown, "Too long", true, nullptr), PresetPlanningDenied);
    shown.capabilities->max_prompt_characters = 4000;
    shown.capabilities->availability = "maintenance";
    EXPECT_THROW(workflow->generate(shown, "Fine", true, nullptr), PresetPlanningDenied);
    auto bare = workflow->inspect(nullptr);
    EXPECT_EQ(failure([&] { workflow->generate(bare, std::string(4001, 'a'), true, nullptr); }), kRecoveryError);
    // The length of 3 is needed: built from the literal alone, the string would end at the zero
    // character and hold just "a", a valid prompt.
    EXPECT_EQ(failure([&] { workflow->generate(bare, std::string("a\0b", 3), true, nullptr); }), kRecoveryError);
    EXPECT_FALSE(workflow->read(session).pending.has_value());
    // Exactly 4000 characters pass where 4001 were refused. That this call gets through also
    // confirms that the refusals before it left no saved request in the way.
    EXPECT_NO_THROW(workflow->generate(bare, std::string(4000, 'a'), true, nullptr));
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
