/*
 * Turns the service's reply into at most one checked announcement and keeps that and the dismissed
 * ids in a folder. A refresh takes the cached state first as its fallback, then fetches, parses,
 * looks up the dismissal and writes the result back in the reply's own shape, so the cache is read
 * through the same parser as the network. Dismissing rereads the stored ids under a process mutex
 * and a named lock, merges the new one and writes two files. Lookups take no lock and treat an
 * unreadable file as holding nothing.
 */
#include "app/editor/announcement_store.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "app/backend/errors.hpp"
#include "app/backend/files.hpp"
#include "app/backend/platform/named_lock.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "catalog/sha256.hpp"
#include "json/json.hpp"

namespace orvex::plugin::announcements {
namespace {

namespace files = backend::files;
using json::Value;

constexpr const char* kInvalid = "Invalid announcement response";
constexpr std::uint64_t kReplyLimit = 65536;
constexpr std::size_t kMostDismissals = 32;

[[noreturn]] void invalid() { throw std::runtime_error(kInvalid); }

// The lead byte fixes how many bytes follow and narrows the range of the second one, which shuts
// out overlong forms, surrogates and values above U+10FFFF. For example E0 80 80 fails because the
// second byte must be at least A0, and ED A0 80 (a surrogate) fails because it may be at most 9F.
bool valid_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) extra = 1;
        else if (c == 0xe0) { extra = 2; low = 0xa0; }
        else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) extra = 2;
        else if (c == 0xed) { extra = 2; high = 0x9f; }
        else if (c == 0xf0) { extra = 3; low = 0x90; }
        else if (c >= 0xf1 && c <= 0xf3) extra = 3;
        else if (c == 0xf4) { extra = 3; high = 0x8f; }
        else return false;
        // The distance to the end counts the lead byte too, so a three-byte character (extra is 2)
        // needs a distance of 3. This must come before the reads of p[1] and beyond.
        if (end - p <= extra) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i <= extra; ++i)
            if (p[i] < 0x80 || p[i] > 0xbf) return false;
        p += extra + 1;
    }
    return true;
}

// The limit counts bytes. The cast matters where plain char is signed: without it, bytes from 0x80
// up would be negative and fail as control characters.
bool valid_id(const std::string& id) {
    if (id.empty() || id.size() > 160) return false;
    return std::none_of(id.begin(), id.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// An empty string counts as blank, since all_of holds for an empty range; a required text is thus
// refused both when empty and when it is only whitespace.
bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The result points into the object, so the parsed root has to stay alive while it is used.
// Callers check isObject() first.
const Value* member(const Value& object, const char* key) {
    const auto& members = object.asObject();
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

// One member of the reply's announcement object (the untrimmed value).
std::string text(const Value& object, const char* key, std::size_t limit, bool required, bool multi_line) {
    const Value* value = member(object, key);
    // An absent key and an explicit null are treated alike: an error for a required text, an empty
    // string for an optional one.
    if (value == nullptr || value->isNull()) {
        if (required) invalid();
        return {};
    }
    const std::string& s = value->asString();  // another kind throws the JSON code's own error
    if (s.size() > limit || !valid_utf8(s)) invalid();
    if (required && blank(s)) invalid();
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0x7f) invalid();
        // Single-line texts refuse every control byte, so an id that passed here cannot contain a
        // line feed; image_key relies on that.
        if (b < 0x20 && !(multi_line && (c == '\t' || c == '\n' || c == '\r'))) invalid();
    }
    return s;
}

juce::File child(const juce::File& folder, const char* name) { return folder.getChildFile(name); }

// A failed read becomes an empty optional, so callers handle a missing file and an unreadable one
// as nothing stored.
std::optional<std::string> read_text(const juce::File& file, std::uint64_t limit) {
    try {
        const auto bytes = files::read(file, limit);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> legacy_dismissal(const juce::File& folder) {
    try {
        const auto body = read_text(child(folder, Store::legacy_name), 1024);
        if (!body) return std::nullopt;
        const Value root = json::parse(*body, 3);
        if (!root.isObject() || root.asObject().size() != 1) return std::nullopt;
        const Value* id = member(root, "announcementId");
        if (id == nullptr || !id->isString() || !valid_id(id->asString())) return std::nullopt;
        return id->asString();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The order is the stored one, most recent first. One malformed entry discards the whole list, and
// the next dismiss() then starts again from the legacy id and the new one.
std::vector<std::string> recent_dismissals(const juce::File& folder) {
    try {
        const auto body = read_text(child(folder, Store::dismissed_name), 16384);
        if (!body) return {};
        const Value root = json::parse(*body, 4);
        if (!root.isObject() || root.asObject().size() != 2) return {};
        const Value* version = member(root, "schemaVersion");
        if (version == nullptr || !version->hasCanonicalUnsignedIntegerSyntax() || version->asNumber() != 2.0) return {};
        const Value* ids = member(root, "announcementIds");
        if (ids == nullptr || !ids->isArray() || ids->asArray().size() > kMostDismissals) return {};
        std::vector<std::string> out;
        for (const Value& id : ids->asArray()) {
            if (!id.isString() || !valid_id(id.asString())) return {};
            out.push_back(id.asString());
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

void publish_json(const juce::File& file, const Value& value) {
    const std::string text = json::stringify(value);
    files::publish(file, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Mirrors the service's reply so that parse_response can read it back. No announcement is stored
// as a null data member, which keeps a confirmed "none" distinct from a missing file. isActive can
// be fixed to true because the parser yields no announcement for an inactive one.
Value written_form(const std::optional<Announcement>& a) {
    json::Object root;
    root["status"] = Value(1);
    if (!a) {
        root["data"] = Value(nullptr);
    } else {
        json::Object data;
        data["announcementId"] = a->id;
        data["title"] = a->title;
        data["description"] = a->description;
        data["imageUrl"] = a->image_url;
        data["actionText"] = a->action_text;
        data["actionUrl"] = a->action_url;
        data["isActive"] = true;
        root["data"] = Value(std::move(data));
    }
    return Value(std::move(root));
}

// Serialises the dismissals of every store of this process before the folder's own lock.
std::mutex& dismissal_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// The error_code overload does not throw: a folder that does not exist yet, or cannot be queried,
// counts as not linked, so a first write may create it.
bool linked(const juce::File& folder) {
    std::error_code error;
    return std::filesystem::is_symlink(files::path(folder), error);
}

// The key changes when either the id or the address does. As a parsed id holds no line feed, two
// different pairs cannot join into the same text.
std::string image_key(const Announcement& announcement) {
    return appliance::detail::hex_lower(
        appliance::detail::sha256_bytes(std::string_view(announcement.id + "\n" + announcement.image_url)));
}

// Keeps two outcomes apart: an exception means the reply is unusable, an empty optional means the
// service has nothing to show. refresh() overwrites the cache only for the second.
std::optional<Announcement> parse_response(const std::string& body) {
    if (body.empty() || body.size() > kReplyLimit) invalid();
    const Value root = json::parse(body, 8);
    if (!root.isObject()) invalid();
    if (const Value* status = member(root, "status")) {
        // Written as a negated comparison so that NaN would be refused too.
        if (!status->isNumber() || !(status->asNumber() >= 0.0)) invalid();
    }
    const auto& members = root.asObject();
    const Value& data = members.at("data");  // a missing key throws the container's error
    if (data.isNull()) return std::nullopt;
    if (!data.isObject()) invalid();
    if (const Value* active = member(data, "isActive")) {
        if (!active->isBool()) invalid();
        // Returns before the texts are checked, so an inactive announcement may lack them.
        if (!active->asBool()) return std::nullopt;
    }
    Announcement a;
    a.id = text(data, "announcementId", 160, true, false);
    a.title = text(data, "title", 240, true, false);
    a.description = text(data, "description", 24000, true, true);
    a.image_url = text(data, "imageUrl", 2048, false, false);
    a.action_text = text(data, "actionText", 80, false, false);
    a.action_url = text(data, "actionUrl", 2048, false, false);
    // A picture or link that fails its rule is dropped while the announcement itself is kept.
    if (!public_image_url(a.image_url)) a.image_url.clear();
    if (!safe_action_url(a.action_url)) {
        a.action_url.clear();
        a.action_text.clear();
    }
    // Has to follow the link check, so that the default label goes only to a link that survived
    // it.
    if (!a.action_url.empty() && a.action_text.empty()) a.action_text = "Learn more";
    return a;
}

bool Store::dismissed(const std::string& id) const {
    if (!valid_id(id) || linked(folder_)) return false;
    if (legacy_dismissal(folder_) == id) return true;
    const auto ids = recent_dismissals(folder_);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void Store::dismiss(const std::string& id) const {
    if (!valid_id(id)) invalid();
    if (linked(folder_)) throw std::runtime_error("Linked announcement cache");
    std::lock_guard process(dismissal_mutex());
    const std::string digest = appliance::detail::hex_lower(
        appliance::detail::sha256_bytes(std::string_view(folder_.getFullPathName().toStdString())));
    backend::platform::NamedLock lock("orvex-announcement-dismissal-" + digest);
    // Giving up here leaves both files as they were, since nothing has been written yet.
    if (!lock.enter(250)) throw std::runtime_error("Announcement dismissal is busy");
    files::directory(folder_);
    // Read only once the lock is held; a list read earlier could miss an id that another process
    // just added, and the write below would erase it.
    auto ids = recent_dismissals(folder_);
    // Removing before inserting keeps each id once: moving b to the front of a, b, c gives b, a,
    // c.
    const auto to_front = [&ids](const std::string& value) {
        ids.erase(std::remove(ids.begin(), ids.end(), value), ids.end());
        ids.insert(ids.begin(), value);
    };
    // The legacy id goes in first so that the new one ends up ahead of it: a list of a, b with
    // legacy c and new id d becomes d, c, a, b.
    if (const auto legacy = legacy_dismissal(folder_)) to_front(*legacy);
    to_front(id);
    // Drops the oldest ids from the tail. recent_dismissals() rejects a list of more than 32
    // outright, so writing 33 would lose them all.
    if (ids.size() > kMostDismissals) ids.resize(kMostDismissals);
    json::Array list(ids.begin(), ids.end());
    json::Object record;
    record["schemaVersion"] = Value(2);
    record["announcementIds"] = Value(std::move(list));
    // The list goes first: it already holds the previous legacy id, so replacing the legacy file
    // below loses nothing, and if that second write throws the new id still counts as dismissed.
    publish_json(child(folder_, dismissed_name), Value(std::move(record)));
    json::Object legacy;
    legacy["announcementId"] = id;
    publish_json(child(folder_, legacy_name), Value(std::move(legacy)));
}

Result Store::cached() const {
    Result result;
    std::optional<Announcement> announcement;
    // Separates a stored "no announcement" from a missing, linked or damaged file; the
    // announcement is empty in both cases.
    bool readable = false;
    if (!linked(folder_)) {
        if (const auto body = read_text(child(folder_, latest_name), kReplyLimit)) {
            try {
                announcement = parse_response(*body);
                readable = true;
            } catch (const std::exception&) {
            }
        }
    }
    if (!readable) {
        result.status = "Connect to the internet to check for updates from Orvex Audio.";
        return result;
    }
    result.announcement = announcement;
    if (announcement) {
        result.dismissed = dismissed(announcement->id);
        result.status = "Saved update. You're offline.";
    } else {
        result.status = "You're all caught up.";
    }
    return result;
}

Result Store::refresh(const Fetch& fetch, CancelFlag cancel) const {
    const Result before = cached();
    std::optional<Announcement> fresh;
    try {
        backend::Request request;
        request.resource = backend::Resource::announcement_latest;
        request.url = backend::cloud_settings()->api_base + "/api/whats-new/latest";
        request.max_bytes = kReplyLimit;
        request.cancel = cancel;
        try {
            const auto bytes = backend::fetch_checked(fetch, request);
            fresh = parse_response(std::string(bytes.begin(), bytes.end()));
        } catch (const backend::HttpFailure& failure) {
            // 400 and 404 count as a confirmed "none": fresh stays empty and the cache is
            // overwritten with it. Other statuses go on to the outer handler, which returns the
            // cached state.
            if (failure.status != 400 && failure.status != 404) throw;
        }
    } catch (const std::exception&) {
        Result failed = before;
        failed.online = false;
        failed.status = failed.announcement ? "Saved update. Couldn't check for newer announcements."
                                            : "Couldn't check just now. Try again when you're online.";
        return failed;
    }
    // Checked after the fetch and before the write, so a cancelled refresh leaves the folder
    // untouched.
    if (backend::cancelled(cancel)) return before;
    Result result;
    result.announcement = fresh;
    result.online = true;
    result.dismissed = fresh ? dismissed(fresh->id) : false;
    result.status = fresh ? juce::String() : juce::String("You're all caught up.");
    if (!linked(folder_)) {
        // A failed write is ignored because the fetched answer is still good for this call; a
        // later cached() then reads whatever the file held before.
        try {
            files::directory(folder_);
            publish_json(child(folder_, latest_name), written_form(fresh));
        } catch (const std::exception&) {
        }
    }
    return result;
}

}  // namespace orvex::plugin::announcements
