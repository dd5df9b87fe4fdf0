#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/errors.hpp"
#include "app/backend/tests/support/failure.hpp"
#include "app/fx_builder/builder_account_key.hpp"
#include "app/fx_builder/prompt_review.hpp"
#include "app/fx_builder/tests/fx_workflow_fixture.hpp"

namespace orvex::plugin::backend::testing {
namespace {

namespace fs = std::filesystem;

std::string const kPrompt = "A warm overdrive\twith \"sag\"";

class FxWorkflow : public FxCloudTest {
protected:
    BuildView generated() {
        BuildView v = workflow->inspect(nullptr, nullptr);
        return workflow->generate(v, kPrompt, 2, nullptr, {}, {});
    }
    BuildView published() { return workflow->publish(generated(), nullptr, {}); }
    // Publishes the generated build while the journal cannot be written (the file is replaced by
    // a folder as the server publishes): the publication's reply is kept as a receipt in memory.
    // Returns the record as it was sent (phase publish-sent).
    BuildRecord publish_unjournaled() {
        BuildView const view = generated();
        fs::path const active = files::path(workflow->builder_folder()) / view.account / "active-v1.json";
        std::string sent;
        cloud->after_publication = [&] {
            std::ifstream in(active, std::ios::binary);
            sent.assign(std::istreambuf_iterator<char>(in), {});
            fs::remove(active);
            fs::create_directory(active);
        };
        EXPECT_NE(failure([&] { workflow->publish(view, nullptr, {}); }), "accepted");
        cloud->after_publication = nullptr;
        fs::remove(active);
        auto record = BuildJournal::parse(sent, view.account);
        EXPECT_TRUE(record && record->phase == BuildPhase::publish_sent);
        journaled_account = view.account;
        return record ? *record : BuildRecord{};
    }
    std::string journaled_account;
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

TEST_F(FxWorkflow, review_generate_publish_install_and_start_over) {
    CustomerSession const session = account->session_snapshot(nullptr);
    PromptReview const review = review_prompt(kPrompt, session, account->fetch, nullptr);
    EXPECT_EQ(review.complexity, "moderate");
    EXPECT_EQ(review.simplified_prompt, "warm drive");

    BuildView view = workflow->inspect(nullptr, nullptr);
    EXPECT_FALSE(view.record);
    EXPECT_EQ(view.account, builder_account_key(session));
    EXPECT_EQ(view.status, "No desktop draft for this account. Describe a sound and choose Generate.");

    std::vector<std::string> progress;
    view = workflow->generate(view, kPrompt, 2, nullptr, [&](juce::String t) { progress.push_back(t.toStdString()); }, {});
    ASSERT_TRUE(view.record);
    EXPECT_EQ(view.record->phase, BuildPhase::generated);
    EXPECT_EQ(progress, (std::vector<std::string>{"Creating your private draft...", kGenerationProgress,
                                                  kGenerationProgress, kGenerationReceived}));
    auto const received = server.received();
    auto const generate = std::find_if(received.begin(), received.end(),
                                       [](Received const& r) { return r.path == "/ai/desktop/generate"; });
    ASSERT_NE(generate, received.end());
    EXPECT_EQ(generate->body, "{\"draftId\":11,\"prompt\":\"A warm overdrive\\twith \\\"sag\\\"\",\"supportsTone3000Skip\":true}");
    EXPECT_EQ(generate->header("Accept"), "text/event-stream");
    auto const create = std::find_if(received.begin(), received.end(), [](Received const& r) {
        return r.path == "/effects/drafts" && r.method == "POST";
    });
    ASSERT_NE(create, received.end());
    EXPECT_EQ(create->body, create_builder_draft_body(view.record->operation, 2));

    view = workflow->publish(view, nullptr, {});
    EXPECT_EQ(view.record->phase, BuildPhase::published);
    EXPECT_EQ(view.record->effect_id, 511u);
    EXPECT_EQ(view.record->version, "1.0.0");
    view = workflow->install(view, nullptr, {});
    EXPECT_EQ(view.record->phase, BuildPhase::installed);
    ASSERT_TRUE(view.effect);
    std::string const sha = juce::SHA256(cloud->binary.data(), cloud->binary.size()).toHexString().toStdString();
    EXPECT_EQ(view.effect->id, sha);
    ASSERT_TRUE(view.effect->binding);
    EXPECT_EQ(view.effect->binding->effect.guid, view.record->guid);
    EXPECT_GT(library.verify_effect(sha), 0u);
    // A fresh look at the journal shows the same bound effect.
    BuildView const again = workflow->inspect(nullptr, &view);
    EXPECT_EQ(again.status, "Ready to add to your Pedalboard.");
    ASSERT_TRUE(again.effect && again.effect->binding);

    view = workflow->new_effect(again, nullptr);
    EXPECT_FALSE(view.record);
    EXPECT_EQ(cloud->creations, 1);
    EXPECT_EQ(cloud->publications, 1);
    EXPECT_TRUE(fs::exists(files::path(workflow->builder_folder()) / view.account / "History" / (again.record->operation + ".json")));
}

// A reply breaks off halfway, or the connection ends before its first byte (which a
// transport that repeats requests would answer by sending the step a second time).
TEST_F(FxWorkflow, a_reply_lost_after_each_journaled_step_is_settled_by_resume_draft) {
    struct Case {
        char const* route;
        bool before_any_byte;
        BuildPhase journaled;  // what the journal shows after the lost reply
        BuildPhase settled;    // what Resume draft finds on the server
    } const cases[] = {
        {"create", false, BuildPhase::create_sent, BuildPhase::ready},
        {"generate", false, BuildPhase::generation_sent, BuildPhase::generated},
        {"publish", false, BuildPhase::publish_sent, BuildPhase::published},
        {"create", true, BuildPhase::create_sent, BuildPhase::ready},
        {"generate", true, BuildPhase::generation_sent, BuildPhase::generated},
        {"publish", true, BuildPhase::publish_sent, BuildPhase::published},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.route) + (c.before_any_byte ? " cut" : " broken off"));
        (c.before_any_byte ? cloud->cut_once : cloud->drop_once).insert(c.route);
        BuildView view = workflow->inspect(nullptr, nullptr);
        if (std::string(c.route) == "publish") {
            view = workflow->generate(view, kPrompt, 1, nullptr, {}, {});
            EXPECT_NE(failure([&] { workflow->publish(view, nullptr, {}); }), "accepted");
        } else {
            EXPECT_NE(failure([&] { workflow->generate(view, kPrompt, 1, nullptr, {}, {}); }), "accepted");
        }
        view = workflow->inspect(nullptr, nullptr);
        ASSERT_TRUE(view.record);
        EXPECT_EQ(view.record->phase, c.journaled);
        view = workflow->check(nullptr);
        EXPECT_EQ(view.record->phase, c.settled);
        if (view.record->phase == BuildPhase::ready) view = workflow->generate(view, kPrompt, 1, nullptr, {}, {});
        if (view.record->phase == BuildPhase::generated) view = workflow->publish(view, nullptr, {});
        view = workflow->install(view, nullptr, {});
        EXPECT_EQ(view.record->phase, BuildPhase::installed);
        workflow->new_effect(view, nullptr);
    }
    // One draft, one generation and one publication per build, counted at the server.
    EXPECT_EQ(cloud->creations, 6);
    EXPECT_EQ(cloud->generations, 6);
    EXPECT_EQ(cloud->publications, 6);
}

TEST_F(FxWorkflow, a_refused_generation_is_rejected_or_generating_by_its_status) {
    struct Case {
        int status;
        BuildPhase phase;
    } const cases[] = {{400, BuildPhase::rejected}, {401, BuildPhase::rejected}, {402, BuildPhase::rejected},
                       {403, BuildPhase::rejected}, {404, BuildPhase::rejected}, {409, BuildPhase::generating},
                       {500, BuildPhase::generation_sent}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        if (!account->view().signed_in) {
            ASSERT_TRUE(account->sign_in("player@example.com", "pw", true, nullptr, true).signed_in);
        }
        BuildView view = workflow->inspect(nullptr, nullptr);
        if (view.record) {
            // Back to a ready draft: the server shows no generation.
            cloud->drafts.at(view.record->draft_id).generation_status.clear();
            BuildJournal const journal(workflow->builder_folder(), view.account);
            BuildRecord r = *view.record;
            r.phase = BuildPhase::ready;
            journal.write(r);
            view = workflow->inspect(nullptr, nullptr);
        }
        cloud->fail_once["generate"] = c.status;
        EXPECT_EQ(http_status([&] { workflow->generate(view, kPrompt, 1, nullptr, {}, {}); }), c.status);
        if (c.status == 401) {
            EXPECT_FALSE(account->view().signed_in);  // the sign-in it used was rejected
            ASSERT_TRUE(account->sign_in("player@example.com", "pw", true, nullptr, true).signed_in);
        }
        view = workflow->inspect(nullptr, nullptr);
        EXPECT_EQ(view.record->phase, c.phase);
    }
    // Resume draft with no generation on the server turns a rejection back into a ready draft.
    BuildView view = workflow->inspect(nullptr, nullptr);
    cloud->fail_once["generate"] = 403;
    BuildJournal const journal(workflow->builder_folder(), view.account);
    BuildRecord r = *view.record;
    r.phase = BuildPhase::ready;
    cloud->drafts.at(r.draft_id).generation_status.clear();
    journal.write(r);
    view = workflow->inspect(nullptr, nullptr);
    EXPECT_EQ(http_status([&] { workflow->generate(view, kPrompt, 1, nullptr, {}, {}); }), 403);
    EXPECT_EQ(workflow->check(nullptr).record->phase, BuildPhase::ready);
    EXPECT_EQ(cloud->creations, 1);
}

TEST_F(FxWorkflow, stale_views_drifted_versions_and_deleted_binaries_are_refused) {
    BuildView const stale = workflow->inspect(nullptr, nullptr);
    BuildView view = generated();
    EXPECT_EQ(failure([&] { workflow->publish(stale, nullptr, {}); }), kBuilderStateError);
    EXPECT_EQ(failure([&] { workflow->generate(view, kPrompt, 1, nullptr, {}, {}); }), kBuilderStateError);  // not ready
    EXPECT_EQ(failure([&] { workflow->generate(view, kPrompt, 5, nullptr, {}, {}); }), kBuilderStateError);
    EXPECT_EQ(failure([&] { workflow->generate(view, std::string(4097, 'a'), 1, nullptr, {}, {}); }), kPromptRefused);
    BuildView other_epoch = view;
    ++other_epoch.epoch;
    EXPECT_EQ(failure([&] { workflow->publish(other_epoch, nullptr, {}); }), kBuilderStateError);
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_NE(failure([&] { workflow->publish(view, cancel, {}); }), "accepted");
    view = workflow->publish(view, nullptr, {});
    // The catalog moves to another version: install refuses until Resume draft takes it.
    cloud->version = "1.0.1";
    EXPECT_EQ(failure([&] { workflow->install(view, nullptr, {}); }), kBuilderStateError);
    view = workflow->check(nullptr);
    EXPECT_EQ(view.record->version, "1.0.1");
    view = workflow->install(view, nullptr, {});
    ASSERT_TRUE(view.effect);
    // The effect file goes away: the view says so, and install downloads it again.
    fs::remove(library.root / view.effect->id);
    fs::remove(library.root / (view.effect->id + ".so"));
    view = workflow->inspect(nullptr, nullptr);
    EXPECT_EQ(view.status, "Effect file missing or invalid. Choose Install effect.");
    EXPECT_FALSE(view.effect);
    view = workflow->install(view, nullptr, {});
    EXPECT_TRUE(view.effect);
    EXPECT_EQ(workflow->inspect(nullptr, nullptr).status, "Ready to add to your Pedalboard.");
}

TEST_F(FxWorkflow, publication_replies_must_name_the_draft_and_a_private_scope) {
    BuildView view = generated();
    cloud->publish_scope = "Public";
    EXPECT_EQ(failure([&] { workflow->publish(view, nullptr, {}); }), kBuilderStateError);
    view = workflow->inspect(nullptr, nullptr);
    EXPECT_EQ(view.record->phase, BuildPhase::publish_sent);
    view = workflow->check(nullptr);  // the server did publish it
    EXPECT_EQ(view.record->phase, BuildPhase::published);
    workflow->new_effect(view, nullptr);

    view = generated();
    cloud->publish_scope = "PRIVATE";
    cloud->publish_guid = "0000000a-fb00-4000-8000-00000000000a";
    EXPECT_EQ(failure([&] { workflow->publish(view, nullptr, {}); }), kBuilderStateError);
    cloud->publish_guid.clear();
    view = workflow->check(nullptr);
    EXPECT_EQ(view.record->phase, BuildPhase::published);
}

TEST_F(FxWorkflow, a_failed_generation_is_saved_and_only_new_effect_moves_on) {
    cloud->generation_result = "failed";
    cloud->generation_end = R"({"type":"error","message":"no"})";
    BuildView view = generated();
    EXPECT_EQ(view.record->phase, BuildPhase::failed);
    EXPECT_EQ(failure([&] { workflow->publish(view, nullptr, {}); }), kBuilderStateError);
    EXPECT_FALSE(workflow->new_effect(view, nullptr).record);
}

TEST_F(FxWorkflow, a_generation_that_ends_inside_an_event_is_refused_after_its_progress) {
    cloud->trailer = "data: {\"type\":\"progress\"}\r\n";
    std::vector<std::string> progress;
    BuildView view = workflow->inspect(nullptr, nullptr);
    EXPECT_EQ(failure([&] {
                  workflow->generate(view, kPrompt, 1, nullptr, [&](juce::String t) { progress.push_back(t.toStdString()); }, {});
              }),
              kBuilderStateError);
    EXPECT_EQ(progress.back(), kGenerationReceived);
    EXPECT_EQ(workflow->inspect(nullptr, nullptr).record->phase, BuildPhase::generation_sent);
}

TEST_F(FxWorkflow, a_tone3000_wait_is_reported_and_skipped) {
    cloud->tone_wait = true;
    std::optional<FxToneWait> reported;
    std::atomic<bool> ended{false};
    BuildView view = workflow->inspect(nullptr, nullptr);
    std::uint64_t const epoch = view.epoch;
    std::string skip_error;
    view = workflow->generate(view, kPrompt, 1, nullptr, {}, [&](std::optional<FxToneWait> wait) {
        if (!wait) {
            ended = true;
            return;
        }
        reported = wait;
        // The skip goes out from another thread while the stream waits for it.
        std::thread([&, wait = *wait] { skip_error = failure([&] { workflow->skip_tone(wait, epoch, nullptr); }); }).join();
    });
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->draft_id, view.record->draft_id);
    EXPECT_EQ(reported->wait_id.size(), 36u);
    EXPECT_EQ(skip_error, "accepted");
    EXPECT_TRUE(ended);
    EXPECT_EQ(cloud->skips, 1);
    EXPECT_EQ(view.record->phase, BuildPhase::generated);
    auto const received = server.received();
    auto const skip = std::find_if(received.begin(), received.end(),
                                   [](Received const& r) { return r.path == "/ai/desktop/tone3000/skip"; });
    ASSERT_NE(skip, received.end());
    EXPECT_EQ(skip->body, "{\"draftId\":" + std::to_string(reported->draft_id) + ",\"waitId\":\"" + reported->wait_id + "\"}");
    // Malformed waits and another epoch are refused without a request.
    server.clear_received();
    FxToneWait const good = *reported;
    FxToneWait upper = good;
    upper.wait_id[0] = 'A';
    FxToneWait shorter = good;
    shorter.wait_id.pop_back();
    FxToneWait const nil{good.draft_id, "00000000-0000-0000-0000-000000000000"};
    FxToneWait const no_draft{0, good.wait_id};
    for (auto const& wait : {upper, shorter, nil, no_draft})
        EXPECT_EQ(failure([&] { workflow->skip_tone(wait, epoch, nullptr); }), kBuilderStateError);
    EXPECT_EQ(failure([&] { workflow->skip_tone(good, epoch + 1, nullptr); }), kBuilderStateError);
    EXPECT_EQ(server.count("/ai/desktop/tone3000/skip"), 0u);
    cloud->fail_once["skip"] = 404;
    EXPECT_EQ(http_status([&] { workflow->skip_tone(good, epoch, nullptr); }), 404);
}

TEST_F(FxWorkflow, resume_finds_a_created_draft_by_its_operation_only_once) {
    cloud->drop_once.insert("create");
    BuildView view = workflow->inspect(nullptr, nullptr);
    EXPECT_NE(failure([&] { workflow->generate(view, kPrompt, 1, nullptr, {}, {}); }), "accepted");
    // A second draft carrying the same operation makes the outcome ambiguous.
    auto copy = cloud->drafts.begin()->second;
    copy.id = 99;
    copy.guid = "00000063-fb00-4000-8000-000000000063";
    cloud->drafts[99] = copy;
    EXPECT_EQ(failure([&] { workflow->check(nullptr); }), kBuilderStateError);
    cloud->drafts.erase(99);
    cloud->drafts.erase(11);
    EXPECT_EQ(workflow->check(nullptr).record->phase, BuildPhase::create_sent);  // nothing found: unchanged
}

TEST_F(FxWorkflow, a_publication_that_could_not_be_journaled_is_completed_from_its_receipt) {
    BuildRecord const record = publish_unjournaled();
    BuildJournal const journal(workflow->builder_folder(), journaled_account);
    // The receipt's effect id is journaled before the server is asked again.
    journal.write(record);
    cloud->fail_once["draft"] = 500;
    EXPECT_NE(failure([&] { workflow->check(nullptr); }), "accepted");
    EXPECT_EQ(journal.read()->effect_id, 511u);
    EXPECT_EQ(journal.read()->phase, BuildPhase::publish_sent);
    BuildView const view = workflow->check(nullptr);
    EXPECT_EQ(view.record->phase, BuildPhase::published);
    EXPECT_EQ(view.record->effect_id, 511u);
    EXPECT_EQ(cloud->publications, 1);
}

// A record that names another effect than the receipt is refused before the server is
// asked, and the receipt goes with the refusal: the next Resume draft of the account is not
// refused again for it.
TEST_F(FxWorkflow, a_receipt_that_its_record_refuses_is_dropped) {
    BuildRecord other = publish_unjournaled();
    BuildJournal const journal(workflow->builder_folder(), journaled_account);
    other.effect_id = 999;
    journal.write(other);
    server.clear_received();
    EXPECT_EQ(failure([&] { workflow->check(nullptr); }), kBuilderStateError);
    EXPECT_EQ(server.count("/effects/drafts"), 0u);
    (void)failure([&] { workflow->check(nullptr); });
    EXPECT_GT(server.count("/effects/drafts"), 0u) << "the refused receipt refused the next check too";
}

// Each operation, given what it needs while signed in and then run signed out, is refused
// before anything reaches the service or the journal.
TEST_F(FxWorkflow, a_signed_out_account_stops_every_operation) {
    struct Case {
        const char* name;
        std::function<BuildView()> prepare;  // signed in
        std::function<void(BuildView const&)> run;
    } const cases[] = {
        {"inspect", [&] { return workflow->inspect(nullptr, nullptr); }, [&](BuildView const&) { workflow->inspect(nullptr, nullptr); }},
        {"check", [&] { return generated(); }, [&](BuildView const&) { workflow->check(nullptr); }},
        {"generate", [&] { return workflow->inspect(nullptr, nullptr); },
         [&](BuildView const& v) { workflow->generate(v, kPrompt, 1, nullptr, {}, {}); }},
        {"publish", [&] { return generated(); }, [&](BuildView const& v) { workflow->publish(v, nullptr, {}); }},
        {"install", [&] { return published(); }, [&](BuildView const& v) { workflow->install(v, nullptr, {}); }},
        {"new effect", [&] { return generated(); }, [&](BuildView const& v) { workflow->new_effect(v, nullptr); }},
        {"saved builds", [&] { return workflow->inspect(nullptr, nullptr); }, [&](BuildView const&) { workflow->saved_builds(nullptr); }},
    };
    auto const cloud_requests = [&] {
        std::size_t n = 0;
        for (auto const& r : server.received()) n += r.path.rfind("/Users/", 0) != 0;
        return n;
    };
    // The journal's record as (operation, phase); none: ("", -1).
    auto const journaled = [&](std::string const& account_key) {
        auto const record = BuildJournal(workflow->builder_folder(), account_key).read();
        return record ? std::make_pair(record->operation, static_cast<int>(record->phase)) : std::make_pair(std::string(), -1);
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        BuildView const view = c.prepare();
        auto const before = journaled(view.account);
        std::size_t const sent = cloud_requests();
        account->sign_out();
        EXPECT_EQ(failure([&] { c.run(view); }), "Customer sign-in expired or was rejected");
        EXPECT_EQ(cloud_requests(), sent) << "a request went out signed out";
        EXPECT_EQ(journaled(view.account), before) << "the journal changed";
        // Back to a clean account for the next case.
        ASSERT_TRUE(account->sign_in("player@example.com", "pw", true, nullptr, true).signed_in);
        if (view.record) workflow->new_effect(workflow->inspect(nullptr, nullptr), nullptr);
    }
}

}  // namespace
}  // namespace orvex::plugin::backend::testing
