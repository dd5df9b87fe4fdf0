// The cloud presets store on the test keyring against the TLS stand-in: browsing online and
// from the offline cache, the fallbacks and refusals, and turning a listed preset into a
// board and a copy in My Presets only with its exact installed effects.

#include "app/account/cloud_presets.hpp"

#include "app/backend/errors.hpp"
#include "cloud_fixture.hpp"

namespace orvex::plugin::account_test {
namespace {

TEST_F(CloudStore, browses_online_and_then_from_its_offline_copy) {
    CloudPresets store(account, library);
    auto const online = store.browse(1, nullptr);
    EXPECT_FALSE(online.saved);
    EXPECT_TRUE(online.status.isEmpty());
    ASSERT_EQ(online.presets.size(), 2u);
    EXPECT_EQ(online.presets[0], presets[0]);
    EXPECT_EQ(online.account_key, backend::builder_account_key(account->session_snapshot(nullptr)));
    ASSERT_TRUE(fs::exists(page_file(1)));
    EXPECT_EQ(fs::status(page_file(1)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    list_status = 500;
    auto const cached = store.browse(1, nullptr);
    EXPECT_TRUE(cached.saved);
    EXPECT_EQ(cached.status, backend::cloud_texts::saved_offline);
    EXPECT_EQ(cached.presets, online.presets);
    EXPECT_NE(refusal_of([&] { store.browse(2, nullptr); }), "none") << "no cached page 2";

    list_status = 200;
    CloudPreset bad = presets[0];
    bad.pedals[0].effect.version = "1";
    list_override = json::stringify(json::Value(json::Object{
        {"page", json::Value(1.0, true)}, {"totalCount", json::Value(1.0, true)}, {"pageSize", json::Value(20.0, true)},
        {"items", json::Value(json::Array{json::parse(bad.to_json(), 64)})}, {"totalPages", json::Value(1.0, true)},
        {"hasNextPage", json::Value(false)}}));
    auto const invalid = store.browse(1, nullptr);
    EXPECT_TRUE(invalid.saved);
    EXPECT_EQ(invalid.status, backend::cloud_texts::saved_invalid_version);
}

TEST_F(CloudStore, a_rejected_list_signs_out_and_leaves_the_cache) {
    CloudPresets store(account, library);
    store.browse(1, nullptr);
    auto const file = page_file(1);
    std::string const before = read_file(file);
    list_status = 401;
    try {
        store.browse(1, nullptr);
        ADD_FAILURE() << "browsed";
    } catch (const backend::HttpFailure& failure) {
        EXPECT_EQ(failure.status, 401);
    }
    EXPECT_FALSE(account->view().signed_in);
    EXPECT_EQ(read_file(file), before);
}

TEST_F(CloudStore, a_shrunk_list_shows_the_first_page) {
    CloudPresets store(account, library);
    auto const view = store.browse(3, nullptr);
    EXPECT_EQ(view.page, 1u);
    EXPECT_EQ(view.status, backend::cloud_texts::changed);
    EXPECT_EQ(view.presets.size(), 2u);
    EXPECT_FALSE(fs::exists(page_file(3)));
    EXPECT_TRUE(fs::exists(page_file(1)));
}

TEST_F(CloudStore, refuses_bad_pages_and_a_linked_cache_before_any_request) {
    CloudPresets store(account, library);
    for (std::uint32_t page : {0u, 501u}) EXPECT_EQ(refusal_of([&] { store.browse(page, nullptr); }), backend::cloud_preset_refusal);
    fs::create_directories(data.path() / "elsewhere");
    fs::create_directories(data.data_root());
    fs::create_directory_symlink(data.path() / "elsewhere", data.data_root() / "Cloud");
    EXPECT_EQ(refusal_of([&] { store.browse(1, nullptr); }), backend::cloud_preset_refusal);
    EXPECT_EQ(server.count("/api/presets/cloud"), 0u);
    fs::remove(data.data_root() / "Cloud");
    fs::create_directories(data.path() / "other");
    fs::create_directories(data.data_root() / "Cloud");
    fs::create_directory_symlink(data.path() / "other", page_file(1).parent_path());
    EXPECT_EQ(refusal_of([&] { store.browse(1, nullptr); }), backend::cloud_preset_refusal);
    EXPECT_EQ(server.count("/api/presets/cloud"), 0u);
}

TEST_F(CloudStore, each_account_has_its_own_cache_folder) {
    CloudPresets store(account, library);
    auto const first = store.browse(1, nullptr);
    ASSERT_TRUE(sign_in("other@example.com").signed_in);
    list_status = 500;
    auto const second_key = backend::builder_account_key(account->session_snapshot(nullptr));
    EXPECT_NE(second_key, first.account_key);
    EXPECT_NE(refusal_of([&] { store.browse(1, nullptr); }), "none") << "the other account's pages are not shown";
}

TEST_F(CloudStore, prepare_names_missing_effects_once_and_then_builds_the_board) {
    CloudPresets store(account, library);
    auto const view = store.browse(1, nullptr);
    try {
        store.prepare(view, view.presets[0], nullptr);
        ADD_FAILURE() << "prepared without the effect";
    } catch (const backend::MissingCloudEffects& missing) {
        EXPECT_EQ(missing.effects, juce::StringArray(backend::cloud_effect_edition(effect)));
    }
    install();
    auto const board = store.prepare(view, view.presets[0], nullptr);
    ASSERT_EQ(board.graph()->nodes().size(), 2u);
    EXPECT_EQ(board.graph()->nodes()[1].id, "cloud-" + presets[0].id + "-1");
    EXPECT_EQ(board.graph()->nodes()[0].effectSha256, sha256_of(binary));

    auto const file = store.import_copy(view, view.presets[1], nullptr);
    EXPECT_TRUE(file.existsAsFile());
    EXPECT_EQ(file.getParentDirectory().getFullPathName().toStdString(), (data.data_root() / "Presets").string());
}

TEST_F(CloudStore, prepare_refuses_a_stale_view_a_changed_preset_and_a_changed_effect) {
    install();
    CloudPresets store(account, library);
    auto view = store.browse(1, nullptr);

    // Signed out and in again as the same account: the epoch moved.
    account->sign_out(nullptr);
    ASSERT_TRUE(sign_in().signed_in);
    EXPECT_EQ(refusal_of([&] { store.prepare(view, view.presets[0], nullptr); }), backend::cloud_preset_refusal);
    EXPECT_EQ(refusal_of([&] { store.import_copy(view, view.presets[0], nullptr); }), backend::cloud_preset_refusal);
    view = store.browse(1, nullptr);

    // Edited in the cloud after it was listed.
    CloudPreset edited = presets[0];
    edited.pedals[0].activated = false;
    {
        std::lock_guard lock(route_mutex);
        detail_presets = {edited, presets[1]};
    }
    EXPECT_EQ(refusal_of([&] { store.prepare(view, view.presets[0], nullptr); }), backend::cloud_preset_refusal);
    {
        std::lock_guard lock(route_mutex);
        detail_presets.clear();
    }

    // The effect's definition changes between the two catalog fetches.
    int fetches = 0;
    server.on("/effects/v2/by-guid/" + effect.guid, [&](const httplib::Request&, httplib::Response& r) {
        catalog::Effect record = catalog_record;
        if (++fetches > 2) record.description = "changed";
        r.set_content("{\"data\":" + record.to_json() + "}", "application/json");
    });
    EXPECT_EQ(refusal_of([&] { store.prepare(view, view.presets[0], nullptr); }), backend::cloud_preset_refusal);
    EXPECT_FALSE(fs::exists(data.data_root() / "Presets"));
    // A cancelled call is refused too.
    EXPECT_NE(refusal_of([&] { store.prepare(view, view.presets[1], std::make_shared<std::atomic<bool>>(true)); }), "none");
}

}  // namespace
}  // namespace orvex::plugin::account_test
