#pragma once
// The plug-in's side of the companion link to the standalone application. Until the link
// exists this client holds no connection: every listing reports that the standalone
// application could not be reached, and every request fails as an unavailable connection.
// The editor's panels share it through the processor.

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/model/catalog_effect.hpp"
#include "app/tone3000/tone3000_workflow.hpp"
#include "pedalboard/asset_reference.hpp"

namespace orvex::plugin::hosted_commerce {

// The link's result numbering; the pickers rely on these four.
namespace Outcome {
inline constexpr int unavailable = 0;
inline constexpr int sign_in = 1;
inline constexpr int done = 2;
inline constexpr int failed = 5;
}  // namespace Outcome

struct Request {
    int action = 0;
    std::optional<orvex::appliance::AssetReference> asset;
    // The tone actions: 12 "nam" or "ir"; 13 the application callback address (at most
    // 3000 bytes); 14 a variant key (a lower-case UUID, not all zeros).
    std::string tone;
};

// One variant of a picked tone.
struct ToneVariant {
    std::string id;
    std::string name;
    std::string detail;
    bool preferred = false;
    std::string image_reference;
    std::string avatar_reference;
};

// A downloaded variant in the shared library.
struct ModelDownload {
    std::string renderer;  // SHA-256 of the renderer effect
    orvex::appliance::AssetReference asset;
    std::string artwork_pending;  // SHA-256 of artwork still being prepared, or empty
};

struct Reply {
    int outcome = Outcome::unavailable;
    int state = 0;
    std::vector<orvex::catalog::Effect> effects;
    std::optional<backend::ToneLaunch> toneLaunch;
    std::string toneName;
    std::vector<ToneVariant> toneVariants;
    std::optional<ModelDownload> modelDownload;
};

class Client {
public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Reply fetch_owned_effects(const std::shared_ptr<std::atomic<bool>>&) { return {}; }
    Reply request_effects(const Request&, const std::shared_ptr<std::atomic<bool>>&) {
        throw std::runtime_error("Local commerce connection unavailable");
    }
};

}  // namespace orvex::plugin::hosted_commerce
