#include "app/tone3000/picker_policy.hpp"

#include <cctype>

#include "app/backend/secret.hpp"
#include "app/backend/settings.hpp"

namespace orvex::plugin {

ToneNativeReply::~ToneNativeReply() { backend::clear_secret(callback_url); }

PickerDecision allow_picker_navigation(std::string_view address, bool main_frame,
                                       const backend::ToneSelectRequest& request) {
    PickerDecision decision;
    if (address == "about:blank") {
        decision.allow = true;
        return decision;
    }
    for (const std::string& host : backend::cloud_settings()->tone3000_web_hosts) {
        const std::string prefix = "https://" + host + "/";
        if (address.substr(0, prefix.size()) == prefix) {
            decision.allow = true;
            return decision;
        }
    }
    if (!main_frame) return decision;
    ToneNativeReply reply;
    if (auto app = backend::tone3000_inline_callback(address, request)) {
        reply.kind = ToneNativeReply::callback;
        reply.callback_url = std::move(*app);
    } else {
        reply.kind = ToneNativeReply::could_not_start;
    }
    decision.reply = std::move(reply);
    return decision;
}

std::optional<ToneNativeReply> sign_in_navigation(std::string_view address) {
    constexpr std::string_view scheme = "orvexaudio-desktop:";
    if (address.size() < scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(address[i])) != scheme[i]) return std::nullopt;
    }
    ToneNativeReply reply;
    const std::string prefix = std::string(backend::tone3000_app_callback) + "?";
    if (address.size() <= backend::tone3000_max_callback_bytes && address.substr(0, prefix.size()) == prefix) {
        reply.kind = ToneNativeReply::callback;
        reply.callback_url = std::string(address);
    } else {
        reply.kind = ToneNativeReply::failed;
    }
    return reply;
}

}  // namespace orvex::plugin
