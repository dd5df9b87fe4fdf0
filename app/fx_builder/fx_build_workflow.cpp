/*
 * Keeps an account's active effect build in a journal and reconciles it with the server's draft.
 * Operations on the record open a Frame, which takes a session snapshot and the journal lease,
 * reads the record and, when given a view, has approved() compare the two. Draft and catalog
 * lookups go through request(), and recover() fetches the draft and lets apply_remote_draft() pick
 * the phase. Callers journal the result and turn it into a BuildView with view(), which a later
 * operation passes back as its expected state. Publish results that could not be journaled wait in
 * receipts until check() merges them.
 */
#include "app/fx_builder/fx_build_workflow.hpp"

#include <algorithm>
#include <stdexcept>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/errors.hpp"
#include "app/backend/files.hpp"
#include "app/backend/settings.hpp"
#include "app/fx_builder/fx_build_frame.hpp"

namespace orvex::plugin::backend {
namespace {

[[noreturn]] void refuse() { throw std::runtime_error(kBuilderStateError); }

std::string sha256_hex(std::string const& text) {
    return juce::SHA256(text.data(), text.size()).toHexString().toStdString();
}

}  // namespace

juce::String build_phase_status(BuildPhase phase) {
    switch (phase) {
        case BuildPhase::create_sent: return "Draft creation outcome is unknown. Choose Resume draft to check it.";
        case BuildPhase::handoff_sent: return "Choose Resume draft to recover the confirmed Preset Builder draft.";
        case BuildPhase::ready: return "Your draft is ready. Generate asks you to confirm before it starts.";
        case BuildPhase::generation_sent: return "Generation outcome is not yet known. Choose Resume draft to check it.";
        case BuildPhase::generating: return "Generation is running on the server. Choose Resume draft to check progress.";
        case BuildPhase::generated:
            return "Generated draft is ready. Publish privately to compile it for Veltrix and desktop.";
        case BuildPhase::failed: return "Generation failed. The draft is saved. Choose New effect to start over.";
        case BuildPhase::rejected: return "Generation didn't start. Choose Resume draft before trying again.";
        case BuildPhase::publish_sent: return "Publication outcome is not yet known. Choose Resume draft to check it.";
        case BuildPhase::published:
            return "Published to your private library. Download locally, then explicitly add it to your Pedalboard.";
        case BuildPhase::installed: return "Ready to add to your Pedalboard.";
    }
    return {};
}

FxBuildWorkflow::FxBuildWorkflow(std::shared_ptr<CustomerAccount> account, LocalEffectLibrary library)
    : account(std::move(account)), library(std::move(library)) {
    if (!this->account) refuse();
    builder = files::file(this->library.root.parent_path() / "Builder");
}

// Ends by throwing and never returns false: a cancelled flag and a session that is no longer
// current both give kBuilderStopped. It is called before requests and again after slow steps,
// since either can happen in between.
bool FxBuildWorkflow::active(CustomerSession const& session, CancelFlag const& cancel) {
    if (cancelled(cancel) || !account->session_is_current(session)) throw std::runtime_error(kBuilderStopped);
    return true;
}

BuildView FxBuildWorkflow::view(CustomerSession const& session, std::optional<BuildRecord> const& record,
                                juce::String message) const {
    BuildView out;
    out.account = builder_account_key(session);
    out.epoch = session.epoch;
    out.record = record;
    out.fingerprint = BuildJournal::fingerprint(record);
    if (message.isNotEmpty()) out.status = message;
    else if (record) out.status = build_phase_status(record->phase);
    else out.status = "No desktop draft for this account. Describe a sound and choose Generate.";
    // Only an installed record has a local file to show, so the other phases return here without
    // an effect.
    if (!record || record->phase != BuildPhase::installed) return out;
    try {
        (void)library.verify_effect(record->binary_hash);
    } catch (...) {
        out.status = "Effect file missing or invalid. Choose Install effect.";
        return out;
    }
    LibraryEffect effect;
    effect.id = record->binary_hash;
    effect.name = juce::String::fromUTF8(record->name.c_str());
    bool bound = false;
    try {
        auto binding = library.catalog_binding(record->binary_hash, record->guid, record->version);
        // The binding counts only if it comes from an owned download of this same effect id.
        // Without it, or if the lookup throws, the verified file is still returned, with a status
        // that asks for a new download.
        if (binding && binding->owned_download && binding->effect.id == record->effect_id) {
            effect.binding = std::make_shared<catalog::Binding const>(std::move(*binding));
            bound = true;
        }
    } catch (...) {
    }
    if (!bound)
        out.status = "Binary retained. Published presentation is unavailable; download again to restore its labels and "
                     "defaults.";
    out.effect = std::move(effect);
    return out;
}

// Ties an operation to what the caller last saw: a view from another account, another session
// epoch or a record changed since then is refused. Frame calls this after taking the lease and
// reading the record.
void FxBuildWorkflow::approved(BuildView const& view, CustomerSession const& session,
                               std::optional<BuildRecord> const& record) {
    if (view.account != builder_account_key(session) || view.epoch != session.epoch ||
        view.fingerprint != BuildJournal::fingerprint(record))
        refuse();
}

// The request's bearer and body are cleared whether the fetch succeeds or throws; the returned
// text is the caller's to wipe. A throw does not prove that the server did nothing, which is what
// the sent phases in the journal allow for.
std::string FxBuildWorkflow::request(Resource kind, std::string const& path, std::uint64_t limit,
                                     CustomerSession const& session, CancelFlag const& cancel, std::string body,
                                     std::function<void(std::string_view)> chunk) {
    active(session, cancel);
    // The token comes from a snapshot taken now, while session stays the one the operation began
    // with; the second check catches a change of account between them.
    CustomerSession fresh = account->session_snapshot(cancel);
    active(session, cancel);
    Request request;
    request.resource = kind;
    request.url = cloud_settings()->api_base + path;
    request.max_bytes = limit;
    request.bearer = fresh.access_token;
    request.cancel = cancel;
    request.body = std::move(body);
    request.on_chunk = std::move(chunk);
    std::vector<std::uint8_t> bytes;
    try {
        bytes = fetch_checked(account->fetch, request);
    } catch (HttpFailure const& failure) {
        clear_secret(request.bearer);
        clear_secret(request.body);
        if (failure.status == 401) (void)account->reject_if_current(fresh);
        throw;
    } catch (...) {
        clear_secret(request.bearer);
        clear_secret(request.body);
        throw;
    }
    clear_secret(request.bearer);
    clear_secret(request.body);
    try {
        // A reply that arrives after a cancel or an account change is zeroed and dropped.
        active(session, cancel);
    } catch (...) {
        std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
        throw;
    }
    std::string text(bytes.begin(), bytes.end());
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    return text;
}

BuildView FxBuildWorkflow::inspect(CancelFlag cancel, BuildView const* expected) {
    Frame frame(*this, cancel, expected);
    active(frame.session, cancel);
    BuildView out = view(frame.session, frame.record, {});
    active(frame.session, cancel);
    return out;
}

catalog::Effect FxBuildWorkflow::published_effect(BuildRecord const& record, CustomerSession const& session,
                                                  CancelFlag const& cancel) {
    std::string reply = request(Resource::fx_published_effect, "/effects/v2/by-guid/" + record.guid + "?withPedals=true",
                                262144, session, cancel);
    catalog::Effect effect;
    try {
        effect = catalog::parse_single_effect(reply);
    } catch (...) {
        wipe(reply);
        throw;
    }
    wipe(reply);
    // An effect_id of 0 means not known yet, and then the guid alone has to match.
    if (effect.guid != record.guid || (record.effect_id != 0 && effect.id != record.effect_id)) refuse();
    return effect;
}

BuildRecord FxBuildWorkflow::apply_remote_draft(BuildRecord record, RemoteDraft const& draft,
                                                CustomerSession const& session, CancelFlag const& cancel) {
    record.name = draft.name;
    if (draft.status == "published_private") {
        catalog::Effect const effect = published_effect(record, session, cancel);
        // An installed build keeps its phase and binary_hash while the version is unchanged. If it
        // was installed at version 1 and the server now has 2, it falls back to published with no
        // hash, and has to be installed again.
        if (record.phase != BuildPhase::installed || record.version != effect.version) {
            record.phase = BuildPhase::published;
            record.binary_hash.clear();
        }
        record.effect_id = effect.id;
        record.version = effect.version;
        record.name = effect.name;
        return record;
    }
    if (draft.status != "draft" && draft.status != "denied") refuse();
    if (record.phase == BuildPhase::published || record.phase == BuildPhase::installed) refuse();
    // A draft that is still unpublished does not settle a publish that was sent, so the phase
    // stays and publish(), which needs generated, cannot send it again.
    if (record.phase == BuildPhase::publish_sent) return record;
    if (draft.generation_status == "complete") {
        if (!draft.has_faust_code) refuse();
        record.phase = BuildPhase::generated;
    } else if (draft.generation_status == "failed") {
        record.phase = BuildPhase::failed;
    } else if (draft.generation_status == "generating") {
        record.phase = BuildPhase::generating;
    } else if (draft.generation_status.empty()) {
        // With no generation on the server, a rejected start may be tried again. Other phases
        // stay: generation_sent, for one, remains unsettled.
        if (record.phase == BuildPhase::rejected) record.phase = BuildPhase::ready;
    } else {
        refuse();
    }
    return record;
}

BuildRecord FxBuildWorkflow::recover(BuildRecord record, CustomerSession const& session, CancelFlag const& cancel,
                                     std::string* prompt) {
    RemoteDraft draft;
    // A draft_id of 0 means the creation reply was never journaled, so the draft has to be found
    // in the list by the operation id sent with it.
    if (record.draft_id != 0) {
        std::string reply = request(Resource::fx_draft, "/effects/drafts/" + std::to_string(record.draft_id), 1048576,
                                    session, cancel);
        try {
            draft = parse_builder_draft(reply, prompt != nullptr && record.preset_handoff.has_value());
        } catch (...) {
            wipe(reply);
            throw;
        }
        wipe(reply);
        if (draft.id != record.draft_id || draft.veltrix_id != record.guid) refuse();
    } else {
        std::string reply = request(Resource::fx_draft_list, "/effects/drafts", 8388608, session, cancel);
        std::vector<RemoteDraft> drafts;
        try {
            drafts = parse_builder_drafts(reply);
        } catch (...) {
            wipe(reply);
            throw;
        }
        wipe(reply);
        auto const matches = std::count_if(drafts.begin(), drafts.end(), [&](RemoteDraft const& d) {
            return d.desktop_operation_id == record.operation;
        });
        // Two matches are refused because neither can be chosen. No match leaves the phase as it
        // was, so creation stays unknown and a later check can look again.
        if (matches > 1) refuse();
        if (matches == 0) return record;
        draft = *std::find_if(drafts.begin(), drafts.end(),
                              [&](RemoteDraft const& d) { return d.desktop_operation_id == record.operation; });
        record.draft_id = draft.id;
        record.guid = draft.veltrix_id;
        record.phase = BuildPhase::ready;
    }
    record = apply_remote_draft(std::move(record), draft, session, cancel);
    // The description is handed out only if its hash equals the journaled one, so text edited
    // since the hand-off is not taken for the confirmed prompt.
    if (prompt != nullptr && record.preset_handoff && record.phase == BuildPhase::ready &&
        sha256_hex(draft.description) == record.preset_handoff->prompt_hash)
        *prompt = std::move(draft.description);
    clear_secret(draft.description);
    return record;
}

BuildView FxBuildWorkflow::check(CancelFlag cancel) {
    Frame frame(*this, cancel, nullptr);
    // A hand-off whose claim outcome is unknown: the claim is repeated with its request id.
    if (frame.record && frame.record->phase == BuildPhase::handoff_sent)
        return finish_preset_claim(*frame.record, frame.session, frame.journal, cancel);
    if (auto const found = receipts.find(frame.key); found != receipts.end()) {
        PrivateReceipt const receipt = found->second;
        // A receipt that the record refuses is dropped with the refusal, so that it does not
        // refuse every later check of the account; one whose effect id could not be journaled
        // yet (a failed live check or write) stays for the next check.
        auto const refuse_receipt = [&] {
            receipts.erase(found);
            refuse();
        };
        // The operation id tells whether the receipt belongs to the active record; one from
        // another build is simply dropped. A matching one fills in a missing effect id, which is
        // accepted only in publish_sent, and must equal an id that is already there.
        if (frame.record && frame.record->operation == receipt.operation) {
            if (frame.record->effect_id == 0) {
                if (frame.record->phase != BuildPhase::publish_sent) refuse_receipt();
                frame.record->effect_id = receipt.effect_id;
                active(frame.session, cancel);
                frame.journal.write(frame.record);
            } else if (frame.record->effect_id != receipt.effect_id) {
                refuse_receipt();
            }
        }
        receipts.erase(frame.key);
    }
    std::string prompt;
    if (frame.record) {
        // recover() works on the moved-out record and the journal is written only after it
        // returns, so a failure leaves the stored record untouched.
        frame.record = recover(std::move(*frame.record), frame.session, cancel, &prompt);
        active(frame.session, cancel);
        frame.journal.write(frame.record);
    }
    BuildView out = view(frame.session, frame.record, {});
    out.prompt = std::move(prompt);
    return out;
}

}  // namespace orvex::plugin::backend
