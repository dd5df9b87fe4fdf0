// Opens the editor in a real window and writes a PNG of every page at two sizes into the
// folder given on the command line; also checks that Tab stays inside an open overlay, that
// a confirmation is answered by its accept button, and that the plug-in's account page lands
// on the hand-off page whose "Open Veltrix Native" shows the default opener's "not
// installed" answer. Exit status 0 when every picture was written and every check held.

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <vector>

#include "app/editor/editor.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/plugin/processor.hpp"

namespace {

using namespace orvex::plugin;

juce::Component* showing_with_id(juce::Component& root, juce::String const& id) {
    if (root.getComponentID() == id && root.isShowing()) return &root;
    for (auto* child : root.getChildren())
        if (auto* found = showing_with_id(*child, id)) return found;
    return nullptr;
}

class ScreenshotApp : public juce::JUCEApplication {
public:
    juce::String const getApplicationName() override { return "orvex-editor-screenshots"; }
    juce::String const getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(juce::String const& command_line) override {
        folder = juce::File(command_line.unquoted().trim());
        folder.createDirectory();
        root = std::filesystem::temp_directory_path() / ("orvex-shots-" + std::to_string(::getpid())) / "Effects";
        open_window(juce::AudioProcessor::wrapperType_Standalone);
        juce::MessageManager::callAsync([this] { run(); });
    }

    void shutdown() override {
        ticker.stopTimer();
        window.reset();
        processor.reset();
        std::filesystem::remove_all(root.parent_path());
    }

    void systemRequestedQuit() override { quit(); }

private:
    void open_window(juce::AudioProcessor::WrapperType type) {
        window.reset();
        processor.reset();
        juce::AudioProcessor::setTypeOfNextNewPlugin(type);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        auto* editor = new Editor(*processor, LocalEffectLibrary{root}, {}, nullptr, {}, {}, {}, std::nullopt);
        window = std::make_unique<juce::DocumentWindow>("Veltrix Native", juce::Colours::black, 0);
        window->setUsingNativeTitleBar(true);
        window->setContentOwned(editor, true);
        window->setVisible(true);
    }
    Editor& editor() { return *dynamic_cast<Editor*>(window->getContentComponent()); }
    bool check(bool ok, char const* what) {
        if (!ok) {
            std::cerr << "CHECK FAILED: " << what << "\n";
            ++failures;
        }
        return ok;
    }
    // A step that waits for a state: run once per tick until it holds, for at most 300 ticks.
    void wait_for(std::function<bool()> state) { waits.emplace(steps.size(), std::move(state)), steps.push_back([] {}); }
    void click(char const* id) {
        auto* b = dynamic_cast<juce::Button*>(showing_with_id(editor(), id));
        if (check(b != nullptr, id)) b->triggerClick();
    }

    // One step per timer tick, so that every page is laid out and painted by the normal
    // message loop before its picture is taken.
    void run() {
        for (auto size : {std::pair{990, 680}, std::pair{1400, 900}})
            for (auto const& p : pages) steps.push_back([this, size, p] {
                if (window->getContentComponent()->getWidth() != size.first)
                    window->setContentComponentSize(size.first, size.second);
                editor().show_page(p.number);
            }), steps.push_back([] {}), steps.push_back([this, size, p] {
                snapshot(juce::String::formatted("%02d-%s-%dx%d.png", p.number, p.name, size.first, size.second));
            });
        steps.push_back([this] {
            window->setContentComponentSize(990, 680);
            editor().show_page(0);
            editor().open_board_actions();
        });
        steps.push_back([this] {
            auto* overlay = editor().current_overlay();
            if (overlay == nullptr) {
                std::cerr << "no board actions overlay\n";
                ++failures;
                return;
            }
            for (int i = 0; i < 9; ++i) {
                editor().keyPressed(juce::KeyPress(juce::KeyPress::tabKey));
                auto* focused = juce::Component::getCurrentlyFocusedComponent();
                if (focused == nullptr || !overlay->isParentOf(focused)) {
                    std::cerr << "focus left the overlay after " << i + 1 << " tabs\n";
                    ++failures;
                    return;
                }
            }
            snapshot("board-actions-990x680.png");
        });
        steps.push_back([this] { editor().dismiss_overlay({}); });
        wait_for([this] { return editor().current_overlay() == nullptr; });
        steps.push_back([this] {
            editor().present(juce::MessageBoxOptions()
                                 .withTitle("Load preset?")
                                 .withMessage("Replace the current Pedalboard with \"Crunch\"? Unsaved changes to this "
                                              "board are lost.")
                                 .withButton("Load preset")
                                 .withButton("Cancel"),
                             [this](int code) { answer = code; });
        });
        steps.push_back([] {});
        steps.push_back([this] { snapshot("confirmation-990x680.png"); });
        steps.push_back([this] { click("editor-confirm-accept"); });
        wait_for([this] { return answer == 1 && editor().current_overlay() == nullptr; });
        steps.push_back([this] {
            open_window(juce::AudioProcessor::wrapperType_VST3);
            editor().show_page(EditorPage::account);
        });
        steps.push_back([this] {
            check(editor().page() == EditorPage::companion, "the account page is the hand-off page in a plug-in");
            check(editor().companion_page().destination_code() == 1, "the hand-off is for the account");
            click("companion-open-app");
        });
        wait_for([this] {
            return editor().companion_page().status_text() ==
                   "Veltrix Native was not found in Applications. Install it, then try again.";
        });
        steps.push_back([this] { snapshot("handoff-not-installed-990x680.png"); });
        ticker.owner = this;
        ticker.startTimer(100);
    }

    void step() {
        if (auto const w = waits.find(next); w != waits.end()) {
            if (w->second()) {
                ++next;
                waited = 0;
            } else if (++waited > 300) {
                check(false, "a waited-for state never came");
                next = steps.size();
            }
            return;
        }
        if (next < steps.size()) {
            steps[next++]();
            return;
        }
        ticker.stopTimer();
        std::cout << "screenshots in " << folder.getFullPathName() << ", failures " << failures << std::endl;
        setApplicationReturnValue(failures == 0 ? 0 : 1);
        quit();
    }

    void snapshot(juce::String const& name) {
        auto const image = editor().createComponentSnapshot(editor().getLocalBounds(), true, 1.0f);
        auto const file = folder.getChildFile(name);
        if (!orvex::testing::write_png_file(image, file)) {
            std::cerr << "could not write " << file.getFullPathName() << "\n";
            ++failures;
        }
    }

    struct Ticker : juce::Timer {
        ScreenshotApp* owner = nullptr;
        void timerCallback() override { owner->step(); }
    };
    struct PageName {
        int number;
        char const* name;
    };
    static constexpr PageName pages[] = {{0, "board"},        {1, "local-effects"}, {2, "my-presets"},   {3, "readiness"},
                                         {4, "add-effect"},   {5, "pedal-detail"},  {6, "account"},      {7, "settings"},
                                         {8, "my-effects"},   {9, "categories"},    {10, "fx-builder"},  {11, "raw-controls"},
                                         {12, "cloud-presets"}, {13, "my-models"},  {14, "welcome"},     {17, "notices"},
                                         {18, "companion"},   {19, "preset-builder"}, {20, "tone3000"}, {24, "whats-new"}};
    std::vector<std::function<void()>> steps;
    std::map<std::size_t, std::function<bool()>> waits;
    std::size_t next = 0;
    int waited = 0;
    int failures = 0;
    int answer = -1;
    Ticker ticker;
    juce::File folder;
    std::filesystem::path root;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<juce::DocumentWindow> window;
};

}  // namespace

START_JUCE_APPLICATION(ScreenshotApp)
