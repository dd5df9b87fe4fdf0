#pragma once
// One HTTPS GET for the updater on libcurl: certificate and host-name checks always on, an
// optional CA file, no redirects, a byte limit, a deadline and a cancel flag. Either the
// whole body in memory or streamed into a file descriptor.

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvex::plugin::platform {

class FetchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FetchOptions {
    std::string trusted_ca_file;       // empty: the system's trust store
    std::uint64_t maximum_bytes = 0;   // refused beyond
    long deadline_ms = 60000;
    const std::atomic<bool>* cancel = nullptr;
};

// The body of a 200 answer; throws FetchError otherwise.
std::string https_get(const std::string& url, const FetchOptions& options);
// Streams the body of a 200 answer into `fd`; returns the byte count; throws FetchError.
std::uint64_t https_download(const std::string& url, int fd, const FetchOptions& options);

}  // namespace orvex::plugin::platform
