#pragma once
// The plug-in's side of the companion link to the standalone application. Until the link
// exists this client holds no connection: every listing reports that the standalone
// application could not be reached, and every request fails as an unavailable connection.
// The editor's panels share it through the processor.

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/model/catalog_effect.hpp"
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
};

struct Reply {
    int outcome = Outcome::unavailable;
    int state = 0;
    std::vector<orvex::catalog::Effect> effects;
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
