// A private data folder for library tests (XDG_DATA_HOME pointed at it), small files and
// boards.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/library/local_effect_library.hpp"
#include "app/model/preset.hpp"
#include "pedalboard/snapshot.hpp"
#include "platform/private_files.hpp"

namespace orvex::library_test {

namespace fs = std::filesystem;

// A new private folder, removed afterwards; XDG_DATA_HOME points at it while it lives
// (and HOME too, with XDG_RUNTIME_DIR cleared, so that the named locks keep their files
// in it: the tests' locks are then their own).
class DataFolder {
public:
    DataFolder() : path_(appliance::detail::create_private_temp_directory()) {
        save("XDG_DATA_HOME", data_);
        save("HOME", home_);
        save("XDG_RUNTIME_DIR", runtime_);
        ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
        fs::create_directories(path_ / "home");
        ::setenv("HOME", (path_ / "home").c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~DataFolder() {
        restore("XDG_DATA_HOME", data_);
        restore("HOME", home_);
        restore("XDG_RUNTIME_DIR", runtime_);
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    DataFolder(const DataFolder&) = delete;
    DataFolder& operator=(const DataFolder&) = delete;

    const fs::path& path() const { return path_; }
    fs::path data_root() const { return path_ / "Orvex Audio Desktop"; }
    plugin::LocalEffectLibrary library() const { return {data_root() / "Effects"}; }

private:
    static void save(const char* name, std::optional<std::string>& slot) {
        if (const char* value = std::getenv(name)) slot = value;
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) ::setenv(name, slot->c_str(), 1);
        else ::unsetenv(name);
    }
    fs::path path_;
    std::optional<std::string> data_;
    std::optional<std::string> home_;
    std::optional<std::string> runtime_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777u) : 0u;
}

inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string hash_of(char c) { return std::string(64, c); }

// The least file an effect import accepts: the header of a 32-bit little-endian ARM shared
// object, one program header and `body` bytes of `fill`, all in one loadable segment.
inline std::string arm_shared_object(std::size_t body = 200, char fill = '\x5a') {
    std::string elf(52 + 32, '\0');
    const auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) elf[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F';
    elf[4] = 1;       // 32-bit
    elf[5] = 1;       // little-endian
    elf[6] = 1;       // version
    put(16, 3, 2);    // shared object
    put(18, 40, 2);   // ARM
    put(20, 1, 4);    // version
    put(28, 52, 4);   // program headers right after the header
    put(40, 52, 2);   // header size
    put(42, 32, 2);   // program header size
    put(44, 1, 2);    // one program header
    put(46, 40, 2);   // section header size (no sections)
    const auto total = static_cast<std::uint32_t>(elf.size() + body);
    put(52, 1, 4);           // PT_LOAD
    put(52 + 16, total, 4);  // file size: the whole file
    put(52 + 20, total, 4);  // memory size
    put(52 + 24, 5, 4);      // readable, executable
    put(52 + 28, 0x1000, 4); // alignment
    return elf + std::string(body, fill);
}

// A plain effect node named `id`.
inline pedalboard::Node plain_node(const std::string& id, const std::string& effect = hash_of('a')) {
    pedalboard::Node node;
    node.id = id;
    node.effectSha256 = effect;
    node.controlMapping.mode = appliance::ControlMappingMode::constructor_defaults;
    node.activeKnobs = 0;
    return node;
}

// A board of `pedals` plain pedals named `name`.
inline pedalboard::Preset board(const std::string& name, int pedals = 1, float input_db = 0.0f) {
    std::vector<pedalboard::Node> nodes;
    pedalboard::Preset::Slots slots;
    for (int i = 0; i < pedals; ++i) {
        nodes.push_back(plain_node("pedal-" + std::to_string(i)));
        slots[static_cast<std::size_t>(i)] = nodes.back().id;
    }
    return pedalboard::Preset::create(pedalboard::Snapshot::create(std::move(nodes), 1, 256), slots, name, input_db,
                                      0.0f);
}

// The message of the exception `call` throws, or "" when it throws none.
inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// The n-th made-up UUID of the tests (its number in the first and last fields).
inline std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

}  // namespace orvex::library_test
