// The "My Presets" page: filtering, selection rules, the preview text, the miniature
// boards, the detail card, row painting and layout.

#include "app/library/preset_browser.hpp"

#include <algorithm>
#include <cmath>

#include "app/editor/board/board_readiness.hpp"
#include "app/model/preset.hpp"

namespace orvex::plugin {

namespace {

constexpr juce::uint32 kPageText = 0xfff5f5f5;
constexpr juce::uint32 kPageMuted = 0xffa9a3cc;
constexpr juce::uint32 kPageDim = 0xff7f7c7e;
constexpr juce::uint32 kPageAccent = 0xff6976f5;
constexpr juce::uint32 kPageStar = 0xfff1be34;
constexpr char const* kNoSelection = "Select a preset to preview its Pedalboard.";

juce::String page_utf8(char const* text) { return juce::String::fromUTF8(text); }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t civil_days(int year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    std::int64_t const era = (year >= 0 ? year : year - 399) / 400;
    auto const yoe = static_cast<unsigned>(year - era * 400);
    unsigned const doy = (153u * static_cast<unsigned>(month + (month > 2 ? -3 : 9)) + 2u) / 5u +
                         static_cast<unsigned>(day) - 1u;
    unsigned const doe = yoe * 365u + yoe / 4u - yoe / 100u + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t local_day(juce::Time const& t) { return civil_days(t.getYear(), t.getMonth() + 1, t.getDayOfMonth()); }

juce::String category_of(LibraryEffect const& entry) {
    if (entry.asset) return entry.asset->kind == "ir" ? "Impulse Responses" : "NAM AMP MODELS";
    if (entry.binding) return juce::String::fromUTF8(entry.binding->effect.category.c_str());
    if (entry.descriptor) return juce::String::fromUTF8(entry.descriptor->category.c_str());
    return {};
}

LibraryEffect const* installed_match(LibraryScan const& library, pedalboard::Node const& node) {
    for (auto const& e : library.effects)
        if (matches_node(e, node)) return &e;
    return nullptr;
}

void place(juce::Component& c, juce::Rectangle<int> slot, int dx, int dy) {
    c.setBounds(slot.reduced(std::min(dx, slot.getWidth() / 2), std::min(dy, slot.getHeight() / 2)));
}

// Takes up to `width` from the left (or right) of `row`, never more than is left.
juce::Rectangle<int> take_left(juce::Rectangle<int>& row, int width) {
    return row.removeFromLeft(std::clamp(width, 0, row.getWidth()));
}
juce::Rectangle<int> take_right(juce::Rectangle<int>& row, int width) {
    return row.removeFromRight(std::clamp(width, 0, row.getWidth()));
}
juce::Rectangle<int> take_top(juce::Rectangle<int>& area, int height) {
    return area.removeFromTop(std::clamp(height, 0, area.getHeight()));
}
juce::Rectangle<int> take_bottom(juce::Rectangle<int>& area, int height) {
    return area.removeFromBottom(std::clamp(height, 0, area.getHeight()));
}

}  // namespace

juce::String modified_date_label(std::int64_t modified_ms, std::int64_t now_ms) {
    if (modified_ms == 0) return {};
    juce::Time const modified(modified_ms), now(now_ms);
    if (modified_ms > now_ms) return "File date " + modified.formatted("%b %e, %Y");
    auto const days = local_day(now) - local_day(modified);
    if (days <= 0) return "Edited today";
    if (days == 1) return "Edited yesterday";
    if (days <= 30) return "Edited " + juce::String(static_cast<int>(days)) + " days ago";
    return "Edited " + modified.formatted("%b %e, %Y");
}

PresetBrowser::PresetBrowser() {
    setComponentID("preset-browser");
    auto label = [this](juce::Label& l, float size, bool bold) {
        l.setFont(DesktopTheme::font(size, bold));
        l.setColour(juce::Label::textColourId, juce::Colour(bold ? kPageText : kPageMuted));
        l.setJustificationType(juce::Justification::centredLeft);
        addAndMakeVisible(l);
    };
    label(title, 24, true);
    title.setText("Presets", juce::dontSendNotification);
    DesktopTheme::head(title, "grid", 0xff6976f5);
    label(scan_status, 14, false);
    scan_status.setComponentID("preset-scan-status");
    scan_status.setTitle("Preset library status");
    label(transfer_line, 14, false);
    transfer_line.setComponentID("preset-transfer-status");
    transfer_line.setTitle("Last preset transfer");
    transfer_line.setVisible(false);

    auto field = [this](juce::TextEditor& e, char const* id, char const* name, char const* hint) {
        e.setComponentID(id);
        e.setTitle(name);
        e.setTextToShowWhenEmpty(hint, juce::Colour(kPageMuted));
        e.setInputRestrictions(128);
        addAndMakeVisible(e);
    };
    field(search, "preset-search", "Search My Presets", "Search presets");
    search.onTextChange = [this] { refilter(); };
    search.onEscapeKey = [this] {
        if (!busy && on_back) on_back();
    };
    field(rename_field, "preset-rename-name", "New saved preset name", "New preset name");

    sort.setComponentID("preset-sort");
    sort.setTitle("Sort presets");
    sort.addItem("Name A-Z", 1);
    sort.addItem("Recently changed", 2);
    sort.setSelectedId(1, juce::dontSendNotification);
    sort.onChange = [this] { refilter(); };
    addAndMakeVisible(sort);

    favorites_toggle.setComponentID("preset-favorites-only");
    favorites_toggle.onClick = [this] {
        refilter();
        if (on_favorites_only) on_favorites_only(favorites_toggle.getToggleState());
    };
    archived_toggle.setComponentID("preset-archived-only");
    archived_toggle.onClick = [this] { refilter(); };

    preview_box.setComponentID("preset-preview");
    preview_box.setTitle("Saved Pedalboard preview (does not play)");
    preview_box.setMultiLine(true, true);
    preview_box.setReadOnly(true);
    preview_box.setFont(DesktopTheme::font(14, false));
    preview_box.setLineSpacing(1.25f);
    preview_box.setIndents(0, 2);
    preview_box.setColour(juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    preview_box.setColour(juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    preview_box.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    preview_box.setColour(juce::TextEditor::textColourId, juce::Colour(0xffd9d6e6));
    preview_box.getProperties().set("orvex-plain", true);
    preview_box.setText(kNoSelection, false);
    preview_box.setDescription(kNoSelection);
    addChildComponent(preview_box);

    struct Id {
        juce::Button* button;
        char const* id;
    };
    for (auto [b, id] : {Id{&favorite_button, "preset-favorite"}, Id{&duplicate_button, "preset-duplicate"},
                         Id{&rename_button, "preset-rename"}, Id{&update_button, "preset-update"},
                         Id{&archive_button, "preset-archive"}, Id{&save_copy_button, "save-library-preset"},
                         Id{&import_button, "preset-open-file"}, Id{&export_board_button, "preset-export-file"},
                         Id{&export_mobile_button, "preset-export-mobile"}, Id{&load_button, "load-library-preset"},
                         Id{&filters_button, "preset-toggle-filters"}, Id{&report_button, "preset-transfer-report"},
                         Id{&local_tab, "presets-local-tab"}, Id{&cloud_tab, "presets-cloud-tab"},
                         Id{&manage_button, "preset-manage"}, Id{&technical_button, "preset-technical-details"},
                         Id{&actions_button, "preset-library-actions"}})
        b->setComponentID(id);
    import_button.setButtonText(page_utf8("Import presets\xe2\x80\xa6"));
    import_button.setTooltip("Import a Orvex Audio mobile JSON collection or open a Mac Pedalboard.");
    export_board_button.setButtonText(page_utf8("Export current Pedalboard (Mac)\xe2\x80\xa6"));
    export_board_button.setTooltip("Export the current board with its Mac settings and automation slot map.");
    export_mobile_button.setButtonText(page_utf8("Export mobile presets\xe2\x80\xa6"));
    load_button.setColour(juce::TextButton::buttonColourId, juce::Colour(kPageAccent));
    load_button.setEnabled(false);
    report_button.setTitle("View preset import report");
    local_tab.setToggleState(true, juce::dontSendNotification);
    cloud_tab.setTooltip("Browse Cloud presets");
    actions_button.setButtonText(page_utf8("\xe2\x80\xa6"));
    actions_button.setTitle("Preset library actions");
    actions_button.setTooltip("Import, export, refresh or filter presets");
    actions_button.setDescription("Show preset library actions");
    for (auto* b : {&filters_button, &local_tab, &manage_button, &technical_button, &actions_button})
        b->setClickingTogglesState(false);

    favorite_button.onClick = [this] { action(PresetAction::favorite); };
    duplicate_button.onClick = [this] { action(PresetAction::duplicate); };
    rename_button.onClick = [this] { action(PresetAction::rename); };
    update_button.onClick = [this] { action(PresetAction::update); };
    archive_button.onClick = [this] { action(PresetAction::archive); };
    refresh_button.onClick = [this] {
        if (!busy && on_refresh) on_refresh();
    };
    save_copy_button.onClick = [this] {
        if (!busy && on_save_copy) on_save_copy();
    };
    import_button.onClick = [this] {
        if (import_button.isEnabled() && on_import) on_import();
    };
    export_board_button.onClick = [this] {
        if (!busy && on_export_board) on_export_board();
    };
    export_mobile_button.onClick = [this] {
        if (!busy && on_export_mobile) on_export_mobile();
    };
    cloud_tab.onClick = [this] {
        if (!busy && on_cloud) on_cloud();
    };
    load_button.onClick = [this] { load(); };
    report_button.onClick = [this] {
        if (report.isNotEmpty() && on_import_report) on_import_report(transfer_line.getText(), report);
    };
    actions_button.onClick = [this] { set_library_actions_visible(!actions_open); };
    manage_button.onClick = [this] {
        manage_open = !manage_open;
        manage_button.setToggleState(manage_open, juce::dontSendNotification);
        resized();
    };
    technical_button.onClick = [this] {
        technical = !technical;
        technical_button.setToggleState(technical, juce::dontSendNotification);
        update_selection();
    };
    filters_button.onClick = [this] {
        filters_open = !filters_open;
        filters_button.setToggleState(filters_open, juce::dontSendNotification);
        update_selection();
    };

    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &local_tab, &cloud_tab, &manage_button, &load_button, &save_copy_button, &actions_button})
        addAndMakeVisible(c);
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &favorites_toggle, &archived_toggle, &favorite_button, &duplicate_button, &rename_button,
             &update_button, &archive_button, &refresh_button, &import_button, &export_board_button,
             &export_mobile_button, &filters_button, &report_button, &technical_button})
        addChildComponent(c);
    rename_field.setVisible(false);
    sort.setVisible(false);

    list.setComponentID("preset-results");
    list.setName("My Presets");
    list.setTitle("My Presets");
    list.setModel(this);
    list.setRowHeight(104);
    list.setMultipleSelectionEnabled(true);
    list.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    list.setColour(juce::ListBox::outlineColourId, juce::Colours::transparentBlack);
    addAndMakeVisible(list);
    update_selection();
}

PresetBrowser::~PresetBrowser() { list.setModel(nullptr); }

// ---- the editor's operations ------------------------------------------------------------------

SavedBoard const* PresetBrowser::board_of_row(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) return nullptr;
    auto const index = rows[static_cast<std::size_t>(row)];
    return index < scan.boards.size() ? &scan.boards[index] : nullptr;
}

std::optional<std::size_t> PresetBrowser::single_row() const {
    if (list.getNumSelectedRows() != 1) return std::nullopt;
    int const row = list.getSelectedRow(0);
    if (board_of_row(row) == nullptr) return std::nullopt;
    return static_cast<std::size_t>(row);
}

std::optional<SavedBoard> PresetBrowser::selected() const {
    if (auto const row = single_row()) return *board_of_row(static_cast<int>(*row));
    return std::nullopt;
}

std::vector<juce::File> PresetBrowser::selected_files() const {
    std::vector<juce::File> files;
    auto const chosen = list.getSelectedRows();
    for (int i = 0; i < chosen.size(); ++i)
        if (auto const* b = board_of_row(chosen[i])) files.push_back(b->file);
    return files;
}

std::vector<SavedBoard> PresetBrowser::mobile_export_selection() const {
    std::vector<SavedBoard> boards;
    auto const chosen = list.getSelectedRows();
    for (int i = 0; i < chosen.size(); ++i) {
        auto const* b = board_of_row(chosen[i]);
        if (b == nullptr || b->archived) continue;
        SavedBoard copy;
        copy.file = b->file;
        copy.name = b->name;
        copy.sha256 = b->sha256;
        copy.favorite = b->favorite;
        copy.manageable = b->manageable;
        boards.push_back(std::move(copy));
    }
    return boards;
}

std::optional<int> PresetBrowser::program_number(SavedBoard const& board) const {
    if (board.archived || programs.empty()) return std::nullopt;
    auto const name = board.file.getFileName().toStdString();
    auto const at = std::find(programs.begin(), programs.end(), name);
    if (at == programs.end()) return std::nullopt;
    return static_cast<int>(at - programs.begin());
}

void PresetBrowser::set_results(PresetScan result) {
    auto const keep = files_to_keep();
    scan = std::move(result);
    rebuild_strips();
    refilter_keeping(keep);
}

void PresetBrowser::refilter() { refilter_keeping(files_to_keep()); }

std::vector<juce::File> PresetBrowser::files_to_keep() const {
    auto files = selected_files();
    return files.empty() ? hidden_selection : files;
}

void PresetBrowser::refilter_keeping(std::vector<juce::File> const& keep) {
    refiltering = true;
    list.deselectAllRows();
    rows = PresetLibrary::filter(scan, search.getText(), favorites_toggle.getToggleState(),
                                 archived_toggle.getToggleState(),
                                 sort.getSelectedId() == 2 ? PresetSort::recently_changed : PresetSort::name);
    list.updateContent();
    int first = -1;
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        auto const* b = board_of_row(r);
        if (b == nullptr || std::find(keep.begin(), keep.end(), b->file) == keep.end()) continue;
        list.selectRow(r, true, false);
        if (first < 0) first = r;
    }
    if (first >= 0) list.scrollToEnsureRowIsOnscreen(first);
    // A selection that the filter hid comes back when the filter lists it again.
    hidden_selection = first < 0 ? keep : std::vector<juce::File>();
    refiltering = false;
    update_selection();
}

void PresetBrowser::restore_favorites_only() {
    favorites_toggle.setToggleState(true, juce::dontSendNotification);
    filters_button.setToggleState(true, juce::dontSendNotification);
    filters_open = true;
    refilter();
}

void PresetBrowser::set_programs(std::vector<std::string> order) {
    if (order == programs) return;
    programs = std::move(order);
    list.repaint();
    repaint();
}

void PresetBrowser::set_busy(bool now_busy, bool import_stays_enabled) {
    busy = now_busy;
    refresh_button.setEnabled(!busy);
    save_copy_button.setEnabled(!busy);
    export_board_button.setEnabled(!busy);
    import_button.setEnabled(!busy || import_stays_enabled);
    update_selection();
}

void PresetBrowser::set_transfer_result(juce::String const& title_text, juce::String const& text) {
    guidance_shown = false;
    transfer_line.setText(title_text, juce::dontSendNotification);
    transfer_line.setTooltip(title_text);
    report = text;
    update_selection();
}

void PresetBrowser::set_transfer_guidance(juce::String const& text) {
    set_transfer_result(text, {});
    guidance_shown = true;
}

void PresetBrowser::clear_transfer_guidance() {
    if (!guidance_shown) return;
    transfer_line.setText({}, juce::dontSendNotification);
    transfer_line.setTooltip({});
    report.clear();
    guidance_shown = false;
    update_selection();
}

void PresetBrowser::set_library_actions_visible(bool shown) {
    actions_open = shown;
    actions_button.setToggleState(shown, juce::dontSendNotification);
    actions_button.setDescription(shown ? "Hide preset library actions" : "Show preset library actions");
    resized();
    if (!isShowing()) return;
    if (shown && import_button.isEnabled())
        import_button.grabKeyboardFocus();
    else if (!shown)
        actions_button.grabKeyboardFocus();
}

void PresetBrowser::update_selection() {
    auto const board = selected();
    bool const one = board.has_value();
    load_button.setEnabled(one && !busy && !board->archived);
    bool const manage = one && !busy && board->manageable;
    for (juce::Component* c : std::initializer_list<juce::Component*>{&favorite_button, &duplicate_button,
                                                                       &rename_button, &archive_button, &rename_field})
        c->setEnabled(manage);
    update_button.setEnabled(manage && !board->archived);
    favorite_button.setButtonText(one && board->favorite ? "Unfavorite" : "Favorite");
    archive_button.setButtonText(one && board->archived ? "Restore preset" : "Archive...");

    juce::String full = kNoSelection, shown = kNoSelection;
    if (one) {
        full = preview(*board, library, library_current, technical);
        shown = full.fromFirstOccurrenceOf("\n", false, false);
    }
    if (full != preview_box.getDescription()) {
        preview_box.setText(shown, false);
        preview_box.setDescription(full);
    }
    juce::File const file = one ? board->file : juce::File();
    if (file != preview_file) {
        preview_file = file;
        rename_field.clear();
    }

    bool const archived_view = archived_toggle.getToggleState();
    export_mobile_button.setEnabled(!archived_view && !busy);
    export_mobile_button.setTooltip(archived_view ? "Restore archived presets before exporting them."
                                                  : "Export the selected presets or the current Pedalboard. Use "
                                                    "Command-click to select multiple presets.");
    juce::String hint;
    if (!filters_open) {
        bool const favourites = favorites_toggle.getToggleState();
        hint = archived_view && favourites ? "Showing archived favorites."
               : archived_view             ? "Showing archived presets."
               : favourites                ? "Showing favorites only."
                                           : "";
        if (hint.isNotEmpty()) hint += page_utf8(" Change this under \xe2\x80\xa6 \xe2\x86\x92 Filters.");
    }
    int const count = list.getNumSelectedRows();
    juce::String const status = busy                 ? juce::String("Updating My Presets...")
                                : scan.note.isNotEmpty() ? scan.note
                                : count < 2            ? hint
                                                       : juce::String(count) + " presets selected";
    scan_status.setText(status, juce::dontSendNotification);
    scan_status.setTooltip(status);
    manage_button.setEnabled(!busy);
    technical_button.setEnabled(one);
    resized();
    repaint();
}

void PresetBrowser::load() {
    if (busy) return;
    auto const board = selected();
    if (!board || board->archived) return;
    if (on_load) on_load(board->file);
}

void PresetBrowser::action(PresetAction what) {
    if (busy || !on_action) return;
    auto const board = selected();
    if (!board || !board->manageable) return;
    if (what == PresetAction::update && board->archived) return;
    on_action(what, *board, rename_field.getText().trim());
}

// ---- preview and miniature boards ----------------------------------------------------------------

juce::String PresetBrowser::preview(SavedBoard const& board, LibraryScan const& lib, bool current, bool technical_view) {
    try {
        auto const preset = pedalboard::Preset::from_json(board.json);
        auto const readiness = BoardReadiness::inspect(preset, lib, current);
        juce::String text = board.name + "\n";
        if (technical_view) {
            if (board.archived)
                text << "Archived\n";
            else if (board.favorite)
                text << "Favorite\n";
            text << (current || readiness.unverified_files == 0 ? readiness.summary(ProcessingMode::Fixed)
                                                                 : page_utf8("Checking installed effects\xe2\x80\xa6"))
                 << "\n\n";
            text << "Workers: " << static_cast<int>(readiness.nodes) << " mono / " << static_cast<int>(readiness.nodes * 2)
                 << " stereo (capacity is shared).\n";
            text << "Automation identities: " << static_cast<int>(readiness.assigned_slots) << " / "
                 << static_cast<int>(pedalboard::Preset::slot_count) << ". Loading replaces the map.\n\n";
        } else {
            if (board.archived) text << "Archived\n";
            if (readiness.missing_files > 0)
                text << static_cast<int>(readiness.missing_files)
                     << (readiness.missing_files == 1 ? " effect is missing.\n" : " effects are missing.\n");
            if (readiness.unverified_files > 0)
                text << (current ? juce::String("Some effects could not be verified.\n")
                                 : page_utf8("Checking installed effects\xe2\x80\xa6\n"));
            if (readiness.nodes > 0 && (current || readiness.unverified_files < readiness.nodes))
                text << "Included effects\n";
        }
        auto const& slots = preset.automation_slots();
        int line = 0;
        for (auto const& node : preset.graph()->nodes()) {
            auto const* match = installed_match(lib, node);
            if (!technical_view && !current && match == nullptr) continue;
            juce::String label;
            if (match != nullptr) {
                label = match->name;
            } else if (auto const model = lib.missing_model_name(node); model.isNotEmpty()) {
                label = model + " (missing file)";
            } else if (auto const local = current ? lib.missing_local_effect_name(node) : juce::String();
                       local.isNotEmpty()) {
                label = local + " (missing file)";
            } else if (technical_view) {
                label = "Effect " + juce::String(node.effectSha256.substr(0, 12));
            } else {
                label = readiness.unverified_files > 0 ? "Unverified effect" : "Unavailable effect";
            }
            auto const slot = std::find(slots.begin(), slots.end(), node.id);
            int const slot_number = slot == slots.end() ? 0 : static_cast<int>(slot - slots.begin()) + 1;
            if (technical_view)
                text << ++line << ". " << label << " / slot " << slot_number;
            else
                text << label;
            if (node.bypass) text << " (bypassed)";
            text << "\n";
            if (technical_view) text << juce::String(node.effectSha256) << "\n";
        }
        if (technical_view && !board.manageable)
            text << "\nPreset management is unavailable. You can still load this preset.";
        return text;
    } catch (...) {
        return "Invalid preset preview. Refresh the library.";
    }
}

void PresetBrowser::rebuild_strips() {
    strips.assign(scan.boards.size(), {});
    static juce::Image const no_artwork;
    std::map<std::string, ParsedBoard> kept;
    for (std::size_t b = 0; b < scan.boards.size(); ++b) {
        auto const& board = scan.boards[b];
        std::shared_ptr<pedalboard::Preset const> preset;
        if (auto const known = parsed.find(board.sha256); known != parsed.end() && known->second.json == board.json) {
            preset = known->second.preset;
        } else {
            try {
                preset = std::make_shared<pedalboard::Preset const>(pedalboard::Preset::from_json(board.json));
            } catch (...) {
            }
        }
        kept[board.sha256] = {board.json, preset};
        if (preset == nullptr) continue;
        try {
            for (auto const& node : preset->graph()->nodes()) {
                DesktopTheme::MiniPedal pedal;
                pedal.colour = juce::Colour(kPageAccent);
                pedal.bypassed = node.bypass;
                if (auto const* match = installed_match(library, node)) {
                    pedal.name = match->name;
                    if (auto const category = category_of(*match); category.isNotEmpty())
                        pedal.colour = DesktopTheme::category_colour(category);
                    auto const art = artwork.find(library_identity(*match));
                    pedal.image = art == artwork.end() ? no_artwork : art->second;
                }
                strips[b].push_back(std::move(pedal));
            }
        } catch (...) {
            // A board that fails midway keeps the strip built so far.
        }
    }
    parsed = std::move(kept);
}

int PresetBrowser::reserved_detail_height() const {
    int const h = detail_bounds.getHeight();
    if (h - 28 <= 250) return 0;
    int const board = std::min(190, static_cast<int>(0.36f * static_cast<float>(h - 28)));
    return std::min(244, board + 54);
}

void PresetBrowser::paint_detail(juce::Graphics& g) {
    auto const row = single_row();
    if (!row || detail_bounds.isEmpty()) return;
    auto const index = rows[*row];
    auto const& board = scan.boards[index];
    auto const card = detail_bounds.toFloat();
    DesktopTheme::draw_card(g, card, true, 18.0f);
    float const h = card.getHeight();
    if (h - 28.0f <= 250.0f) return;
    float const x = card.getX(), y = card.getY(), w = card.getWidth();
    float const board_h = std::min(190.0f, 0.36f * (h - 28.0f));
    if (index < strips.size())
        DesktopTheme::draw_mini_board(g, {x + 16.0f, y + 14.0f, std::max(0.0f, w - 32.0f), board_h}, strips[index], true);
    juce::Rectangle<float> name_row(x + 16.0f, y + board_h + 26.0f, std::max(0.0f, w - 32.0f), 30.0f);
    if (board.favorite) {
        auto const star = name_row.removeFromRight(std::min(24.0f, name_row.getWidth()));
        g.setColour(juce::Colour(kPageStar));
        DesktopTheme::draw_glyph(g, "star", star.withSizeKeepingCentre(18.0f, 18.0f), 1.8f);
    }
    g.setColour(juce::Colour(kPageText));
    g.setFont(DesktopTheme::font(21, true));
    g.drawFittedText(board.name, name_row.toNearestInt(), juce::Justification::centredLeft, 1, 0.8f);
}

// ---- painting and layout -------------------------------------------------------------------------

void PresetBrowser::paint(juce::Graphics& g) {
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191a));
    paint_detail(g);
    if (!rows.empty() || busy) return;
    if (scan.boards.empty()) {
        DesktopTheme::draw_empty(g, list.getBounds(), "No presets yet",
                                 "Save copy keeps this Pedalboard here, ready to load in any project.");
    } else {
        DesktopTheme::draw_empty(g, list.getBounds(), "Nothing matches",
                                 search.getText().trim().isNotEmpty() ? "Try a different search." : "");
    }
}

void PresetBrowser::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool is_selected) {
    auto const* board = board_of_row(row);
    if (board == nullptr) return;
    auto const index = rows[static_cast<std::size_t>(row)];
    DesktopTheme::draw_row(g, juce::Rectangle<float>(2.0f, 4.0f, std::max(0, width - 4) * 1.0f,
                                                     std::max(0, height - 8) * 1.0f),
                           is_selected, 16.0f);
    int const wp = std::max(width - 24, 0), hp = std::max(height - 26, 0);
    int const mini_w = std::min(wp, std::clamp(static_cast<int>(0.44f * static_cast<float>(wp)), 120, 330));
    static std::vector<DesktopTheme::MiniPedal> const none;
    auto const& strip = index < strips.size() ? strips[index] : none;
    DesktopTheme::draw_mini_board(g, juce::Rectangle<int>(12, 13, mini_w, hp).toFloat(), strip, true);

    int const left = 12 + mini_w + std::min(16, std::max(0, width - 18 - (12 + mini_w)));
    juce::Rectangle<int> column(left, 0, std::max(0, width - 18 - left), height);
    int const middle = hp / 2 + 13;
    if (auto const number = program_number(*board)) {
        auto const slot = take_right(column, 58);
        DesktopTheme::draw_chip(g, "PC " + juce::String(*number),
                                {static_cast<float>(slot.getCentreX()), static_cast<float>(middle)},
                                juce::Colour(0xff17b8a6), 11.5f);
    }
    if (board->archived || board->favorite) {
        auto const slot = take_right(column, 74);
        if (board->archived) {
            DesktopTheme::draw_chip(g, "Archived", {static_cast<float>(slot.getCentreX()), static_cast<float>(middle)},
                                    juce::Colour(kPageDim).brighter(0.4f), 11.5f);
        } else {
            auto const star = slot.withLeft(std::max(slot.getX(), slot.getRight() - 26));
            g.setColour(juce::Colour(kPageStar));
            DesktopTheme::draw_glyph(
                g, "star",
                juce::Rectangle<float>(17.0f, 17.0f).withCentre({static_cast<float>(star.getCentreX()), 1.0f * middle}),
                1.8f);
        }
    }
    juce::StringArray names;
    for (auto const& p : strip)
        if (p.name.isNotEmpty()) names.add(p.name);
    juce::String const pedals_line = names.isEmpty() ? (board->pedal_count == 0 ? "Nothing on it yet" : "")
                                                     : names.joinIntoString(page_utf8("  \xe2\x86\x92  "));
    juce::String meta = juce::String(board->pedal_count) + (board->pedal_count == 1 ? " pedal" : " pedals");
    auto const date = modified_date_label(board->modified.toMilliseconds(), juce::Time::currentTimeMillis());
    if (date.isNotEmpty()) meta << page_utf8("  \xc2\xb7  ") << date;
    int top = middle - 32;
    g.setColour(juce::Colour(kPageText));
    g.setFont(DesktopTheme::font(18, true));
    g.drawFittedText(board->name, column.withY(top).withHeight(26), juce::Justification::centredLeft, 1, 0.8f);
    g.setColour(juce::Colour(kPageMuted));
    g.setFont(DesktopTheme::font(13, false));
    g.drawText(pedals_line, column.withY(top + 26).withHeight(20), juce::Justification::centredLeft, true);
    g.setColour(juce::Colour(kPageDim));
    g.setFont(DesktopTheme::font(12, false));
    g.drawText(meta, column.withY(top + 46).withHeight(18), juce::Justification::centredLeft, true);
}

void PresetBrowser::selectedRowsChanged(int) {
    if (refiltering) return;
    hidden_selection.clear();
    update_selection();
}

void PresetBrowser::listBoxItemDoubleClicked(int, juce::MouseEvent const&) { load(); }
void PresetBrowser::returnKeyPressed(int) { load(); }

juce::String PresetBrowser::getNameForRow(int row) {
    auto const* board = board_of_row(row);
    if (board == nullptr) return {};
    juce::String name = board->name;
    if (auto const number = program_number(*board)) name << ", Program Change " << *number;
    return name;
}

void PresetBrowser::resized() {
    // The detail card is the page's own painting: when a relayout moves it (the manage rows
    // opening, a status line appearing), the page repaints, else the old card stays on screen
    // under the moved preview.
    struct RepaintOnMove {
        PresetBrowser& page;
        juce::Rectangle<int> before;
        ~RepaintOnMove() {
            if (page.detail_bounds != before) page.repaint();
        }
    } const repaint_on_move{*this, detail_bounds};
    auto area = getLocalBounds().reduced(17, 8);
    int const w = area.getWidth();
    bool const one = single_row().has_value();

    auto title_row = take_top(area, 44);
    auto square = take_right(title_row, 44);
    actions_button.setBounds(square.withSizeKeepingCentre(std::min(34, square.getWidth()), std::min(32, square.getHeight())));
    title.setBounds(title_row);

    for (juce::Component* c : std::initializer_list<juce::Component*>{&import_button, &export_mobile_button,
                                                                       &export_board_button, &refresh_button,
                                                                       &filters_button})
        c->setVisible(actions_open);
    if (actions_open) {
        auto row = take_top(area, 40);
        take_left(row, 2);
        place(import_button, take_left(row, std::min(126, w * 126 / 657)), 2, 2);
        place(export_mobile_button, take_left(row, std::min(160, w * 160 / 657)), 2, 2);
        place(export_board_button, take_left(row, std::min(w / 3, 219)), 2, 2);
        place(refresh_button, take_left(row, std::min(76, w * 76 / 657)), 2, 2);
        place(filters_button, take_left(row, std::min(76, w * 76 / 657)), 2, 2);
    }
    {
        auto row = take_top(area, 39);
        place(local_tab, take_left(row, std::min(116, w)), 2, 3);
        place(cloud_tab, take_left(row, 80), 2, 3);
        place(search, take_right(row, 300), 2, 3);
    }
    favorites_toggle.setVisible(filters_open);
    archived_toggle.setVisible(filters_open);
    sort.setVisible(filters_open);
    if (filters_open) {
        auto row = take_top(area, 36);
        place(sort, take_right(row, 156), 2, 3);
        archived_toggle.setBounds(take_right(row, 95));
        favorites_toggle.setBounds(take_right(row, 123));
    }

    {
        auto row = take_bottom(area, 42);
        place(manage_button, take_left(row, 100).withTrimmedLeft(0), 3, 3);
        bool const tech = manage_open && one;
        technical_button.setVisible(tech);
        if (tech) place(technical_button, take_left(row, 137), 3, 3);
        place(load_button, take_right(row, 116), 3, 3);
        place(save_copy_button, take_right(row, 110), 3, 3);
    }
    bool const transfer = transfer_line.getText().isNotEmpty();
    transfer_line.setVisible(transfer);
    report_button.setVisible(transfer && report.isNotEmpty());
    if (transfer) {
        auto row = take_bottom(area, 32);
        if (report.isNotEmpty()) place(report_button, take_right(row, 146), 3, 3);
        transfer_line.setBounds(row);
    }
    bool const status = scan_status.getText().isNotEmpty();
    scan_status.setVisible(status);
    if (status) scan_status.setBounds(take_bottom(area, 26));
    bool const manage = manage_open && one;
    for (juce::Component* c : std::initializer_list<juce::Component*>{&rename_field, &rename_button, &archive_button,
                                                                       &update_button, &duplicate_button,
                                                                       &favorite_button})
        c->setVisible(manage);
    if (manage) {
        auto lower = take_bottom(area, 38);
        auto upper = take_bottom(area, 38);
        place(rename_button, take_right(upper, 100), 3, 3);
        take_left(upper, 3);
        place(rename_field, upper, 0, 3);
        place(archive_button, take_right(lower, 105), 3, 3);
        place(update_button, take_right(lower, 155), 3, 3);
        place(duplicate_button, take_right(lower, 90), 3, 3);
        place(favorite_button, take_right(lower, 90), 3, 3);
    }

    take_top(area, 8);
    area.setHeight(std::max(0, area.getHeight() - 16));
    if (one) {
        int const detail = std::min(w, std::max(280, w * 42 / 100));
        auto column = take_right(area, detail);
        list.setBounds(area);
        detail_bounds = column.reduced(std::min(6, column.getWidth() / 2), 0);
        int const reserved = reserved_detail_height();
        auto box = detail_bounds.reduced(std::min(16, detail_bounds.getWidth() / 2), 0);
        box = box.withTrimmedTop(std::min(box.getHeight(), 14 + reserved));
        box = box.withTrimmedBottom(std::min(box.getHeight(), 14));
        preview_box.setBounds(box);
        preview_box.setVisible(true);
    } else {
        list.setBounds(area);
        detail_bounds = {};
        preview_box.setVisible(false);
    }
}

}  // namespace orvex::plugin
