// Saved builds and the preset builder's hand-off against the stand-in, with the scripted
// preset builder service answering the claim.
#include <gtest/gtest.h>

#include "app/backend/errors.hpp"
#include "app/backend/tests/support/failure.hpp"
#include "app/fx_builder/tests/fx_workflow_fixture.hpp"
#include "app/preset_builder/preset_builder_workflow.hpp"
#include "app/preset_builder/tests/support/preset_service.hpp"

namespace orvex::plugin::backend::testing {
namespace {

using preset_builder::testing::PresetService;
using preset_builder::testing::Scripted;
using preset_builder::testing::uid;

std::string const kSavedPrompt = "Build a gated fuzz";

class FxSavedBuilds : public FxCloudTest {
protected:
    int http_status(std::function<void()> const& f) {
        try {
            f();
        } catch (HttpFailure const& e) {
            return e.status;
        } catch (...) {
            return -1;
        }
        return 0;
    }
};

TEST_F(FxSavedBuilds, saved_builds_are_listed_opened_and_installed) {
    FxBuilderCloud::Draft kept;
    kept.id = 30;
    kept.name = "Kept fuzz";
    kept.description = "a kept fuzz";
    cloud->add_draft(kept);
    FxBuilderCloud::Draft denied = kept;
    denied.id = 31;
    denied.guid.clear();
    denied.status = "denied";
    cloud->add_draft(denied);
    FxBuilderCloud::Draft shipped = kept;
    shipped.id = 32;
    shipped.guid.clear();
    shipped.name = "Shipped drive";
    shipped.generation_status = "complete";
    shipped.faust_code = "process = _;";
    cloud->add_draft(shipped);
    cloud->publish_draft(32);

    SavedBuilds builds = workflow->saved_builds(nullptr);
    ASSERT_EQ(builds.drafts.size(), 2u);  // in the server's order, without the denied one
    EXPECT_EQ(builds.drafts[0].id, 30u);
    EXPECT_EQ(builds.drafts[1].id, 32u);
    EXPECT_EQ(builds.drafts[1].status, "published_private");

    // A saved build that is still a draft cannot be installed, and nothing is asked.
    CustomerSession const session = account->session_snapshot(nullptr);
    server.clear_received();
    EXPECT_EQ(failure([&] { workflow->install_saved_private_build(session, builds.drafts[0], nullptr); }), kBuilderStateError);
    EXPECT_EQ(server.received().size(), 0u);
    LibraryEffect const installed = workflow->install_saved_private_build(session, builds.drafts[1], nullptr);
    EXPECT_GT(library.verify_effect(installed.id), 0u);
    EXPECT_FALSE(workflow->inspect(nullptr, nullptr).record);  // the journal is untouched

    // Opening a draft makes it the active build with its description.
    BuildView opened = workflow->open_saved_build(builds.view, builds.drafts[0], nullptr);
    ASSERT_TRUE(opened.record);
    EXPECT_EQ(opened.record->phase, BuildPhase::ready);
    EXPECT_EQ(opened.record->draft_id, 30u);
    EXPECT_EQ(opened.prompt, "a kept fuzz");
    std::string const operation = opened.record->operation;
    // Opening the published one replaces it, in its phase.
    opened = workflow->open_saved_build(opened, builds.drafts[1], nullptr);
    EXPECT_EQ(opened.record->phase, BuildPhase::published);
    EXPECT_NE(opened.record->operation, operation);
    opened = workflow->install(opened, nullptr, {});
    EXPECT_EQ(opened.record->phase, BuildPhase::installed);
    // With an outcome still unknown, another build cannot be opened.
    BuildJournal const journal(workflow->builder_folder(), opened.account);
    BuildRecord sent = *opened.record;
    sent.phase = BuildPhase::publish_sent;
    sent.binary_hash.clear();
    journal.write(sent);
    BuildView const current = workflow->inspect(nullptr, nullptr);
    EXPECT_EQ(failure([&] { workflow->open_saved_build(current, builds.drafts[1], nullptr); }), kResumeFirst);
}

class FxHandoff : public FxSavedBuilds {
protected:
    void SetUp() override {
        FxSavedBuilds::SetUp();
        service = std::make_unique<PresetService>(server);
        presets = std::make_unique<PresetBuilderWorkflow>(account, library);
        presets->generate(presets->refresh(nullptr, "", nullptr), "Warm crunch", true, nullptr, uid(1, 'f'));
        service->complete(uid(1, 'f'), 3);
        conversation = presets->poll(nullptr).conversation->id;
        service->offer_handoff(conversation, 1, kSavedPrompt);
        FxBuilderCloud::Draft made;
        made.id = 41;
        made.name = "Gated fuzz";
        cloud->add_draft(made);
    }
    void TearDown() override {
        presets.reset();
        service.reset();
        FxSavedBuilds::TearDown();
    }
    PresetFxHandoffOffer offer() {
        CustomerSession const session = account->session_snapshot(nullptr);
        auto const revision = presets->client().get(session, conversation, nullptr).revision;
        return PresetFxHandoffOffer{{conversation, uid(1, '6'), revision, 1}, kSavedPrompt, session.epoch};
    }

    std::unique_ptr<PresetService> service;
    std::unique_ptr<PresetBuilderWorkflow> presets;
    std::string conversation;
};

TEST_F(FxHandoff, a_claimed_handoff_becomes_a_ready_build_with_its_prompt) {
    BuildView const before = workflow->inspect(nullptr, nullptr);
    PresetFxHandoffOffer stale = offer();
    ++stale.epoch;
    EXPECT_EQ(failure([&] { workflow->claim_preset_offer(before, stale, nullptr); }), kBuilderStateError);
    EXPECT_FALSE(workflow->inspect(nullptr, nullptr).record);
    BuildView const claimed = workflow->claim_preset_offer(before, offer(), nullptr);
    ASSERT_TRUE(claimed.record);
    EXPECT_EQ(claimed.record->phase, BuildPhase::ready);
    EXPECT_EQ(claimed.record->draft_id, 41u);
    EXPECT_EQ(claimed.prompt, kSavedPrompt);
    EXPECT_TRUE(claimed.auto_start);
    ASSERT_TRUE(claimed.record->preset_handoff);
    // The claim's request id is the build's operation.
    auto const received = server.received();
    auto const claim = std::find_if(received.begin(), received.end(),
                                    [](Received const& r) { return r.path.ends_with("/fx-handoff"); });
    ASSERT_NE(claim, received.end());
    EXPECT_NE(claim->body.find("\"requestId\":\"" + claimed.record->operation + "\""), std::string::npos);
    // The automatic start goes on as an ordinary build.
    BuildView const built = workflow->generate(claimed, kSavedPrompt, 1, nullptr, {}, {});
    EXPECT_EQ(built.record->phase, BuildPhase::generated);
    EXPECT_EQ(cloud->creations, 0);
    // An active build refuses another claim.
    EXPECT_EQ(failure([&] { workflow->claim_preset_offer(built, offer(), nullptr); }), kBuilderStateError);
}

TEST_F(FxHandoff, a_refused_claim_clears_the_record_and_a_failed_one_keeps_it) {
    service->script("/fx-handoff", Scripted(404));
    BuildView const before = workflow->inspect(nullptr, nullptr);
    EXPECT_EQ(http_status([&] { workflow->claim_preset_offer(before, offer(), nullptr); }), 404);
    EXPECT_FALSE(workflow->inspect(nullptr, nullptr).record);  // the hand-off is gone
    service->script("/fx-handoff", Scripted(500));
    EXPECT_EQ(http_status([&] { workflow->claim_preset_offer(before, offer(), nullptr); }), 500);
    BuildView const kept = workflow->inspect(nullptr, nullptr);
    ASSERT_TRUE(kept.record);
    EXPECT_EQ(kept.record->phase, BuildPhase::handoff_sent);
    // Resume draft repeats the claim with the same request id.
    BuildView const resumed = workflow->check(nullptr);
    EXPECT_EQ(resumed.record->phase, BuildPhase::ready);
    EXPECT_EQ(resumed.record->operation, kept.record->operation);
}

}  // namespace
}  // namespace orvex::plugin::backend::testing
