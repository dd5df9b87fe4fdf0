// The "My effects" works of the account queue. Each takes a session snapshot under the
// account's lock, leaves the lock for every request, and commits through the account only
// while the snapshot is still current, so message-thread reads of the account never wait for
// the network.

#include "app/account/my_effects_work.hpp"

#include <chrono>
#include <stdexcept>

#include "app/backend/errors.hpp"
#include "app/backend/files.hpp"

namespace orvex::plugin::my_effects {
namespace {

bool raised(const backend::CancelFlag& cancel) { return cancel != nullptr && cancel->load(); }

backend::AccountView view_with(backend::CustomerAccount& account, const juce::String& message) {
    backend::AccountView view = account.view();
    view.status = message.toStdString();
    return view;
}

// Runs `requests` with a snapshot of the session; a 401 hands the session back to the
// account (which forgets it unless a newer saved login replaced it) and passes on.
template <typename Requests>
void with_snapshot(backend::CustomerAccount& account, const backend::CancelFlag& cancel, Requests&& requests) {
    backend::CustomerSession session = account.session_snapshot(cancel);
    try {
        requests(session);
    } catch (const backend::HttpFailure& failure) {
        if (failure.status == 401) account.reject_if_current(session);
        throw;
    }
}

std::string kib(std::uint64_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }

}  // namespace

backend::AccountView sync(backend::CustomerAccount& account, const LocalEffectLibrary& library,
                          backend::CancelFlag cancel, backend::OwnedLibrarySource source,
                          backend::OwnedInventory& inventory_slot, LocalStates& local_slot) {
    with_snapshot(account, cancel, [&](const backend::CustomerSession& session) {
        backend::OwnedInventory inventory = backend::owned_inventory(session, account.fetch, cancel, source);
        LocalStates local = backend::DownloadReceipts(library).reconcile(inventory.effects, cancel, local_check_bytes,
                                                                         local_check_hashes);
        account.publish_if_current(
            session,
            [&] {
                inventory_slot = std::move(inventory);
                local_slot = std::move(local);
            },
            cancel);
    });
    return view_with(account, up_to_date);
}

backend::AccountView check_local(backend::CustomerAccount& account, const LocalEffectLibrary& library,
                                 const catalog::Effect& effect, backend::CancelFlag cancel, LocalStates& local_slot) {
    local_slot = backend::DownloadReceipts(library).reconcile({effect}, std::move(cancel), local_check_bytes,
                                                              local_check_hashes);
    return view_with(account, checked_locally);
}

juce::String progress_text(backend::TransferProgress progress) {
    std::string text = "Downloading original binary: " + kib(progress.received);
    text += progress.total > 0 ? " / " + kib(static_cast<std::uint64_t>(progress.total)) : std::string(" (total unknown)");
    return juce::String(text) + ". You can queue another selected effect.";
}

juce::String download_message(const DownloadSlots& slots, bool cancelled) {
    const backend::AcquisitionResult& result = slots.result;
    if (result.effect) {
        juce::String text = "Imported " + result.effect->name + " / " + juce::String(result.effect->id.substr(0, 16)) +
                            ". Use Add to board when ready; no pedal was replaced.";
        if (!result.receipt_saved) text << " Local receipt was not saved; it remains in Local effects.";
        if (!result.presentation_bound) text << " Presentation incomplete; generic controls remain usable.";
        if (slots.artwork_missing) text << " Some artwork is missing; numeric controls remain usable.";
        if (cancelled) text << " Remaining work was cancelled after import.";
        return text;
    }
    if (result.message.isEmpty()) {
        return "Download did not start/finish (" + juce::String(result.stage) + " / " + juce::String(result.reason) +
               "). Check the safe report; sign in again if the session expired.";
    }
    return result.message;
}

backend::AccountView download(backend::CustomerAccount& account, const LocalEffectLibrary& library,
                              const catalog::Effect& effect, bool desktop, backend::CancelFlag cancel,
                              const StatusPost& post, DownloadSlots& slots) {
    auto const started = std::chrono::steady_clock::now();
    backend::AcquisitionResult& result = slots.result;
    try {
        with_snapshot(account, cancel, [&](const backend::CustomerSession& session) {
            backend::AcquisitionOptions options;
            options.owned_metadata = true;
            options.status = [&post](const char* stage) {
                if (post) post(juce::String::fromUTF8(stage));
            };
            options.progress = [&post](backend::TransferProgress progress) {
                if (post) post(progress_text(progress));
            };
            options.desktop_listing = desktop;
            result = backend::acquire_owned_effect(effect, session, library, account.fetch, cancel, std::move(options));
            if (result.session_rejected)
                throw backend::HttpFailure(401, false, backend::PresetRequestLimit{});
            if (result.effect && result.effect->binding != nullptr && !raised(cancel) &&
                account.session_is_current(session)) {
                if (post) post(preparing_artwork);
                const backend::ArtworkCache cache(backend::files::file(library.data_root() / "Catalog" / "Artwork"));
                slots.artwork = cache.prepare(result.effect->binding->effect, true, account.fetch, cancel, artwork_budget);
                slots.artwork_missing = slots.artwork != nullptr && slots.artwork->missing_assets > 0;
            }
        });
    } catch (const backend::HttpFailure& failure) {
        if (result.stage.empty()) {
            result.stage = "session";
            result.reason = "http";
            result.http_status = failure.status;
            result.session_rejected = failure.status == 401;
        }
    } catch (...) {
        if (result.stage.empty()) {
            result.stage = "session";
            result.reason = "unknown";
        }
    }
    const bool cancelled = raised(cancel);
    if (cancelled) {
        result.stage = "cancelled";
        result.reason = "cancelled";
    }
    if (slots.artwork_missing && result.stage.empty()) {
        result.stage = "artwork";
        result.reason = "presentation";
    }
    slots.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    result.message = download_message(slots, cancelled);
    return view_with(account, result.message);
}

}  // namespace orvex::plugin::my_effects
