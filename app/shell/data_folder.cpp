#include "app/shell/data_folder.hpp"

#include "app/backend/files.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin::shell {

juce::File library_parent_folder() {
    return backend::files::file(LocalEffectLibrary::default_root().parent_path());
}

juce::File interface_folder() { return library_parent_folder().getChildFile("Interface"); }

juce::File recovery_folder() { return library_parent_folder().getChildFile("Recovery"); }

}  // namespace orvex::plugin::shell
