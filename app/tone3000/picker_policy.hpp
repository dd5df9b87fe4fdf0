// Which navigations the inline TONE3000 picker lets through, and what a refused one means.
// Pure rules, without a web view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/tone3000/tone3000_select.hpp"

namespace orvex::plugin {

// The one reply of the sign-in window or the inline picker.
struct ToneNativeReply {
    enum Kind : std::int32_t { callback = 0, cancelled = 1, could_not_start = 2, failed = 3 };
    std::int32_t kind = failed;
    std::string callback_url;  // the application form of the callback, for kind 0 only

    // The callback address (it carries the authorization code) is wiped with every copy.
    ~ToneNativeReply();
};

struct PickerDecision {
    bool allow = false;
    std::optional<ToneNativeReply> reply;  // set when the picker finishes with it
};

// Allowed: "https://" on one of TONE3000's web hosts followed by "/", or "about:blank".
// A refused main-frame navigation finishes the picker: kind 0 with the application form
// when it is a valid web callback for the request, else kind 2. A refused navigation of
// another frame only stays refused.
PickerDecision allow_picker_navigation(std::string_view address, bool main_frame,
                                       const backend::ToneSelectRequest& request);

// The sign-in window's navigations: nothing when the address is not of the application's
// own scheme "orvexaudio-desktop" (the window goes on browsing); else the window's reply:
// kind 0 with the address when it begins with the application callback followed by "?"
// and is at most 8192 bytes long, else kind 3. The query is the workflow's to check.
std::optional<ToneNativeReply> sign_in_navigation(std::string_view address);

}  // namespace orvex::plugin
