// Favourite keys of catalog records and installed entries.

#include "app/account/effect_favorites.hpp"

namespace orvex::plugin {

std::string EffectFavorites::key(orvex::catalog::Effect const& effect) {
    return "catalog:" + std::to_string(static_cast<std::uint32_t>(effect.id)) + ":" + effect.guid;
}

std::string EffectFavorites::key(LibraryEffect const& entry) {
    if (entry.asset) return "model:" + entry.asset->kind + ":" + entry.asset->sha256;
    if (entry.binding && entry.binding->owned_download) return key(entry.binding->effect);
    return "sha256:" + entry.id;
}

}  // namespace orvex::plugin
