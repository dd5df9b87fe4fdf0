// The main road of a build: generate (creating the draft first), skip a TONE3000 wait,
// publish privately, install, and start over.

#include <stdexcept>

#include "app/backend/acquisition.hpp"
#include "app/backend/artwork_cache.hpp"
#include "app/backend/errors.hpp"
#include "app/backend/files.hpp"
#include "app/fx_builder/builder_text.hpp"
#include "app/fx_builder/fx_build_frame.hpp"
#include "app/fx_builder/fx_build_workflow.hpp"
#include "app/fx_builder/prompt_review.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

[[noreturn]] void refuse_step() { throw std::runtime_error(kBuilderStateError); }

std::string new_operation_id() { return juce::Uuid().toDashedString().toLowerCase().toStdString(); }

std::string generate_body(std::string const& prompt, std::uint32_t draft_id) {
    return json::stringify(json::Value(json::Object{
        {"draftId", json::Value(static_cast<std::uint64_t>(draft_id))},
        {"prompt", json::Value(prompt)},
        {"supportsTone3000Skip", json::Value(true)},
    }));
}

}  // namespace

// The journal moves before the server does: create_sent and generation_sent are each written ahead
// of their request, so a crash or a lost reply leaves a record that check() can settle.
BuildView FxBuildWorkflow::generate(BuildView const& expected, std::string const& prompt, int appearance,
                                    CancelFlag cancel, Progress progress, ToneWait tone_wait) {
    {
        std::string body = prompt_analysis_body(prompt);
        clear_secret(body);
    }
    if (appearance < 1 || appearance > 4) refuse_step();
    Frame frame(*this, cancel, &expected);
    active(frame.session, cancel);
    if (!frame.record) {
        BuildRecord record;
        record.operation = new_operation_id();
        record.name = "New desktop effect";
        record.phase = BuildPhase::create_sent;
        // recover() finds a draft whose creation reply was lost by this operation id, so it has to
        // be journaled before the request goes out.
        frame.journal.write(record);
        frame.record = record;
        if (progress) progress("Creating your private draft...");
        std::string reply = request(Resource::fx_draft_create, "/effects/drafts", 1048576, frame.session, cancel,
                                    create_builder_draft_body(record.operation, appearance));
        RemoteDraft draft;
        try {
            draft = parse_builder_draft(reply, false);
        } catch (...) {
            wipe(reply);
            throw;
        }
        wipe(reply);
        // The reply must be a new, ungenerated draft carrying this operation id. A refusal leaves
        // create_sent in the journal, so the next check() looks for the draft in the list.
        if (draft.desktop_operation_id != record.operation || !draft.generation_status.empty() ||
            draft.status != "draft")
            refuse_step();
        record.draft_id = draft.id;
        record.guid = draft.veltrix_id;
        record.name = draft.name;
        record.phase = BuildPhase::ready;
        frame.journal.write(record);
        frame.record = std::move(record);
    }
    if (frame.record->phase != BuildPhase::ready) refuse_step();
    // The server's state wins over the journal: if the draft was generated elsewhere in the
    // meantime, recover() turns ready into generated and the next line refuses, so no second
    // generation is started.
    BuildRecord record = recover(*frame.record, frame.session, cancel, nullptr);
    if (record.phase != BuildPhase::ready) refuse_step();
    active(frame.session, cancel);
    record.phase = BuildPhase::generation_sent;
    frame.journal.write(record);

    BuildEventStream stream;
    stream.on_progress = std::move(progress);
    stream.on_tone_wait = std::move(tone_wait);
    stream.draft_id = record.draft_id;
    std::string reply;
    try {
        reply = request(Resource::fx_generate, "/ai/desktop/generate", 1048576, frame.session, cancel,
                        generate_body(prompt, record.draft_id), [&stream](std::string_view piece) { stream.append(piece); });
    } catch (HttpFailure const& failure) {
        int const status = failure.status;
        // These statuses are taken to mean that generation did not start, so the record becomes
        // rejected, and apply_remote_draft() turns that back to ready once the server shows no
        // generation. 409 is recorded as generating. After other failures, such as a 500 or a
        // dropped connection, the outcome is open and generation_sent stays.
        if (status == 400 || status == 401 || status == 402 || status == 403 || status == 404) {
            record.phase = BuildPhase::rejected;
            frame.journal.write(record);
        } else if (status == 409) {
            record.phase = BuildPhase::generating;
            frame.journal.write(record);
        }
        throw;
    }
    {
        // A second stream without callbacks reads the complete reply from the start, and its
        // append() and finish() decide whether the reply is accepted. If they throw, the journal
        // still says generation_sent.
        BuildEventStream whole;
        whole.draft_id = record.draft_id;
        try {
            whole.append(reply);
            whole.finish();
        } catch (...) {
            wipe(reply);
            refuse_step();
        }
        wipe(reply);
    }
    record = recover(std::move(record), frame.session, cancel, nullptr);
    frame.journal.write(record);
    return view(frame.session, record, {});
}

// Only the epoch ties this call to a view. No frame is made, so it takes no journal lease and
// leaves the record alone, and it can be sent while generate() holds the lease.
void FxBuildWorkflow::skip_tone(FxToneWait const& wait, std::uint64_t epoch, CancelFlag cancel) {
    if (wait.draft_id == 0 || !fx_text::uuid(wait.wait_id)) refuse_step();
    CustomerSession const session = account->session_snapshot(cancel);
    if (session.epoch != epoch) refuse_step();
    std::string const body = json::stringify(json::Value(json::Object{
        {"draftId", json::Value(static_cast<std::uint64_t>(wait.draft_id))},
        {"waitId", json::Value(wait.wait_id)},
    }));
    std::string reply = request(Resource::fx_tone3000_skip, "/ai/desktop/tone3000/skip", 1024, session, cancel, body);
    json::Value root;
    try {
        root = json::parse(reply, 3);
    } catch (...) {
        wipe(reply);
        throw;
    }
    wipe(reply);
    json::Object const& members = root.asObject();
    if (members.size() != 1 || !members.at("skipped").asBool()) refuse_step();
}

BuildView FxBuildWorkflow::publish(BuildView const& expected, CancelFlag cancel, Progress progress) {
    Frame frame(*this, cancel, &expected);
    if (!frame.record || frame.record->phase != BuildPhase::generated) refuse_step();
    // The draft is fetched again so that one already published is refused below instead of being
    // sent a second time.
    BuildRecord record = recover(*frame.record, frame.session, cancel, nullptr);
    if (record.phase != BuildPhase::generated) refuse_step();
    active(frame.session, cancel);
    record.phase = BuildPhase::publish_sent;
    frame.journal.write(record);
    if (progress) progress("Compiling and publishing privately. This may take several minutes...");
    std::string reply = request(Resource::fx_quick_publish,
                                "/effects/drafts/" + std::to_string(record.draft_id) + "/quick-publish", 65536,
                                frame.session, cancel, "{}");
    std::uint32_t effect_id = 0;
    try {
        json::Value const root = json::parse(reply, 8);
        json::Object const& data = builder_envelope_data(root).asObject();
        if (fx_text::plain(data.at("veltrixId"), 36, kBuilderStateError) != record.guid) refuse_step();
        juce::String const scope(fx_text::plain(data.at("scope"), 32, kBuilderStateError));
        if (!scope.equalsIgnoreCase("Private")) refuse_step();
        effect_id = fx_text::id(data.at("effectId"), true, kBuilderStateError);
    } catch (...) {
        wipe(reply);
        throw;
    }
    wipe(reply);
    record.effect_id = effect_id;
    // The effect id is known here but may fail to reach the journal, because the session ended or
    // the write failed. It is then kept in memory under the account's key, and check() merges it
    // into the record with the same operation.
    try {
        active(frame.session, cancel);
        frame.journal.write(record);
    } catch (...) {
        receipts[frame.key] = PrivateReceipt{record.operation, effect_id};
        throw;
    }
    // With effect_id set, published_effect() checks the effect's id as well as its guid. If this
    // lookup throws, the journal keeps publish_sent with the id, and check() can complete it.
    catalog::Effect const effect = published_effect(record, frame.session, cancel);
    record.version = effect.version;
    record.name = effect.name;
    record.phase = BuildPhase::published;
    frame.journal.write(record);
    return view(frame.session, record, {});
}

BuildView FxBuildWorkflow::install(BuildView const& expected, CancelFlag cancel, Progress progress) {
    Frame frame(*this, cancel, &expected);
    if (!frame.record || (frame.record->phase != BuildPhase::published && frame.record->phase != BuildPhase::installed))
        refuse_step();
    BuildRecord record = *frame.record;
    catalog::Effect const effect = published_effect(record, frame.session, cancel);
    if (effect.version != record.version) refuse_step();
    active(frame.session, cancel);
    // The download uses a snapshot taken now, and the same one is handed to reject_if_current() if
    // it is refused. The checks on both sides stop the install if the frame's session ended
    // meanwhile.
    CustomerSession const download = account->session_snapshot(cancel);
    active(frame.session, cancel);
    AcquisitionOptions options;
    options.owned_metadata = true;
    if (progress) options.status = [&progress](char const* text) { progress(juce::String::fromUTF8(text)); };
    AcquisitionResult const result = acquire_owned_effect(effect, download, library, account->fetch, cancel, options);
    if (result.session_rejected) {
        (void)account->reject_if_current(download);
        throw HttpFailure(401, false, {});
    }
    if (!result.effect || result.catalog_version != effect.version) refuse_step();
    active(frame.session, cancel);
    // The metadata is read a second time after the download and must be identical, so the binary
    // is not bound to details that changed while it was being fetched.
    catalog::Effect const again = published_effect(record, frame.session, cancel);
    if (again.to_json() != effect.to_json()) refuse_step();
    catalog::Binding binding;
    binding.effect_sha256 = result.effect->id;
    binding.effect = effect;
    binding.owned_download = true;
    LibraryEffect const bound = library.bind_catalog(binding);
    active(frame.session, cancel);
    record.binary_hash = bound.id;
    record.name = effect.name;
    record.phase = BuildPhase::installed;
    // installed is journaled only after the file is in the library and bound, since view()
    // verifies binary_hash for this phase.
    frame.journal.write(record);
    BuildView out = view(frame.session, record, {});
    out.effect = bound;
    // Artwork comes after the journal write and is optional: a failure changes the status text and
    // leaves the build installed.
    try {
        ArtworkCache const cache(files::file(library.root.parent_path() / "Catalog" / "Artwork"));
        auto const prepared = cache.prepare(effect, true, account->fetch, cancel, 33554432);
        if (prepared && prepared->missing_assets != 0)
            out.status = "Binary downloaded. Some artwork is unavailable; raw controls and explicit Add remain available.";
    } catch (...) {
        out.status = "Binary downloaded; optional artwork preparation did not finish. Check my draft to use the retained "
                     "local binary.";
    }
    return out;
}

BuildView FxBuildWorkflow::new_effect(BuildView const& expected, CancelFlag cancel) {
    Frame frame(*this, cancel, &expected);
    if (!frame.record) refuse_step();
    active(frame.session, cancel);
    frame.journal.archive(*frame.record);
    // The view is built from no record, so its fingerprint is the one an empty journal gives, and
    // a following generate() with it expects no active record.
    return view(frame.session, std::nullopt, {});
}

}  // namespace orvex::plugin::backend
