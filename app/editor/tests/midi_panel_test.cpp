// The MIDI control page over a real hub (its settings file in a temporary folder, messages
// arriving through Hub::receive) with a scripted list of inputs, and a real dry processor
// for the MIDI volume: input naming, the Program Change order, the fixed rows, learning
// from the menu, editing, a failed save and pictures of the page.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "app/editor/midi_panel.hpp"
#include "app/plugin/processor.hpp"
#include "app/shell/desktop_theme.hpp"
#include "app/shell/tests/app_process.hpp"

// After the headers above: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>

namespace orvex::plugin {
namespace {

// The page's timer works only while the page is on screen: this program starts a virtual
// display of its own before JUCE starts. JUCE installs its X error handler only in an
// application object; this program installs one of the same kind (a display with no window
// manager lacks some window-manager atoms, which a window's properties name).
class DisplayEnvironment : public ::testing::Environment {
public:
    // GoogleTest calls this once before the first test. The 1 makes setenv replace a DISPLAY that
    // is already set, so the windows never appear on the user's own screen.
    void SetUp() override {
        display.emplace();
        ::setenv("DISPLAY", display->name().c_str(), 1);
        // Xlib's default handler ends the process on a protocol error; this one ignores the error
        // and lets the tests go on.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    void TearDown() override { display.reset(); }
    // Empty until SetUp: the environment object is created during static initialisation, which is
    // too early to start a display.
    std::optional<app_test::VirtualDisplay> display;
};
::testing::Environment* const display_environment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// The expected texts hold a middle dot, the bytes c2 b7, which JUCE must be told to read as UTF-8.
juce::String u(char const* text) { return juce::String::fromUTF8(text); }

// Builds a pedal identifier of 64 equal characters, so key('a') and key('b') are easy to tell
// apart.
std::string key(char c) { return std::string(64, c); }

// Stands in for the system's MIDI inputs. The hub asks through the two functions of the source, so
// a test changes `list` or `opens` and then calls reopen to make the hub look again.
struct ScriptedInputs {
    juce::Array<juce::MidiDeviceInfo> list;
    bool opens = true;
    // Both functions keep a pointer to this object and read its fields at each call. It must
    // therefore stay in place and outlive the hub that holds the source.
    midi::DeviceSource source() {
        midi::DeviceSource s;
        s.available = [this] { return list; };
        s.open = [this](juce::MidiDeviceInfo const&, juce::MidiInputCallback*) {
            midi::DeviceSource::Opened o;
            // Only success or failure is reported; no device is opened. Messages reach the hub
            // through the fixture's cc instead.
            o.opened = opens;
            return o;
        };
        return s;
    }
};

// Wires one page to a hub, a processor and scripted inputs. No message loop runs in these tests,
// so changes show when a test calls refresh, timerCallback or a control's handler itself.
class MidiPage : public ::testing::Test {
protected:
    void SetUp() override {
        init = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        theme = std::make_unique<DesktopTheme>();
        juce::LookAndFeel::setDefaultLookAndFeel(theme.get());
        // The name holds only the pid, so all tests of this process use the same folder; it is
        // emptied first so that no settings carry over from one test to the next.
        folder = std::filesystem::temp_directory_path() / ("orvex-midi-page-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "Interface");
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        // Neither path exists, so the processor cannot reach an engine service that happens to run
        // on this machine.
        service::Location nowhere{"/nonexistent/orvex/kova.sock", "/nonexistent/orvex/auth-token"};
        processor->set_engine_service_location(nowhere);
    }
    // Users go before what they use: the page has a plain pointer to the processor and a share of
    // the hub. The default look and feel is cleared before the theme it points to is destroyed,
    // and JUCE goes last.
    void TearDown() override {
        page.reset();
        hub.reset();
        processor.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        theme.reset();
        std::filesystem::remove_all(folder);
        init.reset();
    }
    juce::File settings_file() const { return juce::File(juce::String((folder / "Interface" / "midi-v2.json").string())); }
    // A hub on its own file with the settings given, and the page bound to it.
    MidiPanel& open(midi::Settings const& settings, juce::File file = {}) {
        // An empty File selects the usual settings file; the failed-save test passes a path of its
        // own.
        if (file == juce::File()) file = settings_file();
        hub = std::make_shared<midi::Hub>(file, true, juce::File(), inputs.source());
        // Replaces the settings as a whole, so anything a former hub stored in the same file has
        // no effect on this one.
        hub->change([&](midi::Settings& s) { s = settings; });
        // Destroys the page of a former call, and with it the last share that page had in the old
        // hub.
        page = std::make_unique<MidiPanel>();
        page->setSize(990, 680);
        page->hub = hub;
        page->processor = processor.get();
        page->presets = {{"a.json", "Clean"}, {"b.json", "Crunch"}, {"c.json", "Lead"}};
        // Reads `pedals` when the page asks, so a test can fill the list after the page is open.
        page->board_pedals = [this] { return pedals; };
        // Keeps the menu instead of showing it. A test then plays the user by passing an item's
        // number to `menu_result`.
        page->show_menu = [this](juce::PopupMenu menu, std::function<void(int)> result) {
            shown_menu = std::move(menu);
            menu_result = std::move(result);
        };
        // Shown and refreshed only after the hub, processor and presets are in place, so the first
        // refresh already sees all of them.
        page->setVisible(true);
        page->refresh();
        return *page;
    }
    static midi::Settings on() {
        midi::Settings s;
        s.enabled = true;
        return s;
    }
    // 0xB0 is a control change on MIDI channel 1, followed by controller number and value, each 0
    // to 127. The drain directly after receive makes the effect visible when this function
    // returns.
    void cc(int controller, int value = 64) {
        hub->receive({0xB0, static_cast<std::uint8_t>(controller), static_cast<std::uint8_t>(value)});
        hub->drain();
    }
    // Returns the identifiers of the rows in Program Change order, not the names shown.
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (auto const& r : page->program_rows) out.push_back(r.first);
        return out;
    }
    // The menu item with this text in the pedal's submenu.
    juce::PopupMenu::Item const* item(juce::String const& pedal, juce::String const& text) const {
        // Searches two levels, pedal submenus and then their items, and gives nullptr if either
        // text is not found. The pointer leads into `shown_menu`, so it is good only until the
        // next menu is captured.
        for (juce::PopupMenu::MenuItemIterator top(shown_menu); top.next();)
            if (top.getItem().text == pedal && top.getItem().subMenu != nullptr)
                for (juce::PopupMenu::MenuItemIterator sub(*top.getItem().subMenu); sub.next();)
                    if (sub.getItem().text == text) return &sub.getItem();
        return nullptr;
    }
    // Paints the page straight into an image, which works without putting it on the desktop. The
    // old file is deleted first because FileOutputStream would append to it.
    void save_picture(juce::String const& name) {
        juce::Image image(juce::Image::ARGB, page->getWidth(), page->getHeight(), true);
        juce::Graphics g(image);
        page->paintEntireComponent(g, true);
        auto const dir = juce::File::getCurrentWorkingDirectory().getChildFile("midi-screenshots");
        dir.createDirectory();
        auto const out = dir.getChildFile(name);
        out.deleteFile();
        juce::FileOutputStream stream(out);
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
    }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> init;
    std::unique_ptr<DesktopTheme> theme;
    std::filesystem::path folder;
    std::unique_ptr<Processor> processor;
    // Declared before the hub so that it is destroyed after it; the hub's device functions point
    // here.
    ScriptedInputs inputs;
    std::shared_ptr<midi::Hub> hub;
    std::unique_ptr<MidiPanel> page;
    std::vector<MidiBoardPedal> pedals;
    juce::PopupMenu shown_menu;
    std::function<void(int)> menu_result;
};

// Two inputs share the name Pedal and are told apart by their identifier; Keys is unique and is
// shown by name alone.
TEST_F(MidiPage, NamesInputsAndReportsMissingOrAmbiguousChoices) {
    inputs.list.add({"Pedal", "seq-20"});
    inputs.list.add({"Pedal", "seq-24"});
    inputs.list.add({"Keys", "seq-28"});
    struct Case {
        std::optional<midi::DeviceInfo> selected;
        std::vector<std::string> names;
        juce::String text;
        int id;
        juce::String status;
    } const cases[] = {
        {std::nullopt, {}, "Every controller", 1, ""},
        {midi::DeviceInfo{"Pedal", "seq-24"}, {}, u("Pedal \xc2\xb7 seq-24"), 3, ""},
        {std::nullopt, {"Keys"}, "Keys", 4, ""},
        {std::nullopt, {"Pedal"}, "Pedal (choose a port)", 0,
         "More than one controller has this name. Choose its port above."},
        {midi::DeviceInfo{"Gone", "seq-99"}, {}, "Gone (not connected)", 0, "Gone is not connected."},
    };
    for (auto const& c : cases) {
        midi::Settings s = on();
        s.selected_input = c.selected;
        s.inputs = c.names;
        auto& p = open(s);
        SCOPED_TRACE(c.text.toStdString());
        // Item 1 is "Every controller" and the inputs follow from 2, so seq-20 is 2, seq-24 is 3
        // and Keys is 4. An id of 0 means that no item is selected, while the box still shows the
        // text of the choice that cannot be met.
        ASSERT_EQ(p.input.getNumItems(), 4);
        EXPECT_EQ(p.input.getItemText(0), "Every controller");
        EXPECT_EQ(p.input.getItemText(1), u("Pedal \xc2\xb7 seq-20"));
        EXPECT_EQ(p.input.getItemText(3), "Keys");
        EXPECT_EQ(p.input.getSelectedId(), c.id);
        EXPECT_EQ(p.input.getText(), c.text);
        EXPECT_EQ(p.input_status, c.status);
        // A problem with the chosen input takes the status line over; without one the line shows
        // the state of the hub, which is not compared here.
        if (c.status.isNotEmpty()) {
            EXPECT_EQ(p.status_line_text(), c.status);
        }
    }
    // "Every controller" clears both the chosen port and the older list of names.
    page->input.setSelectedId(1, juce::sendNotificationSync);
    EXPECT_FALSE(hub->current().selected_input.has_value());
    EXPECT_TRUE(hub->current().inputs.empty());
    // The synchronous notification runs the page's handler before the call returns, so the hub can
    // be checked on the next line.
    page->input.setSelectedId(3, juce::sendNotificationSync);
    ASSERT_TRUE(hub->current().selected_input.has_value());
    EXPECT_EQ(hub->current().selected_input->identifier, "seq-24");
}

TEST_F(MidiPage, StatusLineFollowsTheHub) {
    auto& p = open(midi::Settings{});
    EXPECT_EQ(p.status_line_text(), "Off. No MIDI device is open.");
    EXPECT_FALSE(p.channel.isVisible());
    // A click in two steps: the new state is set silently, then the handler runs once and reads
    // it.
    p.enable.setToggleState(true, juce::dontSendNotification);
    p.enable.onClick();
    EXPECT_TRUE(hub->current().enabled);
    EXPECT_TRUE(p.channel.isVisible() && p.preset_list.isVisible() && p.assign.isVisible());
    // Switched on, but the scripted list is still empty.
    EXPECT_EQ(p.status_line_text(), "No MIDI controller is connected to this Mac.");

    inputs.list.add({"Pedal", "seq-20"});
    inputs.opens = false;
    // The hub does not watch the scripted list; the new input and its failure to open are noticed
    // only here.
    hub->reopen();
    p.refresh();
    EXPECT_EQ(p.status_line_text(),
              "The controller could not be opened. Check that it is connected and try the switch again.");
    inputs.opens = true;
    hub->reopen();
    EXPECT_TRUE(hub->input_open("seq-20"));
    // No refresh since the reopen: the status text is worked out from the hub at the moment it is
    // asked for.
    EXPECT_EQ(p.status_line_text(), "Listening. Press something on your controller.");
    // Controller 7 is the fixed volume control, so it counts as handled without any assignment.
    cc(7, 100);
    EXPECT_EQ(hub->handled_count(), 1u);
    EXPECT_TRUE(p.status_line_text().startsWith("Last heard: "));
    EXPECT_EQ(p.status_line_text(), "Last heard: " + hub->last_handled());
}

// The 12 Hz tick rebuilds the page only when the hub's settings revision, the page's own
// learning state or the list of inputs changed; heard messages and the volume only repaint.
// A marker written over what a rebuild derives shows whether one ran.
TEST_F(MidiPage, TheTimerRefreshesOnlyOnARevisionALearnOrNewInputs) {
    inputs.list.add({"Pedal", "seq-20"});
    inputs.list.add({"Keys", "seq-28"});
    auto& p = open(on());
    // The tick works only while the page is on screen, and isShowing needs a real window.
    p.addToDesktop(0);
    ASSERT_TRUE(p.isShowing());
    // Overwrites two things that a rebuild derives again. If the marker and the empty rows survive
    // a tick, no rebuild ran.
    auto const marked = [&] {
        p.input_status = "marker";
        p.program_rows.clear();
    };
    // Both must be restored; the 3 is the number of presets that open gives the page.
    auto const refreshed = [&] { return p.input_status != "marker" && p.program_rows.size() == 3; };

    struct Step {
        char const* what;
        std::function<void()> act;
        bool refreshes;
    };
    // The order counts, because each step starts from what the one before left: the learn has to
    // begin before it can go on waiting and then be cancelled.
    Step const steps[] = {
        {"nothing changed", [] {}, false},
        {"a heard controller", [&] { cc(20, 10); }, false},
        {"the MIDI volume", [&] { processor->set_midi_volume(90); }, false},
        {"a settings change", [&] { hub->change([](midi::Settings& s) { s.channel = 3; }); }, true},
        {"a learn started elsewhere for this page", [&] { hub->learn(&p, [](int) {}); }, true},
        {"the same learn still waiting", [] {}, false},
        {"the learn cancelled", [&] { hub->cancel_learning(&p); }, true},
        {"another input appears",
         [&] {
             // A new entry and a reopen trigger a rebuild; the last step reopens with the list
             // unchanged and must not.
             inputs.list.add({"Pads", "seq-32"});
             hub->reopen();
         },
         true},
        {"the same inputs again", [&] { hub->reopen(); }, false},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.what);
        marked();
        auto const revision = hub->settings_revision();
        step.act();
        // Called by hand, so each step gets exactly one tick and the test does not depend on time.
        p.timerCallback();
        EXPECT_EQ(refreshed(), step.refreshes);
        // Picks the two steps with "input" in their text. Their revision has to stay the same,
        // otherwise the rebuild could be due to a settings change.
        if (std::string(step.what).find("input") != std::string::npos) {
            EXPECT_EQ(hub->settings_revision(), revision) << "the inputs alone must trigger the rebuild";
        }
    }
    EXPECT_EQ(p.input.getNumItems(), 4);
    EXPECT_EQ(p.input.getItemText(3), "Pads");
    p.removeFromDesktop();
}

TEST_F(MidiPage, ProgramChangeOrderAndMoves) {
    midi::Settings s = on();
    s.program_order = {"c.json", "gone.json", "a.json"};
    auto& p = open(s);
    // The stored order comes first, without gone.json, which no preset has; b.json is not in it
    // and is added at the end.
    EXPECT_EQ(order(), (std::vector<std::string>{"c.json", "a.json", "b.json"}));
    // Program numbers count from 0, and c.json is the preset named Lead.
    EXPECT_EQ(p.preset_model.getNameForRow(0), "Program 0, Lead");
    EXPECT_EQ(p.preset_model.getNameForRow(3), "");

    // Moves past either end change nothing.
    p.preset_list.selectRow(0);
    EXPECT_FALSE(p.preset_up.isEnabled());
    // Called directly because the disabled button would not let a user get this far; the method
    // itself has to refuse the move too.
    p.move_preset(-1);
    p.preset_list.selectRow(2);
    EXPECT_FALSE(p.preset_down.isEnabled());
    p.move_preset(1);
    // Still holds gone.json: a refused move does not write back the cleaned list.
    EXPECT_EQ(hub->current().program_order, (std::vector<std::string>{"c.json", "gone.json", "a.json"}));

    // A move stores every shown preset in the new order and keeps the preset selected.
    p.preset_list.selectRow(0);
    p.preset_down.onClick();
    // c.json and a.json have changed places, b.json is now stored as well, and gone.json is
    // dropped because only shown presets are written.
    EXPECT_EQ(hub->current().program_order, (std::vector<std::string>{"a.json", "c.json", "b.json"}));
    EXPECT_EQ(p.preset_list.getSelectedRow(), 1);
    EXPECT_EQ(order()[1], "c.json");
    // A refresh keeps the selection by identifier even when the rows move.
    p.presets.insert(p.presets.begin(), {"z.json", "Ambient"});
    hub->change([](midi::Settings& x) { x.program_order = {"z.json", "a.json", "c.json"}; });
    p.refresh();
    // The stored z, a, c come first and b.json is added last, which moves c.json from row 1 to row
    // 2. The selection has to follow it there.
    EXPECT_EQ(order()[2], "c.json");
    EXPECT_EQ(p.preset_list.getSelectedRow(), 2);

    EXPECT_TRUE(p.preset_alphabetical.isEnabled());
    p.preset_alphabetical.onClick();
    EXPECT_TRUE(hub->current().program_order.empty());
    // With the stored order cleared the names run Ambient, Clean, Crunch, Lead, so z.json comes
    // first despite its identifier.
    EXPECT_EQ(order(), (std::vector<std::string>{"z.json", "a.json", "b.json", "c.json"}));
    EXPECT_FALSE(p.preset_alphabetical.isEnabled());

    // No presets: nothing to move.
    p.presets.clear();
    p.refresh();
    EXPECT_EQ(p.preset_model.getNumRows(), 0);
    EXPECT_FALSE(p.preset_up.isEnabled());
    EXPECT_FALSE(p.preset_down.isEnabled());
}

TEST_F(MidiPage, FixedRowsAndTheVolumeRow) {
    auto& p = open(on());
    // Three fixed rows and one placeholder. The placeholder's row 3 is also where the first
    // learned assignment will appear.
    EXPECT_EQ(p.control_model.getNumRows(), 4);
    EXPECT_EQ(p.control_model.getNameForRow(0), "Controller 7, volume");
    EXPECT_EQ(p.control_model.getNameForRow(1), "Controllers 14, 15 and 16, pedal off, on and toggle");
    EXPECT_EQ(p.control_model.getNameForRow(3), "No controls of your own yet");
    for (int row : {0, 2, 3}) {
        p.control_list.selectRow(row);
        // -1 is the list's value for no selection. Rows without an assignment drop it at once, so
        // the edit buttons have nothing to act on.
        EXPECT_EQ(p.control_list.getSelectedRow(), -1) << row;
        EXPECT_FALSE(p.remove.isEnabled());
        EXPECT_FALSE(p.response.isEnabled());
        EXPECT_FALSE(p.invert.isEnabled());
    }
    EXPECT_EQ(MidiPanel::ControlRows::volume_detail(127), "0 is silent, 127 is full");
    processor->set_midi_volume(100);
    // 100 of 127 is 78.7 percent, rounded to 79.
    EXPECT_EQ(MidiPanel::ControlRows::volume_detail(processor->midi_volume()), "now 79%. Click for full.");
    // Only the volume row reacts to a click, going back to full at 127; a click on the row below
    // it leaves the volume alone.
    p.control_model.clicked(1);
    EXPECT_EQ(processor->midi_volume(), 100);
    p.control_model.clicked(0);
    EXPECT_EQ(processor->midi_volume(), 127);
}

TEST_F(MidiPage, LearnsFromTheMenuAndEditsAssignments) {
    auto& p = open(on());
    p.choose_control();
    juce::PopupMenu::MenuItemIterator empty(shown_menu);
    ASSERT_TRUE(empty.next());
    EXPECT_EQ(empty.getItem().text, "Add a pedal to the board first");
    EXPECT_EQ(empty.getItem().itemID, 1000);
    EXPECT_FALSE(empty.getItem().isEnabled);
    // Even if the number of the disabled entry comes back, no learn may start.
    menu_result(1000);
    EXPECT_FALSE(hub->learning(&p));

    // Identifier, name, knobs, then switches with their number of positions: Voice has three.
    pedals = {{key('a'), "Drive", {"Gain", "Tone"}, {{"Voice", 3}}}, {key('b'), "Delay", {"Time"}, {}}};
    p.choose_control();
    ASSERT_EQ(p.menu_candidates.size(), 6u);  // 2 knobs, 1 switch, power; 1 knob, power
    // Voice belongs to Drive, so it must not turn up in the submenu of the other pedal.
    EXPECT_EQ(item("Delay", "Voice"), nullptr);
    ASSERT_NE(item("Delay", "On / off (footswitch)"), nullptr);
    auto const* gain = item("Drive", "Gain");
    ASSERT_NE(gain, nullptr);
    EXPECT_FALSE(gain->isTicked);
    // The choice only starts the listening; the assignment is made when a controller is heard.
    menu_result(gain->itemID);
    EXPECT_TRUE(hub->learning(&p));
    EXPECT_TRUE(p.cancel_learning.isVisible());
    EXPECT_FALSE(p.assign.isVisible());
    EXPECT_EQ(p.status_line_text(), "Listening. Move a knob or press a switch on your controller.");

    cc(7);    // fixed: the volume, never learned
    cc(120);  // channel-mode numbers are not learned either
    // Neither number ended the learn, so the page is still waiting for one it may use.
    EXPECT_TRUE(hub->learning(&p));
    cc(21);
    EXPECT_FALSE(hub->learning(&p));
    ASSERT_EQ(hub->current().assignments.size(), 1u);
    auto const& learned = hub->current().assignments[0];
    EXPECT_EQ(learned.controller, 21);
    EXPECT_EQ(learned.effect, key('a'));
    EXPECT_EQ(learned.label, "Gain");
    // The new assignment takes the placeholder's row and is selected right away, ready for
    // editing.
    EXPECT_EQ(p.control_list.getSelectedRow(), 3);
    EXPECT_FALSE(p.response.isEnabled());  // a knob only follows
    EXPECT_TRUE(p.remove.isEnabled());
    EXPECT_EQ(p.control_model.getNameForRow(3), u("Controller 21, Drive \xc2\xb7 Gain"));

    // The same number learned for the switch moves to it; the knob's assignment goes.
    p.choose_control();
    // The tick marks a target that already has a controller.
    EXPECT_TRUE(item("Drive", "Gain")->isTicked);
    menu_result(item("Drive", "Voice")->itemID);
    cc(21);
    ASSERT_EQ(hub->current().assignments.size(), 1u);
    EXPECT_EQ(hub->current().assignments[0].target, midi::Target::switch_);
    // Taken over from the pedal's switch when the controller was learned.
    EXPECT_EQ(hub->current().assignments[0].positions, 3);
    // Press mode disables Invert and keeps its value.
    p.control_list.selectRow(3);
    p.invert.setToggleState(true, juce::dontSendNotification);
    p.invert.onClick();
    EXPECT_TRUE(hub->current().assignments[0].inverted);
    // Id 2 is the press mode. The synchronous notification stores it in the hub before the next
    // check.
    p.response.setSelectedId(2, juce::sendNotificationSync);
    EXPECT_EQ(hub->current().assignments[0].response, midi::Response::press);
    EXPECT_TRUE(hub->current().assignments[0].inverted);
    EXPECT_FALSE(p.invert.isEnabled());
    EXPECT_EQ(p.control_list.getSelectedRow(), 3);

    // A second assignment, then remove the first.
    p.choose_control();
    menu_result(item("Delay", "Time")->itemID);
    cc(22);
    ASSERT_EQ(hub->current().assignments.size(), 2u);
    // Assignments follow the three fixed rows, so the second one is row 4.
    EXPECT_EQ(p.control_list.getSelectedRow(), 4);
    p.control_list.selectRow(3);
    p.remove.onClick();
    ASSERT_EQ(hub->current().assignments.size(), 1u);
    // Row 3 held controller 21; the second assignment stays as it was.
    EXPECT_EQ(hub->current().assignments[0].controller, 22);
}

TEST_F(MidiPage, LeavingTheListeningStateChangesNothing) {
    pedals = {{key('a'), "Drive", {"Gain"}, {}}};
    auto& p = open(on());
    // Compared at the end: none of the interrupted learns may leave a trace in the settings.
    auto const before = hub->current();
    // Number 1 is the first entry of the menu. The assertion makes sure that a learn is really
    // waiting before each way of leaving it is tried.
    auto const start = [&] {
        p.choose_control();
        menu_result(1);
        ASSERT_TRUE(hub->learning(&p));
    };
    start();
    p.cancel_learning.onClick();
    EXPECT_FALSE(hub->learning(&p));
    EXPECT_TRUE(p.assign.isVisible());
    start();
    // From here on a controller must not be assigned to a page that nobody sees.
    p.setVisible(false);  // hiding the page stops its learn
    EXPECT_FALSE(hub->learning(&p));
    p.setVisible(true);
    start();
    int closed = 0;
    // Closing does two things, ending the learn and telling the owner once.
    p.on_back = [&] { ++closed; };
    p.close.onClick();
    EXPECT_FALSE(hub->learning(&p));
    EXPECT_EQ(closed, 1);
    // With a learn still waiting this would become an assignment, and the comparison below would
    // fail.
    cc(30);
    EXPECT_EQ(hub->current(), before);
    // A menu result for a hidden page does nothing.
    p.choose_control();
    p.setVisible(false);
    // The menu can answer after the page was hidden, and such a late answer must not start a
    // learn.
    menu_result(1);
    EXPECT_FALSE(hub->learning(&p));
}

TEST_F(MidiPage, AFailedSaveShowsTheHubsTextAndRetrySave) {
    // The settings folder is a file, so the hub cannot write.
    auto const blocker = folder / "blocked";
    { std::ofstream(blocker) << "x"; }
    // The path leads through a regular file, so neither the folder nor the settings file can be
    // created.
    auto const file = juce::File(juce::String((blocker / "midi-v2.json").string()));
    auto& p = open(on(), file);
    // The first change made in open already tried to save, so the failure shows without any
    // further step.
    EXPECT_TRUE(hub->save_failed());
    EXPECT_TRUE(p.retry_save.isVisible());
    EXPECT_EQ(p.settings_status.getText(), "MIDI settings could not be saved. Changes still apply for this session.");
    EXPECT_TRUE(hub->current().enabled);  // still in effect in memory

    // A folder takes the place of the file, and the same path becomes writable without a new hub.
    std::filesystem::remove(blocker);
    std::filesystem::create_directories(blocker);
    p.retry_save.onClick();
    EXPECT_FALSE(hub->save_failed());
    EXPECT_FALSE(p.retry_save.isVisible());
    EXPECT_TRUE(file.existsAsFile());
    EXPECT_TRUE(p.settings_status.getText().startsWith("Connect your controller to this Mac."));
    // Retry after a good save writes nothing new.
    auto const stamp = file.getLastModificationTime();
    p.retry_save.onClick();
    // An unchanged time shows that the second press did not write the file again.
    EXPECT_EQ(file.getLastModificationTime(), stamp);
}

TEST_F(MidiPage, Pictures) {
    inputs.list.add({"FCB1010", "seq-20"});
    inputs.list.add({"Expression", "seq-24"});
    midi::Settings s = on();
    s.channel = 1;
    // Controller 21 follows the knob, while controller 22 steps through the three positions of the
    // switch by presses, so the picture shows both kinds of row.
    midi::Assignment gain{21, key('a'), "Drive", midi::Target::knob, 0, "Gain", 3, midi::Response::follow, false};
    midi::Assignment voice{22, key('a'), "Drive", midi::Target::switch_, 0, "Voice", 3, midi::Response::press, false};
    s.assignments = {gain, voice};
    auto& p = open(s);
    processor->set_midi_volume(100);
    p.preset_list.selectRow(1);
    // The size was set in open before the hub was attached; this lays the page out again for the
    // state it has now.
    p.resized();
    EXPECT_EQ(p.card.getHeight(), 98);
    // Side by side at this width: the controls start to the right of the presets. The same holds
    // at 700, where the card above grows from 98 to 140.
    EXPECT_GT(p.controls_section.getX(), p.presets_section.getRight());
    save_picture("midi-990.png");
    p.setSize(700, 680);
    EXPECT_EQ(p.card.getHeight(), 140);
    EXPECT_GT(p.controls_section.getX(), p.presets_section.getRight());
    save_picture("midi-700.png");
    p.setSize(540, 680);
    // At 540 there is no room for two columns, and the controls move below the presets.
    EXPECT_GT(p.controls_section.getY(), p.presets_section.getBottom());
    save_picture("midi-540.png");
    hub->change([](midi::Settings& x) { x.enabled = false; });
    p.setSize(990, 680);
    // No timer tick runs here, so the page learns of the switch-off only through this call.
    p.refresh();
    // Switched off, the page hides its lists and the card shrinks from 98 to 76 at the same width.
    EXPECT_EQ(p.card.getHeight(), 76);
    EXPECT_FALSE(p.preset_list.isVisible());
    save_picture("midi-off.png");
}

}  // namespace
}  // namespace orvex::plugin
