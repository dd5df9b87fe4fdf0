// Loading saved boards into the processor (read on a pool thread, decided and committed on
// the message thread, with a confirmation when something would be lost), the five actions
// of My Presets, the My Presets refresh with its optional save of a copy, and stepping
// through the list.

#include <algorithm>
#include <optional>

#include "app/editor/editor.hpp"
#include "app/juce/module_pools.hpp"
#include "app/library/preset_library.hpp"
#include "app/model/preset.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

namespace {

constexpr char const* kOpeningPreset = "Opening preset...";
constexpr char const* kBoardChanged = "Your Pedalboard changed. Choose the preset again.";
constexpr char const* kLoadFailed = "Couldn't load the preset. Choose it again to retry.";
constexpr int kMaximumQueuedLoads = 16;
constexpr int kMaximumQueuedJobs = 15;
constexpr char const* kSaveCopyFailed =
    "Couldn't save to My Presets. Your Pedalboard is still open. Check folder access and free space, then try again.";

std::string preset_text_of(Processor const& processor) {
    try {
        return processor.pedalboard_preset_json();
    } catch (std::exception const&) {
        return {};
    }
}

// The reader of a load: the library's checked board for a manageable My Presets entry,
// else the file read and written again (equal to the listed board when one is attached).
std::function<std::string()> preset_reader(juce::File file, juce::File folder, std::optional<SavedBoard> board) {
    return [file, folder, board]() -> std::string {
        if (board && board->manageable) return PresetLibrary(folder).checked(*board).json;
        auto text = LocalEffectLibrary::read_preset(file).to_json();
        if (board && text != board->json) throw std::runtime_error("Preset changed since selection.");
        return text;
    };
}

// True when loading `incoming` over `current` in a DAW may leave automation lanes on
// other pedals: slot names differ, a current pedal is gone, or one changed beyond its
// control values.
bool automation_moves(pedalboard::Preset const& current, pedalboard::Preset const& incoming) {
    if (current.automation_slots() != incoming.automation_slots()) return true;
    auto const& theirs = incoming.graph()->nodes();
    for (auto const& mine : current.graph()->nodes()) {
        auto const other = std::find_if(theirs.begin(), theirs.end(), [&](auto const& n) { return n.id == mine.id; });
        if (other == theirs.end()) return true;
        if (mine.effectSha256 != other->effectSha256 || mine.abi != other->abi || mine.assets != other->assets ||
            !(mine.controlMapping == other->controlMapping) || mine.activeKnobs != other->activeKnobs)
            return true;
    }
    return false;
}

juce::String preset_utf8(std::string const& text) { return juce::String::fromUTF8(text.c_str()); }

}  // namespace

// ---- guard and pools ------------------------------------------------------------------------------

Editor::PresetLoadGuard::PresetLoadGuard(Processor const& p)
    : json(preset_text_of(p)), revision(p.pedalboard_selection().revision) {}

bool Editor::PresetLoadGuard::matches(Processor const& p) const {
    return p.pedalboard_selection().revision == revision && preset_text_of(p) == json;
}

juce::ThreadPool& Editor::preset_load_jobs() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

juce::ThreadPool& Editor::preset_jobs() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

juce::ThreadPool& Editor::preset_action_jobs() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

// ---- loading a board ------------------------------------------------------------------------------

void Editor::set_preset_source_reading(bool value) {
    preset_reading = value;
    preset_busy = value;
    preset_browser.set_busy(value, value);
}

void Editor::cancel_preset_source_read() {
    if (!preset_reading) return;
    ++preset_load_generation;
    preset_reading = false;
    preset_busy = false;
    preset_browser.set_busy(false, false);
    if (notice_label.getText() == kOpeningPreset) set_notice({});
}

void Editor::request_preset_load(juce::File const& file) {
    auto& pool = preset_load_jobs();
    if ((preset_busy && !preset_reading) || pool.getNumJobs() >= kMaximumQueuedLoads) {
        set_notice("Preset library busy; try loading again shortly.");
        return;
    }
    PresetLoadGuard guard(processor);
    std::uint64_t const generation = ++preset_load_generation;
    std::optional<SavedBoard> board;
    if (auto chosen = preset_browser.selected(); chosen && chosen->file == file) board = std::move(chosen);
    set_preset_source_reading(true);
    set_notice(kOpeningPreset);
    juce::File const folder = PresetLibrary::beside(library).folder();
    juce::Component::SafePointer<Editor> self(this);
    pool.addJob([self, file, folder, board, guard, generation] {
        std::string json;
        juce::String error;
        try {
            json = preset_reader(file, folder, board)();
        } catch (pedalboard::IncompatibleModelAsset const& e) {
            error = preset_utf8(e.what());
        } catch (...) {
            error = board ? "Couldn't read this preset or it has changed. Refresh My Presets and try again."
                          : "Couldn't open this preset file. Choose another .orvexboard.json file or export it again.";
        }
        if (error.isNotEmpty()) json.clear();
        juce::MessageManager::callAsync([self, file, folder, board, json, error, guard, generation] {
            if (self == nullptr || self->preset_load_generation != generation) return;
            self->set_preset_source_reading(false);
            if (error.isNotEmpty()) {
                self->set_notice(error);
                return;
            }
            if (self->notice_label.getText() == kOpeningPreset) self->set_notice({});
            self->finish_preset_load(json, guard, generation, file, preset_reader(file, folder, board));
        });
    });
}

void Editor::finish_preset_load(std::string json, PresetLoadGuard const& guard, std::uint64_t generation,
                                juce::File file, std::function<std::string()> reread) {
    follow_project_recall(false);
    if (!guard.matches(processor)) {
        set_notice(kBoardChanged);
        return;
    }
    std::optional<pedalboard::Preset> incoming, current;
    std::string const current_json = preset_text_of(processor);
    try {
        incoming = pedalboard::Preset::from_json(json);
        current = pedalboard::Preset::from_json(current_json);
    } catch (...) {
        set_notice(kLoadFailed);
        return;
    }
    std::size_t const nodes = incoming->graph()->nodes().size();
    if (current->graph()->nodes().empty()) {
        commit_preset_load(json, guard, generation, file, nodes);
        return;
    }
    bool const unsaved = current_json != loaded_preset_json;
    bool const automation = !standalone() && automation_moves(*current, *incoming);
    if (!unsaved && !automation) {
        commit_preset_load(json, guard, generation, file, nodes);
        return;
    }
    juce::String message = "Load " + preset_utf8(incoming->name()) +
                           (unsaved ? " and replace the unsaved changes on this Pedalboard?" : " on this Pedalboard?");
    auto const readiness = BoardReadiness::inspect(*incoming, library_scan, feeds.report_current);
    if (readiness.missing_files > 0)
        message << "\n\n"
                << static_cast<int>(readiness.missing_files)
                << (readiness.missing_files == 1 ? " effect is missing." : " effects are missing.");
    if (!standalone())
        message << "\n\nExisting DAW automation lanes keep their assignments and may control different pedals.";
    juce::Component::SafePointer<Editor> self(this);
    auto answer = [self, guard, generation, nodes, file, reread, json](int result) {
        if (result != 1 || self == nullptr || self->preset_load_generation != generation) return;
        if (!guard.matches(self->processor)) {
            self->set_notice(kBoardChanged);
            return;
        }
        if (!reread) {
            self->commit_preset_load(json, guard, generation, file, nodes);
            return;
        }
        auto& pool = preset_load_jobs();
        if (self->preset_busy || pool.getNumJobs() >= kMaximumQueuedLoads) {
            self->set_notice("My Presets is still working. Choose the preset again shortly.");
            return;
        }
        self->set_preset_source_reading(true);
        pool.addJob([self, guard, generation, nodes, file, reread, json] {
            bool unchanged = false;
            try {
                unchanged = reread() == json;
            } catch (...) {
            }
            juce::MessageManager::callAsync([self, guard, generation, nodes, file, json, unchanged] {
                if (self == nullptr || self->preset_load_generation != generation) return;
                self->set_preset_source_reading(false);
                if (unchanged)
                    self->commit_preset_load(json, guard, generation, file, nodes);
                else
                    self->set_notice("This preset changed. Refresh My Presets and choose it again.");
            });
        });
    };
    present_message_box(juce::MessageBoxOptions()
                            .withIconType(juce::MessageBoxIconType::QuestionIcon)
                            .withTitle("Load preset?")
                            .withMessage(message)
                            .withButton("Load preset")
                            .withButton("Cancel")
                            .withAssociatedComponent(this),
                        std::move(answer));
}

void Editor::commit_preset_load(std::string const& json, PresetLoadGuard const& guard, std::uint64_t generation,
                                juce::File const& file, std::size_t nodes) {
    if (generation != preset_load_generation) return;
    if (auto const capacity = processor.editor_capacity_error(nodes); capacity.isNotEmpty()) {
        set_notice(capacity);
        return;
    }
    bool imported = false;
    if (guard.matches(processor)) {
        try {
            imported = processor.import_pedalboard_preset(json, true);
        } catch (...) {
        }
    }
    if (!imported) {
        set_notice(kLoadFailed);
        return;
    }
    board_model.clear_history();
    loaded_preset_json = json;
    loaded_preset_file = file;
    refresh_library();
    refresh_board();
    show_page(EditorPage::board, true);
    set_notice({});
}

std::function<void(std::string)> Editor::begin_board_json_load() {
    if (preset_busy) {
        set_notice("My Presets is still working. Try loading again shortly.");
        return {};
    }
    std::uint64_t const generation = ++preset_load_generation;
    PresetLoadGuard guard(processor);
    return [self = juce::Component::SafePointer<Editor>(this), generation, guard](std::string json) {
        if (self == nullptr || self->preset_load_generation != generation) return;
        self->finish_preset_load(std::move(json), guard, generation, juce::File(), {});
    };
}

// ---- the My Presets refresh --------------------------------------------------------------------------

void Editor::refresh_presets(bool save_copy_first) {
    if (preset_busy) return;
    auto& pool = preset_jobs();
    if (pool.getNumJobs() > kMaximumQueuedJobs) {
        set_notice("Preset queue full; try again shortly.");
        return;
    }
    PresetLoadGuard guard(processor);
    preset_busy = true;
    preset_browser.set_busy(true, false);
    ++presets_rescans;
    juce::File const folder = PresetLibrary::beside(library).folder();
    juce::Component::SafePointer<Editor> self(this);
    pool.addJob([self, folder, guard, save_copy_first] {
        PresetLibrary const presets(folder);
        juce::File saved;
        bool save_failed = false;
        if (save_copy_first) {
            try {
                saved = presets.save_copy(pedalboard::Preset::from_json(guard.json));
            } catch (...) {
                save_failed = true;
            }
        }
        PresetScan scan;
        try {
            scan = presets.scan();
        } catch (...) {
            scan = {};
            scan.note = "Could not read My Presets. Try refreshing.";
        }
        if (save_failed) scan.note = kSaveCopyFailed;
        juce::MessageManager::callAsync([self, scan = std::move(scan), saved, save_failed, guard]() mutable {
            if (self == nullptr) return;
            self->finish_preset_refresh(std::move(scan), saved, save_failed, guard);
        });
    });
}

void Editor::finish_preset_refresh(PresetScan scan, juce::File saved, bool save_failed, PresetLoadGuard const& guard) {
    preset_busy = false;
    preset_browser.set_busy(false, false);
    preset_browser.set_results(std::move(scan));
    // A copy saved from another page (the Pedalboard actions) has no page note in sight:
    // its failure is said where the request was made too.
    if (save_failed) set_notice(kSaveCopyFailed);
    if (saved != juce::File()) {
        follow_project_recall(false);
        if (guard.matches(processor)) {
            loaded_preset_json = guard.json;
            loaded_preset_file = saved;
        }
        set_notice("Saved a new copy in My Presets.");
    }
    int const step = std::exchange(pending_preset_step, 0);
    if (step == 0) return;
    if (!preset_browser.scan.boards.empty())
        step_preset(step);
    else
        set_notice("My Presets is empty. Save this board to start your list.");
}

void Editor::step_preset(int step) {
    follow_project_recall(false);
    auto const& boards = preset_browser.scan.boards;
    if (boards.empty()) {
        if (preset_busy || pending_preset_step != 0) return;
        pending_preset_step = step;
        refresh_presets(false);
        return;
    }
    std::vector<SavedBoard const*> list;
    for (auto const& b : boards)
        if (!b.archived) list.push_back(&b);
    if (list.empty()) {
        set_notice("My Presets is empty. Save this board to start your list.");
        return;
    }
    auto const n = static_cast<int>(list.size());
    int current = -1;
    for (int i = 0; i < n && current < 0; ++i)
        if (loaded_preset_file != juce::File() && list[static_cast<std::size_t>(i)]->file == loaded_preset_file)
            current = i;
    if (current < 0) {
        std::string const reference = loaded_preset_json.empty() ? preset_text_of(processor) : loaded_preset_json;
        for (int i = 0; i < n && current < 0; ++i)
            if (list[static_cast<std::size_t>(i)]->json == reference) current = i;
    }
    int const next = current >= 0 ? ((current + step) % n + n) % n : (step < 1 ? n - 1 : 0);
    request_preset_load(list[static_cast<std::size_t>(next)]->file);
}

// ---- the five actions --------------------------------------------------------------------------------

void Editor::preset_action(PresetAction action, SavedBoard const& board, juce::String text) {
    if (preset_busy) return;
    follow_project_recall(false);
    PresetLoadGuard guard(processor);
    if (action == PresetAction::favorite || action == PresetAction::duplicate ||
        (action == PresetAction::archive && board.archived)) {
        run_preset_action(action, board, text, guard.json);
        return;
    }
    juce::String message, confirm;
    if (action == PresetAction::rename) {
        message = "Rename saved preset '" + board.name + "' to '" + text +
                  "'? Its file identity and sound are retained. The current board is not renamed.";
        confirm = "Rename";
    } else if (action == PresetAction::update) {
        message = "Replace the saved sound in '" + board.name +
                  "' with a snapshot of your current board? The saved name is retained. A previous-version copy is "
                  "kept in Presets/History; no other preset or DAW instance changes.";
        confirm = "Update saved preset";
    } else {
        message = "Archive '" + board.name +
                  "' from the active library? Its original file and effects are retained. Use Archived > Restore "
                  "preset to bring it back. This does not remove it from any DAW project.";
        confirm = "Archive preset";
    }
    juce::Component::SafePointer<Editor> self(this);
    auto answer = [self, action, board, text, guard](int result) {
        if (result != 1 || self == nullptr) return;
        auto const now = self->preset_browser.selected();
        bool const same = self->current_page == EditorPage::my_presets && self->preset_browser.isVisible() && now &&
                          now->file == board.file && now->sha256 == board.sha256 &&
                          (action != PresetAction::update || guard.matches(self->processor));
        if (!same) {
            self->set_notice("Selection or current board changed. Review and retry; nothing was replaced.");
            return;
        }
        self->run_preset_action(action, board, text, guard.json);
    };
    present_message_box(juce::MessageBoxOptions()
                            .withIconType(juce::MessageBoxIconType::QuestionIcon)
                            .withTitle("Change saved preset?")
                            .withMessage(message)
                            .withButton(confirm)
                            .withButton("Cancel")
                            .withAssociatedComponent(this),
                        std::move(answer));
}

void Editor::run_preset_action(PresetAction action, SavedBoard board, juce::String text, std::string current_json) {
    auto& pool = preset_action_jobs();
    if (preset_busy || pool.getNumJobs() > kMaximumQueuedJobs) {
        set_notice("Preset library busy; try again shortly.");
        return;
    }
    preset_busy = true;
    preset_browser.set_busy(true, false);
    juce::File const folder = PresetLibrary::beside(library).folder();
    follow_project_recall(false);
    std::uint64_t const recall = last_recall_serial;
    juce::Component::SafePointer<Editor> self(this);
    pool.addJob([self, folder, action, board, text, current_json, recall] {
        PresetLibrary const presets(folder);
        juce::String status;
        std::string updated_json;
        try {
            switch (action) {
                case PresetAction::favorite:
                    presets.set_favorite(board, !board.favorite);
                    status = "Favorite preference saved. Audio is unchanged.";
                    break;
                case PresetAction::duplicate:
                    presets.duplicate(board);
                    status = "Created a separate saved preset copy. Current board is unchanged.";
                    break;
                case PresetAction::rename:
                    presets.rename(board, text.toStdString());
                    status = "Saved preset renamed. Current board and file identity are unchanged.";
                    break;
                case PresetAction::update: {
                    auto const current = pedalboard::Preset::from_json(current_json);
                    auto const expected =
                        pedalboard::Preset::create(current.graph(), current.automation_slots(), board.name.toStdString(),
                                                   current.input_trim_db(), current.output_trim_db())
                            .to_json();
                    presets.update(board, current);
                    updated_json = expected;
                    status = "Saved preset updated. To recover the previous version, choose Import presets and open "
                             "its file in Presets/History.";
                    break;
                }
                case PresetAction::archive:
                    presets.set_archived(board, !board.archived);
                    status = board.archived ? "Preset restored to the active library."
                                            : "Preset archived. Original file retained; restore it from Archived.";
                    break;
            }
        } catch (std::exception const& e) {
            status = "Preset action failed: " + preset_utf8(e.what());
            updated_json.clear();
        }
        PresetScan scan;
        try {
            scan = presets.scan();
        } catch (...) {
            scan = {};
            scan.note = "Preset library refresh failed. Try Refresh.";
        }
        juce::MessageManager::callAsync(
            [self, scan = std::move(scan), status, updated_json, file = board.file, recall]() mutable {
                if (self == nullptr) return;
                self->follow_project_recall(false);
                if (!updated_json.empty() && self->last_recall_serial == recall && self->loaded_preset_file == file)
                    self->loaded_preset_json = updated_json;
                self->preset_busy = false;
                self->preset_browser.set_busy(false, false);
                self->preset_browser.set_results(std::move(scan));
                self->set_notice(status);
            });
    });
}

// ---- wiring of the page ------------------------------------------------------------------------------

void Editor::install_preset_callbacks() {
    preset_browser.on_back = [this] { show_page(EditorPage::board); };
    preset_browser.on_refresh = [this] { refresh_presets(false); };
    preset_browser.on_save_copy = [this] { refresh_presets(true); };
    preset_browser.on_import = [this] { choose_file(FilePurpose::open_preset); };
    preset_browser.on_export_board = [this] { choose_file(FilePurpose::export_board); };
    preset_browser.on_export_mobile = [this] { choose_file(FilePurpose::export_mobile_presets); };
    preset_browser.on_cloud = [this] { show_page(EditorPage::cloud_presets); };
    preset_browser.on_load = [this](juce::File const& file) { request_preset_load(file); };
    preset_browser.on_action = [this](PresetAction action, SavedBoard const& board, juce::String const& text) {
        preset_action(action, board, text);
    };
    preset_browser.on_import_report = [this](juce::String const& summary, juce::String const& report) {
        present_message_box(juce::MessageBoxOptions()
                                .withIconType(juce::MessageBoxIconType::InfoIcon)
                                .withTitle("Preset import report")
                                .withMessage(summary + "\n\n" + report)
                                .withButton("Done")
                                .withAssociatedComponent(this),
                            [](int) {});
    };
}

}  // namespace orvex::plugin
