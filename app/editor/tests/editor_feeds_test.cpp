// The editor's data feeds against the TLS cloud stand-in: one catalog job however often it
// is asked for, the catalog queue's refusal, the owned listing's one forced rerun, the
// thumbnail generation, late results after a cancel or a closed editor, the category
// banners, and the page hooks of a signed-in customer.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>

#include "app/backend/account.hpp"
#include "app/backend/credential_store.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/editor/editor.hpp"
#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/plugin/processor.hpp"
#include "app/editor/pickers/tests/picker_catalog.hpp"

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;
using editor_test::settle_until;

// The login lives for this run only.
class SessionOnlyStore : public backend::CredentialStore {
public:
    std::optional<std::string> load() override { return std::nullopt; }
    void save(std::string const&) override {}
    void erase() override {}
};

class EditorFeeds : public ::testing::Test {
protected:
    void SetUp() override {
        editor_test::without_display();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        server = std::make_unique<backend::testing::CloudServer>();
        effects = testing::picker_catalog();
        testing::serve_picker_catalog(*server, effects);
        server->on("/Users/auth/email", [](httplib::Request const&, httplib::Response& r) {
            r.set_content(R"({"data":{"authenticationData":{"id":"7","accessToken":{"value":"access.tok","expirationTime":4000000000},"refreshToken":{"value":"refresh","expirationTime":4000000000}},"authenticatedUser":{"id":7,"email":"ann@example.com"}}})",
                          "application/json");
        });
        owned_reply = "{\"count\":1,\"data\":[{\"purchasedEffect\":{\"item\":" + effects[2].to_json() + "}}]}";
        server->on("/Purchases/desktop/effects", [this](httplib::Request const&, httplib::Response& r) {
            if (hold_owned) server->hold();
            r.set_content(owned_reply, "application/json");
        });
        server->install_settings();
        data = server->folder() / "data";
        account = std::make_shared<backend::CustomerAccount>(std::make_shared<SessionOnlyStore>(), backend::https_get);
        ASSERT_TRUE(account->sign_in("ann@example.com", "pw", false, nullptr, true).signed_in);
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
    }
    std::unique_ptr<Editor> make_editor() {
        return std::make_unique<Editor>(*processor, LocalEffectLibrary{data / "Effects"}, Editor::MessageBoxPresenter{},
                                        account, Editor::CompanionOpener{}, Editor::Fetch{},
                                        Editor::Fetch(backend::https_get), std::nullopt);
    }
    void open_editor() {
        editor = make_editor();
        // The constructor's own feeds first.
        ASSERT_TRUE(settle_until([&] { return !editor->picker_feeds().library_busy && !editor->favorites_updating(); }));
    }
    void TearDown() override {
        server->release();
        extra.clear();
        editor.reset();
        settle_until([] {
            return picker_pool(PickerPool::catalog).getNumJobs() == 0 && picker_pool(PickerPool::owned).getNumJobs() == 0;
        });
        editor_test::settle();
        processor.reset();
        backend::configure_cloud(backend::default_cloud_settings());
        server.reset();
        gui.reset();
    }
    void hold_catalog() {
        server->rearm();
        server->on("/Effects/v2", [this, page = orvex::catalog::serialize_page({effects.size(), effects})](
                                      httplib::Request const&, httplib::Response& r) {
            server->hold();
            r.set_content(page, "application/json");
        });
    }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    std::unique_ptr<backend::testing::CloudServer> server;
    std::vector<orvex::catalog::Effect> effects;
    std::string owned_reply;
    std::atomic<bool> hold_owned{false};
    fs::path data;
    std::shared_ptr<backend::CustomerAccount> account;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
    std::vector<std::unique_ptr<Editor>> extra;
};

TEST_F(EditorFeeds, two_catalog_refreshes_in_a_row_queue_one_job) {
    open_editor();
    hold_catalog();
    auto& pool = picker_pool(PickerPool::catalog);
    editor->refresh_catalog();
    editor->refresh_catalog();
    EXPECT_TRUE(editor->catalog_refresh_running());
    EXPECT_EQ(pool.getNumJobs(), 1);
    ASSERT_TRUE(settle_until([&] { return server->count("/Effects/v2") >= 1; }));
    server->release();
    ASSERT_TRUE(settle_until([&] { return !editor->catalog_refresh_running(); }));
    EXPECT_EQ(editor->catalog().rows.size(), effects.size());
}

TEST_F(EditorFeeds, a_full_catalog_queue_is_refused_with_its_text) {
    open_editor();
    hold_catalog();
    auto& pool = picker_pool(PickerPool::catalog);
    while (pool.getNumJobs() < 8) {
        extra.push_back(make_editor());
        extra.back()->refresh_catalog();
    }
    editor->refresh_catalog();
    EXPECT_EQ(editor->notice(), "Catalog queue full. Try again shortly.");
    EXPECT_FALSE(editor->catalog_refresh_running());
}

TEST_F(EditorFeeds, a_forced_owned_refresh_during_a_running_one_gives_exactly_one_more) {
    open_editor();
    ASSERT_TRUE(settle_until([&] { return !editor->picker_feeds().library_busy; }));
    server->clear_received();
    server->rearm();
    hold_owned = true;
    int const started = editor->owned_refreshes_started();
    editor->refresh_picker_owned(false, 0);
    ASSERT_EQ(editor->owned_refreshes_started(), started + 1);
    EXPECT_EQ(editor->catalog().owned_state, 1);
    editor->refresh_picker_owned(false, 0);  // not forced: nothing more
    editor->refresh_picker_owned(true, 0);
    editor->refresh_picker_owned(true, 0);
    editor->refresh_picker_owned(true, 1);  // a retry attempt never asks for a rerun
    EXPECT_EQ(editor->owned_refreshes_started(), started + 1);
    ASSERT_TRUE(settle_until([&] { return server->count("/Purchases/desktop/effects") >= 1; }));
    hold_owned = false;
    server->release();
    ASSERT_TRUE(settle_until([&] { return editor->owned_refreshes_started() == started + 2; }));
    ASSERT_TRUE(settle_until([&] { return server->count("/Purchases/desktop/effects") == 2 &&
                                          editor->catalog().owned_state == 0; }));
    editor_test::settle();
    EXPECT_EQ(editor->owned_refreshes_started(), started + 2);
    ASSERT_EQ(editor->catalog().owned_effects.size(), 1u);
    EXPECT_EQ(editor->catalog().owned_effects[0].id, effects[2].id);
}

// What a listing asks of the service and what its result leaves: a forced listing (after a
// sign-in) asks every cache on the way for the service's own answer, an unforced one does
// not; a failure of either is reported after its one request. Either result makes the owned
// list known.
TEST_F(EditorFeeds, a_forced_listing_asks_for_a_fresh_answer_and_a_failed_one_is_reported_at_once) {
    open_editor();
    auto const listings = [&] {
        std::vector<backend::testing::Received> out;
        for (auto const& r : server->received())
            if (r.path.rfind("/Purchases/desktop/effects", 0) == 0) out.push_back(r);
        return out;
    };
    std::atomic<int> status{200};
    server->on("/Purchases/desktop/effects", [&](httplib::Request const&, httplib::Response& r) {
        r.status = status.load();
        r.set_content(owned_reply, "application/json");
    });
    struct Case {
        char const* name;
        bool force;
        int status;
        std::size_t requests;
        std::int32_t state;
    };
    for (auto const& c : {Case{"unforced", false, 200, 1, 0}, Case{"forced", true, 200, 1, 0},
                          Case{"unforced, failing", false, 503, 1, 4}, Case{"forced, failing", true, 503, 1, 4}}) {
        SCOPED_TRACE(c.name);
        editor->invalidate_picker_owned();
        editor->catalog().owned_list_known = false;
        server->clear_received();
        status = c.status;
        editor->refresh_picker_owned(c.force, 0);
        ASSERT_TRUE(settle_until([&] {
            return !editor->owned_refresh_running() && picker_pool(PickerPool::owned).getNumJobs() == 0;
        }));
        editor_test::settle();
        auto const asked = listings();
        ASSERT_EQ(asked.size(), c.requests);
        for (auto const& r : asked) EXPECT_EQ(r.header("Cache-Control") == "no-cache", c.force) << r.header("Cache-Control");
        EXPECT_EQ(editor->catalog().owned_state, c.state);
        EXPECT_TRUE(editor->catalog().owned_list_known);
    }
    // A sign-out makes the (empty) list known as well.
    editor->catalog().owned_list_known = false;
    editor->invalidate_picker_owned();
    EXPECT_TRUE(editor->catalog().owned_list_known);
}

TEST_F(EditorFeeds, a_full_owned_queue_marks_the_listing_failed) {
    open_editor();
    server->rearm();
    hold_owned = true;
    auto& pool = picker_pool(PickerPool::owned);
    while (pool.getNumJobs() < 8) {
        extra.push_back(make_editor());
        extra.back()->refresh_picker_owned(false, 0);
    }
    editor->refresh_picker_owned(false, 0);
    EXPECT_EQ(editor->catalog().owned_state, 4);
    hold_owned = false;
}

TEST_F(EditorFeeds, a_listing_cancelled_meanwhile_or_after_the_editor_closed_changes_nothing) {
    open_editor();
    server->rearm();
    hold_owned = true;
    editor->refresh_picker_owned(false, 0);
    ASSERT_TRUE(settle_until([&] { return server->count("/Purchases/desktop/effects") >= 1; }));
    editor->invalidate_picker_owned();
    server->release();
    ASSERT_TRUE(settle_until([&] { return picker_pool(PickerPool::owned).getNumJobs() == 0; }));
    editor_test::settle();
    EXPECT_TRUE(editor->catalog().owned_effects.empty());

    // A catalog result after the editor closed reaches no editor, not even the next one on
    // the same processor, which has not asked for the catalog.
    hold_catalog();
    editor->refresh_catalog();
    ASSERT_TRUE(settle_until([&] { return server->count("/Effects/v2") >= 1; }));
    editor.reset();
    open_editor();
    ASSERT_TRUE(editor->catalog().catalog.page.effects.empty());
    server->release();
    ASSERT_TRUE(settle_until([&] { return picker_pool(PickerPool::catalog).getNumJobs() == 0; }));
    editor_test::settle();
    EXPECT_TRUE(editor->catalog().catalog.page.effects.empty());
    EXPECT_FALSE(editor->catalog_refresh_running());
}

TEST_F(EditorFeeds, leaving_the_add_effect_page_starts_a_new_thumbnail_generation) {
    open_editor();
    editor->show_page(EditorPage::add_effect);
    ASSERT_TRUE(settle_until([&] { return !editor->catalog_refresh_running() && !editor->catalog().rows.empty(); }));
    editor->refresh_catalog_thumbnails();
    ASSERT_FALSE(editor->picker_feeds().visible_thumbnail_keys.empty());
    auto const generation = editor->picker_feeds().thumbnail_generation;
    editor->show_page(EditorPage::board);
    editor->refresh_catalog_thumbnails();
    EXPECT_TRUE(editor->picker_feeds().visible_thumbnail_keys.empty());
    EXPECT_GT(editor->picker_feeds().thumbnail_generation, generation);
    auto const left = editor->picker_feeds().thumbnail_generation;
    editor->refresh_catalog_thumbnails();  // nothing changed since
    EXPECT_EQ(editor->picker_feeds().thumbnail_generation, left);
}

TEST_F(EditorFeeds, a_thumbnail_pool_holding_eight_jobs_queues_no_batch_until_it_drains) {
    open_editor();
    auto& pool = picker_pool(PickerPool::thumbnails);
    ASSERT_TRUE(settle_until([&] { return pool.getNumJobs() == 0; }));
    // Eight jobs of another editor's kind, the first of them running and held.
    std::atomic<bool> held{true};
    for (int i = 0; i < 8; ++i)
        pool.addJob([&held] {
            while (held.load()) juce::Thread::sleep(2);
        });
    struct Release {
        std::atomic<bool>& held;
        ~Release() { held = false; }
    } const release{held};
    editor->show_page(EditorPage::add_effect);
    ASSERT_TRUE(settle_until([&] { return !editor->catalog_refresh_running() && !editor->catalog().rows.empty(); }));
    editor->refresh_catalog_thumbnails();
    ASSERT_FALSE(editor->picker_feeds().visible_thumbnail_keys.empty());
    EXPECT_FALSE(editor->picker_feeds().thumbnail_batch_busy);
    EXPECT_EQ(pool.getNumJobs(), 8);

    // Once the pool has room, the next refresh queues the batch.
    held = false;
    ASSERT_TRUE(settle_until([&] { return pool.getNumJobs() == 0; }));
    editor->refresh_catalog_thumbnails();
    EXPECT_TRUE(editor->picker_feeds().thumbnail_batch_busy);
    ASSERT_TRUE(settle_until([&] { return !editor->picker_feeds().thumbnail_batch_busy; }));
}

TEST_F(EditorFeeds, signed_in_page_hooks_open_the_account_bound_pages) {
    open_editor();
    editor->show_page(EditorPage::fx_builder);
    editor->show_page(EditorPage::preset_builder);
    editor->show_page(EditorPage::board);
    editor->show_page(EditorPage::preset_builder);
    EXPECT_EQ(editor->fx_builder().openings, 1);
    EXPECT_EQ(editor->preset_builder().openings, 2);
    int const before = editor->cloud_presets().invalidations;
    editor->show_page(EditorPage::cloud_presets);
    EXPECT_EQ(editor->cloud_presets().invalidations, before);  // signed in: nothing is forgotten
}

TEST(EditorCategories, seventy_categories_give_sixty_four_banners_after_the_five_fixed_ones) {
    editor_test::without_display();
    juce::ScopedJuceInitialiser_GUI gui;
    CategoryPicker picker;
    juce::StringArray names;
    for (int i = 0; i < 70; ++i) names.add("Cat " + juce::String(i).paddedLeft('0', 2));
    names.add("cat 05");  // equal ignoring case: listed once
    names.add("");
    picker.set_categories(names);
    int named = 0;
    for (auto const& b : picker.banners) named += b->getComponentID().startsWith("category-name-") ? 1 : 0;
    EXPECT_EQ(named, 64);
    EXPECT_EQ(picker.banners[0]->getComponentID(), "category-favorites");
    EXPECT_EQ(picker.banners[4]->getComponentID(), "category-explore");
    EXPECT_EQ(picker.banners[5]->getComponentID(), "category-name-Cat 00");
}

TEST(EditorCategories, a_thumbnail_key_is_id_guid_length_guid_and_version) {
    orvex::catalog::Effect e;
    e.id = 42;
    e.guid = "abc";
    e.version = "1.0";
    EXPECT_EQ(thumbnail_key(e), "42:3:abc:1.0");
}

// The model pass in a DAW, where the standalone application is not there to answer: every
// request over the companion link fails, no entry is waited for, and each completion clears
// the pass and starts the next one, so five model pedals are tried in a batch of four and
// then one, each once.
class EditorModelArtworkInDaw : public editor_test::EditorBehaviour {};

TEST_F(EditorModelArtworkInDaw, with_no_standalone_application_every_model_is_tried_once_in_batches_of_four) {
    std::vector<pedalboard::Node> nodes;
    std::vector<LibraryEffect> models;
    for (char hex : {'1', '2', '3', '4', '5'}) {
        auto const node = board_test::model_node(std::string("amp") + hex, hex);
        LibraryEffect entry;
        entry.id = node.effectSha256;
        entry.name = juce::String("Amp ") + hex;
        entry.asset = node.assets.front();
        auto presentation = std::make_shared<ModelPresentation>();
        presentation->name = entry.name.toStdString();  // its TONE3000 artwork not restored yet
        entry.presentation = presentation;
        nodes.push_back(node);
        models.push_back(entry);
    }
    // One model that is installed but not on the board is never taken.
    LibraryEffect elsewhere = models.back();
    elsewhere.asset->sha256 = std::string(64, '9');
    models.push_back(elsewhere);
    open(juce::AudioProcessor::wrapperType_VST3);
    ASSERT_TRUE(editor_test::settle_until([&] { return !editor->picker_feeds().library_busy; }));
    set_board(nodes);
    editor->set_library_effects(models, true);
    editor->rehydrate_board_model_artwork();
    EXPECT_TRUE(editor->picker_feeds().model_artwork_busy);
    EXPECT_EQ(editor->picker_feeds().model_artwork_attempts.size(), 4u);
    ASSERT_TRUE(editor_test::settle_until([&] {
        return !editor->picker_feeds().model_artwork_busy && editor->picker_feeds().model_artwork_attempts.size() == 5u;
    }));
    EXPECT_FALSE(editor->picker_feeds().model_artwork_attempts.contains(library_identity(elsewhere)));
    // Within the attempts' window nothing is taken again.
    editor->rehydrate_board_model_artwork();
    EXPECT_FALSE(editor->picker_feeds().model_artwork_busy);
}

}  // namespace
}  // namespace orvex::plugin
