// The TONE3000 workflow against the TLS cloud stand-in, with counted entropy and a manual
// clock: linking, selecting and importing, and every way an action goes stale or fails.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/tone3000/tone3000_workflow.hpp"
#include "tone3000_cloud.hpp"

namespace orvex::tone3000_test {
namespace {

class Tone3000WorkflowTest : public Tone3000Cloud {
protected:
    std::unique_ptr<Tone3000Workflow> make(bool interactive = true, Tone3000Workflow::Entropy entropy = counting_entropy()) {
        return std::make_unique<Tone3000Workflow>(account, interactive, std::move(entropy),
                                                  [this] { return now->load(); });
    }
    // Begins a pick and has TONE3000 return with a code (and a tone unless auth-only).
    ToneView pick(Tone3000Workflow& w, bool auth_only, const std::string& tone = "41") {
        const ToneLaunch launch = w.begin(TonePlatform::nam, auth_only, nullptr);
        return w.complete(launch.id, tone3000_returns(launch, "the-code", auth_only ? "" : tone), nullptr);
    }

    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1000);
};

TEST_F(Tone3000WorkflowTest, links_an_account_through_a_sign_in) {
    serve("status", R"({"data":{},"count":1})");
    auto w = make();
    EXPECT_EQ(w->view().state, ToneViewState::idle);
    EXPECT_EQ(w->view().message, tone3000_messages::constructed);
    const ToneView unlinked = w->check_status(nullptr);
    EXPECT_EQ(unlinked.state, ToneViewState::idle);
    EXPECT_TRUE(unlinked.status_known);
    EXPECT_FALSE(unlinked.linked);
    EXPECT_EQ(unlinked.message, tone3000_messages::not_linked);
    EXPECT_EQ(unlinked.account_key.size(), 64u);

    const ToneLaunch launch = w->begin(TonePlatform::nam, true, nullptr);
    EXPECT_EQ(launch.id, unlinked.operation + 1);
    EXPECT_TRUE(tone3000_authorize_url_approved(launch.url, launch.request));
    EXPECT_TRUE(launch.browser_partition.empty());
    EXPECT_EQ(w->view().state, ToneViewState::waiting);
    EXPECT_EQ(w->view().message, tone3000_messages::waiting);

    const std::string returned = tone3000_returns(launch, "the-code", "");
    EXPECT_TRUE(w->matches_pending_callback(launch.id, returned));
    EXPECT_FALSE(w->matches_pending_callback(launch.id + 1, returned));
    serve("status", R"({"isLinked":true})");
    const ToneView linked = w->complete(launch.id, returned, nullptr);
    EXPECT_EQ(linked.state, ToneViewState::linked);
    EXPECT_EQ(linked.message, tone3000_messages::link_confirmed);
    EXPECT_TRUE(linked.status_known && linked.linked);
    EXPECT_EQ(linked.operation, launch.id);

    // The verifier sent is the one whose S256 challenge went out with the launch.
    const auto body = json::parse(server.received().at(server.received().size() - 2).body, 4).asObject();
    EXPECT_EQ(body.at("code").asString(), "the-code");
    const std::string verifier = body.at("codeVerifier").asString();
    ToneEntropy first{};
    first.fill(1);
    ToneEntropy second{};
    second.fill(2);
    const TonePkce expected = tone3000_pkce(first, second);
    EXPECT_EQ(verifier, expected.code_verifier);
    EXPECT_EQ(launch.request.code_challenge, expected.code_challenge);
    EXPECT_EQ(launch.request.state, "oad1_" + expected.state);
}

TEST_F(Tone3000WorkflowTest, selects_and_imports_a_tone_showing_importing_while_it_runs) {
    auto w = make();
    const ToneView selected = pick(*w, false);
    EXPECT_EQ(selected.state, ToneViewState::selected);
    EXPECT_EQ(selected.tone_id, "41");
    EXPECT_EQ(selected.message, tone3000_messages::selected);

    stall("import");
    auto imported = std::async(std::launch::async, [&] { return w->import_selected(selected, nullptr); });
    while (sent("/nam/tone-packs") == 0) std::this_thread::yield();
    EXPECT_EQ(w->view().state, ToneViewState::importing);
    EXPECT_EQ(w->view().message, tone3000_messages::importing);
    EXPECT_EQ(refusal([&] { (void)w->check_status(nullptr); }), tone3000_stale);
    server.release();
    const ToneView done = imported.get();
    EXPECT_EQ(done.state, ToneViewState::imported);
    EXPECT_EQ(done.message, tone3000_messages::imported);
    ASSERT_TRUE(done.pack.has_value());
    EXPECT_EQ(*done.pack, tone_pack("41"));
    EXPECT_EQ(done.operation, selected.operation);
}

TEST_F(Tone3000WorkflowTest, one_action_at_a_time) {
    auto passive = make(false);
    EXPECT_EQ(refusal([&] { (void)passive->begin(TonePlatform::nam, true, nullptr); }), tone3000_stale);
    EXPECT_EQ(passive->view().operation, 0u);
    EXPECT_EQ(passive->check_status(nullptr).state, ToneViewState::linked);

    auto w = make();
    const ToneLaunch first = w->begin(TonePlatform::ir, false, nullptr);
    EXPECT_EQ(refusal([&] { (void)w->begin(TonePlatform::ir, false, nullptr); }), tone3000_stale);
    EXPECT_EQ(refusal([&] { (void)w->check_status(nullptr); }), tone3000_stale);
    // The first launch stays usable.
    EXPECT_TRUE(w->matches_pending_callback(first.id, tone3000_returns(first, "c", "41")));
    const std::string returned = tone3000_returns(first, "c", "41");
    EXPECT_EQ(w->complete(first.id, returned, nullptr).state, ToneViewState::selected);
    // A second completion of the same launch is refused and changes nothing.
    EXPECT_EQ(refusal([&] { (void)w->complete(first.id, returned, nullptr); }), tone3000_stale);
    EXPECT_EQ(w->view().state, ToneViewState::selected);
}

TEST_F(Tone3000WorkflowTest, cancel_makes_the_open_launch_stale) {
    auto w = make();
    const ToneLaunch launch = w->begin(TonePlatform::nam, true, nullptr);
    w->cancel(false);
    EXPECT_EQ(w->view().state, ToneViewState::stopped);
    EXPECT_EQ(w->view().message, tone3000_messages::stopped);
    EXPECT_FALSE(w->matches_pending_callback(launch.id, tone3000_returns(launch, "c", "")));
    EXPECT_EQ(refusal([&] { (void)w->complete(launch.id, tone3000_returns(launch, "c", ""), nullptr); }),
              tone3000_stale);
    EXPECT_EQ(w->view().state, ToneViewState::stopped);
    EXPECT_EQ(w->check_status(nullptr).state, ToneViewState::linked);
    w->cancel(true);
    EXPECT_EQ(w->view().state, ToneViewState::idle);
    EXPECT_EQ(w->view().message, tone3000_messages::reset);
    EXPECT_EQ(sent("/tone3000/oauth/exchange"), 0u);
}

TEST_F(Tone3000WorkflowTest, a_launch_lives_ten_minutes_on_a_clock_that_only_runs_forward) {
    struct Case {
        std::int64_t shift;
        bool completes;
    };
    const Case cases[] = {{0, true}, {600000, true}, {600001, false}, {-1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        auto w = make();
        const ToneLaunch launch = w->begin(TonePlatform::nam, true, nullptr);
        *now += c.shift;
        server.clear_received();
        if (c.completes) {
            EXPECT_EQ(w->complete(launch.id, tone3000_returns(launch, "c", ""), nullptr).state, ToneViewState::linked);
        } else {
            EXPECT_EQ(refusal([&] { (void)w->complete(launch.id, tone3000_returns(launch, "c", ""), nullptr); }),
                      tone3000_stale);
            EXPECT_EQ(w->view().state, ToneViewState::failed);
            EXPECT_EQ(w->view().message, tone3000_messages::failed);
            EXPECT_EQ(sent("/tone3000/oauth/exchange"), 0u);
        }
        *now = 1000;
    }
}

TEST_F(Tone3000WorkflowTest, a_foreign_or_cancelled_callback_sends_nothing) {
    auto w = make();
    ToneLaunch launch = w->begin(TonePlatform::nam, false, nullptr);
    std::string wrong = tone3000_returns(launch, "c", "41");
    wrong[wrong.find("&state=") + 20] ^= 1;
    EXPECT_EQ(refusal([&] { (void)w->complete(launch.id, wrong, nullptr); }), tone3000_unverified);
    EXPECT_EQ(w->view().state, ToneViewState::failed);

    launch = w->begin(TonePlatform::nam, false, nullptr);
    const std::string closed =
        std::string(tone3000_app_callback) + "?canceled=true&state=" + parameter(launch.url, "state");
    EXPECT_TRUE(w->matches_pending_callback(launch.id, closed));
    const ToneView stopped = w->complete(launch.id, closed, nullptr);
    EXPECT_EQ(stopped.state, ToneViewState::stopped);
    EXPECT_EQ(stopped.message, tone3000_messages::sign_in_closed);
    EXPECT_FALSE(stopped.status_known || stopped.linked);
    EXPECT_EQ(sent("/tone3000/oauth/exchange"), 0u);
    EXPECT_EQ(sent("/tone3000/status"), 0u);
}

TEST_F(Tone3000WorkflowTest, an_unconfirmed_link_is_uncertain) {
    struct Case {
        const char* endpoint;
        const char* reply;
        int status;
    };
    const Case cases[] = {
        {"exchange", R"({"isLinked":false})", 200},
        {"exchange", "{}", 500},
        {"status", R"({"isLinked":false})", 200},
        {"status", "{}", 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint) + " " + c.reply);
        serve("exchange", R"({"isLinked":true})");
        serve("status", R"({"isLinked":true})");
        auto w = make();
        const ToneLaunch launch = w->begin(TonePlatform::nam, true, nullptr);
        serve(c.endpoint, c.reply, c.status);
        EXPECT_THROW((void)w->complete(launch.id, tone3000_returns(launch, "c", ""), nullptr), std::exception);
        EXPECT_EQ(w->view().state, ToneViewState::uncertain);
        EXPECT_EQ(w->view().message, tone3000_messages::uncertain);
        EXPECT_TRUE(w->view().account_key.empty());
    }
}

TEST_F(Tone3000WorkflowTest, a_401_rejects_the_session_and_leaves_the_link_uncertain) {
    auto w = make();
    const ToneLaunch launch = w->begin(TonePlatform::nam, true, nullptr);
    serve("exchange", "{}", 401);
    try {
        (void)w->complete(launch.id, tone3000_returns(launch, "c", ""), nullptr);
        ADD_FAILURE();
    } catch (const HttpFailure& failure) {
        EXPECT_EQ(failure.status, 401);
    }
    EXPECT_FALSE(account->view().signed_in);
    EXPECT_EQ(w->view().state, ToneViewState::uncertain);
}

TEST_F(Tone3000WorkflowTest, an_account_change_mid_action_commits_nothing_for_the_new_account) {
    // During the exchange: the backend may hold the link.
    auto w = make();
    const ToneLaunch launch = w->begin(TonePlatform::nam, true, nullptr);
    stall("exchange");
    auto completing = std::async(std::launch::async, [&] {
        return refusal([&] { (void)w->complete(launch.id, tone3000_returns(launch, "c", ""), nullptr); });
    });
    while (sent("/tone3000/oauth/exchange") == 0) std::this_thread::yield();
    account->sign_out(nullptr);
    sign_in("8");
    server.release();
    EXPECT_EQ(completing.get(), tone3000_unverified);
    EXPECT_EQ(w->view().state, ToneViewState::uncertain);

    // Before the import was sent: certainly nothing happened.
    server.rearm();
    stall("none");
    const ToneView selected = pick(*w, false);
    account->sign_out(nullptr);
    sign_in("9");
    EXPECT_EQ(refusal([&] { (void)w->import_selected(selected, nullptr); }), tone3000_stale);
    EXPECT_EQ(w->view().state, ToneViewState::failed);
    EXPECT_EQ(sent("/nam/tone-packs"), 0u);
}

TEST_F(Tone3000WorkflowTest, imports_only_the_view_it_shows) {
    auto w = make();
    const ToneView selected = pick(*w, false);
    ToneView other_tone = selected;
    other_tone.tone_id = "42";
    ToneView other_account = selected;
    other_account.account_key = std::string(64, '0');
    ToneView other_epoch = selected;
    ++other_epoch.epoch;
    for (const ToneView* shown : {&other_tone, &other_account, &other_epoch}) {
        EXPECT_EQ(refusal([&] { (void)w->import_selected(*shown, nullptr); }), tone3000_stale);
        EXPECT_EQ(w->view().state, ToneViewState::selected);
    }
    w->cancel(false);
    EXPECT_EQ(refusal([&] { (void)w->import_selected(selected, nullptr); }), tone3000_stale);
    EXPECT_EQ(sent("/nam/tone-packs"), 0u);
}

TEST_F(Tone3000WorkflowTest, a_cancel_while_importing_discards_the_result) {
    auto w = make();
    const ToneView selected = pick(*w, false);
    stall("import");
    auto importing = std::async(std::launch::async, [&] {
        return refusal([&] { (void)w->import_selected(selected, nullptr); });
    });
    while (sent("/nam/tone-packs") == 0) std::this_thread::yield();
    w->cancel(false);
    // A new action may start while the cancelled one is still finishing.
    EXPECT_EQ(w->check_status(nullptr).state, ToneViewState::linked);
    w->cancel(false);
    server.release();
    EXPECT_EQ(importing.get(), tone3000_stale);
    EXPECT_EQ(w->view().state, ToneViewState::stopped);
    EXPECT_FALSE(w->view().pack.has_value());
}

TEST_F(Tone3000WorkflowTest, refusals_after_the_number_was_taken_show_failed) {
    auto w = make();
    const std::uint64_t epoch = account->session_snapshot(nullptr).epoch;
    EXPECT_EQ(refusal([&] { (void)w->begin(TonePlatform::nam, true, nullptr, epoch + 1); }), tone3000_stale);
    EXPECT_EQ(w->view().state, ToneViewState::failed);

    auto broken = make(true, []() -> ToneEntropy { throw std::runtime_error(tone3000_entropy_unavailable); });
    EXPECT_EQ(refusal([&] { (void)broken->begin(TonePlatform::nam, true, nullptr); }), tone3000_entropy_unavailable);
    EXPECT_EQ(broken->view().state, ToneViewState::failed);
    auto equal = make(true, [] { return ToneEntropy{}; });
    EXPECT_EQ(refusal([&] { (void)equal->begin(TonePlatform::nam, true, nullptr); }), tone3000_unverified);

    serve("select", R"({"selectUrl":"https://evil.example/"})");
    EXPECT_EQ(refusal([&] { (void)w->begin(TonePlatform::nam, true, nullptr); }), tone3000_destination_unverified);
    EXPECT_EQ(w->view().state, ToneViewState::failed);
    // Nothing stays pending: a new action runs.
    EXPECT_EQ(w->check_status(nullptr).state, ToneViewState::linked);
    EXPECT_THROW(Tone3000Workflow(account, true, {}), std::runtime_error);
}

}  // namespace
}  // namespace orvex::tone3000_test
