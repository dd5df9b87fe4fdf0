// The favourites file shared by the standalone application and plug-ins in DAWs: two
// processes that toggle different keys at the same time both end up in the file.

#include "app/account/effect_favorites.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;

std::string key_of(int process, int i) { return "catalog:" + std::to_string(process * 100 + i) + ":guid-" + std::to_string(i); }

// Adds `keys` keys and removes every third again, retrying a change the other process's
// lock held off. Exits 0 when every change was made.
[[noreturn]] void toggle_in_child(const fs::path& folder, int process, int keys, int start_pipe) {
    char go = 0;
    if (::read(start_pipe, &go, 1) != 1) ::_exit(3);
    EffectFavorites const store(juce::File(juce::String(folder.string())));
    auto const change = [&](const std::string& key, bool on) {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            try {
                store.set(key, on);
                return true;
            } catch (const std::runtime_error&) {
            }
        }
        return false;
    };
    for (int i = 0; i < keys; ++i) {
        if (!change(key_of(process, i), true)) ::_exit(1);
        if (i % 3 == 0 && !change(key_of(process, i), false)) ::_exit(2);
    }
    ::_exit(0);
}

TEST(FavoritesProcesses, two_processes_toggling_different_keys_both_end_up_in_the_file) {
    const fs::path folder = fs::temp_directory_path() / ("orvex-favorites-processes-" + std::to_string(::getpid())) / "Favorites";
    fs::remove_all(folder.parent_path());
    fs::create_directories(folder.parent_path());
    constexpr int keys = 24;
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t children[2];
    for (int process = 0; process < 2; ++process) {
        children[process] = ::fork();
        ASSERT_GE(children[process], 0);
        if (children[process] == 0) {
            ::close(start[1]);
            toggle_in_child(folder, process + 1, keys, start[0]);
        }
    }
    ::close(start[0]);
    ASSERT_EQ(::write(start[1], "gg", 2), 2);  // both start together
    ::close(start[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a change was never made";
    }
    std::set<std::string> expected;
    for (int process = 1; process <= 2; ++process)
        for (int i = 0; i < keys; ++i)
            if (i % 3 != 0) expected.insert(key_of(process, i));
    EXPECT_EQ(EffectFavorites(juce::File(juce::String(folder.string()))).read(), expected);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / EffectFavorites::file_name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    fs::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace orvex::plugin
