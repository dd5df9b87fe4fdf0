// The hardware budget badge's CPU weights fetched from the cloud stand-in (loopback, real
// TLS): an accepted weight enters the sum, a reply for another record is ignored, and a
// weight once requested is not asked for again.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>

#include "app/editor/editor.hpp"
#include "app/model/tests/support/generate.hpp"
#include "app/plugin/processor.hpp"
#include "support/cloud_test.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin {
namespace {

void settle_weights() {
    for (int i = 0; i < 32; ++i) juce::dispatchNextMessageOnSystemQueue(true);
}

class BoardEditWeights : public backend::testing::CloudTest {
protected:
    void TearDown() override {
        editor.reset();
        processor.reset();
        settle_weights();
        std::filesystem::remove_all(root.parent_path());
        CloudTest::TearDown();
    }
    LibraryEffect bound(char hex, catalog::Effect const& record) {
        LibraryEffect e;
        e.id = std::string(64, hex);
        e.name = juce::String(record.name);
        auto binding = std::make_shared<catalog::Binding>();
        binding->effect_sha256 = e.id;
        binding->effect = record;
        e.binding = binding;
        e.default_binding = true;
        return e;
    }
    void serve(std::uint32_t id, catalog::Effect const& reply) {
        auto const text = "{\"data\":" + reply.to_json() + "}";
        server.on("/Effects/v2/" + std::to_string(id),
                  [text](httplib::Request const&, httplib::Response& r) { r.set_content(text, "application/json"); });
    }

    juce::ScopedJuceInitialiser_GUI gui;
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("orvex-board-weights-" + std::to_string(::getpid())) / "Effects";
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
};

TEST_F(BoardEditWeights, fetched_weights_enter_the_badge_once_and_foreign_replies_are_ignored) {
    model::testing::Random random(7);
    auto first = model::testing::generate_effect(random, 42);
    auto second = model::testing::generate_effect(random, 43);
    first.cpu_weight.reset();
    second.cpu_weight.reset();
    ASSERT_FALSE(first.version.empty());
    auto weighed = first;
    weighed.cpu_weight = 33.5;
    auto foreign = second;
    foreign.guid = first.guid;  // another record's identity
    foreign.cpu_weight = 1.0;
    serve(42, weighed);
    serve(43, foreign);

    pedalboard::Node a, b;
    a.id = "a";
    a.effectSha256 = std::string(64, '1');
    b.id = "b";
    b.effectSha256 = std::string(64, '2');
    processor = std::make_unique<Processor>(ProcessingMode::Fixed);
    ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create({a, b}, 1, 256), false));
    editor = std::make_unique<Editor>(*processor, LocalEffectLibrary{root}, Editor::MessageBoxPresenter{}, nullptr,
                                      Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
    EXPECT_EQ(editor->veltrix_badge_text(), "Veltrix fit unknown");
    // Faces prepared for both pedals: a bound pedal without one would have the (here empty)
    // library scanned again, whose listing would take the pedals' records away mid-fetch.
    auto const pedal_face = std::make_shared<backend::PreparedArtwork>();
    for (auto const& entry : {bound('1', first), bound('2', second)})
        editor->set_board_artwork(library_identity(entry), pedal_face);
    editor->set_library_effects({bound('1', first), bound('2', second)}, true);
    for (int i = 0; i < 2000 && (editor->veltrix().total == 0.0 || server.count("/Effects/v2/43") == 0); ++i) {
        juce::Thread::sleep(5);
        settle_weights();
    }
    EXPECT_DOUBLE_EQ(editor->veltrix().total, 33.5);
    EXPECT_EQ(editor->veltrix().unweighted, 1u);
    EXPECT_EQ(editor->veltrix_badge_text(), "Veltrix fit unknown");
    auto const asked = server.received();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].path, "/Effects/v2/42?withPedals=true");

    // A rebuilt board asks for nothing that was asked for already.
    editor->refresh_board();
    settle_weights();
    EXPECT_EQ(server.received().size(), 2u);
    EXPECT_DOUBLE_EQ(editor->veltrix().total, 33.5);
}

}  // namespace
}  // namespace orvex::plugin
