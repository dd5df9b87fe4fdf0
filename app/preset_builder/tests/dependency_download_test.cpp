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

// Three missing pedals, each with its own listing entry, link and binary: what one failure does
// to the rest of the run.
class ThreeDependencies : public DependencyDownload {
protected:
    void SetUp() override {
        DependencyDownload::SetUp();
        std::mt19937_64 random(7);
        for (std::uint32_t n = 1; n <= 3; ++n) {
            Pedal p;
            p.effect = n == 1 ? effect : orvex::model::testing::generate_effect(random, 41 + n);
            p.effect.id = 41 + n;
            p.effect.guid = uid(n, 'b');
            p.effect.version = "1.0.0";
            p.bytes = n == 1 ? binary : lt::arm_shared_object(4000, static_cast<char>('q' + n));
            pedals.push_back(p);
        }
        server.on("/Purchases/desktop/effects", [this](httplib::Request const&, httplib::Response& r) {
            std::string items;
            for (auto const& p : pedals)
                items += (items.empty() ? "" : ",") + std::string(R"({"purchasedEffect":{"item":)") + p.effect.to_json() + "}}";
            r.set_content("{\"count\":3,\"data\":[" + items + "]}", "application/json");
        });
        for (std::size_t i = 0; i < pedals.size(); ++i) {
            auto const& p = pedals[i];
            std::string const id = std::to_string(p.effect.id), file = "/orvex-audio-effect-files-v2/e" + id + ".so";
            std::string const item = p.effect.to_json();
            server.on("/Purchases/desktop/effects/" + id, [item](httplib::Request const&, httplib::Response& r) {
                r.set_content(R"({"data":{"purchasedEffect":{"item":)" + item + "}}}", "application/json");
            });
            server.on("/Effects/v2/" + id, [item](httplib::Request const&, httplib::Response& r) {
                r.set_content("{\"data\":" + item + "}", "application/json");
            });
            server.on("/Effects/v2/" + id + "/components", [](httplib::Request const&, httplib::Response& r) {
                r.set_content("{\"data\":[]}", "application/json");
            });
            std::string const link = "{\"data\":{\"assetUrl\":\"" + server.base() + file + "\",\"size\":" +
                                     std::to_string(p.bytes.size()) + ",\"sha256\":\"" + sha256_of(p.bytes) + "\"}}";
            server.on("/Purchases/desktop/effects/" + id + "/download", [this, i, link](httplib::Request const&, httplib::Response& r) {
                r.status = pedals[i].link_status;
                r.set_content(link, "application/json");
            });
            server.on(file, [bytes = p.bytes](httplib::Request const&, httplib::Response& r) {
                r.set_content(bytes, "application/octet-stream");
            });
        }
    }
    // A board of the three pedals, in order.
    plugin::backend::PresetBuilderSelection board() const {
        auto s = proposal(sha256_of(binary));
        auto doc = json::parse(s.runtime, 32);
        Array assets;
        s.candidate.plan.chain.clear();
        for (std::uint32_t n = 1; n <= 3; ++n) {
            assets.push_back(Object{{"assetId", uid(n, 'b')}, {"binarySha256", sha256_of(pedals[n - 1].bytes)},
                                    {"controls", Array{}}, {"name", "Drive " + std::to_string(n)}, {"signalRole", "drive"},
                                    {"source", 0}, {"version", "1.0.0"}});
            s.candidate.plan.chain.push_back(Instance{uid(n, 'c'), uid(n, 'b'), "1.0.0", true, {}, std::nullopt});
        }
        at(doc, "manifest/assets") = std::move(assets);
        s.runtime = json::stringify(doc);
        return s;
    }
    std::size_t downloads_of(std::size_t pedal) const {
        return server.count("/orvex-audio-effect-files-v2/e" + std::to_string(pedals[pedal].effect.id) + ".so");
    }

    struct Pedal {
        catalog::Effect effect;
        std::string bytes;
        int link_status = 200;
    };
    std::vector<Pedal> pedals;
};

// A failed dependency is counted and the run goes on; a rejected sign-in stops it at once.
TEST_F(ThreeDependencies, a_failure_is_counted_and_passed_over_but_a_rejected_sign_in_ends_the_run) {
    struct Case {
        const char* name;
        std::size_t failing;
        int status;
        std::uint32_t completed;
        bool rejected;
        std::vector<std::size_t> downloaded;  // of each pedal
    } const cases[] = {
        {"the second's link answers 404", 1, 404, 2, false, {1, 0, 1}},
        {"the first's link answers 401", 0, 401, 0, true, {0, 0, 0}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        lt::DataFolder fresh;  // nothing installed yet
        library = fresh.library();
        for (auto& p : pedals) p.link_status = 200;
        pedals[c.failing].link_status = c.status;
        auto const s = board();
        auto const review = review_dependency_download(s, account, library, nullptr);
        ASSERT_EQ(review.dependencies.size(), 3u);
        server.clear_received();
        auto const result = download_plan_dependencies(s, review, account, library, nullptr);
        EXPECT_EQ(result.completed, c.completed);
        EXPECT_EQ(result.failed, 1u);
        EXPECT_EQ(result.first_failure, "Drive " + std::to_string(c.failing + 1));
        EXPECT_EQ(result.sign_in_rejected, c.rejected);
        for (std::size_t i = 0; i < pedals.size(); ++i) EXPECT_EQ(downloads_of(i), c.downloaded[i]) << "pedal " << i + 1;
    }
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
