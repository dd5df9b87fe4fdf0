// The pickers' readers of outside bytes on arbitrary input: the favourites file, the
// owned-effects lists (older and desktop, with the starter identities) and the owned-effect
// reply. The first byte chooses the reader; every accepted result must keep the readers' rules.
#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "app/account/effect_favorites.hpp"
#include "app/account/owned_inventory.hpp"

namespace {

void check_inventory(const orvex::plugin::backend::OwnedInventory& inventory, bool desktop) {
    if (inventory.effects.size() > 4096 || inventory.desktop != desktop) __builtin_trap();
    if (!desktop && !inventory.starter_effects.empty()) __builtin_trap();
    std::set<std::uint32_t> ids;
    std::set<std::string> guids;
    for (auto const& effect : inventory.effects)
        if (!ids.insert(effect.id).second || !guids.insert(effect.guid).second) __builtin_trap();
    std::set<std::string> starters;
    for (auto const& starter : inventory.starter_effects) {
        if (!guids.contains(starter.guid) || !starters.insert(starter.guid).second) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        switch (data[0] & 3) {
            case 0:
                // A value of another kind or a missing member fails with the JSON layer's own
                // errors, which are not runtime errors.
                try {
                    for (auto const& key : orvex::plugin::EffectFavorites::parse(text))
                        if (!orvex::plugin::EffectFavorites::valid_key(key)) __builtin_trap();
                } catch (const std::bad_variant_access&) {
                } catch (const std::out_of_range&) {
                }
                break;
            case 1:
            case 2: {
                const bool desktop = (data[0] & 3) == 2;
                check_inventory(orvex::plugin::backend::parse_owned_inventory(text, desktop), desktop);
                break;
            }
            default:
                (void)orvex::plugin::backend::parse_owned_detail(text);
                break;
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
