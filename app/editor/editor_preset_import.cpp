// Importing a preset file into My Presets: a board file gives one board, any other JSON file
// is read as a mobile preset collection (which may first restore the effects and models its
// boards need). One background thread; its result shows on the My Presets page. The import's
// cancel flag is raised by an account change and by the editor's end: the job then stops
// before the next board is saved.

#include "app/editor/editor.hpp"
#include "app/editor/mobile_preset_files.hpp"
#include "app/library/preset_library.hpp"
#include "app/plugin/hosted_commerce.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

namespace {
constexpr int kMostQueuedImports = 7;

struct ImportResult {
    juce::String message;
    juce::StringArray notes;
    int added = 0;
};
}  // namespace

juce::ThreadPool& Editor::preset_import_jobs() {
    static juce::ThreadPool pool(1);
    return pool;
}

void Editor::import_presets_to_library(juce::File const& file) {
    cancel_preset_source_read();
    auto& pool = preset_import_jobs();
    if (preset_busy || pool.getNumJobs() > kMostQueuedImports) {
        set_notice("Preset library is busy. Try again shortly.");
        return;
    }
    show_page(EditorPage::my_presets, true);
    preset_busy = true;
    preset_browser.set_busy(true, false);
    auto const generation = ++file_job_generation;
    set_notice({});
    preset_browser.set_transfer_result(juce::String::fromUTF8("Importing presets\xe2\x80\xa6"), {});

    std::shared_ptr<backend::CustomerAccount> account;
    if (standalone() && account_panel.account != nullptr && account_panel.account->view().signed_in)
        account = account_panel.account;
    preset_import_cancel = fresh_flag();
    auto const cancel = preset_import_cancel;
    CommerceExchange exchange;
    bool const hosted = !standalone();
    if (hosted) {
        if (auto client = processor.hosted_effect_session())
            exchange = [client, cancel](hosted_commerce::Request const& request) {
                return client->request_effects(request, cancel);
            };
    }
    juce::Component::SafePointer<Editor> self(this);
    pool.addJob([self, file, folder = PresetLibrary::beside(library).folder(), lib = library, account, cancel,
                 exchange, hosted, generation] {
        ImportResult result;
        try {
            std::vector<pedalboard::Preset> boards;
            if (file.getFileName().endsWithIgnoreCase(".orvexboard.json")) {
                boards.push_back(LocalEffectLibrary::read_preset(file));
            } else {
                auto read = read_mobile_presets(file, lib, account, cancel, exchange);
                boards = std::move(read.presets);
                for (auto const& skipped : read.skipped) result.notes.add(juce::String::fromUTF8(skipped.c_str()));
            }
            PresetLibrary const presets(folder);
            for (auto const& board : boards) {
                if (cancel->load(std::memory_order_acquire)) throw std::runtime_error("Preset import was canceled. Try again.");
                try {
                    (void)presets.save_copy(board);
                    ++result.added;
                } catch (std::exception const&) {
                    result.notes.add(juce::String::fromUTF8(board.name().c_str()) + " could not be saved.");
                }
            }
            result.message = result.added == 0   ? juce::String("No presets imported.")
                             : result.added == 1 ? juce::String("1 preset added to My Presets.")
                                                 : juce::String(result.added) + " presets added to My Presets.";
            if (!result.notes.isEmpty()) result.message << " " << result.notes.size() << " skipped.";
        } catch (std::exception const& e) {
            result.added = 0;
            result.message = juce::String::fromUTF8(e.what());
            if (hosted && result.message == "Could not read bounded cache file")
                result.message = "This DAW cannot open the file. Choose Import presets, then Choose on Mac.";
        }
        juce::MessageManager::callAsync([self, result, generation] {
            if (self == nullptr) return;
            auto& e = *self;
            e.preset_busy = false;
            e.preset_browser.set_busy(false, false);
            if (result.added > 0) e.refresh_library();
            e.refresh_presets(false);
            if (generation == e.file_job_generation)
                e.preset_browser.set_transfer_result(result.message, result.notes.joinIntoString("\n"));
        });
    });
}

}  // namespace orvex::plugin
