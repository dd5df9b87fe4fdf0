// The editor's side of a Preset Builder proposal: qualification of the exact board on the
// installed engine, the download offer for what is missing, the confirmation, and applying
// the board or saving a copy in My Presets. Jobs run one at a time on the builder pool;
// every message-thread step first drops a cancelled or superseded request.
#include <chrono>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/errors.hpp"
#include "app/juce/module_pools.hpp"
#include "app/backend/files.hpp"
#include "app/backend/settings.hpp"
#include "app/editor/editor.hpp"
#include "app/library/preset_library.hpp"
#include "app/plugin/processor.hpp"
#include "app/preset_builder/dependency_download.hpp"
#include "app/preset_builder/preset_builder_client.hpp"
#include "app/preset_builder/proposal_probe.hpp"
#include "app/preset_builder/rebinding.hpp"
#include "app/preset_builder/resolve.hpp"
#include "app/processor/model_profile.hpp"
#include "pedalboard/budget.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {

// A proposal that passed the engine check: the exact board, bound to that engine, valid
// until `expires_at`.
struct QualifiedProposal {
    std::string preset_json;
    // Compared in the apply job with the fingerprint of a freshly prepared candidate. A difference
    // means the selection or the local library moved on, and the proposal is refused as changed.
    std::string input_fingerprint;
    std::string engine_sha256;
    // Set to the job's clock plus 300 seconds at the end of `qualify`. It is tested when the
    // confirmation is answered, again in the apply job and once more before the import, because
    // time passes between those steps.
    std::chrono::steady_clock::time_point expires_at;
};

using Env = Editor::PresetProbeEnvironment;
using backend::PresetBuilderSelection;
using Flag = std::shared_ptr<std::atomic<bool>>;

// What every step of one request carries.
struct BuilderRequest {
    // Travels through the pool jobs but is dereferenced only on the message thread. It turns null
    // when the editor is deleted, so a late result is dropped.
    juce::Component::SafePointer<Editor> editor;
    // Copied from `builder_plan_generation` when the request starts. Handlers compare the two and
    // return on a mismatch, so results of an older request cannot touch the page.
    std::uint64_t generation = 0;
    PresetBuilderSelection selection;
    bool save_copy = false;
    // True when the board has nodes and its JSON differs from the last loaded preset. It decides
    // whether trying a proposal needs a dialog first.
    bool unsaved = false;
    // Must hold a `PresetLoadGuard`, since the handlers cast it back with `static_pointer_cast`,
    // which checks nothing.
    std::shared_ptr<void const> board;  // Editor::PresetLoadGuard, kept opaque here
    ProcessingMode processing_mode = ProcessingMode::Live;
    std::shared_ptr<backend::CustomerAccount> account;
    Env environment;
    std::uint8_t channels = 1;
    LocalEffectLibrary library;
    // The same flag object as the editor's `builder_plan_cancel` for this request. A newer request
    // raises it, which the worker sees at its next check.
    Flag cancel;
    float input_gain_db = 0.0f;
    float output_gain_db = 0.0f;
};

// Result of one qualification job. An error leaves `proposal` and `dependencies` empty, and found
// dependencies mean no proposal was made, so the receiver tests the error, then the dependencies,
// then the proposal.
struct Editor::QualificationOutcome {
    BuilderRequest request;
    std::optional<QualifiedProposal> proposal;
    preset_builder::DependencyDownloadReview dependencies;
    juce::String error;
    bool session_rejected = false;
};
struct Editor::DownloadOffer {
    BuilderRequest request;
    std::vector<preset_builder::PlanDependency> dependencies;
    // Shared rather than a plain bool because the offer is copied into the dialog callback and the
    // download job. All copies must see that an answer was taken.
    Flag answered = std::make_shared<std::atomic<bool>>(false);
};
// Success is `completed == total`. `total` is at least 1 here, as an offer is made only for a
// non-empty dependency list, so a job that threw reports 0 of n and counts as failed.
struct Editor::DownloadReport {
    BuilderRequest request;
    std::uint32_t completed = 0;
    bool sign_in_rejected = false;
    std::string first_failure;
    std::uint64_t total = 0;
};
struct Editor::ProposalConfirmation {
    BuilderRequest request;
    QualifiedProposal proposal;
    Flag answered = std::make_shared<std::atomic<bool>>(false);
    juce::String warning;
};
// An empty `error` means the checks passed. For `save_copy` it also means the copy was written;
// for trying a board the import is still to come.
struct Editor::ApplyReport {
    BuilderRequest request;
    QualifiedProposal proposal;
    juce::String error;
    bool session_rejected = false;
    juce::String warning;
};

namespace {

// Used for each scan in the qualification and apply jobs. Fingerprints from those scans are
// compared, so they need to be built under the same limit.
constexpr unsigned kScanLimit = 16384;
// New requests are refused once the pool holds this many jobs, running or waiting. The pool may be
// filled by other editors, which an editor's own busy flag does not show.
constexpr int kPoolLimit = 8;
constexpr char const* kBusy = "A proposal is already being prepared. Try again when it finishes.";
constexpr char const* kChanged = "Your board or proposal changed. Choose it again to review it.";
constexpr char const* kAccountRefused = "Couldn't verify this account. Refresh chats to review a proposal.";
constexpr char const* kSaved = "Saved to My Presets. Open the board there in your DAW when ready.";

// The function-local static is created on first use and shared by the editors in the process. Its
// single thread makes their jobs run one after another.
juce::ThreadPool& builder_pool() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

// Goes up two levels from the executable and then down to the engine folder: a program at
// /opt/app/bin/app gives an engine root below /opt/app/lib. A `probe_environment` set on the
// editor is used instead of this.
Env installed_probe() {
    auto const exe = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    Env env;
    env.engine_root = backend::files::path(exe.getParentDirectory().getParentDirectory().getChildFile("lib/veltrix-native/Engine"));
    env.location = service::default_location();
    env.clock = [] { return std::chrono::steady_clock::now(); };
    return env;
}

std::string digest(std::string const& text) {
    return juce::SHA256(text.data(), text.size()).toHexString().toStdString();
}

using preset_builder::inspect_owner;
using preset_builder::installed_identity;

// Throws if the request was cancelled or the account is no longer the one the proposal was chosen
// with; a null `cancel` counts as not cancelled. Callers repeat it around slow steps because
// sign-in state can change while they run.
void check_account(PresetBuilderSelection const& selection, backend::CustomerSession const& session,
                   backend::CustomerAccount& account, Flag const& cancel) {
    if (cancel && cancel->load(std::memory_order_acquire)) throw std::runtime_error("Preset preparation was stopped.");
    if (selection.account != preset_builder::preset_account_key(session) || selection.epoch != session.epoch ||
        !account.session_is_current(session))
        throw std::runtime_error("Your account changed. Refresh Preset Builder before trying this proposal again.");
}

// Passes when the service still reports the selection's binding. With a different binding,
// `rebind_account_playback_selection` has to accept the selection, and only an exception from it
// stops the job. The account is checked on both sides of the network calls, so an answer that
// arrived after an account change is not used.
void recheck_binding(PresetBuilderSelection const& selection, backend::CustomerSession const& session,
                     std::shared_ptr<backend::CustomerAccount> const& account, LocalEffectLibrary const& library,
                     Flag const& cancel) {
    check_account(selection, session, *account, cancel);
    backend::PresetBuilderClient client(account);
    auto const caps = client.capabilities(session, cancel);
    // Has to come before the comparison below, which dereferences `caps.binding`. A service that
    // reports no binding or no planning runtime is treated like a changed one.
    if (!caps.binding || caps.planning_runtime.empty())
        throw preset_builder::LocalResolutionError(preset_builder::LocalFailure::changed);
    if (!(*caps.binding == selection.binding))
        preset_builder::rebind_account_playback_selection(selection, *caps.binding, caps.planning_runtime, account, library,
                                                          session, cancel);
    check_account(selection, session, *account, cancel);
}

// Trimming and lower-casing make two spellings of one e-mail that differ in case or outer spaces
// yield the same owner. The result can be empty, which `qualify` refuses.
std::string owner_of(backend::CustomerAccount& account) {
    return juce::String::fromUTF8(account.view().email.c_str()).trim().toLowerCase().toStdString();
}

// Hands the token to `clear_secret` when the scope ends, also when one of the many checks throws.
struct Wiped {
    backend::CustomerSession session;
    ~Wiped() { backend::clear_secret(session.access_token); }
};

bool has_nam(pedalboard::Snapshot const& graph) {
    for (auto const& node : graph.nodes())
        if (appliance::model_renderers::is_nam_renderer(node.effectSha256)) return true;
    return false;
}

// The qualification job: everything that happens off the message thread before a proposal
// is offered. The binding is checked against the service's current library only on a call
// that did not just review the dependencies (that review reads the same library).
QualifiedProposal qualify(BuilderRequest const& job, bool recheck_library) {
    // The job's order matters: account and binding first, then the engine's identity, the
    // candidate and its smoke check, then engine and inputs read a second time, and only then the
    // evidence and the resolved plan. Each failure leaves by exception, and the caller turns it
    // into text.
    auto const& account = job.account;
    auto const& selection = job.selection;
    // 2: the binding against the service's current library.
    if (recheck_library) {
        // The inner scope ends this session before the next snapshot is taken, so its token is not
        // kept during the long checks that follow.
        Wiped first{account->session_snapshot(job.cancel)};
        recheck_binding(selection, first.session, account, job.library, job.cancel);
    }
    // 3-4.
    Wiped second{account->session_snapshot(job.cancel)};
    auto const& session = second.session;
    // Also handed to `run_smoke_check`, which gives the probe a way to stop when the request is
    // cancelled or the account changes.
    auto const check = [&] { check_account(selection, session, *account, job.cancel); };
    check();
    auto const owner = owner_of(*account);
    if (owner.empty()) throw std::runtime_error("Sign in and refresh Preset Builder, then retry this proposal.");
    // 5: the engine.
    auto const identity = installed_identity(job.environment.engine_root);
    // The owner's process id is kept because the measurements belong to that running engine. It
    // goes into the record and is compared after the smoke check.
    auto const state = inspect_owner(job.environment.location, identity);
    // Covers the service binary and the runtime manifest, so a change in either gives a different
    // engine digest. The newline keeps the two hashes apart.
    auto const engine = digest(identity.service_sha256 + "\n" + identity.runtime_manifest_sha256);
    // 6-8: the candidate and its check.
    auto const scan = job.library.scan(kScanLimit, {});
    auto const candidate = preset_builder::prepare_local_candidate(selection, job.library, scan, owner, engine, job.channels,
                                                                   job.input_gain_db, job.output_gain_db);
    auto const nam = count_nam_nodes(*candidate.graph);
    // The callback runs the model check with the limits the probe obtained, as `native_nam` is not
    // known before that. The profile is fixed to Mixing whatever mode the request carries; the
    // mode really selected is judged later in `builder_plan_outcome`.
    auto const smoke = preset_builder::run_smoke_check(
        job.environment.location, *candidate.graph, job.channels, nam, check, [&](service::GraphLimits const& limits) {
            auto const profile = select_audio_profile(44100.0, 256, job.channels, job.channels, RenderPolicy::realtime,
                                                      ProcessingMode::Mixing, false);
            validate_model_profile(*candidate.graph, profile, job.channels, limits.native_nam);
        });
    // 9: the engine unchanged.
    check();
    // Reads the identity from disk again. Equal files are not enough: an engine restarted from the
    // same files has another process id, and the smoke results were not measured on it.
    auto const again = installed_identity(job.environment.engine_root);
    if (again.service_sha256 != identity.service_sha256 || again.runtime_manifest_sha256 != identity.runtime_manifest_sha256 ||
        inspect_owner(job.environment.location, again).owner_pid != state.owner_pid)
        throw std::runtime_error("The engine changed during preparation. Retry this proposal with the current beta.");
    // 10: the inputs unchanged.
    auto const rescan = job.library.scan(kScanLimit, {});
    // Prepares the candidate again from a new scan with otherwise equal arguments, so a different
    // fingerprint points to files that changed during the smoke check. The same `rescan` then
    // feeds `resolve_local_plan`, so the plan is built from the inputs just compared.
    auto const recheck = preset_builder::prepare_local_candidate(selection, job.library, rescan, owner, engine, job.channels,
                                                                 job.input_gain_db, job.output_gain_db);
    if (recheck.input_fingerprint != candidate.input_fingerprint)
        throw std::runtime_error("The proposal's exact inputs changed during preparation. Refresh and retry.");
    // 11-12: the record, the review and the evidence.
    auto const qualified_at = static_cast<std::int64_t>(juce::Time::currentTimeMillis() / 1000);
    // The record's digest is copied into the review and into each evidence entry below. It ties
    // them to this one qualification, so the record must be complete before either is filled.
    auto const record = preset_builder::qualification_record(state.owner_pid, engine, candidate.input_fingerprint,
                                                             smoke.measurements, qualified_at);
    auto const qdigest = preset_builder::qualification_digest(record);
    preset_builder::DesktopReview review;
    review.format = 1;
    review.runtime_id = std::string(preset_builder::kReviewRuntimeId);
    review.engine_sha256 = engine;
    review.qualification_digest = qdigest;
    review.qualified_at_utc = qualified_at;
    // Five minutes in whole seconds: a qualification at 1,000,000 expires at 1,000,300. This is
    // wall-clock time for the review, while `QualifiedProposal::expires_at` uses the environment's
    // clock.
    review.expires_at_utc = qualified_at + 300;
    review.maximum_nodes = review.maximum_model_nodes = smoke.limits.maximum_nodes;
    review.maximum_workers = smoke.limits.maximum_workers;
    // One worker is budgeted the same 67,108,864 bytes that each evidence entry demands below.
    // With 4 workers the budget is 268,435,456 bytes.
    review.memory_budget_bytes = review.maximum_workers * 67'108'864ull;
    // A stereo request has already gone through the smoke check in stereo. A mono request allows
    // stereo only if the engine reports `native_nam`.
    review.stereo_allowed = job.channels == 2 || smoke.limits.native_nam;
    std::vector<preset_builder::DesktopAssetEvidence> evidence;
    // Yields one entry per binary hash: three observations of which two share a binary give two
    // entries. Repeats must agree on ABI, kind and controls, and on architecture and role where
    // the observation has a model; otherwise one entry could not speak for them and the proposal
    // is refused.
    for (auto const& o : candidate.observations) {
        auto const found = std::find_if(evidence.begin(), evidence.end(), [&](auto const& e) { return e.binary_sha256 == o.binary_sha256; });
        if (found != evidence.end()) {
            bool same = found->abi == o.abi && found->kind == o.kind && found->controls == o.controls;
            if (same && o.model) same = found->architecture == o.model->architecture && found->role == o.model->role;
            if (!same) throw preset_builder::LocalResolutionError(preset_builder::LocalFailure::needs_qualification);
            continue;
        }
        preset_builder::DesktopAssetEvidence e;
        e.format = 1;
        e.binary_sha256 = o.binary_sha256;
        e.abi = o.abi;
        e.kind = o.kind;
        e.engine_sha256 = engine;
        e.qualification_digest = qdigest;
        // Without a model there is no architecture to name, and the role comes from the
        // observation's signal role.
        e.architecture = o.model ? o.model->architecture : std::string{};
        e.role = o.model ? o.model->role : o.signal_role;
        e.worker_demand = 1;
        e.memory_demand_bytes = 67'108'864;
        e.controls = o.controls;
        evidence.push_back(std::move(e));
    }
    // 13-15.
    auto const preset = preset_builder::resolve_local_plan(selection, review, evidence, job.library, rescan, owner, engine,
                                                           qualified_at, job.channels, job.input_gain_db, job.output_gain_db);
    // Resolving takes time too, so cancellation and account are tested a last time before a
    // proposal leaves the job.
    check();
    return {preset.to_json(), candidate.input_fingerprint, engine, job.environment.clock() + std::chrono::seconds(300)};
}

// Rethrows the stored exception to sort it by type. `rejected` becomes true only for an HTTP 401.
// A plain `std::runtime_error`, such as those from `check_account`, reaches the last handler, so
// the user sees the general text and not the exception's own.
juce::String qualification_error(std::exception_ptr failure, std::uint8_t channels, bool& rejected) {
    try {
        std::rethrow_exception(failure);
    } catch (backend::HttpFailure const& e) {
        rejected = e.status == 401;
        return "Refresh this proposal and try again.";
    } catch (service::GraphCapacityError const& e) {
        // Separates a passing shortage, which stopping other audio can cure, from a proposal that
        // is too large for the engine, where only a shorter one helps.
        if (e.reason() == service::GraphCapacityReason::available_budget)
            return "The desktop engine is busy. Stop audio on an open Veltrix Native board to make room for this proposal, "
                   "then try again.";
        return juce::String("This proposal exceeds the desktop engine's capacity in ") + (channels == 2 ? "stereo" : "mono") +
               ". Try a shorter proposal.";
    } catch (preset_builder::LocalResolutionError const& e) {
        return juce::String::fromUTF8(e.what());
    } catch (ModelProfileError const& e) {
        return juce::String::fromUTF8(e.what());
    } catch (preset_builder::ProbeCheckError const& e) {
        return juce::String::fromUTF8(e.what());
    } catch (...) {
        return "Couldn't get this Pedalboard ready. Start audio, refresh the proposal, and try again.";
    }
}

// Belongs on the message thread, as it reads the component pointer. The generation is compared
// separately by the callers because that needs the live editor.
bool stale(BuilderRequest const& r) {
    return r.editor == nullptr || (r.cancel && r.cancel->load(std::memory_order_acquire));
}

}  // namespace

// ---- the request --------------------------------------------------------------------------

juce::ThreadPool& Editor::builder_plan_jobs() { return builder_pool(); }

// Collects on the message thread all that the job needs, so the worker never reads the editor.
// `review_dependencies` is false after a completed download; the job then skips the dependency
// review and `qualify` checks the binding itself.
void Editor::request_builder_plan(PresetBuilderSelection selection, bool save_copy, bool review_dependencies) {
    if (!standalone() || current_page != EditorPage::preset_builder) return;
    auto& pool = builder_pool();
    if (builder_plan_busy || preset_reading || pool.getNumJobs() >= kPoolLimit) {
        preset_builder_panel.set_status(kBusy);
        return;
    }
    auto account = account_panel.account;
    // Uses `selection` before it is moved into the job below; the order must stay.
    if (!account || !preset_builder_panel.reviewing(selection)) return;

    BuilderRequest job;
    job.editor = this;
    job.selection = std::move(selection);
    job.save_copy = save_copy;
    job.account = std::move(account);
    job.environment = probe_environment ? *probe_environment : installed_probe();
    if (!job.environment.clock) job.environment.clock = [] { return std::chrono::steady_clock::now(); };
    // Captures the board as it is now. Later steps call `matches` on this guard to find out
    // whether the user edited the board while the job ran or a dialog was open.
    auto const guard = std::make_shared<PresetLoadGuard>(processor);
    job.board = guard;
    try {
        auto const parsed = pedalboard::Preset::from_json(guard->json);
        // An empty board never counts as unsaved, and neither does a preset that was loaded and
        // left untouched. After a proposal is applied `loaded_preset_json` is empty, so that board
        // counts as unsaved on the next request.
        job.unsaved = !parsed.graph()->nodes().empty() && guard->json != loaded_preset_json;
        job.input_gain_db = parsed.input_trim_db();
        job.output_gain_db = parsed.output_trim_db();
    } catch (std::exception const&) {
        job.unsaved = false;
    }
    job.channels = processor.getTotalNumOutputChannels() > 1 ? 2 : 1;
    job.processing_mode = processor.selected_processing_mode();
    job.library = library;
    job.generation = ++builder_plan_generation;
    // Raises the old request's flag before a new one takes its place. In the other order the new
    // request would cancel itself.
    builder_plan_cancel->store(true, std::memory_order_release);
    builder_plan_cancel = fresh_flag();
    job.cancel = builder_plan_cancel;
    set_builder_plan_busy(true);
    preset_builder_panel.set_status("Getting your Pedalboard ready...");

    pool.addJob([job = std::move(job), review_dependencies]() mutable {
        QualificationOutcome out;
        // A copy, not a move, because `job` is still read by the calls below.
        out.request = job;
        try {
            if (review_dependencies) {
                out.dependencies = preset_builder::review_dependency_download(job.selection, job.account, job.library, job.cancel);
            }
            // Missing dependencies end the job here without a proposal, since the board cannot be
            // checked until they are installed.
            if (out.dependencies.dependencies.empty()) out.proposal = qualify(job, !review_dependencies);
        } catch (...) {
            out.proposal.reset();
            out.dependencies = {};
            out.error = qualification_error(std::current_exception(), job.channels, out.session_rejected);
        }
        // Returns to the message thread, where the editor pointer is tested before use. The
        // outcome is moved along because the worker is done with it.
        juce::MessageManager::callAsync([out = std::move(out)]() mutable {
            if (auto* editor = out.request.editor.getComponent()) editor->builder_plan_outcome(std::move(out));
        });
    });
}

// True only while the page, board, selection and processing mode are those the request began with.
// It is asked again after each job or dialog, as the user can change any of them in between.
bool Editor::builder_review_holds(PresetBuilderSelection const& selection, PresetLoadGuard const& board,
                                  ProcessingMode mode) const {
    return current_page == EditorPage::preset_builder && board.matches(processor) &&
           preset_builder_panel.reviewing(selection) && processor.selected_processing_mode() == mode;
}

// Marks the overlay as open inside the account's commit, so a dialog follows only if the epoch
// still holds. On refusal it has already cleared the busy state and set the status, so callers
// just return.
bool Editor::builder_dialog_commit(std::uint64_t epoch) {
    auto const& account = account_panel.account;
    if (account && account->try_commit_prepared(epoch, [this] {
            builder_plan_overlay = true;
            return true;
        }))
        return true;
    set_builder_plan_busy(false);
    preset_builder_panel.invalidate_account();
    preset_builder_panel.set_status(kAccountRefused);
    return false;
}

// ---- the outcome --------------------------------------------------------------------------

void Editor::builder_plan_outcome(QualificationOutcome out) {
    auto& r = out.request;
    // Returns without touching the page; otherwise an old outcome could overwrite the status and
    // busy state of a newer request.
    if (stale(r) || r.generation != builder_plan_generation) return;
    auto& page = preset_builder_panel;
    // Tested before the error text, because a 401 sets both and must lead to the sign-in handling.
    if (out.session_rejected) {
        set_builder_plan_busy(false);
        account_panel.session_rejected();
        return;
    }
    if (out.error.isNotEmpty()) {
        set_builder_plan_busy(false);
        page.set_status(out.error);
        return;
    }
    auto const& board = *std::static_pointer_cast<PresetLoadGuard const>(r.board);
    if (!builder_review_holds(r.selection, board, r.processing_mode)) {
        set_builder_plan_busy(false);
        page.set_status(kChanged);
        return;
    }
    if (!out.dependencies.dependencies.empty()) {
        DownloadOffer offer;
        offer.request = r;
        offer.dependencies = out.dependencies.dependencies;
        juce::String list;
        for (auto const& d : offer.dependencies) {
            // Each carriage return or newline in a name becomes a space, which keeps one item to
            // one line of the dialog.
            list << "\n- " << juce::String::fromUTF8(d.name.c_str()).replaceCharacters("\r\n", "  ");
            if (d.model) list << " (" << preset_builder::model_role_label(*d.model) << ")";
        }
        if (!builder_dialog_commit(r.selection.epoch)) return;
        page.set_status("This Pedalboard needs a download.");
        auto const n = offer.dependencies.size();
        auto const options = juce::MessageBoxOptions()
                                 .withTitle("Get the effects and models for this Pedalboard?")
                                 .withMessage("Download " + juce::String(static_cast<int>(n)) +
                                              (n == 1 ? " item from your library?\n" : " items from your library?\n") + list)
                                 .withButton("Download and continue")
                                 .withButton("Cancel")
                                 .withAssociatedComponent(this);
        present_message_box(options, [offer](int answer) {
            if (auto* editor = offer.request.editor.getComponent()) editor->builder_download_answer(offer, answer);
        });
        return;
    }
    if (!out.proposal) {
        set_builder_plan_busy(false);
        return;
    }
    pedalboard::Preset board_preset = pedalboard::Preset::from_json(out.proposal->preset_json);
    // Qualification always used Mixing, so this is where the user's own mode counts. A NAM board
    // in a mode other than Mixing or Fixed stops here, before anything is confirmed.
    if (has_nam(*board_preset.graph()) && r.processing_mode != ProcessingMode::Mixing &&
        r.processing_mode != ProcessingMode::Fixed) {
        set_builder_plan_busy(false);
        page.set_status("Choose Mixing mode in Settings, then try this NAM proposal again.");
        return;
    }
    auto const name = juce::String::fromUTF8(board_preset.name().c_str());
    juce::String message = r.save_copy ? "Save a separate local copy of '" + name +
                                             "' to My Presets? Open it from My Presets in your DAW when you want to play it."
                                       : "Try '" + name +
                                             "'? This replaces your current Pedalboard and its automation assignments. Save "
                                             "your current board first if you want to keep it.";
    auto const fit = VeltrixCompatibility::inspect(*board_preset.graph(), library_effects, VeltrixCompatibility::model_weight,
                                                   veltrix_weights);
    ProposalConfirmation confirmation;
    confirmation.request = r;
    confirmation.proposal = *out.proposal;
    // Kept with the confirmation as well as added to the message. When no dialog is shown, the
    // notice after loading is where the user reads it.
    confirmation.warning = fit.proposal_warning();
    if (confirmation.warning.isNotEmpty()) message << "\n\n" << confirmation.warning;
    if (!builder_dialog_commit(r.selection.epoch)) return;
    // Saving a copy always asks, and trying a proposal asks only if unsaved work would be lost.
    // Otherwise the answer handler is called directly with 1, so both ways run the same checks.
    if (r.save_copy || r.unsaved) {
        page.set_status(r.save_copy ? "Proposal checked. Confirm saving a local copy." : "Confirm replacing your unsaved Pedalboard.");
        auto const options = juce::MessageBoxOptions()
                                 .withTitle(r.save_copy ? "Save this Pedalboard?" : "Try this Pedalboard?")
                                 .withMessage(message)
                                 .withButton(r.save_copy ? "Save local copy" : "Try Pedalboard")
                                 .withButton("Cancel")
                                 .withAssociatedComponent(this);
        present_message_box(options, [confirmation](int answer) {
            if (auto* editor = confirmation.request.editor.getComponent()) editor->builder_confirmation_answer(confirmation, answer);
        });
    } else {
        builder_confirmation_answer(confirmation, 1);
    }
}

// ---- the download -------------------------------------------------------------------------

void Editor::builder_download_answer(DownloadOffer const& offer, int answer) {
    // The first answer sets the flag and goes on; a second call for the same offer finds it set
    // and does nothing.
    if (offer.answered->exchange(true)) return;
    auto const& r = offer.request;
    if (stale(r) || r.generation != builder_plan_generation) return;
    builder_plan_overlay = false;
    auto& page = preset_builder_panel;
    if (answer == 1 && current_page == EditorPage::preset_builder) {
        auto const& board = *std::static_pointer_cast<PresetLoadGuard const>(r.board);
        // The board or mode may have changed while the dialog was open, so this is tested before
        // the download is queued.
        if (!builder_review_holds(r.selection, board, r.processing_mode)) {
            set_builder_plan_busy(false);
            page.set_status("Your board or proposal changed. Choose it again.");
            return;
        }
        page.set_status("Downloading effects and models...");
        builder_pool().addJob([offer] {
            DownloadReport report;
            report.request = offer.request;
            report.total = offer.dependencies.size();
            try {
                auto const result = preset_builder::download_plan_dependencies(
                    offer.request.selection, {offer.dependencies}, offer.request.account, offer.request.library,
                    offer.request.cancel);
                report.completed = result.completed;
                report.sign_in_rejected = result.sign_in_rejected;
                report.first_failure = result.first_failure;
            } catch (backend::HttpFailure const& e) {
                // Other failures leave `completed` at 0 and `first_failure` empty, which the
                // report shows as, for example, "Some items couldn't be downloaded. 0 of 3
                // verified. Try again."
                report.sign_in_rejected = e.status == 401;
            } catch (...) {
            }
            juce::MessageManager::callAsync([report = std::move(report)]() mutable {
                if (auto* editor = report.request.editor.getComponent()) editor->builder_download_report(std::move(report));
            });
        });
        return;
    }
    set_builder_plan_busy(false);
    page.set_status("Download canceled.");
}

void Editor::builder_download_report(DownloadReport report) {
    auto const& r = report.request;
    if (stale(r) || r.generation != builder_plan_generation) return;
    // Cleared before the follow-up request below, which would otherwise be refused as busy.
    set_builder_plan_busy(false);
    // Runs on partial failure too, and before the follow-up request, because that request copies
    // `library` into its job.
    refresh_library();
    if (report.sign_in_rejected) {
        account_panel.session_rejected();
        return;
    }
    if (current_page != EditorPage::preset_builder) return;
    auto& page = preset_builder_panel;
    if (report.completed == report.total) {
        auto const& board = *std::static_pointer_cast<PresetLoadGuard const>(r.board);
        // Starts a new request with its own generation and board guard. Passing false for the
        // dependency review sends it straight to qualification, so it cannot end in another
        // download offer.
        if (builder_review_holds(r.selection, board, r.processing_mode))
            request_builder_plan(r.selection, r.save_copy, false);
        else
            page.set_status("Your board or playback mode changed. Try this proposal again.");
        return;
    }
    auto const name = juce::String::fromUTF8(report.first_failure.c_str()).replaceCharacters("\r\n", "  ").trim();
    // Cuts the failed item's name to 64 characters. With 2 of 3 items done the text ends in "2 of
    // 3 verified. Try again."
    juce::String text = name.isNotEmpty() ? "Couldn't download " + name.substring(0, 64) + "." : "Some items couldn't be downloaded.";
    text << " " << static_cast<juce::int64>(report.completed) << " of " << static_cast<juce::int64>(report.total)
         << " verified. Try again.";
    // The text may name an item from the account's library, so it is shown only if the epoch still
    // holds at that moment.
    if (!r.account || !r.account->try_commit_prepared(r.selection.epoch, [&] {
            page.set_status(text);
            return true;
        })) {
        page.invalidate_account();
        page.set_status("Refresh chats to continue with the current account.");
    }
}

// ---- confirmation, apply or save ------------------------------------------------------------

void Editor::builder_confirmation_answer(ProposalConfirmation const& c, int answer) {
    if (c.answered->exchange(true)) return;
    auto const& r = c.request;
    if (stale(r) || r.generation != builder_plan_generation || current_page != EditorPage::preset_builder) return;
    builder_plan_overlay = false;
    auto& page = preset_builder_panel;
    auto const& board = *std::static_pointer_cast<PresetLoadGuard const>(r.board);
    // Kept apart from `fresh` so that the closing status can tell a changed board from an expired
    // review.
    bool const holds = builder_review_holds(r.selection, board, r.processing_mode);
    bool const fresh = r.environment.clock() < c.proposal.expires_at;
    if (answer == 1 && holds && fresh) {
        page.set_status(r.save_copy || r.unsaved ? "Checking your approved proposal..." : "Checking your proposal...");
        if (r.save_copy) page.set_preparing(true, false);
        BuilderRequest job = r;
        // Takes the editor's present library in place of the one captured when the request began.
        job.library = library;
        builder_pool().addJob([job, proposal = c.proposal, warning = c.warning] {
            ApplyReport report;
            report.request = job;
            report.proposal = proposal;
            report.warning = warning;
            try {
                // Lives for the whole job, since the later publish must use the same session that
                // was checked here.
                Wiped held{job.account->session_snapshot(job.cancel)};
                recheck_binding(job.selection, held.session, job.account, job.library, job.cancel);
                auto const board = pedalboard::Preset::from_json(proposal.preset_json);
                auto const owner = owner_of(*job.account);
                auto const scan = job.library.scan(kScanLimit, {});
                // Uses the engine digest and the trims stored in the qualified proposal, not
                // values read anew. A differing fingerprint therefore points to the selection,
                // owner or library.
                auto const candidate = preset_builder::prepare_local_candidate(job.selection, job.library, scan, owner,
                                                                               proposal.engine_sha256, job.channels,
                                                                               board.input_trim_db(), board.output_trim_db());
                if (candidate.input_fingerprint != proposal.input_fingerprint)
                    throw preset_builder::LocalResolutionError(preset_builder::LocalFailure::changed);
                // The job may have waited in the pool and on the network since the confirmation.
                // The test is strict: at exactly `expires_at` the proposal has expired.
                if (!(job.environment.clock() < proposal.expires_at))
                    throw preset_builder::ProbeCheckError("This review expired. Choose the proposal again.");
                // A copy is written here, on the worker, and only through `publish_if_current`
                // with the held session. Trying a board writes nothing here; its import waits for
                // the message thread.
                if (job.save_copy)
                    job.account->publish_if_current(
                        held.session,
                        [&] { PresetLibrary(backend::files::file(job.library.data_root() / "Presets")).save_copy(board); },
                        job.cancel);
            } catch (backend::HttpFailure const& e) {
                report.error = "Couldn't check the proposal. Refresh Preset Builder and try again.";
                report.session_rejected = e.status == 401;
            } catch (preset_builder::LocalResolutionError const& e) {
                report.error = juce::String::fromUTF8(e.what());
            } catch (preset_builder::ProbeCheckError const& e) {
                report.error = juce::String::fromUTF8(e.what());
            } catch (...) {
                report.error = job.save_copy
                                   ? "Couldn't save this proposal to My Presets. Free space or check the library, then try again."
                                   : "Couldn't check the proposal. Refresh Preset Builder and try again.";
            }
            juce::MessageManager::callAsync([report = std::move(report)]() mutable {
                if (auto* editor = report.request.editor.getComponent()) editor->builder_apply_report(std::move(report));
            });
        });
        return;
    }
    set_builder_plan_busy(false);
    page.set_status(answer != 1 ? "Review canceled. Your Pedalboard is kept." : fresh ? kChanged : "This review expired. Choose the proposal again.");
}

void Editor::builder_apply_report(ApplyReport report) {
    auto const& r = report.request;
    if (stale(r) || r.generation != builder_plan_generation) return;
    set_builder_plan_busy(false);
    auto& page = preset_builder_panel;
    // Passes the epoch after the selection's: for a selection made in epoch 7 the account is asked
    // about 8. If it does not confirm, the report is handled below like any other.
    if (report.session_rejected && r.account && r.account->try_confirm_signed_out_epoch(r.selection.epoch + 1)) {
        account_panel.session_rejected();
        return;
    }
    // A saved copy is already in My Presets whatever the account lock says now: report the
    // job's own result. The commit guards only applying a board.
    if (r.save_copy) {
        page.set_status(report.error.isNotEmpty() ? report.error : juce::String(kSaved));
        return;
    }
    auto const& board = *std::static_pointer_cast<PresetLoadGuard const>(r.board);
    bool const apply = report.error.isEmpty() && builder_review_holds(r.selection, board, r.processing_mode) &&
                       r.environment.clock() < report.proposal.expires_at;
    bool committed = false;
    bool imported = false;
    // `committed` is set first inside the callback, which separates "the account refused and
    // nothing ran" from "the callback ran but did not import".
    bool const accepted = r.account && r.account->try_commit_prepared(r.selection.epoch, [&] {
        committed = true;
        // Cancellation and board are tested again directly before the import, the step that
        // replaces the user's board.
        if (!apply || (r.cancel && r.cancel->load(std::memory_order_acquire)) || !board.matches(processor)) return false;
        try {
            // An exception is caught inside the callback and becomes a failed import, so it does
            // not pass through the account's commit.
            imported = processor.import_pedalboard_preset(report.proposal.preset_json, true);
        } catch (...) {
            imported = false;
        }
        return imported;
    });
    juce::ignoreUnused(accepted);
    // The account's refusal is reported first, then the job's error, then a changed or expired
    // proposal, then a failed import. The first that applies decides the status, and the code
    // below them runs only after a real import.
    if (!committed) {
        page.invalidate_account();
        page.set_status(kAccountRefused);
        return;
    }
    if (report.error.isNotEmpty()) {
        page.set_status(report.error);
        return;
    }
    if (!apply) {
        page.set_status(kChanged);
        return;
    }
    if (!imported) {
        page.set_status("The proposal could not be applied. Review the board and retry.");
        return;
    }
    // The history belongs to the replaced board. Clearing `loaded_preset_json` makes the new board
    // count as unsaved until it is saved or another preset is loaded.
    board_model.clear_history();
    loaded_preset_json.clear();
    page.set_status("Proposal loaded. You can refine this chat or choose another proposal.");
    refresh_board();
    // A new guard is needed because the one in the request describes the board that was just
    // replaced.
    auto const applied = std::make_shared<PresetLoadGuard>(processor);
    juce::Component::SafePointer<Editor> self(this);
    // The panel keeps these callbacks, so they hold a `SafePointer` and do nothing once the editor
    // is gone. The first reports whether the applied board is still unchanged.
    page.mark_playing(
        r.selection, [self, applied] { return self != nullptr && applied->matches(self->processor); },
        [self] {
            if (self != nullptr) self->show_page(EditorPage::board, true);
        });
    show_page(EditorPage::board, true);
    // A compatibility warning takes the place of the usual notice.
    set_notice(report.warning.isNotEmpty() ? report.warning
                                           : juce::String("Preset Builder proposal loaded. Save your board in My Presets when ready."));
}

}  // namespace orvex::plugin
