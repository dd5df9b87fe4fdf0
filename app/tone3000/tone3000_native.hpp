// Showing a TONE3000 launch to the user and bringing back what TONE3000 returns: the
// sign-in window (a top-level window of ours over the page's window) and the inline picker
// (a web view inside the page). Each reports at most one `ToneNativeReply`, on the message
// thread. Also: whether the desktop asks for reduced motion.
//
// Both hold a WebKitGTK web view through juce::WebBrowserComponent. JUCE runs each web
// view in a child process of its own; the child is ours (web_view_child.hpp). In the
// standalone application it is this program run again with "--juce-gtkwebkitfork-child";
// `web_view_child` is that child's entry, which the program's `main` calls before anything
// else. A sign-in window's session is its own, in memory: no cookie or site data of one
// window reaches the next. Pickers of one browser partition share one session while that
// partition is the current one; a picker without a partition has a session of its own.
// Closing one never waits on its child (web_view.hpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>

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
// the cancel function, or an empty one when the window was refused or could not be made.
// Message thread only.
std::function<void()> open_tone3000_native_auth(const backend::ToneLaunch& launch, void* parent,
                                                ToneNativeReplyFunction reply);
// The picker for a selection launch (component id "tone3000-picker"), or nothing, and then
// no reply. Message thread only.
std::unique_ptr<juce::Component> make_tone3000_native_picker(const backend::ToneLaunch& launch,
                                                             ToneNativeReplyFunction reply);
// The desktop's "enable-animations" setting turned off; false where the setting is unknown.
bool reduce_motion_enabled();

// When this process is a web view's child (argv[1] is "--juce-gtkwebkitfork-child"), runs
// the web view and returns its exit code; otherwise nothing. Call first in `main`.
std::optional<int> web_view_child(int argc, const char* argv[]);

// The sign-in window while one is open (for tests and the app driver): its top-level
// component, or null.
juce::Component* open_tone3000_sign_in_window();
// Web views closed but not yet deleted (their children are let finish first).
std::size_t tone3000_web_views_closing();

}  // namespace orvex::plugin
