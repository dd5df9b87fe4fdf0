/*
 * Gives the session tests a fixture that owns a temporary folder, writes effect and asset files
 * into it and describes them with their real size and SHA-256. A test sets up the fake member,
 * opens a session through its launcher with the options built here, then compares results or the
 * text of a thrown error. The folder goes away with the fixture, so paths taken from it are good
 * for one test.
 */
#pragma once
// What the session tests share: a private folder with effect and asset files, effect
// options for them, and readers of the fake guest's transcript.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/sha256.hpp"
#include "fake_appliances.hpp"
#include "gateway/shared_runtime_backend.hpp"
#include "live_effect_session.hpp"
#include "platform/private_files.hpp"
#include "protocol/little_endian.hpp"

namespace orvex::appliance::testing {

inline std::string file_sha256(const std::filesystem::path& path) {
    return detail::hex_lower(detail::sha256_file(path));
}

class SessionTest : public ::testing::Test {
protected:
    SessionTest() : directory_(detail::create_private_temp_directory()) {}
    ~SessionTest() override { std::filesystem::remove_all(directory_); }

    // The same name gives the same path, so a second call with that name replaces the file a test
    // may still be using.
    std::filesystem::path file(const std::string& name, std::size_t size, unsigned seed = 1) {
        return write_test_file(directory_, name, size, seed);
    }

    // Size and seed go into the file name, so effect() gives effect-3000-1.so and effect(800, 4)
    // gives effect-800-4.so, and the two can be used side by side.
    LiveEffectOptions effect(std::size_t size = 3000, unsigned seed = 1) {
        LiveEffectOptions options;
        const auto path = file("effect-" + std::to_string(size) + "-" + std::to_string(seed) + ".so", size, seed);
        options.effect_path = path.string();
        options.effect_sha256 = file_sha256(path);
        options.effect_size = size;
        options.abi = EffectAbi::direct_v2;
        options.block_frames = 256;
        return options;
    }

    // The name holds slot and kind but not size or seed: two assets with the same slot and kind
    // share one path.
    ResolvedAsset asset(std::uint8_t slot, const std::string& kind, std::size_t size, unsigned seed = 3) {
        const auto path = file("asset-" + std::to_string(slot) + "-" + kind, size, seed);
        return {slot, file_sha256(path), kind, size, path};
    }

    std::vector<fake::ReceivedFrame> frames_of(const std::vector<fake::ReceivedFrame>& all, std::uint16_t type) const {
        std::vector<fake::ReceivedFrame> out;
        for (const auto& frame : all) {
            if (frame.type == type) out.push_back(frame);
        }
        return out;
    }

    // A call that throws nothing yields "no error", so comparing with an expected message also
    // fails when the refusal is missing.
    static std::string error_of(const std::function<void()>& action) {
        try {
            action();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    static constexpr std::chrono::milliseconds kStartup{5000};
    static std::chrono::steady_clock::time_point soon() {
        return std::chrono::steady_clock::now() + std::chrono::seconds(5);
    }

    std::filesystem::path directory_;
    ThreadLauncher fake;
};

}  // namespace orvex::appliance::testing
