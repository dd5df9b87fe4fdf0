// The remembered window size from outside bytes: nothing or a size within the limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/shell/window_size_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto found = orvex::plugin::window_size::parse(
        juce::String::fromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    if (found && !orvex::plugin::window_size::within_limits(*found)) {
        std::fprintf(stderr, "accepted a size out of limits\n");
        std::abort();
    }
    return 0;
}
