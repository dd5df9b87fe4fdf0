// The pickers' readers of outside bytes on arbitrary input: the favourites file and the
// owned-effects listing reply. The first byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "app/account/effect_favorites.hpp"
#include "app/account/owned_inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view const text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        if ((data[0] & 1) == 0) {
            for (auto const& key : orvex::plugin::EffectFavorites::parse(text))
                if (!orvex::plugin::EffectFavorites::valid_key(key)) __builtin_trap();
        } else {
            auto const inventory = orvex::plugin::backend::parse_owned_inventory(text);
            if (inventory.effects.size() > 4096) __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
