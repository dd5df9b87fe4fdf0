// A proposal's missing effect reviewed and downloaded for the signed-in account from the
// scripted cloud: the desktop listing, the signed link and the binary, each binary checked
// against the plan's SHA-256 before it is imported into a real local library.
#include <gtest/gtest.h>
#include <httplib.h>

#include <random>

#include <juce_cryptography/juce_cryptography.h>

#include "app/model/tests/support/generate.hpp"
#include "app/preset_builder/dependency_download.hpp"
#include "app/preset_builder/tests/support/preset_account.hpp"
#include "library_test_support.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

namespace lt = orvex::library_test;
using plugin::backend::HttpFailure;

std::string sha256_of(std::string const& bytes) { return juce::SHA256(bytes.data(), bytes.size()).toHexString().toStdString(); }

class DependencyDownload : public PresetCloudTest {
protected:
    void SetUp() override {
        PresetCloudTest::SetUp();
        binary = lt::arm_shared_object(4000, 'q');
        std::mt19937_64 random(42);
        effect = orvex::model::testing::generate_effect(random, 42);
        effect.guid = uid(1, 'b');
        effect.version = "1.0.0";
        serve(binary);
        server.on("/Purchases/desktop/effects", [this](httplib::Request const&, httplib::Response& r) {
            r.status = listing_status;
            r.set_content(R"({"count":1,"data":[{"purchasedEffect":{"item":)" + effect.to_json() + "}}]}", "application/json");
        });
        for (auto const& path : {std::string("/Purchases/desktop/effects/42"), std::string("/Effects/v2/42")})
            server.on(path, [this, path](httplib::Request const&, httplib::Response& r) {
                r.set_content(path.starts_with("/Purchases") ? R"({"data":{"purchasedEffect":{"item":)" + effect.to_json() + "}}}"
                                                             : "{\"data\":" + effect.to_json() + "}",
                              "application/json");
            });
        server.on("/Effects/v2/42/components", [](httplib::Request const&, httplib::Response& r) {
            r.set_content("{\"data\":[]}", "application/json");
        });
        server.on("/orvex-audio-effect-files-v2/e42.so", [this](httplib::Request const&, httplib::Response& r) {
            r.set_content(served, "application/octet-stream");
        });
    }
    // The signed link and the bytes behind it.
    void serve(std::string bytes) {
        served = std::move(bytes);
        std::string const link = "{\"data\":{\"assetUrl\":\"" + server.base() + "/orvex-audio-effect-files-v2/e42.so\",\"size\":" +
                                 std::to_string(served.size()) + ",\"sha256\":\"" + sha256_of(served) + "\"}}";
        server.on("/Purchases/desktop/effects/42/download", [link](httplib::Request const&, httplib::Response& r) {
            r.set_content(link, "application/json");
        });
    }
    // A proposal of one pedal playing the effect whose plan names `sha256`.
    plugin::backend::PresetBuilderSelection proposal(std::string const& sha256) const {
        auto doc = planning_runtime_json(kOwner);
        at(doc, "manifest/assets") = Array{Object{{"assetId", uid(1, 'b')},
                                                  {"binarySha256", sha256},
                                                  {"controls", Array{}},
                                                  {"name", "Drive"},
                                                  {"signalRole", "drive"},
                                                  {"source", 0},
                                                  {"version", "1.0.0"}}};
        plugin::backend::PresetBuilderSelection s;
        s.account = preset_account_key(session);
        s.epoch = session.epoch;
        s.binding = binding_value();
        s.runtime = json::stringify(doc);
        s.candidate.usable = true;
        s.candidate.plan.id = uid(1, 'd');
        s.candidate.plan.name = "Drive board";
        s.candidate.plan.manifest_version = s.binding.manifest_version;
        s.candidate.plan.device_profile_id = s.binding.device_profile_id;
        s.candidate.plan.chain = {Instance{uid(1, 'c'), uid(1, 'b'), "1.0.0", true, {}, std::nullopt}};
        return s;
    }

    std::string const kOwner = "player@example.com";
    lt::DataFolder data;
    LocalEffectLibrary library = data.library();
    catalog::Effect effect;
    std::string binary, served;
    int listing_status = 200;
};

TEST_F(DependencyDownload, a_missing_effect_is_listed_downloaded_and_then_verified) {
    auto const s = proposal(sha256_of(binary));
    auto const review = review_dependency_download(s, account, library, nullptr);
    ASSERT_EQ(review.dependencies.size(), 1u);
    EXPECT_EQ(review.dependencies[0].name, "Drive");
    auto const result = download_plan_dependencies(s, review, account, library, nullptr);
    EXPECT_EQ(result.completed, 1u);
    EXPECT_EQ(result.failed, 0u);
    EXPECT_TRUE(result.first_failure.empty());
    EXPECT_TRUE(review_dependency_download(s, account, library, nullptr).dependencies.empty());
    // Already installed: counted without a download.
    server.clear_received();
    EXPECT_EQ(download_plan_dependencies(s, review, account, library, nullptr).completed, 1u);
    EXPECT_EQ(server.count("/orvex-audio-effect-files-v2/"), 0u);
}

TEST_F(DependencyDownload, a_binary_of_another_hash_is_never_imported) {
    auto const s = proposal(sha256_of(binary));
    auto const review = review_dependency_download(s, account, library, nullptr);
    serve(lt::arm_shared_object(4000, 'z'));  // the link vouches for these bytes; the plan does not
    auto const result = download_plan_dependencies(s, review, account, library, nullptr);
    EXPECT_EQ(result.completed, 0u);
    EXPECT_EQ(result.failed, 1u);
    EXPECT_EQ(result.first_failure, "Drive");
    EXPECT_TRUE(library.entries().empty());
}

TEST_F(DependencyDownload, a_rejected_sign_in_stops_the_run) {
    auto const s = proposal(sha256_of(binary));
    auto const review = review_dependency_download(s, account, library, nullptr);
    listing_status = 401;
    auto const result = download_plan_dependencies(s, review, account, library, nullptr);
    EXPECT_TRUE(result.sign_in_rejected);
    EXPECT_EQ(result.failed, 1u);
    EXPECT_EQ(result.completed, 0u);
}

TEST_F(DependencyDownload, refuses_a_review_that_is_not_the_plans_own) {
    auto const s = proposal(sha256_of(binary));
    auto const review = review_dependency_download(s, account, library, nullptr);
    struct Case {
        char const* name;
        DependencyDownloadReview review;
        plugin::backend::PresetBuilderSelection selection;
    };
    auto twice = review;
    twice.dependencies.push_back(review.dependencies[0]);
    auto other = review;
    other.dependencies[0].binary_sha256 = hex64('9');
    auto nine = review;
    nine.dependencies.assign(9, review.dependencies[0]);
    auto later = s;
    later.epoch += 1;
    Case const cases[] = {{"twice", twice, s}, {"not in the plan", other, s}, {"nine", nine, s}, {"another epoch", review, later}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_received();
        EXPECT_THROW(download_plan_dependencies(c.selection, c.review, account, library, nullptr), LocalResolutionError);
        EXPECT_EQ(server.count("/Purchases/"), 0u);
    }
    auto const cancelled = std::make_shared<std::atomic<bool>>(true);
    EXPECT_ANY_THROW(review_dependency_download(s, account, library, cancelled));
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
