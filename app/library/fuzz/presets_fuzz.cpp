// Hand-edited board files and preset metadata: the first byte picks which one the rest
// becomes; reading, scanning and checking must refuse with a message or succeed.
#include <cstddef>
#include <cstdint>

#include "app/library/preset_library.hpp"
#include "catalog/sha256.hpp"
#include "fuzz_folder.hpp"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    library_fuzz::reset();
    const plugin::PresetLibrary presets = plugin::PresetLibrary::beside(library_fuzz::library());
    const std::filesystem::path folder = plugin::as_path(presets.folder());
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string name = "board.orvexboard.json";
    if (data[0] % 2 == 0) {
        library_fuzz::write(folder / name, bytes);
        library_fuzz::refused_or_done([&] { (void)plugin::LocalEffectLibrary::read_preset(plugin::as_file(folder / name)); });
    } else {
        library_fuzz::write(folder / name,
                            R"({"graph":{"blockFrames":256,"channels":1,"nodes":[],"schemaVersion":1},"name":"x",)"
                            R"("schemaVersion":1})");
        const std::string digest = appliance::detail::hex_lower(appliance::detail::sha256_bytes(name));
        library_fuzz::write(folder / "Metadata" / (digest + ".json"), bytes);
    }
    plugin::PresetScan scan;
    library_fuzz::refused_or_done([&] { scan = presets.scan(); });
    for (const auto& board : scan.boards) {
        library_fuzz::refused_or_done([&] { (void)presets.checked(board); });
    }
    return 0;
}
