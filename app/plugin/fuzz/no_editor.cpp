// The fuzz targets recall states and never open an editor: their processor has none, so
// they link the processor without the editor's pages.

#include "app/plugin/processor.hpp"

namespace orvex::plugin {

juce::AudioProcessorEditor* Processor::createEditor() { return nullptr; }

}  // namespace orvex::plugin
