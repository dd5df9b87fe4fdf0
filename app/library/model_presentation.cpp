/*
 * Keeps the display texts and image names of a library entry in one small JSON file per entry and
 * reads them back. Loading gives null for a missing, damaged or mismatched file, so an entry
 * merely goes without its presentation, whereas a refused write throws. Both writing calls hold a
 * lock shared by threads and processes; loading takes none, which lets the conditional replacement
 * load and write under a single hold. What is written is first checked against the reader's own
 * limits.
 */
#include "app/library/model_presentation.hpp"

#include <mutex>
#include <stdexcept>

#include "app/library/local_effect_library.hpp"
#include "app/backend/platform/exclusive_named_lock.hpp"
#include "app/backend/files.hpp"
#include "json/json.hpp"

namespace orvex::plugin::backend {

using platform::ExclusiveNamedLock;
namespace {

constexpr std::size_t maximum_text_bytes = 16384;

// Empty means there is no image; anything else must be a full hash of 64 lower-case hex digits.
bool content_name(const std::string& text) { return text.empty() || orvex::appliance::is_lower_hex_sha256(text); }

// The limit counts bytes, not characters, and a missing key throws from at().
std::string field(const orvex::json::Value& value, const std::string& key, std::size_t limit) {
    const std::string& text = value.asObject().at(key).asString();
    if (text.size() > limit) refuse_model_presentation();
    // unsigned char matters: as signed values, the bytes of non-ASCII UTF-8 text would be negative
    // and be refused as control characters.
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) refuse_model_presentation();
    }
    return text;
}

// No part of the path may be a symbolic link.
void safe_parent(const juce::File& file) {
    for (juce::File at = file;;) {
        if (at.isSymbolicLink()) refuse_model_presentation();
        const juce::File parent = at.getParentDirectory();
        // The root directory is its own parent, which ends the walk.
        if (parent == at) return;
        at = parent;
    }
}

juce::File metadata_file(const LocalEffectLibrary& library, const LibraryEffect& entry) {
    if (!entry.asset) refuse_model_presentation();
    (void)new_effect_node(entry);
    // Effect, kind and asset hash together form the name, so one effect with two different assets
    // gets two files.
    return as_file(library.root.parent_path() / "ModelPresentation" /
                   (entry.id + "-" + entry.asset->kind + "-" + entry.asset->sha256 + ".json"));
}

// Writers of one process, then of every process sharing the data root.
ExclusiveNamedLock presentation_publication() {
    // A function static, so all callers in the process share one mutex. The returned lock must be
    // bound to a variable, because a discarded temporary would release it at once.
    static std::mutex threads;
    return ExclusiveNamedLock(threads, "OrvexAudioModelPresentationPublication", 2000, model_presentation_refused);
}

// The caller must already hold the publication lock.
void write_model_presentation(const LocalEffectLibrary& library, const LibraryEffect& entry,
                              const ModelPresentation& presentation) {
    orvex::json::Object object;
    object.emplace("version", orvex::json::Value(1));
    object.emplace("identity", orvex::json::Value(library_identity(entry)));
    object.emplace("name", orvex::json::Value(presentation.name));
    object.emplace("label", orvex::json::Value(presentation.label));
    object.emplace("pack", orvex::json::Value(presentation.pack));
    object.emplace("author", orvex::json::Value(presentation.author));
    object.emplace("gear", orvex::json::Value(presentation.gear));
    object.emplace("cover", orvex::json::Value(presentation.cover));
    object.emplace("avatar", orvex::json::Value(presentation.avatar));
    object.emplace("artworkSource", orvex::json::Value(presentation.artworkSource));
    object.emplace("artworkReady", orvex::json::Value(presentation.artworkReady));
    object.emplace("tone3000", orvex::json::Value(presentation.tone3000));
    // Written only when set; the loader reads an absent flag as false.
    if (presentation.coverExpected) object.emplace("coverExpected", orvex::json::Value(true));
    if (presentation.avatarExpected) object.emplace("avatarExpected", orvex::json::Value(true));
    const std::string text = orvex::json::stringify(orvex::json::Value(std::move(object)));
    // The same limit applies when loading, so a larger file could be stored but not read again.
    if (text.size() > maximum_text_bytes) refuse_model_presentation();
    try {
        // Parses its own output to run the texts through the loader's checks. A pack name of 257
        // bytes is refused here instead of making the whole stored file unreadable later.
        const orvex::json::Value parsed = orvex::json::parse(text, 4);
        for (const char* key : {"name", "label", "pack", "author", "gear"}) (void)field(parsed, key, 256);
    } catch (const std::exception&) {
        refuse_model_presentation();
    }
    if (!content_name(presentation.cover) || !content_name(presentation.avatar) ||
        !content_name(presentation.artworkSource)) {
        refuse_model_presentation();
    }
    const juce::File file = metadata_file(library, entry);
    // Checked before publishing, so nothing is written through a linked folder.
    safe_parent(file.getParentDirectory());
    backend::files::publish(file, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace

std::shared_ptr<const ModelPresentation> load_model_presentation(const LocalEffectLibrary& library,
                                                                 const LibraryEffect& entry) noexcept {
    // The function is noexcept, so an exception that escaped would end the process; the catch-all
    // turns each one into null.
    try {
        const juce::File file = metadata_file(library, entry);
        safe_parent(file.getParentDirectory());
        const std::vector<std::uint8_t> bytes = backend::files::read(file, maximum_text_bytes);
        const orvex::json::Value value =
            orvex::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 4);
        const auto& object = value.asObject();
        const auto& version = object.at("version");
        if (!version.hasCanonicalUnsignedIntegerSyntax() || version.asNumber() != 1.0) return nullptr;
        // The identity inside the file must match the entry too, so a file copied to another
        // entry's name is not used.
        if (field(value, "identity", 256) != library_identity(entry)) return nullptr;
        auto result = std::make_shared<ModelPresentation>();
        result->name = field(value, "name", 256);
        result->label = field(value, "label", 256);
        result->pack = field(value, "pack", 256);
        result->author = field(value, "author", 256);
        result->gear = field(value, "gear", 256);
        result->cover = field(value, "cover", 64);
        result->avatar = field(value, "avatar", 64);
        // The artwork source and the flags may be absent and then stay empty or false. The other
        // fields are required, and a missing one makes the result null.
        if (object.count("artworkSource") != 0) result->artworkSource = field(value, "artworkSource", 64);
        const auto flag = [&](const char* key) {
            const auto found = object.find(key);
            return found != object.end() && found->second.asBool();
        };
        result->artworkReady = flag("artworkReady");
        result->tone3000 = flag("tone3000");
        result->coverExpected = flag("coverExpected");
        result->avatarExpected = flag("avatarExpected");
        if (!content_name(result->artworkSource) || !content_name(result->cover) || !content_name(result->avatar)) {
            return nullptr;
        }
        return result;
    } catch (...) {
        return nullptr;
    }
}

// Overwrites whatever is stored; callers that build on an earlier state use the conditional
// replacement below.
void save_model_presentation(const LocalEffectLibrary& library, const LibraryEffect& entry,
                             const ModelPresentation& presentation) {
    const ExclusiveNamedLock lock = presentation_publication();
    write_model_presentation(library, entry, presentation);
}

bool replace_model_presentation(const LocalEffectLibrary& library, const LibraryEffect& entry,
                                const ModelPresentation& expected, const ModelPresentation& next) {
    const ExclusiveNamedLock lock = presentation_publication();
    const auto stored = load_model_presentation(library, entry);
    // Compared under the lock, so a presentation stored since the caller read `expected` is kept
    // and the result is false. A missing or unreadable file also gives false, while a refused
    // write throws.
    if (stored == nullptr || !(*stored == expected)) return false;
    write_model_presentation(library, entry, next);
    return true;
}

bool needs_tone3000_artwork_rehydration(const LibraryEffect& entry) noexcept {
    // An entry without a loaded presentation gives false, as there is no stored state for a
    // replacement to compare with.
    return entry.asset.has_value() && entry.presentation != nullptr && !entry.presentation->tone3000;
}

}  // namespace orvex::plugin::backend
