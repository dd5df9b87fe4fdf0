// Damaged library records in the Effects folder: model records, name files, control
// labels, default and per-identity catalog records and model presentations. The first
// byte picks the record, the rest is its content; the scan must absorb it.
#include <cstddef>
#include <cstdint>

#include "app/library/model_presentation.hpp"
#include "fuzz_folder.hpp"
#include "pedalboard/model_renderers.hpp"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    library_fuzz::reset();
    const plugin::LocalEffectLibrary library = library_fuzz::library();
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string effect(64, 'a');
    const std::string nam(appliance::model_renderers::nam_renderer_identity());
    const std::string model = std::string(64, 'b');
    plugin::LibraryEffect entry;
    entry.id = nam;
    entry.asset = appliance::AssetReference{0, model, "nam", 1000};

    library_fuzz::write(library.root / (effect + ".so"), "x");
    switch (data[0] % 6) {
    case 0: library_fuzz::write(library.root / plugin::model_record_name(entry), bytes); break;
    case 1: library_fuzz::write(library.root / (std::string(64, 'c') + ".name"), bytes); break;
    case 2: library_fuzz::write(library.root / (effect + ".orvexeffect.json"), bytes); break;
    case 3: library_fuzz::write(library.root / (effect + ".orvexcatalog.json"), bytes); break;
    case 4: library_fuzz::write(library.root / (effect + "-" + std::string(64, 'd') + ".orvexcatalog.json"), bytes); break;
    default:
        library_fuzz::write(library.root.parent_path() / "ModelPresentation" / (nam + "-nam-" + model + ".json"), bytes);
        (void)plugin::backend::load_model_presentation(library, entry);
        break;
    }
    library_fuzz::refused_or_done([&] { (void)library.scan(16384, {}); });
    library_fuzz::refused_or_done([&] { (void)library.catalog_binding(effect, "guid", "1"); });
    return 0;
}
