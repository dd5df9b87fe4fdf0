// Bringing a user's files into the library: effect shared objects, models and impulse
// responses, and control-label descriptors.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "app/library/library_files.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/backend/files.hpp"
#include "app/library/model_renderer_resources.hpp"
#include "app/library/playback_checks.hpp"
#include "catalog/effect_catalog.hpp"
#include "catalog/sha256.hpp"
#include "pedalboard/model_renderers.hpp"
#include "platform/private_files.hpp"

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;
namespace renderers = orvex::appliance::model_renderers;

constexpr const char* choose_so = "Choose a regular, non-symlink .so file (52 bytes to 128 MiB).";
constexpr const char* not_arm = "Expected an ARM32 little-endian ELF shared object for Veltrix, not a native desktop plugin.";
constexpr const char* cut_off_so =
    "This effect file is incomplete: it ends before the parts its header lists. Copy or download the whole .so file again.";

// The file name without its last extension (empty for a name that is only an extension).
juce::String stem_of(const juce::File& file) {
    return file.getFileName().upToLastOccurrenceOf(".", false, false);
}

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The parts of a little-endian ELF32 file that say where its tables and segments lie.
namespace elf32 {
constexpr std::size_t header_bytes = 52;
// Up to and including e_machine: enough to know an ARM32 little-endian shared object.
constexpr std::size_t identity_bytes = 20;
constexpr std::uint16_t program_entry_bytes = 32;
constexpr std::uint16_t section_entry_bytes = 40;
constexpr std::uint32_t loadable = 1;  // PT_LOAD

struct Tables {
    std::uint32_t program_offset;  // e_phoff
    std::uint32_t section_offset;  // e_shoff
    std::uint16_t program_entry_bytes;
    std::uint16_t program_count;
    std::uint16_t section_entry_bytes;
    std::uint16_t section_count;
};

Tables tables(const unsigned char* header) {
    return Tables{u32(header + 28), u32(header + 32), u16(header + 42),
                  u16(header + 44), u16(header + 46), u16(header + 48)};
}

struct Segment {
    std::uint32_t type;          // p_type
    std::uint32_t offset;        // p_offset
    std::uint32_t file_bytes;    // p_filesz
    std::uint32_t memory_bytes;  // p_memsz
};

Segment segment(const unsigned char* entry) {
    return Segment{u32(entry), u32(entry + 4), u32(entry + 16), u32(entry + 20)};
}

// True when bytes [offset, offset + count) lie within a file of `size` bytes.
bool inside(std::uint64_t offset, std::uint64_t count, std::uint64_t size) {
    return offset <= size && count <= size - offset;
}
}  // namespace elf32

bool lower_hex64(const std::string& text) { return orvex::appliance::is_lower_hex_sha256(text); }

// A private folder for one import's staged copy, "<temp root>/orvex-import-XXXXXX", locked
// while it lives (a sweep of stale folders leaves it alone) and removed with everything in it.
class PrivateStage {
public:
    PrivateStage() {
        std::string pattern = std::string(orvex::appliance::detail::private_temp_root) + "/" + import_stage_prefix + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "Cannot create a private import folder");
        }
        path_ = pattern;
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ >= 0) (void)::flock(fd_, LOCK_EX | LOCK_NB);
    }
    ~PrivateStage() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        if (fd_ >= 0) ::close(fd_);
    }
    PrivateStage(const PrivateStage&) = delete;
    PrivateStage& operator=(const PrivateStage&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_ = -1;
};

void write_private(const fs::path& path, const void* data, std::size_t size) {
    orvex::appliance::detail::write_private_file(
        path.string(), std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
}

struct ModelKind {
    const char* kind;
    std::string_view renderer;
    const char* resource;
};

std::optional<ModelKind> model_kind(const juce::File& file) {
    const juce::String extension = file.getFileExtension().toLowerCase();
    if (extension == ".wav") return ModelKind{"ir", renderers::first_ir_renderer_identity(), "orvex-veltrix-ir.so"};
    if (extension == ".nam") return ModelKind{"nam", renderers::nam_renderer_identity(), "orvex-veltrix-nam.so"};
    if (extension == ".namb") return ModelKind{"namb", renderers::nam_renderer_identity(), "orvex-veltrix-nam.so"};
    return std::nullopt;
}

// The source's bytes, read once through a descriptor that never follows a link, with the
// asset store's own refusals.
std::vector<std::uint8_t> read_model_source(const fs::path& path, const std::string& kind) {
    const std::uint64_t limit = orvex::appliance::asset_size_limit(kind);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("Asset must be a regular non-linked file");
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size == 0 && kind == "ir") {
        ::close(fd);
        throw std::runtime_error("This WAV is empty. Choose a WAV file with audio.");
    }
    if (size == 0 || size > limit) {
        ::close(fd);
        const std::string most = std::to_string(limit >> 20) + " MiB";
        if (kind == "ir") throw std::runtime_error("This WAV is larger than " + most + ". Choose an impulse response of at most " + most + ".");
        throw std::runtime_error(std::string(size == 0 ? "This model file is empty." : "This model file is larger than " + most + ".") +
                                 " Choose a .nam or .namb model of at most " + most + ".");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
    std::size_t have = 0;
    if (!library_files::read_into(fd, bytes.data(), bytes.size(), have)) {
        ::close(fd);
        throw std::runtime_error("Cannot read source asset");
    }
    ::close(fd);
    if (have != size) throw std::runtime_error("Asset changed during import");
    bytes.resize(have);
    return bytes;
}

orvex::presentation::Descriptor model_descriptor(const LibraryEffect& entry) {
    orvex::presentation::Descriptor descriptor;
    descriptor.effect_sha256 = entry.id;
    descriptor.name = entry.name.toStdString();
    descriptor.description = "Local model - experimental Veltrix renderer. Hardware qualification pending.";
    if (entry.asset && entry.asset->kind == "ir") {
        descriptor.category = "Impulse Responses";
        descriptor.knob_labels[0] = "Mix";
        descriptor.knob_labels[1] = "Output";
    } else {
        descriptor.category = "NAM AMP MODELS";
        const char* labels[] = {"Input", "Bass", "Mid", "Treble", "Output"};
        for (std::size_t i = 0; i < 5; ++i) descriptor.knob_labels[i] = labels[i];
    }
    return descriptor;
}

orvex::pedalboard::Preset model_record(const LibraryEffect& entry) {
    orvex::pedalboard::Node node = new_effect_node(entry);
    node.id = "local-model";
    orvex::pedalboard::Preset::Slots slots;
    slots[0] = "local-model";
    return orvex::pedalboard::Preset::create(orvex::pedalboard::Snapshot::create({node}, 1, 256), slots,
                                             entry.name.toStdString(), 0.0f, 0.0f);
}

// Runs one import; an error of a full disk or quota, wherever it arose (the stores, the
// private copy, the record), becomes the import's own text.
template <typename Import>
auto mapping_full_disk(Import&& import) {
    try {
        return import();
    } catch (const orvex::appliance::StorageFull&) {
        throw;
    } catch (const backend::files::NoSpace&) {
        throw orvex::appliance::StorageFull();
    } catch (const std::system_error& error) {
        if (error.code().category() == std::generic_category() || error.code().category() == std::system_category()) {
            if (orvex::appliance::is_no_space(error.code().value())) throw orvex::appliance::StorageFull();
        }
        throw;
    }
}

}  // namespace

// A cut-off copy is refused here rather than when the engine loads it.
void require_arm_elf(const fs::path& path) {
    const auto size = library_files::regular_file_size(path);
    if (!size || *size < 1 || *size > maximum_effect_bytes) throw std::runtime_error(choose_so);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error(choose_so);
    // Reads `count` bytes at `offset` within the size seen above, or fails.
    const auto read_at = [&](std::uint64_t offset, std::size_t count, unsigned char* into) {
        if (offset > *size || count > *size - offset) return false;
        std::size_t have = 0;
        while (have < count) {
            const ssize_t got = ::pread(fd, into + have, count - have, static_cast<off_t>(offset + have));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            have += static_cast<std::size_t>(got);
        }
        return true;
    };
    const auto refuse_with = [&](const char* text) {
        ::close(fd);
        throw std::runtime_error(text);
    };
    const auto refuse = [&] { refuse_with(not_arm); };
    // From here on the file says it is an ARM32 shared object: what it lacks was cut off.
    const auto cut_off = [&] { refuse_with(cut_off_so); };
    std::array<unsigned char, elf32::header_bytes> header{};
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(*size, header.size()));
    if (!read_at(0, have, header.data())) refuse();
    const unsigned char* p = header.data();
    const bool elf = p[0] == 0x7F && p[1] == 'E' && p[2] == 'L' && p[3] == 'F';
    const bool identity_read = have >= elf32::identity_bytes;
    if (!identity_read || !elf || p[4] != 1 || p[5] != 1 || p[6] != 1 || u16(p + 16) != 3 || u16(p + 18) != 40) refuse();
    if (have < header.size()) cut_off();

    // A shared object has a program header table; its entries are 32 bytes.
    const elf32::Tables tables = elf32::tables(p);
    if (tables.program_count == 0 || tables.program_entry_bytes != elf32::program_entry_bytes) refuse();
    if (!elf32::inside(tables.program_offset, std::uint64_t{tables.program_count} * elf32::program_entry_bytes, *size)) {
        cut_off();
    }
    // The section header table is optional; with extended numbering its count is 0 and
    // its first entry still lies at its offset.
    const std::uint64_t sections =
        tables.section_count == 0 && tables.section_offset != 0 ? 1 : tables.section_count;
    if (sections != 0 && tables.section_entry_bytes != elf32::section_entry_bytes) refuse();
    if (sections != 0 && !elf32::inside(tables.section_offset, sections * elf32::section_entry_bytes, *size)) cut_off();
    std::vector<unsigned char> programs(std::size_t{tables.program_count} * elf32::program_entry_bytes);
    if (!read_at(tables.program_offset, programs.size(), programs.data())) refuse();
    for (std::size_t i = 0; i < tables.program_count; ++i) {
        const elf32::Segment segment = elf32::segment(programs.data() + i * elf32::program_entry_bytes);
        if (segment.type != elf32::loadable) continue;
        if (segment.file_bytes > segment.memory_bytes) refuse();
        if (!elf32::inside(segment.offset, segment.file_bytes, *size)) cut_off();
    }
    ::close(fd);
}

LibraryEffect LocalEffectLibrary::import_effect(const juce::File& file, const juce::String& display_name) const {
    const fs::path source = as_path(file);
    require_arm_elf(source);
    (void)sweep_stale_imports();
    const orvex::appliance::ResolvedEffect stored = mapping_full_disk([&] {
        const orvex::appliance::ContentAddressedEffectCatalog store(root);
        return store.import_effect(source);
    });
    require_arm_elf(stored.path);
    const juce::String name =
        safe_display_name(display_name.isNotEmpty() ? display_name : stem_of(file), stored.sha256);
    const fs::path name_file = root / (stored.sha256 + ".name");
    if (library_files::absent(name_file)) {
        library_files::publish_text(name_file, name.toStdString(),
                                    {"Effect imported, but display-name publication failed.",
                                     "Effect imported, but its display name could not be saved.",
                                     "Effect imported, but display-name publication failed."});
    }
    LibraryEffect entry;
    entry.id = stored.sha256;
    entry.name = name;
    return entry;
}

LibraryEffect LocalEffectLibrary::model_entry(const orvex::pedalboard::Preset& preset) {
    const auto& nodes = preset.graph()->nodes();
    if (nodes.size() != 1) throw std::runtime_error("Invalid local model record");
    const auto& node = nodes.front();
    if (node.assets.size() != 1 || node.abi != "direct-v2") throw std::runtime_error("Invalid model dependency");
    LibraryEffect entry;
    entry.id = node.effectSha256;
    entry.name = juce::String::fromUTF8(preset.name().data(), static_cast<int>(preset.name().size()));
    entry.asset = node.assets.front();
    (void)new_effect_node(entry);
    entry.descriptor = model_descriptor(entry);
    return entry;
}

LibraryEffect LocalEffectLibrary::import_model(const juce::File& file, const juce::String& name,
                                               orvex::appliance::ExistingAsset existing) const {
    const auto kind = model_kind(file);
    if (!kind) throw std::runtime_error("Choose a .wav IR or a Veltrix-compatible .nam / .namb model");
    if (!playback_checks::available()) throw std::runtime_error("This build cannot check models before import.");

    // The bytes that are checked are the bytes that are imported: one private copy.
    const std::vector<std::uint8_t> bytes = read_model_source(as_path(file), kind->kind);
    (void)sweep_stale_imports();
    return mapping_full_disk([&]() -> LibraryEffect {
        const PrivateStage stage;
        const fs::path staged = stage.path() / (std::string("source") + orvex::appliance::asset_extension(kind->kind));
        write_private(staged, bytes.data(), bytes.size());

        const std::string renderer(kind->renderer);
        // Runs after the store's own checks, before it commits the asset.
        const auto check_and_install_renderer = [&] {
            if (std::string_view(kind->kind) == "ir") playback_checks::impulse_response(staged);
            else playback_checks::model(bytes, kind->kind, staged);
            const orvex::appliance::ContentAddressedEffectCatalog effects(root);
            if (!contains(renderer)) {
                const OrvexModelRenderers::Resource* resource = OrvexModelRenderers::find(kind->resource);
                if (resource == nullptr || resource->size < 52 ||
                    orvex::appliance::detail::hex_lower(orvex::appliance::detail::sha256_bytes(std::string_view(
                        reinterpret_cast<const char*>(resource->data), resource->size))) != renderer) {
                    throw std::runtime_error("Bundled model renderer failed identity validation");
                }
                const PrivateStage renderer_stage;
                const fs::path temporary = renderer_stage.path() / ".renderer-stage.so";
                try {
                    write_private(temporary, resource->data, resource->size);
                } catch (const std::system_error& error) {
                    if (orvex::appliance::is_no_space(error.code().value())) throw orvex::appliance::StorageFull();
                    throw std::runtime_error("Cannot stage bundled renderer");
                } catch (const std::exception&) {
                    throw std::runtime_error("Cannot stage bundled renderer");
                }
                require_arm_elf(temporary);
                if (effects.import_effect(temporary).sha256 != renderer) {
                    throw std::runtime_error("Renderer changed during publication");
                }
            }
            (void)effects.resolve(renderer);
        };
        const orvex::appliance::ContentAddressedAssetCatalog assets(assets_root());
        const orvex::appliance::ResolvedAsset stored = assets.import_asset(staged, kind->kind, 0, existing, check_and_install_renderer);

        LibraryEffect entry;
        entry.id = renderer;
        entry.asset = orvex::appliance::AssetReference{0, stored.sha256, stored.kind, stored.size_bytes};
        entry.name = safe_display_name(name.isNotEmpty() ? name : stem_of(file), stored.sha256);
        const orvex::pedalboard::Preset record = model_record(entry);
        const fs::path record_file = root / model_record_name(entry);
        if (library_files::regular_file_size(record_file)) {
            LibraryEffect existing_entry = model_entry(read_preset(as_file(record_file)));
            if (library_identity(existing_entry) != library_identity(entry)) {
                throw std::runtime_error("Existing model record identity changed");
            }
            existing_entry.presentation = backend::load_model_presentation(*this, existing_entry);
            return existing_entry;
        }
        const std::string json = record.to_json();
        backend::files::publish(as_file(record_file), std::vector<std::uint8_t>(json.begin(), json.end()));
        return model_entry(record);
    });
}

orvex::presentation::Descriptor LocalEffectLibrary::read_descriptor(const juce::File& file) {
    const auto bytes = library_files::read_bounded(as_path(file), 1, 16384);
    if (!bytes) {
        throw std::runtime_error("Labels must be a regular non-symlink .orvexeffect.json file, at most 16 KiB.");
    }
    return orvex::presentation::Descriptor::from_json(*bytes);
}

std::uint64_t LocalEffectLibrary::verify_effect(const std::string& hash) const {
    if (!lower_hex64(hash)) throw std::runtime_error("Invalid effect identity");
    const orvex::appliance::ContentAddressedEffectCatalog store(root);
    return store.resolve(hash).size_bytes;
}

bool LocalEffectLibrary::contains(const std::string& hash) const {
    if (!lower_hex64(hash)) return false;
    const auto size = library_files::regular_file_size(root / (hash + ".so"));
    return size && *size >= 1 && *size <= maximum_effect_bytes;
}

LibraryEffect LocalEffectLibrary::import_descriptor(const juce::File& file) const {
    const orvex::presentation::Descriptor descriptor = read_descriptor(file);
    try {
        (void)verify_effect(descriptor.effect_sha256);
    } catch (const std::exception&) {
        throw std::runtime_error("Import the matching .so before its labels. Descriptor hashes must match exactly.");
    }
    const fs::path target = root / (descriptor.effect_sha256 + ".orvexeffect.json");
    if (!library_files::absent(target) && !library_files::regular_file_size(target)) {
        throw std::runtime_error("Cannot replace a non-regular descriptor.");
    }
    library_files::publish_text(target, descriptor.to_json(),
                                {"Cannot replace a non-regular descriptor.", "Could not stage labels.",
                                 "Could not publish labels."});
    LibraryEffect entry;
    entry.id = descriptor.effect_sha256;
    entry.name = juce::String::fromUTF8(descriptor.name.data(), static_cast<int>(descriptor.name.size()));
    entry.descriptor = descriptor;
    return entry;
}

}  // namespace orvex::plugin
