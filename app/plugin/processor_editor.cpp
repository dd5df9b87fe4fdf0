// The processor's editor: built in the plug-in core with the editor's pages, so that the
// processor's own library compiles and links without them.

#include "app/backend/transport.hpp"
#include "app/editor/editor.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

juce::AudioProcessorEditor* Processor::createEditor() {
    join_midi();
    auto* editor = new Editor(*this, LocalEffectLibrary{LocalEffectLibrary::default_root()}, {}, nullptr, {},
                              backend::https_get, backend::https_get, std::nullopt);
    editor->remember_window_size();
    return editor;
}

}  // namespace orvex::plugin
