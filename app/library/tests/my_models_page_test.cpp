// The "My models" page without a display: rows, search, sort, kinds, empty and busy
// states, the add job, failures, cancellation and the row thumbnails, against the TLS
// cloud stand-in.
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/library/owned_model_panel.hpp"
#include "library_fixtures.hpp"
#include "model_workflow_support.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

using namespace orvex::model_test;
namespace lt = orvex::library_test;
using orvex::plugin::OwnedModelPanel;

namespace {

std::string page_png_text(int w, int h, juce::Colour colour) {
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics(image).fillAll(colour);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    return {static_cast<const char*>(out.getData()), out.getDataSize()};
}

class MyModelsPage : public ModelCloud {
protected:
    void SetUp() override {
        runtime = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        ModelCloud::SetUp();
        amp.label = "Crunchy";
        amp.imageUrl = cloud_settings()->store_base + "orvex-audio-pedal-images/amp.png";
        server.on("/orvex-audio-pedal-images/amp.png", [this](const httplib::Request&, httplib::Response& r) {
            if (hold_images) server.hold();
            r.set_content(page_png_text(120, 80, juce::Colours::orange), "image/png");
        });
        ModelPack first = pack_of(1, {amp, amp_two});
        first.name = "Zebra Amps";
        first.author = "Bob";
        first.defaultModelGuid = amp_two.guid;
        ModelPack second = pack_of(2, {cab});
        second.name = "Cabinets";
        second.author = "Ann";
        ModelPack third = pack_of(3, {variant(3, 4)});
        third.name = "Caf\xc3\xa9 Tones";  // precomposed e-acute
        third.author = "Cy";
        ModelPack twin = pack_of(4, {variant(4, 5)});
        twin.name = "Zebra Amps";
        twin.author = "Ann";
        inventory = {{first, second, third, twin}, 0};
        serve_packs(inventory);
        serve_variant(amp, lt::nam_model(1));
        serve_variant(amp_two, lt::nam_model(2));
    }
    void TearDown() override {
        page.reset();
        settle();
        ModelCloud::TearDown();
        runtime.reset();
    }
    void settle() {
        for (int i = 0; i < 16; ++i) juce::dispatchNextMessageOnSystemQueue(true);
    }
    // Runs the message loop until the condition holds (bounded; false when it never did).
    bool until(const std::function<bool()>& condition) {
        for (int i = 0; i < 6000; ++i) {
            if (condition()) return true;
            if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(5);
        }
        return condition();
    }
    OwnedModelPanel& make(bool standalone = true, int width = 900, int height = 640) {
        page = std::make_unique<OwnedModelPanel>(standalone, account, library);
        page->setSize(width, height);
        page->setVisible(true);
        page->on_add_model = [this](const orvex::plugin::LibraryEffect& e) {
            added.push_back(e);
            order += "add;";
        };
        page->on_library_changed = [this] { order += "library;"; };
        page->on_session_rejected = [this] { ++rejected; };
        page->update();
        return *page;
    }
    OwnedModelPanel& loaded() {
        auto& p = make();
        p.opened();
        EXPECT_TRUE(p.is_busy());
        EXPECT_TRUE(p.cancel_button.isVisible());
        EXPECT_FALSE(p.search.isEnabled());
        EXPECT_TRUE(until([&] { return !p.is_busy(); }));
        return p;
    }
    std::vector<std::string> row_names(OwnedModelPanel& p) {
        std::vector<std::string> names;
        for (int i = 0; i < p.getNumRows(); ++i) names.push_back(p.getNameForRow(i).toStdString());
        return names;
    }
    // The search box reports its changes asynchronously, as typing does.
    void type(OwnedModelPanel& p, const std::string& text) {
        p.search.setText(juce::String::fromUTF8(text.c_str()), true);
        settle();
    }
    void choose_row(OwnedModelPanel& p, const std::string& name) {
        for (int i = 0; i < p.getNumRows(); ++i) {
            if (p.getNameForRow(i).toStdString() == name) {
                p.pack_list().selectRow(i);
                return;
            }
        }
        ADD_FAILURE() << "no row " << name;
    }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> runtime;
    std::unique_ptr<OwnedModelPanel> page;
    OwnedModel amp = variant(1, 1);
    OwnedModel amp_two = variant(1, 2);
    OwnedModel cab = variant(2, 3, true);
    ModelInventory inventory;
    std::vector<orvex::plugin::LibraryEffect> added;
    std::string order;
    int rejected = 0;
    std::atomic<bool> hold_images{false};
};

}  // namespace

TEST_F(MyModelsPage, my_models_plugin_copy_is_inert) {
    auto& p = make(false);
    EXPECT_FALSE(p.refresh.isEnabled());
    EXPECT_FALSE(p.account.isEnabled());
    EXPECT_FALSE(p.discover.isEnabled());
    EXPECT_FALSE(p.add.isVisible());
    EXPECT_TRUE(p.logo_area().isEmpty());
    p.opened();
    EXPECT_FALSE(p.is_busy());
    EXPECT_EQ(p.empty.getText(), "Your models will appear here.");
    EXPECT_TRUE(p.empty.isVisible());
    EXPECT_EQ(server.count("/nam/tone-packs"), 0u);
}

TEST_F(MyModelsPage, my_models_rows_search_sort_and_kinds) {
    auto& p = loaded();
    EXPECT_FALSE(p.cancel_button.isVisible());
    EXPECT_EQ(p.note.getText(), "");
    // Amp packs by name; the two packs named alike ordered by guid.
    EXPECT_EQ(row_names(p), (std::vector<std::string>{"Caf\xc3\xa9 Tones", "Zebra Amps", "Zebra Amps"}));
    EXPECT_EQ(p.view_pack(1).guid, uuid(1));
    EXPECT_EQ(p.count.getText(), "3 packs");
    EXPECT_FALSE(p.empty.isVisible());
    EXPECT_EQ(p.title.getText(), "Choose a model");
    EXPECT_FALSE(p.add.isVisible());

    p.sort.setSelectedId(2);  // Creator A-Z: Ann's Zebra Amps, Bob's, Cy's
    settle();
    EXPECT_EQ(row_names(p), (std::vector<std::string>{"Zebra Amps", "Zebra Amps", "Caf\xc3\xa9 Tones"}));
    EXPECT_EQ(p.view_pack(0).guid, uuid(4));

    const std::vector<std::pair<std::string, std::size_t>> searches = {
        {"crunchy", 1},                      // a variant's label keeps its pack
        {"Cafe\xcc\x81", 1},                 // decomposed accent against the precomposed name
        {"  zebra ", 2},
        {"nothing like it", 0},
    };
    for (const auto& [query, rows] : searches) {
        type(p, query);
        EXPECT_EQ(p.pack_rows().size(), rows) << query;
    }
    EXPECT_EQ(p.empty.getText(), "No matches.");
    EXPECT_TRUE(p.empty.isVisible());
    EXPECT_EQ(p.count.getText(), "");
    type(p, "Cabinets");
    EXPECT_EQ(p.pack_rows().size(), 0u);  // amp mode: an impulse-response pack is not listed
    p.set_ir(true);
    EXPECT_EQ(row_names(p), (std::vector<std::string>{"Cabinets"}));
    EXPECT_EQ(p.count.getText(), "1 pack");
    type(p, "");
    EXPECT_EQ(row_names(p), (std::vector<std::string>{"Cabinets"}));

    // Opening again with a view does not sync again; after an import it does.
    server.clear_received();
    p.opened();
    EXPECT_FALSE(p.is_busy());
    p.notify_imported();
    EXPECT_EQ(p.note.getText(), "Tone added to your library.");
    EXPECT_EQ(p.empty.getText(), "Your models will appear here.");
    p.opened();
    EXPECT_TRUE(p.is_busy());
    EXPECT_TRUE(until([&] { return !p.is_busy(); }));
    EXPECT_EQ(server.count("/nam/tone-packs"), 1u);
    serve_packs({{inventory.packs[0]}, 0});
    p.set_ir(false);
    p.run(OwnedModelPanel::Action::refresh);
    EXPECT_TRUE(until([&] { return !p.is_busy(); }));
    p.set_ir(true);
    EXPECT_EQ(p.empty.getText(), "Discover TONE3000 to find cabinet IRs.");
}

TEST_F(MyModelsPage, my_models_add_installs_once_and_hands_the_entry_over) {
    ASSERT_TRUE(lt::renderers_bundled()) << "this tree carries no model renderers (it has no armhf sub-build)";
    auto& p = loaded();
    choose_row(p, "Zebra Amps");
    ASSERT_NE(p.selected(), nullptr);
    EXPECT_EQ(p.selected()->guid, amp_two.guid);  // the pack's default
    EXPECT_EQ(p.title.getText(), juce::String(amp_two.name));
    EXPECT_TRUE(p.add.isVisible());
    EXPECT_TRUE(p.add.isEnabled());
    p.variant_list().choose(amp.guid);
    EXPECT_EQ(p.selected()->guid, amp.guid);

    p.run(OwnedModelPanel::Action::add);
    EXPECT_EQ(p.note.getText(), "Getting " + juce::String(amp.name) + " ready...");
    // "Discover TONE3000" does nothing during an add.
    int discovered = 0;
    p.on_discover = [&] { ++discovered; };
    p.discover.triggerClick();
    settle();
    EXPECT_EQ(discovered, 0);
    ASSERT_TRUE(until([&] { return !p.is_busy(); }));
    EXPECT_EQ(p.note.getText(), "Model ready.");
    ASSERT_EQ(added.size(), 1u);
    // The library hears of the install before the entry is handed over; the artwork found for
    // the download may refresh it once more.
    EXPECT_TRUE(order == "library;add;" || order == "library;add;library;") << order;
    ASSERT_TRUE(added[0].asset);

    // Installed already: nothing is downloaded the second time.
    server.clear_received();
    p.run(OwnedModelPanel::Action::add);
    ASSERT_TRUE(until([&] { return !p.is_busy(); }));
    EXPECT_EQ(added.size(), 2u);
    EXPECT_EQ(added[1].asset, added[0].asset);
    EXPECT_EQ(server.count("/nam/models/" + amp.guid + "/download"), 0u);
}

TEST_F(MyModelsPage, my_models_failures_end_in_notes) {
    ASSERT_TRUE(lt::renderers_bundled()) << "this tree carries no model renderers (it has no armhf sub-build)";
    // A download answered with 409 asks to reconnect through TONE3000.
    serve_variant(amp, lt::nam_model(1), 409);
    auto& p = loaded();
    choose_row(p, "Zebra Amps");
    p.variant_list().choose(amp.guid);
    p.run(OwnedModelPanel::Action::add);
    ASSERT_TRUE(until([&] { return !p.is_busy(); }));
    EXPECT_EQ(p.note.getText(), "Couldn't download this model. You may need to reconnect through Discover TONE3000.");
    EXPECT_TRUE(added.empty());

    // A sync answered with 409 for another account, which has no offline copy yet.
    account_id = "8";
    account->sign_out(nullptr);
    sign_in();
    p.invalidate_account();
    EXPECT_EQ(p.note.getText(), "Sign in to see your models.");
    serve_packs(inventory, 409);
    p.opened();
    ASSERT_TRUE(until([&] { return !p.is_busy(); }));
    EXPECT_EQ(p.note.getText(), "Couldn't load your models. Check your connection and try again.");

    // The first account has an offline copy: the page shows it.
    account_id = "7";
    account->sign_out(nullptr);
    sign_in();
    p.invalidate_account();
    serve_packs(inventory, 500);
    p.opened();
    ASSERT_TRUE(until([&] { return !p.is_busy(); }));
    EXPECT_EQ(p.note.getText(), "Showing saved models.");
    EXPECT_EQ(p.pack_rows().size(), 3u);

    // A rejected sign-in clears the page and tells the editor.
    serve_packs(inventory, 401);
    p.run(OwnedModelPanel::Action::refresh);
    ASSERT_TRUE(until([&] { return !p.is_busy(); }));
    EXPECT_EQ(p.note.getText(), "Sign in again to access your models.");
    EXPECT_EQ(rejected, 1);
    EXPECT_FALSE(p.current_view().has_value());
    EXPECT_TRUE(p.pack_rows().empty());
}

TEST_F(MyModelsPage, my_models_an_add_whose_presentation_cannot_be_stored_ends_in_a_note) {
    ASSERT_TRUE(lt::renderers_bundled()) << "this tree carries no model renderers (it has no armhf sub-build)";
    // Where the models' presentations go is a file: the artwork of the download cannot be
    // prepared.
    lt::write_file(library.root.parent_path() / "ModelPresentation", "not a folder");
    auto& p = loaded();
    choose_row(p, "Zebra Amps");
    p.variant_list().choose(amp.guid);
    p.run(OwnedModelPanel::Action::add);
    ASSERT_TRUE(until([&] { return !p.is_busy(); }));
    EXPECT_EQ(p.note.getText(), "Couldn't download this model. Check your connection and try again.");
    EXPECT_TRUE(added.empty());
}

TEST_F(MyModelsPage, my_models_a_cancelled_job_never_lands) {
    ASSERT_TRUE(lt::renderers_bundled()) << "this tree carries no model renderers (it has no armhf sub-build)";
    auto& p = loaded();
    choose_row(p, "Zebra Amps");
    server.on("/nam/models/" + amp_two.guid + "/download", [this](const httplib::Request&, httplib::Response& r) {
        server.hold();
        r.set_content(lt::nam_model(2), "application/octet-stream");
    });
    p.run(OwnedModelPanel::Action::add);
    ASSERT_TRUE(p.is_busy());
    p.cancel_button.triggerClick();
    settle();
    EXPECT_FALSE(p.is_busy());
    EXPECT_EQ(p.note.getText(), "");
    p.run(OwnedModelPanel::Action::refresh);
    server.release();
    ASSERT_TRUE(until([&] { return !p.is_busy(); }));
    settle();
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(p.selected(), nullptr);  // the refresh cleared the chosen pack and variant
}

TEST_F(MyModelsPage, my_models_thumbnails_are_bounded_and_dropped_when_hidden) {
    // Seventy packs with pictures, all visible at once on a tall page.
    ModelInventory many;
    for (int i = 0; i < 70; ++i) {
        OwnedModel m = variant(100 + i, 100 + i);
        m.imageUrl = amp.imageUrl;
        many.packs.push_back(pack_of(100 + i, {m}));
    }
    many.packs.push_back(pack_of(99, {variant(99, 99)}));  // no image address: never fetched
    serve_packs(many);
    auto& p = make(true, 900, 76 * 75 + 200);
    p.opened();
    ASSERT_TRUE(until([&] { return !p.is_busy(); }));
    ASSERT_TRUE(until([&] { return p.cached_thumbnails() == 64; }));
    for (int i = 0; i < 20; ++i) {
        settle();
        juce::Thread::sleep(20);
        EXPECT_LE(p.cached_thumbnails(), 64u);
    }
    const auto* first = p.pack_artwork_model(many.packs[0]);
    ASSERT_NE(first, nullptr);
    // The first row is on screen: its thumbnail is among those cached, at the row's size.
    const auto* cached = p.row_artwork(first->guid);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->cover.getWidth(), 112);
    EXPECT_EQ(p.row_artwork(variant(99, 99).guid), nullptr);

    // Hidden while a job runs: its result is dropped and showing starts over.
    p.clear_row_artwork();
    hold_images = true;
    ASSERT_TRUE(until([&] { return p.thumbnails_pending(); }));
    p.setVisible(false);
    EXPECT_FALSE(p.thumbnails_pending());
    server.release();
    for (int i = 0; i < 20; ++i) {
        settle();
        juce::Thread::sleep(10);
    }
    EXPECT_EQ(p.cached_thumbnails(), 0u);
}

TEST_F(MyModelsPage, my_models_layout_follows_the_page_height) {
    auto& p = make(true, 900, 479);
    EXPECT_FALSE(p.author.isVisible());
    EXPECT_EQ(p.discover.getHeight(), 36 - 6);
    EXPECT_FALSE(p.logo_area().isEmpty());
    p.setSize(900, 480);
    EXPECT_TRUE(p.author.isVisible());
    EXPECT_EQ(p.discover.getHeight(), 42 - 6);
    p.setSize(180 + 120 + 94 + 16 + 80, 600);  // less than 88 pixels of header left for the logo
    EXPECT_TRUE(p.logo_area().isEmpty());
}
