// Preset dependencies (16) and model artwork (17); the mobile preset export (18) is the
// preset exchange's own handler. A dependency restore answers "done" with what it
// installed, "sign in" for a missing, rejected or ended sign-in (or a request cancelled
// while it ran), and "failed" for a request cancelled before it began or any other failure.
#include <cxxabi.h>

#include <functional>
#include <mutex>

#include "app/companion/action_executors.hpp"
#include "app/editor/mobile_preset_files.hpp"
#include "app/juce/module_pools.hpp"
#include "app/backend/errors.hpp"
#include "app/library/model_library_workflow.hpp"
#include "app/library/model_presentation.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin::hosted_commerce::detail {

namespace {

Reply failed() { return outcome_only(Outcome::failed); }

// The artwork jobs run on a pool of the module's: 2 threads, at most 8 jobs queued or
// running; stopped and joined with the module's other pools (at exit, or when the module
// goes), so that no job runs on during shutdown.
constexpr int artwork_threads = 2, artwork_job_limit = 8;

bool queue_artwork_job(std::function<void()> job) {
    static orvex::ModulePool pool(artwork_threads);
    static std::mutex queueing;  // the count and the addition as one step
    std::lock_guard lock(queueing);
    juce::ThreadPool& jobs = pool.get();
    if (jobs.getNumJobs() >= artwork_job_limit) return false;
    jobs.addJob(std::move(job));
    return true;
}

}  // namespace

void artwork_job(const AccountPointer& account, const std::optional<backend::AccountScope>& scope,
                 const LocalEffectLibrary& library, const LibraryEffect& effect, const CancelFlag& cancel) {
    try {
        if (backend::cancelled(cancel) || account->current_scope() != scope) return;
        const backend::ModelLibraryWorkflow workflow(account, library);
        const auto view = workflow.sync(cancel);
        if (!scope || view.epoch != scope->epoch || account->current_scope() != scope) return;
        workflow.rehydrate_tone3000_artwork(view, effect, cancel);
    } catch (abi::__forced_unwind&) {
        throw;  // a thread's cancellation unwinds on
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
    const bool queued =
        queue_artwork_job([account, scope, library, effect, cancel] { artwork_job(account, scope, library, effect, cancel); });
    return outcome_only(queued ? Outcome::accepted : Outcome::failed);
}

}  // namespace orvex::plugin::hosted_commerce::detail
