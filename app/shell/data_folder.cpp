#include "app/shell/data_folder.hpp"

#include "app/backend/files.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin::shell {

juce::File library_parent_folder() {
    return backend::files::file(LocalEffectLibrary::default_root().parent_path());
}

juce::File interface_folder() { return library_parent_folder().getChildFile("Interface"); }

juce::File recovery_folder() { return library_parent_folder().getChildFile("Recovery"); }

std::size_t sweep_stale_saves(juce::File const& data_folder, std::chrono::seconds age) noexcept {
    std::size_t removed = 0;
    try {
        auto const root = backend::files::path(data_folder);
        for (char const* folder : {"Recovery", "Interface", "Presets", "Presets/Metadata", "Presets/History"})
            removed += orvex::appliance::sweep_stale_files(root / folder, backend::files::is_staging_name, age);
    } catch (...) {
    }
    return removed;
}

}  // namespace orvex::plugin::shell
