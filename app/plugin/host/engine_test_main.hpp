#pragma once
// The main of a test program that plays through an engine place: the built files are
// copied into a place of the program's own, the tests run as the engine user (in a child
// process when this is root), and the place is removed at the end. When the tree did not
// build what the place needs, `skip` says so and the tests skip themselves.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/plugin/host/engine_place.hpp"

namespace orvex::plugin::host {

inline int run_engine_place_tests(int argc, char** argv, const std::string& prefix, std::filesystem::path& place,
                                  std::string& skip, const std::function<::testing::Environment*()>& environment,
                                  const std::function<void(const std::filesystem::path&)>& before_removal = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    const BuiltFiles built = BuiltFiles::from_build();
    skip = built.missing();
    if (!skip.empty()) skip = "not built in this tree: " + skip;
    if (skip.empty()) {
        place = make_safe_directory(std::filesystem::current_path(), engine_uid(), prefix);
        EnginePlace::copy_in(built, place);
    }
    const int status = skip.empty() ? run_as_engine_user(place, [&] {
        ::testing::AddGlobalTestEnvironment(environment());
        return RUN_ALL_TESTS();
    })
                                    : RUN_ALL_TESTS();
    if (!place.empty()) {
        if (before_removal) before_removal(place);
        std::error_code ignored;
        std::filesystem::remove_all(place, ignored);
    }
    return status;
}

}  // namespace orvex::plugin::host
