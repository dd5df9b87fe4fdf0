#include <gtest/gtest.h>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/errors.hpp"
#include "app/library/model_payloads.hpp"
#include "library_fixtures.hpp"
#include "model_workflow_support.hpp"

using namespace orvex::model_test;
namespace fs = std::filesystem;
namespace lt = orvex::library_test;

namespace {

class ModelDownloads : public ModelCloud {
protected:
    void SetUp() override {
        if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
        ModelCloud::SetUp();
        serve_packs({{pack_of(1, {amp, amp_b}), pack_of(2, {cab})}, 0});
        serve_variant(amp, nam);
        serve_variant(amp_b, lt::namb_model());
        serve_variant(cab, lt::wav(10));
        view = workflow().sync(nullptr);
    }
    // Receipts lie in a folder named by the account key. The path depends on `view`, so it is only
    // meaningful after a sync.
    fs::path account_folder() const { return data.data_root() / "ModelLibrary" / view.account_key; }
    // Nothing installed for the variant, no staging file left, the library unchanged.
    void expect_nothing_installed(const OwnedModel& v) {
        EXPECT_FALSE(fs::exists(account_folder() / receipt_name(v.guid)));
        // The iterator throws when the folder does not exist, so this helper needs an account
        // folder that has already been created.
        for (const auto& f : fs::directory_iterator(account_folder())) {
            // rfind with position 0 is a "starts with" test: it gives 0 for a name that begins
            // with model-stage and npos for any other.
            EXPECT_EQ(f.path().filename().string().rfind("model-stage", 0), std::string::npos) << f.path();
        }
        // Demands an entirely empty library, so the helper only fits tests that have not installed
        // anything before.
        EXPECT_TRUE(library.entries().empty());
        EXPECT_THROW(workflow().local(view, v, nullptr), std::runtime_error);
    }

    OwnedModel amp = [] {
        OwnedModel m = variant(1, 1);
        // The label differs from the name, so the installed entry is called "Model 1 / Crunch".
        // The next variant has equal label and name and is called "Model 2", without a repetition.
        m.label = "Crunch";
        return m;
    }();
    OwnedModel amp_b = [] {
        OwnedModel m = variant(1, 2);
        m.label = m.name;
        return m;
    }();
    OwnedModel cab = variant(2, 3, true);
    // Kept as a member because digests, the progress total and the interrupted stream are all
    // worked out from these exact bytes.
    std::string nam = lt::nam_model();
    ModelLibraryView view;
};

// Lower-case hex, the spelling download_exact() accepts; 64 upper-case letters are among its
// refused arguments.
std::string sha(const std::string& bytes) { return juce::SHA256(bytes.data(), bytes.size()).toHexString().toStdString(); }

}  // namespace

TEST_F(ModelDownloads, variants_download_install_and_are_found_again) {
    const auto w = workflow();
    std::uint64_t progress = 0;
    // Keeps only the last report, which must equal the full payload size once the download has
    // returned.
    const auto entry = w.download(view, amp, nullptr, [&](TransferProgress p) { progress = p.received; });
    ASSERT_TRUE(entry.asset);
    EXPECT_EQ(entry.asset->kind, "nam");
    EXPECT_EQ(entry.asset->sha256, sha(nam));
    EXPECT_EQ(entry.name, "Model 1 / Crunch");
    EXPECT_EQ(progress, nam.size());
    ASSERT_TRUE(entry.presentation);
    EXPECT_EQ(entry.presentation->pack, "Pack 1");
    EXPECT_EQ(entry.presentation->artworkSource, model_artwork_source(amp, view.account_key));
    // Only the owner may read or write the receipt.
    EXPECT_EQ(lt::mode_of(account_folder() / receipt_name(amp.guid)), 0600u);
    const auto found = w.local(view, amp, nullptr);
    EXPECT_EQ(found.asset, entry.asset);
    EXPECT_EQ(w.local_exact(view, amp, sha(nam), "nam", nullptr).asset, entry.asset);
    // Same digest, other format: the format is part of the match, so the bytes alone do not
    // suffice.
    EXPECT_THROW(w.local_exact(view, amp, sha(nam), "namb", nullptr), std::runtime_error);

    // An impulse response asks for the nam format and installs a .wav of kind ir.
    const auto ir = w.download(view, cab, nullptr, {});
    EXPECT_EQ(ir.asset->kind, "ir");
    EXPECT_EQ(server.count("/nam/models/" + cab.guid + "/download?format=nam"), 1u);
    EXPECT_EQ(w.local(view, cab, nullptr).asset, ir.asset);

    // The exact binary file, named by its label-equal name alone.
    const std::string b = lt::namb_model();
    const auto exact = w.download_exact(view, amp_b, sha(b), "namb", nullptr, {});
    EXPECT_EQ(exact.asset->kind, "namb");
    EXPECT_EQ(exact.name, "Model 2");
    EXPECT_EQ(server.count("/nam/models/" + amp_b.guid + "/download?format=namb"), 1u);

    // Deleting the model file makes the variant not installed.
    for (const auto& f : fs::recursive_directory_iterator(data.data_root() / "Assets")) {
        // Finds the file by the digest in its name, whatever subfolder it lies in. The receipt
        // stays in place, so the lookup below can fail only if it also checks the model file
        // itself.
        if (f.path().filename().string().find(ir.asset->sha256) != std::string::npos) fs::remove(f.path());
    }
    EXPECT_ANY_THROW(w.local(view, cab, nullptr));
}

TEST_F(ModelDownloads, every_failure_leaves_the_library_consistent) {
    const auto w = workflow();
    // An empty expected_sha selects the plain download, any other value the exact one. A null
    // message means that some error is required but its wording is left open.
    const struct {
        const char* what;
        std::string payload;
        std::string expected_sha;
        const char* message;
    } payloads[] = {
        {"unsupported architecture", R"({"architecture":"LSTM","config":{}})", "", unsupported_nam_text},
        {"not a model", "[1,2,3]", "", model_library_refused},
        {"fails the model worker's checks", R"({"architecture":"WaveNet","config":{},"weights":[]})", "", nullptr},
        {"digest mismatch", nam, sha("other"), model_library_refused},
    };
    for (const auto& c : payloads) {
        // Each round replaces the payload of the same variant. In the digest row the model itself
        // is valid and only the expected hash differs.
        serve_variant(amp, c.payload);
        const std::string m = lt::error_of([&] {
            if (c.expected_sha.empty()) w.download(view, amp, nullptr, {});
            else w.download_exact(view, amp, c.expected_sha, "nam", nullptr, {});
        });
        if (c.message) EXPECT_EQ(m, c.message) << c.what;
        else EXPECT_FALSE(m.empty()) << c.what;
        expect_nothing_installed(amp);
    }

    // Arguments refused before any traffic.
    server.clear_received();
    // The first tuple spells out its types and the other rows are converted to it. In order the
    // rows hold an unknown format, an upper-case digest, the asset kind "ir" used as a format, and
    // an impulse response asked for by exact model file.
    for (const auto& refused : {std::tuple{sha(nam), std::string("wav"), amp},
                                {std::string(64, 'A'), "nam", amp}, {sha(nam), "ir", amp}, {sha(nam), "nam", cab}}) {
        const std::string& hash = std::get<0>(refused);
        const std::string& format = std::get<1>(refused);
        EXPECT_EQ(lt::error_of([&] { w.download_exact(view, std::get<2>(refused), hash, format, nullptr, {}); }),
                  model_library_refused)
            << hash << " " << format;
    }
    EXPECT_EQ(server.count("/nam/"), 0u);

    // Interrupted: the stream ends before its announced length.
    server.on("/nam/models/" + amp.guid + "/download", [this](const httplib::Request&, httplib::Response& r) {
        // Announces the full length but sends only half. With 1000 bytes, the first call at offset
        // 0 writes 500; the next comes with offset 500 and returns false, which breaks off the
        // reply.
        r.set_content_provider(nam.size(), "application/octet-stream", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;
            sink.write(nam.data(), nam.size() / 2);
            return true;
        });
    });
    // A broken transfer keeps its own error type, apart from the refusal text used for bad
    // content.
    EXPECT_THROW(w.download(view, amp, nullptr, {}), TransferError);
    expect_nothing_installed(amp);
}

TEST_F(ModelDownloads, changed_metadata_stale_views_and_rejection_install_nothing) {
    const auto w = workflow();
    // The account's library changed before the payload.
    OwnedModel renamed = amp;
    // The view still holds the old name, so the metadata served now no longer equals the variant
    // passed in.
    renamed.name = "Renamed";
    server.on("/nam/models/" + amp.guid, [renamed](const httplib::Request&, httplib::Response& r) {
        r.set_content("{\"data\":" + renamed.to_json() + "}", "application/json");
    });
    server.clear_received();
    EXPECT_EQ(lt::error_of([&] { w.download(view, amp, nullptr, {}); }), model_library_refused);
    // The difference must be found before the payload is requested.
    EXPECT_EQ(server.count("/nam/models/" + amp.guid + "/download"), 0u);

    // ... and during the payload.
    auto calls = std::make_shared<std::atomic<int>>(0);
    const std::string same = "{\"data\":" + amp.to_json() + "}";
    server.on("/nam/models/" + amp.guid, [=](const httplib::Request&, httplib::Response& r) {
        // fetch_add returns the value before adding: the first request sees 0 and gets matching
        // metadata, the second sees 1 and gets the new name. The download must therefore ask again
        // after the payload.
        r.set_content(calls->fetch_add(1) == 0 ? same : "{\"data\":" + renamed.to_json() + "}", "application/json");
    });
    EXPECT_EQ(lt::error_of([&] { w.download(view, amp, nullptr, {}); }), model_library_refused);
    expect_nothing_installed(amp);

    // A view from before a new sign-in.
    serve_variant(amp, nam);
    sign_in();
    EXPECT_EQ(lt::error_of([&] { w.download(view, amp, nullptr, {}); }), model_library_refused);
    view = w.sync(nullptr);

    // 401 on the payload: the failure passes on and the sign-in is forgotten.
    server.on("/nam/models/" + amp.guid + "/download", [](const httplib::Request&, httplib::Response& r) {
        r.status = 401;
        r.set_content("{}", "application/json");
    });
    try {
        w.download(view, amp, nullptr, {});
        ADD_FAILURE();
    } catch (const HttpFailure& failure) {
        EXPECT_EQ(failure.status, 401);
    }
    // The 401 must also end the local session, not just fail this one download.
    EXPECT_FALSE(account->view().signed_in);
    expect_nothing_installed(amp);
}

TEST_F(ModelDownloads, mobile_export_names_the_one_tone3000_variant_of_a_node) {
    const auto w = workflow();
    const auto s = account->session_snapshot(nullptr);
    // The node is made from the installed entry, so the export has to trace it back to the owned
    // variant.
    auto node = orvex::plugin::new_effect_node(w.download(view, amp, nullptr, {}));
    const auto found = w.mobile_export_variant(view, node, s, nullptr);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, amp);
    ModelLibraryView offline = view;
    offline.offline = true;
    // Refused although the match is unique: the export needs an online view.
    EXPECT_THROW(w.mobile_export_variant(offline, node, s, nullptr), std::runtime_error);

    // Two owned variants with receipts for the same file.
    serve_variant(amp_b, nam);
    w.download(view, amp_b, nullptr, {});
    EXPECT_EQ(lt::error_of([&] { w.mobile_export_variant(view, node, s, nullptr); }),
              "More than one TONE3000 model matches these bytes. Remove the ambiguity in My Models before exporting.");
}
