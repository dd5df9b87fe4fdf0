#pragma once
// The plug-in's side of the companion link to the standalone application. The requests,
// replies and outcome numbers are the link's own (app/companion/commerce_records.hpp).
// Until the client connects, every listing reports that the standalone application could
// not be reached, and every request fails as an unavailable connection. The editor's
// panels share it through the processor.

#include <atomic>
#include <memory>
#include <stdexcept>

#include "app/companion/commerce_records.hpp"

namespace orvex::plugin::hosted_commerce {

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
