// Chat and proposal actions against the scripted service: select with its saved request,
// feedback marks and their undo, continuing and deleting a chat, the FX hand-off claim,
// taking a proposal out for the board, and kept plans.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/backend/files.hpp"
#include "app/backend/tests/support/failure.hpp"
#include "app/preset_builder/preset_builder_workflow.hpp"
#include "app/preset_builder/tests/support/preset_account.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

using namespace plugin::backend;
using plugin::backend::testing::failure;
namespace fs = std::filesystem;

// A std::string, so that it compares by content with the text that failure() returns.
std::string const kRecoveryFailure(kPresetRecoveryError);

// Each test starts from one finished chat, whose first version holds at least two proposals:
// option is the first, and some tests take the second as the other choice.
class PresetActions : public PresetWorkflowTest {
protected:
    void SetUp() override {
        // The base must run first: workflow, service and session used below come from it.
        PresetWorkflowTest::SetUp();
        // The same request id goes to generate and to complete, which ties the service's result to
        // this request; the poll after it then brings the finished chat into the view.
        workflow->generate(workflow->refresh(nullptr, "", nullptr), "Warm crunch", true, nullptr, uid(1, 'f'));
        service->complete(uid(1, 'f'), 3);
        shown = workflow->poll(nullptr);
        id = shown.conversation->id;
        option = shown.conversation->versions[0].options[0].id;
    }
    // Only builds the path and creates nothing, so tests can use it to check that the folder does
    // not exist yet.
    fs::path plans() const { return files::path(workflow->folder(session)) / "Plans"; }

    // A snapshot from SetUp that does not follow later actions. Once an action has changed the
    // chat, the tests pass on the view it returned or a fresh one from inspect.
    PresetBuilderView shown;
    std::string id;
    std::string option;
};

TEST_F(PresetActions, select_records_the_choice_and_a_lost_reply_is_recovered) {
    // The proposals sit in version 1, so asking for version 7 must be refused, and the next check
    // shows that the refusal left no saved request behind.
    EXPECT_EQ(failure([&] { workflow->select(shown, option, 7, nullptr); }), kRecoveryFailure);
    EXPECT_FALSE(workflow->read(session).pending.has_value());
    auto const chosen = workflow->select(shown, option, 1, nullptr);
    EXPECT_EQ(chosen.status, "Proposal selected for this chat. Your current sound has not changed.");
    EXPECT_EQ(chosen.conversation->selected_option_id, option);
    EXPECT_FALSE(chosen.pending.has_value());

    // The reply is lost after the service applied it: poll finds the newer revision.
    auto const other = chosen.conversation->versions[0].options[1].id;
    service->script("/selection", {0, "", true, false});
    // Only the fact of a failure matters here, not its text; the request must still be saved
    // afterwards, or poll would have nothing to recover.
    EXPECT_NE(failure([&] { workflow->select(chosen, other, 1, nullptr); }), "accepted");
    ASSERT_EQ(workflow->read(session).pending->kind, "selection");
    auto const recovered = workflow->poll(nullptr);
    EXPECT_EQ(recovered.status, "The service's current selection was refreshed. Your Pedalboard is unchanged.");
    EXPECT_EQ(recovered.conversation->selected_option_id, other);
    EXPECT_FALSE(recovered.pending.has_value());

    // Never delivered: poll keeps it, retry resends the same body once.
    service->script("/selection", {500, "{}"});
    // Unlike the lost reply above, the scripted 500 leaves the service without the choice, so poll
    // cannot settle the request and must keep it.
    EXPECT_THROW(workflow->select(recovered, option, 1, nullptr), HttpFailure);
    auto const kept = workflow->poll(nullptr);
    EXPECT_EQ(kept.status, "The selection has not been recorded. Retry the saved selection to resend the same request. Your Pedalboard is unchanged.");
    // Taken before the retry, which clears the saved request on success; the last request the
    // server received must carry exactly these bytes.
    auto const body = kept.pending->body;
    auto const resent = workflow->retry(kept, nullptr);
    EXPECT_EQ(server.received().back().body, body);
    EXPECT_EQ(resent.status, "Proposal selected for this chat. Your current sound has not changed.");
    // Two sends under one request id count as one application: the first was answered with 500,
    // only the retry took effect.
    EXPECT_EQ(service->applied(kept.pending->request_id), 1);
}

TEST_F(PresetActions, feedback_marks_and_unmarks_a_proposal) {
    // The view passed in decides the direction: shown has no mark, so isNegative true is sent;
    // marked already has one, so the same call then sends false.
    auto const marked = workflow->toggle_feedback(shown, option, 1, nullptr);
    EXPECT_EQ(marked.status, "Feedback saved. We'll avoid this exact tone in this chat.");
    EXPECT_EQ(json::parse(server.received().back().body, 4).asObject().at("isNegative"), Value(true));
    auto const undone = workflow->toggle_feedback(marked, option, 1, nullptr);
    EXPECT_EQ(undone.status, "Feedback removed.");
    EXPECT_EQ(json::parse(server.received().back().body, 4).asObject().at("isNegative"), Value(false));
    // A record with negative false counts as not marked.
    EXPECT_EQ(workflow->toggle_feedback(undone, option, 1, nullptr).status, "Feedback saved. We'll avoid this exact tone in this chat.");

    // Takes the current view, because the toggles above have moved the chat on since shown.
    auto const now = workflow->inspect(nullptr);
    // A 503 leaves open whether the mark was stored, so the call returns a view with a warning
    // instead of throwing; the 403 further down is a plain refusal and does throw.
    service->script("/feedback", {503, "{}"});
    EXPECT_EQ(workflow->toggle_feedback(now, option, 1, nullptr).status,
              "Feedback couldn't be confirmed. Check the current label before trying again.");
    service->script("/feedback", {403, "{}"});
    EXPECT_THROW(workflow->toggle_feedback(workflow->inspect(nullptr), option, 1, nullptr), HttpFailure);
}

TEST_F(PresetActions, continue_and_delete_finish_through_the_saved_request) {
    // The flag picks the action: false continues the chat in a new one, true deletes it.
    auto const next = workflow->change_chat(shown, false, nullptr);
    EXPECT_EQ(next.status, "New chat opened with the earlier context.");
    EXPECT_NE(next.conversation->id, id);
    ASSERT_FALSE(next.page.items.empty());
    // The new chat must also lead the list, not just be the open conversation.
    EXPECT_EQ(next.page.items.front().id, next.conversation->id);

    // A deletion answered with 500 stays saved; poll refuses it; retry finishes it.
    service->script("/delete", {500, "{}"});
    EXPECT_THROW(workflow->change_chat(next, true, nullptr), HttpFailure);
    ASSERT_EQ(workflow->read(session).pending->kind, "delete");
    EXPECT_EQ(failure([&] { workflow->poll(nullptr); }), kRecoveryFailure);
    // The local copy has to survive while the deletion is unconfirmed and may go only once the
    // retry has succeeded; the two checks on this path cover both sides.
    auto const cached = files::path(workflow->folder(session)) / "Conversations" / (next.conversation->id + ".json");
    EXPECT_TRUE(fs::exists(cached));
    // Retry gets a fresh view, since next was taken before the deletion was saved.
    auto const gone = workflow->retry(workflow->inspect(nullptr), nullptr);
    EXPECT_EQ(gone.status, "Chat deleted. Your saved presets are still in My Presets.");
    EXPECT_FALSE(gone.conversation.has_value());
    EXPECT_FALSE(fs::exists(cached));

    // A 404 ends the saved request and still reports the failure.
    workflow->open(workflow->refresh(nullptr, "", nullptr), id, nullptr);
    service->script("/delete", {404, "{}"});
    EXPECT_THROW(workflow->change_chat(workflow->inspect(nullptr), true, nullptr), HttpFailure);
    EXPECT_FALSE(workflow->read(session).pending.has_value());
}

TEST_F(PresetActions, the_fx_handoff_claim_checks_the_prompt) {
    // The claim must present the digest of exactly this prompt. The first attempt differs only in
    // its last letter, Z for z, and is refused.
    service->offer_handoff(id, 1, "Build a gated fuzz");
    auto const current = workflow->client().get(session, id, nullptr);
    PresetFxHandoffSource const source{id, uid(1, '6'), current.revision, 1};
    EXPECT_EQ(failure([&] { workflow->claim_fx_draft(session, source, uid(7, 'f'), preset_digest("Build a gated fuzZ"), nullptr); }),
              kRecoveryFailure);
    // The revision is read again and a new request id used, so the second claim depends on nothing
    // the first attempt may have changed.
    auto const source2 = PresetFxHandoffSource{id, uid(1, '6'), workflow->client().get(session, id, nullptr).revision, 1};
    auto const claim = workflow->claim_fx_draft(session, source2, uid(8, 'f'), preset_digest("Build a gated fuzz"), nullptr);
    EXPECT_EQ(claim.draft_id, 41u);
    // The claim's newer chat must also have reached the local state, which inspect shows.
    EXPECT_EQ(workflow->inspect(nullptr).conversation->revision, claim.conversation.revision);
}

TEST_F(PresetActions, selection_takes_a_usable_proposal_for_the_board) {
    // Unlike select, this returns the proposal with the account, epoch, binding and runtime it
    // belongs to, so that each can be checked against the current session and service.
    auto const chosen = workflow->selection(shown, option, 1, nullptr);
    EXPECT_EQ(chosen.account, workflow->key(session));
    EXPECT_EQ(chosen.conversation_id, id);
    EXPECT_EQ(chosen.epoch, session.epoch);
    EXPECT_EQ(chosen.candidate.id, option);
    EXPECT_EQ(chosen.binding, binding_value());
    EXPECT_EQ(chosen.runtime, json::stringify(service->capabilities().asObject().at("planningRuntime")));
    EXPECT_FALSE(chosen.original_binding.has_value());

    // A copy, not a reference: the service's capabilities are overwritten twice below and put back
    // from it.
    auto caps = service->capabilities();
    service->capabilities() = Object{{"availability", "maintenance"}, {"enabled", false}, {"limits", at(caps, "limits")}, {"schemaVersion", 1}};
    // Caught by hand because the failure's code is checked, not its text; without ADD_FAILURE a
    // call that does not throw would pass unnoticed.
    try {
        workflow->selection(shown, option, 1, nullptr);
        ADD_FAILURE() << "accepted";
    } catch (PresetProposalAuthorityFailure const& f) {
        EXPECT_EQ(f.code, 1);
    }
    // A newer binding that the version's runtime cannot be carried to: code 0.
    service->capabilities() = caps;
    // The manifest version is changed in all three places, so the service's capabilities agree
    // with themselves and differ only from what the stored version was made with.
    at(service->capabilities(), "binding/manifestVersion") = "manifest-8";
    at(service->capabilities(), "planningRuntime/binding/manifestVersion") = "manifest-8";
    at(service->capabilities(), "planningRuntime/manifest/version") = "manifest-8";
    try {
        workflow->selection(shown, option, 1, nullptr);
        ADD_FAILURE() << "accepted";
    } catch (PresetProposalAuthorityFailure const& f) {
        EXPECT_EQ(f.code, 0);
    }
    // Restored so that the last refusal can come only from the proposal itself.
    service->capabilities() = caps;
    // An unusable proposal is refused.
    auto conversation = service->conversation(id);
    at(conversation, "versions/0/options/1/validation/usable") = false;
    // The edited chat gets a higher revision along with the changed flag, and the refresh below
    // fetches it, since shown still holds the usable proposal.
    at(conversation, "revision") = 50;
    service->set_conversation(id, conversation);
    auto const fresh = workflow->refresh(nullptr, "", nullptr);
    EXPECT_EQ(failure([&] { workflow->selection(fresh, fresh.conversation->versions[0].options[1].id, 1, nullptr); }), kRecoveryFailure);
}

TEST_F(PresetActions, kept_plans_are_written_once_with_their_exact_keys) {
    // Asking for the folder before any plan is kept gives an empty File and must not create the
    // folder.
    EXPECT_EQ(workflow->kept_plans_folder(shown, nullptr), juce::File());
    EXPECT_FALSE(fs::exists(plans()));
    auto const file = workflow->keep_plan(shown, option, 1, nullptr);
    auto const path = files::path(file);
    EXPECT_EQ(path.filename(), shown.conversation->versions[0].options[0].plan.id + ".json");
    // lstat looks at the entry itself: a symbolic link would show its own mode rather than that of
    // its target.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    auto const doc = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), 32);
    std::vector<std::string> keys;
    for (auto const& [k, v] : doc.asObject()) keys.push_back(k);
    // Comparing the whole list catches an added key as well as a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"account", "binding", "conversationId", "optionId", "plan", "playbackApproved",
                                              "schemaVersion", "version"}));
    EXPECT_EQ(doc.asObject().at("playbackApproved"), Value(false));
    EXPECT_EQ(doc.asObject().at("binding"), binding_json());
    // The service's plan goes through stringify and parse first, so both sides have been read back
    // from text before they are compared.
    EXPECT_EQ(doc.asObject().at("plan"), json::parse(json::stringify(service->conversation(id).asObject().at("versions").asArray()[0].asObject().at("options").asArray()[0].asObject().at("plan")), 32));
    auto const again = workflow->inspect(nullptr);
    EXPECT_TRUE(again.has_plans);
    // Keeping the same proposal again gives the same file instead of a second one.
    EXPECT_EQ(workflow->keep_plan(again, option, 1, nullptr), file);
    EXPECT_EQ(workflow->kept_plans_folder(again, nullptr), file.getParentDirectory());
    // 128 entries refuse a new plan.
    for (int i = 0; i < 127; ++i) std::ofstream(plans() / ("other-" + std::to_string(i)));
    // The 127 empty files and the plan already kept make 128. The second proposal is asked for
    // because the first has its file already and would not be a new plan.
    EXPECT_EQ(failure([&] { workflow->keep_plan(again, shown.conversation->versions[0].options[1].id, 1, nullptr); }), kRecoveryFailure);
}

// A service that echoes the request's authorisation into its error bodies: the token shows
// in no error text, no saved request, no cached chat and no kept plan.
TEST_F(PresetActions, the_bearer_token_reaches_no_error_text_and_no_file) {
    // Searching for this part alone also finds the token where the text in front of it was cut off
    // or changed.
    std::string const secret = "tok_secret";
    std::string const echo = R"({"code":"revisionConflict","message":"Authorization: Bearer access-1.tok_secret"})";
    std::vector<std::string> texts;
    // Collects whatever each call ends with, without expecting a particular outcome, since the
    // statuses lead to different ones.
    auto const keep = [&](std::function<void()> const& f) { texts.push_back(failure(f)); };
    // Done first, so that a kept plan is among the files searched at the end.
    workflow->keep_plan(shown, option, 1, nullptr);
    for (int status : {400, 403, 404, 409, 429, 500, 503}) {
        SCOPED_TRACE(status);
        service->script("/selection", {status, echo});
        keep([&] { workflow->select(workflow->inspect(nullptr), option, 1, nullptr); });
        // Scripted again because the select before it used up the first answer. Where select left
        // no saved request, the retry is refused before anything is sent.
        service->script("/selection", {status, echo});
        keep([&] { workflow->retry(workflow->inspect(nullptr), nullptr); });
        keep([&] { workflow->poll(nullptr); });
        service->script("/conversations", {status, echo, false, false, "GET"});
        keep([&] { workflow->refresh(nullptr, "", nullptr); });
        service->script("/feedback", {status, echo});
        keep([&] { workflow->toggle_feedback(workflow->inspect(nullptr), option, 1, nullptr); });
    }
    // Kept out of the loop and run last, after the calls that need a working sign-in.
    service->script("/conversations", {401, echo, false, false, "GET"});
    keep([&] { workflow->refresh(nullptr, "", nullptr); });
    // The service's own failures were reported, not only refusals before sending.
    EXPECT_GE(std::set<std::string>(texts.begin(), texts.end()).size(), 4u);
    for (auto const& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    std::size_t files_read = 0;
    // Walks the whole root, not just this account's folder, and reads each file as raw bytes, so a
    // token in any format of file would be found.
    for (auto const& entry : fs::recursive_directory_iterator(files::path(workflow->root()))) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string const bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find("refresh-secret"), std::string::npos) << entry.path();
        // Counted so that the search cannot pass by finding no files.
        ++files_read;
    }
    EXPECT_GE(files_read, 3u);  // the state file, the cached chat and the kept plan
    EXPECT_TRUE(fs::exists(plans()));
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
