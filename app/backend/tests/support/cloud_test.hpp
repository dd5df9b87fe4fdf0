#pragma once

// The fixture the backend tests share: one loopback cloud stand-in per test suite, the
// process's cloud settings pointed at it for each test and put back afterwards. Suites
// derive from it and call these SetUp/TearDown from their own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/backend/settings.hpp"
#include "support/cloud_server.hpp"

namespace orvex::plugin::backend::testing {

class CloudTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared_ = new CloudServer(); }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void SetUp() override {
        server.install_settings();
        server.clear_received();
        server.rearm();
    }
    void TearDown() override {
        server.release();
        configure_cloud(default_cloud_settings());
    }

    // A folder no earlier test of this process used, inside the server's private folder
    // (not created).
    std::filesystem::path fresh_folder(const std::string& kind) const {
        return server.folder() / (kind + "-" + std::to_string(++counter_));
    }

    CloudServer& server = *shared_;

private:
    inline static CloudServer* shared_ = nullptr;
    inline static int counter_ = 0;
};

}  // namespace orvex::plugin::backend::testing
