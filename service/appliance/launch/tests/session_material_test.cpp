/*
 * Creates session material on the real file system and checks its paths, modes and token, and then
 * what erasing, moving and destroying it leave behind. A session's folder lives exactly as long as
 * the handle that owns it, so several tests copy a path out first and look for it after the handle
 * has changed or gone.
 */
#include "service/appliance/launch/session_material.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvex::appliance {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a symbolic link would be judged itself and not its target. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so a match with 0700 also shows that
// none of them is set.
mode_t mode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An empty string passes, because no wrong character is found; callers check the length
// separately.
bool lower_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ApplianceSessionMaterial, creates_a_private_directory_token_file_and_log) {
    const SessionMaterial m = create_session_material(HostPlatform::macos_arm64);
    EXPECT_TRUE(m.private_directory().starts_with("/tmp/orvex-engine-"));
    // Together with the prefix check, the equal length shows that exactly six characters follow
    // the prefix.
    EXPECT_EQ(m.private_directory().size(), std::string("/tmp/orvex-engine-XXXXXX").size());
    EXPECT_EQ(mode_of(m.private_directory()), 0700u);
    EXPECT_EQ(m.auth_file(), m.private_directory() + "/boot-auth");
    EXPECT_EQ(m.qemu_log(), m.private_directory() + "/qemu.log");
    EXPECT_EQ(m.kova_endpoint(), m.private_directory() + "/kova.sock");
    ASSERT_EQ(m.auth_token_hex().size(), 64u);
    EXPECT_TRUE(lower_hex(m.auth_token_hex()));
    // The file holds the bare token, so even a line end after it would fail here.
    EXPECT_EQ(contents(m.auth_file()), m.auth_token_hex());
    EXPECT_EQ(mode_of(m.auth_file()), 0600u);
    EXPECT_EQ(fs::file_size(m.qemu_log()), 0u);
    EXPECT_EQ(mode_of(m.qemu_log()), 0600u);
}

TEST(ApplianceSessionMaterial, two_sessions_share_nothing) {
    const SessionMaterial a = create_session_material(HostPlatform::macos_arm64);
    const SessionMaterial b = create_session_material(HostPlatform::macos_arm64);
    EXPECT_NE(a.private_directory(), b.private_directory());
    EXPECT_NE(a.auth_token_hex(), b.auth_token_hex());
    EXPECT_NE(a.kova_endpoint(), b.kova_endpoint());
}

TEST(ApplianceSessionMaterial, windows_sessions_use_a_random_named_pipe) {
    const SessionMaterial a = create_session_material(HostPlatform::windows_x86_64);
    const SessionMaterial b = create_session_material(HostPlatform::windows_x86_64);
    const std::string prefix = R"(\\.\pipe\OrvexAudioEngine-)";
    ASSERT_TRUE(a.kova_endpoint().starts_with(prefix));
    const std::string name = a.kova_endpoint().substr(prefix.size());
    EXPECT_EQ(name.size(), 32u);
    EXPECT_TRUE(lower_hex(name));
    EXPECT_NE(a.kova_endpoint(), b.kova_endpoint());
    // The name has 32 digits and the token 64. Pipe names can be listed by other processes, so the
    // name must not be the first half of the token.
    EXPECT_EQ(name.find(a.auth_token_hex().substr(0, 32)), std::string::npos);
}

TEST(ApplianceSessionMaterial, erasing_the_token_keeps_the_directory_and_log) {
    SessionMaterial m = create_session_material(HostPlatform::macos_arm64);
    // A copy, because the accessor returns a reference and the path is empty after erasing.
    const std::string auth = m.auth_file();
    m.erase_auth_file();
    // symlink_status looks at the entry itself; a plain exists would follow a link and report a
    // dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(auth)));
    EXPECT_TRUE(m.auth_file().empty());
    EXPECT_TRUE(m.auth_token_hex().empty());
    EXPECT_TRUE(fs::is_directory(m.private_directory()));
    EXPECT_TRUE(fs::exists(m.qemu_log()));
    m.erase_auth_file();  // a second call does nothing
    EXPECT_TRUE(fs::is_directory(m.private_directory()));
}

TEST(ApplianceSessionMaterial, erasing_never_writes_through_a_replaced_link) {
    SessionMaterial m = create_session_material(HostPlatform::macos_arm64);
    const std::string victim = m.private_directory() + "/victim";
    {
        std::ofstream out(victim);
        out << "keep me";
    }
    // Puts a link where the token file was. Erasing that opened the path and overwrote it would
    // follow the link and change the victim; just the link may disappear.
    fs::remove(m.auth_file());
    fs::create_symlink(victim, m.auth_file());
    const std::string auth = m.auth_file();
    m.erase_auth_file();
    EXPECT_FALSE(fs::exists(fs::symlink_status(auth)));
    EXPECT_EQ(contents(victim), "keep me");
}

TEST(ApplianceSessionMaterial, destruction_removes_everything_including_a_socket) {
    std::string dir;
    {
        const SessionMaterial m = create_session_material(HostPlatform::macos_arm64);
        dir = m.private_directory();
        // Binding creates the socket file, and closing the descriptor does not remove it, so the
        // folder still holds an entry that the session did not create itself.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m.kova_endpoint().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        ASSERT_TRUE(fs::is_socket(m.kova_endpoint()));
    }
    EXPECT_FALSE(fs::exists(dir));
}

TEST(ApplianceSessionMaterial, moved_from_and_empty_handles_refuse_access_and_remove_nothing) {
    SessionMaterial original = create_session_material(HostPlatform::macos_arm64);
    const std::string dir = original.private_directory();
    SessionMaterial moved(std::move(original));
    // Runs the five accessors through member pointers; each has to throw on an empty handle and
    // not return an empty path that a caller might use.
    for (const auto& read : std::initializer_list<const std::string& (SessionMaterial::*)() const>{
             &SessionMaterial::private_directory, &SessionMaterial::auth_file, &SessionMaterial::qemu_log,
             &SessionMaterial::kova_endpoint, &SessionMaterial::auth_token_hex}) {
        try {
            (original.*read)();
            ADD_FAILURE() << "an empty handle answered";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "session material is empty");
        }
    }
    // Unlike the accessors, erasing an empty handle does nothing and does not throw. Destroying a
    // handle moved from it must not touch the folder either, since that now belongs to `moved`.
    original.erase_auth_file();
    { SessionMaterial destroyed(std::move(original)); }
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(moved.private_directory(), dir);

    // Move assignment disposes of the target's own session first.
    SessionMaterial other = create_session_material(HostPlatform::macos_arm64);
    const std::string other_dir = other.private_directory();
    // The target's own folder would have no owner after the assignment, so it must be removed
    // while the folder taken over stays.
    other = std::move(moved);
    EXPECT_FALSE(fs::exists(other_dir));
    EXPECT_EQ(other.private_directory(), dir);
    EXPECT_THROW(SessionMaterial().qemu_log(), std::logic_error);
}

}  // namespace
}  // namespace orvex::appliance
