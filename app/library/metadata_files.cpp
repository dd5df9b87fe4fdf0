#include "app/library/metadata_files.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <system_error>

#include "app/library/library_files.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin::metadata_files {

std::vector<std::uint8_t> read(const juce::File& file, std::uint64_t limit) {
    const auto bytes = library_files::read_bounded(as_path(file), 1, limit);
    if (!bytes) throw std::runtime_error("Cache file is missing, linked or oversized");
    return {bytes->begin(), bytes->end()};
}

void publish(const juce::File& file, const std::vector<std::uint8_t>& bytes) {
    const std::filesystem::path path = as_path(file);
    const std::filesystem::path folder = path.parent_path();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error || ::chmod(folder.c_str(), 0700) != 0) throw std::runtime_error("Cannot create cache directory");
    } else if (!S_ISDIR(info.st_mode)) {
        throw std::runtime_error("Cache directory is not a regular directory");
    }
    library_files::publish_bytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                 {"Cache destination is not a regular file", "Could not stage cache file",
                                  "Could not publish cache file"});
}

}  // namespace orvex::plugin::metadata_files
