#pragma once
// The pieces of a worker's start that are plain functions of its configuration: the
// staged inputs, the sandbox profile, the argument list and the environment.

#include <cstdint>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/shared_runtime_backend.hpp"
#include "native_arm/helper.hpp"
#include "native_arm/stream.hpp"

namespace orvex::service::native_arm::detail {

// Reads a regular file (never through a final link) of exactly `size` bytes, 1 to `limit`.
// "Invalid native ARM input size", "Native ARM input is not its expected file",
// "Truncated native ARM input"; GraphPreparationCanceled between reads.
std::vector<std::uint8_t> read_input(const std::string& path, std::uint64_t size, std::uint64_t limit,
                                     const CancelCallback& cancel);

// The path as a profile string literal: backslash before each backslash and double
// quote. A byte below 0x20 or from 0x80 on: "Invalid native ARM sandbox path".
std::string quote(std::string_view path);

// The worker's profile: it may execute only the helper, read the system libraries, the
// helper, the sysroot and its private directory, and write nothing but /dev/null; no
// network, no fork.
std::string sandbox_profile(const std::string& helper, const std::string& sysroot, const std::string& directory);

// "--knob I=V" (mapped values, at most 9 significant digits), "--switch I=S" in ascending
// index order, then "--stomp S" always. An initial bypass is not on the command line (the
// guest refuses --stomp with --bypass): it travels as the first block's pending event.
std::vector<std::string> control_arguments(const appliance::LiveEffectOptions& options);

// The full argument list: the launcher and its options, "-p", the profile, the helper,
// its engine option, "--sysroot", the sysroot, <sysroot>/work/fxguest and the stream
// options of fxguest, then `extra` (control and file options). fxguest bounds each effect
// call by 2 s; under an emulator (an x86-64 host) loading an effect can take longer than
// that, so there the bound is the worker's start limit when that is longer.
std::vector<std::string> worker_arguments(const NativeArmHelper& helper, const std::string& profile,
                                          const std::string& guest_effect, std::uint16_t block_frames,
                                          const std::vector<std::string>& extra,
                                          std::chrono::milliseconds start_limit);

// HOME, TMPDIR, PATH, LANG, LC_ALL and, for 128-frame blocks, the translator's request
// for real-time audio scheduling. Nothing is inherited from the service.
std::vector<std::string> worker_environment(const std::string& directory, std::uint16_t block_frames);

}  // namespace orvex::service::native_arm::detail
