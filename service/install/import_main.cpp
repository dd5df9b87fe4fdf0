// orvex-engine-import: puts effects and asset files into the running user's
// content-addressed stores, the ones the installed engine service plays from.
//
//   orvex-engine-import effect FILE...           each effect shared object
//   orvex-engine-import asset KIND SLOT FILE     one model or impulse response
//                                                (KIND ir, nam, namb or asset; SLOT 0 to 4)
//
// Prints one line per file: its SHA-256, two spaces and the file name, the identity a
// pedalboard node or asset reference names it by.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "catalog/asset_catalog.hpp"
#include "catalog/effect_catalog.hpp"
#include "service/runtime/installed_runtime.hpp"

namespace {

int usage() {
    std::fputs("usage: orvex-engine-import effect FILE...\n"
               "       orvex-engine-import asset KIND SLOT FILE   (KIND ir, nam, namb or asset; SLOT 0 to 4)\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage();
        return 0;
    }
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    try {
        const std::filesystem::path effects = orvex::service::installed_user_effect_library();
        if (mode == "effect") {
            const orvex::appliance::ContentAddressedEffectCatalog catalog(effects);
            for (int i = 2; i < argc; ++i) {
                const auto resolved = catalog.import_effect(argv[i]);
                std::cout << resolved.sha256 << "  " << argv[i] << '\n';
            }
            return 0;
        }
        if (mode == "asset" && argc == 5) {
            const std::string slot_text = argv[3];
            if (slot_text.size() != 1 || slot_text[0] < '0' || slot_text[0] > '4') return usage();
            const orvex::appliance::ContentAddressedAssetCatalog catalog(effects.parent_path() / "Assets");
            const auto resolved = catalog.import_asset(argv[4], argv[2], static_cast<std::uint8_t>(slot_text[0] - '0'),
                                                       orvex::appliance::ExistingAsset::user_file, {});
            std::cout << resolved.sha256 << "  " << argv[4] << '\n';
            return 0;
        }
        return usage();
    } catch (const std::exception& error) {
        std::cerr << "orvex-engine-import: " << error.what() << '\n';
        return 1;
    }
}
