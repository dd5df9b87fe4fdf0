// Preset dependencies (16) and model artwork (17); the mobile preset export (18) is the
// preset exchange's own handler. A dependency restore answers "done" with what it
// installed, "sign in" for a missing, rejected or ended sign-in (or a request cancelled
// while it ran), and "failed" for a request cancelled before it began or any other failure.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/companion/action_executors.hpp"
#include "app/editor/mobile_preset_files.hpp"
#include "app/backend/errors.hpp"
#include "app/library/model_library_workflow.hpp"
#include "app/library/model_presentation.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin::hosted_commerce::detail {

namespace {

Reply failed() { return outcome_only(Outcome::failed); }

// The process-wide pool of the artwork jobs: 2 threads, at most 8 jobs queued or running.
class ArtworkPool {
public:
    static constexpr std::size_t threads = 2;
    static constexpr std::size_t job_limit = 8;

    static ArtworkPool& shared() {
        static ArtworkPool* pool = new ArtworkPool();  // its threads live as long as the process
        return *pool;
    }

    bool try_queue(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        if (pending_ >= job_limit) return false;
        ++pending_;
        jobs_.push_back(std::move(job));
        ready_.notify_one();
        return true;
    }

private:
    ArtworkPool() {
        for (std::size_t i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
    }

    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
            std::lock_guard lock(mutex_);
            --pending_;
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t pending_ = 0;
};

}  // namespace

void artwork_job(const AccountPointer& account, const std::optional<backend::AccountScope>& scope,
                 const LocalEffectLibrary& library, const LibraryEffect& effect, const CancelFlag& cancel) noexcept {
    try {
        if (backend::cancelled(cancel) || account->current_scope() != scope) return;
        const backend::ModelLibraryWorkflow workflow(account, library);
        const auto view = workflow.sync(cancel);
        if (!scope || view.epoch != scope->epoch || account->current_scope() != scope) return;
        workflow.rehydrate_tone3000_artwork(view, effect, cancel);
    } catch (...) {
    }
}

Reply restore_preset_dependency(const Request& request, const AccountPointer& account,
                                const LocalEffectLibrary& library, const CancelFlag& cancel) {
    if (!valid_preset_dependency(request)) throw std::runtime_error("Invalid commerce operation");
    if (backend::cancelled(cancel)) return failed();
    if (!account || !account->current_subject()) return outcome_only(Outcome::sign_in);
    backend::CustomerSession session;
    try {
        session = account->session_snapshot(cancel);
    } catch (const backend::HttpFailure& failure) {
        return outcome_only(failure.status == 401 ? Outcome::sign_in : Outcome::failed);
    } catch (...) {
        return failed();
    }
    // A sign-in that ended or a request cancelled while the install ran answers "sign in",
    // whether or not the install got through (its file may already be in the library).
    const auto ended = [&] { return backend::cancelled(cancel) || !account->session_is_current(session); };
    Reply reply = outcome_only(Outcome::done);
    try {
        if (request.effect != 0) {
            const auto installed = install_mobile_preset_effect(library, account, cancel, request.effect,
                                                                request.guid, request.version);
            if (!installed) return outcome_only(ended() ? Outcome::sign_in : Outcome::failed);
            reply.downloadedHash = installed->id;
        } else {
            // "nam:<tone>:<model>" or "ir:<tone>:<model>", checked by the rule above.
            const bool ir = request.tone.starts_with("ir:");
            const std::string ids = request.tone.substr(ir ? 3 : 4);
            const auto colon = ids.find(':');
            const LibraryEffect entry = install_mobile_preset_tone(library, account, cancel, ids.substr(0, colon),
                                                                   ids.substr(colon + 1), ir);
            if (!entry.asset) return outcome_only(ended() ? Outcome::sign_in : Outcome::failed);
            reply.modelDownload = ModelDownload{entry.id, *entry.asset, {}};
        }
    } catch (const backend::HttpFailure& failure) {
        return outcome_only(failure.status == 401 || ended() ? Outcome::sign_in : Outcome::failed);
    } catch (...) {
        return outcome_only(ended() ? Outcome::sign_in : Outcome::failed);
    }
    if (ended()) return outcome_only(Outcome::sign_in);
    return reply;
}

Reply rehydrate_model_artwork(const Request& request, const AccountPointer& account,
                              const LocalEffectLibrary& library, const CancelFlag& cancel) {
    validate_rehydration_request(request);
    if (!account || backend::cancelled(cancel)) return failed();
    const auto scope = account->current_scope();
    if (!scope) return outcome_only(Outcome::sign_in);
    LibraryEffect effect;
    effect.id = std::string(request.asset->kind == "ir" ? orvex::appliance::model_renderers::first_ir_renderer_identity()
                                                        : orvex::appliance::model_renderers::nam_renderer_identity());
    effect.asset = request.asset;
    effect.presentation = backend::load_model_presentation(library, effect);
    if (!backend::needs_tone3000_artwork_rehydration(effect)) return failed();
    const bool queued = ArtworkPool::shared().try_queue(
        [account, scope, library, effect, cancel] { artwork_job(account, scope, library, effect, cancel); });
    return outcome_only(queued ? Outcome::accepted : Outcome::failed);
}

}  // namespace orvex::plugin::hosted_commerce::detail
