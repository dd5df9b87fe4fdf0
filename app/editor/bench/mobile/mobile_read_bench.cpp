// read_mobile_presets of a 128-preset file just under 8 MiB whose effects are all installed
// (no account, no network): time per read and the process's peak memory growth. The goal
// is under 1 s and under 64 MiB on one core.
//
//   orvex_mobile_read_bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/editor/mobile_preset_files.hpp"
#include "library_test_support.hpp"

using namespace orvex;
namespace lt = orvex::library_test;

namespace {

// rfind from position 0 matches only at the start of a line. strtol then skips the padding and
// stops at the unit, so "VmRSS:   1234 kB" gives 1234. The result is -1 when no line has the key.
long status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
    return -1;
}
// On Linux, writing 5 here resets the peak resident size (VmHWM) to the current one. Without it
// the peak would include the memory spent on building the file.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A full face: ten knobs, five switches, a dozen images and a long description.
catalog::Effect wordy(std::uint32_t id, std::size_t description) {
    const std::string art = "https://orvexaudiopublic.blob.core.windows.net/orvex-audio-pedal-images/";
    catalog::Effect e;
    e.id = id;
    // Pads the id with zeros to the twelve digits of the last group: 7 becomes eleven zeros and a
    // 7. A 32-bit id has at most ten digits, so the subtraction cannot wrap.
    e.guid = "a1b2c3d4-0000-4000-8000-" + std::string(12 - std::to_string(id).size(), '0') + std::to_string(id);
    e.name = "Effect " + std::to_string(id);
    e.author = "Maker";
    e.version = "1.0." + std::to_string(id);
    e.description = std::string(description, 'd');
    e.category = "Drive";
    e.pedal_image = catalog::Element{0, 0, 400, 700, art + "pedal-" + std::to_string(id) + ".png"};
    for (int i = 0; i < 12; ++i) e.images.push_back({10.0 * i, 20, 30, 40, art + "image-" + std::to_string(i) + ".png"});
    for (std::uint32_t i = 0; i < 10; ++i) {
        catalog::Knob k;
        k.image = {20.0 + 30 * i, 100, 25, 25, art + "knob.png"};
        k.position = i;
        k.label = "Knob " + std::to_string(i);
        k.minimum = 0;
        k.maximum = 10;
        k.step = 0.1;
        k.default_value = 5;
        e.knobs.push_back(k);
    }
    for (std::uint32_t i = 0; i < 5; ++i) {
        catalog::Switch s;
        s.images[0] = catalog::Element{30, 300.0 + 40 * i, 20, 30, art + "up.png"};
        s.images[1] = catalog::Element{30, 300.0 + 40 * i, 20, 30, art + "down.png"};
        s.position = i;
        s.label = "Switch " + std::to_string(i);
        e.switches.push_back(s);
    }
    e.led_on = catalog::Element{180, 500, 12, 12, art + "led-on.png"};
    e.led_off = catalog::Element{180, 500, 12, 12, art + "led-off.png"};
    return e;
}

}  // namespace

// Exits with 1 when no file can be written, when a read skips a preset or when the last read does
// not return 128 presets.
int main(int argc, char** argv) {
    // At least one round is needed: the mean divides by this number, and the preset count is set
    // only by a read.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    juce::ScopedJuceInitialiser_GUI runtime;
    lt::DataFolder data;
    const plugin::LocalEffectLibrary library = data.library();
    constexpr std::size_t effects = 16;
    constexpr std::size_t pedals = 4;
    std::vector<plugin::LibraryEffect> installed;
    for (std::size_t n = 0; n < effects; ++n) {
        const auto staged = data.path() / "staged.so";
        // Size and fill character both vary with n, from 4096 and 'a' to 4111 and 'p', so no two
        // effects are built from the same arguments.
        lt::write_file(staged, lt::arm_shared_object(4096 + n, static_cast<char>('a' + n)));
        const auto entry = library.import_effect(plugin::as_file(staged), "Effect");
        installed.push_back(entry);
    }
    // The longest description that keeps 128 presets under the file limit.
    const juce::File file = plugin::as_file(data.path() / "presets.json");
    std::size_t description = 12000;
    // Each write that throws shortens the description by a tenth (12000, 10800, 9720 and so on)
    // and rebuilds everything, since the text is part of every bound effect. The first length that
    // fits is kept; once a failing length is below 100 the error is printed instead.
    for (;;) {
        std::vector<pedalboard::Preset> boards;
        std::vector<plugin::LibraryEffect> bound;
        for (std::size_t n = 0; n < effects; ++n)
            bound.push_back(library.bind_catalog(
                catalog::Binding{installed[n].id, wordy(static_cast<std::uint32_t>(n + 1), description), true}));
        for (int p = 0; p < 128; ++p) {
            std::vector<pedalboard::Node> nodes;
            pedalboard::Preset::Slots slots;
            for (std::size_t i = 0; i < pedals; ++i) {
                // Shifts the choice by one effect per preset and wraps around: preset 15 takes
                // effects 15, 0, 1 and 2. Over 128 presets of four pedals, each of the 16 effects
                // is used 32 times.
                nodes.push_back(plugin::new_effect_node(bound[(p + i) % effects]));
                nodes.back().id = "n" + std::to_string(i);
                slots[i] = nodes.back().id;
            }
            boards.push_back(pedalboard::Preset::create(pedalboard::Snapshot::create(std::move(nodes), 1, 256), slots,
                                                        "Preset " + std::to_string(p), 0, 0));
        }
        try {
            plugin::write_mobile_presets(file, boards, library, nullptr);
            break;
        } catch (const std::runtime_error& error) {
            if (description < 100) {
                std::fprintf(stderr, "%s\n", error.what());
                return 1;
            }
            description = description * 9 / 10;
        }
    }
    // The baseline is taken once the file exists and before the peak is reset, so the growth
    // printed below belongs to the reads.
    const long before = status_kib("VmRSS:");
    reset_peak();
    using clock = std::chrono::steady_clock;
    double total = 0, best = 1e9, worst = 0;
    std::size_t presets = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto t = clock::now();
        const auto result = plugin::read_mobile_presets(file, library, nullptr, nullptr, {});
        // Taken before the checks and before the result is destroyed, so neither is timed. The
        // result dies with each round, so rounds do not pile up in memory.
        const double ms = std::chrono::duration<double, std::milli>(clock::now() - t).count();
        total += ms;
        best = std::min(best, ms);
        worst = std::max(worst, ms);
        presets = result.presets.size();
        // A skipped preset would mean less work per read and a time that flatters, so the run ends
        // here.
        if (!result.skipped.empty()) {
            std::fprintf(stderr, "%s\n", result.skipped.front().c_str());
            return 1;
        }
    }
    // The peak is not reset between rounds, so this is the highest over all of them.
    const long peak = status_kib("VmHWM:");
    std::printf("mobile preset read: %zu presets of %zu pedals, %lld bytes, %zu installed effects\n", presets, pedals,
                static_cast<long long>(file.getSize()), effects);
    std::printf("  read (%d runs)  mean %.1f ms, best %.1f ms, worst %.1f ms\n", rounds, total / rounds, best, worst);
    std::printf("  peak memory    %ld KiB (%ld KiB above the %ld KiB before the first read)\n", peak, peak - before, before);
    // Only the preset count decides the exit code; time and memory are printed for the reader to
    // compare with the goal.
    return presets == 128 ? 0 : 1;
}
