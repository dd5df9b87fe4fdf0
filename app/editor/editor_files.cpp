// Files into the editor: the drag test and drop, routing a file by its name, the library
// import job and its result, and every open and save dialog (the native chooser in the
// standalone application, the hosted picker inside a DAW).

#include <algorithm>

#include "app/editor/editor.hpp"
#include "app/juce/module_pools.hpp"
#include "app/editor/hosted_file_picker.hpp"
#include "app/library/preset_library.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

namespace {

constexpr int kMaximumQueuedImports = 16;

}  // namespace

juce::String mobile_export_filename_error(juce::File const& file) {
    auto const name = file.getFileName();
    if (name.endsWithIgnoreCase(".orvexboard.json") || name.endsWithIgnoreCase(".orvexeffect.json"))
        return "Save as Presets.json. The .orvexboard.json and .orvexeffect.json endings are reserved.";
    if (file.hasFileExtension("json")) return {};
    return "Save the mobile preset with a .json filename, such as Presets.json.";
}

juce::ThreadPool& Editor::effect_import_jobs() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

// ---- drag and drop -------------------------------------------------------------------------------

bool Editor::isInterestedInFileDrag(juce::StringArray const& files) {
    if (overlay || file_chooser || files.size() != 1) return false;
    return juce::File(files[0]).hasFileExtension("so;wav;nam;namb;json");
}

void Editor::filesDropped(juce::StringArray const& files, int, int) {
    if (!isInterestedInFileDrag(files)) return;
    open_file(juce::File(files[0]), {processor.pedalboard_selection().revision, insertion_node}, ModelFileUse::import);
}

// ---- routing and the library import ------------------------------------------------------------

void Editor::open_file(juce::File const& file, ImportTarget target, ModelFileUse use) {
    bool const descriptor = file.getFileName().endsWithIgnoreCase(".orvexeffect.json");
    bool const model = file.hasFileExtension("wav;nam;namb");
    bool const effect = file.hasFileExtension("so");
    if (!descriptor && !model && !effect) {
        if (file.getFileName().endsWithIgnoreCase(".orvexboard.json"))
            request_preset_load(file);
        else if (file.hasFileExtension("json"))
            import_presets_to_library(file);
        else
            request_preset_load(file);
        return;
    }
    if (effect_import_running) {
        set_notice("An effect import is already running.");
        return;
    }
    auto& pool = effect_import_jobs();
    if (pool.getNumJobs() >= kMaximumQueuedImports) {
        set_notice("Local import queue is full. Try again when another import finishes.");
        return;
    }
    effect_import_running = true;
    import_effect_button.setEnabled(false);
    set_notice(model ? "Importing model..." : descriptor ? "Importing control labels..." : "Importing effect...");
    auto const selection = processor.pedalboard_selection();
    std::shared_ptr<pedalboard::Snapshot const> board;
    if (!model && !descriptor && selection.revision == target.revision) board = selection.snapshot;
    juce::Component::SafePointer<Editor> self(this);
    pool.addJob([self, lib = library, file, descriptor, model, use, board, target = std::move(target)]() mutable {
        std::vector<std::string> missing;
        if (board != nullptr)
            for (auto const& node : board->nodes()) {
                if (node.catalogPresentation || !node.assets.empty()) continue;
                if (!lib.contains(node.effectSha256)) missing.push_back(node.effectSha256);
            }
        LibraryEffect entry;
        juce::String error;
        bool restored = false;
        try {
            if (model)
                entry = lib.import_model(file, {}, appliance::ExistingAsset::user_file);
            else if (descriptor)
                entry = lib.import_descriptor(file);
            else
                entry = lib.import_effect(file);
            restored = std::find(missing.begin(), missing.end(), entry.id) != missing.end();
        } catch (std::exception const& e) {
            error = juce::String::fromUTF8(e.what());
            if (descriptor) {
                auto const name = file.getFileName().replaceCharacters("\r\n\t", "   ");
                error = "Couldn't import control labels from " + name + ". " + error;
            }
        }
        juce::MessageManager::callAsync([self, entry = std::move(entry), error, descriptor, model, use, restored,
                                         target = std::move(target)]() mutable {
            if (self == nullptr) return;
            self->apply_import_result(std::move(entry), error, descriptor, model, use, restored, std::move(target));
        });
    });
}

void Editor::apply_import_result(LibraryEffect entry, juce::String error, bool descriptor, bool model,
                                 ModelFileUse use, bool restored, ImportTarget target) {
    effect_import_running = false;
    import_effect_button.setEnabled(true);
    refresh_library();
    if (error.isNotEmpty()) {
        set_notice(error);
        return;
    }
    if (model) {
        auto const selection = processor.pedalboard_selection();
        if (use != ModelFileUse::repair_for_plugin) {
            if (entry.asset && selection.revision == target.revision && selection.snapshot != nullptr) {
                for (auto const& node : selection.snapshot->nodes()) {
                    if (!matches_node(entry, node)) continue;
                    processor.request_graph_retry(target.revision);
                    set_notice(entry.asset->kind == "ir" ? "Impulse response available on this Pedalboard."
                                                         : "NAM model available on this Pedalboard.");
                    return;
                }
            }
            set_notice(use == ModelFileUse::restore
                           ? "File added to your library. Choose the original file to restore this Pedalboard."
                           : "Model imported. Find it in Add effect.");
            return;
        }
        set_notice("File added to your library. Return to your DAW and choose Check repair.");
        return;
    }
    if (descriptor) {
        set_notice("Control labels imported.");
        return;
    }
    auto const selection = processor.pedalboard_selection();
    if (selection.revision == target.revision && insertion_node == target.insertion_node) {
        if (restored) {
            processor.request_graph_retry(std::nullopt);
            set_notice("Effect restored on this Pedalboard.");
            show_page(EditorPage::board, true);
        } else {
            add_effect_and_show_board(entry, false);
        }
        return;
    }
    set_notice("Effect imported. Find it in Add effect to place it on this Pedalboard.");
}

// ---- dialogs -------------------------------------------------------------------------------------

Editor::FileDialogPlan Editor::file_dialog(FilePurpose purpose) {
    switch (purpose) {
        case FilePurpose::open_preset:
        case FilePurpose::open_preset_for_plugin: return {"Open preset", "*.json", {}, false};
        case FilePurpose::export_board:
            return {"Export Mac Pedalboard", "*.orvexboard.json", "My Pedalboard.orvexboard.json", true};
        case FilePurpose::export_mobile_presets: return {"Export mobile presets", "*.json", "Presets.json", true};
        case FilePurpose::import_effect_or_model: return {"Import effect or model", "*.so;*.wav;*.nam;*.namb", {}, false};
        case FilePurpose::import_control_labels: return {"Import local control labels", "*.orvexeffect.json", {}, false};
        case FilePurpose::reimport_impulse_response:
            return {"Re-import the original impulse response", "*.wav", {}, false};
        case FilePurpose::reimport_nam_model: return {"Re-import the original NAM model", "*.nam;*.namb", {}, false};
        case FilePurpose::import_model_for_plugin:
            return {"Import the original NAM model or impulse response", "*.nam;*.namb;*.wav", {}, false};
    }
    return {};
}

void Editor::choose_file(FilePurpose purpose) {
    if (static_cast<int>(purpose) < 0 || static_cast<int>(purpose) > 8) return;
    if (after_closing_overlay([this, purpose] { choose_file(purpose); })) return;
    ++file_requests;
    last_file_purpose = static_cast<int>(purpose);
    if (file_chooser || overlay) return;
    if (purpose == FilePurpose::open_preset) cancel_preset_source_read();
    auto source = std::make_shared<MobileExportSource>();
    if (purpose == FilePurpose::export_mobile_presets) {
        if (current_page == EditorPage::my_presets) source->boards = preset_browser.mobile_export_selection();
        if (source->boards.empty()) {
            try {
                source->board_json = processor.pedalboard_preset_json();
            } catch (...) {
            }
        }
    }
    std::shared_ptr<MobileExportSource const> const shared = purpose == FilePurpose::export_mobile_presets
                                                                 ? std::shared_ptr<MobileExportSource const>(source)
                                                                 : nullptr;
    auto const plan = file_dialog(purpose);
    ImportTarget const target{processor.pedalboard_selection().revision, insertion_node};
    juce::Component::SafePointer<Editor> self(this);

    if (standalone() && native_file_dialog) {  // tests see the dialog's plan, never a window
        native_file_dialog(plan, purpose);
        return;
    }
    if (standalone()) {
        auto const documents = juce::File::getSpecialLocation(juce::File::userDocumentsDirectory);
        auto const start = plan.save ? documents.getChildFile(plan.suggested) : documents;
        file_chooser = std::make_unique<juce::FileChooser>(plan.title, start, plan.filter, true, false, this);
        int const flags = plan.save ? 134 : 5;
        file_chooser->launchAsync(flags, [self, purpose, target, shared](juce::FileChooser const& chooser) {
            if (self == nullptr) return;
            auto const file = chooser.getResult();
            self->file_chooser.reset();
            if (file == juce::File() && purpose == FilePurpose::open_preset_for_plugin) {
                self->refresh_presets(false);
                return;
            }
            self->accept_file(file, purpose, target, shared);
        });
        // JUCE's own dialog (where the desktop offers no native one) is a child of the
        // editor and takes its look from the theme, but its background colour was fixed
        // from a component outside the editor: give it the fill of the editor's cards.
        for (auto* child : getChildren())
            if (auto* box = dynamic_cast<juce::FileChooserDialogBox*>(child)) box->setBackgroundColour(juce::Colour(0xff272324));
        return;
    }

    auto const data_root = as_file(library.data_root());
    int const p = static_cast<int>(purpose);
    auto const start = p >= 4 && p <= 7 ? data_root : data_root.getChildFile("Presets");
    auto on_choose = [self, purpose, target, shared](juce::File file) {
        if (self == nullptr) return;
        self->dismiss_overlay([self, file, purpose, target, shared] {
            if (self != nullptr) self->accept_file(file, purpose, target, shared);
        });
    };
    HostedFilePicker::Check check;
    if (purpose == FilePurpose::export_mobile_presets) check = [](juce::File const& f) { return mobile_export_filename_error(f); };
    std::function<void()> on_mac;
    if (purpose == FilePurpose::open_preset) {
        on_mac = [self] {
            if (self == nullptr) return;
            self->dismiss_overlay([self] {
                if (self != nullptr) self->choose_preset_in_companion();
            });
        };
    } else if (purpose == FilePurpose::reimport_impulse_response || purpose == FilePurpose::reimport_nam_model) {
        bool const nam = purpose == FilePurpose::reimport_nam_model;
        on_mac = [self, revision = target.revision, nam] {
            if (self == nullptr) return;
            self->dismiss_overlay([self, revision, nam] {
                if (self != nullptr) self->choose_model_in_companion(revision, nam);
            });
        };
    }
    auto picker = std::make_unique<HostedFilePicker>(plan.title, start, plan.suggested, plan.filter, plan.save,
                                                     std::move(on_choose), std::move(check), std::move(on_mac));
    present_overlay(std::move(picker), [self] {
        if (self != nullptr) self->dismiss_overlay({});
    });
}

void Editor::accept_file(juce::File const& file, FilePurpose purpose, ImportTarget target,
                         std::shared_ptr<MobileExportSource const> source) {
    if (file == juce::File()) return;
    switch (purpose) {
        case FilePurpose::open_preset_for_plugin: import_presets_to_library(file); return;
        case FilePurpose::reimport_impulse_response:
            if (file.hasFileExtension("wav")) open_file(file, std::move(target), ModelFileUse::restore);
            return;
        case FilePurpose::reimport_nam_model:
            if (file.hasFileExtension("nam;namb")) open_file(file, std::move(target), ModelFileUse::restore);
            return;
        case FilePurpose::import_model_for_plugin:
            if (file.hasFileExtension("nam;namb;wav")) open_file(file, std::move(target), ModelFileUse::repair_for_plugin);
            return;
        case FilePurpose::export_board:
        case FilePurpose::export_mobile_presets: export_presets(file, purpose, std::move(source)); return;
        default: open_file(file, std::move(target), ModelFileUse::import); return;
    }
}

}  // namespace orvex::plugin
