#include "app/backend/acquisition.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/download_receipts.hpp"
#include "app/backend/errors.hpp"
#include "app/backend/files.hpp"
#include "app/backend/settings.hpp"
#include "app/model/tests/support/generate.hpp"
#include "library_test_support.hpp"
#include "support/cloud_test.hpp"

using namespace orvex::plugin::backend;
namespace catalog = orvex::catalog;
namespace fs = std::filesystem;
using orvex::library_test::DataFolder;
using orvex::plugin::backend::testing::CloudTest;

namespace {

std::string arm_effect() { return orvex::library_test::arm_shared_object(4000, 'q'); }
std::string sha256_of(const std::string& bytes) { return juce::SHA256(bytes.data(), bytes.size()).toHexString().toStdString(); }

catalog::Effect owned_effect() {
    std::mt19937_64 random(42);
    catalog::Effect e = orvex::model::testing::generate_effect(random, 42);
    e.version = "1.2.0";
    return e;
}
std::string detail(const catalog::Effect& e) { return "{\"data\":" + e.to_json() + "}"; }
// The owned-effect reply: the record under "data" -> "purchasedEffect" -> "item".
std::string owned_detail(const catalog::Effect& e) {
    return "{\"data\":{\"purchasedEffect\":{\"item\":" + e.to_json() + "}}}";
}

class BackendAcquisition : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        binary = arm_effect();
        serve_effect(effect);
        serve_link(binary.size(), sha256_of(binary));
        server.on("/orvex-audio-effect-files-v2/e42.so", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(binary, "application/octet-stream");
        });
        server.on("/Effects/v2/42/components", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("{\"data\":[]}", "application/json");
        });
    }

    void serve_effect(const catalog::Effect& e) {
        for (auto const& [path, text] : {std::pair{"/Purchases/effects/42", owned_detail(e)}, std::pair{"/Effects/v2/42", detail(e)}}) {
            server.on(path, [text](const httplib::Request&, httplib::Response& r) { r.set_content(text, "application/json"); });
        }
    }
    void serve_link(std::size_t size, const std::string& sha256) {
        const std::string text = "{\"data\":{\"assetUrl\":\"" + server.base() + "/orvex-audio-effect-files-v2/e42.so\",\"size\":" +
                                 std::to_string(size) + ",\"sha256\":\"" + sha256 + "\"}}";
        server.on("/Purchases/effects/42/download", [text](const httplib::Request&, httplib::Response& r) {
            r.set_content(text, "application/json");
        });
    }
    AcquisitionResult acquire(AcquisitionOptions options = {}, CancelFlag cancel = nullptr) {
        options.owned_metadata = true;
        return acquire_owned_effect(effect, session, library, https_get, std::move(cancel), std::move(options));
    }
    // The library as it was: no effect file, and nothing left in the staging folder.
    void expect_library_untouched() {
        EXPECT_TRUE(library.entries().empty());
        const fs::path incoming = data.data_root() / "Catalog" / "Incoming";
        EXPECT_TRUE(!fs::exists(incoming) || fs::is_empty(incoming));
    }

    DataFolder data;
    orvex::plugin::LocalEffectLibrary library = data.library();
    CustomerSession session{"token-abc", "account-1", 1};
    catalog::Effect effect = owned_effect();
    std::string binary;
};

TEST_F(BackendAcquisition, an_owned_effect_is_downloaded_checked_installed_recorded_and_bound) {
    fs::create_directories(library.root);
    std::vector<std::string> lines;
    AcquisitionOptions options;
    options.status = [&](const char* line) { lines.emplace_back(line); };
    const AcquisitionResult result = acquire(options);
    EXPECT_EQ(result.stage, "");
    EXPECT_EQ(result.reason, "");
    ASSERT_TRUE(result.effect);
    EXPECT_EQ(result.effect->id, sha256_of(binary));
    EXPECT_TRUE(result.receipt_saved);
    EXPECT_TRUE(result.presentation_bound);
    EXPECT_EQ(result.bytes_received, binary.size());
    EXPECT_EQ(result.catalog_version, "1.2.0");
    EXPECT_EQ(result.message, "Owned effect imported and hash-bound to its observed catalog presentation. Audio "
                              "compatibility is not yet certified.");
    EXPECT_EQ(lines.size(), 4u);
    EXPECT_TRUE(library.verify_effect(sha256_of(binary)) > 0);
    // The saved display name is the catalog record's, not the staging file's.
    const juce::String name = orvex::plugin::safe_display_name(juce::String::fromUTF8(effect.name.c_str()), sha256_of(binary));
    EXPECT_EQ(result.effect->name, name);
    EXPECT_EQ(orvex::library_test::read_file(library.root / (sha256_of(binary) + ".name")), name.toStdString());
    EXPECT_TRUE(fs::is_empty(data.data_root() / "Catalog" / "Incoming"));
    const auto states = DownloadReceipts(library).reconcile({effect}, nullptr, 536870912, 64);
    EXPECT_EQ(states.at(effect.guid).state, LocalDownloadState::Verified);
    ASSERT_TRUE(library.catalog_binding(sha256_of(binary), effect.guid, effect.version));
    for (const auto& seen : server.received()) {
        const bool owned = seen.path.rfind("/Purchases/", 0) == 0;
        EXPECT_EQ(seen.has_header("Authorization"), owned) << seen.path;
    }

    // Asked again with reuse, the verified copy bound by this download is kept.
    server.clear_received();
    options.reuse_verified_copy = true;
    const AcquisitionResult again = acquire(options);
    EXPECT_EQ(again.message, "This effect is ready on this Mac.");
    EXPECT_EQ(server.count("/Purchases/effects/42/download"), 0u);
}

TEST_F(BackendAcquisition, every_failure_names_its_stage_and_reason_and_installs_nothing) {
    fs::create_directories(library.root);
    const std::string prefix = "Effect download/import did not finish [effect #42 / ";

    // An empty token: nothing is sent.
    const CustomerSession nobody;
    AcquisitionOptions owned;
    owned.owned_metadata = true;
    AcquisitionResult r = acquire_owned_effect(effect, nobody, library, https_get, nullptr, owned);
    EXPECT_EQ(r.message.toStdString(), prefix + "session / invalid-session]. No existing binary was replaced. Retry once; if it "
                                  "repeats, report the effect name and this code. No token or signed URL is included.");
    EXPECT_EQ(server.received().size(), 0u);

    r = acquire({}, std::make_shared<std::atomic<bool>>(true));
    EXPECT_EQ(r.stage, "cancelled");
    EXPECT_EQ(r.reason, "cancelled");
    EXPECT_TRUE(r.message.endsWith("Cancellation requested."));

    // Rejected session on the link.
    server.on("/Purchases/effects/42/download", [](const httplib::Request&, httplib::Response& x) { x.status = 401; });
    r = acquire();
    EXPECT_EQ(r.stage, "ownership-link");
    EXPECT_EQ(r.reason, "http");
    EXPECT_EQ(r.http_status, 401);
    EXPECT_TRUE(r.session_rejected);
    EXPECT_EQ(r.message.toStdString(), prefix + "ownership-link / http / HTTP 401]. No existing binary was replaced. Sign in again, then retry.");
    expect_library_untouched();

    // 401 from the blob store carries no token: not a session rejection.
    serve_link(binary.size(), sha256_of(binary));
    server.on("/orvex-audio-effect-files-v2/e42.so", [](const httplib::Request&, httplib::Response& x) { x.status = 401; });
    r = acquire();
    EXPECT_EQ(r.stage, "binary-transfer");
    EXPECT_FALSE(r.session_rejected);

    // A body cut short of its announced length.
    server.on("/orvex-audio-effect-files-v2/e42.so", [this](const httplib::Request&, httplib::Response& x) {
        x.set_content_provider(binary.size(), "application/octet-stream", [this](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset != 0) return false;
            sink.write(binary.data(), binary.size() / 2);
            return true;
        });
    });
    r = acquire();
    EXPECT_EQ(r.stage, "binary-transfer");
    EXPECT_EQ(r.reason, "incomplete");
    expect_library_untouched();

    server.on("/orvex-audio-effect-files-v2/e42.so", [this](const httplib::Request&, httplib::Response& x) {
        x.set_content(binary, "application/octet-stream");
    });
    const struct {
        const char* name;
        std::string served;
        std::size_t size;
        std::string sha256;
    } refused[] = {
        {"wrong digest", arm_effect(), arm_effect().size(), std::string(64, 'e')},
        {"wrong size", arm_effect(), arm_effect().size() + 1, sha256_of(arm_effect())},
        {"51 bytes", arm_effect().substr(0, 51), 52, sha256_of(arm_effect().substr(0, 51))},
        {"64-bit", [] { auto b = arm_effect(); b[4] = 2; return b; }(), arm_effect().size(), ""},
        {"executable", [] { auto b = arm_effect(); b[16] = 2; return b; }(), arm_effect().size(), ""},
        {"x86", [] { auto b = arm_effect(); b[18] = 3; return b; }(), arm_effect().size(), ""},
    };
    for (const auto& c : refused) {
        binary = c.served;
        serve_link(c.size, c.sha256.empty() ? sha256_of(c.served) : c.sha256);
        r = acquire();
        EXPECT_EQ(r.stage, "binary-import") << c.name;
        EXPECT_EQ(r.reason, "invalid-binary") << c.name;
        EXPECT_TRUE(r.message.endsWith("The payload was not a usable ARM .so, or local storage failed. Report this effect and code.")) << c.name;
        EXPECT_FALSE(r.effect) << c.name;
        expect_library_untouched();
    }

    // Metadata that changes between the two reads.
    binary = arm_effect();
    serve_link(binary.size(), sha256_of(binary));
    int reads = 0;
    server.on("/Purchases/effects/42", [&](const httplib::Request&, httplib::Response& x) {
        catalog::Effect e = effect;
        if (++reads > 1) e.description = "changed";
        x.set_content(owned_detail(e), "application/json");
    });
    r = acquire();
    EXPECT_EQ(r.stage, "metadata-changed");
    EXPECT_EQ(r.reason, "metadata-changed");
    expect_library_untouched();
    serve_effect(effect);

    // A full disk while staging: nothing installed, no staging file left.
    AcquisitionOptions full;
    full.stage_writer = [](const juce::File& file, const std::vector<std::uint8_t>& bytes) {
        files::publish(file, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 10));
        throw std::runtime_error("No space left on device");
    };
    r = acquire(full);
    EXPECT_EQ(r.stage, "binary-import");
    EXPECT_EQ(r.reason, "local-storage");
    expect_library_untouched();
}

TEST_F(BackendAcquisition, work_after_the_import_that_fails_leaves_the_binary_installed) {
    fs::create_directories(library.root);
    // The receipts folder is a file: the receipt cannot be written.
    fs::create_directories(data.data_root() / "Catalog");
    orvex::library_test::write_file(data.data_root() / "Catalog" / "Downloads", "not a folder");
    const AcquisitionResult r = acquire();
    ASSERT_TRUE(r.effect);
    EXPECT_TRUE(r.presentation_bound);
    EXPECT_FALSE(r.receipt_saved);
    EXPECT_EQ(r.stage, "receipt");
    EXPECT_EQ(r.reason, "local-storage");
    EXPECT_EQ(r.message, "Binary imported, but optional local record/presentation work did not finish [effect #42 / "
                         "receipt / local-storage]. The binary remains in Local effects.");
    EXPECT_NO_THROW(library.verify_effect(r.effect->id));
}

// The install stopped before anything was staged (a linked staging parent, a staging folder
// that cannot be made): the same binary already in the library is what this download
// delivered, and the result says it stays there.
TEST_F(BackendAcquisition, an_install_stopped_before_staging_keeps_the_identical_binary_already_installed) {
    fs::create_directories(library.root);
    const fs::path copy = data.data_root() / "copy.so";
    orvex::library_test::write_file(copy, binary);
    library.import_effect(juce::File(copy.string()), "Earlier copy");
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"linked staging parent",
         [&] {
             fs::create_directories(data.data_root() / "Elsewhere");
             fs::create_directory_symlink(data.data_root() / "Elsewhere", data.data_root() / "Catalog");
         }},
        {"staging folder is a file",
         [&] {
             fs::create_directories(data.data_root() / "Catalog");
             orvex::library_test::write_file(data.data_root() / "Catalog" / "Incoming", "not a folder");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data.data_root() / "Catalog");
        c.arrange();
        const AcquisitionResult r = acquire();
        EXPECT_EQ(r.stage, "binary-import");
        EXPECT_EQ(r.reason, "local-storage");
        ASSERT_TRUE(r.effect);
        EXPECT_EQ(r.effect->id, sha256_of(binary));
        EXPECT_EQ(r.message, "Binary imported, but optional local record/presentation work did not finish [effect #42 / "
                             "binary-import / local-storage]. The binary remains in Local effects.");
    }
    fs::remove_all(data.data_root() / "Catalog");
}

// Two acquisitions staging at the same moment (two pages, or a page and the effects
// service): each reserves a file of its own, and each effect is installed, recorded and
// bound with its own bytes, with nothing left in the staging folder.
TEST_F(BackendAcquisition, two_acquisitions_at_once_stage_import_and_bind_their_own_binaries) {
    fs::create_directories(library.root);
    catalog::Effect other = effect;
    other.id = 43;
    other.guid = "8d3f2c1a-5b7e-4e19-9a0c-1f2e3d4c5b6a";
    other.name = "Other Drive";
    const std::string other_binary = orvex::library_test::arm_shared_object(4000, 'r');
    const std::string other_link = "{\"data\":{\"assetUrl\":\"" + server.base() + "/orvex-audio-effect-files-v2/e43.so\",\"size\":" +
                                   std::to_string(other_binary.size()) + ",\"sha256\":\"" + sha256_of(other_binary) + "\"}}";
    for (auto const& [path, text] : {std::pair{"/Purchases/effects/43", owned_detail(other)}, std::pair{"/Effects/v2/43", detail(other)},
                                     std::pair{"/Purchases/effects/43/download", other_link},
                                     std::pair{"/Effects/v2/43/components", std::string("{\"data\":[]}")}}) {
        server.on(path, [text](const httplib::Request&, httplib::Response& r) { r.set_content(text, "application/json"); });
    }
    server.on("/orvex-audio-effect-files-v2/e43.so", [&](const httplib::Request&, httplib::Response& r) {
        r.set_content(other_binary, "application/octet-stream");
    });

    // Both staging names are taken before either file is written, and both files are
    // written before either is imported.
    std::mutex lock;
    std::condition_variable changed;
    int named = 0, staged = 0;
    std::set<std::string> names;
    AcquisitionOptions options;
    options.owned_metadata = true;
    options.stage_writer = [&](const juce::File& file, const std::vector<std::uint8_t>& bytes) {
        std::unique_lock<std::mutex> held(lock);
        names.insert(file.getFileName().toStdString());
        ++named;
        changed.notify_all();
        changed.wait_for(held, std::chrono::seconds(60), [&] { return named == 2; });
        held.unlock();
        files::publish(file, bytes);
        held.lock();
        ++staged;
        changed.notify_all();
        changed.wait_for(held, std::chrono::seconds(60), [&] { return staged == 2; });
    };
    AcquisitionResult first, second;
    std::thread a([&] { first = acquire_owned_effect(effect, session, library, https_get, nullptr, options); });
    std::thread b([&] { second = acquire_owned_effect(other, session, library, https_get, nullptr, options); });
    a.join();
    b.join();

    EXPECT_EQ(staged, 2);
    EXPECT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        EXPECT_TRUE(name.starts_with("owned-effect") && name.ends_with(".so")) << name;
    }
    using Case = std::tuple<const AcquisitionResult*, const catalog::Effect*, const std::string*>;
    for (auto const& [result, record, bytes] : {Case{&first, &effect, &binary}, Case{&second, &other, &other_binary}}) {
        SCOPED_TRACE(record->name);
        EXPECT_EQ(result->stage, "");
        EXPECT_EQ(result->reason, "");
        ASSERT_TRUE(result->effect);
        EXPECT_EQ(result->effect->id, sha256_of(*bytes));
        EXPECT_TRUE(result->receipt_saved);
        EXPECT_TRUE(library.catalog_binding(sha256_of(*bytes), record->guid, record->version));
        EXPECT_FALSE(library.catalog_binding(sha256_of(*bytes == binary ? other_binary : binary), record->guid, record->version));
    }
    const auto states = DownloadReceipts(library).reconcile({effect, other}, nullptr, 536870912, 64);
    EXPECT_EQ(states.at(effect.guid).state, LocalDownloadState::Verified);
    EXPECT_EQ(states.at(other.guid).state, LocalDownloadState::Verified);
    EXPECT_TRUE(fs::is_empty(data.data_root() / "Catalog" / "Incoming"));
}

}  // namespace
