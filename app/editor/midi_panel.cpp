// The MIDI control page: state and refresh, layout and painting, the two lists, and the
// actions of its controls with MIDI learn.

#include "app/editor/midi_panel.hpp"

#include <algorithm>
#include <cmath>

#include "app/editor/board/level_meters.hpp"
#include "app/editor/editor_detail.hpp"
#include "app/plugin/processor.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {
namespace midi_page {

// The values are 0xAARRGGBB, the layout juce::Colour takes, and the leading ff makes these colours
// opaque.
constexpr juce::uint32 kText = 0xfff5f5f5;
constexpr juce::uint32 kLavender = 0xffa9a3cc;
constexpr juce::uint32 kMuted = 0xff7f7c7e;
constexpr juce::uint32 kAmber = 0xffffbd79;
constexpr juce::uint32 kTeal = 0xff17b8a6;

// Compares by position, so the same devices in another order count as a change. That matters
// because refresh() gives combo box items IDs derived from the device index.
bool same_devices(juce::Array<juce::MidiDeviceInfo> const& a, juce::Array<juce::MidiDeviceInfo> const& b) {
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].identifier != b[i].identifier) return false;
    return true;
}

// Identity of an assignment: controller number plus the effect's target. The response and inverted
// fields are left out, so a row edited in those fields is still found again, both in the hub's
// settings and when refresh() restores the selection.
bool same_control(midi::Assignment const& a, midi::Assignment const& b) {
    return a.controller == b.controller && a.effect == b.effect && a.target == b.target && a.index == b.index;
}

// Cuts `height` off the top of `area`, never more than is left.
juce::Rectangle<int> top(juce::Rectangle<int>& area, int height) { return area.removeFromTop(std::min(height, area.getHeight())); }
juce::Rectangle<int> bottom(juce::Rectangle<int>& area, int height) {
    return area.removeFromBottom(std::min(height, area.getHeight()));
}
// The clamp also turns a negative width into 0, so callers may pass computed widths without
// checking them first.
juce::Rectangle<int> left(juce::Rectangle<int>& area, int width) { return area.removeFromLeft(std::clamp(width, 0, area.getWidth())); }
juce::Rectangle<int> right(juce::Rectangle<int>& area, int width) {
    return area.removeFromRight(std::clamp(width, 0, area.getWidth()));
}
// Limits the inset to half the size, so a rectangle that is too small collapses at its own centre
// instead of sliding past its far edge. With a width of 10 and dx of 18, 5 comes off both sides
// and the width ends at 0.
juce::Rectangle<int> shrink(juce::Rectangle<int> r, int dx, int dy) {
    return r.reduced(std::min(dx, r.getWidth() / 2), std::min(dy, r.getHeight() / 2));
}

// `lines` is the most lines the text may wrap to, and `squeeze` is the narrowest horizontal scale
// JUCE may use before it shortens the text: 0.8 allows glyphs at 80 percent of their width. This
// also leaves the font and colour of `g` changed.
void text_line(juce::Graphics& g, juce::String const& text, juce::Rectangle<int> area, float size, bool bold,
               juce::uint32 colour, juce::Justification justification, int lines, float squeeze) {
    g.setColour(juce::Colour(colour));
    g.setFont(DesktopTheme::font(size, bold));
    g.drawFittedText(text, area, justification, lines, squeeze);
}

constexpr char const* kListenHint = "Listening. Move a knob or press a switch on your controller.";

}  // namespace midi_page

// ---- construction ----------------------------------------------------------------------------

MidiPanel::MidiPanel() {
    // The panel is built without needing a hub. Handlers that change settings test for one, and
    // refresh() fills in the values later.
    setComponentID("midi-panel");
    title.setText("MIDI control", juce::dontSendNotification);
    title.setFont(DesktopTheme::font(24.0f, true));
    title.setColour(juce::Label::textColourId, juce::Colour(midi_page::kText));
    DesktopTheme::head(title, "midi", midi_page::kTeal);
    close.setComponentID("midi-close");
    enable.setComponentID("midi-enable");
    enable.setTooltip("Listen to a MIDI controller. Off, no MIDI device is opened at all.");
    enable.getProperties().set("orvex-switch", true);

    channel.setComponentID("midi-channel");
    // Item IDs are the channel setting plus 1, because JUCE keeps ID 0 for "nothing selected".
    // Setting 0 means every channel and has ID 1; channel 16 has ID 17.
    channel.addItem("Every channel", 1);
    for (int n = 1; n <= 16; ++n) channel.addItem("Channel " + juce::String(n), n + 1);
    channel.setTitle("MIDI channel");
    channel.setTooltip("Set your controller to send on the same channel.");
    input.setComponentID("midi-input");
    input.setTitle("MIDI controller");
    input.setTooltip("Listen to every controller connected to this Mac, or to one of them.");

    preset_list.setComponentID("midi-presets");
    // The list box keeps a plain pointer to its model, so the destructor has to detach it again.
    preset_list.setModel(&preset_model);
    preset_list.setRowHeight(34);
    preset_list.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    preset_list.setTooltip("Program Change 0 loads the first preset, 1 the second. Some controllers show program 0 as 1.");
    control_list.setComponentID("midi-assignments");
    control_list.setModel(&control_model);
    control_list.setRowHeight(36);
    control_list.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);

    auto glyph_only = [](juce::TextButton& b, char const* glyph) {
        b.getProperties().set("orvex-glyph", juce::String(glyph));
        b.getProperties().set("orvex-glyph-only", true);
    };
    preset_up.setComponentID("midi-preset-up");
    glyph_only(preset_up, "up");
    preset_up.setTooltip("Give this preset the Program Change number before it.");
    preset_down.setComponentID("midi-preset-down");
    glyph_only(preset_down, "down");
    preset_down.setTooltip("Give this preset the Program Change number after it.");
    preset_alphabetical.setComponentID("midi-preset-alphabetical");
    preset_alphabetical.setTooltip("Number the presets in the order of My Presets again.");
    assign.setComponentID("midi-assign");
    assign.getProperties().set("orvex-style", "primary");
    assign.setTooltip("Pick a knob or switch of a pedal on the board, then move the control on your controller that "
                      "should move it.");
    response.setComponentID("midi-response");
    // ID 1 is follow and ID 2 is press. The onChange handler below and update_actions() rely on
    // these same numbers.
    response.addItem("Follows the value", 1);
    response.addItem("Changes on each press", 2);
    response.setTitle("How the control answers");
    response.setTooltip("Follows the value suits expression pedals. In press mode, each MIDI value from 64 to 127 "
                        "switches once. Lower values do nothing.");
    invert.setComponentID("midi-invert");
    invert.setTooltip("Turn the control the other way: heel for toe, off for on.");
    remove.setComponentID("midi-remove");
    glyph_only(remove, "close");
    remove.setTooltip("Take this controller number away from its control.");
    cancel_learning.setComponentID("midi-cancel-learning");
    settings_status.setComponentID("midi-settings-status");
    settings_status.setTitle("MIDI settings status");
    settings_status.setFont(DesktopTheme::font(12.5f, false));
    settings_status.setJustificationType(juce::Justification::centred);
    retry_save.setComponentID("midi-retry-save");

    // The casts give the braced list a single element type; without them the loop could not deduce
    // one from a mix of component classes.
    for (juce::Component* c : {static_cast<juce::Component*>(&title), static_cast<juce::Component*>(&close),
                               static_cast<juce::Component*>(&enable), static_cast<juce::Component*>(&settings_status)})
        addAndMakeVisible(*c);
    // These are added hidden. resized() shows them according to whether MIDI is enabled, learning
    // is running or a save has failed.
    for (juce::Component* c :
         std::initializer_list<juce::Component*>{&channel, &input, &preset_list, &control_list, &preset_up, &preset_down,
                                                 &preset_alphabetical, &assign, &response, &invert, &remove,
                                                 &cancel_learning, &retry_save})
        addChildComponent(*c);

    // Common path for setting changes: the hub applies the mutation, then refresh() reads the
    // result back into the controls. The lambda is local to the constructor, so the handlers below
    // capture it by value.
    auto change = [this](std::function<void(midi::Settings&)> mutate) {
        if (!hub) return;
        hub->change(mutate);
        refresh();
    };
    // Learning ends before the page is left; otherwise the next knob moved on the controller would
    // still be assigned. The refresh puts the Assign button back, and on_back runs last.
    close.onClick = [this] {
        if (learning_now()) {
            hub->cancel_learning(this);
            refresh();
        }
        if (on_back) on_back();
    };
    // `updating` is set while refresh() and update_actions() write into the controls, so values
    // that come from the settings are not sent back as if the user had changed them.
    enable.onClick = [this, change] {
        if (updating) return;
        bool const on = enable.getToggleState();
        change([on](midi::Settings& s) { s.enabled = on; });
    };
    channel.onChange = [this, change] {
        if (updating) return;
        // Undoes the ID offset: ID 1 gives 0 and ID 17 gives 16. ID 0, no selection, would give -1
        // and is clamped to 0.
        int const c = std::clamp(channel.getSelectedId() - 1, 0, 16);
        change([c](midi::Settings& s) { s.channel = c; });
    };
    input.onChange = [this, change] {
        if (updating) return;
        int const k = input.getSelectedId();
        // ID 0 occurs when refresh() shows free text for a device that is missing or ambiguous,
        // and ignoring it leaves the stored choice alone. With two devices the accepted IDs are 1
        // to 3, where 2 means devices[0].
        if (k < 1 || k > devices.size() + 1) return;
        std::optional<midi::DeviceInfo> chosen;
        if (k > 1) chosen = midi::DeviceInfo{devices[k - 2].name.toStdString(), devices[k - 2].identifier.toStdString()};
        change([chosen](midi::Settings& s) {
            // refresh() falls back to the first name in `inputs` when no selected_input is set. If
            // the names stayed, choosing "Every controller" would show the old device again.
            s.inputs.clear();
            s.selected_input = chosen;
        });
    };
    preset_up.onClick = [this] { move_preset(-1); };
    preset_down.onClick = [this] { move_preset(1); };
    // Clearing the stored order also disables this button on the next refresh, since
    // update_actions() enables it just while program_order has entries.
    preset_alphabetical.onClick = [change] { change([](midi::Settings& s) { s.program_order.clear(); }); };
    assign.onClick = [this] { choose_control(); };
    // No `updating` test is needed here because change_selected() makes it. An ID other than 2 is
    // taken as follow.
    response.onChange = [this] {
        bool const press = response.getSelectedId() == 2;
        change_selected([press](midi::Assignment& a) { a.response = press ? midi::Response::press : midi::Response::follow; });
    };
    invert.onClick = [this] {
        bool const on = invert.getToggleState();
        change_selected([on](midi::Assignment& a) { a.inverted = on; });
    };
    remove.onClick = [this] { remove_selected(); };
    cancel_learning.onClick = [this] {
        if (!learning_now()) return;
        hub->cancel_learning(this);
        refresh();
    };
    retry_save.onClick = [this] {
        if (!hub) return;
        hub->retry_save();
        refresh();
    };

    // The menu is opened through a member function object, so it can be replaced without touching
    // choose_control(). Giving the top-level component as parent draws the menu inside that window
    // instead of in a desktop window of its own. The call returns at once, and `result` gets the
    // chosen item ID later.
    show_menu = [this](juce::PopupMenu menu, std::function<void(int)> result) {
        menu.setLookAndFeel(&getLookAndFeel());  // the window it opens in draws JUCE's own look
        menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&assign).withParentComponent(getTopLevelComponent()),
                           std::move(result));
    };
}

// Stops what could still call into the panel before its members go: the timer, the hub's learning
// request registered under this pointer, and the two lists' pointers to their models.
MidiPanel::~MidiPanel() {
    stopTimer();
    if (hub) hub->cancel_learning(this);
    preset_list.setModel(nullptr);
    control_list.setModel(nullptr);
}

bool MidiPanel::enabled() const { return hub && hub->current().enabled; }
// The hub knows a learning request by its owner, so this asks about the panel's own request and
// not one started elsewhere.
bool MidiPanel::learning_now() const { return hub && hub->learning(this); }

// Converts a list row to an index into assignment_rows. Rows 0 to 2 are the fixed controllers, so
// row 4 is index 1. Fixed rows, no selection and the "none yet" placeholder in row 3 give -1.
int MidiPanel::selected_assignment() const {
    int const r = control_list.getSelectedRow();
    if (r < 3 || r - 3 >= static_cast<int>(assignment_rows.size())) return -1;
    return r - 3;
}

// ---- refresh ---------------------------------------------------------------------------------

void MidiPanel::refresh() {
    // Without a hub there are no settings to read, so just the layout and the picture are brought
    // up to date.
    if (!hub) {
        resized();
        repaint();
        return;
    }
    midi::Settings const& s = hub->current();
    // The selected assignment is copied before assignment_rows is replaced further down. Its row
    // number alone would not do, since rows may have moved or gone.
    std::optional<midi::Assignment> kept_assignment;
    if (int const a = selected_assignment(); a >= 0) kept_assignment = assignment_rows[static_cast<std::size_t>(a)];

    // Noted here so that timerCallback() does not see this same revision as new and refresh again
    // on its next tick.
    revision_seen = hub->settings_revision();
    updating = true;
    enable.setToggleState(s.enabled, juce::dontSendNotification);
    channel.setSelectedId(s.channel + 1, juce::dontSendNotification);

    juce::Array<juce::MidiDeviceInfo> const& available = hub->available_inputs();
    // The device items are rebuilt when the device list has changed. The item count covers the
    // first run: with no device connected both lists are empty and equal, yet "Every controller"
    // still has to be added.
    if (!midi_page::same_devices(available, devices) || input.getNumItems() == 0) {
        devices = available;
        input.clear(juce::dontSendNotification);
        input.addItem("Every controller", 1);
        for (int i = 0; i < devices.size(); ++i) {
            // Counts the devices with this name, itself included. A count above 1 puts the
            // identifier after the name, so two equal controllers can be told apart in the box.
            int same_name = 0;
            for (auto const& d : devices) same_name += d.name == devices[i].name ? 1 : 0;
            input.addItem(same_name > 1 ? devices[i].name + " \xc2\xb7 " + devices[i].identifier : devices[i].name, i + 2);
        }
    }
    // The chosen device comes first, then the first entry of the name list. If both are absent,
    // `wanted` stays empty and stands for every controller.
    juce::String wanted;
    if (s.selected_input) wanted = editor_detail::utf8(s.selected_input->name);
    else if (!s.inputs.empty()) wanted = editor_detail::utf8(s.inputs.front());
    input_status.clear();
    if (wanted.isEmpty()) {
        input.setSelectedId(1, juce::dontSendNotification);
    } else {
        // A chosen device is matched by identifier, a bare name by name. The name alone can match
        // two ports, and so the matches are counted instead of stopping at the first one.
        int found = -1, matches = 0;
        for (int i = 0; i < devices.size(); ++i) {
            bool const match = s.selected_input ? devices[i].identifier == editor_detail::utf8(s.selected_input->identifier)
                                                : devices[i].name == wanted;
            if (match) {
                ++matches;
                found = i;
            }
        }
        if (matches == 1) {
            input.setSelectedId(found + 2, juce::dontSendNotification);
        } else {
            // Shows text that is no item of the box. The ID must be reset first, because
            // setSelectedId(0) clears the text. input_status carries the explanation to the status
            // line.
            input.setSelectedId(0, juce::dontSendNotification);
            input.setText(wanted + (matches == 0 ? " (not connected)" : " (choose a port)"), juce::dontSendNotification);
            input_status = matches == 0 ? wanted + " is not connected."
                                        : juce::String("More than one controller has this name. Choose its port above.");
        }
    }
    // The flag has to be down before the lists are touched. Selecting a row runs update_actions(),
    // which sets `updating` and clears it again, so a wider guard would be lost there.
    updating = false;

    // The preset selection is remembered by identifier, so it follows a preset whose program
    // number changes.
    std::string kept_preset;
    if (int const p = preset_list.getSelectedRow(); p >= 0 && p < static_cast<int>(program_rows.size()))
        kept_preset = program_rows[static_cast<std::size_t>(p)].first;
    std::vector<std::string> identifiers;
    for (auto const& p : presets) identifiers.push_back(p.first);
    program_rows.clear();
    // The hub's settings hold just identifiers, so names are looked up in `presets`, and an
    // identifier without a preset adds no row. The row index is the Program Change number shown to
    // the user.
    for (std::string const& id : midi::program_list(s.program_order, identifiers))
        for (auto const& p : presets)
            if (p.first == id) program_rows.push_back(p);
    assignment_rows = s.assignments;
    // Both row vectors must be replaced before this. updateContent() asks the models for their row
    // counts and may report a changed selection, which leads to update_actions() reading those
    // vectors.
    preset_list.updateContent();
    control_list.updateContent();

    // With no remembered preset the loop does not run, preset_row stays -1 and the selection is
    // cleared.
    int preset_row = -1;
    for (std::size_t i = 0; i < program_rows.size() && !kept_preset.empty(); ++i)
        if (program_rows[i].first == kept_preset) {
            preset_row = static_cast<int>(i);
            break;
        }
    if (preset_row >= 0) {
        preset_list.selectRow(preset_row);
    } else {
        preset_list.deselectAllRows();
    }
    // The same for the assignments, shifted past the three fixed rows: a match at index 0 selects
    // row 3.
    int control_row = -1;
    for (std::size_t i = 0; i < assignment_rows.size() && kept_assignment; ++i)
        if (midi_page::same_control(assignment_rows[i], *kept_assignment)) {
            control_row = static_cast<int>(i) + 3;
            break;
        }
    if (control_row >= 0) control_list.selectRow(control_row);
    else control_list.deselectAllRows();

    // Remembered so that the timer can notice when learning ends without this panel's doing.
    learning_seen = learning_now();
    assign.setVisible(s.enabled && !learning_seen);
    cancel_learning.setVisible(s.enabled && learning_seen);
    // Called directly because the selection calls above raise no callback when the selection stays
    // as it was, although the settings of the selected row may have changed.
    update_actions();
    resized();
    repaint();
}

// Brings the buttons under both lists in line with the current selections. It runs from refresh()
// and when either list's selection changes.
void MidiPanel::update_actions() {
    updating = true;
    if (int const a = selected_assignment(); a >= 0) {
        midi::Assignment const& sel = assignment_rows[static_cast<std::size_t>(a)];
        // A knob offers no choice of response. Inverting applies to a control that follows the
        // value, so in press mode the switch is disabled and shown off, even when the stored
        // assignment has `inverted` set.
        response.setEnabled(sel.target != midi::Target::knob);
        invert.setEnabled(sel.response == midi::Response::follow);
        remove.setEnabled(true);
        response.setSelectedId(sel.response == midi::Response::press ? 2 : 1, juce::dontSendNotification);
        invert.setToggleState(invert.isEnabled() && sel.inverted, juce::dontSendNotification);
    } else {
        response.setEnabled(false);
        invert.setEnabled(false);
        remove.setEnabled(false);
        response.setSelectedId(1, juce::dontSendNotification);
        invert.setToggleState(false, juce::dontSendNotification);
    }
    updating = false;
    int const p = preset_list.getSelectedRow();
    // The first preset cannot move up, and no selection gives -1, so one test covers both. The
    // last preset cannot move down.
    preset_up.setEnabled(p > 0);
    preset_down.setEnabled(p >= 0 && p + 1 < static_cast<int>(program_rows.size()));
    preset_alphabetical.setEnabled(hub && !hub->current().program_order.empty());
}

// The first condition that holds decides the text: switched off, then learning, then a problem
// with the chosen input, then the state of the ports.
juce::String MidiPanel::status_line_text() const {
    if (!hub) return {};
    if (!hub->current().enabled) return "Off. No MIDI device is open.";
    if (learning_now()) return midi_page::kListenHint;
    if (input_status.isNotEmpty()) return input_status;
    bool const open = hub->any_input_open();
    bool const available = !hub->available_inputs().isEmpty();
    // Ports present but none open reads as a failure to open, even if something was heard earlier.
    // If the ports have gone since the last message, the "Last heard" line stays. With a port open
    // and nothing handled yet, the text is "Listening".
    if (open || available || hub->handled_count() > 0) {
        if (!open && available)
            return "The controller could not be opened. Check that it is connected and try the switch again.";
        if (hub->handled_count() > 0) return "Last heard: " + hub->last_handled();
        return "Listening. Press something on your controller.";
    }
    return "No MIDI controller is connected to this Mac.";
}

void MidiPanel::timerCallback() {
    // Changes are found by polling, so a page that is not on show does no work here. Whatever it
    // missed still differs from the remembered values and is picked up on a later tick.
    if (!hub || !shown_in_window(*this)) return;
    // Settings may change elsewhere, learning may end and devices may come or go; any of these
    // needs a full refresh, not just a repaint.
    if (hub->settings_revision() != revision_seen || learning_now() != learning_seen ||
        !midi_page::same_devices(hub->available_inputs(), devices))
        refresh();
    std::uint64_t const heard = hub->handled_count();
    // This limit is longer than the 400 ms for which paint() lights the dot. When `recent` falls
    // back to false the dot's time is already over, so the repaint that follows draws it unlit.
    bool const recent = heard > 0 && juce::Time::getMillisecondCounterHiRes() - hub->last_handled_ms() < 500.0;
    // The volume is watched because the first row of the controls list shows it. Without a
    // processor it counts as full, 127.
    std::int32_t const volume = processor != nullptr ? processor->midi_volume() : 127;
    if (heard != heard_seen || recent != recent_seen || volume != volume_seen) {
        heard_seen = heard;
        recent_seen = recent;
        volume_seen = volume;
        repaint();
    }
}

void MidiPanel::visibilityChanged() {
    // The 12 Hz timer has work only while the page shows: it runs only while it is visible.
    if (isVisible())
        startTimerHz(12);
    else
        stopTimer();
    // A hidden page must not go on waiting for a controller movement the user no longer expects to
    // be assigned. learning_now() being true implies that there is a hub.
    if (!isVisible() && learning_now()) {
        hub->cancel_learning(this);
        refresh();
    }
}

// ---- layout ----------------------------------------------------------------------------------

void MidiPanel::resized() {
    auto content = getLocalBounds().reduced(24, 18);
    // Measured inside the 24 pixel margins, so `w > 759` first holds for a panel 808 pixels wide.
    // The later width tests use this same value.
    int const w = content.getWidth();
    bool const on = enabled();
    // The layout cuts strips off `content` from the top and bottom in turn, and what is left
    // becomes lists_area. The order of the cuts is therefore the order on the page.
    auto header = midi_page::top(content, 44);
    close.setBounds(midi_page::shrink(midi_page::right(header, 150), 3, 3));
    title.setBounds(header);
    midi_page::top(content, 10);

    // The card is lowest while MIDI is off and tallest when the switch and the combo boxes need
    // separate rows. Narrow, 140 less 20 of inset, 22 of status line and 46 of switch row leaves
    // 52 for the boxes.
    card = midi_page::top(content, !on ? 76 : (w > 759 ? 98 : 140));
    auto inside = midi_page::shrink(card, 18, 10);
    // Centres the 190 by 34 switch in the first 190 pixels of the row. The row is passed by value,
    // so the caller still has to step past the switch itself.
    auto place_switch = [this](juce::Rectangle<int> row) {
        auto column = row.withWidth(std::min(190, row.getWidth()));
        enable.setBounds(juce::Rectangle<int>(190, 34).withCentre(column.getCentre()));
    };
    if (on) {
        status_line = midi_page::bottom(inside, 22);
        bool const wide = w > 759;
        auto switch_row = wide ? inside : midi_page::top(inside, 46);
        place_switch(switch_row);
        juce::Rectangle<int> band;
        if (wide) {
            band = switch_row;
            // Steps over the switch's column and a 10 pixel gap, since both share this row in the
            // wide layout.
            midi_page::left(band, 190 + 10);
        } else {
            band = inside;
        }
        // The parts take 62, 158, 18, 76 and 270 pixels in turn, 584 together. In a narrower strip
        // the cuts are clamped, so the controller box at the end shrinks first.
        auto strip = band.withSizeKeepingCentre(band.getWidth(), std::min(38, band.getHeight()));
        channel_caption = midi_page::left(strip, 62);
        // A box 34 high in a strip of 38 leaves 2 pixels above and below.
        channel.setBounds(midi_page::left(strip, 158).withTrimmedTop(2).withHeight(34));
        midi_page::left(strip, 18);
        input_caption = midi_page::left(strip, 76);
        input.setBounds(midi_page::left(strip, 270).withTrimmedTop(2).withHeight(34));
    } else {
        place_switch(inside);
        status_line = inside;
        // While MIDI is off the status text stands to the right of the switch instead of beneath
        // it, and the captions get empty areas.
        midi_page::left(status_line, 190);
        channel_caption = input_caption = {};
    }

    midi_page::top(content, 12);
    bool const failed = hub && hub->save_failed();
    // The bar grows from 22 to 32 pixels when a save has failed, to hold the retry button. The
    // button is cut off before the text gets its bounds, so the two do not overlap.
    auto status_bar = midi_page::bottom(content, failed ? 32 : 22);
    if (failed) retry_save.setBounds(midi_page::shrink(midi_page::right(status_bar, 104), 2, 2));
    retry_save.setVisible(failed);
    settings_status.setBounds(status_bar);
    // A message from the hub replaces the usual hint and turns amber.
    if (hub && hub->status().isNotEmpty()) {
        settings_status.setText(hub->status(), juce::dontSendNotification);
        settings_status.setColour(juce::Label::textColourId, juce::Colour(midi_page::kAmber));
    } else {
        settings_status.setText("Connect your controller to this Mac. Veltrix Native listens directly, including when it "
                                "runs inside a DAW.",
                                juce::dontSendNotification);
        settings_status.setColour(juce::Label::textColourId, juce::Colour(midi_page::kMuted));
    }
    midi_page::bottom(content, 4);
    // Kept as a member because paint_introduction() fills the same area while MIDI is off.
    lists_area = content;

    for (juce::Component* c : std::initializer_list<juce::Component*>{&channel, &input, &preset_list, &control_list,
                                                                       &preset_up, &preset_down, &preset_alphabetical,
                                                                       &response, &invert, &remove})
        c->setVisible(on);
    // The same rule as in refresh(): while MIDI is on, one of the two buttons shows, and which one
    // depends on learning.
    assign.setVisible(on && !learning_now());
    cancel_learning.setVisible(on && learning_now());
    if (!on) {
        // Empty sections go with the hidden lists. The children below keep their old bounds, which
        // does not show until MIDI is on and this layout runs to its end.
        presets_section = controls_section = {};
        return;
    }
    auto area = lists_area;
    // Presets get two fifths of the space, beside the controls or above them when narrow. An area
    // 700 wide gives 280 for presets, a 12 pixel gap and 408 for controls.
    if (w > 559) {
        presets_section = midi_page::left(area, area.getWidth() * 2 / 5);
        midi_page::left(area, 12);
    } else {
        presets_section = midi_page::top(area, area.getHeight() * 2 / 5);
        midi_page::top(area, 12);
    }
    controls_section = area;

    // Splits a section into its heading space, list and button row, and returns the button row for
    // the caller to fill. The 46 pixels skipped at the top are where paint() draws the icon,
    // heading and line.
    auto section_parts = [](juce::Rectangle<int> section, juce::ListBox& list) {
        auto in = midi_page::shrink(section, 14, 12);
        midi_page::top(in, 46);
        auto buttons = midi_page::bottom(in, 34);
        midi_page::bottom(in, 6);
        list.setBounds(in);
        return buttons;
    };
    auto row = section_parts(presets_section, preset_list);
    preset_up.setBounds(midi_page::shrink(midi_page::left(row, 38), 2, 2));
    preset_down.setBounds(midi_page::shrink(midi_page::left(row, 38), 2, 2));
    preset_alphabetical.setBounds(midi_page::shrink(midi_page::right(row, std::min(row.getWidth(), 160)), 2, 2));
    row = section_parts(controls_section, control_list);
    int const inside_width = row.getWidth();
    // Two fifths of the row, at most 168 pixels: a row of 400 gives 160. Assign and cancel share
    // this box because just one of them is visible at a time.
    auto const learn_box = midi_page::shrink(midi_page::left(row, std::min(inside_width * 2 / 5, 168)), 2, 2);
    assign.setBounds(learn_box);
    cancel_learning.setBounds(learn_box);
    remove.setBounds(midi_page::shrink(midi_page::right(row, 38), 2, 2));
    invert.setBounds(midi_page::shrink(midi_page::right(row, 84), 2, 2));
    // Takes whatever the other buttons left, so it has to be placed last.
    response.setBounds(midi_page::shrink(row, 4, 2));
}

// ---- painting --------------------------------------------------------------------------------

void MidiPanel::paint(juce::Graphics& g) {
    // The panel fills its own background when it stands alone; inside a parent, the parent's
    // picture shows around the cards.
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191a));
    DesktopTheme::draw_card(g, card.toFloat(), false, 18.0f);
    bool const on = enabled();
    if (hub) {
        juce::String const text = status_line_text();
        // Set here because the text is measured with the graphics context's current font below.
        // The size must match the one given to text_line().
        g.setFont(DesktopTheme::font(13.5f, false));
        if (on) {
            auto const dot = juce::Rectangle<float>(9.0f, 9.0f).withCentre(
                {static_cast<float>(status_line.getX()) + 10.0f, static_cast<float>(status_line.getCentreY())});
            // The dot glows for 400 ms after a handled message. timerCallback() causes the
            // repaints that turn it on and off.
            bool const heard = hub->handled_count() > 0 &&
                               juce::Time::getMillisecondCounterHiRes() - hub->last_handled_ms() < 400.0;
            if (heard) {
                DesktopTheme::draw_soft_shadow(g, dot, 4.5f, 6.0f, 0.55f, juce::Colour(midi_page::kTeal));
                g.setColour(juce::Colour(midi_page::kTeal));
            } else if (learning_now()) {
                g.setColour(juce::Colour(midi_page::kTeal));
            } else {
                g.setColour(juce::Colours::white.withAlpha(0.22f));
            }
            g.fillEllipse(dot);
            juce::GlyphArrangement glyphs;
            glyphs.addLineOfText(g.getCurrentFont(), text, 0.0f, 0.0f);
            // The measured width is rounded up with 4 pixels to spare, so that rounding does not
            // make the text be squeezed. The range 0 to -1 means the whole line.
            int const tw = static_cast<int>(std::ceil(glyphs.getBoundingBox(0, -1, true).getWidth())) + 4;
            auto box = status_line.withTrimmedLeft(22);
            midi_page::text_line(g, text, box.withWidth(std::min(tw, std::max(status_line.getWidth() - 22, 0))), 13.5f, false,
                      midi_page::kLavender, juce::Justification::centredLeft, 1, 0.8f);
        } else {
            midi_page::text_line(g, text, status_line, 13.5f, false, midi_page::kMuted, juce::Justification::centredRight, 1, 0.8f);
        }
    }
    // The section areas are empty while MIDI is off, so the introduction is drawn in their place.
    if (!on) {
        paint_introduction(g);
        return;
    }
    midi_page::text_line(g, "Channel", channel_caption, 13.5f, false, midi_page::kLavender, juce::Justification::centredLeft, 1, 0.8f);
    midi_page::text_line(g, "Controller", input_caption, 13.5f, false, midi_page::kLavender, juce::Justification::centredLeft, 1, 0.8f);
    // Draws the card and heading of a list section. The heading band starts 12 pixels down and is
    // at most 40 high, so it ends at 52, above the list that resized() starts at 58.
    auto section = [&g](juce::Rectangle<int> area, char const* glyph, char const* heading, char const* line) {
        DesktopTheme::draw_card(g, area.toFloat(), false, 18.0f);
        auto band = area.withTrimmedTop(12).withHeight(std::min(40, std::max(area.getHeight() - 12, 0)));
        auto column = band.withTrimmedLeft(14).withWidth(30);
        DesktopTheme::draw_icon_tile(g, juce::Rectangle<float>(28.0f, 28.0f).withCentre(column.toFloat().getCentre()),
                                     glyph, juce::Colour(midi_page::kTeal), false);
        // Text begins 54 pixels in: a 14 pixel margin, the 30 pixel icon column and a 10 pixel
        // gap.
        auto texts = band.withTrimmedLeft(14 + 30 + 10).withTrimmedRight(14);
        midi_page::text_line(g, heading, texts.removeFromTop(21), 16.0f, true, midi_page::kText, juce::Justification::centredLeft, 1, 0.8f);
        midi_page::text_line(g, line, texts, 12.5f, false, midi_page::kLavender, juce::Justification::centredLeft, 1, 0.8f);
    };
    section(presets_section, "grid", "Presets", "Program Change picks one. The first is number 0.");
    section(controls_section, "levels", "Controls",
            "The messages a Veltrix answers, then your own. Yours follow their pedal onto every board.");
    // Drawn by the panel behind the list, and visible because the list has a transparent
    // background and no rows. The controls list has a placeholder row for this instead.
    if (program_rows.empty())
        DesktopTheme::draw_empty(g, preset_list.getBounds(), "No presets yet",
                                 "Save a Pedalboard to My Presets and it gets a number here.");
}

void MidiPanel::paint_introduction(juce::Graphics& g) {
    struct Cell {
        char const* glyph;
        char const* title;
        char const* text;
    };
    static constexpr Cell cells[] = {
        {"grid", "Switch presets", "Program Change picks a preset from My Presets, in an order you choose."},
        {"pedal", "Work the board",
         "Turn pedals on and off, set the volume and call the tuner, with the same messages a Veltrix answers."},
        {"levels", "Move any knob",
         "Give a controller number to a knob or switch of an effect. It follows that pedal onto every board."},
    };
    // The cells stand side by side from 600 pixels and are stacked below that. The block is
    // centred and kept to 780 wide, so the text lines do not grow too long.
    bool const side_by_side = lists_area.getWidth() >= 600;
    auto block = lists_area.withSizeKeepingCentre(std::min(lists_area.getWidth(), 780),
                                                  std::min(lists_area.getHeight(), side_by_side ? 176 : 300));
    for (int i = 0; i < 3; ++i) {
        // Dividing what is left by the cells still to place spreads the rounding: 500 pixels
        // become 166, 167 and 167, with nothing left over at the end.
        int const left_cells = 3 - i;
        auto cell = side_by_side ? midi_page::left(block, block.getWidth() / left_cells) : midi_page::top(block, block.getHeight() / left_cells);
        auto box = midi_page::shrink(cell, 6, 6);
        DesktopTheme::draw_card(g, box.toFloat(), false, 18.0f);
        auto in = box.withTrimmedLeft(std::min(22, box.getWidth())).withTrimmedTop(std::min(20, box.getHeight()));
        in.setWidth(std::max(in.getWidth() - 16, 0));
        if (side_by_side) {
            auto tile = in.withSize(40, 44);
            DesktopTheme::draw_icon_tile(g, juce::Rectangle<float>(38.0f, 38.0f).withCentre(tile.toFloat().getCentre()),
                                         cells[i].glyph, juce::Colour(midi_page::kTeal), false);
            midi_page::top(in, 44 + 10);
            midi_page::text_line(g, cells[i].title, midi_page::top(in, 24), 16.0f, true, midi_page::kText, juce::Justification::centredLeft, 1, 0.8f);
            midi_page::text_line(g, cells[i].text, in, 13.5f, false, midi_page::kLavender, juce::Justification::topLeft, 5, 0.9f);
        } else {
            in = box.withTrimmedLeft(std::min(22, box.getWidth()));
            auto column = midi_page::left(in, 40);
            DesktopTheme::draw_icon_tile(g, juce::Rectangle<float>(34.0f, 34.0f).withCentre(column.toFloat().getCentre()),
                                         cells[i].glyph, juce::Colour(midi_page::kTeal), false);
            midi_page::left(in, 12);
            midi_page::right(in, 12);
            // Title and text are centred beside the icon in at most 80 pixels: 24 for the title
            // and 56 for up to three lines of text.
            auto texts = in.withSizeKeepingCentre(in.getWidth(), std::min(in.getHeight(), 80));
            midi_page::text_line(g, cells[i].title, midi_page::top(texts, 24), 16.0f, true, midi_page::kText, juce::Justification::centredLeft, 1, 0.8f);
            midi_page::text_line(g, cells[i].text, texts, 13.5f, false, midi_page::kLavender, juce::Justification::topLeft, 3, 0.9f);
        }
    }
}

// ---- the lists -------------------------------------------------------------------------------

int MidiPanel::PresetRows::getNumRows() { return static_cast<int>(page->program_rows.size()); }

// The spoken name has the number first. It counts from 0, the same number the row paints and the
// controller sends.
juce::String MidiPanel::PresetRows::getNameForRow(int row) {
    if (row < 0 || row >= getNumRows()) return {};
    return "Program " + juce::String(row) + ", " + page->program_rows[static_cast<std::size_t>(row)].second;
}

void MidiPanel::PresetRows::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) {
    if (row < 0 || row >= getNumRows()) return;
    DesktopTheme::draw_row(g, juce::Rectangle<float>(0.0f, 0.0f, width, height).reduced(2.0f), selected, 10.0f);
    // The number column takes 34 pixels, or less when the row is very narrow, and does not go
    // below 0.
    int const column = std::max(std::min(width - 24, 34), 0);
    midi_page::text_line(g, juce::String(row), {12, 0, column, height}, 13.5f, true, midi_page::kTeal, juce::Justification::centredLeft, 1, 1.0f);
    midi_page::text_line(g, page->program_rows[static_cast<std::size_t>(row)].second,
              {12 + column, 0, std::max(width - 12 - column - 12, 0), height}, 14.0f, false, midi_page::kText,
              juce::Justification::centredLeft, 1, 0.8f);
}

void MidiPanel::PresetRows::selectedRowsChanged(int) { page->update_actions(); }

// Three fixed rows plus the user's own. An empty list still counts one row for the placeholder, so
// no assignments give 4 rows and five give 8.
int MidiPanel::ControlRows::getNumRows() {
    return 3 + std::max<int>(1, static_cast<int>(page->assignment_rows.size()));
}

juce::String MidiPanel::ControlRows::getNameForRow(int row) {
    switch (row) {
        case 0: return "Controller 7, volume";
        case 1: return "Controllers 14, 15 and 16, pedal off, on and toggle";
        case 2: return "Controller 18, tuner";
        default: break;
    }
    // Rows past the fixed ones are looked up 3 places back. The placeholder row fails the range
    // test and gets the text at the end.
    if (page->hub && row >= 3 && row - 3 < static_cast<int>(page->assignment_rows.size())) {
        auto const& a = page->assignment_rows[static_cast<std::size_t>(row - 3)];
        return "Controller " + juce::String(a.controller) + ", " + editor_detail::utf8(midi::describe(a));
    }
    return "No controls of your own yet";
}

// draw_chip() is given a point instead of a left edge, so the text is measured first and the point
// moves right by half its width plus 9. Text 40 pixels wide in a column starting at 12 gives x =
// 41.
void MidiPanel::ControlRows::number(juce::Graphics& g, juce::String const& text, float column_left, float middle) {
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(DesktopTheme::font(11.5f, true), text, 0.0f, 0.0f);
    float const tw = glyphs.getBoundingBox(0, -1, true).getWidth();
    DesktopTheme::draw_chip(g, text, {column_left + tw / 2.0f + 9.0f, middle}, juce::Colour(midi_page::kTeal), 11.5f);
}

void MidiPanel::ControlRows::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) {
    if (!page->hub || row < 0) return;
    float const middle = static_cast<float>(height) / 2.0f;
    // The fixed rows ignore `selected`, because selectedRowsChanged() takes the selection off them
    // at once.
    if (row < 3) {
        static constexpr char const* codes[] = {"CC 7", "CC 14 15 16", "CC 18"};
        static constexpr char const* titles[] = {"Volume", "Pedal off, on, toggle", "Tuner"};
        g.setColour(juce::Colours::white.withAlpha(0.035f));
        g.fillRoundedRectangle(juce::Rectangle<float>(0.0f, 0.0f, width, height).reduced(2.0f), 10.0f);
        int const column = std::max(std::min(width - 24, 92), 0);
        number(g, codes[row], 12.0f, middle);
        int const rest = std::max(width - 12 - column - 12, 0);
        // The title gets 42 percent of the space, at most 150 pixels, and the detail takes the
        // rest: 400 pixels would give 168, so the cap applies.
        int const title_width = std::min(static_cast<int>(rest * 0.42), 150);
        midi_page::text_line(g, titles[row], {12 + column, 0, title_width, height}, 13.5f, true, midi_page::kText,
                  juce::Justification::centredLeft, 1, 0.8f);
        juce::String detail;
        juce::uint32 colour = midi_page::kLavender;
        if (row == 0) {
            // Amber marks a volume below full, as a reminder of why the sound may be quiet.
            // Without a processor the row shows the full state.
            int const level = page->processor != nullptr ? page->processor->midi_volume() : 127;
            detail = volume_detail(level);
            if (level < 127) colour = midi_page::kAmber;
        } else {
            detail = row == 1 ? "the value is the pedal's place, 0 the first" : "3 shows it, 0 to 2 put it away";
        }
        // a gap after the title, which may fill its column
        midi_page::text_line(g, detail, {12 + column + title_width + 8, 0, std::max(rest - title_width - 8, 0), height}, 12.5f, false,
                  colour, juce::Justification::centredLeft, 1, 0.8f);
        return;
    }
    auto const& rows = page->assignment_rows;
    // With no assignments, row 3 is the placeholder and its text may take two lines.
    if (row - 3 >= static_cast<int>(rows.size())) {
        midi_page::text_line(g,
                  "None of your own yet. Right-click a knob on a pedal and choose Learn MIDI control, or use Assign a "
                  "control.",
                  {12, 0, std::max(width - 24, 0), height}, 13.0f, false, midi_page::kMuted, juce::Justification::centredLeft, 2,
                  0.85f);
        return;
    }
    auto const& a = rows[static_cast<std::size_t>(row - 3)];
    DesktopTheme::draw_row(g, juce::Rectangle<float>(0.0f, 0.0f, width, height).reduced(2.0f), selected, 10.0f);
    int const column = std::max(std::min(width - 24, 92), 0);
    number(g, "CC " + juce::String(a.controller), 12.0f, middle);
    int const rest = std::max(width - 12 - column - 12, 0);
    int const answer_width = std::min(static_cast<int>(rest * 0.34), 116);
    // Press is tested first, so an `inverted` flag left on a press assignment is not shown, just
    // as update_actions() shows the invert switch off for it.
    juce::String const answer = a.response == midi::Response::press ? "each press"
                                : a.inverted                        ? "follows, inverted"
                                                                    : "follows";
    midi_page::text_line(g, answer, {width - 12 - answer_width, 0, answer_width, height}, 12.0f, false, midi_page::kMuted,
              juce::Justification::centredRight, 1, 0.8f);
    midi_page::text_line(g, editor_detail::utf8(midi::describe(a)), {12 + column, 0, std::max(rest - answer_width - 8, 0), height}, 14.0f, false,
              midi_page::kText, juce::Justification::centredLeft, 1, 0.8f);
}

// Below full the text gives the rounded percentage: level 64 is 50.4 and shows 50%. Level 126
// shows 99%, so 100% does not appear next to the offer to click for full.
juce::String MidiPanel::ControlRows::volume_detail(int level) {
    if (level >= 127) return "0 is silent, 127 is full";
    return "now " + juce::String(static_cast<int>(std::lround(level * 100.0 / 127.0))) + "%. Click for full.";
}

void MidiPanel::ControlRows::listBoxItemClicked(int row, juce::MouseEvent const&) { clicked(row); }

void MidiPanel::ControlRows::clicked(int row) {
    // A click has an effect on the volume row alone, and there just when the level is below 127,
    // which is when the row offers it. The repaint shows the new level without waiting for the
    // timer.
    if (row != 0 || page->processor == nullptr || page->processor->midi_volume() > 126) return;
    page->processor->set_midi_volume(127);
    page->control_list.repaint();
}

void MidiPanel::ControlRows::selectedRowsChanged(int) {
    // Fixed rows and the placeholder cannot stay selected, since the buttons below act on
    // assignments. Deselecting calls this method again with no row selected, and that inner call
    // ends the recursion.
    int const r = page->control_list.getSelectedRow();
    if (r >= 0 && (r < 3 || r - 3 >= static_cast<int>(page->assignment_rows.size())))
        page->control_list.deselectAllRows();
    page->update_actions();
}

// ---- actions ---------------------------------------------------------------------------------

void MidiPanel::move_preset(int step) {
    int const p = preset_list.getSelectedRow();
    if (p < 0 || !hub) return;
    // A step past either end is dropped, although the buttons are normally disabled there.
    int const q = p + step;
    if (q < 0 || q >= static_cast<int>(program_rows.size())) return;
    // The whole visible order is stored, not just the swap, because program_order may be empty
    // until now. With A, B, C and the third preset moved up, A, C, B is written.
    std::vector<std::string> order;
    for (auto const& r : program_rows) order.push_back(r.first);
    std::swap(order[static_cast<std::size_t>(p)], order[static_cast<std::size_t>(q)]);
    hub->change([&order](midi::Settings& s) { s.program_order = order; });
    refresh();
    preset_list.selectRow(q);
}

void MidiPanel::choose_control() {
    if (!hub) return;
    std::vector<MidiBoardPedal> const pedals = board_pedals ? board_pedals() : std::vector<MidiBoardPedal>{};
    // Kept as a member because the menu answers after this method has returned. An item's ID is
    // its candidate's place plus 1, as JUCE reports 0 for a dismissed menu.
    menu_candidates.clear();
    juce::PopupMenu menu;
    midi::Settings const& s = hub->current();
    for (auto const& pedal : pedals) {
        juce::PopupMenu sub;
        // Appends the candidate before using the size as the item ID, which keeps the two in step.
        // A control that already has an assignment gets a tick.
        auto add = [&](midi::Target target, int index, juce::String const& label, int positions, juce::String const& text) {
            midi::Assignment a;
            a.effect = pedal.effect_key;
            a.effect_name = pedal.name.toStdString();
            a.target = target;
            a.index = index;
            a.label = label.toStdString();
            a.positions = positions;
            menu_candidates.push_back(a);
            sub.addItem(static_cast<int>(menu_candidates.size()), text, true,
                        midi::assigned(s, a.effect, target, index) != nullptr);
        };
        for (int k = 0; k < pedal.knobs.size(); ++k) add(midi::Target::knob, k, pedal.knobs[k], 3, pedal.knobs[k]);
        if (!pedal.switches.empty()) {
            sub.addSeparator();
            for (std::size_t i = 0; i < pedal.switches.size(); ++i)
                add(midi::Target::switch_, static_cast<int>(i), pedal.switches[i].first, pedal.switches[i].second,
                    pedal.switches[i].first);
        }
        sub.addSeparator();
        add(midi::Target::power, 0, {}, 3, "On / off (footswitch)");
        menu.addSubMenu(pedal.name, sub);
    }
    // A disabled hint item, so an empty board does not open an empty menu.
    if (pedals.empty()) menu.addItem(1000, "Add a pedal to the board first", false);
    // The panel may be destroyed while the menu is open, and this pointer then becomes null. The
    // visibility test keeps a late choice from starting to listen on a hidden page.
    juce::Component::SafePointer<MidiPanel> self(this);
    show_menu(std::move(menu), [self](int k) {
        if (self == nullptr || !self->isVisible()) return;
        if (k < 1 || k > static_cast<int>(self->menu_candidates.size())) return;
        self->learn(self->menu_candidates[static_cast<std::size_t>(k - 1)]);
    });
}

// Starts listening and completes `candidate` when the hub reports a controller number. The
// candidate is held by value inside the callback, and the lambda is mutable because it writes the
// number into that copy.
void MidiPanel::learn(midi::Assignment candidate) {
    if (!hub) return;
    juce::Component::SafePointer<MidiPanel> self(this);
    hub->learn(this, [self, candidate](int controller) mutable {
        if (self == nullptr || !self->hub) return;
        candidate.controller = controller;
        self->hub->change([&candidate](midi::Settings& s) {
            midi::Settings next = s;  // a refused assignment leaves the settings as they were
            if (midi::assign(next, candidate)) s = std::move(next);
        });
        self->refresh();
        // The rows were rebuilt by the refresh just before, so the row is searched by controller
        // number and selected three places further down.
        for (std::size_t i = 0; i < self->assignment_rows.size(); ++i)
            if (self->assignment_rows[i].controller == controller) self->control_list.selectRow(static_cast<int>(i) + 3);
    });
    // Runs straight after listening starts, so that the cancel button and the listening hint
    // appear now and not on the next timer tick.
    refresh();
}

void MidiPanel::change_selected(std::function<void(midi::Assignment&)> const& edit) {
    if (updating || !hub) return;
    int const a = selected_assignment();
    if (a < 0) return;
    // A copy, because the hub's list is searched by identity and not by row index. The edit then
    // reaches the right assignment even if that list has changed since the last refresh.
    midi::Assignment const chosen = assignment_rows[static_cast<std::size_t>(a)];
    hub->change([&](midi::Settings& s) {
        for (auto& x : s.assignments)
            if (midi_page::same_control(x, chosen)) {
                // Just the first match is edited, and no match leaves the settings as they are.
                edit(x);
                return;
            }
    });
    refresh();
}

void MidiPanel::remove_selected() {
    if (!hub) return;
    int const a = selected_assignment();
    if (a < 0) return;
    midi::Assignment const chosen = assignment_rows[static_cast<std::size_t>(a)];
    hub->change([&](midi::Settings& s) {
        // Matched by identity like an edit, but erases whatever matches. The refresh then finds no
        // row for the old selection and clears it.
        std::erase_if(s.assignments, [&](midi::Assignment const& x) { return midi_page::same_control(x, chosen); });
    });
    refresh();
}

}  // namespace orvex::plugin
