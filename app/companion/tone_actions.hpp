// The companion link's three TONE3000 actions as records: 12 begins a pick, 13 hands over
// the callback TONE3000 returned with, 14 downloads one variant of the picked tone. A
// plug-in in a DAW sends them to the standalone application; the standalone application
// runs the same actions in process through `detail::ToneScope`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/tone3000/tone3000_workflow.hpp"
#include "pedalboard/asset_reference.hpp"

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

struct Request {
    std::int32_t action = 0;
    // 12: "nam" or "ir"; 13: the application callback address (at most 3000 bytes);
    // 14: a variant key (a lower-case UUID, not all zeros).
    std::string tone;
};

struct ToneVariant {
    std::string id;
    std::string name;
    std::string detail;
    bool preferred = false;
    std::string image_reference;
    std::string avatar_reference;
};

struct ModelDownload {
    std::string renderer;  // SHA-256 of the renderer effect
    orvex::appliance::AssetReference asset;
    std::string artwork_pending;  // SHA-256 of artwork still being prepared, or empty
};

struct Reply {
    std::int32_t outcome = outcome_unreachable;
    std::optional<backend::ToneLaunch> toneLaunch;
    std::string toneName;
    std::vector<ToneVariant> toneVariants;
    std::optional<ModelDownload> modelDownload;
};

// True when `tone` is a value the action accepts.
bool tone_value_valid(std::int32_t action, const std::string& tone);

}  // namespace orvex::plugin::hosted_commerce
