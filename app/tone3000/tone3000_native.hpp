// Showing a TONE3000 launch to the user and bringing back what TONE3000 returns: the
// sign-in window (a window of ours over the page's window) and the inline picker (a web
// view inside the page). Each reports at most one `ToneNativeReply`, on the message
// thread. Also: whether the desktop asks for reduced motion.
//
// This build has no web view: the sign-in window checks its preconditions (kind 2 when
// one fails) and then reports that it could not be shown (kind 3); the picker cannot be
// built and delivers no reply.
#pragma once

#include <functional>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/tone3000/picker_policy.hpp"
#include "app/tone3000/tone3000_workflow.hpp"

namespace orvex::plugin {

using ToneNativeReplyFunction = std::function<void(ToneNativeReply)>;
using ToneNativeLauncher =
    std::function<std::function<void()>(const backend::ToneLaunch&, void* parent, ToneNativeReplyFunction)>;
using TonePickerFactory =
    std::function<std::unique_ptr<juce::Component>(const backend::ToneLaunch&, ToneNativeReplyFunction)>;

// `parent` is the native handle of the page's window peer, which must be visible. Returns
// the cancel function, or an empty one when the window was refused. Message thread only.
std::function<void()> open_tone3000_native_auth(const backend::ToneLaunch& launch, void* parent,
                                                ToneNativeReplyFunction reply);
// The picker for a selection launch, or nothing. Message thread only.
std::unique_ptr<juce::Component> make_tone3000_native_picker(const backend::ToneLaunch& launch,
                                                             ToneNativeReplyFunction reply);
// The desktop's "enable-animations" setting turned off; false where the setting is unknown.
bool reduce_motion_enabled();

}  // namespace orvex::plugin
