/*
 * Stores one build record per account as a small JSON document and moves ended builds to a history
 * folder. serialize() and parse() are a pair: write() and archive() pass their own text back
 * through parse() before publishing, so a record that could not be read again never reaches the
 * disk. The folder checks run again on each read, write and archive. The methods take no lock
 * themselves; a Lease is the separate object that keeps other holders out while it lives.
 */
#include "app/fx_builder/build_journal.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/files.hpp"
#include "app/fx_builder/builder_text.hpp"
#include "app/preset_builder/preset_bodies.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDocumentBytes = 8192;
constexpr std::size_t kHistoryFiles = 128;
constexpr std::size_t kHistoryScan = 4096;
constexpr char const* kActiveFile = "active-v1.json";

// Indexed by the value of BuildPhase, so both must keep the same order. These names are what the
// files store. A new phase also needs the bound 10 raised in phase_named() and build_phase_name().
constexpr char const* kPhaseNames[] = {"create-sent", "handoff-sent", "ready",     "generation-sent",
                                       "generating",  "generated",    "failed",    "rejected",
                                       "publish-sent", "published",   "installed"};

[[noreturn]] void refuse() { throw std::runtime_error(kBuilderStateError); }

// The key becomes a folder name. Accepting only 64 hexadecimal digits rules out separators and
// dots, so it cannot lead out of the builder folder.
void check_key(std::string const& key) {
    if (!fx_text::hex_digest(key)) refuse();
}

// Absent, or a folder itself (a link to a folder is refused).
void absent_or_folder(juce::File const& folder) {
    std::error_code error;
    // symlink_status does not follow links, so a link to a folder shows up as a link and is
    // refused. The not_found test comes before the error test because a missing path may set the
    // error code as well.
    auto const type = fs::symlink_status(files::path(folder), error).type();
    if (type == fs::file_type::not_found) return;
    if (error || type != fs::file_type::directory) refuse();
}

std::string sha256_hex(std::string const& text) {
    return juce::SHA256(text.data(), text.size()).toHexString().toStdString();
}

std::vector<std::uint8_t> bytes_of(std::string const& text) { return {text.begin(), text.end()}; }

json::Value record_value(BuildRecord const& record) {
    json::Object members{
        {"operation", json::Value(record.operation)},
        {"guid", json::Value(record.guid)},
        {"name", json::Value(record.name)},
        {"version", json::Value(record.version)},
        {"binaryHash", json::Value(record.binary_hash)},
        {"draftId", json::Value(static_cast<std::uint64_t>(record.draft_id))},
        {"effectId", json::Value(static_cast<std::uint64_t>(record.effect_id))},
        {"phase", json::Value(build_phase_name(record.phase))},
    };
    // The member is left out, not written as null, when there is no handoff. That gives the eight
    // or nine members that parse() insists on.
    if (record.preset_handoff) {
        SavedPresetFxHandoff const& handoff = *record.preset_handoff;
        members.emplace("presetHandoff",
                        json::Value(json::Object{
                            {"conversationId", json::Value(handoff.conversation_id)},
                            {"handoffId", json::Value(handoff.handoff_id)},
                            {"promptHash", json::Value(handoff.prompt_hash)},
                            {"expectedRevision", json::Value(static_cast<std::uint64_t>(handoff.expected_revision))},
                            {"version", json::Value(static_cast<std::uint64_t>(handoff.version))},
                        }));
    }
    return json::Value(std::move(members));
}

BuildPhase phase_named(std::string const& name) {
    for (int i = 0; i <= 10; ++i)
        if (name == kPhaseNames[i]) return static_cast<BuildPhase>(i);
    throw std::runtime_error(kBuilderPhaseError);
}

std::string const& text(json::Object const& members, char const* key, std::size_t limit) {
    return fx_text::plain(members.at(key), limit, kBuilderStateError);
}

BuildRecord read_record(json::Object const& active) {
    BuildRecord record;
    record.operation = text(active, "operation", 36);
    record.draft_id = fx_text::id(active.at("draftId"), false, kBuilderStateError);
    record.guid = text(active, "guid", 36);
    record.name = text(active, "name", 256);
    record.phase = phase_named(text(active, "phase", 32));
    record.effect_id = fx_text::id(active.at("effectId"), false, kBuilderStateError);
    record.version = text(active, "version", 64);
    record.binary_hash = text(active, "binaryHash", 64);
    if (!fx_text::uuid(record.operation)) refuse();
    // Before the server has answered there is no draft to name, so these two phases require a zero
    // draft id and an empty guid. Every later phase requires both: "ready" with draftId 0 is
    // refused.
    bool const early = record.phase == BuildPhase::create_sent || record.phase == BuildPhase::handoff_sent;
    if (early ? (record.draft_id != 0 || !record.guid.empty()) : (record.draft_id == 0 || !fx_text::uuid(record.guid)))
        refuse();
    if (auto const found = active.find("presetHandoff"); found != active.end()) {
        if (record.phase == BuildPhase::create_sent) refuse();
        json::Object const& handoff = found->second.asObject();
        if (handoff.size() != 5) refuse();
        SavedPresetFxHandoff saved;
        saved.conversation_id = text(handoff, "conversationId", 36);
        saved.handoff_id = text(handoff, "handoffId", 36);
        saved.expected_revision = fx_text::id(handoff.at("expectedRevision"), true, kBuilderStateError);
        saved.version = fx_text::id(handoff.at("version"), true, kBuilderStateError);
        (void)preset_fx_handoff_body(
            PresetFxHandoffSource{saved.conversation_id, saved.handoff_id, saved.expected_revision, saved.version},
            record.operation);
        saved.prompt_hash = text(handoff, "promptHash", 64);
        if (!fx_text::hex_digest(saved.prompt_hash)) refuse();
        record.preset_handoff = std::move(saved);
    }
    // The handoff is mandatory in handoff_sent, forbidden in create_sent and optional in all other
    // phases.
    if (record.phase == BuildPhase::handoff_sent && !record.preset_handoff) refuse();
    bool const published = record.phase == BuildPhase::published || record.phase == BuildPhase::installed;
    if (published && (record.effect_id == 0 || record.version.empty())) refuse();
    // Only an installed build carries a binary hash. In any other phase, published included, a
    // non-empty hash makes the record unreadable.
    if (record.phase == BuildPhase::installed ? !fx_text::hex_digest(record.binary_hash) : !record.binary_hash.empty())
        refuse();
    return record;
}

struct HistoryFile {
    fs::file_time_type modified;
    std::string name;
};

// Removes the oldest history files (modification time, then name) until a new file fits
// under the limit; `keep` is the name the archive is about to replace, never removed.
void make_room(fs::path const& history, std::string const& keep) {
    std::error_code error;
    std::vector<HistoryFile> removable;
    std::size_t entries = 0;
    bool replacing = false;
    fs::directory_iterator it(history, error);
    if (error) refuse();
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        // Every entry counts towards the scan limit, including folders and links, which are never
        // candidates for removal.
        if (error || ++entries > kHistoryScan) refuse();
        std::string const name = it->path().filename().string();
        if (name == keep) {
            replacing = true;
            continue;
        }
        auto const type = it->symlink_status(error).type();
        if (error) refuse();
        if (type != fs::file_type::regular) continue;
        auto const modified = fs::last_write_time(it->path(), error);
        if (error) refuse();
        removable.push_back({modified, name});
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop at once, so
    // the error has to be tested here again. Otherwise a partial listing would pass for a complete
    // one.
    if (error) refuse();
    std::size_t const others = entries - (replacing ? 1 : 0);
    if (others < kHistoryFiles) return;
    // Leaves room for the file about to be written: with 128 other entries the excess is 1, so 127
    // stay and the new file makes 128. If `keep` is among 130 entries, others is 129 and two files
    // go.
    std::size_t const excess = others - (kHistoryFiles - 1);
    // Entries that are not regular files can fill the quota. Refusing here happens before anything
    // has been removed.
    if (excess > removable.size()) refuse();
    std::sort(removable.begin(), removable.end(), [](HistoryFile const& a, HistoryFile const& b) {
        return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
    });
    for (std::size_t i = 0; i < excess; ++i) {
        if (!fs::remove(history / removable[i].name, error) || error) refuse();
    }
}

// Shared by every Lease in the process, whatever its folder or account, so leases for two accounts
// also wait for each other. It is a timed mutex because the Lease gives up at a deadline.
std::timed_mutex& process_mutex() {
    static std::timed_mutex mutex;
    return mutex;
}

}  // namespace

// A value outside the enumeration yields "unknown", which phase_named() rejects, so write() throws
// on such a record before it publishes.
char const* build_phase_name(BuildPhase phase) noexcept {
    auto const value = static_cast<int>(phase);
    return value >= 0 && value <= 10 ? kPhaseNames[value] : "unknown";
}

// Hashing the path and key gives a lock name of fixed length without path characters. Two
// processes meet on the same lock only if they spell the folder path identically.
BuildJournal::Lease::Lease(juce::File const& builder_folder, std::string const& account_key) {
    auto const name = "orvex-builder-" + sha256_hex(builder_folder.getFullPathName().toStdString() + ":" + account_key);
    named_ = std::make_unique<juce::InterProcessLock>(juce::String(name));
    check_key(account_key);
    process_ = std::unique_lock<std::timed_mutex>(process_mutex(), std::defer_lock);
    if (process_.try_lock_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)))
        entered_ = named_->enter(100);
    // The destructor does not run when a constructor throws, so the mutex is released here.
    // entered_ is also false when the mutex itself timed out, in which case there is nothing to
    // unlock.
    if (!entered_) {
        if (process_.owns_lock()) process_.unlock();
        throw std::runtime_error(kBuilderBusy);
    }
}

BuildJournal::Lease::~Lease() {
    // Released in the reverse order of acquiring, and only if the constructor entered the lock.
    if (entered_) named_->exit();
    if (process_.owns_lock()) process_.unlock();
}

// directory_ must be initialised before account_key_, because the latter moves the key away.
// Members are initialised in the order the class declares them, so that declaration order must
// stay.
BuildJournal::BuildJournal(juce::File const& builder_folder, std::string account_key)
    : directory_(builder_folder.getChildFile(juce::String(account_key))), account_key_(std::move(account_key)) {
    check_key(account_key_);
    check_folders();
}

void BuildJournal::check_folders() const {
    absent_or_folder(directory_.getParentDirectory());
    absent_or_folder(directory_);
}

std::optional<BuildRecord> BuildJournal::read() const {
    check_folders();
    juce::File const active = directory_.getChildFile(kActiveFile);
    std::error_code error;
    // A missing file means the same to the caller as a document whose "active" is null: no active
    // build.
    if (fs::symlink_status(files::path(active), error).type() == fs::file_type::not_found) return std::nullopt;
    auto bytes = files::read(active, kDocumentBytes);
    return parse(std::string(bytes.begin(), bytes.end()), account_key_);
}

// Passing no record does not delete the file; it publishes a document whose "active" is null.
void BuildJournal::write(std::optional<BuildRecord> const& record) const {
    check_folders();
    std::string const text = serialize(account_key_, record);
    (void)parse(text, account_key_);
    files::publish(directory_.getChildFile(kActiveFile), bytes_of(text));
}

void BuildJournal::archive(BuildRecord const& record) const {
    switch (record.phase) {
        case BuildPhase::generated:
        case BuildPhase::failed:
        case BuildPhase::published:
        case BuildPhase::installed: break;
        default: refuse();
    }
    check_folders();
    juce::File const history = directory_.getChildFile("History");
    absent_or_folder(history);
    std::string const text = serialize(account_key_, record);
    (void)parse(text, account_key_);
    // The operation is usable as a file name because the parse above accepted it as a UUID.
    // Archiving the same operation again targets the same file.
    std::string const file_name = record.operation + ".json";
    if (files::real_directory(files::path(history))) make_room(files::path(history), file_name);
    files::publish(history.getChildFile(juce::String(file_name)), bytes_of(text));
    // The active record is cleared last. If publishing the history file throws, the build is still
    // active and can be archived again.
    write(std::nullopt);
}

std::string BuildJournal::serialize(std::string const& account_key, std::optional<BuildRecord> const& record) {
    check_key(account_key);
    return json::stringify(json::Value(json::Object{
        {"schemaVersion", json::Value(1)},
        {"account", json::Value(account_key)},
        {"active", record ? record_value(*record) : json::Value(nullptr)},
    }));
}

std::optional<BuildRecord> BuildJournal::parse(std::string const& text, std::string const& account_key) {
    check_key(account_key);
    if (text.size() > kDocumentBytes) refuse();
    json::Value const root = json::parse(text, 5);
    json::Object const& members = root.asObject();
    if (members.size() != 3) refuse();
    if (fx_text::id(members.at("schemaVersion"), true, kBuilderStateError) != 1) refuse();
    // A document that belongs to another account is refused even if it lies in this account's
    // folder.
    if (fx_text::plain(members.at("account"), 64, kBuilderStateError) != account_key) refuse();
    json::Value const& active = members.at("active");
    if (active.isNull()) return std::nullopt;
    json::Object const& record = active.asObject();
    if (!(record.size() == 8 || (record.size() == 9 && record.count("presetHandoff") == 1))) refuse();
    return read_record(record);
}

// Covers the record only, not the account or schema version, so a change to any stored field
// changes the result. The fixed text for no record cannot collide with a record's text, which is a
// JSON object.
std::string BuildJournal::fingerprint(std::optional<BuildRecord> const& record) {
    return sha256_hex(record ? json::stringify(record_value(*record)) : std::string("no-active-draft"));
}

}  // namespace orvex::plugin::backend
