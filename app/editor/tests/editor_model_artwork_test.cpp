// The standalone editor restores the TONE3000 artwork of the model pedals on its board
// through the account's model library, against the TLS cloud stand-in.
#include <gtest/gtest.h>

#include "app/editor/editor.hpp"
#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/library/model_presentation.hpp"
#include "app/library/tests/library_fixtures.hpp"
#include "app/library/tests/model_workflow_support.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::model_test {
namespace {

namespace lt = orvex::library_test;
namespace et = orvex::plugin::editor_test;

std::string png_text(int w, int h, juce::Colour colour) {
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics(image).fillAll(colour);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    return {static_cast<const char*>(out.getData()), out.getDataSize()};
}

class EditorModelArtwork : public ModelCloud {
protected:
    void SetUp() override {
        if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
        et::without_display();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        ModelCloud::SetUp();
        std::string const base = cloud_settings()->store_base + "orvex-audio-pedal-images/";
        pictured.imageUrl = base + "cover.png";
        pictured.authorAvatarUrl = base + "avatar.png";
        for (auto const& [path, colour] : {std::pair{"/orvex-audio-pedal-images/cover.png", juce::Colours::orange},
                                           std::pair{"/orvex-audio-pedal-images/avatar.png", juce::Colours::teal}})
            server.on(path, [bytes = png_text(64, 64, colour)](const httplib::Request&, httplib::Response& r) {
                r.set_content(bytes, "image/png");
            });
        serve_packs({{pack_of(1, {pictured})}, 0});
        serve_variant(pictured, lt::nam_model(1));
    }
    void TearDown() override {
        editor.reset();
        if (processor) processor.reset();
        et::settle();
        ModelCloud::TearDown();
        gui.reset();
    }
    // A variant downloaded before its TONE3000 marks were kept: its record lacks them.
    plugin::LibraryEffect legacy_download(OwnedModel const& model) {
        auto const w = workflow();
        auto const view = w.sync(nullptr);
        auto entry = w.download(view, model, nullptr, {});
        plugin::ModelPresentation legacy = *entry.presentation;
        legacy.tone3000 = false;
        legacy.cover.clear();
        save_model_presentation(library, entry, legacy);
        entry.presentation = load_model_presentation(library, entry);
        EXPECT_TRUE(needs_tone3000_artwork_rehydration(entry));
        return entry;
    }
    bool restored(plugin::LibraryEffect const& entry) const {
        auto const stored = load_model_presentation(library, entry);
        return stored && stored->tone3000 && !stored->cover.empty();
    }
    // The standalone editor over a board of these model pedals, not yet told of the sign-in.
    void open_board(std::vector<plugin::LibraryEffect> const& entries) {
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<plugin::Processor>(plugin::ProcessingMode::Fixed);
        std::vector<pedalboard::Node> nodes;
        for (auto const& entry : entries) {
            pedalboard::Node amp;
            amp.id = "amp" + std::to_string(nodes.size() + 1);
            amp.effectSha256 = entry.id;
            amp.abi = "direct-v2";
            amp.assets = {*entry.asset};
            nodes.push_back(amp);
        }
        ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create(nodes, 1, 256), false));
        editor = std::make_unique<plugin::Editor>(*processor, library, plugin::Editor::MessageBoxPresenter{}, account,
                                                  plugin::Editor::CompanionOpener{}, plugin::Editor::Fetch{},
                                                  plugin::Editor::Fetch{}, std::nullopt);
        ASSERT_TRUE(et::settle_until([&] { return !editor->picker_feeds().library_busy; }));
    }
    // The sign-in completes on the account page: the editor picks the account up.
    void complete_sign_in() {
        auto& panel = editor->account_page();
        ASSERT_TRUE(panel.run([](CustomerAccount& a, CancelFlag) { return a.view(); }, false, {}, {}));
        ASSERT_TRUE(et::settle_until([&] { return !panel.busy && panel.view.signed_in; }));
    }

    // Holds the one thread of a pool until released.
    class PoolBlocker {
    public:
        explicit PoolBlocker(juce::ThreadPool& pool) {
            pool.addJob([gate = gate] {
                while (!gate->load(std::memory_order_acquire)) juce::Thread::sleep(2);
            });
        }
        ~PoolBlocker() { release(); }
        void release() { gate->store(true, std::memory_order_release); }

    private:
        std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
    };

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    OwnedModel pictured = variant(1, 1);
    std::unique_ptr<plugin::Processor> processor;
    std::unique_ptr<plugin::Editor> editor;
};

TEST_F(EditorModelArtwork, a_sign_in_restores_the_tone3000_artwork_of_the_boards_model_pedals) {
    // A variant downloaded before its TONE3000 marks were kept: its record lacks them.
    auto const w = workflow();
    auto const view = w.sync(nullptr);
    auto entry = w.download(view, pictured, nullptr, {});
    plugin::ModelPresentation legacy = *entry.presentation;
    legacy.tone3000 = false;
    legacy.cover.clear();
    save_model_presentation(library, entry, legacy);
    entry.presentation = load_model_presentation(library, entry);
    ASSERT_TRUE(needs_tone3000_artwork_rehydration(entry));

    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    processor = std::make_unique<plugin::Processor>(plugin::ProcessingMode::Fixed);
    pedalboard::Node amp;
    amp.id = "amp";
    amp.effectSha256 = entry.id;
    amp.abi = "direct-v2";
    amp.assets = {*entry.asset};
    ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create({amp}, 1, 256), false));
    editor = std::make_unique<plugin::Editor>(*processor, library, plugin::Editor::MessageBoxPresenter{}, account,
                                              plugin::Editor::CompanionOpener{}, plugin::Editor::Fetch{},
                                              plugin::Editor::Fetch{}, std::nullopt);
    auto& panel = editor->account_page();
    // The sign-in completes on the account page: the editor picks the account up.
    ASSERT_TRUE(panel.run([](CustomerAccount& a, CancelFlag) { return a.view(); }, false, {}, {}));
    ASSERT_TRUE(et::settle_until([&] { return !panel.busy && panel.view.signed_in; }));

    ASSERT_TRUE(et::settle_until([&] {
        auto const stored = load_model_presentation(library, entry);
        return stored && stored->tone3000 && !stored->cover.empty() && !editor->picker_feeds().model_artwork_busy;
    }));
}

// Each pedal whose artwork came back rescans the library as it comes: the board shows it
// without waiting for the rest of the pass.
TEST_F(EditorModelArtwork, every_restored_pedal_asks_for_its_own_rescan) {
    OwnedModel other = variant(1, 2);
    other.imageUrl = pictured.imageUrl;
    other.authorAvatarUrl = pictured.authorAvatarUrl;
    serve_packs({{pack_of(1, {pictured, other})}, 0});
    serve_variant(other, lt::nam_model(2));
    auto const first_entry = legacy_download(pictured);
    auto const second_entry = legacy_download(other);
    open_board({first_entry, second_entry});

    // The pass waits behind a held model pool until the sign-in has settled.
    std::optional<PoolBlocker> first, second;  // both of its threads
    first.emplace(plugin::picker_pool(plugin::PickerPool::model_artwork));
    second.emplace(plugin::picker_pool(plugin::PickerPool::model_artwork));
    complete_sign_in();
    ASSERT_TRUE(et::settle_until([&] {
        return editor->picker_feeds().model_artwork_busy && !editor->picker_feeds().library_busy;
    }));
    int const before = editor->library_refreshes;
    first.reset();
    second.reset();
    ASSERT_TRUE(et::settle_until([&] {
        return restored(first_entry) && restored(second_entry) && !editor->picker_feeds().model_artwork_busy &&
               !editor->picker_feeds().library_busy;
    }));
    et::settle();
    // Two asks; the second may find the first scan running and ask once more after it.
    int const asked = editor->library_refreshes - before;
    EXPECT_GE(asked, 2);
    EXPECT_LE(asked, 3);
}

// A pass queued while someone was signed in, who signed out before it ran, asks nothing of
// the service and drops no login.
TEST_F(EditorModelArtwork, a_pass_that_finds_nobody_signed_in_asks_nothing) {
    auto const entry = legacy_download(pictured);
    open_board({entry});
    std::optional<PoolBlocker> first, second;
    first.emplace(plugin::picker_pool(plugin::PickerPool::model_artwork));
    second.emplace(plugin::picker_pool(plugin::PickerPool::model_artwork));
    complete_sign_in();
    // What the sign-in started elsewhere (the library's sync, the owned-effects listing) has
    // finished first: a request of its that met the sign-out would count a rejection that is
    // not the pass's.
    ASSERT_TRUE(et::settle_until([&] {
        return editor->picker_feeds().model_artwork_busy && !editor->picker_feeds().library_busy &&
               !editor->owned_refresh_running();
    }));
    et::settle();
    account->sign_out();
    auto const rejections = account->rejections();
    auto const packs = server.count("/nam/tone-packs");
    first.reset();
    second.reset();
    ASSERT_TRUE(et::settle_until([&] { return !editor->picker_feeds().model_artwork_busy; }));
    et::settle();
    EXPECT_EQ(account->rejections(), rejections);
    EXPECT_EQ(server.count("/nam/tone-packs"), packs);
    EXPECT_FALSE(restored(entry));
}

// The account's packs cannot be read now: the offline copy of an earlier sync lists the
// model, but artwork is restored only from the service's own answer.
TEST_F(EditorModelArtwork, a_pass_whose_sync_fell_back_to_the_offline_copy_restores_nothing) {
    auto const entry = legacy_download(pictured);  // an online sync: the offline copy is written
    serve_packs_text("{}", 503);
    open_board({entry});
    auto const packs = server.count("/nam/tone-packs");
    complete_sign_in();
    ASSERT_TRUE(et::settle_until([&] {
        return server.count("/nam/tone-packs") > packs && !editor->picker_feeds().model_artwork_busy &&
               !editor->picker_feeds().library_busy;
    }));
    et::settle();
    EXPECT_FALSE(restored(entry));
    EXPECT_EQ(server.count("/orvex-audio-pedal-images/cover.png"), 0);
}

}  // namespace
}  // namespace orvex::model_test
