// The generation event stream over random bytes, fed in pieces the input itself chooses.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "app/fx_builder/build_event_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    orvex::plugin::backend::BuildEventStream stream;
    stream.draft_id = data[0];
    stream.on_progress = [](juce::String) {};
    stream.on_tone_wait = [](std::optional<orvex::plugin::backend::FxToneWait>) {};
    std::string_view rest(reinterpret_cast<char const*>(data) + 1, size - 1);
    // The first byte gives the piece length, from 1 to 31 (a byte of 40 gives 40 % 31 + 1 = 10),
    // and also the draft id; the stream's text starts at the second byte.
    std::size_t const piece = (data[0] % 31) + 1;
    try {
        while (!rest.empty()) {
            stream.append(rest.substr(0, piece));
            // The last piece may be shorter than the chosen length.
            rest.remove_prefix(std::min(piece, rest.size()));
        }
        stream.finish();
    } catch (std::exception const&) {
    }
    return 0;
}
