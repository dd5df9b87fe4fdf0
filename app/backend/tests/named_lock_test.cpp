#include "app/backend/platform/named_lock.hpp"
#include "app/backend/platform/exclusive_named_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/private_files.hpp"

using orvex::plugin::backend::platform::named_lock_folder;
using orvex::plugin::backend::platform::ExclusiveNamedLock;
using orvex::plugin::backend::platform::NamedLock;
namespace fs = std::filesystem;

namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

// A private folder holding a runtime folder and a home folder, with XDG_RUNTIME_DIR and
// HOME pointed at them.
class NamedLockTest : public ::testing::Test {
protected:
    const fs::path root = orvex::appliance::detail::create_private_temp_directory();
    const fs::path runtime = make_private(root / "run");
    const fs::path home = make_private(root / "home");
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.string()};
    ScopedEnv home_env{"HOME", home.string()};
    const std::string name = "orvex-lock-test-" + std::to_string(::getpid());

    ~NamedLockTest() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    static fs::path make_private(const fs::path& path) {
        fs::create_directory(path);
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        return path;
    }

    // Runs `probe` in a child process and returns what it wrote ('y' or 'n').
    static char in_another_process(const std::function<bool()>& probe) {
        int out[2];
        if (::pipe(out) != 0) return '?';
        const pid_t child = ::fork();
        if (child == 0) {
            const char answer = probe() ? 'y' : 'n';
            (void)!::write(out[1], &answer, 1);
            ::_exit(0);
        }
        ::close(out[1]);
        char answer = '?';
        if (child < 0 || ::read(out[0], &answer, 1) != 1) answer = '?';
        ::close(out[0]);
        int status = 0;
        if (child > 0) ::waitpid(child, &status, 0);
        return answer;
    }
    bool free_for_another_process() const {
        return in_another_process([this] { return NamedLock(name).enter(0); }) == 'y';
    }
};

TEST_F(NamedLockTest, two_processes_exclude_each_other_until_the_holder_lets_go) {
    int ready[2], release[2], released[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    ASSERT_EQ(::pipe(released), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NamedLock lock(name);
        const char held = lock.enter(5000) ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        char ignored;
        (void)!::read(release[0], &ignored, 1);
        lock.exit();  // lets go while the process lives on
        (void)!::write(released[1], "x", 1);
        (void)!::read(release[0], &ignored, 1);
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');

    NamedLock lock(name);
    EXPECT_FALSE(lock.enter(0));
    EXPECT_FALSE(lock.enter(50)) << "waited, and the other process still holds it";
    EXPECT_EQ(lock.problem(), "") << "busy is not a fault";
    EXPECT_FALSE(lock.held());

    (void)!::write(release[1], "x", 1);
    char ignored;
    ASSERT_EQ(::read(released[0], &ignored, 1), 1);
    EXPECT_TRUE(lock.enter(0));
    EXPECT_TRUE(lock.held());
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(lock.enter(0)) << "entering a held lock again holds it still";
    for (int fd : {ready[0], ready[1], release[0], release[1], released[0], released[1]}) ::close(fd);
}

TEST_F(NamedLockTest, two_threads_of_one_process_exclude_each_other) {
    NamedLock first(name);
    ASSERT_TRUE(first.enter(0));
    bool second_at_once = true;
    bool second_after_waiting = true;
    std::thread([&] {
        NamedLock second(name);
        second_at_once = second.enter(0);
        second_after_waiting = second.enter(30);
    }).join();
    EXPECT_FALSE(second_at_once);
    EXPECT_FALSE(second_after_waiting);

    // A thread waiting without a limit gets it once the holder lets go.
    NamedLock waiting(name);
    bool got = false;
    std::thread waiter([&] { got = waiting.enter(-1); });
    first.exit();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_FALSE(first.enter(0)) << "now the waiter holds it";
}

TEST_F(NamedLockTest, exclusive_writers_of_one_process_queue_and_another_holder_makes_them_busy) {
    std::mutex threads;
    {
        // A second writer of this process waits for the first, even with no time for the
        // named lock itself: the process mutex lets it in only once the first is done.
        std::optional<ExclusiveNamedLock> first;
        first.emplace(threads, name, 0, "busy");
        bool entered = false;
        std::thread second([&] {
            const ExclusiveNamedLock lock(threads, name, 0, "busy");
            entered = true;
        });
        first.reset();
        second.join();
        EXPECT_TRUE(entered);
    }
    // Another holder of the name (as another process would be) makes the writer busy after
    // its wait, with the caller's text, and leaves the mutex free.
    NamedLock other(name);
    ASSERT_TRUE(other.enter(0));
    std::string refusal;
    try {
        const ExclusiveNamedLock lock(threads, name, 20, "Receipt library busy");
    } catch (const std::runtime_error& e) {
        refusal = e.what();
    }
    EXPECT_EQ(refusal, "Receipt library busy");
    ASSERT_TRUE(threads.try_lock());
    threads.unlock();
    other.exit();
    EXPECT_NO_THROW(ExclusiveNamedLock(threads, name, 0, "busy"));
}

TEST_F(NamedLockTest, another_descriptor_of_the_lock_file_closing_leaves_the_holder_holding) {
    NamedLock holder(name);
    ASSERT_TRUE(holder.enter(0));
    const fs::path file = runtime / "orvex-locks" / name;
    std::thread([&] {
        // A refused lock of the same name, and a plain open of its file, both closed.
        NamedLock refused(name);
        EXPECT_FALSE(refused.enter(0));
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        ::close(fd);
    }).join();
    EXPECT_FALSE(free_for_another_process()) << "the holder lost its lock when another descriptor closed";

    // A second lock's holder letting go leaves the first lock held.
    {
        NamedLock other(name + "-other");
        ASSERT_TRUE(other.enter(0));
    }
    EXPECT_FALSE(free_for_another_process());
    holder.exit();
    EXPECT_TRUE(free_for_another_process());
}

TEST_F(NamedLockTest, lock_files_live_owner_only_in_the_users_private_folder) {
    const fs::path runtime_folder = runtime / "orvex-locks";
    const fs::path home_folder = home / ".cache" / "orvex-locks";
    const fs::path open_runtime = root / "open";
    fs::create_directory(open_runtime);
    fs::permissions(open_runtime, fs::perms::all, fs::perm_options::replace);
    struct Case {
        const char* what;
        std::optional<std::string> runtime_dir;
        fs::path expected;
    };
    const Case cases[] = {
        {"a private runtime folder", runtime.string(), runtime_folder},
        {"no runtime folder", std::nullopt, home_folder},
        {"an empty runtime folder", std::string(), home_folder},
        {"a relative runtime folder", std::string("run"), home_folder},
        {"a runtime folder others can enter", open_runtime.string(), home_folder},
        {"a missing runtime folder", (root / "missing").string(), home_folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir);
        EXPECT_EQ(named_lock_folder(), c.expected.string());
        NamedLock lock(name);
        ASSERT_TRUE(lock.enter(0)) << lock.problem();
        EXPECT_EQ(mode_of(c.expected), fs::perms::owner_all);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.expected / name)));
        EXPECT_EQ(mode_of(c.expected / name), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path("/var/tmp") / name)));
    }

    // A folder of ours left open to others is closed again.
    fs::permissions(runtime_folder, fs::perms::all, fs::perm_options::replace);
    EXPECT_EQ(named_lock_folder(), runtime_folder.string());
    EXPECT_EQ(mode_of(runtime_folder), fs::perms::owner_all);
}

TEST_F(NamedLockTest, refuses_a_lock_folder_that_is_a_link_not_a_folder_or_not_the_users) {
    const fs::path folder = runtime / "orvex-locks";
    const fs::path target = make_private(root / "target");
    struct Case {
        const char* what;
        std::function<bool()> make;  // false: cannot be set up here
        std::string error;
    };
    const Case cases[] = {
        {"a link to a private folder", [&] { fs::create_directory_symlink(target, folder); return true; },
         "Lock folder " + folder.string() + " is a symbolic link"},
        {"a dangling link", [&] { fs::create_directory_symlink(root / "nowhere", folder); return true; },
         "Lock folder " + folder.string() + " is a symbolic link"},
        {"a file", [&] { std::ofstream(folder) << "x"; return true; },
         "Lock folder " + folder.string() + " is not a folder"},
        {"another user's folder",
         [&] {
             make_private(folder);
             return ::geteuid() == 0 && ::chown(folder.c_str(), 4242, 4242) == 0;
         },
         "Lock folder " + folder.string() + " is not owned by this user"},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        if (!c.make()) {
            skipped = true;
            continue;
        }
        try {
            named_lock_folder();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        NamedLock lock(name);
        EXPECT_FALSE(lock.enter(0));
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(lock.problem(), c.error);
        EXPECT_TRUE(fs::is_empty(target)) << "nothing made through the link";
    }
    fs::remove_all(folder);

    const std::string bad_names[] = {"", ".", "..", "a/b", std::string(256, 'n')};
    for (const std::string& bad : bad_names) {
        NamedLock lock(bad);
        EXPECT_FALSE(lock.enter(0)) << bad;
        EXPECT_EQ(lock.problem(), "Invalid lock name \"" + bad + "\"");
    }
    EXPECT_FALSE(fs::exists(folder)) << "an invalid name touches nothing";
    if (skipped) GTEST_SKIP() << "the folder of another user needs root to be made";
}

}  // namespace
