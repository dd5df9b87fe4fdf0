/*
 * Derives the key by hashing the backend address together with the account id, so the same id used
 * against two backends gives two different keys and separate folders.
 */
#include "app/fx_builder/builder_account_key.hpp"

#include <stdexcept>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/settings.hpp"

namespace orvex::plugin::backend {

std::string builder_account_key(const CustomerSession& session) {
    if (session.account_id.empty() || session.account_id.size() > 128) throw std::runtime_error(builder_state_unsupported);
    const std::string text = cloud_settings()->api_base + "/customer/" + session.account_id;
    return juce::SHA256(text.data(), text.size()).toHexString().toStdString();
}

}  // namespace orvex::plugin::backend
