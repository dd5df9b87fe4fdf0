#pragma once
// The "My Presets" page: the saved boards of the preset library with search, favourites
// and archived filters, two sort orders, a miniature board per row, a preview of the
// selected board and the buttons of the preset actions, imports and exports. The page
// owns no files and runs no jobs: every button hands its work to the editor through a
// callback, and the editor feeds the page with scans, library data and busy state.
// Message thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/library/local_effect_library.hpp"
#include "app/library/preset_library.hpp"
#include "app/model/preset.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

// The saved-board actions the page hands to the editor.
enum class PresetAction : int { favorite = 0, duplicate = 1, rename = 2, update = 3, archive = 4 };

// "Edited today", "Edited 3 days ago", "File date Mar  4, 2026"…; empty for a time of 0.
// Both times are milliseconds since the epoch.
juce::String modified_date_label(std::int64_t modified_ms, std::int64_t now_ms);

class PresetBrowser : public juce::Component, public juce::ListBoxModel {
public:
    PresetBrowser();
    ~PresetBrowser() override;

    // ---- fed by the editor ------------------------------------------------------------
    PresetScan scan;
    std::vector<std::size_t> rows;
    std::vector<std::vector<DesktopTheme::MiniPedal>> strips;
    std::vector<std::string> programs;
    LibraryScan library;
    bool library_current = false;
    std::map<std::string, juce::Image> artwork;

    bool busy = false, manage_open = false, technical = false, filters_open = false, actions_open = false,
         refiltering = false, guidance_shown = false;
    juce::String report;
    juce::File preview_file;
    juce::Rectangle<int> detail_bounds;
    // Parsed boards by the SHA-256 of their text (null when the text does not parse), kept
    // for the boards of the last scan only: a library refresh redraws the strips without
    // parsing every board again.
    struct ParsedBoard {
        std::string json;
        std::shared_ptr<pedalboard::Preset const> preset;
    };
    std::map<std::string, ParsedBoard> parsed;

    // ---- callbacks (a missing one makes its button do nothing) ---------------------------
    std::function<void()> on_back;  // Escape in the search field
    std::function<void()> on_refresh, on_save_copy, on_import, on_export_board, on_export_mobile, on_cloud;
    std::function<void(juce::File const&)> on_load;
    std::function<void(bool)> on_favorites_only;
    std::function<void(juce::String const&, juce::String const&)> on_import_report;
    std::function<void(PresetAction, SavedBoard const&, juce::String const&)> on_action;

    // ---- operations ---------------------------------------------------------------------
    void set_results(PresetScan result);
    void refilter();
    void restore_favorites_only();
    void set_programs(std::vector<std::string> order);
    void set_busy(bool now_busy, bool import_stays_enabled);
    void set_transfer_result(juce::String const& title, juce::String const& text);
    void set_transfer_guidance(juce::String const& text);
    void clear_transfer_guidance();
    void set_library_actions_visible(bool shown);
    std::optional<SavedBoard> selected() const;
    std::vector<juce::File> selected_files() const;
    std::vector<SavedBoard> mobile_export_selection() const;
    std::optional<int> program_number(SavedBoard const& board) const;
    void update_selection();
    void load();
    void action(PresetAction what);

    // The preview text of a board (its first line is the board's name).
    static juce::String preview(SavedBoard const& board, LibraryScan const& library, bool current, bool technical);
    void rebuild_strips();
    void paint_detail(juce::Graphics& g);

    // Compatibility readers of the editor's older callers.
    PresetScan const& current_scan() const noexcept { return scan; }
    std::vector<std::string> const& program_order() const noexcept { return programs; }
    bool is_busy() const noexcept { return busy; }

    // ---- juce -----------------------------------------------------------------------------
    void paint(juce::Graphics& g) override;
    void resized() override;
    int getNumRows() override { return static_cast<int>(rows.size()); }
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
    void selectedRowsChanged(int last) override;
    void listBoxItemDoubleClicked(int row, juce::MouseEvent const&) override;
    void returnKeyPressed(int last) override;
    juce::String getNameForRow(int row) override;

    // ---- children -----------------------------------------------------------------------
    juce::Label title, scan_status, transfer_line;
    juce::TextEditor search, preview_box, rename_field;
    juce::ComboBox sort;
    juce::ToggleButton favorites_toggle{"Favorites only"}, archived_toggle{"Archived"};
    juce::TextButton favorite_button{"Favorite"}, duplicate_button{"Duplicate"}, rename_button{"Rename"},
        update_button{"Update from board..."}, archive_button{"Archive..."}, refresh_button{"Refresh"},
        save_copy_button{"Save copy"}, import_button, export_board_button, export_mobile_button,
        load_button{"Load preset"}, filters_button{"Filters"}, report_button{"View import report"},
        local_tab{"My Presets"}, cloud_tab{"Cloud"}, manage_button{"Manage"}, technical_button{"Technical details"},
        actions_button;
    juce::ListBox list;

    // The board of a listed row, or null for an index out of range.
    SavedBoard const* board_of_row(int row) const;

private:
    void refilter_keeping(std::vector<juce::File> const& keep);
    std::vector<juce::File> files_to_keep() const;
    std::vector<juce::File> hidden_selection;
    // The only selected row, when exactly one valid row is selected.
    std::optional<std::size_t> single_row() const;
    int reserved_detail_height() const;
};

}  // namespace orvex::plugin
