// The announcement store's dismissal readers on arbitrary files: "dismissed-v2.json" and the
// legacy "dismissed-v1.json" in a folder of this run. The first byte chooses which of the two
// files the input fills (the rest split at the first NUL byte: v2, then v1); every answer
// must keep the readers' rules, and a dismissal written over whatever was read must leave a
// well-formed record that holds it first.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "app/backend/files.hpp"
#include "app/editor/announcement_store.hpp"
#include "json/json.hpp"

namespace {

namespace fs = std::filesystem;

// The run's folder, removed when the run ends.
struct Folder {
    Folder() {
        std::string name = (fs::temp_directory_path() / "orvex-dismissal-fuzz-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) __builtin_trap();
        path = name;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

const fs::path& folder() {
    static const Folder run;
    return run.path;
}

void put(const char* name, bool present, const std::string& bytes) {
    const fs::path path = folder() / name;
    std::error_code ignored;
    fs::remove(path, ignored);
    if (present) std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvex::plugin::announcements::Store;
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = rest.find('\0');
    const std::string v2 = rest.substr(0, split);
    const std::string v1 = split == std::string::npos ? std::string() : rest.substr(split + 1);
    put(Store::dismissed_name, (data[0] & 1) != 0, v2);
    put(Store::legacy_name, (data[0] & 2) != 0, v1);

    const Store store(orvex::plugin::backend::files::file(folder()));
    // Never an answer for an id no record may hold.
    if (store.dismissed("") || store.dismissed(std::string(161, 'a')) || store.dismissed("bad\x01id")) __builtin_trap();
    // Any other id is answered without throwing (the readers take every failure as "not dismissed").
    for (const std::string& id : {std::string("a"), std::string("x"), v2.substr(0, 16), v1.substr(0, 16)})
        (void)store.dismissed(id);

    if ((data[0] & 4) == 0) return 0;
    try {
        store.dismiss("fuzz-new");
    } catch (const std::runtime_error&) {
        return 0;  // a busy lock or an unwritable folder: nothing is claimed
    }
    if (!store.dismissed("fuzz-new")) __builtin_trap();
    std::ifstream in(folder() / Store::dismissed_name, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    const auto record = orvex::json::parse(written, 4);
    const auto& ids = record.asObject().at("announcementIds").asArray();
    if (ids.empty() || ids.size() > 32 || ids[0].asString() != "fuzz-new") __builtin_trap();
    if (record.asObject().at("schemaVersion").asNumber() != 2.0) __builtin_trap();
    return 0;
}
