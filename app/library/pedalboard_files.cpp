// Reading and writing board preset files (".orvexboard.json" and the library's model
// records).
#include "app/library/library_files.hpp"
#include "app/library/local_effect_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace orvex::plugin {
namespace {

constexpr std::uint64_t maximum_board_bytes = 294912;

}  // namespace

orvex::pedalboard::Preset LocalEffectLibrary::read_preset(const juce::File& file) {
    const std::filesystem::path path = as_path(file);
    const auto size = library_files::regular_file_size(path);
    if (!size || *size < 1 || *size > maximum_board_bytes) {
        throw std::runtime_error("Pedalboard must be a regular JSON file within the supported size.");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("Cannot read Pedalboard.");
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw std::runtime_error("Pedalboard must be a regular JSON file within the supported size.");
    }
    // Room for one byte more than the file had, to see whether it grew.
    const auto room = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), maximum_board_bytes) + 1;
    std::string bytes(static_cast<std::size_t>(room), '\0');
    std::size_t have = 0;
    if (!library_files::read_into(fd, bytes.data(), bytes.size(), have)) {
        ::close(fd);
        throw std::runtime_error("Cannot read Pedalboard.");
    }
    if (have == bytes.size() && have <= maximum_board_bytes) {
        // The file grew after it was examined: read on up to the bound (a failing read
        // ends it there).
        bytes.resize(static_cast<std::size_t>(maximum_board_bytes) + 1);
        library_files::read_into(fd, bytes.data(), bytes.size(), have);
    }
    ::close(fd);
    if (have > maximum_board_bytes) throw std::runtime_error("Pedalboard exceeds the supported size.");
    bytes.resize(have);
    return orvex::pedalboard::Preset::from_json(bytes);
}

void LocalEffectLibrary::save_preset(const juce::File& file, const orvex::pedalboard::Preset& preset) {
    const std::string text = preset.to_json();
    (void)orvex::pedalboard::Preset::from_json(text);  // never save what does not read back
    library_files::publish_text(as_path(file), text,
                                {"Save destination must be a regular file, not a link or directory.",
                                 "Could not write temporary Pedalboard.", "Could not atomically save Pedalboard."});
}

}  // namespace orvex::plugin
