// The in-process tone executor on the standalone road against the TLS cloud stand-in:
// begin a pick (12), hand over TONE3000's callback (13), download a variant (14), and the
// outcome of every refusal.
#include <gtest/gtest.h>

#include "app/companion/tone_scope.hpp"
#include "library_fixtures.hpp"
#include "library_test_support.hpp"
#include "tone3000_cloud.hpp"

namespace orvex::tone3000_test {
namespace {
using orvex::plugin::hosted_commerce::Reply;
using namespace orvex::plugin::hosted_commerce;
namespace commerce = orvex::plugin::hosted_commerce;
namespace lt = orvex::library_test;

class ToneScopeTest : public Tone3000Cloud {
protected:
    void SetUp() override {
        Tone3000Cloud::SetUp();
        scope = std::make_unique<commerce::detail::ToneScope>(account, library, counting_entropy());
    }
    Reply run(std::int32_t action, const std::string& tone, CancelFlag cancel = nullptr) {
        commerce::Request request;
        request.action = static_cast<Action>(action);
        request.tone = tone;
        return scope->execute(request, cancel);
    }
    // Picks tone 41 and returns the reply to the callback.
    Reply pick(const std::string& platform = "nam") {
        const Reply begun = run(tone_begin, platform);
        EXPECT_EQ(begun.outcome, outcome_done);
        if (!begun.toneLaunch) return {};
        return run(tone_callback, tone3000_returns(*begun.toneLaunch, "code", "41"));
    }

    lt::DataFolder data;
    plugin::LocalEffectLibrary library = data.library();
    std::unique_ptr<commerce::detail::ToneScope> scope;
};

TEST_F(ToneScopeTest, picks_a_tone_lists_its_variants_and_downloads_one) {
    const Reply begun = run(tone_begin, "nam");
    ASSERT_EQ(begun.outcome, outcome_done);
    ASSERT_TRUE(begun.toneLaunch.has_value());
    EXPECT_TRUE(tone3000_authorize_url_approved(begun.toneLaunch->url, begun.toneLaunch->request));
    // The launch goes over the link as it is.
    const Reply sent = commerce::detail::decode_reply(commerce::detail::encode_reply(begun));
    ASSERT_TRUE(sent.toneLaunch.has_value());
    EXPECT_EQ(sent.toneLaunch->browser_partition, begun.toneLaunch->browser_partition);

    const Reply chosen = run(tone_callback, tone3000_returns(*begun.toneLaunch, "code", "41"));
    ASSERT_EQ(chosen.outcome, outcome_done);
    EXPECT_EQ(chosen.toneName, "Tone 41");
    const ModelPack pack = tone_pack("41");
    ASSERT_EQ(chosen.toneVariants.size(), 2u);
    EXPECT_EQ(chosen.toneVariants[0].id, pack.models[0].guid);
    EXPECT_EQ(chosen.toneVariants[0].name, "Variant 1");
    EXPECT_EQ(chosen.toneVariants[0].detail, "Drive \u00b7 Ann");
    EXPECT_FALSE(chosen.toneVariants[0].preferred);
    EXPECT_TRUE(chosen.toneVariants[1].preferred);
    // The same callback again belongs to no pending pick.
    EXPECT_EQ(run(tone_callback, tone3000_returns(*begun.toneLaunch, "code", "41")).outcome, outcome_stale);

    if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
    serve_variant(pack.models[1], lt::nam_model());
    const Reply downloaded = run(tone_download, pack.models[1].guid);
    ASSERT_EQ(downloaded.outcome, outcome_done);
    ASSERT_TRUE(downloaded.modelDownload.has_value());
    EXPECT_EQ(downloaded.modelDownload->asset.kind, "nam");
    EXPECT_NO_THROW(library.verify_effect(downloaded.modelDownload->renderer));
}

TEST_F(ToneScopeTest, answers_every_refusal_with_its_outcome) {
    const std::string nil = "00000000-0000-0000-0000-000000000000";
    struct Case {
        std::int32_t action;
        std::string tone;
        std::int32_t outcome;
    };
    const Case invalid[] = {
        {tone_begin, "amp", outcome_failed},
        {tone_callback, "https://example.com/?state=x", outcome_failed},
        {tone_callback, std::string(tone3000_app_callback) + "?" + std::string(3000, 'x'), outcome_failed},
        {tone_download, "not-a-uuid", outcome_failed},
        {tone_download, nil, outcome_failed},
        {tone_download, "00000000-0000-0000-0000-00000000ABCD", outcome_failed},
        // No pick is pending and no tone was picked.
        {tone_callback, std::string(tone3000_app_callback) + "?state=x&code=y", outcome_stale},
        {tone_download, uuid(1001), outcome_stale},
    };
    for (const Case& c : invalid) {
        SCOPED_TRACE(c.tone.substr(0, 60));
        EXPECT_EQ(run(c.action, c.tone).outcome, c.outcome);
    }
    EXPECT_EQ(run(tone_begin, "nam", std::make_shared<std::atomic<bool>>(true)).outcome, outcome_failed);
    EXPECT_THROW(run(15, "nam"), std::runtime_error);

    // A cancelled sign-in is done, without variants.
    const Reply begun = run(tone_begin, "ir");
    ASSERT_TRUE(begun.toneLaunch.has_value());
    const Reply closed = run(tone_callback, std::string(tone3000_app_callback) + "?canceled=1&state=" +
                                                parameter(begun.toneLaunch->url, "state"));
    EXPECT_EQ(closed.outcome, outcome_done);
    EXPECT_TRUE(closed.toneVariants.empty());

    // The backend's refusals.
    serve("import", "{}", 409);
    EXPECT_EQ(pick().outcome, outcome_stale);
    serve("select", "{}", 401);
    EXPECT_EQ(run(tone_begin, "nam").outcome, outcome_signed_out);
    EXPECT_FALSE(account->view().signed_in);
    EXPECT_EQ(run(tone_begin, "nam").outcome, outcome_signed_out);
}

TEST_F(ToneScopeTest, a_pick_with_no_variant_of_its_kind_fails) {
    const Reply irs = pick("ir");
    EXPECT_EQ(irs.outcome, outcome_failed);
    EXPECT_TRUE(irs.toneVariants.empty());
}

}  // namespace
}  // namespace orvex::tone3000_test
