// The desktop owned-effects listing: one bounded request, a strict reader.

#include "app/account/owned_inventory.hpp"

#include <set>

#include "app/backend/settings.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {

OwnedInventory parse_owned_inventory(std::string_view text) {
    try {
        json::Value const root = json::parse(text, 18);
        auto const& items = root.asObject().at("data").asArray();
        if (items.size() > 4096) throw std::runtime_error("too many");
        OwnedInventory out;
        std::set<std::uint32_t> ids;
        for (auto const& item : items) {
            auto effect = catalog::Effect::from_json(json::stringify(item));
            if (effect.id == 0 || !ids.insert(effect.id).second) continue;
            out.effects.push_back(std::move(effect));
        }
        return out;
    } catch (...) {
        throw std::runtime_error(owned_inventory_invalid);
    }
}

OwnedInventory owned_inventory(const CustomerSession& session, const FetchFunction& fetch, CancelFlag cancel, int) {
    Request request;
    request.resource = Resource::desktop_customer_inventory;
    request.url = cloud_settings()->api_base + "/Purchases/desktop/effects";
    request.max_bytes = 16u * 1024u * 1024u;
    request.bearer = session.access_token;
    request.cancel = std::move(cancel);
    auto bytes = fetch_checked(fetch, request);
    clear_secret(request.bearer);
    return parse_owned_inventory(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace orvex::plugin::backend
