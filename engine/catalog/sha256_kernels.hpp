#pragma once

// The SHA-256 block functions and the run-time choice between them. Internal to the
// digest code and its tests and benchmarks.

#include "sha256.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex::appliance::detail {

struct Sha256Kernel {
    const char* name;
    Sha256BlockFunction blocks;
};

// The FIPS 180-4 round constants.
extern const std::uint32_t kSha256RoundConstants[64];

// Plain C++: the reference every other kernel is checked against.
void sha256_blocks_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept;

// The kernels this processor can run, the portable one first.
std::vector<Sha256Kernel> sha256_supported_kernels();

// The fastest supported kernel, chosen once per process.
Sha256Kernel sha256_best_kernel() noexcept;

// sha256_file_bounded with the given block function.
Sha256Digest sha256_file_bounded_with(const std::filesystem::path& path, std::uint64_t maximumBytes,
                                      Sha256BlockFunction blocks);

// Processor kernels, each built only for its architecture. The *_supported checks
// read the processor's feature bits.
#if defined(__x86_64__) || defined(__i386__)
bool sha256_x86_supported() noexcept;
void sha256_blocks_x86(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept;
#endif
#if defined(__aarch64__)
bool sha256_arm_supported() noexcept;
void sha256_blocks_arm(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept;
#endif

}  // namespace orvex::appliance::detail
