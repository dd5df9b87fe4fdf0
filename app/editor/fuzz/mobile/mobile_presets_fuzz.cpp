// A mobile preset file from outside bytes, read on an empty library with nobody signed
// in: it imports, skips presets or refuses with a runtime error, and never crashes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/editor/mobile_preset_files.hpp"

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path path = [] {
        char name[] = "/tmp/orvex-mobile-fuzz.XXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        return std::filesystem::path(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvex::plugin;
    const std::filesystem::path file = folder() / "presets.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const LocalEffectLibrary library{folder() / "Orvex Audio Desktop" / "Effects"};
    try {
        const MobilePresetImport result = read_mobile_presets(as_file(file), library, nullptr, nullptr, {});
        if (result.presets.size() + result.skipped.size() == 0 || result.presets.size() + result.skipped.size() > 128)
            std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
