#include "app/companion/companion_link.hpp"

#include <string>

#include "app/companion/companion_launcher.hpp"

namespace orvex::plugin {

std::string_view companion_commerce_url(CompanionCommerce destination) noexcept {
    switch (destination) {
        case CompanionCommerce::account: return "orvexaudio-desktop://commerce/production/account";
        case CompanionCommerce::import_preset: return "orvexaudio-desktop://files/production/import-preset";
        case CompanionCommerce::builder_effect: return "orvexaudio-desktop://builder/production/effect";
        case CompanionCommerce::builder_preset: return "orvexaudio-desktop://builder/production/preset";
        case CompanionCommerce::import_model: return "orvexaudio-desktop://files/production/import-model";
        default: return {};
    }
}

void open_installed_companion(std::function<void(CompanionOpenResult)> reply) {
    companion_detail::open_verified_companion({}, std::move(reply), false);
}

void open_installed_companion_for_commerce(CompanionCommerce destination,
                                           std::function<void(CompanionOpenResult)> reply) {
    companion_detail::open_verified_companion(std::string(companion_commerce_url(destination)), std::move(reply),
                                              false);
}

void open_installed_companion_for_update(std::function<void(CompanionOpenResult)> reply) {
    companion_detail::open_verified_companion(std::string(companion_update_url), std::move(reply), false);
}

}  // namespace orvex::plugin
