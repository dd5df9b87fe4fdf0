/*
 * Checks how the user's data folder follows from XDG_DATA_HOME, and when a second, HOME-based
 * folder is reported beside it. The environment belongs to the whole process, so the fixture saves
 * both variables before a test and restores them afterwards. Tests take the folder found with
 * XDG_DATA_HOME unset as their reference, so they hold for whichever account runs them.
 */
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
        // Copied into a string because later setenv calls can invalidate the pointer from getenv.
        // An unset variable leaves the optional empty, which TearDown tells apart from a variable
        // set to "".
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
        if (const char* old = std::getenv("HOME")) saved_home_ = old;
    }
    void TearDown() override {
        if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    std::optional<std::string> saved_;
    std::optional<std::string> saved_home_;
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
        // An unusable value must give the same folder as no value at all, not an empty path.
        EXPECT_EQ(orvex::platform::user_data_folder(), home_form);
    }
}

// The folder that stores of earlier versions derived from HOME, named only where it is not
// the data folder: those stores read what they kept there.
TEST_F(DataFolderEnvironment, names_the_earlier_home_folder_only_where_it_differs) {
    ::unsetenv("XDG_DATA_HOME");
    const std::filesystem::path data = orvex::platform::user_data_folder();
    ASSERT_FALSE(data.empty());
    // Three steps up undo the folder name, "share" and ".local": "/home/u/.local/share/Orvex Audio
    // Desktop" gives "/home/u".
    const std::filesystem::path account_home = data.parent_path().parent_path().parent_path();
    const struct {
        const char* home;
        const char* xdg;
        // An empty path means there is no separate earlier folder to read.
        std::filesystem::path earlier;
    } cases[] = {
        {"/srv/someone", nullptr, "/srv/someone/.local/share/Orvex Audio Desktop"},
        {"/srv/someone", "/srv/data", {}},      // both took XDG_DATA_HOME
        {"/srv/someone", "relative", "/srv/someone/.local/share/Orvex Audio Desktop"},
        {account_home.c_str(), nullptr, {}},    // the same folder
        {"relative/home", nullptr, {}},
        {"", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home);
        ::setenv("HOME", c.home, 1);
        if (c.xdg) ::setenv("XDG_DATA_HOME", c.xdg, 1);
        else ::unsetenv("XDG_DATA_HOME");
        // A relative XDG_DATA_HOME counts as unset, so row three expects the same as row one. A
        // relative or empty HOME names no folder.
        EXPECT_EQ(orvex::platform::earlier_user_data_folder(), c.earlier);
    }
}

}  // namespace
