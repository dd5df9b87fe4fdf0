// The preset builder client against the scripted service over real TLS with the real
// signed-in account: paths, headers and bodies as sent, the identity checks on replies,
// the service's refusals and abandoned requests.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "app/backend/errors.hpp"
#include "app/backend/tests/support/failure.hpp"
#include "app/preset_builder/preset_builder_client.hpp"
#include "app/preset_builder/tests/support/preset_account.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

using namespace plugin::backend;
using plugin::backend::testing::failure;

// Text expected wherever the client itself refuses a reply or an argument. The service's own
// refusals carry other texts, so a test that expects kData also shows which side said no.
std::string const kData(kPresetDataError);
std::string const kTarget(kPlanningTargetId);

class PresetClient : public PresetCloudTest {
protected:
    // Submits with an empty conversation id, which opens a new chat at /conversations, and returns
    // the id found in the reply. The request is still pending afterwards, so a test that needs a
    // version with options must call service->complete with the same request id first.
    std::string start_chat(std::string const& request_id) {
        auto const g = client().submit(session, "", preset_create_body(request_id, "Warm crunch", binding_value(), "create"), nullptr);
        return g.conversation_id;
    }
    // Each call builds a new client over the fixture's account, so a test has to carry ids and
    // revisions from one call to the next itself.
    PresetBuilderClient client() const { return PresetBuilderClient(account); }
    std::string const path(std::string const& rest) const { return std::string(kPrefix) + rest; }
};

TEST_F(PresetClient, sends_the_preset_headers_and_async_preference) {
    auto const caps = client().capabilities(session, nullptr);
    EXPECT_TRUE(caps.can_plan());
    auto const g = client().submit(session, "", preset_create_body(uid(1, 'f'), "Warm crunch", binding_value(), "create"), nullptr);
    EXPECT_EQ(g.status, "pending");
    EXPECT_FALSE(g.terminal());
    // Requests made before the two under test are recorded as well, so the pair is taken from the
    // end of the list. The size assertion has to come first, because size() - 2 would wrap around
    // on a shorter list.
    auto const sent = server.received();
    ASSERT_GE(sent.size(), 3u);
    auto const& read = sent[sent.size() - 2];
    auto const& write = sent.back();
    EXPECT_EQ(read.method, "GET");
    EXPECT_EQ(read.path, path("/capabilities"));
    EXPECT_FALSE(read.has_header("Prefer"));
    EXPECT_EQ(write.method, "POST");
    EXPECT_EQ(write.path, path("/conversations"));
    // The body is built again from the same arguments and compared as text, so the client must
    // send the caller's bytes unchanged and not parse and rewrite them.
    EXPECT_EQ(write.body, preset_create_body(uid(1, 'f'), "Warm crunch", binding_value(), "create"));
    EXPECT_EQ(write.header("Prefer"), "respond-async");
    EXPECT_EQ(write.header("Content-Type"), "application/json");
    for (auto const* r : {&read, &write}) {
        EXPECT_EQ(r->header("X-Preset-Client"), "macos-v1");
        EXPECT_EQ(r->header("X-Preset-Target-Profile"), kTarget);
        // Only the start of the token is compared, which keeps the test independent of the exact
        // token the sign-in handed out.
        EXPECT_TRUE(r->header("Authorization").starts_with("Bearer access-"));
    }
}

TEST_F(PresetClient, capabilities_must_name_the_signed_in_user) {
    // The edit is made in place on the service's own document, so the next GET returns it.
    // Everything except the user id stays valid, which leaves that mismatch as the reason for the
    // refusal.
    at(service->capabilities(), "planningRuntime/manifest/userId") = "someone@example.com";
    EXPECT_EQ(failure([&] { client().capabilities(session, nullptr); }), kData);
    at(service->capabilities(), "planningRuntime/manifest/userId") = std::string(321, 'a');
    EXPECT_EQ(failure([&] { client().capabilities(session, nullptr); }), kData);
}

TEST_F(PresetClient, lists_pages_by_cursor_and_refuses_bad_cursors_unsent) {
    start_chat(uid(1, 'f'));
    server.clear_received();
    // An empty cursor asks for the first page and must be left out of the query, as the first
    // recorded path below shows. The cursor "40" does appear there.
    EXPECT_EQ(client().list(session, nullptr, "").next_cursor, "20");
    EXPECT_EQ(client().list(session, nullptr, "40").items.size(), 1u);
    auto const sent = server.received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, path("/conversations?pageSize=20"));
    EXPECT_EQ(sent[1].path, path("/conversations?cursor=40&pageSize=20"));  // the server lists parameters sorted
    // Nine digits, then a cursor with a letter in it. Both must fail while the count below stays
    // at 2, which proves that they were stopped before anything was sent.
    for (char const* cursor : {"123456789", "4a"}) EXPECT_EQ(failure([&] { client().list(session, nullptr, cursor); }), kData);
    EXPECT_EQ(server.received().size(), 2u);
}

TEST_F(PresetClient, ties_each_reply_to_its_request) {
    auto const id = start_chat(uid(1, 'f'));
    EXPECT_EQ(client().get(session, id, nullptr).id, id);
    server.clear_received();
    std::string upper = id;
    // The cast to unsigned char matters because std::toupper is undefined for negative values. The
    // case also needs an id with at least one letter from a to f, since digits alone would leave
    // upper equal to id.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(failure([&] { client().get(session, upper, nullptr); }), kData);
    EXPECT_EQ(server.received().size(), 0u);

    // A reply for another conversation or request is refused.
    service->script("/conversations/" + id, {200, json::stringify(conversation_json())});
    // The scripted document has the fixture's own id, uid(1, '0'), instead of the one in the
    // request path. It is valid in itself, so only the comparison with the requested id can refuse
    // it.
    EXPECT_EQ(failure([&] { client().get(session, id, nullptr); }), kData);
    auto other = generation_json("pending");
    // Both conversation ids are set to the chat that was started, so the request id is the only
    // member out of place: uid(2, 'f') in answer to a poll for uid(1, 'f'). The lambda runs at
    // once and edits the document before it becomes text.
    service->script("/requests/" + uid(1, 'f'), {200, [&] { at(other, "requestId") = uid(2, 'f'); at(other, "conversation/id") = id; at(other, "conversationId") = id; return json::stringify(other); }()});
    EXPECT_EQ(failure([&] { client().poll(session, uid(1, 'f'), nullptr); }), kData);

    // The scripted replies above have been used up by now, so the next poll of the same request is
    // answered from the service's own state, here with three options.
    service->complete(uid(1, 'f'), 3);
    auto const done = client().poll(session, uid(1, 'f'), nullptr);
    EXPECT_TRUE(done.terminal());
    ASSERT_EQ(done.conversation.versions.size(), 1u);
    EXPECT_EQ(done.conversation.versions[0].options.size(), 3u);
    // The summary joins the names of the pedals in chain order with a newline. The fixtures'
    // resolved runtime names asset uid(1, 'b') Drive and asset uid(2, 'b') Amp.
    EXPECT_EQ(done.conversation.versions[0].options[0].pedal_summary, "Drive\nAmp");
}

TEST_F(PresetClient, turns_and_resumes_post_to_their_conversation) {
    auto const id = start_chat(uid(1, 'f'));
    service->complete(uid(1, 'f'));
    // The expected revision is 2 because completing the first request moved the chat on from
    // revision 1.
    auto const turn = preset_turn_body(uid(2, 'f'), 2, "More gain", std::nullopt, "refine", "");
    auto const g = client().submit(session, id, turn, nullptr);
    EXPECT_EQ(g.request_id, uid(2, 'f'));
    EXPECT_EQ(server.received().back().path, path("/conversations/" + id + "/turns"));
    EXPECT_EQ(server.received().back().body, turn);

    service->pause(uid(2, 'f'), "fp-9");
    auto const paused = client().poll(session, uid(2, 'f'), nullptr);
    EXPECT_EQ(paused.status, "awaitingAction");
    // The resume body is built from this conversation, so the test stops here if there is no
    // pending action to answer.
    ASSERT_TRUE(paused.conversation.pending_action.has_value());
    auto const resume = preset_resume_body(paused.conversation, uid(3, 'f'), "connected");
    // A resume is a request of its own: the reply must carry the new id uid(3, 'f') and not that
    // of the paused request uid(2, 'f').
    EXPECT_EQ(client().resume(session, id, resume, nullptr).request_id, uid(3, 'f'));
    EXPECT_EQ(server.received().back().path, path("/conversations/" + id + "/resume"));
    EXPECT_EQ(server.received().back().header("Prefer"), "respond-async");

    // Stopping is addressed to the resumed request and reports "stopping". It is sent with an
    // empty object as body and without the asynchronous preference, unlike the submit and resume
    // calls.
    EXPECT_EQ(client().stop(session, uid(3, 'f'), nullptr).status, "stopping");
    EXPECT_EQ(server.received().back().body, "{}");
    EXPECT_FALSE(server.received().back().has_header("Prefer"));
}

TEST_F(PresetClient, checks_request_bodies_before_sending) {
    auto const id = start_chat(uid(1, 'f'));
    server.clear_received();
    // Differs from a valid binding in the profile id alone, so the first case cannot fail for
    // another reason.
    auto other_profile = binding_value();
    other_profile.device_profile_id = "another-profile";
    // Each case breaks one rule for bodies or ids. The size case uses 131073 bytes, one more than
    // 128 * 1024 = 131072, and the upper-case id is paired with a plain "{}" body.
    struct Case {
        char const* name;
        std::function<void()> call;
    } const cases[] = {
        {"binding for another profile", [&] { client().submit(session, "", preset_create_body(uid(9, 'f'), "p", other_profile, "create"), nullptr); }},
        {"null binding on a synchronous request", [&] {
             // Written by hand so that the text holds an explicit null binding. The last case of
             // this test shows that null is accepted when a chat is created asynchronously.
             client().select(session, id, "{\"binding\":null,\"expectedRevision\":1,\"optionId\":\"" + uid(4, 'e') + "\",\"requestId\":\"" + uid(9, 'f') + "\",\"version\":1}", nullptr, false);
         }},
        {"selection keys in another order", [&] {
             // The same members as a valid selection, but optionId comes before expectedRevision.
             // The client insists on sorted keys, so the order alone must be enough to refuse it.
             client().select(session, id, "{\"optionId\":\"" + uid(4, 'e') + "\",\"expectedRevision\":1,\"requestId\":\"" + uid(9, 'f') + "\",\"version\":1}", nullptr, false);
         }},
        {"selection with an extra key", [&] {
             // The extra key stands in its sorted place between expectedRevision and optionId, so
             // this case tests the unknown member and not the key order.
             client().select(session, id, "{\"expectedRevision\":1,\"extra\":1,\"optionId\":\"" + uid(4, 'e') + "\",\"requestId\":\"" + uid(9, 'f') + "\",\"version\":1}", nullptr, false);
         }},
        {"selection above the revision bound", [&] { client().select(session, id, preset_selection_body(uid(9, 'f'), 1000001, uid(4, 'e'), 1), nullptr, false); }},
        {"body over 128 KiB", [&] { client().submit(session, id, std::string(131073, ' '), nullptr); }},
        {"body that is no object", [&] { client().submit(session, id, "[]", nullptr); }},
        {"turn for an upper-case id", [&] { client().submit(session, "AAAAAAAA-1111-4222-8333-000000000001", "{}", nullptr); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The texts may differ between cases, so it is enough that none is "accepted". The count
        // of received requests after the loop is what shows that the refusals came before sending.
        EXPECT_NE(failure(c.call), "accepted");
    }
    EXPECT_EQ(server.received().size(), 0u);
    // A null binding is fine on the asynchronous create.
    EXPECT_NO_THROW(client().submit(session, "", preset_create_body(uid(8, 'f'), "p", std::nullopt, "chat"), nullptr));
}

TEST_F(PresetClient, selection_must_land_one_revision_ahead) {
    auto const id = start_chat(uid(1, 'f'));
    service->complete(uid(1, 'f'));  // revision 2
    // The fixtures number options as version * 4 + index, so the first option of version 1 is
    // uid(4, 'e').
    auto const option = uid(4, 'e');
    // The body names revision 2 as the one it expects, so the reply must be at revision 3 and must
    // show the chosen option.
    auto const chosen = client().select(session, id, preset_selection_body(uid(2, 'f'), 2, option, 1), nullptr, false);
    EXPECT_EQ(chosen.revision, 3u);
    EXPECT_EQ(chosen.selected_option_id, option);

    // Two revisions ahead: refused unless newer replies are accepted.
    auto ahead = service->conversation(id);
    // The request below expects revision 3, so 4 would be the next one and 5 is two ahead. This is
    // a copy, so the service's own conversation stays as it was.
    at(ahead, "revision") = 5;
    service->script("/selection", {200, json::stringify(ahead)});
    EXPECT_EQ(failure([&] { client().select(session, id, preset_selection_body(uid(3, 'f'), 3, option, 1), nullptr, false); }), kData);
    // With the selection cleared too, the reply no longer shows the requested choice. The last
    // argument, true, lets the client take such a newer state, in which another change may have
    // replaced the selection.
    at(ahead, "selectedOptionId") = nullptr;
    at(ahead, "selectedVersion") = nullptr;
    service->script("/selection", {200, json::stringify(ahead)});
    EXPECT_EQ(client().select(session, id, preset_selection_body(uid(3, 'f'), 3, option, 1), nullptr, true).revision, 5u);
}

TEST_F(PresetClient, feedback_continue_delete_and_handoff_check_their_replies) {
    auto const id = start_chat(uid(1, 'f'));
    service->complete(uid(1, 'f'));
    auto const c = client().get(session, id, nullptr);
    auto const after = client().feedback(session, c, uid(4, 'e'), 1, true, nullptr);
    EXPECT_EQ(after.negative_feedback(uid(4, 'e'), 1), std::optional<bool>(true));
    auto const fb = json::parse(server.received().back().body, 4).asObject();
    // The caller passes no request id to feedback, so the client has to make one, and it must have
    // the canonical form.
    EXPECT_TRUE(is_canonical_id(fb.at("requestId").asString()));
    // Taken from the conversation passed in, which was read at revision 2 after the request
    // completed.
    EXPECT_EQ(fb.at("expectedRevision").asNumber(), 2.0);

    // A reply whose revision did not advance by exactly one is refused.
    service->script("/feedback", {200, json::stringify(service->conversation(id))});
    // The scripted reply is the conversation as it already stands after the first feedback, so its
    // revision has not moved past the one in `after`.
    EXPECT_EQ(failure([&] { client().feedback(session, after, uid(4, 'e'), 1, false, nullptr); }), kData);

    service->offer_handoff(id, 1, "Build a gated fuzz");
    // The chat is read again because the hand-off source has to name the revision the chat has
    // now, and the earlier copies may be behind it.
    auto const current = client().get(session, id, nullptr);
    PresetFxHandoffSource const source{id, uid(1, '6'), current.revision, 1};
    auto const claim = client().claim_fx_handoff(session, source, uid(5, 'f'), nullptr);
    EXPECT_EQ(claim.draft_id, 41u);
    EXPECT_EQ(claim.prompt, "Build a gated fuzz");
    EXPECT_TRUE(claim.auto_start_granted);

    // Uses the revision from the claim's reply, since claiming moves the conversation ahead and
    // `current` is out of date by then.
    auto const next = client().continue_chat(session, id, preset_lifecycle_body(uid(6, 'f'), claim.conversation.revision), nullptr);
    EXPECT_NE(next.id, id);
    auto same = service->conversation(id);
    // The reply names the right predecessor but still has the old chat's id. Continuing must lead
    // to a different conversation, so this is refused.
    at(same, "continuedFromConversationId") = id;
    service->script("/continue", {200, json::stringify(same)});
    EXPECT_EQ(failure([&] { client().continue_chat(session, id, preset_lifecycle_body(uid(7, 'f'), 1), nullptr); }), kData);

    // The delete request expects revision 1, so a good reply has the same conversation id, deleted
    // set to true and revision 2. Each row breaks one of these three.
    struct Deletion {
        char const* name;
        std::string reply;
    } const refused[] = {
        {"not deleted", json::stringify(Object{{"conversationId", next.id}, {"deleted", false}, {"revision", 2}})},
        {"revision not ahead", json::stringify(Object{{"conversationId", next.id}, {"deleted", true}, {"revision", 1}})},
        {"another conversation", json::stringify(Object{{"conversationId", id}, {"deleted", true}, {"revision", 2}})},
    };
    for (auto const& d : refused) {
        SCOPED_TRACE(d.name);
        service->script("/delete", {200, d.reply});
        EXPECT_EQ(failure([&] { client().delete_chat(session, next.id, preset_lifecycle_body(uid(8, 'f'), 1), nullptr); }), kData);
    }
    // The same call with the same body succeeds once the service answers for itself, so the
    // refusals above were due to the replies and not to the request.
    EXPECT_NO_THROW(client().delete_chat(session, next.id, preset_lifecycle_body(uid(8, 'f'), 1), nullptr));
}

TEST_F(PresetClient, handoff_claims_are_checked_member_by_member) {
    auto const id = start_chat(uid(1, 'f'));
    service->complete(uid(1, 'f'));
    service->offer_handoff(id, 1, "Build a gated fuzz");
    auto const revision = client().get(session, id, nullptr).revision;
    PresetFxHandoffSource const source{id, uid(1, '6'), revision, 1};
    // Builds a claim reply that is valid in full, then lets the case spoil it. The draft, hand-off
    // id and prompt stand both at the top level and inside the version, and the client compares
    // the two places.
    auto const reply = [&](std::function<void(Value&)> const& change) {
        auto conversation = service->conversation(id);
        at(conversation, "revision") = revision + 1;
        at(conversation, "versions/0/fxBuilderHandoff") = Object{{"draftId", 41}, {"id", uid(1, '6')}, {"prompt", "Build a gated fuzz"},
                                                                 {"sourceVersion", 1}, {"status", "claimed"}};
        Value doc = Object{{"autoStartGranted", true}, {"conversation", conversation}, {"draftId", 41},
                           {"handoffId", uid(1, '6')}, {"prompt", "Build a gated fuzz"}};
        change(doc);
        return json::stringify(doc);
    };
    // The "draft 0" case changes both copies of the number so that they still agree, which leaves
    // the zero itself as the fault. The prompt case changes only the last letter from z to Z, so
    // the comparison must be exact and respect case.
    struct Case {
        char const* name;
        std::function<void(Value&)> change;
    } const cases[] = {
        {"draft 0", [](Value& d) { at(d, "draftId") = 0; at(d, "conversation/versions/0/fxBuilderHandoff/draftId") = 0; }},
        {"status offered", [](Value& d) { at(d, "conversation/versions/0/fxBuilderHandoff/status") = "offered"; }},
        {"prompt one byte apart", [](Value& d) { at(d, "conversation/versions/0/fxBuilderHandoff/prompt") = "Build a gated fuzZ"; }},
        {"another hand-off", [](Value& d) { at(d, "handoffId") = uid(2, '6'); }},
        {"revision not ahead while auto-started", [&](Value& d) { at(d, "conversation/revision") = revision; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        service->script("/fx-handoff", {200, reply(c.change)});
        EXPECT_EQ(failure([&] { client().claim_fx_handoff(session, source, uid(5, 'f'), nullptr); }), kData);
    }
    // The counterpart of the last case: without an automatic start, a reply at the unchanged
    // revision is accepted.
    service->script("/fx-handoff", {200, reply([&](Value& d) { at(d, "autoStartGranted") = false; at(d, "conversation/revision") = revision; })});
    EXPECT_FALSE(client().claim_fx_handoff(session, source, uid(5, 'f'), nullptr).auto_start_granted);
}

TEST_F(PresetClient, service_refusals_arrive_typed) {
    auto const id = start_chat(uid(1, 'f'));
    // Sends the same turn each time, at revision 1 because the first request was never completed.
    // Only the scripted reply varies from one step to the next.
    auto const turn = [&] { client().submit(session, id, preset_turn_body(uid(2, 'f'), 1, "p", std::nullopt, "chat", ""), nullptr); };
    service->script("/turns", {409, json::stringify(Object{{"code", "revisionConflict"}, {"conversationId", id}})});
    // The type depends on the code in the body and not on the status alone: a 409 with an empty
    // object, further down, becomes the general failure text.
    EXPECT_THROW(turn(), PresetTurnRevisionConflict);
    struct Limit {
        char const* code;
        PresetRequestLimit limit;
    } const limits[] = {{"dailyRequestLimit", PresetRequestLimit::daily_request_limit},
                        {"monthlyPromptLimit", PresetRequestLimit::monthly_prompt_limit},
                        {"plannerBusy", PresetRequestLimit::planner_busy},
                        {"conversationLimit", PresetRequestLimit::conversation_limit},
                        {"turnLimit", PresetRequestLimit::turn_limit},
                        {"somethingElse", PresetRequestLimit::none}};
    // A code the client does not know still arrives as an HttpFailure with status 429, but its
    // limit is none, so callers must handle that value too.
    for (auto const& l : limits) {
        SCOPED_TRACE(l.code);
        service->script("/turns", {429, json::stringify(Object{{"code", l.code}})});
        try {
            turn();
            ADD_FAILURE() << "accepted";
        } catch (HttpFailure const& f) {
            EXPECT_EQ(f.status, 429);
            EXPECT_EQ(f.limit, l.limit);
        }
    }
    struct Status {
        int status;
        char const* text;
    } const statuses[] = {{403, "This account cannot access the requested effect"},
                          {500, "Customer request failed; check connection or retry later"},
                          {409, "Customer request failed; check connection or retry later"}};
    for (auto const& s : statuses) {
        service->script("/turns", {s.status, "{}"});
        EXPECT_EQ(failure(turn), s.text) << s.status;
    }
    // None of the 403, 409, 429 and 500 replies above may end the session. The 401 has to come
    // last, because it signs the account out and later turns would no longer have a valid session.
    EXPECT_TRUE(account->session_is_current(session));
    service->script("/turns", {401, "{}"});
    EXPECT_EQ(failure(turn), "Customer sign-in expired or was rejected");
    EXPECT_FALSE(account->session_is_current(session));
    EXPECT_FALSE(account->view().signed_in);
}

TEST_F(PresetClient, an_abandoned_request_fails_even_when_its_reply_arrives) {
    auto const id = start_chat(uid(1, 'f'));
    // The flag is atomic because this thread sets it while the request runs on another one.
    auto const cancel = std::make_shared<std::atomic<bool>>(false);
    service->script("/conversations/" + id, {0, "", false, true});
    // The call runs on its own thread because the server holds its reply back until release(), so
    // calling it here would block before the flag could be set.
    auto pending = std::async(std::launch::async, [&] { return failure([&] { client().get(session, id, cancel); }); });
    while (server.count(path("/conversations/" + id)) == 0) std::this_thread::yield();
    // The loop above has waited until the request reached the server, and the flag is set before
    // the reply is released. Swapping these steps could let the call finish normally or never be
    // sent.
    cancel->store(true);
    server.release();
    EXPECT_NE(pending.get(), "accepted");
    // The flag is still set, so a new call given the same flag is refused as well.
    EXPECT_EQ(failure([&] { client().active(session, cancel); }), kData);
    EXPECT_EQ(failure([&] { PresetBuilderClient(nullptr); }), kData);
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
