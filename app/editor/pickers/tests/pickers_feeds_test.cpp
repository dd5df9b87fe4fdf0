// The editor's picker feeds against the loopback cloud: the saved catalog shown first and
// the downloaded one after it, thumbnails and category pictures arriving for what is on
// screen, and favourites saved through the store with a second change refused meanwhile.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/account/owned_inventory.hpp"
#include "app/backend/catalog_store.hpp"
#include "app/backend/settings.hpp"
#include "app/editor/editor.hpp"
#include "app/plugin/processor.hpp"
#include "app/library/tests/library_test_support.hpp"
#include "app/model/artwork_address.hpp"
#include "picker_catalog.hpp"

namespace juce {
// JUCE defines this function but its public headers do not declare it, so it is declared here.
// Passing true makes it return false when no message is waiting, which ends the inner loop below.
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;

// Runs the message loop until the condition holds or about 30 s of polling have passed.
bool pump_until(std::function<bool()> const& done) {
    // The condition is tested before any message is dispatched, so one that already holds returns
    // at once. 3000 sleeps of 10 ms make the 30 s, and time spent handling messages comes on top.
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        // Empties the queue before the next test of the condition, so results posted by background
        // work are handled together and not one per sleep.
        while (juce::dispatchNextMessageOnSystemQueue(true)) {
        }
        juce::Thread::sleep(10);
    }
    // One last test, for what the final round of messages changed.
    return done();
}

class PickersFeeds : public ::testing::Test {
protected:
    void SetUp() override {
        // JUCE's message thread has to exist before the processor and editor are made, so this
        // comes first and is the last to go in TearDown.
        init = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        server = std::make_unique<backend::testing::CloudServer>();
        effects = testing::picker_catalog();
        testing::serve_picker_catalog(*server, effects);
        // Points the process-wide cloud settings at the loopback server. This has to precede the
        // editor, whose feeds start fetching when it is built.
        server->install_settings();
        data = server->folder() / "data";
        // JUCE reads this type in the AudioProcessor constructor, so setting it after the next
        // line would have no effect on this processor.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
    }
    // Not part of SetUp, because the tests first put a saved catalog, an imported effect or a
    // board in place for the editor to find when it opens.
    void open_editor() {
        editor = std::make_unique<Editor>(*processor, LocalEffectLibrary{data / "Effects"}, Editor::MessageBoxPresenter{}, nullptr,
                                          Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch(backend::https_get),
                                          std::nullopt);
    }
    void TearDown() override {
        // The editor refers to the processor, so it goes first.
        editor.reset();
        processor.reset();
        // Frees a request still waiting in hold(), as happens when an assertion ends the first
        // test before its own release().
        server->release();
        pump_until([] { return true; });
        // The settings are shared by the whole process, so they are restored before the server
        // they point to is gone.
        backend::configure_cloud(backend::default_cloud_settings());
        server.reset();
        init.reset();
    }
    juce::File catalog_folder() const { return juce::File(juce::String((data / "Catalog").string())); }

    // Declared in the order they are built, so that even without TearDown the editor would be
    // destroyed first and JUCE last.
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> init;
    std::unique_ptr<backend::testing::CloudServer> server;
    std::vector<orvex::catalog::Effect> effects;
    fs::path data;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
};

TEST_F(PickersFeeds, the_saved_catalog_shows_first_then_the_download_with_its_thumbnails_and_pictures) {
    // A saved catalog of three effects from an earlier session.
    std::vector<orvex::catalog::Effect> const saved(effects.begin(), effects.begin() + 3);
    server->on("/Effects/v2", [&](httplib::Request const&, httplib::Response& r) {
        r.set_content(orvex::catalog::serialize_page({saved.size(), saved}), "application/json");
    });
    // The saved catalog is written by the store's own refresh, so its format on disk is the real
    // one. Without it the test has no first stage, hence the assertion.
    ASSERT_TRUE(backend::CatalogStore(catalog_folder()).refresh(backend::https_get, nullptr, nullptr).available);
    testing::serve_picker_catalog(*server, effects);
    // httplib answers on its own threads, so the page is serialised once here and the handler owns
    // its copy.
    server->on("/Effects/v2", [this, page = orvex::catalog::serialize_page({effects.size(), effects})](
                                  httplib::Request const&, httplib::Response& r) {
        server->hold();  // until the test has seen the saved catalog
        r.set_content(page, "application/json");
    });

    open_editor();
    editor->show_page(EditorPage::add_effect);
    auto& browser = editor->catalog();
    // The download is held at the server, so the three rows and the busy state stay put while they
    // are checked, whatever the speed of the machine.
    ASSERT_TRUE(pump_until([&] { return browser.rows.size() == 3; }));
    EXPECT_TRUE(browser.busy);
    EXPECT_EQ(browser.refresh_button.getButtonText(), "Refreshing...");
    EXPECT_TRUE(browser.thumbnails.empty());  // thumbnails wait for the downloaded catalog
    server->release();
    // Rows and busy flag are awaited together, so the checks below do not run on a half-finished
    // refresh.
    ASSERT_TRUE(pump_until([&] { return browser.rows.size() == effects.size() && !browser.busy; }));

    // Every visible effect gets its thumbnail, batch after batch.
    auto const visible = browser.visible_effects().size();
    ASSERT_GT(visible, 8u);
    ASSERT_TRUE(pump_until([&] { return browser.thumbnails.size() == visible; })) << browser.thumbnails.size();
    for (auto const* e : browser.visible_effects()) {
        auto const image = browser.thumbnail(*e);
        // The longer side is 256 px, whichever it is, and the other side follows the picture's
        // shape.
        EXPECT_EQ(std::max(image.getWidth(), image.getHeight()), 256) << e->name;
    }

    // One picture per category (nine of them), on its card.
    ASSERT_TRUE(pump_until([&] { return editor->category_page().art.size() == 9; }))
        << editor->category_page().art.size() << " pictures; requests " << server->count("/orvex-audio-category-images/");
    // Each of the nine catalog category cards shows its own picture.
    std::size_t category_cards = 0;
    for (auto const& banner : editor->category_page().banners) {
        // Kind 6 marks the cards made from catalog categories; fixed cards are skipped. The count
        // after the loop makes sure the checks inside it ran nine times.
        if (banner->kind() != 6) continue;
        ++category_cards;
        SCOPED_TRACE(banner->getButtonText());
        // Pictures are stored under the upper-case category name, which is also the card's button
        // text, so the text works as the key.
        auto const art = editor->category_page().art.find(banner->getButtonText());
        ASSERT_NE(art, editor->category_page().art.end());
        EXPECT_TRUE(banner->image.isValid());
        EXPECT_EQ(banner->image.getWidth(), art->second.getWidth());
    }
    EXPECT_EQ(category_cards, 9u);
    EXPECT_TRUE(editor->picker_feeds().failed_thumbnail_keys.empty());
}

TEST_F(PickersFeeds, favourites_are_saved_and_a_second_change_meanwhile_is_refused) {
    open_editor();
    // Both the library scan and the first reload of the favourites must be over, or the change
    // below would itself be refused as the second one.
    ASSERT_TRUE(pump_until([&] { return !editor->picker_feeds().library_busy; }));
    auto const key = "catalog:" + std::to_string(effects[0].id) + ":" + effects[0].guid;
    ASSERT_TRUE(pump_until([&] { return !editor->favorites_updating(); }));  // the constructor's reload
    // The flag goes up before the call returns. No message is dispatched until the wait below, so
    // the second change is sure to meet it.
    editor->refresh_favorites(std::make_pair(key, true));
    EXPECT_TRUE(editor->favorites_updating());
    // The second change is dropped and not queued, which is why the sets below hold the first key
    // alone.
    editor->refresh_favorites(std::make_pair(std::string("catalog:9:other"), true));
    EXPECT_EQ(editor->notice(), "Favorites are updating. Try that change again shortly.");
    ASSERT_TRUE(pump_until([&] { return editor->local_effects().favorites.contains(key); }));
    EXPECT_EQ(editor->catalog().favorites, std::set<std::string>{key});
    // A separate store on the same folder reads the file back, so the change is shown to be on
    // disk and not only in the two browsers.
    EXPECT_EQ(EffectFavorites(juce::File(juce::String((data / "Favorites").string()))).read(), std::set<std::string>{key});
}

TEST_F(PickersFeeds, the_owned_listing_sends_the_token_and_reads_the_reply_strictly) {
    // Wraps an effect the way the purchase listing does, one "item" inside a "purchasedEffect".
    auto const entry = [&](int i) { return "{\"purchasedEffect\":{\"item\":" + effects[i].to_json() + "}}"; };
    std::string reply = "{\"count\":2,\"data\":[" + entry(2) + "," + entry(5) + "]}";
    int status = 200;
    // The handler reads reply and status by reference, so a later assignment changes the next
    // answer. Each listing call returns before the values are changed again.
    server->on("/Purchases/desktop/effects", [&](httplib::Request const&, httplib::Response& r) {
        r.status = status;
        r.set_content(reply, "application/json");
    });
    backend::CustomerSession const session("token-abc", "account-1", 3);
    auto const inventory = backend::owned_inventory(session, backend::https_get, nullptr, backend::OwnedLibrarySource::desktop);
    ASSERT_EQ(inventory.effects.size(), 2u);
    // The result keeps the order of the reply, and the effects compare equal to the full catalog
    // records.
    EXPECT_EQ(inventory.effects[0], effects[2]);
    EXPECT_EQ(inventory.effects[1], effects[5]);
    ASSERT_FALSE(server->received().empty());
    EXPECT_EQ(server->received().back().header("Authorization"), "Bearer token-abc");

    // A rejected session comes out as an HttpFailure with its status, so a caller can tell it from
    // a malformed reply. ADD_FAILURE catches the case where nothing is thrown.
    status = 401;
    try {
        backend::owned_inventory(session, backend::https_get, nullptr, backend::OwnedLibrarySource::desktop);
        ADD_FAILURE() << "a rejected session was listed";
    } catch (backend::HttpFailure const& failure) {
        EXPECT_EQ(failure.status, 401);
    }
    status = 200;
    // The count of 2 matches the two entries here, so only the repeated effect can be the reason
    // for the refusal.
    std::string const repeated = "{\"count\":2,\"data\":[" + entry(2) + "," + entry(2) + "]}";
    // The other two are an object where the list belongs and a bare array without the outer
    // object. All three must give the same fixed message.
    for (std::string const& bad : {std::string("{\"data\":{}}"), std::string("[]"), repeated}) {
        reply = bad;
        try {
            backend::owned_inventory(session, backend::https_get, nullptr, backend::OwnedLibrarySource::desktop);
            ADD_FAILURE() << bad;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), backend::owned_inventory_invalid) << bad;
        }
    }
}

// The least ARM32 shared object an import accepts.
juce::File arm_effect(fs::path const& folder, char const* name) {
    std::string const elf = orvex::library_test::arm_shared_object();
    fs::create_directories(folder);
    auto const file = juce::File(juce::String((folder / name).string()));
    // The size is passed along because the binary contains zero bytes, which would cut it short as
    // a C string.
    file.replaceWithData(elf.data(), elf.size());
    return file;
}

TEST_F(PickersFeeds, the_library_feed_lists_an_import_and_a_link_shows_in_every_picker) {
    LocalEffectLibrary const library{data / "Effects"};
    // Imported from a folder outside the library and before the editor opens, so the editor's
    // first scan already lists it.
    auto const imported = library.import_effect(arm_effect(data / "incoming", "Tube Screamer.so"));
    open_editor();
    ASSERT_TRUE(pump_until([&] { return !editor->picker_feeds().library_busy && editor->local_effects().rows.size() == 1; }));
    EXPECT_EQ(editor->local_effects().status.getText(), "1 effect on this Mac. Click one to add it to your Pedalboard.");
    // The same scan also feeds the catalog browser, so it knows the local entry without a scan of
    // its own.
    ASSERT_EQ(editor->catalog().local_effects.size(), 1u);
    EXPECT_TRUE(editor->picker_feeds().report_current);

    // Linking: the component list is unavailable (404), so the record is bound as listed.
    auto const record = effects[0];
    // The first call raises the busy flag before it returns, and no messages run in between, so
    // the second is refused every time.
    editor->associate_catalog(record, imported);
    editor->associate_catalog(record, imported);
    EXPECT_EQ(editor->notice(), "An import or association is busy. Try again shortly.");
    // The notice alone is not enough: the binding shows only after the rescan has delivered new
    // results. The list is checked for being empty before its first entry is read.
    ASSERT_TRUE(pump_until([&] {
        return editor->notice() == "Artwork and controls linked. New additions use the selected control ranges." &&
               !editor->picker_feeds().library_busy && !editor->local_effects().results.effects.empty() &&
               editor->local_effects().results.effects[0].binding != nullptr;
    })) << editor->notice();
    // This refers into the browser's current results, so it must not be used after another scan
    // replaces them.
    auto const& linked = editor->local_effects().results.effects[0];
    // A link made by hand is not an owned download, and the entry's category now comes from the
    // linked record.
    EXPECT_FALSE(linked.binding->owned_download);
    EXPECT_EQ(EffectBrowser::entry_category(linked), "Overdrive");
    EXPECT_EQ(editor->category_page().categories.indexOf("Overdrive"), 5);  // the local category reached the picker
    EXPECT_FALSE(editor->effect_import_busy());

    // A file that left the library cannot be linked; the library is scanned all the same.
    auto gone = imported;
    // No file in the library has this identity, so the link fails on looking up the binary.
    gone.id = std::string(64, 'e');
    editor->associate_catalog(record, gone);
    ASSERT_TRUE(pump_until([&] {
        return editor->notice() == "Could not associate presentation. The local binary or cache could not be verified/written.";
    }));
    EXPECT_TRUE(pump_until([&] { return !editor->effect_import_busy() && !editor->picker_feeds().library_busy; }));

    // A link and an effect file import share one busy flag: each refuses while the other runs.
    auto const dropped = arm_effect(data / "incoming", "Dropped.so");
    // The drop raises the flag at once and the work goes on in the background, so the link below
    // meets a running import without any waiting.
    editor->filesDropped({dropped.getFullPathName()}, 0, 0);
    ASSERT_TRUE(editor->effect_import_busy());
    editor->associate_catalog(record, imported);
    EXPECT_EQ(editor->notice(), "An import or association is busy. Try again shortly.");
    // The import has to finish before the roles are swapped, or the link on the next line would be
    // refused too.
    ASSERT_TRUE(pump_until([&] { return !editor->effect_import_busy() && !editor->picker_feeds().library_busy; }));
    editor->associate_catalog(record, imported);
    ASSERT_TRUE(editor->effect_import_busy());
    editor->filesDropped({dropped.getFullPathName()}, 0, 0);
    // Each side has its own refusal text. This one also replaces the earlier notice, so the wait
    // below can only be met by the new link finishing.
    EXPECT_EQ(editor->notice(), "An effect import is already running.");
    EXPECT_TRUE(pump_until([&] {
        return editor->notice() == "Artwork and controls linked. New additions use the selected control ranges." &&
               !editor->effect_import_busy();
    }));
}

// The download pass of the board's artwork: a catalog-bound pedal on the board whose face
// was never fetched has it downloaded once; the rescan that follows draws it, and a later
// rescan within the attempts' window downloads nothing again.
TEST_F(PickersFeeds, a_board_pedal_missing_its_face_has_it_downloaded_once_and_drawn) {
    LocalEffectLibrary const library{data / "Effects"};
    auto const imported = library.import_effect(arm_effect(data / "incoming", "Velvet.so"));
    std::string const path = "/orvex-audio-pedal-images/board-face.png";
    juce::Image face(juce::Image::ARGB, 120, 200, true);
    // The temporary Graphics draws into the pixels that face holds, so the image stays filled
    // after the statement.
    juce::Graphics(face).fillAll(juce::Colours::orange);
    server->on(path, [bytes = testing::png_bytes(face)](httplib::Request const&, httplib::Response& r) {
        r.set_content(bytes, "image/png");
    });
    // The binding ties the imported file's hash to a catalog record and is stored before the
    // editor opens, so the first scan finds the pedal bound but its face not yet on disk.
    catalog::Binding binding;
    binding.effect_sha256 = imported.id;
    binding.effect = effects[0];
    // With the other two addresses empty, the pedal face is the one picture this record asks for.
    binding.effect.thumbnail_url.clear();
    binding.effect.category_art_url.clear();
    // The address names an accepted artwork host, while the request still reaches the loopback
    // server, which counts it under the path.
    binding.effect.pedal_image = catalog::Element{0, 0, 120, 200, "https://" + catalog::public_artwork_hosts()[0] + path};
    binding.owned_download = false;
    library.bind_catalog(binding);
    pedalboard::Node node;
    node.id = "velvet";
    // The node refers to the effect by its hash, and that is how the board's card is matched to
    // the binding.
    node.effectSha256 = imported.id;
    ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create({node}, 1, 256), false));

    open_editor();
    auto const drawn = [&] {
        // The card can exist before its artwork does, so null is ruled out first. Drawn means that
        // no asset is missing and that the face is among the images, filed under its address.
        if (editor->cards().size() != 1 || editor->cards()[0]->artwork == nullptr) return false;
        auto const& art = *editor->cards()[0]->artwork;
        return art.missing_assets == 0 && art.images.contains(binding.effect.pedal_image->image_url);
    };
    ASSERT_TRUE(pump_until([&] {
        // The timer step is run by hand on every round, so the pass does not depend on when the
        // real timer fires.
        editor->timerCallback();
        // Waiting until both feeds are idle as well keeps a download or rescan still in progress
        // from blurring the count below.
        return drawn() && !editor->picker_feeds().board_artwork_busy && !editor->picker_feeds().library_busy;
    }));
    EXPECT_EQ(server->count(path), 1u);

    // This rescan falls within the 300 s window of the first attempt. The face must still be
    // drawn, with the request count staying at 1.
    editor->refresh_library();
    ASSERT_TRUE(pump_until([&] { return !editor->picker_feeds().library_busy && !editor->picker_feeds().board_artwork_busy; }));
    EXPECT_TRUE(drawn());
    EXPECT_EQ(server->count(path), 1u) << "attempted once in 300 s";
}

}  // namespace
}  // namespace orvex::plugin
