// Row thumbnails of the account's variants and the artwork of installed variants: covers
// and avatars fetched from their public image addresses into the model image store, with
// presentations republished only by compare-and-replace so that late jobs never overwrite
// newer records.
#include <mutex>
#include <set>
#include <tuple>

#include "app/backend/transport.hpp"
#include "app/juce/module_pools.hpp"
#include "app/library/model_images.hpp"
#include "app/library/model_library_records.hpp"
#include "app/library/model_library_workflow.hpp"
#include "app/library/model_presentation.hpp"

namespace orvex::plugin::backend {
namespace {

juce::ThreadPool& discovery_pool() {
    static orvex::ModulePool pool(2);
    return pool.get();
}

// Keeps two repairs of the same entry for the same account from running at once.
class LegacyArtworkWork {
public:
    using Key = std::tuple<std::string, std::string, std::string>;
    explicit LegacyArtworkWork(Key key) : key_(std::move(key)) {
        std::lock_guard lock(mutex());
        inserted_ = keys().insert(key_).second;
    }
    ~LegacyArtworkWork() {
        if (!inserted_) return;
        std::lock_guard lock(mutex());
        keys().erase(key_);
    }
    LegacyArtworkWork(const LegacyArtworkWork&) = delete;
    LegacyArtworkWork& operator=(const LegacyArtworkWork&) = delete;
    bool inserted() const noexcept { return inserted_; }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::set<Key>& keys() {
        static std::set<Key> k;
        return k;
    }
    Key key_;
    bool inserted_ = false;
};

bool images_present(const ModelImageStore& store, const OwnedModel& variant, const ModelPresentation& p) {
    const auto present = [&](const std::string& url, const std::string& name) {
        return !public_model_image_url(url) || store.load(name).isValid();
    };
    return present(variant.imageUrl, p.cover) && present(variant.authorAvatarUrl, p.avatar);
}

}  // namespace

int model_artwork_jobs() { return discovery_pool().getNumJobs(); }

std::vector<ModelThumbnails> ModelLibraryWorkflow::row_artwork(std::uint64_t epoch, const std::string& account_key,
                                                               const std::vector<OwnedModel>& variants,
                                                               const CancelFlag& cancel) const {
    CustomerSession session = account_->session_snapshot(cancel);
    if (epoch != session.epoch || account_key != model_account_key(session)) refuse_model_library();
    std::vector<ModelThumbnails> out;
    out.reserve(variants.size());
    for (const OwnedModel& variant : variants) {
        active(session, cancel);
        ModelThumbnails row;
        row.cover = fetch_model_thumbnail(variant.imageUrl, 112, account_->fetch, cancel);
        active(session, cancel);
        row.avatar = fetch_model_thumbnail(variant.authorAvatarUrl, 44, account_->fetch, cancel);
        out.push_back(std::move(row));
    }
    active(session, cancel);
    clear_secret(session.access_token);
    return out;
}

void ModelLibraryWorkflow::fetch_artwork(const CustomerSession& session, const OwnedModel& variant,
                                         ModelPresentation& presentation, const CancelFlag& cancel,
                                         bool keep_existing) const {
    const ModelImageStore store(model_image_folder(library_.root));
    const std::pair<const std::string*, std::string*> stages[] = {{&variant.imageUrl, &presentation.cover},
                                                                  {&variant.authorAvatarUrl, &presentation.avatar}};
    for (const auto& stage : stages) {
        const std::string* url = stage.first;
        std::string* member = stage.second;
        if (!account_->session_is_current(session) || cancelled(cancel)) refuse_model_library();
        if (!public_model_image_url(*url)) continue;
        if (keep_existing && store.load(*member).isValid()) continue;
        try {
            Request request;
            request.resource = Resource::model_image;
            request.url = *url;
            request.max_bytes = ModelImageStore::max_image_bytes;
            request.cancel = cancel;
            const std::vector<std::uint8_t> bytes = fetch_checked(account_->fetch, request);
            account_->publish_if_current(session, [&] { *member = store.import_image(bytes); }, cancel);
        } catch (...) {
            if (!account_->session_is_current(session) || cancelled(cancel)) refuse_model_library();
        }
    }
    presentation.artworkReady = true;
}

LibraryEffect ModelLibraryWorkflow::artwork(const ModelLibraryView& view, const OwnedModel& variant,
                                            const CancelFlag& cancel) const {
    CustomerSession session = account_->session_snapshot(cancel);
    selected(view, variant, session);
    LibraryEffect entry = local(view, variant, cancel);
    ModelPresentation p = model_presentation_of(variant, view, entry.presentation);
    fetch_artwork(session, variant, p, cancel, false);
    account_->publish_if_current(session, [&] { save_model_presentation(library_, entry, p); }, cancel);
    entry.presentation = load_model_presentation(library_, entry);
    clear_secret(session.access_token);
    return entry;
}

std::string ModelLibraryWorkflow::schedule_discover_artwork(const ModelLibraryView& view, const OwnedModel& variant,
                                                            const LibraryEffect& entry, const CancelFlag& cancel,
                                                            std::function<void()> completion) const {
    CustomerSession session = account_->session_snapshot(cancel);
    selected(view, variant, session);
    ModelPresentation p = model_presentation_of(variant, view, entry.presentation);
    const ModelImageStore store(model_image_folder(library_.root));
    const bool present = images_present(store, variant, p);
    if (p.artworkReady && present) {
        clear_secret(session.access_token);
        return {};
    }
    const bool queue = !present && discovery_pool().getNumJobs() < 8;
    p.artworkReady = present;
    account_->publish_if_current(session, [&] { save_model_presentation(library_, entry, p); }, cancel);
    clear_secret(session.access_token);
    if (!queue) return {};

    const ModelLibraryWorkflow workflow = *this;
    const std::uint64_t epoch = session.epoch;
    const std::string account_key = view.account_key;
    discovery_pool().addJob([workflow, entry, variant, p, epoch, account_key, completion = std::move(completion)] {
        CustomerSession snapshot;
        try {
            snapshot = workflow.account_->session_snapshot(nullptr);
        } catch (...) {
            return;
        }
        if (snapshot.epoch != epoch || model_account_key(snapshot) != account_key) return;
        ModelPresentation next = p;
        bool replaced = false;
        try {
            workflow.fetch_artwork(snapshot, variant, next, nullptr, true);
            workflow.account_->publish_if_current(
                snapshot,
                [&] {
                    const auto stored = load_model_presentation(workflow.library_, entry);
                    if (stored && stored->artworkSource == next.artworkSource) {
                        replaced = replace_model_presentation(workflow.library_, entry, *stored, next);
                    }
                },
                nullptr);
        } catch (...) {
            clear_secret(snapshot.access_token);
            return;
        }
        if (replaced && completion) {
            try {
                completion();
            } catch (...) {
            }
        }
        clear_secret(snapshot.access_token);
    });
    return p.artworkSource;
}

bool ModelLibraryWorkflow::rehydrate_tone3000_artwork(const ModelLibraryView& view, const LibraryEffect& entry,
                                                      const CancelFlag& cancel) const {
    if (view.offline || !needs_tone3000_artwork_rehydration(entry)) return false;
    const LegacyArtworkWork work({library_.root.string(), library_identity(entry), view.account_key});
    if (!work.inserted()) return false;
    const std::optional<AccountScope> scope = account_->current_scope();
    if (!scope || scope->epoch != view.epoch) return false;
    CustomerSession session = account_->session_snapshot(cancel);
    const ModelPresentation copy = *entry.presentation;
    const auto stored = load_model_presentation(library_, entry);
    if (!stored || !(*stored == copy)) return false;
    const std::optional<OwnedModel> variant = mobile_export_variant(view, new_effect_node(entry), session, cancel);
    if (!variant) return false;
    ModelPresentation next = model_presentation_of(*variant, view, nullptr);
    if (next.name != copy.name || next.label != copy.label || next.pack != copy.pack || next.author != copy.author ||
        next.gear != copy.gear) {
        return false;
    }
    if (!variant->imageUrl.empty() || !variant->authorAvatarUrl.empty()) {
        fetch_artwork(session, *variant, next, cancel, true);
        if (next.cover.empty() && next.avatar.empty()) return false;
    }
    bool replaced = false;
    account_->publish_if_current(session, [&] { replaced = replace_model_presentation(library_, entry, copy, next); },
                                 cancel);
    clear_secret(session.access_token);
    return replaced;
}

}  // namespace orvex::plugin::backend
