// The plug-in editor's restore of model pedals' TONE3000 artwork inside a DAW: it asks the
// standalone application over the companion link (here a listener of the suite's own on the
// user's private socket, run as an ordinary user) and watches the stored presentations for
// the result.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/library/model_presentation.hpp"
#include "app/companion/platform/code_check.hpp"
#include "link_listener.hpp"

namespace orvex::plugin {
namespace {

using editor_test::settle_until;
namespace hc = hosted_commerce;

class EditorLinkArtwork : public editor_test::EditorBehaviour {
protected:
    // A model pedal on the board, its presentation stored as its TONE3000 artwork not restored.
    LibraryEffect model(char hex) {
        auto const node = board_test::model_node(std::string("amp") + hex, hex);
        nodes.push_back(node);
        LibraryEffect entry;
        entry.id = node.effectSha256;
        entry.name = juce::String("Amp ") + hex;
        entry.asset = node.assets.front();
        ModelPresentation presentation;
        presentation.name = entry.name.toStdString();
        backend::save_model_presentation(library(), entry, presentation);
        entry.presentation = backend::load_model_presentation(library(), entry);
        EXPECT_NE(entry.presentation, nullptr);
        return entry;
    }
    LocalEffectLibrary library() const { return LocalEffectLibrary{home.data() / "Effects"}; }
    std::vector<pedalboard::Node> nodes;
};

// The standalone application takes on the first model (state 3) and not the second: only
// the first is watched, and when its stored presentation changes the library is rescanned
// and the pass ends.
TEST_F(EditorLinkArtwork, only_a_model_the_application_took_on_is_watched_until_its_presentation_changes) {
    auto const taken = model('1');
    auto const refused = model('2');
    std::mutex mutex;
    std::vector<std::string> asked;  // the asset of each request, in order
    hc::test_link::Listener link([&](hc::Request const& request) {
        std::lock_guard lock(mutex);
        asked.push_back(request.action == hc::Action::ModelArtwork && request.asset ? request.asset->sha256 : "?");
        return hc::outcome_only(request.asset && request.asset->sha256 == taken.asset->sha256 ? hc::Outcome::accepted
                                                                                                  : hc::Outcome::done);
    });
    make_processor(juce::AudioProcessor::wrapperType_VST3);
    processor->set_hosted_effect_session_for_testing(
        std::make_shared<hc::Client>("sha256 " + hc::platform::own_program_sha256()));
    open(juce::AudioProcessor::wrapperType_VST3);
    ASSERT_TRUE(settle_until([&] { return !editor->picker_feeds().library_busy; }));
    set_board(nodes);
    editor->set_library_effects({taken, refused}, true);
    int const refreshes = editor->library_refreshes;
    editor->rehydrate_board_model_artwork();
    ASSERT_TRUE(editor->picker_feeds().model_artwork_busy);
    ASSERT_TRUE(settle_until([&] {
        std::lock_guard lock(mutex);
        return asked.size() == 2;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(asked, (std::vector<std::string>{taken.asset->sha256, refused.asset->sha256}));
    }
    // Still watching the model it took on: nothing changed yet.
    editor_test::settle();
    EXPECT_TRUE(editor->picker_feeds().model_artwork_busy);
    EXPECT_EQ(editor->library_refreshes, refreshes);

    // The application stores the restored presentation.
    ModelPresentation restored = *taken.presentation;
    EXPECT_EQ(restored.cover + restored.avatar + restored.artworkSource, "");
    restored.tone3000 = true;
    restored.label = "TONE3000";
    backend::save_model_presentation(library(), taken, restored);
    ASSERT_TRUE(settle_until([&] { return !editor->picker_feeds().model_artwork_busy; }));
    EXPECT_GE(editor->library_refreshes, refreshes + 1);
    // Each was asked for once.
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace orvex::plugin
