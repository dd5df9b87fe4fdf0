// Boards into and out of My Presets through files: the preset import (a board file gives
// one board, any other JSON file is read as a mobile preset collection, which may first
// restore the effects and models its boards need) and the exports (the current board as a
// Mac Pedalboard file, or boards for the mobile application). Each runs on a one-thread
// pool of its own; the results come back to the message thread, where the transfer
// generation decides whose result My Presets shows.

#include <memory>
#include <optional>
#include <vector>

#include "app/editor/editor.hpp"
#include "app/juce/module_pools.hpp"
#include "app/editor/editor_detail.hpp"
#include "app/editor/mobile_preset_files.hpp"
#include "app/library/preset_library.hpp"
#include "app/model/preset.hpp"
#include "app/plugin/hosted_commerce.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

// (Named, not anonymous: the editor's sources compile in unity batches.)
namespace transfers {

using editor_detail::utf8;

constexpr char const* kLibraryBusy = "Preset library is busy. Try again shortly.";
constexpr char const* kImportCanceled = "Preset import was canceled. Try again.";
constexpr char const* kExportsBusy = "Preset exports are busy. Try again shortly.";
// The bounded file reader's refusal, which inside a DAW usually means the host's sandbox.
constexpr char const* kUnreadable = "Could not read bounded cache file";
constexpr char const* kDawCannotOpen = "This DAW cannot open the file. Choose Import presets, then Choose on Mac.";
constexpr int kMostQueuedImports = 7;
constexpr int kMostQueuedExports = 8;

// "1 preset added to My Presets.", "3 presets added to My Presets."
juce::String added_sentence(std::size_t added) {
    return juce::String(static_cast<juce::int64>(added)) +
           (added == 1 ? " preset added to My Presets." : " presets added to My Presets.");
}

struct ImportRequest {
    juce::File file;
    juce::File folder;
    LocalEffectLibrary library;
    std::shared_ptr<backend::CustomerAccount> account;
    Editor::CancelFlag cancel;
    CommerceExchange exchange;
    bool hosted = false;
    std::function<void(std::size_t)> after_save;
};

struct ExportRequest {
    juce::File file;
    std::optional<Editor::PresetLoadGuard> guard;
    std::shared_ptr<Editor::MobileExportSource const> source;
    juce::File folder;
    LocalEffectLibrary library;
    std::shared_ptr<backend::CustomerAccount> account;
    bool hosted = false;
};

// The board presets a mobile export writes: the boards of My Presets as they are stored
// now, or the current board.
std::vector<pedalboard::Preset> presets_to_export(Editor::MobileExportSource const& source, juce::File const& folder) {
    std::vector<pedalboard::Preset> presets;
    if (source.boards.empty()) {
        presets.push_back(pedalboard::Preset::from_json(source.board_json));
        return presets;
    }
    PresetLibrary const library(folder);
    for (auto const& board : source.boards) {
        try {
            presets.push_back(pedalboard::Preset::from_json(library.checked(board).json));
        } catch (std::exception const& e) {
            throw std::runtime_error("Could not export \"" + board.name.toStdString() + "\". " + e.what());
        }
    }
    return presets;
}

bool any_model(std::vector<pedalboard::Preset> const& presets) {
    for (auto const& preset : presets)
        for (auto const& node : preset.graph()->nodes())
            if (!node.assets.empty()) return true;
    return false;
}

}  // namespace transfers

struct Editor::PresetImportResult {
    juce::String message;
    juce::StringArray notes;
    std::size_t added = 0;
    bool collection_read = false;  // the collection reader ran (it may have restored effects and models)
    std::uint64_t generation = 0;
};

struct Editor::PresetExportResult {
    juce::File file;
    std::optional<PresetLoadGuard> guard;
    juce::String error;
    bool mobile = false;
    bool model_hint = false;
    std::uint64_t generation = 0;
    std::size_t count = 0;
};

namespace transfers {

Editor::PresetImportResult run_import(ImportRequest const& request) {
    Editor::PresetImportResult result;
    try {
        std::vector<pedalboard::Preset> boards;
        if (request.file.getFileName().endsWithIgnoreCase(".orvexboard.json")) {
            boards.push_back(LocalEffectLibrary::read_preset(request.file));
        } else {
            result.collection_read = true;
            auto collection =
                read_mobile_presets(request.file, request.library, request.account, request.cancel, request.exchange);
            boards = std::move(collection.presets);
            for (auto const& line : collection.skipped) result.notes.add(utf8(line));
        }
        PresetLibrary const presets(request.folder);
        for (auto const& board : boards) {
            if (request.cancel->load()) throw std::runtime_error(kImportCanceled);
            try {
                presets.save_copy(board);
            } catch (std::exception const&) {
                result.notes.add(utf8(board.name()) + " could not be saved.");
                continue;
            }
            ++result.added;
            if (request.after_save) request.after_save(result.added);
        }
        result.message = result.added == 0 ? juce::String("No presets imported.") : added_sentence(result.added);
        if (!result.notes.isEmpty()) result.message << " " << result.notes.size() << " skipped.";
    } catch (std::exception const& e) {
        result.message = utf8(e.what());
        // A cancel keeps what was saved: the count says so, and the library is refreshed.
        if (result.message == kImportCanceled && result.added > 0)
            result.message << " " << added_sentence(result.added);
        else if (result.message != kImportCanceled)
            result.added = 0;
        if (request.hosted && result.message == kUnreadable) result.message = kDawCannotOpen;
    }
    return result;
}

void run_export(ExportRequest const& request, Editor::PresetExportResult& result) {
    try {
        if (!result.mobile) {
            LocalEffectLibrary::save_preset(request.file, pedalboard::Preset::from_json(request.guard->json));
            return;
        }
        auto const presets = presets_to_export(*request.source, request.folder);
        if (request.hosted) {
            auto client = std::make_shared<hosted_commerce::Client>();
            write_hosted_mobile_presets(request.file, presets, request.library,
                                        [client](hosted_commerce::Request const& r) { return client->request_effects(r, nullptr); });
        } else {
            write_mobile_presets(request.file, presets, request.library, request.account);
        }
        result.count = presets.size();
        result.model_hint = any_model(presets);
    } catch (std::exception const& e) {
        result.error = utf8(e.what());
        result.count = 0;
        result.model_hint = false;
    }
}

}  // namespace transfers

juce::ThreadPool& Editor::preset_import_jobs() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

juce::ThreadPool& Editor::preset_export_jobs() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

// ---- the preset import ----------------------------------------------------------------------

void Editor::import_presets_to_library(juce::File const& file) {
    cancel_preset_source_read();
    auto& pool = preset_import_jobs();
    if (preset_busy || pool.getNumJobs() > transfers::kMostQueuedImports) {
        set_notice(transfers::kLibraryBusy);
        return;
    }
    show_page(EditorPage::my_presets, true);
    preset_busy = true;
    preset_browser.set_busy(true, false);
    std::uint64_t const generation = ++transfer_generation;
    set_notice({});
    preset_browser.set_transfer_result(juce::String::fromUTF8("Importing presets\xe2\x80\xa6"), {});

    transfers::ImportRequest request;
    request.file = file;
    request.folder = PresetLibrary::beside(library).folder();
    request.library = library;
    if (standalone()) {
        auto const& account = account_panel.shared_account();
        if (account && account_signed_in_now()) request.account = account;
    }
    preset_import_cancel = fresh_flag();
    request.cancel = preset_import_cancel;
    request.hosted = !standalone();
    if (request.hosted) {
        auto client = std::make_shared<hosted_commerce::Client>();
        request.exchange = [client, cancel = request.cancel](hosted_commerce::Request const& r) {
            return client->request_effects(r, cancel);
        };
    }
    request.after_save = preset_import_saved_for_testing;
    juce::Component::SafePointer<Editor> self(this);
    pool.addJob([self, request = std::move(request), generation] {
        auto result = std::make_shared<PresetImportResult>(transfers::run_import(request));
        result->generation = generation;
        juce::MessageManager::callAsync([self, result] {
            if (self != nullptr) self->finish_preset_import(*result);
        });
    });
}

void Editor::finish_preset_import(PresetImportResult const& result) {
    preset_busy = false;
    preset_browser.set_busy(false, false);
    if (result.added > 0 || result.collection_read) refresh_library();
    refresh_presets(false);
    if (result.generation == transfer_generation)
        preset_browser.set_transfer_result(result.message, result.notes.joinIntoString("\n"));
}

// ---- exports --------------------------------------------------------------------------------

void Editor::export_presets(juce::File const& file, FilePurpose purpose, std::shared_ptr<MobileExportSource const> source) {
    std::uint64_t const generation = ++transfer_generation;
    bool const mobile = purpose == FilePurpose::export_mobile_presets;
    bool const on_presets = current_page == EditorPage::my_presets;
    juce::String const refusal = mobile ? mobile_export_filename_error(file)
                                 : file.getFileName().endsWithIgnoreCase(".orvexboard.json")
                                     ? juce::String()
                                     : juce::String("Use .orvexboard.json for a Mac Pedalboard.");
    if (refusal.isNotEmpty()) {
        if (on_presets)
            preset_browser.set_transfer_result(refusal, {});
        else
            set_notice(refusal);
        return;
    }
    auto& pool = preset_export_jobs();
    if (pool.getNumJobs() >= transfers::kMostQueuedExports) {
        if (!on_presets) set_notice(transfers::kExportsBusy);
        preset_browser.set_transfer_result(transfers::kExportsBusy, {});
        return;
    }
    juce::String const progress =
        juce::String::fromUTF8(mobile ? "Exporting mobile presets\xe2\x80\xa6" : "Exporting Pedalboard\xe2\x80\xa6");
    set_notice(on_presets ? juce::String() : progress);
    preset_browser.set_transfer_result(progress, {});

    transfers::ExportRequest request;
    request.file = file;
    request.folder = PresetLibrary::beside(library).folder();
    request.library = library;
    request.hosted = !standalone();
    if (mobile) {
        if (source == nullptr) {  // a caller without a dialog: the current board
            auto current = std::make_shared<MobileExportSource>();
            current->board_json = PresetLoadGuard(processor).json;
            source = std::move(current);
        }
        request.source = std::move(source);
        if (standalone()) request.account = account_panel.shared_account();
    } else {
        request.guard.emplace(processor);
    }
    juce::Component::SafePointer<Editor> self(this);
    pool.addJob([self, request = std::move(request), mobile, generation] {
        auto result = std::make_shared<PresetExportResult>();
        result->file = request.file;
        result->guard = request.guard;
        result->mobile = mobile;
        result->generation = generation;
        transfers::run_export(request, *result);
        juce::MessageManager::callAsync([self, result] {
            if (self != nullptr) self->finish_preset_export(*result);
        });
    });
}

void Editor::finish_preset_export(PresetExportResult const& result) {
    follow_project_recall(false);
    // The board counts as saved to the file while it is still the one exported, also when a
    // newer transfer took over the page's line.
    if (!result.mobile && result.error.isEmpty() && result.guard && result.guard->matches(processor)) {
        loaded_preset_json = result.guard->json;
        loaded_preset_file = result.file;
    }
    if (result.generation != transfer_generation) return;
    juce::String text = result.error;
    if (text.isEmpty()) {
        if (!result.mobile)
            text = "Pedalboard exported. Effects and model files are stored separately.";
        else
            text = result.count == 1 ? juce::String("Mobile preset exported.")
                                     : juce::String(static_cast<juce::int64>(result.count)) + " mobile presets exported.";
        if (result.mobile && result.model_hint) text << " Import in Orvex Audio with this same account.";
    }
    if (current_page != EditorPage::my_presets) set_notice(text);
    preset_browser.set_transfer_result(text, {});
}

}  // namespace orvex::plugin
