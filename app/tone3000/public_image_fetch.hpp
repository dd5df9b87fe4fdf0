// Public TONE3000 model images (covers and author avatars) from TONE3000's asset host.
//
// `https_get` hands every model-image request whose address is a public TONE3000 image to
// this fetch instead of its general transfer. One private transfer per call: no
// credentials, no cookie engine, no cache, no redirect followed, HTTPS with the trusted
// authorities of the settings, JPEG and PNG only, never more than the request's limit
// held. It blocks its thread (never the message thread) and notices a cancel or the
// process leaving within one 50 ms step.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "app/backend/request.hpp"

namespace orvex::plugin::backend {

struct ImageFetchTimeouts {
    std::int64_t stall_ms = 12000;     // to connect, and without a byte while running
    std::int64_t resource_ms = 20000;  // the whole resource
    std::int64_t abort_ms = 22000;     // the call gives up
    std::int64_t step_ms = 50;         // between looks at the flags
};

// Throws TransferError or HttpFailure; `departing` is the process's departure flag.
std::vector<std::uint8_t> fetch_public_tone3000_image(const Request& request, const std::atomic<bool>& departing,
                                                      const ImageFetchTimeouts& timeouts = {});

}  // namespace orvex::plugin::backend
