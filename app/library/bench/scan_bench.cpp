// Scan of a library folder of 5000 entries of every kind (effects with names, labels,
// default and per-identity catalog records, model records with their assets and
// presentations): time and peak memory, cold (file contents dropped from the page cache)
// and warm.
//
//   orvex_library_scan_bench [entries]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/library/local_effect_library.hpp"
#include "app/library/model_presentation.hpp"
#include "app/model/tests/support/generate.hpp"
#include "catalog/sha256.hpp"
#include "pedalboard/model_renderers.hpp"
#include "platform/private_files.hpp"

namespace fs = std::filesystem;
using namespace orvex;

namespace {

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 64 digits, padded with zeros, the length of a SHA-256 in hex: hex_of(10) is 63 zeros and an "a".
// The names are only shaped like hashes; they are not digests of the files' contents.
std::string hex_of(std::uint64_t n) {
    char text[65];
    std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(n));
    return text;
}

long peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Drops the folder's file contents from the page cache (all caches when allowed).
const char* drop_caches(const fs::path& root) {
    ::sync();
    // Dropping all caches takes privileges, so this is tried first and may fail. The explicit
    // flush matters: the stream buffers the "3", and a refused write would otherwise not show
    // before the function had returned success.
    if (std::ofstream drop("/proc/sys/vm/drop_caches"); drop && (drop << "3") && drop.flush()) return "all caches dropped";
    // Without that right, each file's own pages are dropped instead; offset 0 with length 0 means
    // the whole file. Entries that cannot be opened, symbolic links among them, are passed over.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }
    return "file contents dropped (directory and inode caches stay)";
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    const fs::path base = appliance::detail::create_private_temp_directory();
    ::setenv("XDG_DATA_HOME", base.c_str(), 1);
    ::setenv("HOME", base.c_str(), 1);
    // Asked for only after both variables point into the temporary folder. The whole of that
    // folder is removed at the end.
    const plugin::LocalEffectLibrary library{plugin::LocalEffectLibrary::default_root()};
    fs::create_directories(library.root);
    fs::create_directories(library.assets_root());
    const std::string nam(appliance::model_renderers::nam_renderer_identity());
    write(library.root / (nam + ".so"), "renderer");  // sized, never read by a scan

    // Mixed kinds, one file each: 40 % effects with names, 20 % labels, 10 % default and
    // 10 % per-identity catalog records, 20 % model records (assets and presentations
    // beside, outside the Effects folder).
    model::testing::Random random(5);
    // Counts only the files that make up the requested number: the renderer above, the assets and
    // the presentations are left out.
    std::size_t written = 0;
    // Four steps write 3, 3, 3 and 5 files, 14 in all. For 5000 entries, 357 such rounds give
    // 4998, and step 1429 adds its .so and .name. Each write is guarded by the count, so the total
    // lands on `entries` exactly.
    for (std::uint64_t n = 1; written < entries; ++n) {
        const std::string id = hex_of(n);
        write(library.root / (id + ".so"), "x");
        ++written;
        if (written < entries) {
            write(library.root / (id + ".name"), "Effect number " + std::to_string(n));
            ++written;
        }
        if (n % 2 == 0 && written < entries) {
            presentation::Descriptor labels;
            labels.effect_sha256 = id;
            labels.name = "Labelled " + std::to_string(n);
            labels.knob_labels[0] = "Drive";
            write(library.root / (id + ".orvexeffect.json"), labels.to_json());
            ++written;
        }
        // The two records are written together or not at all, so there must be room for both: at
        // 4998 of 5000 they fit, at 4999 they are skipped.
        if (n % 4 == 0 && written + 1 < entries) {
            catalog::Binding binding;
            binding.effect_sha256 = id;
            binding.effect = model::testing::generate_effect(random, static_cast<std::uint32_t>(n));
            const std::string json = binding.to_json();
            write(library.root / (id + ".orvexcatalog.json"), json);
            write(library.root / plugin::catalog_record_name(binding), json);
            written += 2;
        }
        if (n % 2 == 1 && written < entries) {
            plugin::LibraryEffect model;
            model.id = nam;
            model.name = "Model " + juce::String(static_cast<int>(n));
            // Sizes run from 300 to 306 bytes. The reference below declares this same size, and
            // its hash, offset by 1000000 from the effect's number, also names the asset file.
            const std::string asset_bytes(300 + n % 7, 'm');
            model.asset = appliance::AssetReference{0, hex_of(n + 1000000), "nam", asset_bytes.size()};
            write(library.assets_root() / (model.asset->sha256 + ".nam"), asset_bytes);
            orvex::pedalboard::Node node = plugin::new_effect_node(model);
            // Must be the same id as in `slots[0]`, which refers to the node by it.
            node.id = "local-model";
            orvex::pedalboard::Preset::Slots slots;
            slots[0] = "local-model";
            const auto preset = orvex::pedalboard::Preset::create(orvex::pedalboard::Snapshot::create({node}, 1, 256),
                                                                  slots, model.name.toStdString(), 0.0f, 0.0f);
            write(library.root / plugin::model_record_name(model), preset.to_json());
            plugin::ModelPresentation shown;
            shown.name = model.name.toStdString();
            shown.pack = "Bench pack";
            plugin::backend::save_model_presentation(library, model, shown);
            ++written;
        }
    }

    std::printf("library of %zu folder entries in %s\n", written, library.root.c_str());
    // One cold scan, then two warm ones. The cold scan comes first because it reads the files back
    // into the cache for the others.
    for (const bool cold : {true, false, false}) {
        const char* how = cold ? drop_caches(library.root.parent_path()) : "warm";
        reset_peak();
        // Taken right after the reset, so it is the resident size at the start of the scan, and
        // the growth printed is this scan's own. If the reset did not work, this is an older peak
        // and only growth beyond that shows.
        const long before = peak_kib();
        const auto start = std::chrono::steady_clock::now();
        const plugin::LibraryScan scan = library.scan(16384, {});
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The scan's result is still alive here, so the peak includes the listed effects. A scan
        // that stopped short is marked "partial" in its line; the exit status does not change.
        std::printf("%-55s %8.1f ms  %5zu entries listed  peak RSS %ld KiB (+%ld KiB)%s\n", how, ms,
                    scan.effects.size(), peak_kib(), peak_kib() - before, scan.partial ? "  partial" : "");
    }
    // With an error code, a failed removal neither throws nor affects the figures already printed.
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
