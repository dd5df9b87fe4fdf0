#include "platform/data_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets XDG_DATA_HOME for one test and puts the old value back.
class DataFolderEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    }
    void TearDown() override {
        if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    std::optional<std::string> saved_;
};

TEST_F(DataFolderEnvironment, honours_an_absolute_xdg_data_home) {
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(orvex::platform::user_data_folder(), std::filesystem::path("/srv/data/Orvex Audio Desktop"));
}

TEST_F(DataFolderEnvironment, ignores_a_relative_or_empty_xdg_data_home) {
    ::unsetenv("XDG_DATA_HOME");
    const std::filesystem::path home_form = orvex::platform::user_data_folder();
    ASSERT_FALSE(home_form.empty());
    EXPECT_TRUE(home_form.is_absolute());
    EXPECT_EQ(home_form.filename(), "Orvex Audio Desktop");
    EXPECT_EQ(home_form.parent_path().filename(), "share");
    for (const char* value : {"relative/data", ""}) {
        SCOPED_TRACE(value);
        ::setenv("XDG_DATA_HOME", value, 1);
        EXPECT_EQ(orvex::platform::user_data_folder(), home_form);
    }
}

}  // namespace
