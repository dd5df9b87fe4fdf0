#pragma once
// One AI-built effect of the signed-in account, from a described sound to an effect in
// the local library: a private server draft is created, generated, published privately
// and downloaded. Every step is journaled (BuildJournal) before its request goes out, so
// an interrupted build is settled by Resume draft (`check`) from the server's draft
// instead of being started again.
//
// Owns no thread: pages and the companion call it on worker threads, always handing back
// the last BuildView they received; an operation refuses a stale one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <juce_core/juce_core.h>

#include "app/backend/account.hpp"
#include "app/fx_builder/build_event_stream.hpp"
#include "app/fx_builder/build_journal.hpp"
#include "app/fx_builder/builder_drafts.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/model/catalog_effect.hpp"
#include "app/preset_builder/preset_bodies.hpp"
#include "app/preset_builder/preset_builder_view.hpp"

namespace orvex::plugin::backend {

inline constexpr char const* kBuilderStopped = "Builder waiting stopped or account changed; existing draft retained";

struct BuildView {
    std::string account;
    std::string fingerprint;
    std::uint64_t epoch = 0;
    std::optional<BuildRecord> record;
    std::optional<LibraryEffect> effect;
    juce::String status;
    std::string prompt;
    bool auto_start = false;
};

// The account's journal state and its kept drafts ("draft" or "published_private").
struct SavedBuilds {
    BuildView view;
    std::vector<RemoteDraft> drafts;
};

inline constexpr char const* kResumeFirst = "Choose Resume draft to finish checking the current build first.";

// The status line of a phase; empty outside the phases.
juce::String build_phase_status(BuildPhase phase);

class FxBuildWorkflow {
public:
    using Progress = std::function<void(juce::String)>;
    using ToneWait = std::function<void(std::optional<FxToneWait>)>;

    struct PrivateReceipt {
        std::string operation;
        std::uint32_t effect_id = 0;
    };

    FxBuildWorkflow(std::shared_ptr<CustomerAccount> account, LocalEffectLibrary library);

    bool active(CustomerSession const& session, CancelFlag const& cancel);
    BuildView view(CustomerSession const& session, std::optional<BuildRecord> const& record, juce::String message) const;
    static void approved(BuildView const& view, CustomerSession const& session, std::optional<BuildRecord> const& record);
    std::string request(Resource kind, std::string const& path, std::uint64_t limit, CustomerSession const& session,
                        CancelFlag const& cancel, std::string body = {},
                        std::function<void(std::string_view)> chunk = {});

    BuildView inspect(CancelFlag cancel, BuildView const* expected);
    BuildView check(CancelFlag cancel);
    BuildView generate(BuildView const& view, std::string const& prompt, int appearance, CancelFlag cancel,
                       Progress progress, ToneWait tone_wait);
    void skip_tone(FxToneWait const& wait, std::uint64_t epoch, CancelFlag cancel);
    BuildView publish(BuildView const& view, CancelFlag cancel, Progress progress);
    BuildView install(BuildView const& view, CancelFlag cancel, Progress progress);
    BuildView new_effect(BuildView const& view, CancelFlag cancel);

    catalog::Effect published_effect(BuildRecord const& record, CustomerSession const& session, CancelFlag const& cancel);
    BuildRecord apply_remote_draft(BuildRecord record, RemoteDraft const& draft, CustomerSession const& session,
                                   CancelFlag const& cancel);
    BuildRecord recover(BuildRecord record, CustomerSession const& session, CancelFlag const& cancel, std::string* prompt);

    // Saved builds and the preset builder's hand-off.
    SavedBuilds saved_builds(CancelFlag cancel);
    std::vector<RemoteDraft> list_saved_drafts(CustomerSession const& session, CancelFlag const& cancel);
    LibraryEffect install_saved_private_build(CustomerSession const& session, RemoteDraft const& draft,
                                              CancelFlag const& cancel);
    BuildView open_saved_build(BuildView const& view, RemoteDraft const& draft, CancelFlag cancel);
    BuildView claim_preset_offer(BuildView const& view, PresetFxHandoffOffer const& offer, CancelFlag cancel);
    BuildView finish_preset_claim(BuildRecord record, CustomerSession const& session, BuildJournal const& journal,
                                  CancelFlag const& cancel);

    juce::File const& builder_folder() const noexcept { return builder; }
    std::shared_ptr<CustomerAccount> const& customer() const noexcept { return account; }

private:
    struct Frame;

    std::shared_ptr<CustomerAccount> account;
    LocalEffectLibrary library;
    juce::File builder;
    std::map<std::string, PrivateReceipt> receipts;
};

}  // namespace orvex::plugin::backend
