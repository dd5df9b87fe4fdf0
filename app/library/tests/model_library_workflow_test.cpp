/*
 * Runs the library workflow against a test server and checks when a sync uses the server's list,
 * when it falls back to the cached one and when it must fail. A good reply is written to a cache
 * file kept per account, and a server error or unreadable reply is answered from that file. A
 * rejected token, a forbidden request and a cancel raise an error even with a cache at hand. Views
 * carry the session epoch, so a new sign-in makes an earlier view unusable.
 */
#include "app/library/model_library_workflow.hpp"

#include <gtest/gtest.h>

#include "app/backend/errors.hpp"
#include "app/backend/files.hpp"
#include "model_workflow_support.hpp"

using namespace orvex::model_test;
namespace fs = std::filesystem;
namespace lt = orvex::library_test;

namespace {

// Builds a new value at each call, so a test may change its copy and still compare with the full
// two packs.
ModelInventory two_packs() {
    return {{pack_of(1, {variant(1, 1), variant(1, 2)}), pack_of(2, {variant(2, 3, true)})}, 0};
}

class ModelSync : public ModelCloud {
protected:
    // The path is worked out from the current session at each call, because the folder is named by
    // the account key.
    fs::path cache() const {
        return data.data_root() / "ModelLibrary" / model_account_key(account->session_snapshot(nullptr)) / "packs-v1.json";
    }
};

}  // namespace

// The order of the steps matters: the cache left by one sync is what the next offline sync reads.
TEST_F(ModelSync, sync_from_empty_then_offline_then_after_removals_on_the_server) {
    const auto w = workflow();
    // Network down and nothing cached yet.
    serve_packs_text("", 503);
    // The error comes from reading the cache, not from the 503, because the fallback was tried and
    // found nothing.
    EXPECT_EQ(lt::error_of([&] { w.sync(nullptr); }), "Cache file is missing, linked or oversized");
    EXPECT_FALSE(fs::exists(cache()));

    serve_packs(two_packs());
    const ModelLibraryView online = w.sync(nullptr);
    EXPECT_FALSE(online.offline);
    EXPECT_EQ(online.status, model_sync_online_status);
    EXPECT_EQ(online.inventory.packs, two_packs().packs);
    EXPECT_EQ(online.epoch, account->session_snapshot(nullptr).epoch);
    EXPECT_EQ(lt::mode_of(cache()), 0600u);
    const auto received = server.received();
    ASSERT_FALSE(received.empty());
    // rfind from position 0 gives 0 just when the header begins with the prefix; the rest of the
    // token is not compared.
    EXPECT_EQ(received.back().header("Authorization").rfind("Bearer access-", 0), 0u);

    // The server fails: the cached packs, untouched.
    const std::string cached = lt::read_file(cache());
    // Status 200 with unreadable JSON counts as a server failure too. The byte comparison below
    // shows that such a reply does not overwrite the cache.
    serve_packs_text("{broken", 200);
    const ModelLibraryView offline = w.sync(nullptr);
    EXPECT_TRUE(offline.offline);
    EXPECT_EQ(offline.status, model_sync_offline_status);
    EXPECT_EQ(offline.inventory.packs, online.inventory.packs);
    EXPECT_EQ(lt::read_file(cache()), cached);

    // A pack was removed on the server and three more are malformed.
    ModelInventory fewer = two_packs();
    fewer.packs.pop_back();
    std::string text = fewer.to_json();
    const std::string bad = "{\"guid\":\"" + uuid(9) + "\",\"name\":\"\"}";
    // Takes the one remaining pack from between the first and last square bracket and appends
    // three bad ones. The count must be 1 + 3 = 4, or the whole list would be refused instead of
    // three packs being omitted.
    text = "{\"count\":4,\"data\":[" + text.substr(text.find("[") + 1, text.rfind("]") - text.find("[") - 1) + "," + bad +
           "," + "{\"guid\":\"" + uuid(10) + "\"}" + ",{\"guid\":\"" + uuid(11) + "\",\"models\":[]}]}";
    serve_packs_text(text);
    const ModelLibraryView after = w.sync(nullptr);
    EXPECT_EQ(after.inventory.packs, fewer.packs);
    EXPECT_EQ(after.status, std::string(model_sync_online_status) + " 3 unsupported packs omitted.");
    serve_packs_text("", 500);
    const ModelLibraryView later = w.sync(nullptr);
    EXPECT_TRUE(later.offline);
    EXPECT_EQ(later.inventory.packs, fewer.packs);
    EXPECT_EQ(later.status, model_sync_offline_status) << "the cache holds only the accepted packs";
}

TEST_F(ModelSync, rejected_forbidden_cancelled_and_stale_syncs_never_fall_back) {
    const auto w = workflow();
    serve_packs(two_packs());
    // Fills the cache, so a fallback would be possible in the steps that follow and an error
    // proves it was not used.
    w.sync(nullptr);

    serve_packs_text("{}", 403);
    EXPECT_THROW(w.sync(nullptr), HttpFailure);

    // A cancel flag raised while the list downloads: refused even with a cache.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    server.on("/nam/tone-packs", [&](const httplib::Request&, httplib::Response& r) {
        // The flag is false when sync starts and turns true while the request is being answered,
        // so a check made before the download alone would miss it.
        cancel->store(true);
        r.set_content(two_packs().to_json(), "application/json");
    });
    EXPECT_EQ(lt::error_of([&] { w.sync(cancel); }), model_library_refused);

    serve_packs_text("{}", 401);
    // Takes the place of the cancelling handler. It runs on the server's thread, so it reads the
    // shared reply fields under the fixture's mutex.
    server.on("/nam/tone-packs", [this](const httplib::Request&, httplib::Response& r) {
        std::lock_guard lock(mutex);
        r.status = packs_status;
        r.set_content(packs_reply, "application/json");
    });
    try {
        w.sync(nullptr);
        ADD_FAILURE();
    } catch (const HttpFailure& failure) {
        EXPECT_EQ(failure.status, 401);
    }
    EXPECT_FALSE(account->view().signed_in) << "a rejected token signs the account out";
    // Now the session itself is refused, and the cached packs are not shown to a signed-out
    // account.
    EXPECT_EQ(lt::error_of([&] { w.sync(nullptr); }), "Customer sign-in expired or was rejected");
}

TEST_F(ModelSync, views_and_folders_belong_to_one_session) {
    const auto w = workflow();
    // A folder key is 64 characters long, and capitals are refused.
    EXPECT_THROW(w.folder(std::string(64, 'A')), std::runtime_error);
    EXPECT_THROW(w.folder(std::string(63, 'a')), std::runtime_error);
    EXPECT_NO_THROW(w.folder(std::string(64, 'a')));
    EXPECT_THROW(ModelLibraryWorkflow(nullptr, library), std::runtime_error);

    serve_packs(two_packs());
    const ModelLibraryView view = w.sync(nullptr);
    const CustomerSession before = account->session_snapshot(nullptr);
    EXPECT_NO_THROW(w.selected(view, view.inventory.packs[0].models[0], before));
    OwnedModel changed = view.inventory.packs[0].models[0];
    // The guid still matches, but a variant that differs from the view's record in its label is
    // refused.
    changed.label = "Other";
    EXPECT_THROW(w.selected(view, changed, before), std::runtime_error);

    sign_in();  // a new sign-in: a new epoch
    const CustomerSession after = account->session_snapshot(nullptr);
    EXPECT_NE(after.epoch, before.epoch);
    // The variant and the new session are both good; the view is refused because it holds the
    // earlier epoch.
    EXPECT_EQ(lt::error_of([&] { w.selected(view, view.inventory.packs[0].models[0], after); }), model_library_refused);
    EXPECT_EQ(lt::error_of([&] { w.active(before, nullptr); }), model_library_refused);
}

TEST_F(ModelSync, owns_exact_variant_answers_from_the_metadata) {
    const auto w = workflow();
    const CustomerSession s = account->session_snapshot(nullptr);
    const OwnedModel amp = variant(1, 1);
    serve_variant(amp, "");
    EXPECT_TRUE(w.owns_exact_variant(s, amp.guid, amp.tone3000ToneId, amp.tone3000ModelId, false, nullptr));
    EXPECT_FALSE(w.owns_exact_variant(s, amp.guid, amp.tone3000ToneId, amp.tone3000ModelId, true, nullptr));
    EXPECT_FALSE(w.owns_exact_variant(s, amp.guid, amp.tone3000ToneId, "999", false, nullptr));
    // A 404 and an explicit empty reply both mean not owned, and neither raises an error.
    serve_variant(amp, "", 404);
    EXPECT_FALSE(w.owns_exact_variant(s, amp.guid, amp.tone3000ToneId, amp.tone3000ModelId, false, nullptr));
    server.on("/nam/models/" + amp.guid, [](const httplib::Request&, httplib::Response& r) {
        r.set_content("{\"data\":null,\"count\":0}", "application/json");
    });
    EXPECT_FALSE(w.owns_exact_variant(s, amp.guid, amp.tone3000ToneId, amp.tone3000ModelId, false, nullptr));
}
