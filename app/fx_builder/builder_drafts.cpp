/*
 * Reads draft replies into RemoteDraft values and builds the body that creates a draft. Both
 * parsers check the raw size before parsing, unwrap the envelope with builder_envelope_data() and
 * pass each draft to read_draft(). One unacceptable draft in a list makes the whole list throw, so
 * callers never get a partial result.
 */
#include "app/fx_builder/builder_drafts.hpp"

#include <stdexcept>

#include "app/fx_builder/build_journal.hpp"
#include "app/fx_builder/builder_text.hpp"

namespace orvex::plugin::backend {
namespace {

[[noreturn]] void refuse_draft() { throw std::runtime_error(kBuilderStateError); }

// Treats a missing member and a null one alike, which is what makes a field optional in
// read_draft().
json::Value const* present(json::Object const& members, char const* key) {
    auto const found = members.find(key);
    return found == members.end() || found->second.isNull() ? nullptr : &found->second;
}

RemoteDraft read_draft(json::Value const& value, bool with_description) {
    json::Object const& members = value.asObject();
    RemoteDraft draft;
    draft.id = fx_text::id(members.at("id"), true, kBuilderStateError);
    draft.veltrix_id = fx_text::plain(members.at("veltrixId"), 36, kBuilderStateError);
    if (!fx_text::uuid(draft.veltrix_id)) refuse_draft();
    draft.name = fx_text::plain(members.at("name"), 256, kBuilderStateError);
    draft.status = fx_text::plain(members.at("status"), 64, kBuilderStateError);
    if (auto const* generation = present(members, "generationStatus"))
        draft.generation_status = fx_text::plain(*generation, 64, kBuilderStateError);
    if (auto const* code = present(members, "faustCode")) {
        std::string const& text = code->asString();
        if (text.size() > 786432) refuse_draft();
        // The code itself is not kept, only whether there was any; an empty string counts as none.
        draft.has_faust_code = !text.empty();
    }
    if (auto const* config = present(members, "uiConfig")) {
        std::string const& text = config->asString();
        if (text.size() > 262144) refuse_draft();
        if (!text.empty()) {
            // uiConfig is a string that itself contains JSON, so it is parsed a second time. An
            // empty string is skipped because it is not a JSON document.
            json::Value const ui = json::parse(text, 16);
            if (auto const* operation = present(ui.asObject(), "desktopOperationId")) {
                draft.desktop_operation_id = fx_text::plain(*operation, 36, kBuilderStateError);
                if (!draft.desktop_operation_id.empty() && !fx_text::uuid(draft.desktop_operation_id)) refuse_draft();
            }
        }
    }
    if (with_description) {
        if (auto const* description = present(members, "description")) {
            std::string const& text = description->asString();
            // An overlong description is dropped and stays empty instead of failing the draft,
            // unlike the other size limits here.
            if (text.size() <= 4096) draft.description = text;
        }
    }
    return draft;
}

}  // namespace

// The result refers into `root`, which must outlive it. A reply without "status" is accepted.
json::Value const& builder_envelope_data(json::Value const& root) {
    json::Object const& members = root.asObject();
    if (auto const status = members.find("status"); status != members.end()) {
        json::Value const& value = status->second;
        if (!value.hasCanonicalUnsignedIntegerSyntax() || value.asNumber() != 0.0) refuse_draft();
    }
    return members.at("data");
}

RemoteDraft parse_builder_draft(std::string const& reply, bool with_description) {
    if (reply.size() > 1048576) refuse_draft();
    json::Value const root = json::parse(reply, 18);
    return read_draft(builder_envelope_data(root), with_description);
}

std::vector<RemoteDraft> parse_builder_drafts(std::string const& reply) {
    if (reply.size() > 8388608) refuse_draft();
    json::Value const root = json::parse(reply, 18);
    json::Array const& items = builder_envelope_data(root).asArray();
    if (items.size() > 256) refuse_draft();
    json::Object const& members = root.asObject();
    // When the reply states a count, it must match the array: a count of 3 with two drafts is
    // refused.
    if (auto const count = members.find("count"); count != members.end()) {
        if (fx_text::id(count->second, false, kBuilderStateError) != items.size()) refuse_draft();
    }
    std::vector<RemoteDraft> drafts;
    drafts.reserve(items.size());
    for (json::Value const& item : items) drafts.push_back(read_draft(item, false));
    return drafts;
}

std::string create_builder_draft_body(std::string const& operation, int appearance) {
    if (!fx_text::uuid(operation) || appearance < 1 || appearance > 4) refuse_draft();
    static constexpr char const* styles[] = {"", "studio-carbon", "classic-ivory", "modern-orbit"};
    json::Object look{{"version", json::Value(2)}, {"automatic", json::Value(appearance == 1)}};
    // Appearance 2 picks styles[1], "studio-carbon", and 4 picks styles[3], "modern-orbit".
    // Appearance 1 sends no styleId at all.
    if (appearance > 1) look.emplace("styleId", json::Value(styles[appearance - 1]));
    // Turned into text first because the server field is a string. read_draft() finds the
    // operation id again in the same place, which lets a draft be matched to the operation that
    // created it.
    std::string const config = json::stringify(json::Value(
        json::Object{{"appearance", json::Value(std::move(look))}, {"desktopOperationId", json::Value(operation)}}));
    return json::stringify(
        json::Value(json::Object{{"name", json::Value("New desktop effect")}, {"uiConfig", json::Value(config)}}));
}

}  // namespace orvex::plugin::backend
