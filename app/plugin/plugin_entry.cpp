// The plug-in entry point: one processor per plug-in instance, in the fixed mode; it joins
// the shared MIDI hub once its editor opens or it is prepared.

#include "app/plugin/processor.hpp"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() {
    auto* processor = new orvex::plugin::Processor(orvex::plugin::ProcessingMode::Fixed);
    processor->hold_back_live_mode();
    processor->listen_to_midi(nullptr);
    return processor;
}
