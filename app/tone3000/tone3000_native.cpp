#include "app/tone3000/tone3000_native.hpp"

#include <atomic>

#include <gio/gio.h>

namespace orvex::plugin {
namespace {
// At most one sign-in window at a time.
std::atomic<bool> sign_in_open{false};

bool visible_peer(void* parent) {
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i) {
        juce::ComponentPeer* peer = juce::ComponentPeer::getPeer(i);
        if (peer != nullptr && peer->getNativeHandle() == parent) return peer->getComponent().isShowing();
    }
    return false;
}

// Posts the one reply of a sign-in window and frees the open flag.
void finish(ToneNativeReplyFunction reply, ToneNativeReply result) {
    juce::MessageManager::callAsync([reply = std::move(reply), result = std::move(result)]() mutable {
        sign_in_open.store(false);
        reply(std::move(result));
    });
}
}  // namespace

std::function<void()> open_tone3000_native_auth(const backend::ToneLaunch& launch, void* parent,
                                                ToneNativeReplyFunction reply) {
    if (!reply) return {};
    const bool ok = juce::MessageManager::existsAndIsCurrentThread() && parent != nullptr && launch.id != 0 &&
                    backend::tone3000_authorize_url_approved(launch.url, launch.request) && visible_peer(parent) &&
                    !sign_in_open.exchange(true);
    if (!ok) {
        ToneNativeReply refused;
        refused.kind = ToneNativeReply::could_not_start;
        reply(std::move(refused));
        return {};
    }
    // No web view in this build: the window cannot be created.
    ToneNativeReply failed;
    failed.kind = ToneNativeReply::failed;
    finish(std::move(reply), std::move(failed));
    return {};
}

std::unique_ptr<juce::Component> make_tone3000_native_picker(const backend::ToneLaunch& launch,
                                                             ToneNativeReplyFunction reply) {
    (void)launch;
    (void)reply;
    return nullptr;
}

bool reduce_motion_enabled() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (schema == nullptr) return false;
    bool reduce = false;
    if (g_settings_schema_has_key(schema, "enable-animations")) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        reduce = !g_settings_get_boolean(settings, "enable-animations");
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return reduce;
}

}  // namespace orvex::plugin
