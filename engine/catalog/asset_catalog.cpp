#include "asset_catalog.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "catalog/import_staging.hpp"
#include "catalog/sha256.hpp"
#include "platform/private_files.hpp"

namespace orvex::appliance {
namespace {

namespace fs = std::filesystem;

void need(bool condition, const char* message) {
    if (!condition) throw std::runtime_error(message);
}

std::string random_hex() {
    const std::vector<std::uint8_t> random = detail::secure_random(16);
    return detail::hex_lower(std::span<const std::uint8_t>(random.data(), random.size()));
}

fs::path directory(const fs::path& path, bool create) {
    need(path.has_root_directory(), "Asset catalog needs an absolute root");
    for (fs::path entry = path;;) {
        struct stat info {};
        if (::lstat(entry.c_str(), &info) != 0) {
            need(errno == ENOENT, "Linked or invalid asset catalog directory");
        } else {
            need(S_ISDIR(info.st_mode), "Linked or invalid asset catalog directory");
        }
        const fs::path parent = entry.parent_path();
        if (parent == entry || parent.empty()) break;
        entry = parent;
    }
    if (create) {
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    }
    // The store must be ours: a directory of another user could have its objects
    // swapped between our check and their use.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        need(info.st_uid == ::geteuid(), "Linked or invalid asset catalog directory");
    }
    return path;
}

fs::path path_for(const fs::path& root, const AssetReference& reference) {
    return root / (reference.sha256 + asset_extension(reference.kind));
}

std::uint64_t size(const fs::path& path, std::uint64_t limit, bool empty_wav_check) {
    struct stat info {};
    need(::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode), "Asset must be a regular non-linked file");
    const auto bytes = static_cast<std::uint64_t>(info.st_size);
    if (bytes == 0 && empty_wav_check) throw std::runtime_error("This WAV is empty. Choose a WAV file with audio.");
    need(bytes != 0 && bytes <= limit, "Asset size is outside its type budget");
    return bytes;
}

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Checks that `bytes` are a complete PCM or 32-bit float WAV whose first channel is
// audible near the start.
void check_impulse_response(const std::vector<std::uint8_t>& bytes) {
    const char* invalid = "Use a complete PCM or 32-bit float WAV for this impulse response.";
    const std::size_t length = bytes.size();
    const std::uint8_t* data = bytes.data();
    need(length >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0 &&
             u32(data + 4) == length - 8 && length != 12,
         invalid);

    bool have_format = false;
    bool have_data = false;
    std::uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
    std::uint32_t rate = 0;
    std::size_t data_offset = 0, data_size = 0;
    std::size_t at = 12;
    while (at < length) {
        need(length - at >= 8, invalid);
        const std::uint8_t* id = data + at;
        const std::uint64_t chunk = u32(data + at + 4);
        const std::uint64_t padded = chunk + (chunk & 1);
        need(padded <= length - at - 8, invalid);
        const std::uint8_t* body = data + at + 8;
        if (std::memcmp(id, "fmt ", 4) == 0) {
            need(!have_format && chunk >= 16, invalid);
            have_format = true;
            format = u16(body);
            channels = u16(body + 2);
            rate = u32(body + 4);
            block_align = u16(body + 12);
            bits = u16(body + 14);
            if (format == 65534) {
                static constexpr std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
                need(chunk >= 40, invalid);
                const std::uint16_t extension = u16(body + 16);
                need(extension >= 22 && extension <= chunk - 18, invalid);
                need(std::memcmp(body + 24 + 2, tail, sizeof tail) == 0, invalid);
                format = u16(body + 24);
            }
            const bool pcm = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            const bool ieee = format == 3 && bits == 32;
            need((pcm || ieee) && channels >= 1 && channels <= 8 && rate >= 8000 && rate <= 192000 &&
                     block_align >= channels * bits / 8,
                 invalid);
        } else if (std::memcmp(id, "data", 4) == 0) {
            need(!have_data && chunk > 0, invalid);
            have_data = true;
            data_offset = at + 8;
            data_size = static_cast<std::size_t>(chunk);
        }
        at += 8 + static_cast<std::size_t>(padded);
    }
    need(have_format && have_data && data_size >= block_align && data_size % block_align == 0, invalid);

    const std::size_t frames = std::min<std::size_t>(data_size / block_align, 8192);
    const std::size_t width = bits / 8;
    bool audible = false;
    for (std::size_t frame = 0; frame < frames && !audible; ++frame) {
        const std::uint8_t* sample = data + data_offset + frame * block_align;
        if (format == 3) {
            float value;
            std::memcpy(&value, sample, sizeof value);
            audible = std::isfinite(value) && value != 0.0f;
        } else if (width == 1) {
            audible = sample[0] != 128;
        } else {
            for (std::size_t b = 0; b < width; ++b) audible = audible || sample[b] != 0;
        }
    }
    need(audible,
         "This WAV has no usable audio at the start of its first channel. Choose a different impulse response.");
}

std::string content_digest(const fs::path& path, const AssetReference& reference) {
    if (reference.kind != "ir") {
        const auto digest = detail::sha256_file_bounded(path, reference.size_bytes);
        return detail::hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(reference.size_bytes));
    std::ifstream input(path, std::ios::binary);
    input.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const bool complete = input && input.gcount() == static_cast<std::streamsize>(bytes.size());
    char extra;
    const bool ended = complete && !input.read(&extra, 1) && input.eof();
    need(complete && ended, "Impulse response changed during admission.");
    check_impulse_response(bytes);
    const auto digest = detail::sha256_bytes(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    return detail::hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

bool is_space(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

void format_check(const fs::path& path, std::string_view kind, std::uint64_t file_size) {
    if (kind == "nam") {
        const char* incomplete = "Choose a complete .nam model file.";
        const auto read_window = [&](std::uint64_t offset, std::size_t count) {
            std::vector<std::uint8_t> window(count);
            std::ifstream input(path, std::ios::binary);
            input.seekg(static_cast<std::streamoff>(offset));
            input.read(reinterpret_cast<char*>(window.data()), static_cast<std::streamsize>(count));
            need(static_cast<bool>(input) && input.gcount() == static_cast<std::streamsize>(count),
                 "Could not read this .nam model file.");
            return window;
        };
        const std::size_t head_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 4096));
        const std::vector<std::uint8_t> head = read_window(0, head_size);
        std::size_t start = 0;
        if (head.size() >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) start = 3;
        std::size_t first = start;
        while (first < head.size() && is_space(head[first])) ++first;
        if (first < head.size()) need(head[first] == '{', incomplete);
        if (file_size <= 4096) {
            need(first < head.size(), incomplete);
            std::size_t last = head.size();
            while (last > first && is_space(head[last - 1])) --last;
            need(head[last - 1] == '}', incomplete);
        } else {
            const std::vector<std::uint8_t> tail = read_window(file_size - 4096, 4096);
            std::size_t last = tail.size();
            while (last > 0 && is_space(tail[last - 1])) --last;
            if (last > 0) need(tail[last - 1] == '}', incomplete);
        }
    } else if (kind == "namb") {
        const char* incomplete = "Choose a complete .namb model file.";
        need(file_size >= 80, incomplete);
        std::array<std::uint8_t, 32> header{};
        std::ifstream input(path, std::ios::binary);
        input.read(reinterpret_cast<char*>(header.data()), header.size());
        need(static_cast<bool>(input), "Could not read this .namb model file.");
        const std::uint32_t declared = u32(header.data() + 8);
        need(u32(header.data()) == 1312902466u && u16(header.data() + 4) == 1 && declared >= 80 &&
                 declared <= file_size,
             incomplete);
    }
}

bool is_regular_asset_entry(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

ContentAddressedAssetCatalog::ContentAddressedAssetCatalog(fs::path root) : root_(std::move(root)) {
    directory(root_, false);
}

ResolvedAsset ContentAddressedAssetCatalog::resolve(const AssetReference& reference) const {
    validate_asset(reference);
    try {
        directory(root_, false);
        const fs::path object = path_for(root_, reference);
        const std::uint64_t limit = asset_size_limit(reference.kind);
        need(size(object, limit, false) == reference.size_bytes, "Asset size changed");
        need(content_digest(object, reference) == reference.sha256, "Asset hash changed");
        need(size(object, limit, false) == reference.size_bytes, "Asset changed while hashing");
        return ResolvedAsset{reference.slot, reference.sha256, reference.kind, reference.size_bytes, object};
    } catch (const std::exception&) {
        const std::string message = "Cannot verify " + reference.kind + " asset " + reference.sha256.substr(0, 12) +
                                    " (slot " + std::to_string(reference.slot) +
                                    "): missing, changed, unreadable, or unsupported; re-import the exact original file";
        if (reference.kind == "ir") throw ImpulseResponseUnavailable(message);
        throw std::runtime_error(message);
    }
}

ResolvedAsset ContentAddressedAssetCatalog::import_asset(const fs::path& source, std::string_view kind,
                                                         std::uint8_t slot, ExistingAsset existing,
                                                         const std::function<void()>& cancel) const {
    const std::uint64_t limit = asset_size_limit(kind);
    AssetReference reference;
    reference.slot = slot;
    reference.kind = std::string(kind);
    reference.size_bytes = size(source, limit, kind == "ir");
    const bool user_file = existing == ExistingAsset::user_file;
    if (user_file) format_check(source, kind, reference.size_bytes);
    reference.sha256 = content_digest(source, reference);
    validate_asset(reference);
    if (cancel) cancel();

    directory(root_, true);
    // Staging files of killed imports (of any process) go first.
    (void)sweep_stale_files(root_, is_import_staging_name);
    const fs::path object = path_for(root_, reference);
    const bool repair_allowed = (user_file && (kind == "ir" || kind == "nam" || kind == "namb")) ||
                                (existing == ExistingAsset::repair_ir && kind == "ir");
    std::error_code error;
    if (fs::exists(fs::symlink_status(object, error))) {
        try {
            return resolve(reference);
        } catch (const std::runtime_error&) {
            if (!(is_regular_asset_entry(object) && repair_allowed)) throw;
        }
    }

    // The copy fails with the file system's own error (a full disk as StorageFull); one
    // that copied nothing is "Cannot stage asset".
    const platform::Descriptor in = open_import_source(source, nullptr);
    ImportStaging staging(root_, nullptr);
    need(staging.copy_from(in, nullptr, nullptr) != 0, "Cannot stage asset");
    staging.finish(nullptr);
    need(size(staging.path(), limit, false) == reference.size_bytes &&
             content_digest(staging.path(), reference) == reference.sha256,
         "Asset changed during import");
    if (user_file) format_check(staging.path(), kind, reference.size_bytes);

    bool replaced = false;  // the staging file became the object
    if (::link(staging.path().c_str(), object.c_str()) != 0) {
        if (is_no_space(errno) && !fs::exists(fs::symlink_status(object, error))) throw StorageFull();
        bool intact = true;
        try {
            resolve(reference);
        } catch (const std::runtime_error&) {
            intact = false;
            if (!(repair_allowed && is_regular_asset_entry(object))) throw;
        }
        if (!intact) {
            const bool ir = kind == "ir";
            const char* preserve = ir ? "Could not preserve the damaged impulse response for recovery."
                                      : "Could not preserve the damaged NAM model for recovery.";
            const fs::path quarantine = directory(root_ / "Quarantine", true);
            const fs::path kept =
                quarantine / (reference.sha256 + "-" + random_hex() + std::string(asset_extension(kind)));
            need(::link(object.c_str(), kept.c_str()) == 0, preserve);
            if (!is_regular_asset_entry(kept)) {
                std::error_code ignored;
                fs::remove(kept, ignored);
                throw std::runtime_error(preserve);
            }
            need(::rename(staging.path().c_str(), object.c_str()) == 0,
                 ir ? "Could not restore this impulse response. The damaged file was preserved."
                    : "Could not restore this NAM model. The damaged file was preserved.");
            staging.retire();
            replaced = true;
        }
    }
    // A failed removal of the staging file is the import's error.
    if (!replaced) staging.remove();
    return resolve(reference);
}

}  // namespace orvex::appliance
