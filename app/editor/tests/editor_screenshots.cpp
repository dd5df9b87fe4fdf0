// Opens the editor in a real window and writes a PNG of every page at two sizes into the
// folder given on the command line; also checks that Tab stays inside an open overlay, that
// a confirmation is answered by its accept button, and that the plug-in's account page lands
// on the hand-off page whose "Open Veltrix Native" shows the default opener's "not
// installed" answer; the MIDI page with two scripted controllers, three saved boards and two
// assignments at two widths, and the tuner over the board reading an A2 played through the
// processor. Exit status 0 when every picture was written and every check held.

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

#include <cmath>
#include <numbers>

#include "app/editor/editor.hpp"
#include "app/editor/tuner_panel.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/library/preset_library.hpp"
#include "app/model/preset.hpp"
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
        hub.reset();
        std::filesystem::remove_all(root.parent_path());
    }

    void systemRequestedQuit() override { quit(); }

private:
    // `place`: where the window's content opens on the screen (else where JUCE puts it).
    void open_window(juce::AudioProcessor::WrapperType type, std::optional<juce::Rectangle<int>> place = {}) {
        window.reset();
        processor.reset();
        juce::AudioProcessor::setTypeOfNextNewPlugin(type);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        auto* editor = new Editor(*processor, LocalEffectLibrary{root}, {}, nullptr, {}, {}, {}, std::nullopt);
        window = std::make_unique<juce::DocumentWindow>("Veltrix Native", juce::Colours::black, 0);
        window->setUsingNativeTitleBar(true);
        window->setContentOwned(editor, true);
        if (place) window->setBounds(*place);
        window->setVisible(true);
    }
    // The standalone editor over a processor that plays (dry, its engine unreachable) and
    // listens to a hub with two scripted controllers; three boards saved in My Presets.
    void open_playing_window() {
        window.reset();
        processor.reset();
        midi::Settings settings;
        settings.enabled = true;
        settings.channel = 1;
        std::string const drive(64, 'a');
        settings.assignments = {
            {21, drive, "Drive", midi::Target::knob, 0, "Gain", 3, midi::Response::follow, false},
            {64, drive, "Drive", midi::Target::power, 0, "", 3, midi::Response::press, false}};
        midi::DeviceSource scripted;
        scripted.available = [] {
            juce::Array<juce::MidiDeviceInfo> list;
            list.add({"FCB1010", "seq-20"});
            list.add({"Expression", "seq-24"});
            return list;
        };
        scripted.open = [](juce::MidiDeviceInfo const&, juce::MidiInputCallback*) {
            midi::DeviceSource::Opened o;
            o.opened = true;
            return o;
        };
        auto const interface = root.parent_path() / "Interface";
        std::filesystem::create_directories(interface);
        hub = std::make_shared<midi::Hub>(juce::File(juce::String((interface / "midi-v2.json").string())), true,
                                          juce::File(), scripted);
        hub->change([&](midi::Settings& s) { s = settings; });
        PresetLibrary presets(juce::File(juce::String((root.parent_path() / "Presets").string())));
        for (char const* name : {"Clean", "Crunch", "Lead"}) {
            orvex::pedalboard::Preset::Slots slots{};
            presets.save_copy(orvex::pedalboard::Preset::create(orvex::pedalboard::Snapshot::create({}, 1, 256), slots, name, 0.0f, 0.0f));
        }
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        processor->set_engine_service_location({"/nonexistent/orvex/kova.sock", "/nonexistent/orvex/auth-token"});
        processor->listen_to_midi(hub);
        processor->setPlayConfigDetails(1, 1, 44100.0, 128);
        processor->prepareToPlay(44100.0, 128);
        auto* editor = new Editor(*processor, LocalEffectLibrary{root}, {}, nullptr, {}, {}, {}, std::nullopt);
        window = std::make_unique<juce::DocumentWindow>("Veltrix Native", juce::Colours::black, 0);
        window->setUsingNativeTitleBar(true);
        window->setContentOwned(editor, true);
        window->setVisible(true);
    }
    // A tenth of a second of a plucked A2 (110 Hz) through the processor's audio callback.
    void play_a2() {
        juce::MidiBuffer none;
        for (int b = 0; b < 35; ++b) {
            juce::AudioBuffer<float> buffer(1, 128);
            for (int i = 0; i < 128; ++i) {
                double const t = static_cast<double>(played++) / 44100.0;
                buffer.setSample(0, i, static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 110.0 * t) +
                                                          0.15 * std::sin(2.0 * std::numbers::pi * 220.0 * t)));
            }
            processor->processBlock(buffer, none);
        }
    }
    TunerPanel* tuner() { return dynamic_cast<TunerPanel*>(showing_with_id(editor(), "input-tuner")); }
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
        steps.push_back([this] { editor().set_audio_drawer_open(true, nullptr); });
        steps.push_back([] {});
        steps.push_back([this] {
            check(editor().drawer().isVisible(), "the audio drawer opens");
            snapshot("audio-drawer-990x680.png");
            editor().set_audio_drawer_open(false, nullptr);
        });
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
            open_playing_window();
            window->setContentComponentSize(990, 680);
            editor().show_page(EditorPage::midi);
        });
        wait_for([this] {
            return editor().page() == EditorPage::midi && editor().midi_page().program_rows.size() == 3 &&
                   editor().midi_page().input.getNumItems() == 3;
        });
        steps.push_back([this] { snapshot("23-midi-990x680.png"); });
        steps.push_back([this] { window->setContentComponentSize(700, 680); });
        steps.push_back([] {});
        steps.push_back([this] { snapshot("23-midi-700x680.png"); });
        steps.push_back([this] {
            window->setContentComponentSize(990, 680);
            editor().show_page(EditorPage::board);
            editor().open_tuner();
        });
        wait_for([this] {
            play_a2();
            return tuner() != nullptr && tuner()->note_text() == "A";
        });
        steps.push_back([this] { snapshot("tuner-a2-990x680.png"); });
        steps.push_back([this] {
            check(tuner() != nullptr && tuner()->reading_text().isNotEmpty(), "the tuner shows a reading");
            editor().dismiss_overlay({});
        });
        steps.push_back([this] {
            open_window(juce::AudioProcessor::wrapperType_VST3);
            editor().show_page(EditorPage::account);
        });
        steps.push_back([this] {
            check(editor().page() == EditorPage::companion, "the account page is the hand-off page in a plug-in");
            check(editor().companion_page().destination_code() == 1, "the hand-off is for the account");
            click("companion-open-app");
        });
        // With no installed copy the launcher answers "not installed"; run as root (as CI
        // runs), it refuses the user context first and answers "not verified".
        wait_for([this] {
            const auto text = editor().companion_page().status_text();
            return text == "Veltrix Native was not found in Applications. Install it, then try again." ||
                   text == "Could not verify or open Veltrix Native. Open the official copy in Applications or "
                           "reinstall it.";
        });
        steps.push_back([this] { snapshot("handoff-not-installed-990x680.png"); });
        // Inside a DAW the NAM models of Add effect offer My models: the models-and-IRs hand-off.
        steps.push_back([this] { editor().open_category("NAM AMP MODELS", EditorPage::add_effect, {}); });
        steps.push_back([] {});
        steps.push_back([this] { snapshot("add-effect-nam-plugin-990x680.png"); });
        steps.push_back([this] { click("picker-model-library"); });
        steps.push_back([] {});
        steps.push_back([this] {
            check(editor().page() == EditorPage::companion && editor().companion_page().destination_code() == 5,
                  "My models in a plug-in is the models and IRs hand-off");
        });
        // The window opens at the screen's corner, so the board's fit badge comes up under
        // the pointer, which rests at the middle of the screen: no tip until it moves.
        steps.push_back([this] {
            open_window(juce::AudioProcessor::wrapperType_Standalone, juce::Rectangle<int>(0, 0, 990, 700));
            orvex::pedalboard::Node node;
            node.id = "pedal-1";
            node.effectSha256 = std::string(64, 'b');
            processor->set_pedalboard(orvex::pedalboard::Snapshot::create({node}, 1, 256), false);
            editor().refresh_board();
        });
        // The pointer's arrival as the window maps under it (what the display's enter event
        // tells JUCE), at the pointer's own place; then two seconds at rest.
        steps.push_back([this] {
            auto const at = juce::Desktop::getInstance().getMainMouseSource().getScreenPosition();
            if (auto* peer = window->getPeer())
                peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, peer->globalToLocal(at),
                                       juce::ModifierKeys(), juce::MouseInputSource::defaultPressure,
                                       juce::MouseInputSource::defaultOrientation, juce::Time::currentTimeMillis());
        });
        for (int tick = 0; tick < 20; ++tick) steps.push_back([] {});
        steps.push_back([this] {
            bool tip = false;
            for (auto* child : editor().getChildren())
                if (dynamic_cast<juce::TooltipWindow*>(child) != nullptr && child->isVisible()) tip = true;
            check(!tip, "no tooltip shows under a pointer at rest");
            snapshot("tooltip-at-rest-990x700.png");
        });
        // A tip shown where the pointer then presses (a tip is kept inside the editor, so
        // near its edges it can lie under the pointer) lets the click through.
        steps.push_back([this] {
            auto* tab = showing_with_id(editor(), "show-settings");
            juce::TooltipWindow* tips = nullptr;
            for (auto* child : editor().getChildren())
                if (auto* t = dynamic_cast<juce::TooltipWindow*>(child)) tips = t;
            if (!check(tab != nullptr && tips != nullptr, "the settings tab and the tooltip window")) return;
            auto const at = tab->localPointToGlobal(tab->getLocalBounds().getCentre()).toFloat();
            // The theme puts a tip left of a pointer in the right half and below one in the
            // upper half: this pointer place puts it over the tab's middle.
            tips->displayTip((at + juce::Point<float>(20.0f, -10.0f)).roundToInt(), "A tip over the tab");
            check(tips->isVisible() && tips->getScreenBounds().contains(at.roundToInt()), "the tip covers the tab");
            auto* peer = window->getPeer();
            if (!check(peer != nullptr, "the window has a peer")) return;
            for (auto mods : {juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), juce::ModifierKeys()})
                peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, peer->globalToLocal(at), mods,
                                       juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                       juce::Time::currentTimeMillis());
        });
        steps.push_back([this] { check(editor().page() == EditorPage::settings, "the click under the tip reached the tab"); });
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
    std::shared_ptr<midi::Hub> hub;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<juce::DocumentWindow> window;
    std::int64_t played = 0;
};

}  // namespace

START_JUCE_APPLICATION(ScreenshotApp)
