// The workflow's per-account store: the account key, the checked folders, the state file,
// the conversation cache with its pruning, and the lease.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/backend/files.hpp"
#include "app/backend/settings.hpp"
#include "app/preset_builder/workflow_frame.hpp"
#include "engine/catalog/sha256.hpp"

namespace orvex::plugin::backend {

namespace fs = std::filesystem;

namespace {

using json::Value;
namespace pb = preset_builder;

constexpr std::uint64_t kMaxStateBytes = 131072;
constexpr std::size_t kMaxConversationBytes = 2097152;
constexpr std::size_t kMaxCacheEntries = 1024;
constexpr std::size_t kCacheFiles = 128;

using detail::refuse_recovery;

std::vector<std::uint8_t> bytes_of(std::string const& text) { return {text.begin(), text.end()}; }

std::timed_mutex& process_lease() {
    static std::timed_mutex mutex;
    return mutex;
}

juce::File conversations_folder(juce::File const& account_folder) { return account_folder.getChildFile("Conversations"); }

// Deletes the oldest unprotected cache files so that one more leaves at most 128.
void prune(fs::path const& folder, std::string const& current, std::string const& pending_conversation) {
    struct Candidate {
        fs::file_time_type time;
        fs::path path;
    };
    std::vector<Candidate> candidates;
    std::size_t entries = 0;
    std::size_t cached = 0;
    try {
        for (auto const& entry : fs::directory_iterator(folder)) {
            if (++entries > kMaxCacheEntries) refuse_recovery();
            auto const& path = entry.path();
            if (path.extension() != ".json" || !pb::is_canonical_id(path.stem().string())) continue;
            if (fs::symlink_status(path).type() != fs::file_type::regular) continue;
            ++cached;
            auto const id = path.stem().string();
            if (id == current || id == pending_conversation) continue;
            candidates.push_back({fs::last_write_time(path), path});
        }
    } catch (fs::filesystem_error const&) {
        refuse_recovery();
    }
    if (cached < kCacheFiles) return;
    auto const excess = cached - (kCacheFiles - 1);
    if (candidates.size() < excess) refuse_recovery();
    std::sort(candidates.begin(), candidates.end(), [](Candidate const& a, Candidate const& b) {
        return a.time != b.time ? a.time < b.time : a.path < b.path;
    });
    for (std::size_t i = 0; i < excess; ++i) {
        std::error_code error;
        if (fs::symlink_status(candidates[i].path, error).type() != fs::file_type::regular || error) refuse_recovery();
        if (!fs::remove(candidates[i].path, error) || error) refuse_recovery();
    }
}

}  // namespace

std::string preset_digest(std::string_view text) {
    return appliance::detail::hex_lower(appliance::detail::sha256_bytes(text));
}

void checked_directory(juce::File const& folder) {
    auto path = files::path(folder);
    for (;;) {
        std::error_code error;
        auto const status = fs::symlink_status(path, error);
        if (status.type() == fs::file_type::not_found) {
            // a missing folder passes
        } else if (error || status.type() != fs::file_type::directory) {
            refuse_recovery();
        }
        if (!path.has_parent_path() || path.parent_path() == path) return;
        path = path.parent_path();
    }
}

void PresetBuilderWorkflow::need(bool condition) { detail::need_recovery(condition); }

PresetBuilderWorkflow::PresetBuilderWorkflow(std::shared_ptr<CustomerAccount> account, LocalEffectLibrary library)
    : account_((need(account != nullptr), std::move(account))),
      client_(account_),
      root_(files::file(library.root.parent_path() / "PresetBuilder")),
      library_(std::move(library)) {}

std::string PresetBuilderWorkflow::key(CustomerSession const& session) const {
    return preset_digest(cloud_settings()->api_base + "/preset-builder/" + session.account_id);
}

juce::File PresetBuilderWorkflow::folder(CustomerSession const& session) const { return root_.getChildFile(key(session)); }

std::optional<std::string> PresetBuilderWorkflow::read_state_text(CustomerSession const& session) const {
    auto const account_folder = folder(session);
    checked_directory(account_folder);
    auto const file = account_folder.getChildFile("state-v1.json");
    std::error_code error;
    if (fs::symlink_status(files::path(file), error).type() == fs::file_type::not_found) return std::nullopt;
    auto const bytes = files::read(file, kMaxStateBytes);
    return std::string(bytes.begin(), bytes.end());
}

PresetBuilderWorkflow::State PresetBuilderWorkflow::read(CustomerSession const& session) const {
    auto const text = read_state_text(session);
    return text ? parse_state(session, *text) : State{};
}

PresetBuilderWorkflow::State PresetBuilderWorkflow::parse_state(CustomerSession const& session,
                                                                std::string_view text) const {
    auto const root = json::parse(text, 16);
    auto const& o = root.asObject();
    need(o.size() == 4);
    auto const& schema = o.at("schemaVersion");
    need(schema.hasCanonicalUnsignedIntegerSyntax() && schema.asNumber() == 1.0);
    need(o.at("account").asString() == key(session));
    State state;
    state.current = o.at("current").asString();
    need(state.current.empty() || pb::is_canonical_id(state.current));
    if (auto const& pending = o.at("pending"); !pending.isNull()) state.pending = parse_preset_pending(pending);
    return state;
}

void PresetBuilderWorkflow::write(CustomerSession const& session, State const& state, CancelFlag const& cancel) const {
    auto const account_key = key(session);
    auto const text = preset_state_text(account_key, state.current, state.pending);
    need(text.size() <= kMaxStateBytes);
    if (state.pending) parse_preset_pending(preset_pending_value(*state.pending));
    auto const account_folder = folder(session);
    checked_directory(account_folder);
    account_->publish_if_current(
        session,
        [&] {
            files::directory(root_);
            files::directory(account_folder);
            files::publish(account_folder.getChildFile("state-v1.json"), bytes_of(text));
        },
        cancel);
}

void PresetBuilderWorkflow::cache(CustomerSession const& session, State const& state,
                                  PresetConversation const& conversation, CancelFlag const& cancel) const {
    need(pb::is_canonical_id(conversation.id) && conversation.json.size() <= kMaxConversationBytes);
    need(parse_preset_conversation(conversation.json).id == conversation.id);
    auto const account_folder = folder(session);
    auto const cache_folder = conversations_folder(account_folder);
    auto const target = cache_folder.getChildFile(conversation.id + ".json");
    checked_directory(cache_folder);
    std::string const pending_conversation = state.pending ? state.pending->conversation_id : std::string();
    account_->publish_if_current(
        session,
        [&] {
            files::directory(root_);
            files::directory(account_folder);
            files::directory(cache_folder);
            std::error_code error;
            if (fs::symlink_status(files::path(target), error).type() == fs::file_type::not_found)
                prune(files::path(cache_folder), state.current, pending_conversation);
            files::publish(target, bytes_of(conversation.json));
        },
        cancel);
}

PresetBuilderWorkflow::Lease::Lease(juce::File const& root, std::string const& account_key) {
    locked_ = process_lease().try_lock_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (!locked_) refuse_recovery();
    auto const name = "orvex-preset-" + preset_digest(root.getFullPathName().toStdString() + account_key);
    lock_ = std::make_unique<juce::InterProcessLock>(juce::String(name));
    entered_ = lock_->enter(100);
    if (!entered_) {
        lock_.reset();
        process_lease().unlock();
        locked_ = false;
        refuse_recovery();
    }
}

PresetBuilderWorkflow::Lease::~Lease() {
    if (entered_) lock_->exit();
    if (locked_) process_lease().unlock();
}

}  // namespace orvex::plugin::backend
