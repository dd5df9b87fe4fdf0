// Decoding 500 catalog thumbnails through the bounded artwork decoder, as the thumbnail
// feed does for every tile that scrolls into view: PNG and baseline JPEG pedal pictures of
// 512 x 512 pixels, reduced to their 256-pixel thumbnails. Reports the time per thumbnail
// and the peak resident memory while decoding one after another (keeping the 64 the
// picker stores) and while keeping all 500.
//
//   pickers_artwork_bench [count]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/backend/artwork_decode.hpp"

using Steady = std::chrono::steady_clock;

namespace {

// Peak and current resident set of the process, in KiB.
long status_kib(char const* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<std::uint8_t> encoded(int n, bool jpeg) {
    juce::Image image(juce::Image::RGB, 512, 512, true);
    {
        juce::Graphics g(image);
        auto const c = juce::Colour::fromHSV(static_cast<float>(n % 97) / 97.0f, 0.6f, 0.8f, 1.0f);
        g.setGradientFill(juce::ColourGradient(c, 0, 0, c.darker(0.7f), 512, 512, false));
        g.fillAll();
        g.setColour(juce::Colours::black);
        for (int k = 0; k < 6; ++k) g.fillEllipse(60.0f + k * 60.0f, 80.0f + (k % 2) * 40.0f, 50.0f, 50.0f);
        g.setColour(juce::Colours::white);
        g.drawText("Effect " + juce::String(n), 0, 300, 512, 60, juce::Justification::centred);
    }
    juce::MemoryOutputStream out;
    if (jpeg) {
        juce::JPEGImageFormat f;
        f.setQuality(0.85f);
        f.writeImageToStream(image, out);
    } else {
        juce::PNGImageFormat().writeImageToStream(image, out);
    }
    auto const* p = static_cast<std::uint8_t const*>(out.getData());
    return {p, p + out.getDataSize()};
}

juce::Image thumbnail(std::vector<std::uint8_t> const& bytes) {
    auto const image = orvex::plugin::backend::decode_artwork(bytes, nullptr);
    return image.rescaled(256, 256, juce::Graphics::highResamplingQuality);
}

}  // namespace

int main(int argc, char** argv) {
    int const count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    juce::ScopedJuceInitialiser_GUI runtime;
    std::vector<std::vector<std::uint8_t>> inputs;
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        inputs.push_back(encoded(i, i % 2 == 1));
        bytes += inputs.back().size();
    }
    std::printf("%d thumbnails (half PNG, half JPEG, 512 x 512), %.1f MiB encoded\n", count, bytes / 1048576.0);

    for (int pass = 0; pass < 2; ++pass) {
        bool const keep_all = pass == 1;
        reset_peak();
        long const before = status_kib("VmRSS:");
        std::deque<juce::Image> kept;
        auto const t = Steady::now();
        for (auto const& in : inputs) {
            kept.push_back(thumbnail(in));
            if (!keep_all && kept.size() > 64) kept.pop_front();
        }
        double const ms = std::chrono::duration<double, std::milli>(Steady::now() - t).count();
        long const peak = status_kib("VmHWM:");
        std::printf("%-26s total %.0f ms, %.2f ms per thumbnail, peak resident %+.1f MiB over the start\n",
                    keep_all ? "keeping all of them:" : "keeping the last 64:", ms, ms / count, (peak - before) / 1024.0);
    }
    return 0;
}
