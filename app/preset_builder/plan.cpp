/*
 * Turns JSON text into a Plan or a Binding, or throws without handing back anything half-read.
 * parse_plan and parse_binding call read_plan and read_binding, which work down through fields,
 * field and text, and replace whatever was thrown with one fixed message. An object may hold only
 * the members listed for it, so a new JSON member needs a change here before it is accepted. Value
 * rules such as is_canonical_id and is_printable serve these readers and the request code alike.
 */
#include "app/preset_builder/plan.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <set>
#include <stdexcept>

#include "engine/json/json.hpp"

namespace orvex::plugin::preset_builder {

namespace {

using json::Object;
using json::Value;

[[noreturn]] void refuse() { throw std::invalid_argument(std::string(kPlanDependencyError)); }

// The value must be an object with every required key, optional keys at will, and
// nothing else.
Object const& fields(Value const& value, std::initializer_list<char const*> required,
                     std::initializer_list<char const*> optional = {}) {
    if (!value.isObject()) refuse();
    auto const& object = value.asObject();
    // With five required keys and one optional, as for a chain entry, five or six members pass.
    // The count says nothing about names, so both loops below are needed: six members with an
    // unknown key in place of `nam` would get past this line and the first loop.
    if (object.size() < required.size() || object.size() > required.size() + optional.size()) refuse();
    for (char const* key : required)
        if (!object.contains(key)) refuse();
    for (auto const& member : object) {
        auto const& key = member.first;
        auto const known = [&](std::initializer_list<char const*> keys) {
            return std::any_of(keys.begin(), keys.end(), [&](char const* k) { return key == k; });
        };
        if (!known(required) && !known(optional)) refuse();
    }
    // This refers into `value`, so the caller has to keep the parsed JSON alive while it reads
    // from the result.
    return object;
}

Value const& field(Object const& object, char const* key) {
    auto const found = object.find(key);
    if (found == object.end()) refuse();
    return found->second;
}

// `max_bytes` counts bytes, not characters: a two-byte UTF-8 letter uses two of them. An empty
// string needs `empty_allowed`, which only the plan description sets.
std::string text(Value const& value, std::size_t max_bytes, bool empty_allowed, bool line_breaks) {
    if (!value.isString()) refuse();
    auto const& s = value.asString();
    if (s.size() > max_bytes || (s.empty() && !empty_allowed) || !is_printable(s, line_breaks)) refuse();
    return s;
}

std::string id(Value const& value) {
    auto s = text(value, 36, false, false);
    if (!is_canonical_id(s)) refuse();
    return s;
}

std::string digest(Value const& value) {
    auto s = text(value, 64, false, false);
    if (!is_digest(s)) refuse();
    return s;
}

ModelReference read_model(Value const& value) {
    auto const& o = fields(value, {"libraryModelId", "tone3000ToneId", "tone3000ModelId", "sha256", "architecture", "role"});
    ModelReference m;
    m.library_model_id = id(field(o, "libraryModelId"));
    m.tone3000_tone_id = text(field(o, "tone3000ToneId"), 256, false, false);
    m.tone3000_model_id = text(field(o, "tone3000ModelId"), 256, false, false);
    m.sha256 = digest(field(o, "sha256"));
    m.architecture = text(field(o, "architecture"), 128, false, false);
    m.role = text(field(o, "role"), 32, false, false);
    return m;
}

Assignment read_control(Value const& value) {
    auto const& o = fields(value, {"controlId", "value"});
    Assignment a;
    a.control_id = text(field(o, "controlId"), 64, false, false);
    auto const& v = field(o, "value");
    if (!v.isNumber()) refuse();
    a.value = v.asNumber();
    // Both ends are included, so 1e9 and -1e9 pass. The control's own range plays no part here.
    if (!std::isfinite(a.value) || std::fabs(a.value) > 1e9) refuse();
    return a;
}

Instance read_instance(Value const& value) {
    auto const& o = fields(value, {"instanceId", "assetId", "assetVersion", "enabled", "controls"}, {"nam"});
    Instance in;
    in.instance_id = id(field(o, "instanceId"));
    in.asset_id = id(field(o, "assetId"));
    in.asset_version = text(field(o, "assetVersion"), 64, false, false);
    auto const& enabled = field(o, "enabled");
    if (!enabled.isBool()) refuse();
    in.enabled = enabled.asBool();
    auto const& controls = field(o, "controls");
    if (!controls.isArray() || controls.asArray().size() > 15) refuse();
    std::set<std::string> seen;
    for (auto const& c : controls.asArray()) {
        in.controls.push_back(read_control(c));
        // Comes after the push so that the id just read can be taken from back(). A second entry
        // for the same control refuses the entire plan rather than overriding the first.
        if (!seen.insert(in.controls.back().control_id).second) refuse();
    }
    // A missing `nam` and an explicit null both leave the optional empty; anything else must be a
    // complete model reference.
    if (auto const nam = o.find("nam"); nam != o.end() && !nam->second.isNull()) in.nam = read_model(nam->second);
    return in;
}

Plan read_plan(std::string_view source) {
    if (source.size() > 262144) refuse();
    auto const root = json::parse(source, 12);
    auto const& o = fields(root, {"schemaVersion", "id", "name", "description", "manifestVersion", "requirements", "chain"});
    auto const& schema = field(o, "schemaVersion");
    // Equality with 1 isn't enough: the way the number is written in the text must pass the syntax
    // test as well.
    if (!schema.hasCanonicalUnsignedIntegerSyntax() || schema.asNumber() != 1.0) refuse();
    Plan plan;
    plan.id = id(field(o, "id"));
    plan.name = text(field(o, "name"), 128, false, false);
    plan.description = text(field(o, "description"), 8192, true, true);
    plan.manifest_version = text(field(o, "manifestVersion"), 256, false, false);
    auto const& requirements = fields(field(o, "requirements"), {"deviceProfileId"});
    plan.device_profile_id = text(field(requirements, "deviceProfileId"), 128, false, false);
    auto const& chain = field(o, "chain");
    if (!chain.isArray() || chain.asArray().empty() || chain.asArray().size() > 8) refuse();
    std::set<std::string> instances;
    for (auto const& entry : chain.asArray()) {
        plan.chain.push_back(read_instance(entry));
        // Instance ids are unique within a plan, whereas one asset may appear twice under
        // different instance ids.
        if (!instances.insert(plan.chain.back().instance_id).second) refuse();
    }
    return plan;
}

Binding read_binding(std::string_view source) {
    if (source.size() > 4096) refuse();
    auto const root = json::parse(source, 4);
    auto const& o = fields(root, {"manifestVersion", "deviceProfileId", "manifestSha256", "profileSha256"});
    Binding b;
    b.manifest_version = text(field(o, "manifestVersion"), 256, false, false);
    b.device_profile_id = text(field(o, "deviceProfileId"), 128, false, false);
    b.manifest_sha256 = text(field(o, "manifestSha256"), 64, false, false);
    b.profile_sha256 = text(field(o, "profileSha256"), 64, false, false);
    // text has only held the two digests to 64 printable bytes at most. identity demands exactly
    // 64 lower-case hex digits, so without it a short digest would get through.
    identity(b);
    return b;
}

}  // namespace

bool is_printable(std::string_view text, bool multi_line) {
    return std::all_of(text.begin(), text.end(), [multi_line](char c) {
        // Without the cast, bytes of a multi-byte UTF-8 character would be negative where char is
        // signed and fail the 0x20 test. Whether the bytes form valid UTF-8 isn't checked.
        auto const b = static_cast<unsigned char>(c);
        if (b == 0x7F) return false;
        if (b >= 0x20) return true;
        return multi_line && (b == 0x09 || b == 0x0A || b == 0x0D);
    });
}

// Takes the 8-4-4-4-12 UUID layout in lower-case hex only, so two ids can be compared as plain
// strings. The all-zero id is refused although its layout fits.
bool is_canonical_id(std::string_view text) {
    if (text.size() != 36 || text == "00000000-0000-0000-0000-000000000000") return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        bool const hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void identity(Binding const& b) {
    auto const line = [](std::string const& s, std::size_t max) { return !s.empty() && s.size() <= max && is_printable(s, false); };
    if (!line(b.manifest_version, 256) || !line(b.device_profile_id, 128) || !is_digest(b.manifest_sha256) ||
        !is_digest(b.profile_sha256))
        refuse();
}

Plan parse_plan(std::string_view text) {
    try {
        return read_plan(text);
    } catch (...) {
        // Parser errors and refusals alike end up here, so the caller sees one message and not the
        // cause.
        throw std::invalid_argument(std::string(kPlanError));
    }
}

Binding parse_binding(std::string_view text) {
    try {
        return read_binding(text);
    } catch (...) {
        throw std::invalid_argument(std::string(kBindingError));
    }
}

char const* model_role_label(ModelReference const& model) {
    // Architecture is tested first and overrides the role: an `ir-wav-1024` model with role `cab`
    // is labelled Cabinet IR, not NAM cabinet. read_model accepts any printable role of up to 32
    // bytes, so unknown ones reach the last return.
    if (model.architecture == "ir-wav-1024") return "Cabinet IR";
    if (model.role == "amp") return "NAM amp head";
    if (model.role == "cab") return "NAM cabinet";
    if (model.role == "full-rig") return "NAM amp and cabinet";
    return "NAM effect";
}

}  // namespace orvex::plugin::preset_builder
