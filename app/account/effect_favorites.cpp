// The favourites file: strict reading, locked read-modify-write, atomic publication.

#include "app/account/effect_favorites.hpp"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/files.hpp"
#include "app/backend/platform/exclusive_named_lock.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin {

namespace {

[[noreturn]] void refuse() { throw std::runtime_error(EffectFavorites::refusal); }

bool hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::mutex& favorites_mutex() {
    static std::mutex instance;
    return instance;
}

std::string folder_digest(juce::File const& folder) {
    auto const text = folder.getFullPathName().toStdString();
    return juce::SHA256(text.data(), text.size()).toHexString().toLowerCase().toStdString();
}

// The folder as it stands: absent (false), a plain directory (true), anything else refused.
bool folder_present(juce::File const& folder) {
    std::error_code error;
    auto const status = std::filesystem::symlink_status(backend::files::path(folder), error);
    if (error || status.type() == std::filesystem::file_type::not_found) {
        if (error && error != std::errc::no_such_file_or_directory) refuse();
        return false;
    }
    if (status.type() != std::filesystem::file_type::directory) refuse();
    return true;
}

std::set<std::string> read_locked(EffectFavorites const& store) {
    if (!folder_present(store.folder())) return {};
    auto const target = store.file();
    std::error_code error;
    auto const status = std::filesystem::symlink_status(backend::files::path(target), error);
    if (status.type() == std::filesystem::file_type::not_found) return {};
    // The bounded read's own errors say what was wrong with the file.
    auto const bytes = backend::files::read(target, EffectFavorites::max_file_bytes);
    return EffectFavorites::parse(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

}  // namespace

bool EffectFavorites::valid_key(std::string const& key) {
    std::string_view const k(key);
    if (k.starts_with("sha256:")) return hex64(k.substr(7));
    if (k.starts_with("model:")) {
        auto const rest = k.substr(6);
        auto const colon = rest.find(':');
        if (colon == std::string_view::npos) return false;
        auto const kind = rest.substr(0, colon);
        return (kind == "ir" || kind == "nam" || kind == "namb") && hex64(rest.substr(colon + 1));
    }
    if (k.starts_with("catalog:")) {
        if (k.size() > 128) return false;
        auto const rest = k.substr(8);
        auto const colon = rest.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon > 10) return false;
        for (char c : rest.substr(0, colon))
            if (c < '0' || c > '9') return false;
        auto const guid = rest.substr(colon + 1);
        if (guid.empty()) return false;
        for (char c : guid)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
                return false;
        return true;
    }
    return false;
}

// Malformed JSON, too deep a nesting, a value of another kind and a missing member raise the
// JSON layer's own errors; every other broken rule raises the store's refusal.
std::set<std::string> EffectFavorites::parse(std::string_view text) {
    if (text.size() > max_file_bytes) refuse();
    json::Value const root = json::parse(text, 4);
    auto const& object = root.asObject();
    if (object.size() != 2) refuse();
    auto const& version = object.at("schemaVersion");
    if (!version.hasCanonicalUnsignedIntegerSyntax() || version.asNumber() != 1.0) refuse();
    auto const& keys = object.at("keys").asArray();
    if (keys.size() > max_keys) refuse();
    std::set<std::string> out;
    for (auto const& k : keys) {
        auto const& key = k.asString();
        if (!valid_key(key) || !out.insert(key).second) refuse();
    }
    return out;
}

std::set<std::string> EffectFavorites::read() const { return read_locked(*this); }

std::set<std::string> EffectFavorites::set(std::string const& key, bool on) const {
    if (!valid_key(key)) refuse();
    const backend::platform::ExclusiveNamedLock lock(favorites_mutex(), "orvex-effect-favorites-" + folder_digest(folder_),
                                                     250, EffectFavorites::refusal);
    auto keys = read_locked(*this);
    if (on)
        keys.insert(key);
    else
        keys.erase(key);
    if (keys.size() > max_keys) refuse();
    json::Array list;
    for (auto const& k : keys) list.emplace_back(k);
    json::Object root;
    root.emplace("schemaVersion", json::Value(1));
    root.emplace("keys", json::Value(std::move(list)));
    auto const text = json::stringify(json::Value(std::move(root)));
    // The publication's own errors; the previous file stays whole.
    backend::files::publish(file(), std::vector<std::uint8_t>(text.begin(), text.end()));
    return keys;
}

}  // namespace orvex::plugin
