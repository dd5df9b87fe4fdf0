// Feeds arbitrary bytes to the asset store as impulse responses and models: every input
// must end in an imported object or in one of the store's refusals, never in a crash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "catalog/asset_catalog.hpp"
#include "platform/private_files.hpp"

namespace {

struct Folder {
    std::filesystem::path path = orvex::appliance::detail::create_private_temp_directory();
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::filesystem::path& folder() {
    static const Folder scratch;
    return scratch.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path source = folder() / "input";
    const std::filesystem::path root = folder() / "Assets";
    {
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const orvex::appliance::ContentAddressedAssetCatalog catalog(root);
    for (const char* kind : {"ir", "nam", "namb"}) {
        try {
            const auto imported =
                catalog.import_asset(source, kind, 0, orvex::appliance::ExistingAsset::user_file, {});
            if (imported.size_bytes != size) __builtin_trap();
        } catch (const std::runtime_error&) {
            // a refusal with the store's message
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
