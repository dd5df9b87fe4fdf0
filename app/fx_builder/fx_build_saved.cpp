// Saved builds (list, install without the journal, open as the active build) and the
// preset builder's hand-off claim.

#include <stdexcept>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/acquisition.hpp"
#include "app/backend/errors.hpp"
#include "app/fx_builder/fx_build_frame.hpp"
#include "app/fx_builder/prompt_review.hpp"
#include "app/preset_builder/preset_builder_workflow.hpp"

namespace orvex::plugin::backend {
namespace {

[[noreturn]] void refuse_saved() { throw std::runtime_error(kBuilderStateError); }

std::string new_saved_operation_id() { return juce::Uuid().toDashedString().toLowerCase().toStdString(); }

std::string saved_sha256_hex(std::string const& text) {
    return juce::SHA256(text.data(), text.size()).toHexString().toStdString();
}

// These phases are journaled before the request they name is sent, so a record that still holds
// one may have changed the server without a reply being seen. Opening another build over such a
// record would lose the operation id or draft needed to settle it.
bool outcome_unknown(BuildPhase phase) {
    return phase == BuildPhase::create_sent || phase == BuildPhase::handoff_sent ||
           phase == BuildPhase::generation_sent || phase == BuildPhase::publish_sent;
}

}  // namespace

SavedBuilds FxBuildWorkflow::saved_builds(CancelFlag cancel) {
    CustomerSession const session = account->session_snapshot(cancel);
    SavedBuilds out;
    out.view = inspect(cancel, nullptr);
    // inspect() takes its own session snapshot in its frame, so an account change between the two
    // would pair one account's view with another's drafts; the epochs must match.
    if (out.view.epoch != session.epoch) refuse_saved();
    out.drafts = list_saved_drafts(session, cancel);
    return out;
}

std::vector<RemoteDraft> FxBuildWorkflow::list_saved_drafts(CustomerSession const& session, CancelFlag const& cancel) {
    std::string reply = request(Resource::fx_draft_list, "/effects/drafts", 8388608, session, cancel);
    std::vector<RemoteDraft> drafts;
    try {
        drafts = parse_builder_drafts(reply);
    } catch (...) {
        wipe(reply);
        throw;
    }
    wipe(reply);
    std::vector<RemoteDraft> kept;
    // Drafts in other states, such as denied, are dropped here, as neither open_saved_build() nor
    // install_saved_private_build() takes them.
    for (auto& d : drafts)
        if (d.status == "draft" || d.status == "published_private") kept.push_back(std::move(d));
    active(session, cancel);
    return kept;
}

LibraryEffect FxBuildWorkflow::install_saved_private_build(CustomerSession const& session, RemoteDraft const& draft,
                                                           CancelFlag const& cancel) {
    if (draft.status != "published_private") refuse_saved();
    std::string reply = request(Resource::fx_draft, "/effects/drafts/" + std::to_string(draft.id), 1048576, session, cancel);
    RemoteDraft fresh;
    try {
        fresh = parse_builder_draft(reply, false);
    } catch (...) {
        wipe(reply);
        throw;
    }
    wipe(reply);
    // The list entry may be old by now, so the id, guid and status are checked again on the
    // freshly fetched draft.
    if (fresh.id != draft.id || fresh.veltrix_id != draft.veltrix_id || fresh.status != "published_private") refuse_saved();
    // Only the guid is filled in, as published_effect() needs it for the path and the match. The
    // probe is never journaled, so the active build keeps its record.
    BuildRecord probe;
    probe.guid = fresh.veltrix_id;
    catalog::Effect const effect = published_effect(probe, session, cancel);
    AcquisitionOptions options;
    options.owned_metadata = true;
    options.exact_version = true;
    options.desktop_listing = true;
    options.reuse_verified_copy = true;
    AcquisitionResult const result = acquire_owned_effect(effect, session, library, account->fetch, cancel, options);
    if (result.session_rejected) {
        (void)account->reject_if_current(session);
        throw HttpFailure(401, false, {});
    }
    if (!result.effect || !result.presentation_bound || result.catalog_version != effect.version) refuse_saved();
    active(session, cancel);
    return *result.effect;
}

BuildView FxBuildWorkflow::open_saved_build(BuildView const& expected, RemoteDraft const& draft, CancelFlag cancel) {
    Frame frame(*this, cancel, &expected);
    bool const current = frame.record && frame.record->draft_id == draft.id && frame.record->guid == draft.veltrix_id;
    if (frame.record && outcome_unknown(frame.record->phase)) throw std::runtime_error(kResumeFirst);
    std::string reply = request(Resource::fx_draft, "/effects/drafts/" + std::to_string(draft.id), 1048576,
                                frame.session, cancel);
    RemoteDraft fresh;
    try {
        fresh = parse_builder_draft(reply, true);
    } catch (...) {
        wipe(reply);
        throw;
    }
    wipe(reply);
    if (fresh.id != draft.id || fresh.veltrix_id != draft.veltrix_id ||
        (fresh.status != "draft" && fresh.status != "published_private"))
        refuse_saved();
    BuildRecord record;
    if (current) {
        // Keeping the active record preserves what the server's draft does not supply, such as the
        // binary_hash of an installed build; apply_remote_draft() then brings its phase up to
        // date.
        record = *frame.record;
    } else {
        record.operation = fresh.desktop_operation_id.empty() ? new_saved_operation_id() : fresh.desktop_operation_id;
        record.draft_id = fresh.id;
        record.guid = fresh.veltrix_id;
        // ready is only the starting point: a draft whose generation is complete leaves
        // apply_remote_draft() as generated, and a published_private one as published.
        record.phase = BuildPhase::ready;
    }
    record = apply_remote_draft(std::move(record), fresh, frame.session, cancel);
    account->publish_if_current(frame.session, [&] { frame.journal.write(record); }, cancel);
    BuildView out = view(frame.session, record, {});
    out.prompt = std::move(fresh.description);
    return out;
}

BuildView FxBuildWorkflow::claim_preset_offer(BuildView const& expected, PresetFxHandoffOffer const& offer,
                                              CancelFlag cancel) {
    {
        // The body is built and cleared at once: a prompt that prompt_analysis_body() throws on
        // ends the claim here, before the lease is taken or anything is journaled.
        std::string body = prompt_analysis_body(offer.prompt);
        clear_secret(body);
    }
    Frame frame(*this, cancel, &expected);
    // A claim starts only from an empty journal, and the offer must come from the same session
    // epoch.
    if (frame.record || offer.epoch != frame.session.epoch) refuse_saved();
    BuildRecord record;
    record.operation = new_saved_operation_id();
    record.name = "Preset Builder draft";
    record.phase = BuildPhase::handoff_sent;
    // The record gets the hash of the prompt and not its text; recover() later compares it with
    // the draft's description before handing that out as the prompt.
    record.preset_handoff = SavedPresetFxHandoff{offer.source.conversation_id, offer.source.handoff_id,
                                                 offer.source.expected_revision, offer.source.version,
                                                 saved_sha256_hex(offer.prompt)};
    // Journaling comes before the claim is sent, so if the reply is lost check() finds
    // handoff_sent and can repeat the claim with the same operation id.
    account->publish_if_current(frame.session, [&] { frame.journal.write(record); }, cancel);
    return finish_preset_claim(std::move(record), frame.session, frame.journal, cancel);
}

BuildView FxBuildWorkflow::finish_preset_claim(BuildRecord record, CustomerSession const& session,
                                               BuildJournal const& journal, CancelFlag const& cancel) {
    if (record.phase != BuildPhase::handoff_sent || !record.preset_handoff) refuse_saved();
    // This refers into record, so record must not be moved until the claim has been sent.
    SavedPresetFxHandoff const& handoff = *record.preset_handoff;
    PresetBuilderWorkflow const presets(account, library);
    PresetFxHandoffClaim claim;
    try {
        claim = presets.claim_fx_draft(session,
                                       PresetFxHandoffSource{handoff.conversation_id, handoff.handoff_id,
                                                             handoff.expected_revision, handoff.version},
                                       record.operation, handoff.prompt_hash, cancel);
    } catch (HttpFailure const& failure) {
        // These replies settle the claim as refused, so the record is cleared and a new build can
        // start; after other failures it stays for check() to retry.
        if (failure.status == 400 || failure.status == 403 || failure.status == 404 || failure.status == 409)
            account->publish_if_current(session, [&] { journal.write(std::nullopt); }, cancel);
        throw;
    }
    std::string reply = request(Resource::fx_draft, "/effects/drafts/" + std::to_string(claim.draft_id), 1048576,
                                session, cancel);
    RemoteDraft draft;
    try {
        draft = parse_builder_draft(reply, false);
    } catch (...) {
        wipe(reply);
        throw;
    }
    wipe(reply);
    if (draft.id != claim.draft_id) refuse_saved();
    record.draft_id = claim.draft_id;
    record.guid = draft.veltrix_id;
    record.phase = BuildPhase::ready;
    record = apply_remote_draft(std::move(record), draft, session, cancel);
    account->publish_if_current(session, [&] { journal.write(record); }, cancel);
    BuildView out = view(session, record, {});
    // The draft may have moved on by the time a claim is repeated, for example to generated; the
    // prompt and auto-start are passed on only while it is still ready to generate.
    if (record.phase == BuildPhase::ready) {
        out.prompt = std::move(claim.prompt);
        out.auto_start = claim.auto_start_granted;
    }
    clear_secret(claim.prompt);
    return out;
}

}  // namespace orvex::plugin::backend
