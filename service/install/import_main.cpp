// orvex-engine-import: puts effects and asset files into the running user's
// content-addressed stores, the ones the installed engine service plays from.
//
//   orvex-engine-import effect FILE...           each effect shared object
//   orvex-engine-import asset KIND SLOT FILE     one model or impulse response
//                                                (KIND ir, nam, namb or asset; SLOT 0 to 4)
//
// Prints one line per file: its SHA-256, two spaces and the file name, the identity a
// pedalboard node or asset reference names it by.
//
// A model or impulse response in slot 0 (KIND nam, namb or ir, the file named .nam, .namb or
// .wav) is imported as the desktop application imports it: the checks of the worker or
// effect that plays it, the renderer effect, and the library's model record, so that the
// application lists it. In builds without the application's library, and in other slots,
// the file goes into the asset store alone. An effect gets the application's file check.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "catalog/asset_catalog.hpp"
#include "catalog/effect_catalog.hpp"
#include "service/runtime/installed_runtime.hpp"

#if ORVEX_IMPORT_LIBRARY
#include "app/library/local_effect_library.hpp"
#endif

namespace {

#if ORVEX_IMPORT_LIBRARY
// The extension a file of this kind carries in the application's import, or empty for a
// kind it does not import.
std::string library_extension(const std::string& kind) {
    if (kind == "nam") return ".nam";
    if (kind == "namb") return ".namb";
    if (kind == "ir") return ".wav";
    return {};
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
#endif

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
#if ORVEX_IMPORT_LIBRARY
                orvex::plugin::require_arm_elf(argv[i]);
#endif
                const auto resolved = catalog.import_effect(argv[i]);
                std::cout << resolved.sha256 << "  " << argv[i] << '\n';
            }
            return 0;
        }
        if (mode == "asset" && argc == 5) {
            const std::string slot_text = argv[3];
            if (slot_text.size() != 1 || slot_text[0] < '0' || slot_text[0] > '4') return usage();
#if ORVEX_IMPORT_LIBRARY
            const std::string kind = argv[2];
            const std::string extension = library_extension(kind);
            if (!extension.empty() && slot_text == "0") {
                const std::filesystem::path file = argv[4];
                if (lower(file.extension().string()) != extension) {
                    std::cerr << "orvex-engine-import: a " << kind << " file must be named *" << extension << '\n';
                    return 1;
                }
                const orvex::plugin::LocalEffectLibrary library{effects};
                const auto entry = library.import_model(juce::File(juce::String::fromUTF8(std::filesystem::absolute(file).c_str())),
                                                        {}, orvex::appliance::ExistingAsset::user_file);
                std::cout << entry.asset->sha256 << "  " << argv[4] << '\n';
                return 0;
            }
#endif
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
