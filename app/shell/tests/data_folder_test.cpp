// The application's own folders and the engine service's effect store lie in one data
// folder, decided by one function for both.
#include <gtest/gtest.h>

#include "app/backend/files.hpp"
#include "app/shell/data_folder.hpp"
#include "library_test_support.hpp"
#include "platform/data_folder.hpp"
#include "service/runtime/installed_runtime.hpp"

namespace {
namespace lt = orvex::library_test;
using orvex::plugin::backend::files::path;

TEST(ShellDataFolder, the_application_and_the_service_share_one_data_folder) {
    lt::DataFolder data;
    const auto root = path(orvex::plugin::shell::library_parent_folder());
    EXPECT_EQ(root, data.data_root());
    EXPECT_EQ(root, orvex::platform::user_data_folder());
    EXPECT_EQ(orvex::service::installed_user_effect_library().parent_path(), root);
    EXPECT_EQ(path(orvex::plugin::shell::interface_folder()), root / "Interface");
    EXPECT_EQ(path(orvex::plugin::shell::recovery_folder()), root / "Recovery");
}

}  // namespace
