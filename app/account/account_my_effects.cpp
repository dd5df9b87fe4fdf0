// The "My effects" side of the account page: synchronising on first opening, the local check
// of one effect and the one-at-a-time download queue. The works themselves run on the
// account queue (my_effects_work.hpp); their slots are read here once they have returned.

#include "app/account/account_panel.hpp"

#include "app/account/account_texts.hpp"
#include "app/account/my_effects_work.hpp"

namespace orvex::plugin {

void AccountPanel::forget_list() {
    owned.clear();
    synced_account.clear();
}

void AccountPanel::opened_library() {
    if (!view.signed_in) {
        synced_account.clear();
        return;
    }
    if (busy || view.email == synced_account) return;
    synced_account = view.email;
    sync_owned(backend::OwnedLibrarySource::desktop_or_legacy);
}

void AccountPanel::sync_owned(backend::OwnedLibrarySource source) {
    if (!view.signed_in || busy) return;
    auto inventory = std::make_shared<backend::OwnedInventory>();
    auto local = std::make_shared<my_effects::LocalStates>();
    run(
        [library = library, source, inventory, local](backend::CustomerAccount& a, backend::CancelFlag c) {
            return my_effects::sync(a, library, std::move(c), source, *inventory, *local);
        },
        false,
        [this, inventory, local] {
            owned.set_inventory(std::move(*inventory));
            owned.set_local(std::move(*local), true);
            if (pending_focus) {
                if (!owned.select_effect(pending_focus->first, pending_focus->second))
                    view.status = texts::focus_unavailable;
                pending_focus.reset();
            }
        },
        {});
}

void AccountPanel::check_local(catalog::Effect effect) {
    if (!view.signed_in || busy) return;
    auto local = std::make_shared<my_effects::LocalStates>();
    run(
        [library = library, effect = std::move(effect), local](backend::CustomerAccount& a, backend::CancelFlag c) {
            return my_effects::check_local(a, library, effect, std::move(c), *local);
        },
        false, [this, local] { owned.set_local(std::move(*local), false); }, {});
}

void AccountPanel::download_owned(catalog::Effect effect) {
    if (!view.signed_in || cancelling) return;
    if (busy && !downloads.has_running()) return;
    try {
        if (!downloads.enqueue(effect)) {
            view.status = texts::already_queued;
            update();
            return;
        }
    } catch (...) {
        view.status = texts::invalid_selection;
        update();
        return;
    }
    copy_attempts();
    start_next_download();
}

void AccountPanel::start_next_download() {
    if (busy || cancelling) return;
    if (!view.signed_in) {
        downloads.cancel_pending();
        copy_attempts();
        return;
    }
    auto next = downloads.begin_next();
    if (!next) return;
    copy_attempts();
    auto slots = std::make_shared<my_effects::DownloadSlots>();
    bool const desktop = owned.inventory.desktop;
    auto const attempt = next->id;
    std::string const guid = next->effect.guid;
    // The work's generation is the one `run` is about to take.
    auto const job_generation = generation + 1;
    juce::Component::SafePointer<AccountPanel> self(this);
    auto const post = [self, job_generation](juce::String text) {
        juce::MessageManager::callAsync([self, job_generation, text = std::move(text)] {
            if (self == nullptr || self->generation != job_generation || !self->busy || self->cancelling) return;
            self->view.status = text.toStdString();
            self->update();
        });
    };
    bool const queued = run(
        [library = library, effect = next->effect, desktop, slots, post](backend::CustomerAccount& a,
                                                                        backend::CancelFlag c) {
            return my_effects::download(a, library, effect, desktop, std::move(c), post, *slots);
        },
        false,
        [this, slots, attempt, guid] {
            downloads.finish(attempt, slots->result, slots->elapsed_ms, slots->artwork_missing);
            if (slots->result.effect && view.signed_in) {
                owned.set_downloaded(guid, *slots->result.effect, slots->artwork, slots->result.catalog_version);
                if (on_library_changed) on_library_changed();
            }
            copy_attempts();
            start_next_download();
        },
        {});
    if (!queued) {
        backend::AcquisitionResult refused;
        refused.stage = "queue";
        refused.reason = "queue-full";
        downloads.finish(attempt, refused, 0, false);
        downloads.cancel_pending();
        copy_attempts();
        update();
    }
}

}  // namespace orvex::plugin
