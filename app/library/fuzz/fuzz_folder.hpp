// A private data folder for the library fuzz targets, made once per process, and the
// rule they check: every refusal is an exception carrying a message, never a crash.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/library/local_effect_library.hpp"
#include "platform/private_files.hpp"

namespace orvex::library_fuzz {

namespace fs = std::filesystem;

inline const fs::path& folder() {
    static const fs::path path = [] {
        const fs::path made = appliance::detail::create_private_temp_directory();
        ::setenv("XDG_DATA_HOME", made.c_str(), 1);
        ::setenv("HOME", made.c_str(), 1);
        return made;
    }();
    return path;
}

inline plugin::LocalEffectLibrary library() { return {folder() / "Orvex Audio Desktop" / "Effects"}; }

inline void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void reset() {
    std::error_code ignored;
    for (const char* child : {"Effects", "Assets", "Presets", "ModelPresentation"}) {
        fs::remove_all(folder() / "Orvex Audio Desktop" / child, ignored);
    }
}

// Refusals are exceptions with a message; anything else (a crash, a sanitizer report)
// stops the fuzzer.
template <typename Call>
void refused_or_done(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        if (error.what() == nullptr) std::abort();
    }
}

}  // namespace orvex::library_fuzz
