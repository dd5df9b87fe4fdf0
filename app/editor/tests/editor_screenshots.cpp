// Opens the editor in a real window and writes a PNG of every page at two sizes into the
// folder given on the command line; also checks that Tab stays inside an open overlay.
// Exit status 0 when every picture was written and the focus stayed trapped.

#include <filesystem>
#include <functional>
#include <iostream>
#include <vector>

#include "app/editor/editor.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/plugin/processor.hpp"

namespace {

using namespace orvex::plugin;

class ScreenshotApp : public juce::JUCEApplication {
public:
    juce::String const getApplicationName() override { return "orvex-editor-screenshots"; }
    juce::String const getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(juce::String const& command_line) override {
        folder = juce::File(command_line.unquoted().trim());
        folder.createDirectory();
        root = std::filesystem::temp_directory_path() / ("orvex-shots-" + std::to_string(::getpid())) / "Effects";
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        auto* editor = new Editor(*processor, LocalEffectLibrary{root}, {}, nullptr, {}, {}, {}, std::nullopt);
        window = std::make_unique<juce::DocumentWindow>("Veltrix Native", juce::Colours::black, 0);
        window->setUsingNativeTitleBar(true);
        window->setContentOwned(editor, true);
        window->setVisible(true);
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
    Editor& editor() { return *dynamic_cast<Editor*>(window->getContentComponent()); }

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
        ticker.owner = this;
        ticker.startTimer(100);
    }

    void step() {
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
    std::size_t next = 0;
    int failures = 0;
    Ticker ticker;
    juce::File folder;
    std::filesystem::path root;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<juce::DocumentWindow> window;
};

}  // namespace

START_JUCE_APPLICATION(ScreenshotApp)
