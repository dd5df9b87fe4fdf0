#include <gtest/gtest.h>

#include "app/library/local_effect_library.hpp"
#include "app/library/playback_checks.hpp"
#include "library_fixtures.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {
namespace {

using library_test::error_of;
using library_test::names_in;
using library_test::read_file;
using library_test::write_file;
namespace fs = std::filesystem;
namespace renderers = orvex::appliance::model_renderers;

constexpr const char* not_arm = "Expected an ARM32 little-endian ELF shared object for Veltrix, not a native desktop plugin.";
constexpr const char* choose_so = "Choose a regular, non-symlink .so file (52 bytes to 128 MiB).";
constexpr const char* cut_off =
    "This effect file is incomplete: it ends before the parts its header lists. Copy or download the whole .so file again.";

class LibraryImport : public ::testing::Test {
protected:
    library_test::DataFolder data;
    LocalEffectLibrary library = data.library();
    fs::path source(const std::string& name, const std::string& bytes) const {
        const fs::path path = data.path() / "Downloads" / name;
        write_file(path, bytes);
        return path;
    }

};

TEST_F(LibraryImport, an_arm_effect_is_stored_by_hash_with_its_name) {
    const std::string bytes = library_test::gain_effect_bytes();
    ASSERT_GT(bytes.size(), 52u);
    const LibraryEffect entry = library.import_effect(as_file(source("Warm Gain.so", bytes)));
    const std::string hash = library_test::sha256_of(bytes);
    EXPECT_EQ(entry.id, hash);
    EXPECT_EQ(entry.name, "Warm Gain");
    EXPECT_FALSE(entry.binding || entry.asset || entry.descriptor);
    EXPECT_EQ(read_file(library.root / (hash + ".so")), bytes);
    EXPECT_EQ(read_file(library.root / (hash + ".name")), "Warm Gain");
    EXPECT_EQ(library_test::mode_of(library.root / (hash + ".name")), 0600u);
    EXPECT_TRUE(library.contains(hash));
    EXPECT_EQ(library.verify_effect(hash), bytes.size());

    // A second import under another name keeps the stored name but returns the new one.
    EXPECT_EQ(library.import_effect(as_file(source("Renamed.so", bytes))).name, "Renamed");
    EXPECT_EQ(read_file(library.root / (hash + ".name")), "Warm Gain");
    // A file that is only its extension gets the hash name.
    EXPECT_EQ(library.import_effect(as_file(source(".so", bytes))).name, "Effect " + juce::String(hash.substr(0, 8)));
}

TEST_F(LibraryImport, anything_but_an_arm32_shared_object_is_refused_before_the_store) {
    const std::string whole = library_test::gain_effect_bytes();
    std::string elf = whole.substr(0, 52);
    const auto patched = [&](std::size_t at, char value) {
        std::string copy = elf;
        copy[at] = value;
        return copy;
    };
    // The least accepted object with fields of its header or program header changed
    // ({offset, value, bytes}, little-endian).
    struct Field {
        std::size_t at;
        std::uint32_t value;
        int bytes;
    };
    const auto least_with = [](std::initializer_list<Field> fields) {
        std::string copy = library_test::arm_shared_object();
        for (const Field& f : fields) {
            for (int i = 0; i < f.bytes; ++i) copy[f.at + i] = static_cast<char>((f.value >> (8 * i)) & 0xFF);
        }
        return copy;
    };
    const std::size_t least = library_test::arm_shared_object().size();
    const fs::path linked = data.path() / "Downloads" / "linked.so";
    fs::create_directories(linked.parent_path());
    fs::create_symlink(source("real.so", library_test::gain_effect_bytes()), linked);
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"short.so", std::string(51, 'x'), not_arm},
        {"identity-cut.so", elf.substr(0, 19), not_arm},
        {"class64.so", patched(4, 2), not_arm},
        {"bigendian.so", patched(5, 2), not_arm},
        {"executable.so", patched(16, 2), not_arm},
        {"x86.so", patched(18, 62), not_arm},
        {"macho.so", "\xcf\xfa\xed\xfe" + std::string(60, '\0'), not_arm},
        {"empty.so", "", choose_so},
        {"no-program-headers.so", least_with({{44, 0, 2}}), not_arm},
        {"program-entry-size.so", least_with({{42, 40, 2}}), not_arm},
        {"section-entry-size.so", least_with({{32, 84, 4}, {46, 32, 2}, {48, 1, 2}}), not_arm},
        // Cut-off copies of an ARM object, and tables or loadable segments that reach past
        // the end of the file: the file is incomplete, not of the wrong kind.
        {"header-cut.so", elf.substr(0, 51), cut_off},
        {"header-only.so", elf, cut_off},
        {"half.so", whole.substr(0, whole.size() / 2), cut_off},
        {"program-headers-past-end.so", least_with({{28, static_cast<std::uint32_t>(least - 31), 4}}), cut_off},
        {"program-header-offset-wraps.so", least_with({{28, 0xFFFFFFF0u, 4}}), cut_off},
        {"section-table-past-end.so", least_with({{32, static_cast<std::uint32_t>(least - 39), 4}, {48, 1, 2}}), cut_off},
        {"segment-past-end.so",
         least_with({{52 + 16, static_cast<std::uint32_t>(least + 1), 4}, {52 + 20, static_cast<std::uint32_t>(least + 1), 4}}),
         cut_off},
        {"segment-offset-past-end.so", least_with({{52 + 4, 1, 4}}), cut_off},
        {"segment-larger-on-file-than-in-memory.so", least_with({{52 + 20, 16, 4}}), not_arm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { library.import_effect(as_file(source(c.name, c.bytes))); }), c.error);
    }
    EXPECT_EQ(error_of([&] { library.import_effect(as_file(linked)); }), choose_so);
    EXPECT_FALSE(fs::exists(library.root));

    // Within the file, a section table and a segment that is larger in memory are fine.
    for (const std::string& bytes : {least_with({{32, 84, 4}, {48, 1, 2}}), least_with({{52 + 20, 1u << 20, 4}})}) {
        EXPECT_EQ(library.import_effect(as_file(source("inside.so", bytes))).id, library_test::sha256_of(bytes));
    }
}

TEST_F(LibraryImport, a_given_display_name_is_the_one_saved) {
    const std::string bytes = library_test::arm_shared_object();
    const std::string hash = library_test::sha256_of(bytes);
    EXPECT_EQ(library.import_effect(as_file(source("owned-effect.so", bytes)), "  Blue Drive ").name, "Blue Drive");
    EXPECT_EQ(read_file(library.root / (hash + ".name")), "Blue Drive");
}

TEST_F(LibraryImport, models_and_impulse_responses_install_their_renderer_and_a_record) {
    if (!playback_checks::available() || !library_test::renderers_bundled()) {
        GTEST_SKIP() << "this tree carries no renderers or renderer checks";
    }
    const std::string ir = library_test::wav(0);
    const LibraryEffect cabinet = library.import_model(as_file(source("Mesa 4x12.wav", ir)), "", {});
    EXPECT_EQ(cabinet.id, renderers::first_ir_renderer_identity());
    ASSERT_TRUE(cabinet.asset);
    EXPECT_EQ(*cabinet.asset, (orvex::appliance::AssetReference{0, library_test::sha256_of(ir), "ir", ir.size()}));
    EXPECT_EQ(cabinet.name, "Mesa 4x12");
    ASSERT_TRUE(cabinet.descriptor);
    EXPECT_EQ(cabinet.descriptor->category, "Impulse Responses");
    EXPECT_EQ(cabinet.descriptor->knob_labels[0], "Mix");
    EXPECT_EQ(read_file(library.assets_root() / (cabinet.asset->sha256 + ".wav")), ir);
    EXPECT_TRUE(library.contains(cabinet.id));
    const fs::path record = library.root / model_record_name(cabinet);
    EXPECT_EQ(library_test::mode_of(record), 0600u);
    EXPECT_EQ(LocalEffectLibrary::model_entry(LocalEffectLibrary::read_preset(as_file(record))).asset, cabinet.asset);

    const std::string nam = library_test::nam_model();
    const LibraryEffect amp = library.import_model(as_file(source("Plexi.NAM", nam)), "  Plexi Crunch ", {});
    EXPECT_EQ(amp.id, renderers::nam_renderer_identity());
    EXPECT_EQ(amp.asset->kind, "nam");
    EXPECT_EQ(amp.name, "Plexi Crunch");
    EXPECT_EQ(amp.descriptor->category, "NAM AMP MODELS");
    EXPECT_EQ(amp.descriptor->knob_labels[4], "Output");
    const LibraryEffect binary = library.import_model(as_file(source("Nano.namb", library_test::namb_model())), "", {});
    EXPECT_EQ(binary.asset->kind, "namb");

    // Re-importing under another name returns the stored record.
    EXPECT_EQ(library.import_model(as_file(source("copy.nam", nam)), "Other", {}).name, "Plexi Crunch");
    // The renderers are installed but are not library entries.
    for (const auto& entry : library.entries()) EXPECT_TRUE(entry.asset) << entry.name;
    EXPECT_EQ(library.entries().size(), 3u);
}

TEST_F(LibraryImport, files_the_renderers_would_refuse_leave_nothing_behind) {
    if (!playback_checks::available()) GTEST_SKIP() << "this tree carries no renderer checks";
    std::string bad_namb = library_test::namb_model();
    bad_namb[200] ^= 0x55;  // checksum no longer matches
    using library_test::worker_refusal;
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    std::vector<Case> cases = {
        {"predelay.wav", library_test::wav(2048),
         "This WAV has no usable audio in its first 1024 samples at 44.1 kHz (a long pre-delay or silence). Choose a "
         "different impulse response."},
        {"silent.wav", library_test::wav(9000),
         "This WAV has no usable audio at the start of its first channel. Choose a different impulse response."},
        {"broken.wav", "RIFF1234WAVEjunk", "Use a complete PCM or 32-bit float WAV for this impulse response."},
        {"empty.wav", "", "This WAV is empty. Choose a WAV file with audio."},
        {"damaged.namb", bad_namb, worker_refusal},
        {"labels.json", "{}", "Choose a .wav IR or a Veltrix-compatible .nam / .namb model"},
    };
    for (const auto& model : library_test::unplayable_models()) cases.push_back({model.name, model.text, worker_refusal});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { library.import_model(as_file(source(c.name, c.bytes)), "", {}); }), c.error);
        EXPECT_TRUE(names_in(library.assets_root()).empty());
        EXPECT_TRUE(names_in(library.root).empty());
    }
    // A link is refused, not followed.
    const fs::path linked = data.path() / "Downloads" / "linked.wav";
    fs::create_symlink(source("real.wav", library_test::wav(0)), linked);
    EXPECT_EQ(error_of([&] { library.import_model(as_file(linked), "", {}); }), "Asset must be a regular non-linked file");
}

// Files outside a kind's size limit are refused with the limit in words, before a byte is
// read (a 4 GiB file is not read into memory).
TEST_F(LibraryImport, model_files_outside_their_size_limits_say_the_limit) {
    if (!playback_checks::available()) GTEST_SKIP() << "this tree carries no renderer checks";
    const auto sparse = [&](const std::string& name, std::uintmax_t size) {
        const fs::path path = source(name, "");
        fs::resize_file(path, size);
        return path;
    };
    struct Case {
        fs::path file;
        const char* error;
    } const cases[] = {
        {source("empty.nam", ""), "This model file is empty. Choose a .nam or .namb model of at most 128 MiB."},
        {source("empty.namb", ""), "This model file is empty. Choose a .nam or .namb model of at most 128 MiB."},
        {sparse("huge.nam", std::uintmax_t{4} << 30),
         "This model file is larger than 128 MiB. Choose a .nam or .namb model of at most 128 MiB."},
        {sparse("just-over.namb", (std::uintmax_t{128} << 20) + 1),
         "This model file is larger than 128 MiB. Choose a .nam or .namb model of at most 128 MiB."},
        {sparse("long.wav", (std::uintmax_t{8} << 20) + 1),
         "This WAV is larger than 8 MiB. Choose an impulse response of at most 8 MiB."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        EXPECT_EQ(error_of([&] { library.import_model(as_file(c.file), "", {}); }), c.error);
    }
    EXPECT_FALSE(fs::exists(library.assets_root()));
}

TEST_F(LibraryImport, labels_need_their_exact_effect_first) {
    const std::string bytes = library_test::gain_effect_bytes();
    const std::string hash = library_test::sha256_of(bytes);
    const fs::path labels = source("gain.orvexeffect.json", library_test::descriptor_for(hash, "Gain Stage").to_json());
    EXPECT_EQ(error_of([&] { library.import_descriptor(as_file(labels)); }),
              "Import the matching .so before its labels. Descriptor hashes must match exactly.");
    EXPECT_FALSE(fs::exists(library.root / (hash + ".orvexeffect.json")));

    library.import_effect(as_file(source("gain.so", bytes)));
    const LibraryEffect entry = library.import_descriptor(as_file(labels));
    EXPECT_EQ(entry.id, hash);
    EXPECT_EQ(entry.name, "Gain Stage");
    ASSERT_TRUE(entry.descriptor);
    EXPECT_EQ(LocalEffectLibrary::read_descriptor(as_file(library.root / (hash + ".orvexeffect.json"))),
              *entry.descriptor);

    write_file(data.path() / "Downloads" / "huge.orvexeffect.json", std::string(16385, ' '));
    EXPECT_EQ(error_of([&] { library.import_descriptor(as_file(data.path() / "Downloads" / "huge.orvexeffect.json")); }),
              "Labels must be a regular non-symlink .orvexeffect.json file, at most 16 KiB.");
    // A stored effect whose bytes changed is not verified.
    write_file(library.root / (hash + ".so"), bytes + "x");
    EXPECT_NE(error_of([&] { library.verify_effect(hash); }), "");
    EXPECT_EQ(error_of([&] { library.verify_effect("ABC"); }), "Invalid effect identity");
}

}  // namespace
}  // namespace orvex::plugin
