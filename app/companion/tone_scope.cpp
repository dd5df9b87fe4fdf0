#include "app/companion/tone_scope.hpp"

#include <algorithm>
#include <stdexcept>

#include "app/backend/errors.hpp"
#include "app/backend/request.hpp"
#include "app/library/model_library_workflow.hpp"
#include "app/library/model_payloads.hpp"

namespace orvex::plugin::hosted_commerce {

bool tone_value_valid(std::int32_t action, const std::string& tone) {
    switch (action) {
        case tone_begin: return tone == "nam" || tone == "ir";
        case tone_callback: {
            const std::string prefix = std::string(backend::tone3000_app_callback) + "?";
            return tone.size() <= 3000 && tone.compare(0, prefix.size(), prefix) == 0;
        }
        case tone_download:
            return backend::guid(tone) && tone.find_first_not_of("0-") != std::string::npos;
        default: return false;
    }
}

namespace detail {
namespace {
constexpr const char* session_missing = "Customer sign-in expired or was rejected";

Reply outcome(std::int32_t value) {
    Reply r;
    r.outcome = value;
    return r;
}
}  // namespace

ToneScope::ToneScope(std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library,
                     backend::Tone3000Workflow::Entropy entropy)
    : account_(account), library_(std::move(library)), workflow_(std::move(account), true, std::move(entropy)) {}

Reply ToneScope::execute(const Request& request, const backend::CancelFlag& cancel) {
    const auto action = static_cast<std::int32_t>(request.action);
    if (action < tone_begin || action > tone_download) throw std::runtime_error("Invalid commerce operation");
    std::lock_guard lock(mutex_);
    if (backend::cancelled(cancel) || !tone_value_valid(action, request.tone)) return outcome(outcome_failed);
    try {
        return run(request, cancel);
    } catch (const backend::HttpFailure& failure) {
        if (failure.status == 401) return outcome(outcome_signed_out);
        if (failure.status == 409) return outcome(outcome_stale);
        return outcome(outcome_failed);
    } catch (const backend::UnsupportedNamDeclaration&) {
        return outcome(outcome_unusable);
    } catch (const std::exception& error) {
        if (std::string_view(error.what()) == session_missing) return outcome(outcome_signed_out);
        return outcome(outcome_failed);
    }
}

Reply ToneScope::run(const Request& request, const backend::CancelFlag& cancel) {
    if (!account_->view().signed_in) return outcome(outcome_signed_out);
    switch (static_cast<std::int32_t>(request.action)) {
        case tone_begin: return begin(request, cancel);
        case tone_callback: return complete(request, cancel);
        default: return download(request, cancel);
    }
}

Reply ToneScope::begin(const Request& request, const backend::CancelFlag& cancel) {
    workflow_.cancel(true);
    launch_.reset();
    pack_.reset();
    platform_ = request.tone == "ir" ? backend::TonePlatform::ir : backend::TonePlatform::nam;
    backend::ToneLaunch launch = workflow_.begin(platform_, false, cancel);
    launch.browser_partition = "tone3000-" + workflow_.view().account_key;
    launch_ = launch.id;
    Reply r = outcome(outcome_done);
    r.toneLaunch = std::move(launch);
    return r;
}

Reply ToneScope::complete(const Request& request, const backend::CancelFlag& cancel) {
    if (!launch_ || !workflow_.matches_pending_callback(*launch_, request.tone)) return outcome(outcome_stale);
    const std::uint64_t id = *launch_;
    launch_.reset();
    backend::ToneView view = workflow_.complete(id, request.tone, cancel);
    // The user left TONE3000 without a tone.
    if (view.state != backend::ToneViewState::selected) return outcome(outcome_done);
    view = workflow_.import_selected(view, cancel);
    if (!view.pack) return outcome(outcome_failed);
    pack_ = *view.pack;
    Reply r = outcome(outcome_done);
    r.toneName = pack_->name;
    const bool ir = platform_ == backend::TonePlatform::ir;
    for (const backend::OwnedModel& m : pack_->models) {
        if (m.ir() != ir) continue;
        ToneVariant v;
        v.id = m.guid;
        v.name = m.label.empty() ? m.name : m.name + " / " + m.label;
        v.detail = m.author;
        v.preferred = m.guid == pack_->defaultModelGuid;
        v.image = m.imageUrl;
        v.avatar = m.authorAvatarUrl;
        r.toneVariants.push_back(std::move(v));
    }
    return r;
}

Reply ToneScope::download(const Request& request, const backend::CancelFlag& cancel) {
    if (!pack_) return outcome(outcome_stale);
    const auto found = std::find_if(pack_->models.begin(), pack_->models.end(),
                                    [&](const backend::OwnedModel& m) { return m.guid == request.tone; });
    if (found == pack_->models.end()) return outcome(outcome_failed);
    const backend::ModelLibraryWorkflow models(account_, library_);
    const backend::ModelLibraryView view = models.sync(cancel);
    const LibraryEffect entry = models.download(view, *found, cancel, {});
    if (!entry.asset) return outcome(outcome_failed);
    ModelDownload d;
    d.renderer = entry.id;
    d.asset = *entry.asset;
    d.artworkPending = models.schedule_discover_artwork(view, *found, entry, cancel, {});
    Reply r = outcome(outcome_done);
    r.modelDownload = std::move(d);
    return r;
}

}  // namespace detail
}  // namespace orvex::plugin::hosted_commerce
