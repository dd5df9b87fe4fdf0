#pragma once
// Temporary folders and files for the store tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "catalog/sha256.hpp"
#include "platform/private_files.hpp"

namespace orvex::test {

class TemporaryFolder {
public:
    TemporaryFolder() : path_(appliance::detail::create_private_temp_directory()) {}
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Names in `folder` that start with `prefix`.
inline std::vector<std::string> entries_starting_with(const std::filesystem::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

inline bool running_as_root() { return ::geteuid() == 0; }

// A user id that is not ours, for ownership checks (needs root to hand files over).
inline constexpr uid_t foreign_uid = 65534;

// The lower-case hex SHA-256 of `bytes`: the name the stores give a blob.
inline std::string digest_of(const std::string& bytes) {
    const auto digest = appliance::detail::sha256_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return appliance::detail::hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace orvex::test
