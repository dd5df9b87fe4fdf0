// The plug-in state reader on outside bytes: a host hands back whatever its project file
// holds. The input is the state's XML text (wrapped in the binary header a host stores) or,
// when it already starts with that header, the block itself. A state the processor takes
// must write back a state that a fresh processor takes to the same written state.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/plugin/processor.hpp"

using orvex::plugin::ProcessingMode;
using orvex::plugin::Processor;

namespace {

struct Processors {
    juce::ScopedJuceInitialiser_GUI juce;
    Processor reader{ProcessingMode::Fixed};
    Processor again{ProcessingMode::Fixed};
};

Processors& processors() {
    static Processors* p = new Processors;  // kept for the fuzzer's whole run
    return *p;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "state invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > Processor::kMaximumStateBytes) return 0;
    Processors& p = processors();
    juce::MemoryBlock block;
    const std::uint32_t magic = 0x21324356;
    if (size >= 4 && std::memcmp(data, &magic, 4) == 0) {
        block.append(data, size);
    } else {
        const auto length = static_cast<std::uint32_t>(size);
        block.append(&magic, 4);
        block.append(&length, 4);
        block.append(data, size);
    }
    const std::uint64_t before = p.reader.requested_state_revision();
    p.reader.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    if (p.reader.requested_state_revision() == before) return 0;

    juce::MemoryBlock written;
    p.reader.getStateInformation(written);
    if (written.getSize() == 0) fail("an accepted state wrote nothing");
    const std::uint64_t again_before = p.again.requested_state_revision();
    p.again.setStateInformation(written.getData(), static_cast<int>(written.getSize()));
    if (p.again.requested_state_revision() == again_before) fail("a written state was refused");
    juce::MemoryBlock rewritten;
    p.again.getStateInformation(rewritten);
    if (!(rewritten == written)) fail("a written state did not read back to the same state");
    return 0;
}
