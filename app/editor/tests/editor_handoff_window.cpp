// The plug-in's editor (VST3) in a real window: the account page lands on the hand-off page,
// "Open Veltrix Native" is clicked and the default opener's "not installed" answer is shown;
// then a confirmation over the standalone editor. Writes PNGs of both into the folder given
// on the command line. Exit status 0 when every check held and every picture was written.

#include <filesystem>
#include <functional>
#include <iostream>
#include <vector>

#include "app/editor/editor.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/plugin/processor.hpp"

namespace {

using namespace orvex::plugin;

// Depth-first search that tests a component before its children, so the outermost match wins. A
// component with the right ID that is hidden, or sits under a hidden parent, is passed over. Null
// means nothing on screen has that ID.
juce::Component* showing_with_id(juce::Component& root, juce::String const& id) {
    if (root.getComponentID() == id && root.isShowing()) return &root;
    for (auto* child : root.getChildren())
        if (auto* found = showing_with_id(*child, id)) return found;
    return nullptr;
}

// Runs the scenario as a list of steps, one for each timer tick. Returning to the message loop
// between steps lets clicks, layout and callbacks posted by one step take effect before the next
// one looks for them.
class HandOffWindowApp : public juce::JUCEApplication {
public:
    juce::String const getApplicationName() override { return "orvex-editor-handoff-window"; }
    juce::String const getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(juce::String const& command_line) override {
        folder = juce::File(command_line.unquoted().trim());
        folder.createDirectory();
        // The process id keeps concurrent runs apart. The library sits one level below the folder
        // named after the process, and shutdown removes that whole folder through root's parent.
        root = std::filesystem::temp_directory_path() / ("orvex-handoff-" + std::to_string(::getpid())) / "Effects";
        open_window(juce::AudioProcessor::wrapperType_VST3);
        steps = {
            [this] { editor().show_page(EditorPage::account); return true; },
            [this] {
                check(editor().page() == EditorPage::companion, "the account page is the hand-off page in a plug-in");
                check(editor().companion_page().destination_code() == 1, "the hand-off is for the account");
                auto* open = dynamic_cast<juce::Button*>(showing_with_id(editor(), "companion-open-app"));
                // A missing button is counted as a failure but the step still returns true, so it
                // is not retried. The next step then waits in vain for the status text and ends
                // the run.
                if (!check(open != nullptr && open->getButtonText() == "Open Veltrix Native", "the open button shows"))
                    return true;
                // triggerClick posts the click instead of running it here, so its result is looked
                // for in a later step.
                open->triggerClick();
                return true;
            },
            [this] {
                return editor().companion_page().status_text() ==
                       "Veltrix Native was not found in Applications. Install it, then try again.";
            },
            [this] { snapshot("handoff-not-installed-990x680.png"); return true; },
            [this] {
                // Replaces the plug-in's window and processor; from here on editor() refers to the
                // standalone one.
                open_window(juce::AudioProcessor::wrapperType_Standalone);
                editor().present(juce::MessageBoxOptions()
                                     .withTitle("Load preset?")
                                     .withMessage("Replace the current Pedalboard with \"Crunch\"? Unsaved changes to "
                                                  "this board are lost.")
                                     .withButton("Load preset")
                                     .withButton("Cancel"),
                                 [this](int code) { answer = code; });
                return true;
            },
            [this] { snapshot("confirmation-990x680.png"); return true; },
            [this] {
                auto* accept = dynamic_cast<juce::Button*>(showing_with_id(editor(), "editor-confirm-accept"));
                if (check(accept != nullptr, "the confirmation's accept button shows")) accept->triggerClick();
                return true;
            },
            [this] { return answer == 1 && editor().current_overlay() == nullptr; },
        };
        ticker.owner = this;
        ticker.startTimer(100);
    }

    void shutdown() override {
        ticker.stopTimer();
        // The window owns the editor, which was built on a reference to the processor, so the
        // window has to go first.
        window.reset();
        processor.reset();
        std::filesystem::remove_all(root.parent_path());
    }

    void systemRequestedQuit() override { quit(); }

private:
    void open_window(juce::AudioProcessor::WrapperType type) {
        window.reset();
        processor.reset();
        // JUCE hands this type to the next processor constructed, so it must be set before the
        // Processor is made.
        juce::AudioProcessor::setTypeOfNextNewPlugin(type);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        auto* editor = new Editor(*processor, LocalEffectLibrary{root}, {}, nullptr, {}, {}, {}, std::nullopt);
        window = std::make_unique<juce::DocumentWindow>("Veltrix Native", juce::Colours::black, 0);
        window->setUsingNativeTitleBar(true);
        // The window takes ownership of the editor and, with true, sizes itself to fit it.
        window->setContentOwned(editor, true);
        window->setVisible(true);
    }
    // Valid only while a window is open, since the result of the cast is dereferenced unchecked.
    Editor& editor() { return *dynamic_cast<Editor*>(window->getContentComponent()); }
    // Records a failure without stopping the run, and hands the condition back so that a caller
    // can skip what depends on it.
    bool check(bool ok, char const* what) {
        if (!ok) {
            std::cerr << "CHECK FAILED: " << what << "\n";
            ++failures;
        }
        return ok;
    }

    // One step per tick; a step that waits for a state returns false until it holds, for
    // at most 300 ticks.
    void step() {
        if (next < steps.size()) {
            if (steps[next]()) {
                ++next;
                waited = 0;
            } else if (++waited > 300) {
                // The 301st false answer in a row, about 30 seconds at 100 ms a tick, gives up.
                // Moving next to the end skips the remaining steps, and the following tick reports
                // and quits.
                check(false, ("step " + std::to_string(next) + " never reached its state").c_str());
                next = steps.size();
            }
            return;
        }
        ticker.stopTimer();
        std::cout << "pictures in " << folder.getFullPathName() << ", failures " << failures << std::endl;
        // Must be set before quit, as it becomes the process's exit status.
        setApplicationReturnValue(failures == 0 ? 0 : 1);
        quit();
    }

    void snapshot(juce::String const& name) {
        // Renders the editor alone, without the window's title bar, at one image pixel for each
        // unit of its size.
        auto const image = editor().createComponentSnapshot(editor().getLocalBounds(), true, 1.0f);
        check(orvex::testing::write_png_file(image, folder.getChildFile(name)), "a picture is written");
    }

    struct Ticker : juce::Timer {
        // Must be set before the timer starts, because the callback uses it without a null test.
        HandOffWindowApp* owner = nullptr;
        void timerCallback() override { owner->step(); }
    };
    std::vector<std::function<bool()>> steps;
    std::size_t next = 0;
    int waited = 0;
    int failures = 0;
    // Holds -1 until the confirmation is answered, so the last step cannot mistake "no answer yet"
    // for the accept button's 1.
    int answer = -1;
    Ticker ticker;
    juce::File folder;
    std::filesystem::path root;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<juce::DocumentWindow> window;
};

}  // namespace

START_JUCE_APPLICATION(HandOffWindowApp)
