/*
 * Reads the cloud's pack list and single-variant replies into plain values and writes them back as
 * JSON. Small field readers hand back a checked value or throw through need_field, and the two
 * text readers turn whatever was thrown into one fixed message of their own. Records are built
 * from the inside out: a variant, then its pack, then the list, where limits and duplicates across
 * packs are checked. An unusable pack is counted and skipped, while a fault in the list itself
 * fails the whole read. The writers use the readers' keys, so a written list can be read again.
 */
#include "app/library/model_library_records.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "app/backend/request.hpp"

namespace orvex::plugin::backend {
namespace {

namespace json = orvex::json;
// Stands for "no default" in a pack's defaultModelGuid; uuid() refuses it wherever nil_allowed is
// false.
constexpr std::string_view nil_uuid = "00000000-0000-0000-0000-000000000000";

void need_field(bool condition) {
    if (!condition) refuse_model_library();
}

const json::Value& field(const json::Object& object, const char* key) {
    const auto found = object.find(key);
    need_field(found != object.end());
    return found->second;
}

// With optional set, a missing key, a null and an empty string all give an empty result; without
// it they are refused. The limit counts bytes, so a name of accented letters reaches it with fewer
// characters.
std::string str(const json::Object& object, const char* key, std::size_t limit, bool optional = false) {
    const auto found = object.find(key);
    if (optional && (found == object.end() || found->second.isNull())) return {};
    need_field(found != object.end());
    const std::string& text = found->second.asString();  // a wrong type fails in the JSON layer
    need_field(text.size() <= limit);
    need_field(optional || !text.empty());
    for (const char c : text) {
        // The unsigned cast keeps UTF-8 text valid: as a signed char, a byte such as 0xC3 would be
        // negative and fail the 0x20 test. Tabs, line breaks and DEL are refused.
        const auto byte = static_cast<unsigned char>(c);
        need_field(byte >= 0x20 && byte != 0x7F);
    }
    return text;
}

// Takes the lowercase 8-4-4-4-12 form alone. Guids are later compared as plain strings, so a
// second spelling in capitals would slip past the duplicate checks.
bool uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string uuid(const json::Object& object, const char* key, bool nil_allowed) {
    std::string text = str(object, key, 36);
    need_field(uuid_text(text));
    need_field(nil_allowed || text != nil_uuid);
    return text;
}

// A bad address costs the variant its picture, not its place in the pack: wrong type, excess
// length and an address that is not kept all end as an empty string.
std::string image_url(const json::Object& object, const char* key, const OwnedModel& so_far) {
    try {
        std::string url = str(object, key, 2048, true);
        return model_image_kept(so_far, url) ? url : std::string();
    } catch (...) {
        return {};
    }
}

// Refusing a leading zero gives an id a single spelling: "42" passes, while "042" and "0" do not.
bool numeric_id(std::string_view id) {
    return !id.empty() && id.size() <= 20 && id.front() != '0' &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns false instead of throwing when the count is missing or is no plain number, so the caller
// decides what that means. The double comparison is exact for the small sizes passed here.
bool count_matches(const json::Object& object, std::size_t expected) {
    const auto found = object.find("count");
    return found != object.end() && found->second.isNumber() && found->second.hasCanonicalUnsignedIntegerSyntax() &&
           found->second.asNumber() == static_cast<double>(expected);
}

// The rest of one pack after its guid; throws for a pack that is skipped.
ModelPack pack_body(const json::Object& object, std::string guid) {
    ModelPack pack;
    pack.guid = std::move(guid);
    pack.tone3000ToneId = str(object, "tone3000ToneId", 256);
    pack.name = str(object, "name", 256);
    pack.author = str(object, "author", 256, true);
    pack.gearType = str(object, "gearType", 128, true);
    pack.defaultModelGuid = uuid(object, "defaultModelGuid", true);
    const json::Array& models = field(object, "models").asArray();
    need_field(!models.empty() && models.size() <= max_pack_models);
    std::set<std::string> seen;
    for (const json::Value& element : models) {
        OwnedModel variant = model(element);
        // A variant must name the pack that holds it and share its tone id; one stray variant
        // drops the whole pack.
        need_field(variant.packGuid == pack.guid && variant.tone3000ToneId == pack.tone3000ToneId);
        // A guid repeated inside one pack throws here, so the pack is merely omitted. The same
        // guid in two accepted packs fails the whole list in parse_model_inventory.
        need_field(seen.insert(variant.guid).second);
        pack.models.push_back(std::move(variant));
    }
    // The default has to be one of the variants just read, or the nil UUID.
    need_field(pack.defaultModelGuid == nil_uuid || seen.count(pack.defaultModelGuid) == 1);
    return pack;
}

json::Value pack_json(const ModelPack& pack) {
    json::Array models;
    models.reserve(pack.models.size());
    for (const OwnedModel& variant : pack.models) models.push_back(model_json(variant));
    json::Object object;
    object["guid"] = pack.guid;
    object["tone3000ToneId"] = pack.tone3000ToneId;
    object["name"] = pack.name;
    object["author"] = pack.author;
    object["gearType"] = pack.gearType;
    object["defaultModelGuid"] = pack.defaultModelGuid;
    object["models"] = std::move(models);
    return object;
}

}  // namespace

// Trims and ignores case, so " IR " and "Impulse Response" both match, while "irx" does not.
bool OwnedModel::ir() const {
    std::string_view gear = gearType;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!gear.empty() && space(gear.front())) gear.remove_prefix(1);
    while (!gear.empty() && space(gear.back())) gear.remove_suffix(1);
    const std::string lower = lower_ascii(gear);
    return lower == "ir" || lower_ascii(gearType).find("impulse") != std::string::npos;
}

bool OwnedModel::is_tone3000() const { return numeric_id(tone3000ToneId) && numeric_id(tone3000ModelId); }

// The fields are listed by hand, unlike the defaulted operator==, so a new field of OwnedModel
// takes part here only once it is added.
bool OwnedModel::same_download_identity(const OwnedModel& other) const {
    return guid == other.guid && packGuid == other.packGuid && tone3000ModelId == other.tone3000ModelId &&
           tone3000ToneId == other.tone3000ToneId && name == other.name && label == other.label &&
           gearType == other.gearType && author == other.author;
}

std::string OwnedModel::to_json() const { return json::stringify(model_json(*this)); }

// A TONE3000 address needs both numeric ids on the variant; other accepted addresses are kept for
// any variant.
bool model_image_kept(const OwnedModel& variant, std::string_view url) {
    if (url.empty() || !public_model_image_url(url)) return false;
    return !public_tone3000_image_url(url) || variant.is_tone3000();
}

OwnedModel model(const json::Value& value) {
    const json::Object& object = value.asObject();
    OwnedModel m;
    m.guid = uuid(object, "guid", false);
    m.packGuid = uuid(object, "packGuid", false);
    m.tone3000ModelId = str(object, "tone3000ModelId", 256);
    m.tone3000ToneId = str(object, "tone3000ToneId", 256);
    m.name = str(object, "name", 256);
    m.label = str(object, "label", 256, true);
    m.gearType = str(object, "gearType", 128, true);
    m.author = str(object, "author", 256, true);
    // Has to follow the two TONE3000 ids: image_url passes m on to model_image_kept, which would
    // see empty ids and drop a TONE3000 address.
    m.imageUrl = image_url(object, "imageUrl", m);
    m.authorAvatarUrl = image_url(object, "authorAvatarUrl", m);
    return m;
}

json::Value model_json(const OwnedModel& m) {
    json::Object object;
    object["guid"] = m.guid;
    object["packGuid"] = m.packGuid;
    object["tone3000ModelId"] = m.tone3000ModelId;
    object["tone3000ToneId"] = m.tone3000ToneId;
    object["name"] = m.name;
    object["label"] = m.label;
    object["gearType"] = m.gearType;
    object["author"] = m.author;
    // Filtered again on writing, because the fields are public and a record need not have come
    // from model().
    object["imageUrl"] = model_image_kept(m, m.imageUrl) ? m.imageUrl : std::string();
    object["authorAvatarUrl"] = model_image_kept(m, m.authorAvatarUrl) ? m.authorAvatarUrl : std::string();
    return object;
}

std::string ModelInventory::to_json() const {
    json::Array data;
    data.reserve(packs.size());
    for (const ModelPack& pack : packs) data.push_back(pack_json(pack));
    json::Object object;
    // Counts the packs kept, which is what the reader's count check needs. The omitted number is
    // not written, so a list read back from this text starts again at zero.
    object["count"] = static_cast<std::uint64_t>(packs.size());
    object["data"] = std::move(data);
    return json::stringify(object);
}

ModelInventory parse_model_inventory(std::string_view text) {
    try {
        need_field(text.size() <= max_pack_list_bytes);
        const json::Value root = json::parse(text, 16);
        const json::Object& top = root.asObject();
        const json::Array& data = field(top, "data").asArray();
        // The count is held against the raw array length, before packs are skipped: three entries
        // with one unusable still need a count of 3.
        need_field(data.size() <= max_model_packs && count_matches(top, data.size()));
        ModelInventory inventory;
        std::set<std::string> pack_guids;
        std::set<std::string> model_guids;
        std::size_t total = 0;
        for (const json::Value& element : data) {
            const json::Object& object = element.asObject();
            // Read outside the inner try, so a missing, malformed or repeated pack guid fails the
            // whole list instead of skipping one pack.
            std::string guid = uuid(object, "guid", false);
            need_field(pack_guids.insert(guid).second);
            ModelPack pack;
            try {
                pack = pack_body(object, std::move(guid));
            } catch (...) {
                ++inventory.omitted;
                continue;
            }
            // Runs for accepted packs only; the guids of a skipped pack do not block the same
            // guids elsewhere.
            for (const OwnedModel& variant : pack.models) need_field(model_guids.insert(variant.guid).second);
            total += pack.models.size();
            // The limits per list and per pack would together allow 512 * 128 = 65536 variants, so
            // the total needs its own cap.
            need_field(total <= max_inventory_models);
            inventory.packs.push_back(std::move(pack));
        }
        return inventory;
    } catch (...) {
        throw std::runtime_error(model_packs_refused);
    }
}

std::optional<OwnedModel> owned_model_detail(std::string_view text) {
    try {
        need_field(text.size() <= max_model_detail_bytes);
        const json::Value root = json::parse(text, 12);
        const json::Object& top = root.asObject();
        const auto data = top.find("data");
        // "Not held" takes both signs: no data and a count of 0. Null data with another count, or
        // with none, goes on to model() and is refused.
        if ((data == top.end() || data->second.isNull()) && top.count("count") && count_matches(top, 0)) {
            return std::nullopt;
        }
        need_field(data != top.end());
        return model(data->second);
    } catch (...) {
        throw std::runtime_error(model_metadata_refused);
    }
}

// For callers that need the variant to exist: "not held" becomes the same refusal as a malformed
// reply.
OwnedModel parse_model_detail(std::string_view text) {
    std::optional<OwnedModel> detail = owned_model_detail(text);
    if (!detail) throw std::runtime_error(model_metadata_refused);
    return std::move(*detail);
}

}  // namespace orvex::plugin::backend
