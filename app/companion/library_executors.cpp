// Preset dependencies (16), model artwork (17) and the mobile preset export (18).
//
// SEAM: the installs of a preset dependency and the mobile export join here with the
// preset exchange work they run on. Until then those requests are checked by their
// rules and answer "failed".
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/companion/action_executors.hpp"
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

Reply restore_preset_dependency(const Request& request, const AccountPointer&, const LocalEffectLibrary&,
                                const CancelFlag&) {
    if (!valid_preset_dependency(request)) throw std::runtime_error("Invalid commerce operation");
    return failed();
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

Reply export_mobile_presets(const Request& request, const AccountPointer&, const LocalEffectLibrary&,
                            const CancelFlag&) {
    if (request.action != Action::MobileExport || !request.mobileExport)
        throw std::runtime_error("Invalid commerce operation");
    return failed();
}

}  // namespace orvex::plugin::hosted_commerce::detail
