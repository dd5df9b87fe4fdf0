// A proposal's missing NAM model fetched for the signed-in account from the scripted model
// library: the owned packs, the variant's metadata and the exact .namb file the plan names,
// installed into a real local library and then found there.
// The model files' Eigen headers come before the resolver's `_res` macro that httplib brings.
#include "library_fixtures.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <juce_cryptography/juce_cryptography.h>

#include "app/library/model_library_records.hpp"
#include "app/preset_builder/dependency_download.hpp"
#include "app/preset_builder/tests/support/preset_account.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

namespace lt = orvex::library_test;

// JUCE writes the digest as lower-case hex, 64 characters for the 32 bytes. The manifest and the
// plan's reference both carry this string, so it is what ties a proposal to the exact bytes of one
// file.
std::string model_sha256_of(std::string const& bytes) { return juce::SHA256(bytes.data(), bytes.size()).toHexString().toStdString(); }

// Puts one model, `amp`, on both sides of a download: the scripted service offers it as pack,
// metadata and file, and proposal() builds a selection that needs it. The identifiers have to
// agree on both sides, so everything is filled from the same `amp`.
class ModelDependencyDownload : public PresetCloudTest {
protected:
    void SetUp() override {
        // The skip returns before the base fixture is set up. GoogleTest then leaves out the test
        // body but still runs TearDown.
        if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
        PresetCloudTest::SetUp();
        amp.guid = uid(2, 'b');
        amp.packGuid = uid(5, 'a');
        amp.tone3000ModelId = "501";
        amp.tone3000ToneId = "5";
        amp.name = "Crunch amp";
        amp.label = "Crunch";
        amp.gearType = "amp";
        amp.author = "Ann";
        backend::ModelPack pack;
        pack.guid = amp.packGuid;
        pack.tone3000ToneId = amp.tone3000ToneId;
        pack.name = "Pack 5";
        pack.defaultModelGuid = "00000000-0000-0000-0000-000000000000";
        pack.models = {amp};
        backend::ModelInventory inventory;
        inventory.packs = {pack};
        // Serialised now and captured by value, because `inventory` is gone once SetUp returns and
        // the handler answers later.
        std::string const packs = inventory.to_json();
        server.on("/nam/tone-packs", [packs](httplib::Request const&, httplib::Response& r) {
            r.set_content(packs, "application/json");
        });
        std::string const detail = "{\"data\":" + amp.to_json() + ",\"count\":1}";
        server.on("/nam/models/" + amp.guid, [detail](httplib::Request const&, httplib::Response& r) {
            r.set_content(detail, "application/json");
        });
        // This handler captures `this` and reads `served` at each request, unlike the two above
        // with their fixed text, so a test can change the file after SetUp.
        server.on("/nam/models/" + amp.guid + "/download", [this](httplib::Request const&, httplib::Response& r) {
            r.set_content(served, "application/octet-stream");
        });
    }
    // A proposal of one amp pedal playing the model file whose digest is `sha256`.
    plugin::backend::PresetBuilderSelection proposal(std::string const& sha256) const {
        Object model{{"architecture", "wavenet"}, {"libraryModelId", amp.guid}, {"role", "amp"},
                     {"sha256", sha256},          {"tone3000ModelId", amp.tone3000ModelId}, {"tone3000ToneId", amp.tone3000ToneId}};
        // Replaces the whole asset list, which leaves the amp as the manifest's one asset.
        auto doc = planning_runtime_json(kOwner);
        at(doc, "manifest/assets") = Array{Object{{"assetId", amp.guid},
                                                  {"binarySha256", sha256},
                                                  {"controls", Array{}},
                                                  {"name", "Crunch amp"},
                                                  {"nam", model},
                                                  {"signalRole", "amp"},
                                                  {"source", 1},
                                                  {"version", "1.0.0"}}};
        plugin::backend::PresetBuilderSelection s;
        s.account = preset_account_key(session);
        s.epoch = session.epoch;
        s.binding = binding_value();
        s.runtime = json::stringify(doc);
        s.candidate.usable = true;
        s.candidate.plan.id = uid(1, 'd');
        s.candidate.plan.name = "Amp board";
        s.candidate.plan.manifest_version = s.binding.manifest_version;
        s.candidate.plan.device_profile_id = s.binding.device_profile_id;
        // Repeats the ids, digest, architecture and role of the manifest's `nam` entry. A change
        // to one of the two has to be made in the other as well.
        ModelReference reference{amp.guid, amp.tone3000ToneId, amp.tone3000ModelId, sha256, "wavenet", "amp"};
        s.candidate.plan.chain = {Instance{uid(1, 'c'), amp.guid, "1.0.0", true, {}, reference}};
        return s;
    }

    std::string const kOwner = "player@example.com";
    lt::DataFolder data;
    // Has to stay below `data`: members are initialised in the order of declaration, and this one
    // is made from the folder above.
    LocalEffectLibrary library = data.library();
    backend::OwnedModel amp;
    std::string served = lt::namb_model();
};

TEST_F(ModelDependencyDownload, the_exact_model_file_is_fetched_and_then_found_locally) {
    auto const s = proposal(model_sha256_of(served));
    auto const review = review_dependency_download(s, account, library, nullptr);
    ASSERT_EQ(review.dependencies.size(), 1u);
    EXPECT_EQ(review.dependencies[0].format, "namb");
    auto const result = download_plan_dependencies(s, review, account, library, nullptr);
    EXPECT_EQ(result.completed, 1u);
    EXPECT_EQ(result.failed, 0u) << result.first_failure;
    // The query is part of the counted path, so a download without the format, or a second one,
    // would fail here.
    EXPECT_EQ(server.count("/nam/models/" + amp.guid + "/download?format=namb"), 1u);
    // A fresh review finds nothing left to fetch, which shows that the file was installed under
    // the identity the plan looks up, and not merely downloaded.
    EXPECT_TRUE(review_dependency_download(s, account, library, nullptr).dependencies.empty());
}

TEST_F(ModelDependencyDownload, a_file_of_another_digest_installs_nothing) {
    auto const s = proposal(model_sha256_of(served));
    auto const review = review_dependency_download(s, account, library, nullptr);
    // The proposal keeps the digest of the earlier bytes. Swapping the file between review and
    // download makes the service answer normally with content that no longer matches the plan.
    served = lt::namb_model(8);
    auto const result = download_plan_dependencies(s, review, account, library, nullptr);
    EXPECT_EQ(result.completed, 0u);
    EXPECT_EQ(result.first_failure, "Crunch amp");
    EXPECT_TRUE(library.entries().empty());
    // The model still counts as missing, so the same download can be offered again.
    EXPECT_EQ(review_dependency_download(s, account, library, nullptr).dependencies.size(), 1u);
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
