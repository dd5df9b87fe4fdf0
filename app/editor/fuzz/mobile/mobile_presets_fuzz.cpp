// A mobile preset file from outside bytes, read with nobody signed in on a library that
// holds the seed files' catalog effect: it imports, skips presets or refuses with a
// runtime error, and never crashes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/editor/mobile_preset_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvex;

// The effect of the seeds: catalog id 42, two knobs at positions 0 and 2, one switch with
// a middle position.
catalog::Effect seed_effect() {
    catalog::Effect e;
    e.id = 42;
    e.guid = "a1b2c3d4-0000-4000-8000-000000000042";
    e.name = "Drive 42";
    e.version = "1.0.0";
    e.category = "Overdrive";
    e.pedal_image = catalog::Element{0, 0, 400, 700, {}};
    for (std::uint32_t i = 0; i < 2; ++i) {
        catalog::Knob k;
        k.image = {20.0 + 60 * i, 100, 50, 50, {}};
        k.position = i * 2;
        k.minimum = i == 0 ? -12.0 : 0.0;
        k.maximum = i == 0 ? 12.0 : 0.3;
        k.step = 0.1;
        e.knobs.push_back(k);
    }
    catalog::Switch s;
    s.images[0] = catalog::Element{30, 300, 20, 40, {}};
    s.images[2] = catalog::Element{30, 300, 20, 40, {}};
    e.switches.push_back(s);
    return e;
}

// The least ARM32 shared object the library imports: a header, one program header and a
// body, all in one loadable segment.
std::string arm_shared_object() {
    std::string elf(52 + 32 + 64, '\0');
    const auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) elf[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F', elf[4] = 1, elf[5] = 1, elf[6] = 1;
    put(16, 3, 2), put(18, 40, 2), put(20, 1, 4), put(28, 52, 4), put(40, 52, 2), put(42, 32, 2), put(44, 1, 2);
    put(46, 40, 2), put(52, 1, 4), put(52 + 16, static_cast<std::uint32_t>(elf.size()), 4);
    put(52 + 20, static_cast<std::uint32_t>(elf.size()), 4);
    return elf;
}

struct World {
    fs::path folder = fs::current_path() / ("orvex-mobile-fuzz-" + std::to_string(::getpid()));
    plugin::LocalEffectLibrary library{folder / "Orvex Audio Desktop" / "Effects"};

    World() {
        fs::create_directories(folder / "home");
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        ::setenv("HOME", (folder / "home").c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        const fs::path staged = folder / "seed.so";
        std::ofstream(staged, std::ios::binary) << arm_shared_object();
        const auto entry = library.import_effect(plugin::as_file(staged), "Drive 42");
        library.bind_catalog(catalog::Binding{entry.id, seed_effect(), true});
        fs::remove(staged);
    }
    ~World() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

World& world() {
    static World instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    const fs::path file = w.folder / "presets.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        const plugin::MobilePresetImport result = plugin::read_mobile_presets(plugin::as_file(file), w.library,
                                                                              nullptr, nullptr, {});
        const std::size_t read = result.presets.size() + result.skipped.size();
        if (read == 0 || read > 128) std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
