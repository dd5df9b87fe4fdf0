// The editor of one wrapper type over a real processor, with its data folder, My Presets
// and settings in a temporary HOME; helpers to find components, run the message loop until
// a state holds, and save boards to My Presets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/editor/editor.hpp"
#include "app/editor/tests/board_test_nodes.hpp"
#include "app/library/preset_library.hpp"
#include "app/model/preset.hpp"
#include "app/plugin/processor.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin::editor_test {

namespace fs = std::filesystem;

inline juce::Component* find_id(juce::Component& root, juce::String const& id) {
    if (root.getComponentID() == id) return &root;
    for (auto* child : root.getChildren())
        if (auto* found = find_id(*child, id)) return found;
    return nullptr;
}

// Delivers the messages pending now.
inline void settle() {
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
}

// Runs the message loop until `done` holds (background jobs post their results); false
// when it still does not after a generous bound.
inline bool settle_until(std::function<bool()> const& done) {
    for (int i = 0; i < 6000; ++i) {
        settle();
        if (done()) return true;
        juce::Thread::sleep(5);
    }
    return done();
}

// Without DISPLAY the toolkit would try ":0.0", which may be another test's virtual display
// that goes away mid-run; these tests run with no display at all.
inline void without_display() {
    if (std::getenv("DISPLAY") == nullptr) ::setenv("DISPLAY", ":65535", 0);
}

// HOME and XDG_DATA_HOME in a fresh folder for the test's life.
class TemporaryHome {
public:
    TemporaryHome() {
        static std::atomic<int> counter{0};
        home = fs::temp_directory_path() /
               ("orvex-editor-home-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(home);
        fs::create_directories(home / ".local/share");
        for (char const* name : {"HOME", "XDG_DATA_HOME"}) {
            char const* old = std::getenv(name);
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    }
    ~TemporaryHome() {
        for (auto const& [name, value] : saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
    fs::path data() const { return home / ".local/share" / "Orvex Audio Desktop"; }
    fs::path home;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

inline pedalboard::Preset board_preset(std::string const& name, std::vector<pedalboard::Node> nodes) {
    pedalboard::Preset::Slots slots{};
    for (std::size_t i = 0; i < nodes.size(); ++i) slots[i] = nodes[i].id;
    return pedalboard::Preset::create(pedalboard::Snapshot::create(std::move(nodes), 1, 256), slots, name, 0.0f, 0.0f);
}

class EditorBehaviour : public ::testing::Test {
protected:
    void SetUp() override {
        without_display();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override {
        editor.reset();
        processor.reset();
        settle();
        hub.reset();
        gui.reset();
    }
    void make_processor(juce::AudioProcessor::WrapperType type) {
        juce::AudioProcessor::setTypeOfNextNewPlugin(type);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        processor->set_preset_folder_for_testing(presets_folder());
    }
    void open(juce::AudioProcessor::WrapperType type, Editor::CompanionOpener opener = {},
              Editor::MessageBoxPresenter presenter = {}) {
        if (!processor) make_processor(type);
        editor = std::make_unique<Editor>(*processor, LocalEffectLibrary{home.data() / "Effects"}, std::move(presenter),
                                          nullptr, std::move(opener), Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
        settle();
    }
    void set_board(std::vector<pedalboard::Node> nodes) {
        ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create(std::move(nodes), 1, 256), false));
        if (editor) editor->refresh_board();
    }
    juce::File presets_folder() const { return juce::File(juce::String((home.data() / "Presets").string())); }
    juce::File save_board(std::string const& name, std::vector<pedalboard::Node> nodes) {
        return PresetLibrary(presets_folder()).save_copy(board_preset(name, std::move(nodes)));
    }
    juce::Component* id(juce::String const& component_id) { return find_id(*editor, component_id); }
    juce::Button* button(juce::String const& component_id) { return dynamic_cast<juce::Button*>(id(component_id)); }

    TemporaryHome home;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    std::shared_ptr<midi::Hub> hub;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
};

}  // namespace orvex::plugin::editor_test
