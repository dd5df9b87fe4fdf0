#pragma once
// The one user interface of the system, shared by the standalone application and the
// plug-in builds: every page, the header and footer controls, the audio drawer, the modal
// overlay slot and the raw-controls page. Panels never call each other; each reports its
// requests through callbacks that the constructor fills. Message thread only.

#include <array>
#include <chrono>
#include <map>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "app/account/account_panels.hpp"
#include "app/backend/account.hpp"
#include "app/backend/request.hpp"
#include "app/companion/companion_link.hpp"
#include "app/editor/aux_pages.hpp"
#include "app/editor/board/board_readiness.hpp"
#include "app/editor/board/veltrix_compatibility.hpp"
#include "app/editor/editor_pages.hpp"
#include "app/editor/editor_status.hpp"
#include "app/editor/editor_widgets.hpp"
#include "app/editor/pickers.hpp"
#include "app/fx_builder/fx_builder_panel.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/library/owned_model_panel.hpp"
#include "app/preset_builder/preset_builder_panel.hpp"
#include "app/shell/desktop_theme.hpp"
#include "app/shell/update_module.hpp"
#include "app/tone3000/tone3000_panel.hpp"
#include "client/location.hpp"

namespace orvex::plugin {

class Processor;

class Editor : public juce::AudioProcessorEditor,
               public juce::FileDragAndDropTarget,
               public juce::DragAndDropContainer,
               public juce::Timer {
public:
    // Where a chosen proposal is checked: the installed engine runtime, the per-user
    // service's socket and token, and the clock of the review's validity window.
    struct PresetProbeEnvironment {
        std::filesystem::path engine_root;
        service::Location location;
        std::function<std::chrono::steady_clock::time_point()> clock;
    };
    using MessageBoxPresenter = std::function<void(juce::MessageBoxOptions, std::function<void(int)>)>;
    using CompanionOpener = std::function<void(CompanionCommerce, std::function<void(CompanionOpenResult)>)>;
    using Fetch = std::function<std::vector<std::uint8_t>(backend::Request const&)>;
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    Editor(Processor& processor, LocalEffectLibrary library, MessageBoxPresenter present_message_box,
           std::shared_ptr<backend::CustomerAccount> account, CompanionOpener open_companion_app, Fetch announcements_fetch,
           Fetch catalog_fetch, std::optional<PresetProbeEnvironment> probe_environment);
    ~Editor() override;
    Editor(Editor const&) = delete;
    Editor& operator=(Editor const&) = delete;

    // ---- juce overrides -----------------------------------------------------------------
    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    bool keyPressed(juce::KeyPress const& key) override;
    void resized() override;
    bool isInterestedInFileDrag(juce::StringArray const& files) override;
    void filesDropped(juce::StringArray const& files, int x, int y) override;
    void timerCallback() override;

    // ---- navigation ---------------------------------------------------------------------
    void show_page(int page, bool run_hooks = true);
    void page_opened(int page);
    int page() const noexcept { return current_page; }
    int back_page(int page) const noexcept { return page >= 0 && page < EditorPage::count ? back_pages[static_cast<std::size_t>(page)] : -1; }
    int companion_return_page() const noexcept { return companion_back_page; }
    bool standalone() const noexcept;

    // ---- overlays, drawer and board actions ---------------------------------------------
    void present_overlay(std::unique_ptr<juce::Component> content, std::function<void()> on_dismiss);
    void dismiss_overlay(std::function<void()> continuation);
    EditorOverlay* current_overlay() const noexcept { return overlay.get(); }
    void set_audio_drawer_open(bool open, juce::Component* anchor);
    EditorAudioDrawer& drawer() noexcept { return *audio_drawer; }
    // Where keyboard focus goes back when the open drawer closes: the control that opened it.
    juce::Component* drawer_focus_return() const noexcept { return drawer_anchor.getComponent(); }
    // `no_input`: the device runs with no input channel chosen; `silent_input`: an input
    // channel is chosen but the device delivers none (nothing is connected to it).
    void set_standalone_audio_status(int state, bool playing, bool no_input = false, bool silent_input = false);
    void set_device_audio_off(bool off);
    void set_device_audio_actions(std::function<void()> start_stop, std::function<void()> device_settings);
    void update_announcement_banner();
    void open_board_actions();
    void present(juce::MessageBoxOptions options, std::function<void(int)> reply) {
        present_message_box(std::move(options), std::move(reply));
    }

    // ---- operations the panels reach ------------------------------------------------------
    void open_category(juce::String const& category, int page, juce::String const& search);
    void open_builder(std::optional<backend::PresetFxHandoffOffer> offer);
    void open_tone3000(int return_page);
    void discover_model();
    void open_companion_commerce(CompanionCommerce destination);
    // The picker's "Sign in": the account page here, the account panel in a DAW.
    void sign_in_from_picker();
    // Inside a DAW: the account panel that installs an owned catalog effect and adds it.
    void show_hosted_checkout(catalog::Effect const& effect);
    // Inside a DAW: the hand-off page's "My builds".
    void show_hosted_my_builds();
    void open_preset_builder();
    void set_builder_plan_busy(bool busy);
    void cancel_builder_plan();
    // Proposals of the Preset Builder page: qualified on the engine, then applied or saved
    // (app/preset_builder/editor_proposals.cpp).
    void request_builder_plan(backend::PresetBuilderSelection selection, bool save_copy, bool review_dependencies);
    static juce::ThreadPool& builder_plan_jobs();  // the one thread of the proposals' checks and downloads
    void cancel_local_model_replacement();
    // The one background thread that checks a chosen model file before it replaces a slot.
    static juce::ThreadPool& model_file_checks();
    void center_selected_pedal();
    void refresh_library();
    void refresh_favorites(std::optional<std::pair<std::string, bool>> change = std::nullopt);
    void refresh_board();
    void refresh_catalog();
    void refresh_catalog_thumbnails();
    void update_categories();
    void associate_catalog(catalog::Effect const& record, LibraryEffect const& local);
    void fetch_missing_board_artwork();
    void rehydrate_board_model_artwork();
    void refresh_picker_owned(bool force, unsigned attempt);
    // Whether the account is signed in, without waiting for it: while a sign-in, refresh or
    // sign-out holds it, the account page's last view answers.
    bool account_signed_in_now();
    void invalidate_picker_owned();
    void invalidate_board_model_artwork();
    void refresh_shared_presets_if_changed();
    // Arms the shared-presets watch for `milliseconds` from now.
    void watch_shared_presets(double milliseconds);
    int owned_refreshes_started() const noexcept { return owned_refreshes; }
    bool owned_refresh_running() const noexcept { return owned_refreshing; }
    bool catalog_refresh_running() const noexcept { return catalog_refreshing; }
    void choose_local_model();
    void open_tuner();
    void follow_midi();
    // The same at `now` (high-resolution ms), the clock of the MIDI light.
    void follow_midi(double now);
    void check_for_updates();
    void remember_window_size();
    bool uses_hosted_window_size() const noexcept;
    // The hand-off page's open button, and the result of its request (message thread).
    void open_companion();
    void complete_companion(std::uint64_t id, CompanionDestination destination, CompanionOpenResult result);
    bool companion_request_pending() const noexcept { return companion_pending; }
    double companion_request_deadline() const noexcept { return companion_deadline; }
    // The timer's check of a pending request's deadline, at `now` (high-resolution ms).
    void follow_companion_deadline(double now);


    // ---- My Presets, preset loads, file import and file dialogs --------------------------
    // (editor_presets.cpp, editor_files.cpp)
    // The processor's preset text and board revision at one moment.
    struct PresetLoadGuard {
        explicit PresetLoadGuard(Processor const& processor);
        bool matches(Processor const& processor) const;
        std::string json;
        std::uint64_t revision = 0;
    };
    enum class FilePurpose : int {
        open_preset = 0,
        open_preset_for_plugin = 1,
        export_board = 2,
        export_mobile_presets = 3,
        import_effect_or_model = 4,
        import_control_labels = 5,
        reimport_impulse_response = 6,
        reimport_nam_model = 7,
        import_model_for_plugin = 8,
    };
    enum class ModelFileUse : int { import = 0, restore = 1, repair_for_plugin = 2 };
    // The board and insertion point current when the user asked for an import.
    struct ImportTarget {
        std::uint64_t revision = 0;
        std::string insertion_node;
    };
    struct MobileExportSource {
        std::vector<SavedBoard> boards;
        std::string board_json;
    };
    // The title, filter and suggested name of a dialog, and whether it saves.
    struct FileDialogPlan {
        juce::String title, filter, suggested;
        bool save = false;
    };
    static FileDialogPlan file_dialog(FilePurpose purpose);
    // When set, the standalone application's file choices go here instead of a native dialog.
    std::function<void(FileDialogPlan const&, FilePurpose)> native_file_dialog;
    // The three single-thread pools of My Presets: loads, refreshes and actions.
    static juce::ThreadPool& preset_load_jobs();
    static juce::ThreadPool& preset_jobs();
    static juce::ThreadPool& preset_action_jobs();
    static juce::ThreadPool& effect_import_jobs();
    void request_preset_load(juce::File const& file);
    void finish_preset_load(std::string json, PresetLoadGuard const& guard, std::uint64_t generation, juce::File file,
                            std::function<std::string()> reread);
    void set_preset_source_reading(bool value);
    void cancel_preset_source_read();
    // The entry of board JSON that another page delivers (empty when refused).
    std::function<void(std::string)> begin_board_json_load();
    void refresh_presets(bool save_copy_first);
    void step_preset(int step);
    void preset_action(PresetAction action, SavedBoard const& board, juce::String text);
    void run_preset_action(PresetAction action, SavedBoard board, juce::String text, std::string current_json);
    void open_file(juce::File const& file, ImportTarget target, ModelFileUse use);
    void choose_file(FilePurpose purpose);
    void choose_file(int purpose) { choose_file(static_cast<FilePurpose>(purpose)); }
    void accept_file(juce::File const& file, FilePurpose purpose, ImportTarget target,
                     std::shared_ptr<MobileExportSource const> source);
    void import_presets_to_library(juce::File const& file);
    bool preset_busy_now() const noexcept { return preset_busy; }
    bool preset_reading_now() const noexcept { return preset_reading; }
    std::uint64_t preset_generation() const noexcept { return preset_load_generation; }
    std::string const& loaded_json() const noexcept { return loaded_preset_json; }
    bool effect_import_busy() const noexcept { return effect_import_running; }
    juce::FileChooser* native_chooser() const noexcept { return file_chooser.get(); }
    void set_insertion_node(std::string node) { insertion_node = std::move(node); }
    int pending_step() const noexcept { return pending_preset_step; }
    // ---- end of My Presets, preset loads and files ----------------------------------------

    // ---- preset imports into My Presets and exports (editor_transfers.cpp) ---------------
    // The one-thread pools of the preset import and of the exports.
    static juce::ThreadPool& preset_import_jobs();
    static juce::ThreadPool& preset_export_jobs();
    // The export branch of accept_file: a Mac Pedalboard (purpose 2) or mobile presets (3).
    void export_presets(juce::File const& file, FilePurpose purpose, std::shared_ptr<MobileExportSource const> source);
    struct PresetImportResult;
    struct PresetExportResult;
    std::uint64_t transfer_generation_now() const noexcept { return transfer_generation; }
    // Fault injection for tests: runs on the import's thread after each board it saved,
    // with the number saved so far.
    std::function<void(std::size_t)> preset_import_saved_for_testing;
    // Stops the running preset import before its next board (an account change does this).
    void cancel_preset_import() { preset_import_cancel->store(true); }

    // ---- finishing a file choice in the standalone application ---------------------------
    // The model or impulse-response files of the current board to bring back, and how far
    // the request has come: 0 opening the application, 1 opened (the user chooses the
    // file there), 2 checking.
    struct CompanionModelRepair {
        std::uint64_t revision = 0;
        std::vector<orvex::appliance::AssetReference> assets;
        int state = 0;
    };
    // Asks the standalone application to import a preset file with its file picker.
    void choose_preset_in_companion();
    // Asks it to import the missing model (`model` true: "nam"/"namb") or impulse response
    // of the board at `revision`.
    void choose_model_in_companion(std::uint64_t revision, bool model);
    // The stage notice's "Check repair": whether the files of the pending repair are back.
    void check_companion_model_repair();
    std::shared_ptr<CompanionModelRepair> const& companion_model_repair() const noexcept { return companion_repair; }
    bool companion_preset_import_pending() const noexcept { return companion_preset_opening; }
    // The one-thread pool of the repair checks (refuses a check while it holds 8 jobs).
    static juce::ThreadPool& companion_repair_checks();
    void save_window_size();
    // A resize waits to be saved (the timer saves it once the size has rested 900 ms).
    bool window_size_save_pending() const noexcept { return window_size_dirty_since > 0.0; }
    void follow_project_recall(bool same_board_only);
    bool command(std::function<bool()> edit);
    std::string add_effect(LibraryEffect const& effect);
    std::vector<MidiBoardPedal> midi_board() const;

    // ---- board commands (editor_board.cpp) -------------------------------------------------
    bool add_effect_and_show_board(LibraryEffect const& effect, bool refresh_library_first);
    void duplicate_pedal(std::string const& node_id);
    void open_node(std::string node_id);
    // Runs a pedal card's action one message-loop turn later, only while the board still
    // has `revision` and the chain is visible.
    void queue_node_edit(std::uint64_t revision, std::string node_id, int action, std::string target_id);
    void reveal_new_pedal(std::string const& node_id);
    void bind_selected();
    void scan_for_missing_model_faces(std::uint64_t revision);
    void verify_local_model_replacement(pedalboard::Node node, LibraryEffect entry, std::uint64_t revision,
                                        std::uint64_t generation);
    void refresh_veltrix_compatibility(pedalboard::Snapshot const& board);
    void fetch_veltrix_weights(pedalboard::Snapshot const& board);
    void show_veltrix_compatibility();
    PedalboardModel& board_editing() noexcept { return board_model; }
    std::string const& selected_pedal() const noexcept { return selected_node; }
    std::string const& pending_insert_before() const noexcept { return insertion_node; }
    juce::Button* insert_point(std::size_t index) const noexcept {
        return index < insert_points.size() ? insert_points[index].get() : nullptr;
    }
    VeltrixCompatibility const& veltrix() const noexcept { return veltrix_fit; }
    juce::String veltrix_badge_text() const { return compatibility_badge.getButtonText(); }
    juce::String readiness_json() const { return readiness_panel.redacted_report; }
    std::uint64_t replacement_generation() const noexcept { return model_replacement_generation; }
    void set_library_effects(std::vector<LibraryEffect> effects, bool finished);
    // The prepared face of a library entry (by library identity) that its pedal cards draw.
    void set_board_artwork(std::string identity, std::shared_ptr<backend::PreparedArtwork const> artwork);
    // Which edge fades of the chain are drawn: only while the chain overflows its viewport.
    struct ChainFades {
        bool left = false;
        bool right = false;
    };
    ChainFades chain_fades() const;
    juce::Viewport& chain_view() noexcept { return chain_viewport; }
    float footer_title_width() const;
    float footer_title_left() const;
    float footer_title_right() const;

    // The standalone application's content assigns the update check.
    std::function<void(std::function<void(NativeUpdateResult)>)> check_for_update;

    // ---- state read by the application and by tests -------------------------------------
    juce::Rectangle<int> logo_area() const noexcept { return logo_rect; }
    juce::Rectangle<int> tab_strip_area() const noexcept { return tab_strip_rect; }
    juce::Rectangle<int> board_area() const noexcept { return board_rect; }
    juce::Rectangle<int> detail_area() const noexcept { return detail_rect; }
    juce::Rectangle<int> footer_area() const noexcept { return footer_rect; }
    float current_page_scale() const noexcept { return page_scale; }
    juce::String notice() const { return notice_label.getText(); }
    AccountPanel& account_page() noexcept { return account_panel; }
    WhatsNewPanel& whats_new() noexcept { return whats_new_panel; }
    CompanionPanel& companion_page() noexcept { return companion_panel; }
    CatalogBrowser& catalog() noexcept { return catalog_browser; }
    EffectBrowser& local_effects() noexcept { return effect_browser; }
    CategoryPicker& category_page() noexcept { return category_picker; }
    PedalDetailPanel& pedal_page() noexcept { return pedal_detail; }
    WelcomePanel& welcome() noexcept { return welcome_panel; }
    NoticesPanel& notices() noexcept { return notices_panel; }
    ReadinessPanel& readiness() noexcept { return readiness_panel; }
    WhatsNewBanner& whats_new_banner_panel() noexcept { return whats_new_banner; }
    PickerFeedState const& picker_feeds() const noexcept { return feeds; }
    bool favorites_updating() const noexcept { return favorites_busy; }
    PresetBrowser& presets() noexcept { return preset_browser; }
    Tone3000Panel& tone3000() noexcept { return tone3000_panel; }
    FxBuilderPanel& fx_builder() noexcept { return fx_builder_panel; }
    PresetBuilderPanel& preset_builder() noexcept { return preset_builder_panel; }
    OwnedModelPanel& models() noexcept { return owned_model_panel; }
    CloudPresetPanel& cloud_presets() noexcept { return cloud_preset_panel; }
    int fx_builder_return_page() const noexcept { return fx_builder_back_page; }
    int preset_builder_return_page() const noexcept { return preset_builder_back_page; }
    int tone3000_return_page() const noexcept { return tone3000_back_page; }
    std::vector<std::unique_ptr<PedalCard>> const& cards() const noexcept { return pedal_cards; }
    // The master strip's level refresh: the footer's level buttons and the insert-point glow.
    void feed_levels(LevelMeterSnapshot const& snapshot, bool inactive, double elapsed);
    float chain_energy() const noexcept { return insert_pulse; }
    float chain_phase() const noexcept { return insert_pulse_phase; }
    std::uint64_t insert_point_repaints = 0;  // glows repainted by the level refresh
    // The Add effect button's handler, also run by the insert points and the welcome guide.
    void add_effect_clicked();
    std::optional<std::uint64_t> discovery_baseline() const noexcept { return discovery_revision; }
    int account_return_page() const noexcept { return sign_in_return_page; }
    // Inside a DAW, "Check for Updates" asks the installed application through this.
    std::function<void(std::function<void(CompanionOpenResult)>)> open_companion_for_update =
        open_installed_companion_for_update;
    bool tuner_shown() const noexcept { return tuner != nullptr; }
    bool tuner_muted() const noexcept { return tuner_mute; }
    juce::File const& current_preset() const noexcept { return loaded_preset_file; }
    MidiPanel& midi_page() noexcept { return midi_panel; }
    bool midi_light() const noexcept { return midi_button.getToggleState(); }
    juce::Label& status_line() noexcept { return notice_label; }
    int tuner_openings = 0;
    int file_requests = 0;
    int last_file_purpose = -1;
    int presets_rescans = 0;
    int library_refreshes = 0;  // rescans of the local library asked for
    int owned_refreshes = 0;
    int timer_polls = 0;
    // Work of the polling timer, read by its benchmark and tests: boards parsed, footer repaints.
    std::uint64_t board_parses = 0;
    std::uint64_t footer_repaints = 0;
    juce::String stage_notice_text() const { return stage_notice->text(); }
    juce::Button& stage_notice_button() noexcept { return *stage_notice; }
    // The stage notice's click action for a notice, and the board's one model pedal whose
    // model another installed model of its renderer could replace (none otherwise).
    std::function<void()> notice_action(NoticeAction action, std::string model_node);
    std::optional<std::string> model_replacement_candidate(std::vector<pedalboard::Node> const& nodes) const;
    // The raw-controls page's controls and whether each is attached to the selected pedal
    // (switch 5 is the stomp).
    juce::Slider& raw_knob(std::size_t k) noexcept { return raw_knobs[k]; }
    juce::Label& raw_knob_label(std::size_t k) noexcept { return raw_knob_labels[k]; }
    juce::ComboBox& raw_switch(std::size_t s) noexcept { return raw_switches[s]; }
    bool raw_knob_attached(std::size_t k) const noexcept { return knob_attachments[k] != nullptr; }
    bool raw_switch_attached(std::size_t s) const noexcept { return switch_attachments[s] != nullptr; }
    bool pedal_bypass_attached() const noexcept { return pedal_bypass_attachment != nullptr; }
    juce::Label& selected_title() noexcept { return selected_title_label; }
    juce::Label& selected_detail() noexcept { return selected_detail_label; }
    juce::String audio_button_text() const { return audio_button.getButtonText(); }
    juce::String audio_button_tooltip() { return audio_button.getTooltip(); }
    juce::String diagnostics_text() const { return diagnostics_label.getText(); }
    juce::Label& capacity_line() noexcept { return capacity_label; }

private:
    // While the current overlay's dismissal is on its way, posts `again` behind it and
    // returns true: an opening that comes in that turn waits instead of replacing the
    // closing overlay (whose continuation would be lost) or being refused.
    bool after_closing_overlay(std::function<void()> again);
    void present_confirmation(juce::MessageBoxOptions options, std::function<void(int)> done, int waits);
    // ---- the Preset Builder's proposals (app/preset_builder/editor_proposals.cpp) ----
    struct QualificationOutcome;
    struct DownloadOffer;
    struct DownloadReport;
    struct ProposalConfirmation;
    struct ApplyReport;
    void builder_plan_outcome(QualificationOutcome outcome);
    void builder_download_answer(DownloadOffer const& offer, int answer);
    void builder_download_report(DownloadReport report);
    void builder_confirmation_answer(ProposalConfirmation const& confirmation, int answer);
    void builder_apply_report(ApplyReport report);
    bool builder_review_holds(backend::PresetBuilderSelection const& selection, PresetLoadGuard const& board,
                              ProcessingMode mode) const;
    bool builder_dialog_commit(std::uint64_t epoch);
    // ---- end of the Preset Builder's proposals ----
    // The catalog presentation and the local label descriptor of a card's pedal.
    std::pair<catalog::Effect const*, presentation::Descriptor const*> card_presentation(PedalCard const& card) const;
    void install_callbacks();
    void install_picker_callbacks();
    void build_settings_rows();
    void layout_header(int hh, bool board_like, float s);
    void layout_footer(juce::Rectangle<int> footer, float s);
    void layout_settings(juce::Rectangle<int> page_units);
    void layout_chain(juce::Rectangle<int> area, bool split);
    void layout_detail(juce::Rectangle<int> area, bool split);
    void layout_raw_controls(juce::Rectangle<int> inner, bool split);
    void place_page(juce::Component& panel, juce::Rectangle<int> page_area, int cap);
    void set_notice(juce::String const& text);
    // The controls' and panels' callbacks (editor_controls.cpp, editor_callbacks.cpp).
    void install_control_callbacks();
    static void style_text_fields(juce::Component& root);
    void rename_board_from_label();
    void retry_engine();
    void check_updates_clicked();
    void set_update_status(juce::String const& text);
    void sign_in_from(int page);
    void back_from(int page, int fallback);
    void add_and_reveal(LibraryEffect const& effect);
    void link_artwork(catalog::Effect const& record, LibraryEffect const& local);
    void find_owned(catalog::Effect const& effect);
    void account_changed();
    void account_ready();
    bool add_from_tone3000(LibraryEffect const& effect);
    void refresh_announcement();
    void companion_secondary();
    int wire_y() const;
    juce::String board_name() const;
    std::vector<juce::Component*> fade_targets_for(int page);

    static CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

    // Work state and generations.
    std::uint64_t builder_plan_generation = 0;
    bool builder_plan_busy = false;
    bool builder_plan_overlay = false;
    CancelFlag builder_plan_cancel = fresh_flag();
    std::uint64_t file_job_generation = 0;
    // My Presets and file import state (editor_presets.cpp, editor_files.cpp).
    bool preset_busy = false;
    bool preset_reading = false;
    std::uint64_t preset_load_generation = 0;
    bool effect_import_running = false;
    void install_preset_callbacks();
    void apply_import_result(LibraryEffect entry, juce::String error, bool descriptor, bool model, ModelFileUse use,
                             bool restored, ImportTarget target);
    void finish_preset_refresh(PresetScan scan, juce::File saved, bool save_failed, PresetLoadGuard const& guard);
    void commit_preset_load(std::string const& json, PresetLoadGuard const& guard, std::uint64_t generation,
                            juce::File const& file, std::size_t nodes);
    bool favorites_busy = false;
    std::uint64_t transfer_generation = 0;
    void finish_preset_import(PresetImportResult const& result);
    void finish_preset_export(PresetExportResult const& result);
    PickerFeedState feeds;
    Processor& processor;
    MasterIOStrip master_io;
    std::optional<PresetProbeEnvironment> probe_environment;
    MessageBoxPresenter present_message_box;
    PedalboardModel board_model;
    LocalEffectLibrary library;
    std::vector<LibraryEffect> library_effects;
    LibraryScan library_scan;
    bool library_scan_pending = false;
    std::unique_ptr<juce::FileChooser> file_chooser;
    CancelFlag library_cancel = fresh_flag();
    CancelFlag model_artwork_cancel = fresh_flag();
    CancelFlag preset_import_cancel = fresh_flag();
    bool standalone_audio_off = false;
    int standalone_audio_status = 1;
    bool standalone_no_input = false;
    bool standalone_silent_input = false;
    std::uint64_t model_faces_scanned_revision = ~std::uint64_t{0};  // the board a scan for missing faces ran for

    // Look, overlay and board stage.
    DesktopTheme theme;
    std::unique_ptr<EditorOverlay> overlay;
    std::unique_ptr<EditorAudioDrawer> audio_drawer;
    juce::Component::SafePointer<juce::Component> drawer_anchor;
    juce::Image wire_image;
    juce::Rectangle<int> logo_rect, board_rect, detail_rect, footer_rect;
    std::vector<std::unique_ptr<juce::Button>> insert_points;
    std::array<int, EditorPage::count> back_pages{};
    juce::TextButton board_power_button{"Board"};
    juce::Rectangle<int> tab_strip_rect;
    float insert_pulse = 0.0f;        // the decaying input-level pulse, 0..1
    float insert_pulse_phase = 0.0f;  // the glow wave's phase, radians
    // The board revision at which a discovery or an Add effect visit began: a download or
    // build finished later goes onto the board only while the board still has it.
    std::optional<std::uint64_t> discovery_revision;
    std::string insertion_node;
    float page_scale = 1.0f;
    LevelGlance input_glance{"IN", true};
    LevelGlance output_glance{"OUT", false};
    juce::ComboBox processing_mode_box;  // only for a processor whose mode is not fixed
    juce::TextButton previous_preset_button{"Previous preset"};
    juce::TextButton next_preset_button{"Next preset"};
    juce::TextButton compatibility_badge;
    std::unique_ptr<StageNotice> stage_notice;
    std::uint32_t notice_ticks = 0;
    int pending_preset_step = 0;
    bool tuner_mute = false;
    bool window_size_restored = false;
    // The open tuner (it goes with its overlay, whatever closes or replaces that).
    juce::Component::SafePointer<juce::Component> tuner;

    // MIDI, window size and header.
    std::shared_ptr<midi::Hub> midi_hub;
    MidiPanel midi_panel;
    juce::TextButton midi_button{"MIDI"};
    SettingsLink midi_settings_link{"MIDI control", "Presets, pedals and knobs from a foot controller"};
    std::uint64_t midi_program_seen = 0;
    std::uint64_t midi_tuner_seen = 0;
    std::uint64_t midi_activity_seen = 0;
    std::uint64_t midi_revision_seen = 0;
    double midi_light_until = 0.0;
    bool midi_control_on = false;
    juce::File loaded_preset_file;
    double window_size_dirty_since = 0.0;
    juce::Point<int> laid_out_size;  // the size of the last layout
    juce::String footer_status;
    float footer_title_offset = 0.0f;
    bool unsaved_mark = false;
    juce::Label brand_label, tagline_label, board_name_label, selected_title_label, selected_detail_label,
        engine_status_label, engine_detail_label, notice_label, diagnostics_label;

    // Controls.
    juce::ToggleButton board_bypass_toggle{"Bypass board"};
    juce::ToggleButton pedal_bypass_toggle{"Bypass selected pedal"};
    juce::TextButton move_left_button{"Move left"}, move_right_button{"Move right"}, duplicate_button{"Duplicate"},
        remove_button{"Remove"}, edit_board_button{"Edit Pedalboard"}, import_effect_button{"Import .so"},
        add_effect_button{"+ Add effect"}, open_board_button{"Open board"}, save_board_button{"Save board"},
        undo_button{"Undo edit"}, redo_button{"Redo edit"};
    juce::Label capacity_label;
    juce::TextButton retry_engine_button{"Retry engine"}, audio_button{"Audio"}, tuner_button{"Tuner"},
        board_actions_button{"Pedalboard actions"}, audio_details_button{"Audio details"}, drawer_done_button{"Done"},
        audio_device_toggle{"Start audio"}, device_settings_button{"Device settings"};
    SettingsLink readiness_link{"Audio / details", "Engine status, board capacity and troubleshooting"};

    // Pages and panels.
    ReadinessPanel readiness_panel;
    MobileTab presets_tab{"Presets", mobile_icon(1)};
    MobileTab board_tab{"Pedalboard", mobile_icon(0)};
    juce::TextButton raw_controls_button{"Raw controls"}, raw_back_button{"Back to Pedalboard"};
    juce::Label document_status_label;
    PresetBrowser preset_browser;
    std::uint64_t recall_generation = 0;
    EffectBrowser effect_browser;
    CatalogBrowser catalog_browser;
    PedalDetailPanel pedal_detail;
    AccountPanel account_panel;
    FxBuilderPanel fx_builder_panel;
    CloudPresetPanel cloud_preset_panel;
    OwnedModelPanel owned_model_panel;
    PresetBuilderPanel preset_builder_panel;
    Tone3000Panel tone3000_panel;
    WelcomePanel welcome_panel;
    NoticesPanel notices_panel;
    WhatsNewPanel whats_new_panel;
    WhatsNewBanner whats_new_banner;
    bool whats_new_ready = false;
    CompanionPanel companion_panel;
    CompanionOpener open_companion_app;
    bool companion_pending = false;
    std::uint64_t companion_request_id = 0;
    double companion_deadline = 0.0;
    int companion_back_page = 0;
    CategoryPicker category_picker;
    juce::String current_category;
    juce::StringArray categories;
    int fx_builder_back_page = 0;
    int sign_in_return_page = 7;
    // My account was opened for itself (a link), not on the way to a sign-in: a sign-in or a
    // restored login completing there stays on it. Cleared when another page shows.
    bool account_as_destination = false;
    int preset_builder_back_page = 0;
    int tone3000_back_page = 13;
    juce::TextButton fx_builder_button{"FX Builder"};
    BuilderShortcut preset_builder_shortcut{"Preset Builder"};
    SettingsLink create_effects_link{"Create My Own Effects", "AI FX Builder - generate, publish privately and play locally"};
    SettingsLink account_link{"My account", "Sign in to Orvex Audio and manage your saved login"};
    juce::TextButton expand_pedal_button{"Expand pedal"};
    int current_page = 0;
    MobileTab settings_tab{"Settings", mobile_icon(2)};
    juce::Component settings_panel;
    juce::Label settings_title_label, update_status_label, add_title_label, empty_board_label;
    juce::TextButton about_button{"About & notices"}, check_updates_button{"Check for Updates"};
    std::uint64_t update_check_generation = 0;
    juce::TextButton add_back_button{"Back"}, categories_button{"Categories"};
    SettingsLink labels_link{"Local control labels", "Advanced: import exact-hash labels for your own .so files"};
    SettingsLink fx_builder_link{"FX Builder", "Generate your own effects with AI and play them here"};
    SettingsLink getting_started_link{"Getting started", "Build a board, save your sound and play in your DAW"};
    SettingsLink whats_new_link{"What's New", "News and updates from Orvex Audio"};
    HoverTooltipWindow tooltips{this, 700};
    Fetch fetch;
    bool catalog_refreshing = false, owned_refreshing = false, owned_started = false, owned_forced_queued = false;
    bool owned_asked = false;
    bool owned_force = false;
    // Shared-presets watch: armed while the standalone application imports a preset.
    double shared_presets_watch_until = 0.0;
    double shared_presets_next_poll = 0.0;
    juce::Time shared_presets_stamp;
    bool companion_preset_opening = false;
    std::shared_ptr<CompanionModelRepair> companion_repair;
    CancelFlag owned_refresh_cancel = fresh_flag();
    CancelFlag thumbnail_cancel = fresh_flag();
    CancelFlag catalog_cancel = fresh_flag();
    ChainViewport chain_viewport;
    juce::Component chain_content;
    std::vector<std::unique_ptr<PedalCard>> pedal_cards;
    std::array<juce::Slider, 10> raw_knobs;
    std::array<juce::Label, 10> raw_knob_labels;
    std::array<juce::ComboBox, 6> raw_switches;
    std::array<juce::Label, 6> raw_switch_labels;
    std::array<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>, 10> knob_attachments;
    std::array<std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment>, 6> switch_attachments;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> pedal_bypass_attachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> board_bypass_attachment;
    std::string selected_node;
    std::uint64_t board_generation_seen = 0;

    // Board page state (editor_board.cpp).
    void tick_board();
    // The pedal cards' live state: may-duplicate from the capacity text, bypass, and the
    // knobs and switches of a card that draws the effect's face.
    void tick_cards();
    // Why one more pedal cannot be added to the board (empty when it can): every automation
    // slot taken (64 pedals, or 64 named slots), else the processor's capacity limit.
    juce::String board_capacity_text(pedalboard::Preset const* preset, std::size_t pedals) const;
    // The model and impulse-response files the board's renderer pedals play, in board order,
    // as the last rebuild of the chain collected them (the stage notice reads them).
    std::vector<appliance::AssetReference> board_asset_list;
    // 0 fresh, 1 superseded (dropped silently), 2 the board or the selected pedal changed.
    int replacement_freshness(std::uint64_t revision, std::uint64_t generation, std::string const& node_id) const;
    std::vector<LibraryEffect const*> matching_effects(pedalboard::Node const& node) const;
    std::map<std::string, std::shared_ptr<backend::PreparedArtwork const>> board_artwork;
    VeltrixCompatibility veltrix_fit;
    std::map<std::string, double> veltrix_weights;
    std::map<std::string, std::chrono::steady_clock::time_point> veltrix_requested;
    std::uint64_t model_replacement_generation = 0;
    CancelFlag shutdown = fresh_flag();
    bool chain_was_visible = false;

    // Polling timer's status work (editor_status.cpp): the board parsed once per change of
    // its text, the saved preset text, the capacity text and the last recall handled.
    void tick_status();
    // "Your current audio settings are unsupported. ..." while audio runs on settings the
    // processor refused (`details`, as the processor reported them), else empty.
    juce::String audio_settings_note(std::optional<PreparedAudioDetails> const& details) const;
    pedalboard::Preset const* current_preset(std::string const& json);
    std::string parsed_json;
    std::optional<pedalboard::Preset> parsed_preset;
    bool parsed_valid = false;
    std::string loaded_preset_json;
    juce::String capacity_text;
    std::uint64_t last_recall_serial = 0;
    bool announcement_checked = false;        // a check succeeded; no more for this editor
    double announcement_seen_at = 0.0;        // when the editor was first seen on screen, or 0
    double announcement_next_attempt = 0.0;   // earliest time of the next check
};

// Empty when the file name suits a mobile preset export, else the refusal (editor_files.cpp).
juce::String mobile_export_filename_error(juce::File const& file);

}  // namespace orvex::plugin
