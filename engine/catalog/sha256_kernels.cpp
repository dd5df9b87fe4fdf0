/*
 * Lists the SHA-256 block functions and picks one by asking the processor checks at run time; the
 * architecture guards keep out names that are declared for other targets only.
 */
#include "sha256_kernels.hpp"

namespace orvex::appliance::detail {

std::vector<Sha256Kernel> sha256_supported_kernels() {
    std::vector<Sha256Kernel> kernels{{"portable", &sha256_blocks_portable}};
#if defined(__x86_64__) || defined(__i386__)
    if (sha256_x86_supported()) {
        kernels.push_back({"x86-sha", &sha256_blocks_x86});
    }
#endif
#if defined(__aarch64__)
    if (sha256_arm_supported()) {
        kernels.push_back({"armv8-sha2", &sha256_blocks_arm});
    }
#endif
    return kernels;
}

Sha256Kernel sha256_best_kernel() noexcept {
    // The initializer runs on the first call alone and concurrent first callers wait for it, so
    // later calls skip the feature checks.
    static const Sha256Kernel best = [] {
#if defined(__x86_64__) || defined(__i386__)
        if (sha256_x86_supported()) {
            return Sha256Kernel{"x86-sha", &sha256_blocks_x86};
        }
#endif
#if defined(__aarch64__)
        if (sha256_arm_supported()) {
            return Sha256Kernel{"armv8-sha2", &sha256_blocks_arm};
        }
#endif
        return Sha256Kernel{"portable", &sha256_blocks_portable};
    }();
    return best;
}

}  // namespace orvex::appliance::detail
