#pragma once
// The journal of an account's active FX build: written before every request that can
// change the build on the server, read back strictly, archived once the build ends.
//
// Files, for builder folder B and account key K:
//   B/K/active-v1.json             {"account": K, "active": record or null, "schemaVersion": 1}
//   B/K/History/<operation>.json   one archived build, the same document form
// At most 128 history files are kept: archiving removes the oldest first.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <juce_core/juce_core.h>

namespace orvex::plugin::backend {

inline constexpr char const* kBuilderStateError = "Builder state or response is unsupported; existing draft retained";
inline constexpr char const* kBuilderPhaseError = "Unknown Builder journal phase; existing draft retained";
inline constexpr char const* kBuilderBusy = "Another Builder operation is active. Check again after it finishes.";

enum class BuildPhase : int {
    create_sent = 0,
    handoff_sent = 1,
    ready = 2,
    generation_sent = 3,
    generating = 4,
    generated = 5,
    failed = 6,
    rejected = 7,
    publish_sent = 8,
    published = 9,
    installed = 10,
};

char const* build_phase_name(BuildPhase phase) noexcept;

struct SavedPresetFxHandoff {
    std::string conversation_id;
    std::string handoff_id;
    std::uint32_t expected_revision = 0;
    std::uint32_t version = 0;
    std::string prompt_hash;
};

struct BuildRecord {
    std::string operation;
    std::string guid;
    std::string name;
    std::string version;
    std::string binary_hash;
    std::uint32_t draft_id = 0;
    std::uint32_t effect_id = 0;
    BuildPhase phase = BuildPhase::create_sent;
    std::optional<SavedPresetFxHandoff> preset_handoff;
};

class BuildJournal {
public:
    // Holds one journaled operation: a process-wide timed mutex, then an inter-process
    // lock named after the builder folder and the account; each waited for at most 100 ms,
    // else kBuilderBusy with nothing held.
    class Lease {
    public:
        Lease(juce::File const& builder_folder, std::string const& account_key);
        ~Lease();
        Lease(Lease const&) = delete;
        Lease& operator=(Lease const&) = delete;

    private:
        std::unique_lock<std::timed_mutex> process_;
        std::unique_ptr<juce::InterProcessLock> named_;
        bool entered_ = false;
    };

    // Creates nothing on disk; refuses a malformed key or a linked or non-folder path.
    BuildJournal(juce::File const& builder_folder, std::string account_key);

    std::optional<BuildRecord> read() const;
    void write(std::optional<BuildRecord> const& record) const;
    // Files a generated, failed, published or installed build in the history and clears
    // the active build.
    void archive(BuildRecord const& record) const;

    static std::string serialize(std::string const& account_key, std::optional<BuildRecord> const& record);
    static std::optional<BuildRecord> parse(std::string const& text, std::string const& account_key);
    static std::string fingerprint(std::optional<BuildRecord> const& record);

    juce::File const& directory() const noexcept { return directory_; }

private:
    void check_folders() const;

    juce::File directory_;
    std::string account_key_;
};

}  // namespace orvex::plugin::backend
