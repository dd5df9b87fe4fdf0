// Views of the store and the operations that make them, against the scripted service:
// inspect, refresh (with and without progress), open, accept, the freshness check, and
// the recovery of a damaged state file or a lost conversation cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "app/backend/files.hpp"
#include "app/backend/tests/support/failure.hpp"
#include "app/preset_builder/preset_builder_workflow.hpp"
#include "app/preset_builder/tests/support/preset_account.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

using namespace plugin::backend;
using plugin::backend::testing::failure;
namespace fs = std::filesystem;

std::string const kRecoveryText(kPresetRecoveryError);

class PresetViews : public PresetWorkflowTest {
protected:
    // A chat created at the service and saved as the pending create, as `generate` leaves it.
    PresetGeneration saved_create(std::string const& request_id) {
        PresetPendingRequest p;
        p.kind = "create";
        p.request_id = request_id;
        p.version_request_id = request_id;
        p.body = preset_create_body(request_id, "Warm crunch", binding_value(), "create");
        workflow->write(session, {"", p}, nullptr);
        return workflow->client().submit(session, "", p.body, nullptr);
    }
    // A chat with one completed version, open in the store.
    std::string open_chat(std::uint32_t n = 1) {
        saved_create(uid(n, 'f'));
        service->complete(uid(n, 'f'));
        auto const done = workflow->client().poll(session, uid(n, 'f'), nullptr);
        workflow->accept(session, workflow->read(session), done, nullptr);
        return done.conversation_id;
    }

};

TEST_F(PresetViews, inspect_shows_an_empty_store) {
    auto const v = workflow->inspect(nullptr);
    EXPECT_EQ(v.account, workflow->key(session));
    EXPECT_EQ(v.epoch, session.epoch);
    EXPECT_FALSE(v.conversation.has_value());
    EXPECT_FALSE(v.pending.has_value());
    EXPECT_FALSE(v.has_plans);
    EXPECT_EQ(v.status, "Refresh chats to load your account's Preset Builder. Planning never changes your current sound.");
}

TEST_F(PresetViews, accept_follows_a_generation_to_its_proposals) {
    auto const pending = saved_create(uid(1, 'f'));
    auto const running = workflow->accept(session, workflow->read(session), pending, nullptr);
    EXPECT_EQ(running.status, "Your request is still running. You can check progress later.");
    EXPECT_EQ(running.poll_after_ms, 750u);
    ASSERT_TRUE(running.pending.has_value());
    EXPECT_FALSE(running.capabilities.has_value());
    EXPECT_EQ(workflow->read(session).current, pending.conversation_id);

    service->complete(uid(1, 'f'), 3);
    auto const done = workflow->accept(session, workflow->read(session), workflow->client().poll(session, uid(1, 'f'), nullptr), nullptr);
    EXPECT_EQ(done.status, "Your proposals are ready to review. Select one to try or save.");
    EXPECT_FALSE(done.pending.has_value());
    EXPECT_TRUE(done.capabilities.has_value());
    EXPECT_EQ(done.reply_request_id, uid(1, 'f'));
    ASSERT_TRUE(done.conversation.has_value());
    EXPECT_EQ(done.conversation->versions.at(0).options.size(), 3u);
    EXPECT_FALSE(workflow->read(session).pending.has_value());
    // A reply for another request is refused and leaves the store alone.
    EXPECT_EQ(failure([&] { workflow->accept(session, workflow->read(session), workflow->client().poll(session, uid(1, 'f'), nullptr), nullptr); }),
              kRecoveryText);
}

TEST_F(PresetViews, accept_words_each_outcome) {
    struct Case {
        char const* name;
        std::string status;
        std::function<void(Value&)> change;  // on the version
        char const* text;
    } const cases[] = {
        {"some unusable", "complete", [](Value& v) { at(v, "options/1/validation/usable") = false; },
         "Some proposals are unavailable. Choose an available one to try or save."},
        {"no binding", "complete", [](Value& v) { v.asObject().erase("binding"); },
         "None of these proposals are available to try or save."},
        {"hand-off reply", "complete", [](Value& v) { at(v, "options") = Array{}; at(v, "fxBuilderHandoff") = Object{{"id", uid(3)}, {"prompt", "fuzz"}}; },
         "Open FX Builder to create the effect described in this reply."},
        {"plain reply", "complete", [](Value& v) { at(v, "options") = Array{}; }, "Reply added to this chat. Your current Pedalboard is unchanged."},
        {"failed for assets", "failed", [](Value& v) { at(v, "options") = Array{}; at(v, "issues") = Array{Object{{"code", "insufficientAssets"}}}; },
         "No matching effects or models were available for this request. Your chat and current sound are kept."},
        {"failed", "failed", [](Value& v) { at(v, "options") = Array{}; },
         "This request did not complete. Its chat is saved; your current Pedalboard is unchanged."},
        {"awaiting", "awaitingAction", [](Value&) {}, "This request is waiting for a choice. Connect TONE3000 or continue with your library."},
        {"cancelled", "cancelled", [](Value&) {}, "The service confirms this request is cancelled. Your chat and current sound are kept."},
        {"stopping", "stopping", [](Value&) {}, "Stop requested. Waiting for confirmation."},
    };
    std::uint32_t n = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const request = uid(n++, 'f');
        auto g = saved_create(request);
        auto doc = json::parse(g.conversation.json, 32);
        auto version = version_json(1, 2);
        at(version, "requestId") = request;
        c.change(version);
        at(doc, "versions") = Array{version};
        g.conversation = read_preset_conversation(doc);
        g.status = c.status;
        auto const v = workflow->accept(session, workflow->read(session), g, nullptr);
        EXPECT_EQ(v.status, c.text);
        EXPECT_EQ(v.pending.has_value(), c.status == "stopping");
        EXPECT_EQ(v.stop_requested, c.status == "stopping");
        if (v.pending) workflow->write(session, {}, nullptr);
    }
}

TEST_F(PresetViews, refresh_reports_progress_and_lists_the_open_chat) {
    auto const id = open_chat();
    std::vector<PresetBuilderView> reports;
    auto const v = workflow->refresh(nullptr, "", [&](PresetBuilderView r) { reports.push_back(std::move(r)); });
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].status, "Loading your chats...");
    ASSERT_EQ(reports[0].page.items.size(), 1u);
    EXPECT_EQ(reports[0].page.items[0].id, id);
    EXPECT_EQ(reports[1].status, "Checking planning availability...");
    EXPECT_EQ(reports[1].page.next_cursor, "20");
    EXPECT_EQ(v.status, "Chats refreshed. Choose a chat or describe a new Pedalboard; no generation or playback has started.");
}

TEST_F(PresetViews, refresh_words_what_the_service_offers) {
    struct Case {
        char const* name;
        std::function<void(Value&)> change;
        char const* text;
    } const cases[] = {
        {"disabled", [](Value& c) { at(c, "enabled") = false; },
         "Chats refreshed, but new preset planning is not available for this account right now. Your downloaded effects and current sound still work."},
        {"no asynchronous generation", [](Value& c) { at(c, "supportsAsyncRequests") = false; },
         "This server lacks asynchronous generation. You can still open saved chats."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = service->capabilities();
        c.change(service->capabilities());
        EXPECT_EQ(workflow->refresh(nullptr, "", nullptr).status, c.text);
        service->capabilities() = saved;
    }
    saved_create(uid(1, 'f'));
    EXPECT_EQ(workflow->inspect(nullptr).status, "Your request is saved. Check progress to retrieve it without submitting another generation.");
    EXPECT_EQ(workflow->refresh(nullptr, "", nullptr).status, "Saved request recovered. Choose Check progress.");
}

TEST_F(PresetViews, refresh_brings_a_newer_open_chat_from_the_service) {
    auto const id = open_chat();
    auto newer = service->conversation(id);
    at(newer, "revision") = 9;
    at(newer, "title") = "Renamed elsewhere";
    service->set_conversation(id, newer);
    EXPECT_EQ(workflow->refresh(nullptr, "40", nullptr).conversation->title, "Warm crunch");  // not on a later page
    auto const v = workflow->refresh(nullptr, "", nullptr);
    EXPECT_EQ(v.conversation->title, "Renamed elsewhere");
    EXPECT_EQ(v.conversation->revision, 9u);
}

TEST_F(PresetViews, open_needs_the_view_the_page_shows_and_no_saved_request) {
    auto const id = open_chat();
    auto const shown = workflow->refresh(nullptr, "", nullptr);
    auto const other = workflow->client().submit(session, "", preset_create_body(uid(5, 'f'), "Clean", std::nullopt, "chat"), nullptr);
    auto const opened = workflow->open(shown, other.conversation_id, nullptr);
    EXPECT_EQ(opened.conversation->id, other.conversation_id);
    EXPECT_EQ(opened.status, "Chat opened. Choosing a proposal does not change your Pedalboard.");
    EXPECT_EQ(opened.page.items.size(), shown.page.items.size());
    // The earlier view no longer matches the store.
    EXPECT_EQ(failure([&] { workflow->open(shown, id, nullptr); }), kRecoveryText);
    // A saved request refuses opening another chat.
    PresetPendingRequest p;
    p.kind = "delete";
    p.request_id = uid(6, 'f');
    p.version_request_id = p.request_id;
    p.conversation_id = other.conversation_id;
    p.expected_revision = 1;
    p.body = preset_lifecycle_body(p.request_id, 1);
    workflow->write(session, {other.conversation_id, p}, nullptr);
    auto const with_saved = workflow->inspect(nullptr);
    EXPECT_EQ(with_saved.status, "Chat action saved. Retry the same action to confirm its result.");
    server.clear_received();
    EXPECT_EQ(failure([&] { workflow->open(with_saved, id, nullptr); }), kRecoveryText);
    EXPECT_EQ(server.count(std::string(kPrefix) + "/conversations/" + id), 0u);
}

TEST_F(PresetViews, refresh_sets_a_damaged_state_file_aside) {
    auto const state = account_folder() / "state-v1.json";
    fs::create_directories(account_folder());
    std::ofstream(state) << "{\"account\":\"someone else\"}";
    EXPECT_EQ(failure([&] { workflow->inspect(nullptr); }), kRecoveryText);
    EXPECT_EQ(failure([&] { workflow->inspect(nullptr); }), kRecoveryText);  // stays until refresh
    auto const v = workflow->refresh(nullptr, "", nullptr);
    EXPECT_FALSE(v.pending.has_value());
    EXPECT_FALSE(fs::exists(state));
    auto const aside = account_folder() / "state-v1.set-aside-1.json";
    ASSERT_TRUE(fs::exists(aside));
    std::ifstream in(aside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"account\":\"someone else\"}");
    EXPECT_NO_THROW(workflow->inspect(nullptr));
    // A second damaged file goes beside the first, never over it.
    std::ofstream(state) << "[]";
    workflow->refresh(nullptr, "", nullptr);
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_TRUE(fs::exists(account_folder() / "state-v1.set-aside-2.json"));
}

// A state file that cannot be read says nothing about its content: it stays where it is, a
// saved request in it is not lost, and refresh reports the file layer's error.
TEST_F(PresetViews, refresh_keeps_a_state_file_it_cannot_read) {
    auto const state = account_folder() / "state-v1.json";
    auto const elsewhere = base / "elsewhere-state.json";
    struct Case {
        char const* name;
        std::function<void()> arrange;
    } const cases[] = {
        {"a link in its place", [&] {
             std::ofstream(elsewhere) << "{}";
             fs::create_symlink(elsewhere, state);
         }},
        {"a folder in its place", [&] { fs::create_directory(state); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(account_folder());
        c.arrange();
        EXPECT_EQ(failure([&] { workflow->refresh(nullptr, "", nullptr); }), "Cache file is missing, linked or oversized");
        EXPECT_TRUE(fs::exists(fs::symlink_status(state)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(account_folder() / "state-v1.set-aside-1.json")));
        fs::remove_all(state);
    }
}

// The open chat's cache is gone and so is the chat at the service: the store forgets the chat
// instead of failing every refresh and open until files are deleted by hand.
TEST_F(PresetViews, a_chat_the_service_deleted_is_closed_when_its_cache_is_lost) {
    struct Case {
        char const* name;
        std::function<std::string(PresetBuilderView const& shown)> recover;
    } const cases[] = {
        {"refresh", [&](PresetBuilderView const&) {
             auto const v = workflow->refresh(nullptr, "", nullptr);
             EXPECT_FALSE(v.conversation.has_value());
             EXPECT_TRUE(v.page.items.empty());
             return std::string("accepted");
         }},
        // The page's view showed the chat, so this open is refused once; the store is repaired.
        {"open", [&](PresetBuilderView const& shown) { return failure([&] { workflow->open(shown, uid(9, 'e'), nullptr); }); }},
    };
    std::uint32_t chat = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const id = open_chat(chat++);
        auto const shown = workflow->inspect(nullptr);
        fs::remove(account_folder() / "Conversations" / (id + ".json"));
        service->forget_conversation(id);
        auto const outcome = c.recover(shown);
        EXPECT_TRUE(outcome == "accepted" || outcome == kRecoveryText) << outcome;
        EXPECT_TRUE(workflow->read(session).current.empty());
        auto const after = workflow->inspect(nullptr);
        EXPECT_FALSE(after.conversation.has_value());
        EXPECT_NO_THROW(workflow->refresh(nullptr, "", nullptr));
    }
    // Any other failure of the fetch keeps the chat open for a later attempt.
    auto const id = open_chat(chat);
    fs::remove(account_folder() / "Conversations" / (id + ".json"));
    service->script("/conversations/" + id, Scripted(500, "{}", false, false, "GET"));
    EXPECT_NE(failure([&] { workflow->refresh(nullptr, "", nullptr); }), "accepted");
    EXPECT_EQ(workflow->read(session).current, id);
    EXPECT_TRUE(workflow->refresh(nullptr, "", nullptr).conversation.has_value());
}

TEST_F(PresetViews, a_lost_conversation_cache_is_fetched_again) {
    auto const id = open_chat();
    auto const shown = workflow->inspect(nullptr);
    auto const cached = account_folder() / "Conversations" / (id + ".json");
    struct Damage {
        char const* name;
        std::function<void()> apply;
        std::function<PresetBuilderView()> recover;
    } const damages[] = {
        {"missing, then refresh", [&] { fs::remove(cached); }, [&] { return workflow->refresh(nullptr, "", nullptr); }},
        {"damaged, then refresh", [&] { std::ofstream(cached) << "{"; }, [&] { return workflow->refresh(nullptr, "", nullptr); }},
        {"missing, then open", [&] { fs::remove(cached); }, [&] { return workflow->open(shown, id, nullptr); }},
    };
    for (auto const& d : damages) {
        SCOPED_TRACE(d.name);
        d.apply();
        EXPECT_EQ(failure([&] { workflow->inspect(nullptr); }), kRecoveryText);
        EXPECT_EQ(failure([&] { workflow->select(shown, shown.conversation->versions[0].options[0].id, 1, nullptr); }), kRecoveryText);
        auto const v = d.recover();
        ASSERT_TRUE(v.conversation.has_value());
        EXPECT_EQ(v.conversation->id, id);
        EXPECT_EQ(v.fingerprint, shown.fingerprint);
        EXPECT_NO_THROW(workflow->inspect(nullptr));
    }
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
