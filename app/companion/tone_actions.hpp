// The companion link's three TONE3000 actions (their fields are in the link's `Request` and
// `Reply`): 12 begins a pick, 13 hands over the callback TONE3000 returned with, 14
// downloads one variant of the picked tone. A plug-in in a DAW sends them to the standalone
// application; the standalone application runs the same actions in process through
// `detail::ToneScope`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/plugin/hosted_commerce.hpp"

namespace orvex::plugin::hosted_commerce {

enum ToneAction : std::int32_t { tone_begin = 12, tone_callback = 13, tone_download = 14 };

// Reply outcomes of the tone actions.
enum ToneOutcome : std::int32_t {
    outcome_unreachable = 0,  // no answer (over the link only)
    outcome_signed_out = 1,   // no signed-in session, or the backend answered 401
    outcome_done = 2,
    outcome_failed = 5,       // cancelled, invalid value or any other failure
    outcome_lost = 6,         // sent, but the reply was lost (over the link only)
    outcome_stale = 7,        // not the pending pick, or the backend answered 409
    outcome_unusable = 11,    // a NAM format this application cannot play
};

// True when `tone` is a value the action accepts.
bool tone_value_valid(std::int32_t action, const std::string& tone);

}  // namespace orvex::plugin::hosted_commerce
