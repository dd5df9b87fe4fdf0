// The editor's feeds of the pickers, part two: the local library scan with its artwork,
// the board artwork rehydration, the owned-effects listing and catalog association.

#include <algorithm>

#include "app/account/owned_inventory.hpp"
#include "app/backend/catalog_requests.hpp"
#include "app/backend/files.hpp"
#include "app/editor/editor.hpp"
#include "app/editor/pickers/feed_detail.hpp"
#include "app/library/model_library_workflow.hpp"
#include "app/library/model_pedal_artwork.hpp"
#include "app/plugin/hosted_commerce.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

namespace {
using Clock = std::chrono::steady_clock;
// Upper limit, 128 MiB, on the decoded artwork that one library scan keeps for all effects on the
// board together.
constexpr std::uint64_t kBoardArtworkBudget = 134217728;
// Limit of 32 MiB handed to each single prepare call when missing board artwork is downloaded.
constexpr std::uint64_t kArtworkPrepareBudget = 33554432;

using feed_detail::beside_library;
using feed_detail::raised;

// Reads the nodes from the processor's current preset JSON. A preset that cannot be parsed gives
// an empty list, so the callers treat the board as having no effects and do not fail.
std::vector<pedalboard::Node> board_nodes(Processor& processor) {
    try {
        return pedalboard::Preset::from_json(processor.pedalboard_preset_json()).graph()->nodes();
    } catch (...) {
        return {};
    }
}

// Drops attempts more than 300 seconds old, which makes their entries eligible again: one made
// exactly 300 seconds ago stays, one of 301 seconds goes. The steady clock keeps this independent
// of changes to the system time.
void forget_old(PickerFeedState::Attempts& attempts, Clock::time_point now) {
    for (auto it = attempts.begin(); it != attempts.end();)
        it = now - it->second > std::chrono::seconds(300) ? attempts.erase(it) : std::next(it);
}

// Filled on the pool thread and then published in one message. The board artwork, pedal thumbnails
// and cards are keyed by library_identity; the catalog thumbnails are keyed by thumbnail_key, the
// form the owned list is given.
struct LibraryResult {
    LibraryScan scan;
    std::map<std::string, std::shared_ptr<const backend::PreparedArtwork>> board_artwork;
    std::map<std::string, juce::Image> pedal_thumbnails, cards, catalog_thumbnails;
};

// Works only on its arguments and never touches the editor, so it can run on a pool thread. The
// scan comes first, because each later step walks its effects: artwork for the board, then small
// pictures, then cards with a fallback.
LibraryResult run_library_job(LocalEffectLibrary const& library, std::vector<pedalboard::Node> const& nodes,
                              std::vector<orvex::appliance::AssetReference> const& assets, Editor::CancelFlag const& cancel) {
    LibraryResult out;
    try {
        out.scan = library.scan(16384, assets);
    } catch (...) {
        // A failed scan leaves no effects, so the steps below have nothing to do and the note
        // reaches the browsers as the only result.
        out.scan = {};
        out.scan.note = "Local library scan failed. Refresh to retry.";
    }
    backend::ArtworkCache const cache(beside_library(library, "Catalog/Artwork"));
    juce::File const model_images = beside_library(library, "ModelImages");
    // A model entry's face is drawn from the built-in chassis and its pictures on disk; a
    // bound effect's from the catalog artwork in the cache. Neither downloads anything.
    auto prepare = [&](LibraryEffect const& entry, std::uint64_t budget) -> std::shared_ptr<backend::PreparedArtwork> {
        // The asset is tested first, and otherwise the binding is dereferenced, so callers must
        // pass an entry that has at least one of them. Failure becomes null. The budget applies
        // only to the cache; model artwork ignores it, which is why its size is checked again by
        // the board loop.
        try {
            if (entry.asset) return prepare_model_artwork(entry, model_images);
            return cache.prepare(entry.binding->effect, false, backend::https_get, cancel, budget);
        } catch (...) {
            return nullptr;
        }
    };
    // Entries are served in scan order from one shared budget. With 128 MiB free, artwork of 100
    // MiB leaves 28; a following one of 40 MiB is left out, yet a later one of 20 MiB still fits
    // and leaves 8.
    std::uint64_t remaining = kBoardArtworkBudget;
    for (auto const& entry : out.scan.effects) {
        if (raised(cancel)) break;
        if (!entry.binding && !entry.asset) continue;
        bool const on_board = std::any_of(nodes.begin(), nodes.end(), [&](auto const& n) { return matches_node(entry, n); });
        if (!on_board) continue;
        auto artwork = prepare(entry, remaining);
        if (artwork && artwork->decoded_bytes <= remaining) {
            remaining -= artwork->decoded_bytes;
            out.board_artwork.emplace(library_identity(entry), std::move(artwork));
        }
    }
    // The first 64 bound effects in scan order. The same list feeds the thumbnails, the cards and
    // the catalog thumbnails below, so these cover the same effects.
    ThumbnailBatch bound;
    for (auto const& entry : out.scan.effects) {
        if (bound.size() >= 64) break;
        if (entry.binding) bound.emplace_back(library_identity(entry), entry.binding->effect);
    }
    out.pedal_thumbnails = cached_thumbnails(cache, bound, cancel);
    std::size_t models = 0;
    for (auto const& entry : out.scan.effects) {
        if (models >= 64 || raised(cancel)) break;
        if (!entry.asset) continue;
        // Counted before the artwork is tried, so the limit of 64 bounds the work done and not the
        // number of pictures obtained.
        ++models;
        auto const identity = library_identity(entry);
        std::shared_ptr<backend::PreparedArtwork const> artwork;
        // Artwork already prepared for the board is reused, which saves decoding it twice. For the
        // others a budget of 0 is enough, because the model branch of prepare does not read it.
        if (auto const found = out.board_artwork.find(identity); found != out.board_artwork.end())
            artwork = found->second;
        else
            artwork = prepare(entry, 0);
        if (artwork == nullptr || out.pedal_thumbnails.contains(identity)) continue;
        if (auto image = pedal_thumbnail(*artwork); image.isValid()) out.pedal_thumbnails.emplace(identity, image);
    }
    // Each card starts as the pedal thumbnail and is replaced where the cache holds a real card,
    // so an effect without a card still shows its thumbnail.
    out.cards = out.pedal_thumbnails;
    for (auto& [identity, image] : cached_cards(cache, bound, cancel)) out.cards[identity] = image;
    for (auto const& [identity, record] : bound) {
        // Carries the picture over from the local identity to the catalog key. If two local
        // effects share a catalog key, emplace keeps the first picture.
        auto const& image = find_thumbnail(out.cards, identity);
        if (image.isValid()) out.catalog_thumbnails.emplace(thumbnail_key(record), image);
    }
    return out;
}
}  // namespace

// ---- local library -----------------------------------------------------------------------------

void Editor::refresh_library() {
    // Requests made during a scan are merged: three calls while one is running set the same
    // pending flag and lead to a single further scan. The counter rises for each call, including
    // the merged ones.
    ++library_refreshes;
    if (feeds.library_busy) {
        library_scan_pending = true;
        return;
    }
    auto& pool = picker_pool(PickerPool::library);
    if (pool.getNumJobs() > 15) {
        // With 16 or more jobs queued no scan is started. The browsers get the effects already
        // known together with the new note, and the report is marked current so that the preset
        // browser does not wait for a scan that will not come.
        library_scan.note = "Refresh queue is full. Try again shortly.";
        feeds.report_current = true;
        preset_browser.library = library_scan;
        preset_browser.library_current = true;
        preset_browser.rebuild_strips();
        preset_browser.update_selection();
        LibraryScan current;
        current.effects = library_effects;
        current.note = library_scan.note;
        effect_browser.set_results(std::move(current));
        catalog_browser.set_local_scan_report(library_scan);
        return;
    }
    feeds.library_busy = true;
    feeds.report_current = false;
    effect_browser.refreshing = true;
    effect_browser.refresh_button.setEnabled(false);
    effect_browser.update_status();
    if (preset_browser.library_current) {
        // The preset browser waits for this scan before it marks what the library lacks.
        preset_browser.library_current = false;
        preset_browser.update_selection();
    }

    // The preset is read here, before the job starts, and the job works on copies. Changes made to
    // the board during the scan show up only in the next one.
    auto nodes = board_nodes(processor);
    feeds.board_assets.clear();
    for (auto const& n : nodes)
        for (auto const& a : n.assets)
            if (a.kind == "nam" || a.kind == "namb" || a.kind == "ir") feeds.board_assets.push_back(a);
    juce::Component::SafePointer<Editor> self(this);
    // The generation at the start travels with the job. If it differs on return, the effect list
    // was replaced in the meantime and the older scan must not overwrite it.
    auto const generation = feeds.library_generation;
    pool.addJob([self, lib = library, nodes = std::move(nodes), assets = feeds.board_assets, cancel = library_cancel,
                 generation] {
        // The result sits behind a shared pointer, so copying the message copies neither the maps
        // nor the images.
        auto result = std::make_shared<LibraryResult>(run_library_job(lib, nodes, assets, cancel));
        juce::MessageManager::callAsync([self, result, generation] {
            if (self == nullptr) return;
            auto& e = *self;
            // Taken and cleared before the branches, since both need it. Each branch also clears
            // the busy flag before calling refresh_library; with the flag still set, that call
            // would only mark itself pending and no scan would follow.
            bool const pending = e.library_scan_pending;
            e.library_scan_pending = false;
            if (e.feeds.library_generation != generation) {  // the list was set meanwhile
                e.feeds.library_busy = false;
                e.effect_browser.refreshing = false;
                e.effect_browser.refresh_button.setEnabled(true);
                e.effect_browser.update_status();
                if (pending) e.refresh_library();
                return;
            }
            e.board_artwork = result->board_artwork;
            e.feeds.library_busy = false;
            // A scan overtaken by a newer request is still shown, but not as current, so the
            // preset browser holds back its marks for lacking effects until the next scan.
            e.feeds.report_current = !pending;
            e.library_scan = result->scan;
            e.preset_browser.library = result->scan;
            e.preset_browser.library_current = !pending;
            e.preset_browser.artwork = result->pedal_thumbnails;
            e.preset_browser.rebuild_strips();
            e.preset_browser.update_selection();
            e.preset_browser.repaint();
            e.preset_builder_panel.set_pedal_previews(result->scan.effects, result->pedal_thumbnails);
            e.catalog_browser.local_thumbnails = result->cards;
            e.catalog_browser.grid.repaint();
            e.effect_browser.local_thumbnails = result->cards;
            e.effect_browser.grid.repaint();
            e.account_panel.owned.thumbnails = result->catalog_thumbnails;
            e.account_panel.owned.grid.repaint();
            // Must be set before the calls below: update_categories, set_local_effects and
            // rehydrate_board_model_artwork work from this list. The board artwork was stored
            // earlier for the same reason, as fetch_missing_board_artwork walks it.
            e.library_effects = result->scan.effects;
            e.effect_browser.set_results(result->scan);
            e.update_categories();
            e.refresh_board();
            e.catalog_browser.set_local_effects(e.library_effects, {});
            e.catalog_browser.set_local_scan_report(e.library_scan);
            // Both steps may end in another refresh_library, which leads back here. Their attempt
            // records stop this from going round endlessly, as an entry already tried is not taken
            // up again at once.
            e.fetch_missing_board_artwork();
            e.rehydrate_board_model_artwork();
            if (pending) e.refresh_library();
        });
    });
}

// ---- board artwork -----------------------------------------------------------------------------

void Editor::fetch_missing_board_artwork() {
    // The scan reads board artwork only from disk. This step downloads what it found missing into
    // the cache and then asks for a new scan, which picks up the files and publishes them.
    if (feeds.board_artwork_busy) return;
    auto& pool = picker_pool(PickerPool::board_artwork);
    if (pool.getNumJobs() >= 8) return;
    auto const now = Clock::now();
    forget_old(feeds.board_artwork_attempts, now);
    std::vector<catalog::Effect> batch;
    for (auto const& [identity, artwork] : board_artwork) {
        if (feeds.board_artwork_attempts.size() >= 64) break;
        if (artwork == nullptr || artwork->effect.id == 0 || artwork->missing_assets == 0 ||
            feeds.board_artwork_attempts.contains(identity))
            continue;
        // Noted before the download, so a failure counts too. An effect that fails now is skipped
        // by a rescan five seconds later and can be tried again only after 300 seconds. The record
        // also caps the attempts remembered at 64.
        feeds.board_artwork_attempts[identity] = now;
        batch.push_back(artwork->effect);
    }
    if (batch.empty()) return;
    feeds.board_artwork_busy = true;
    juce::Component::SafePointer<Editor> self(this);
    backend::ArtworkCache const cache(beside_library(library, "Catalog/Artwork"));
    pool.addJob([self, cache, batch = std::move(batch), cancel = library_cancel, job_fetch = fetch] {
        backend::FetchFunction const f = job_fetch ? backend::FetchFunction(job_fetch) : backend::FetchFunction(backend::https_get);
        for (auto const& record : batch) {
            if (raised(cancel)) break;
            try {
                // The returned artwork is dropped on purpose: the call is made to fill the cache.
                // An exception affects this effect only, and the loop continues.
                cache.prepare(record, true, f, cancel, kArtworkPrepareBudget);
            } catch (...) {
            }
        }
        juce::MessageManager::callAsync([self, cancel] {
            if (self == nullptr || raised(cancel)) return;
            self->feeds.board_artwork_busy = false;
            self->refresh_library();
        });
    });
}

// Handles at most four entries per pass and calls itself at the end for the next ones. Ten
// eligible entries give passes of four, four and two; the following pass finds nothing fresh and
// returns, which ends the chain.
void Editor::rehydrate_board_model_artwork() {
    if (feeds.model_artwork_busy) return;
    // Stays null in a plug-in, and the job later uses that to choose between the account and the
    // client.
    std::shared_ptr<backend::CustomerAccount> account;
    if (standalone()) {
        account = account_panel.account;
        if (account == nullptr || !account_panel.view.signed_in) return;
    }
    auto& pool = picker_pool(PickerPool::model_artwork);
    if (pool.getNumJobs() >= 8) return;
    auto const nodes = board_nodes(processor);
    auto const now = Clock::now();
    forget_old(feeds.model_artwork_attempts, now);
    std::vector<LibraryEffect> batch;
    for (auto const& entry : library_effects) {
        if (batch.size() >= 4 || feeds.model_artwork_attempts.size() >= 64) break;
        if (!backend::needs_tone3000_artwork_rehydration(entry)) continue;
        if (std::none_of(nodes.begin(), nodes.end(), [&](auto const& n) { return matches_node(entry, n); })) continue;
        auto const identity = library_identity(entry);
        bool const fresh = !feeds.model_artwork_attempts.contains(identity);
        feeds.model_artwork_attempts[identity] = now;
        if (fresh) batch.push_back(entry);
    }
    if (batch.empty()) return;
    feeds.model_artwork_busy = true;
    std::shared_ptr<hosted_commerce::Client> client;
    if (!standalone()) client = processor.hosted_effect_session();
    juce::Component::SafePointer<Editor> self(this);
    pool.addJob([self, account, client, lib = library, batch = std::move(batch), cancel = model_artwork_cancel] {
        // The standalone application restores TONE3000 artwork through the account's model
        // library, for the account that was signed in when the pass began. A plug-in asks the
        // standalone application and watches the stored presentations.
        auto library_changed = [self, cancel] {
            // Called from the pool thread, so the refresh is posted to the message thread, where
            // the editor may be touched.
            juce::MessageManager::callAsync([self, cancel] {
                if (self != nullptr && !raised(cancel)) self->refresh_library();
            });
        };
        if (account != nullptr && !raised(cancel)) {
            try {
                // Nobody signed in (any more): nothing is asked of the service.
                if (auto const scope = account->current_scope()) {
                    backend::ModelLibraryWorkflow const workflow(account, lib);
                    auto const view = workflow.sync(cancel);
                    for (auto const& entry : batch) {
                        // Artwork is restored only from the service's own answer for this login.
                        if (raised(cancel) || view.offline || view.epoch != scope->epoch) break;
                        // Checked again for each entry, because the login can change between two
                        // of them. Both the account and the epoch must match, so signing out and
                        // back in to the same account also ends the pass if the epoch moved on.
                        auto const now = account->current_scope();
                        if (!now || now->account_id != scope->account_id || now->epoch != scope->epoch) break;
                        try {
                            if (workflow.rehydrate_tone3000_artwork(view, entry, cancel)) library_changed();
                        } catch (...) {
                            // This entry stays as it was; the next pass after its retry time tries again.
                        }
                    }
                }
            } catch (...) {
                // Offline or signed out meanwhile: nothing restored now.
            }
        }
        if (account == nullptr && client != nullptr && !raised(cancel)) {
            // Only entries whose request was accepted are waited for; a refused or failed one is
            // left out here.
            std::vector<LibraryEffect> waiting;
            for (auto const& entry : batch) {
                if (raised(cancel)) break;
                try {
                    hosted_commerce::Request request;
                    request.action = hosted_commerce::Action::ModelArtwork;
                    request.asset = entry.asset;
                    if (client->request_effects(request, cancel).outcome == hosted_commerce::Outcome::accepted)
                        waiting.push_back(entry);
                } catch (...) {
                }
            }
            // Looks at the store every 250 ms for at most 260 rounds, about 65 seconds of waiting.
            // Cancellation is noticed at the start of the next round.
            for (int rounds = 0; !waiting.empty() && rounds < 260; ++rounds) {
                if (raised(cancel)) break;
                auto const before = waiting.size();
                waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                             [&](LibraryEffect const& e) {
                                                 auto const now_stored = backend::load_model_presentation(lib, e);
                                                 // An entry is finished when its stored presentation
                                                 // is gone or differs from the copy taken for the
                                                 // batch. One that had no presentation to compare
                                                 // with leaves in the first round.
                                                 return now_stored == nullptr || e.presentation == nullptr ||
                                                        !(*now_stored == *e.presentation);
                                             }),
                              waiting.end());
                // At most one refresh per round, however many entries finished in it.
                if (waiting.size() != before) library_changed();
                if (!waiting.empty()) juce::Thread::sleep(250);
            }
        }
        juce::MessageManager::callAsync([self, cancel] {
            if (self == nullptr || raised(cancel)) return;
            // Cleared before the call below, which returns at once while the flag is set.
            self->feeds.model_artwork_busy = false;
            self->rehydrate_board_model_artwork();
        });
    });
}

// ---- owned-effects listing ---------------------------------------------------------------------

namespace {

// Everything one owned-effects listing takes with it, by value.
struct OwnedListing {
    // Travels with the job to the pool thread but is tested only in the message at the end.
    juce::Component::SafePointer<Editor> editor;
    std::shared_ptr<backend::CustomerAccount> account;  // the standalone application's, else none
    std::shared_ptr<hosted_commerce::Client> client;    // inside a DAW, else none
    std::shared_ptr<std::atomic<bool>> cancel;
    bool uses_default_library = false;  // the editor's library is the shared default one
    bool force = false;                 // asked for a fresh answer (a sign-in, a re-run)
    unsigned attempt = 0;
    LocalEffectLibrary library;
};

// The listing itself (owned-listing pool thread): the outcome and, when listed, the effects.
std::pair<int, std::vector<catalog::Effect>> list_owned(OwnedListing const& job) {
    // The account is tried first, then the client; with neither, the outcome is unavailable. On
    // the account path exceptions become outcomes, with status 401 reported as sign_in so the
    // browser can ask for a login.
    if (job.account != nullptr) {
        try {
            auto session = job.account->session_snapshot(job.cancel);
            // Clears this copy of the access token on every way out of the block, including an
            // exception from the request. It is declared after the session, so it is destroyed
            // first and the token still exists at that point.
            struct Wipe {
                backend::CustomerSession& session;
                ~Wipe() { backend::clear_secret(session.access_token); }
            } wipe{session};
            // A forced listing asks every cache on the way for the service's own answer.
            auto inventory = backend::owned_inventory(session, job.account->fetch, job.cancel,
                                                      backend::OwnedLibrarySource::desktop, job.force);
            // The login may have changed while the request ran. The list is then discarded, so one
            // account's effects are not shown under another.
            if (!job.account->session_is_current(session)) return {hosted_commerce::Outcome::failed, {}};
            return {hosted_commerce::Outcome::done, std::move(inventory.effects)};
        } catch (backend::HttpFailure const& failure) {
            return {failure.status == 401 ? hosted_commerce::Outcome::sign_in : hosted_commerce::Outcome::failed, {}};
        } catch (...) {
            return {hosted_commerce::Outcome::failed, {}};
        }
    }
    if (job.client != nullptr) {
        auto reply = job.client->fetch_owned_effects(job.cancel);
        if (reply.outcome == hosted_commerce::Outcome::done && reply.ownedEffects)
            return {reply.outcome, std::move(*reply.ownedEffects)};
        return {reply.outcome, {}};
    }
    return {hosted_commerce::Outcome::unavailable, {}};
}

}  // namespace

// One listing runs at a time. During it, a forced request with attempt 0 is remembered and an
// unforced one is dropped. The owned_state values follow from the code here: 1 while running, 0
// done, 2 sign-in needed, 3 unavailable, 4 failed or queue full.
void Editor::refresh_picker_owned(bool force, unsigned attempt) {
    if (owned_refreshing) {
        // A forced refresh asked for meanwhile runs once, after the one in flight.
        if (attempt == 0 && force) owned_force = owned_forced_queued = true;
        return;
    }
    bool const effective_force = force || owned_force;
    owned_asked = true;
    std::shared_ptr<backend::CustomerAccount> account = standalone() ? account_panel.account : nullptr;
    if (account != nullptr) {
        if (!account_signed_in_now()) {
            catalog_browser.owned_state = 2;
            catalog_browser.selection();
            return;
        }
    } else if (getPeer() == nullptr) {
        return;
    }
    auto& pool = picker_pool(PickerPool::owned);
    if (pool.getNumJobs() >= 8) {
        catalog_browser.owned_state = 4;
        catalog_browser.selection();
        return;
    }
    catalog_browser.owned_state = 1;
    catalog_browser.selection();
    std::shared_ptr<hosted_commerce::Client> client;
    if (account == nullptr && !standalone()) client = processor.hosted_effect_session();
    owned_refresh_cancel->store(true, std::memory_order_release);
    owned_refresh_cancel = fresh_flag();
    owned_refreshing = true;
    // Filled by position, so the order must match the fields of OwnedListing.
    OwnedListing job{this, account, client, owned_refresh_cancel, false, effective_force, attempt, library};
    if (account != nullptr) {
        job.uses_default_library = library.root == LocalEffectLibrary::default_root();
        owned_force = effective_force;
    } else {
        owned_force = false;
    }
    ++owned_refreshes;
    pool.addJob([job = std::move(job)] {
        auto [outcome, effects] = list_owned(job);
        juce::MessageManager::callAsync([job, outcome, effects = std::move(effects)]() mutable {
            // A cancelled listing changes nothing here. invalidate_picker_owned has already reset
            // the flags, and a late answer would otherwise clear the busy flag of a newer listing.
            if (job.editor == nullptr || raised(job.cancel)) return;
            auto& e = *job.editor;
            e.owned_refreshing = false;
            e.owned_force = false;
            // From now on the owned list is the account's answer: local copies of owned
            // downloads are listed by it.
            if (!e.catalog_browser.owned_list_known) {
                e.catalog_browser.owned_list_known = true;
                e.catalog_browser.filter();
            }
            e.catalog_browser.set_owned_effects(std::move(effects));
            e.catalog_browser.owned_state = outcome == hosted_commerce::Outcome::sign_in     ? 2
                                            : outcome == hosted_commerce::Outcome::done        ? 0
                                            : outcome == hosted_commerce::Outcome::unavailable ? 3
                                                                                               : 4;
            e.catalog_browser.selection();
            // Reset before the call, so the forced request runs once and does not queue itself
            // again. owned_refreshing is already false, which lets the new listing start.
            if (e.owned_forced_queued) {
                e.owned_forced_queued = false;
                e.refresh_picker_owned(true, 0);
            }
        });
    });
}

// Drops the current answer along with the one on its way. The flag is raised and replaced, so a
// late reply is ignored, and the flags return to their starting state. The empty list counts as
// known, so effects of the former login do not linger.
void Editor::invalidate_picker_owned() {
    owned_refresh_cancel->store(true);
    owned_refresh_cancel = fresh_flag();
    owned_refreshing = owned_started = owned_asked = owned_forced_queued = owned_force = false;
    if (!catalog_browser.owned_list_known) {
        catalog_browser.owned_list_known = true;
        catalog_browser.filter();
    }
    catalog_browser.set_owned_effects({});
}

void Editor::invalidate_board_model_artwork() {
    model_artwork_cancel->store(true, std::memory_order_release);
    model_artwork_cancel = fresh_flag();
    // Reset here because the last message of a cancelled pass returns before it reaches the flag.
    // Forgetting the attempts lets the next pass take up the same entries at once, without the
    // 300-second wait.
    feeds.model_artwork_busy = false;
    feeds.model_artwork_attempts.clear();
}

// ---- catalog association -----------------------------------------------------------------------

void Editor::associate_catalog(catalog::Effect const& record, LibraryEffect const& local) {
    auto& pool = picker_pool(PickerPool::association);
    // One busy flag with the effect file import: a link and an import never overlap.
    if (effect_import_running || pool.getNumJobs() >= 8) {
        set_notice("An import or association is busy. Try again shortly.");
        return;
    }
    effect_import_running = true;
    juce::Component::SafePointer<Editor> self(this);
    pool.addJob([self, lib = library, record, local, fetch_labels = standalone()] {
        // The record as passed in is the fallback: if the component labels cannot be fetched, the
        // link is still made, without them.
        auto bound = record;
        if (fetch_labels) {
            try {
                bound = backend::component_labels(record, backend::https_get, nullptr);
            } catch (...) {
                bound = record;
            }
        }
        juce::String text;
        try {
            catalog::Binding binding;
            binding.effect_sha256 = local.id;
            binding.effect = bound;
            binding.owned_download = false;
            lib.bind_catalog(binding);
            text = "Artwork and controls linked. New additions use the selected control ranges.";
        } catch (...) {
            text = "Could not associate presentation. The local binary or cache could not be verified/written.";
        }
        juce::MessageManager::callAsync([self, text] {
            if (self == nullptr) return;
            // Released on success and failure alike, or later imports and links would stay
            // blocked. The library is rescanned in both cases, so the lists reflect what is on
            // disk.
            self->effect_import_running = false;
            self->set_notice(text);
            self->refresh_library();
        });
    });
}

}  // namespace orvex::plugin
