#include "app/companion/platform/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace orvex::plugin::hosted_commerce::platform {

bool secure_random(void* buffer, std::size_t count) noexcept {
    auto* at = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        const ssize_t got = getrandom(at, count, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace orvex::plugin::hosted_commerce::platform
