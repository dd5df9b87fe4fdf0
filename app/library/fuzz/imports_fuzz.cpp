// Files given to the model import: the first byte picks the kind (.wav, .nam, .namb),
// the rest is the file. An import refuses with a message or stores a file the renderer
// plays; a refused import leaves nothing in the stores.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/library/playback_checks.hpp"
#include "fuzz_folder.hpp"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || !plugin::playback_checks::available()) return 0;
    library_fuzz::reset();
    const plugin::LocalEffectLibrary library = library_fuzz::library();
    static const char* const names[] = {"in.wav", "in.nam", "in.namb"};
    const std::filesystem::path source = library_fuzz::folder() / "in" / names[data[0] % 3];
    library_fuzz::write(source, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    bool imported = false;
    library_fuzz::refused_or_done([&] {
        (void)library.import_model(plugin::as_file(source), "", appliance::ExistingAsset::user_file);
        imported = true;
    });
    std::error_code error;
    const bool assets_empty = !std::filesystem::exists(library.assets_root()) ||
                              std::filesystem::is_empty(library.assets_root(), error);
    if (!imported && !assets_empty) std::abort();  // a refused import left a file behind
    return 0;
}
