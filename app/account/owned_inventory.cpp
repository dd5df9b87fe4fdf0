// The owned-effects lists: bounded requests and strict readers. Every rule failure of a list
// ends in one message; an entry that is not a readable effect only counts as skipped.

#include "app/account/owned_inventory.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <stdexcept>

#include "app/backend/errors.hpp"
#include "app/backend/settings.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

constexpr std::uint64_t kMaxDepth = 18;

[[noreturn]] void invalid() { throw std::runtime_error("owned list rule"); }

const json::Value& field(const json::Value& value, const char* key) {
    if (!value.isObject()) invalid();
    auto const& members = value.asObject();
    auto const found = members.find(key);
    if (found == members.end()) invalid();
    return found->second;
}

bool canonical_unsigned(const json::Value& value) { return value.isNumber() && value.hasCanonicalUnsignedIntegerSyntax(); }

// The category name of the account's own effects, with trailing white space removed and
// letter case ignored; leading white space does not match.
bool created_fx_name(const std::string& name) {
    static constexpr std::string_view wanted = "my created fx";
    std::size_t end = name.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(name[end - 1]))) --end;
    if (end != wanted.size()) return false;
    for (std::size_t i = 0; i < end; ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != wanted[i]) return false;
    return true;
}

// The position of the first category named "My Created FX" in the item's categories, when
// there is one and it is not already first.
std::optional<std::size_t> created_fx_to_move(const json::Value& item) {
    if (!item.isObject()) invalid();
    auto const& members = item.asObject();
    auto const categories = members.find("categories");
    if (categories == members.end() || !categories->second.isArray()) return std::nullopt;
    auto const& list = categories->second.asArray();
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto const& entry = list[i];
        if (!entry.isObject()) continue;
        auto const name = entry.asObject().find("name");
        if (name == entry.asObject().end() || !name->second.isString() || !created_fx_name(name->second.asString()))
            continue;
        if (i == 0) return std::nullopt;
        return i;
    }
    return std::nullopt;
}

// One entry of a list ("purchasedEffect" -> "item"), or the "data" of a single-effect reply.
catalog::Effect purchase(const json::Value& entry, bool desktop) {
    const json::Value& item = field(field(entry, "purchasedEffect"), "item");
    std::optional<std::size_t> const move = desktop ? created_fx_to_move(item) : std::nullopt;
    if (!move) return catalog::Effect::from_json(json::stringify(item));
    json::Value copy = item;
    auto& list = copy.asObject().at("categories").asArray();
    std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(*move), list.begin() + static_cast<std::ptrdiff_t>(*move) + 1);
    return catalog::Effect::from_json(json::stringify(copy));
}

void read_starters(const json::Value& starters, OwnedInventory& out) {
    if (!starters.isArray()) invalid();
    std::set<std::string> guids;
    for (auto const& starter : starters.asArray()) {
        if (!starter.isObject() || starter.asObject().size() != 3) invalid();
        auto const& id = field(starter, "id");
        auto const& guid = field(starter, "guid");
        auto const& version = field(starter, "version");
        if (!canonical_unsigned(id) || !guid.isString() || !version.isString()) invalid();
        if (!guids.insert(guid.asString()).second) invalid();
        auto const listed = std::find_if(out.effects.begin(), out.effects.end(), [&](const catalog::Effect& effect) {
            return static_cast<double>(effect.id) == id.asNumber() && effect.guid == guid.asString() &&
                   effect.version == version.asString();
        });
        if (listed == out.effects.end()) invalid();
        out.starter_effects.push_back(*listed);
    }
}

OwnedInventory read_list(const std::string& text, bool desktop) {
    if (text.size() > owned_list_max_bytes) invalid();
    const json::Value root = json::parse(text, kMaxDepth);
    if (!root.isObject()) invalid();
    auto const& data = field(root, "data");
    if (!data.isArray() || data.asArray().size() > owned_list_max_entries) invalid();
    auto const& members = root.asObject();
    if (auto const status = members.find("status"); status != members.end()) {
        if (!canonical_unsigned(status->second) || status->second.asNumber() != 0) invalid();
    }
    auto const& entries = data.asArray();
    if (auto const count = members.find("count"); count == members.end()) {
        if (!entries.empty()) invalid();
    } else if (!canonical_unsigned(count->second) || count->second.asNumber() > owned_list_max_entries ||
               count->second.asNumber() != static_cast<double>(entries.size())) {
        invalid();
    }

    OwnedInventory out;
    out.desktop = desktop;
    std::set<std::uint32_t> ids;
    std::set<std::string> guids;
    for (auto const& entry : entries) {
        catalog::Effect effect;
        try {
            effect = purchase(entry, desktop);
        } catch (...) {
            ++out.skipped;
            continue;
        }
        if (!ids.insert(effect.id).second || !guids.insert(effect.guid).second) invalid();
        out.effects.push_back(std::move(effect));
    }
    if (desktop) {
        if (auto const starters = members.find("starterEffects"); starters != members.end())
            read_starters(starters->second, out);
    }
    return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

OwnedInventory fetch_list(const CustomerSession& session, const FetchFunction& fetch, const CancelFlag& cancel,
                          bool desktop, bool fresh) {
    Request request;
    request.resource = desktop ? Resource::desktop_customer_inventory : Resource::customer_inventory;
    request.url = cloud_settings()->api_base + (desktop ? "/Purchases/desktop/effects" : "/Purchases/effects");
    request.max_bytes = owned_list_max_bytes;
    request.bearer = session.access_token;
    request.cancel = cancel;
    request.fresh = fresh;
    struct WipeToken {
        std::string& token;
        ~WipeToken() { clear_secret(token); }
    } wipe{request.bearer};
    return parse_owned_inventory(text_of(fetch_checked(fetch, request)), desktop);
}

}  // namespace

OwnedInventory parse_owned_inventory(const std::string& text, bool desktop) {
    try {
        return read_list(text, desktop);
    } catch (...) {
        throw std::runtime_error(owned_inventory_invalid);
    }
}

catalog::Effect parse_owned_detail(const std::string& text) {
    try {
        if (text.size() > owned_detail_max_bytes) invalid();
        const json::Value root = json::parse(text, kMaxDepth);
        return purchase(field(root, "data"), false);
    } catch (...) {
        throw std::runtime_error(owned_detail_invalid);
    }
}

OwnedInventory owned_inventory(const CustomerSession& session, const FetchFunction& fetch, CancelFlag cancel,
                               OwnedLibrarySource source, bool fresh) {
    if (source != OwnedLibrarySource::legacy) {
        try {
            return fetch_list(session, fetch, cancel, true, fresh);
        } catch (const HttpFailure& failure) {
            if (source != OwnedLibrarySource::desktop_or_legacy || (failure.status != 404 && failure.status != 405))
                throw;
        }
    }
    return fetch_list(session, fetch, cancel, false, fresh);
}

}  // namespace orvex::plugin::backend
