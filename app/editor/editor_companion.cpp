// File choices a plug-in finishes in the standalone application: a preset file to import
// into My Presets, and the missing model or impulse response of the current board, with
// the check that the file is back.

#include <cxxabi.h>

#include <algorithm>

#include "app/editor/editor.hpp"
#include "app/juce/module_pools.hpp"
#include "app/library/preset_library.hpp"
#include "app/plugin/processor.hpp"
#include "catalog/asset_catalog.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {

namespace {

constexpr double kPresetImportWatchMs = 300000.0;
constexpr int kMaximumQueuedRepairChecks = 8;

bool is_model_kind(std::string const& kind) { return kind == "nam" || kind == "namb"; }

}  // namespace

juce::ThreadPool& Editor::companion_repair_checks() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

void Editor::choose_preset_in_companion() {
    if (companion_preset_opening) return;
    companion_preset_opening = true;
    shared_presets_stamp = PresetLibrary::beside(library).folder().getLastModificationTime();
    preset_browser.set_transfer_guidance(juce::String::fromUTF8("Opening the Mac file picker\xe2\x80\xa6"));
    juce::Component::SafePointer<Editor> self(this);
    auto finish = [self](CompanionOpenResult result) {
        juce::MessageManager::callAsync([self, result] {
            if (self == nullptr || !self->companion_preset_opening) return;
            self->companion_preset_opening = false;
            auto& browser = self->preset_browser;
            if (result == CompanionOpenResult::Opened) {
                self->watch_shared_presets(kPresetImportWatchMs);
                if (browser.guidance_shown) browser.set_transfer_guidance("Veltrix Native shows the results of this import.");
                return;
            }
            if (!browser.guidance_shown) return;
            browser.set_transfer_result(result == CompanionOpenResult::AlreadyOpening
                                            ? "Veltrix Native is opening. Try again in a moment."
                                            : "Could not open Veltrix Native. Import the file from My Presets in the app.",
                                        {});
        });
    };
    try {
        open_companion_app(CompanionCommerce::ImportPreset, finish);
    } catch (abi::__forced_unwind&) {
        throw;  // a thread's cancellation unwinds on
    } catch (...) {
        finish(CompanionOpenResult::Unverified);
    }
}

void Editor::choose_model_in_companion(std::uint64_t revision, bool model) {
    auto const selection = processor.pedalboard_selection();
    if (selection.snapshot == nullptr || selection.revision != revision) {
        set_notice("The Pedalboard changed. Open repair again.");
        return;
    }
    auto repair = std::make_shared<CompanionModelRepair>();
    repair->revision = revision;
    for (auto const& node : selection.snapshot->nodes()) {
        // The renderers boards name: the NAM renderer, or the first impulse-response one.
        bool const renderer = model ? appliance::model_renderers::is_nam_renderer(node.effectSha256)
                                    : node.effectSha256 == appliance::model_renderers::first_ir_renderer_identity();
        if (!renderer) continue;
        for (auto const& ref : node.assets) {
            if (model ? !is_model_kind(ref.kind) : ref.kind != "ir") continue;
            if (std::find(repair->assets.begin(), repair->assets.end(), ref) == repair->assets.end())
                repair->assets.push_back(ref);
        }
    }
    if (repair->assets.empty()) return;
    companion_repair = repair;
    set_notice({});
    juce::Component::SafePointer<Editor> self(this);
    auto finish = [self, repair](CompanionOpenResult result) {
        juce::MessageManager::callAsync([self, repair, result] {
            if (self == nullptr || self->companion_repair != repair || repair->state != 0) return;
            if (self->processor.pedalboard_selection().revision != repair->revision) return;
            if (result == CompanionOpenResult::Opened) {
                repair->state = 1;
                self->tick_status();
                return;
            }
            self->companion_repair.reset();
            self->set_notice(result == CompanionOpenResult::AlreadyOpening
                                 ? "Veltrix Native is opening. Try again in a moment."
                                 : "Could not open the Mac file picker. Update Veltrix Native or choose a file here.");
            self->tick_status();
        });
    };
    try {
        open_companion_app(CompanionCommerce::ImportModel, finish);
    } catch (abi::__forced_unwind&) {
        throw;  // a thread's cancellation unwinds on
    } catch (...) {
        finish(CompanionOpenResult::Unverified);
    }
    tick_status();
}

// A repair whose board has changed is left as it is, silently: no check takes it up and the
// stage notice no longer follows it (Editor::tick_status); the next model hand-off replaces it.
void Editor::check_companion_model_repair() {
    auto const repair = companion_repair;
    if (repair == nullptr || repair->state != 1) return;
    if (processor.pedalboard_selection().revision != repair->revision) return;
    auto& pool = companion_repair_checks();
    if (pool.getNumJobs() >= kMaximumQueuedRepairChecks) {
        set_notice("File checks are busy. Try again shortly.");
        return;
    }
    repair->state = 2;
    tick_status();
    juce::Component::SafePointer<Editor> self(this);
    std::filesystem::path const assets = library.assets_root();
    pool.addJob([self, repair, assets] {
        // Every failure, opening the store included ("Assets" a file, a linked parent, a
        // folder of another user), counts as not restored; the result always comes back.
        bool restored = true;
        try {
            appliance::ContentAddressedAssetCatalog const store(assets);
            for (auto const& ref : repair->assets) store.resolve(ref);
        } catch (abi::__forced_unwind&) {
            throw;  // a thread's cancellation unwinds on
        } catch (...) {
            restored = false;
        }
        juce::MessageManager::callAsync([self, repair, restored] {
            if (self == nullptr || self->companion_repair != repair) return;
            if (self->processor.pedalboard_selection().revision != repair->revision) return;
            self->companion_repair.reset();
            if (restored) self->processor.request_graph_retry(repair->revision);
            self->refresh_library();
            self->set_notice(restored ? "Original file restored on this Pedalboard."
                                      : "The original file is still missing or unreadable. Import the exact file to "
                                        "repair this Pedalboard.");
            self->tick_status();
        });
    });
}

}  // namespace orvex::plugin
