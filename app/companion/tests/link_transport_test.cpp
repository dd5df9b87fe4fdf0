#include "app/companion/link_transport.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "app/companion/platform/code_check.hpp"
#include "as_user.hpp"
#include "catalog/sha256.hpp"

extern char** environ;

namespace orvex::plugin::hosted_commerce {
namespace {

namespace fs = std::filesystem;
using testing::run_as;
using testing::test_user;

#ifndef ORVEX_COMPANION_TEST_PEER
#error "the test peer program's path is a build setting"
#endif

bool fails(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& failure) {
        return std::string(failure.what()) == "Local commerce connection unavailable";
    }
    return false;
}

sockaddr_un socket_at(const std::string& path) {
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, path.data(), std::min(path.size(), sizeof where.sun_path - 1));
    return where;
}

// A fresh directory of the current user under the temporary root.
std::string scratch(mode_t mode = 0700) {
    std::string pattern = (fs::temp_directory_path() / "orvex-link-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    ::chmod(pattern.c_str(), mode);
    return pattern;
}

struct SocketPair {
    Socket a, b;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        a = Socket(fds[0]);
        b = Socket(fds[1]);
    }
};

std::string header(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

TEST(LinkAddress, refuses_a_system_user_and_mixed_real_and_effective_ids) {
    if (::getuid() < 500) {
        EXPECT_TRUE(fails([] { address(false); }));
    }
    const auto user = test_user();
    if (!user || ::geteuid() != 0) GTEST_SKIP() << "needs root to make a process with mixed ids";
    const auto nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(run_as(*user,
                     [] { return fails([] { address(true); }) ? "" : "an address for mixed real and effective ids"; },
                     nobody->pw_uid),
              "");
}

TEST(LinkAddress, accepts_only_our_own_private_directory_and_repairs_nothing) {
    const auto user = test_user();
    if (!user) GTEST_SKIP() << "no ordinary user";
    // A directory of another user, in a place the test user can look into.
    std::string foreign_base = scratch(0755);
    const std::string foreign = foreign_base + "/theirs";
    ::mkdir(foreign.c_str(), 0700);
    if (::geteuid() == 0 && ::chown(foreign.c_str(), 0, 0) != 0) FAIL();
    const bool can_make_foreign = ::geteuid() == 0;
    EXPECT_EQ(run_as(*user,
                     [&] {
                         const std::string base = scratch();
                         const std::string wide = base + "/wide";
                         ::mkdir(wide.c_str(), 0755);
                         ::chmod(wide.c_str(), 0755);
                         const std::string real = base + "/real";
                         const std::string link = base + "/link";
                         ::mkdir(real.c_str(), 0700);
                         ::symlink(real.c_str(), link.c_str());
                         for (const auto& [path, create] :
                              {std::pair{wide, false}, std::pair{wide, true}, std::pair{link, false},
                               std::pair{link, true}}) {
                             if (!fails([&] { address_in(path, create); })) return "accepted " + path;
                         }
                         struct stat status {};
                         ::stat(wide.c_str(), &status);
                         if ((status.st_mode & 07777) != 0755) return std::string("the wide directory was changed");
                         ::lstat(link.c_str(), &status);
                         if (!S_ISLNK(status.st_mode)) return std::string("the link was replaced");
                         if (can_make_foreign && !fails([&] { address_in(foreign, false); }))
                             return std::string("accepted a foreign directory");
                         const std::string made = base + "/made";
                         const auto where = address_in(made, true);
                         if (std::string(where.sun_path) != made + "/effects-v1.sock") return std::string("wrong path");
                         ::stat(made.c_str(), &status);
                         if ((status.st_mode & 07777) != 0700) return std::string("made without mode 0700");
                         // The socket path must stay below 104 bytes.
                         const std::string file = "/effects-v1.sock";
                         for (const auto& [length, accepted] : {std::pair{103u, true}, std::pair{104u, false}}) {
                             const std::size_t name = length - file.size() - base.size() - 1;
                             const std::string dir = base + "/" + std::string(name, 'd');
                             ::rmdir(dir.c_str());
                             if (fails([&] { address_in(dir, true); }) == accepted)
                                 return "socket path of " + std::to_string(length) + " bytes";
                         }
                         return std::string();
                     }),
              "");
    std::error_code ignored;
    fs::remove_all(foreign_base, ignored);
}

TEST(LinkListener, replaces_a_stale_socket_and_refuses_a_live_one_or_a_file) {
    const std::string base = scratch();
    const auto where = address_in(base, false);
    {
        Socket stale = open_stream_socket();
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
    }
    ASSERT_TRUE(fs::exists(where.sun_path));
    Socket listener = open_listener(where);
    EXPECT_TRUE(fails([&] { open_listener(where); })) << "a live listener was replaced";
    Socket client = connect_to(where);
    listener = Socket();
    fs::remove(where.sun_path);
    std::ofstream(where.sun_path) << "not a socket";
    EXPECT_TRUE(fails([&] { open_listener(where); }));
    EXPECT_TRUE(fs::is_regular_file(where.sun_path));
    fs::remove_all(base);
}

TEST(LinkFrames, carries_frames_up_to_the_limit_and_refuses_zero_and_oversized_lengths) {
    for (const std::size_t limit : {request_frame_limit, reply_frame_limit}) {
        SCOPED_TRACE(limit);
        SocketPair pair;
        const std::string full(limit, 'x');
        std::thread writer([&] { write_message(pair.a.get(), full, limit); });
        EXPECT_EQ(read_message(pair.b.get(), limit), full);
        writer.join();
        EXPECT_TRUE(fails([&] { write_message(pair.a.get(), std::string(limit + 1, 'x'), limit); }));
        EXPECT_TRUE(fails([&] { write_message(pair.a.get(), "", limit); }));
        for (const std::uint32_t length : {std::uint32_t{0}, static_cast<std::uint32_t>(limit + 1)}) {
            SocketPair lying;
            // A header alone: the length is refused before any payload is waited for.
            const std::string bytes = header(length);
            write_bytes(lying.a.get(), bytes.data(), bytes.size());
            EXPECT_TRUE(fails([&] { read_message(lying.b.get(), limit); })) << length;
        }
    }
}

TEST(LinkFrames, a_close_mid_frame_or_a_last_byte_after_the_deadline_fails) {
    {
        SocketPair pair;
        const std::string partial = header(10) + "12345";
        write_bytes(pair.a.get(), partial.data(), partial.size());
        pair.a = Socket();
        EXPECT_TRUE(fails([&] { read_message(pair.b.get(), 4096); }));
    }
    for (const bool with_deadline : {false, true}) {
        SocketPair pair;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        const std::string frame = header(4) + "abcd";
        write_bytes(pair.a.get(), frame.data(), frame.size() - 1);
        std::thread late([&] {
            while (std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            write_bytes(pair.a.get(), frame.data() + frame.size() - 1, 1);
        });
        if (with_deadline) EXPECT_TRUE(fails([&] { read_message(pair.b.get(), 4096, deadline); }));
        else EXPECT_EQ(read_message(pair.b.get(), 4096), "abcd");
        late.join();
    }
}

// The stepwise reader of one frame: fed in pieces, it says "more" until the frame is whole,
// reads nothing past it, and fails on a bad length or an early close.
TEST(LinkFrames, a_frame_read_in_steps_completes_once_whole_and_fails_on_lies) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // written one at a time, a step after each
        bool close_after;                 // the peer closes after the last piece
        FrameReader::Step last;
        std::string message;
    };
    const std::string next = header(2) + "zz";  // a further frame that must stay unread
    const Case cases[] = {
        {"whole at once", {header(4) + "abcd" + next}, false, FrameReader::Step::complete, "abcd"},
        {"byte by byte", {std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0'), "\3", "a", "b", "c"}, false,
         FrameReader::Step::complete, "abc"},
        {"header then payload", {header(3), "xyz"}, false, FrameReader::Step::complete, "xyz"},
        {"half a frame", {header(12) + std::string(6, 'h')}, false, FrameReader::Step::more, ""},
        {"nothing yet", {}, false, FrameReader::Step::more, ""},
        {"a zero length", {header(0)}, false, FrameReader::Step::failed, ""},
        {"over the limit", {header(17)}, false, FrameReader::Step::failed, ""},
        {"closed mid header", {std::string(2, '\0')}, true, FrameReader::Step::failed, ""},
        {"closed mid payload", {header(10) + "12345"}, true, FrameReader::Step::failed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        FrameReader reader(16);
        FrameReader::Step step = reader.read_from(pair.b.get());
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(step, FrameReader::Step::more) << "before piece " << i;
            write_bytes(pair.a.get(), c.pieces[i].data(), c.pieces[i].size());
            step = reader.read_from(pair.b.get());
        }
        if (c.close_after) {
            pair.a = Socket();
            step = reader.read_from(pair.b.get());
        }
        EXPECT_EQ(step, c.last);
        if (c.last != FrameReader::Step::complete) continue;
        EXPECT_EQ(reader.message(), c.message);
        if (c.pieces.front().size() > 4 + c.message.size()) {
            EXPECT_EQ(read_message(pair.b.get(), 16), "zz");
        }
    }
}

TEST(LinkPeers, a_peer_of_another_user_is_dropped_before_a_byte) {
    const auto user = test_user();
    if (!user || ::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const std::string base = scratch(0755);
    auto where = socket_at(base + "/effects-v1.sock");
    Socket listener = open_listener(where);
    ::chmod(where.sun_path, 0777);
    // The test peer, as the other user: it sends a frame and waits for a reply.
    const std::string uid = "--reuid=" + std::to_string(user->uid);
    const std::string gid = "--regid=" + std::to_string(user->gid);
    char* arguments[] = {const_cast<char*>("setpriv"), const_cast<char*>(uid.c_str()), const_cast<char*>(gid.c_str()),
                         const_cast<char*>("--clear-groups"), const_cast<char*>("--"),
                         const_cast<char*>(ORVEX_COMPANION_TEST_PEER), where.sun_path, const_cast<char*>("{}"),
                         nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawnp(&child, "setpriv", nullptr, nullptr, arguments, environ), 0);
    Socket connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(connection.get(), 0);
    EXPECT_TRUE(fails([&] { peer_audit_token(connection.get()); }));
    connection = Socket();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the peer of another user got a reply";
    fs::remove_all(base);
}

// As the test user: serve one connection from a copy of the test peer with the given
// mode, and report whether the host check admitted it.
std::string host_check(const std::string& mode_name, const std::string& program, const std::string& admitted_file_text,
                       bool expect_admitted) {
    const std::string base = scratch();
    const std::string admitted = base + "/admitted";
    if (!admitted_file_text.empty()) {
        std::ofstream(admitted) << admitted_file_text;
        ::chmod(admitted.c_str(), 0600);
    }
    platform::set_admitted_hosts_file(admitted);
    const auto where = address_in(base + "/link", true);
    Socket listener = open_listener(where);
    char* arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>(where.sun_path),
                         const_cast<char*>("{}"), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environ) != 0) return "spawn failed";
    bool admitted_peer = false;
    {
        Socket connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        try {
            const auto token = peer_audit_token(connection.get());
            verify_code(token, companion_detail::host_requirement());
            admitted_peer = true;
            timeout(connection.get(), service_receive_seconds);
            const auto message = read_message(connection.get(), request_frame_limit);
            write_message(connection.get(), message, reply_frame_limit);
        } catch (const std::exception&) {
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(base);
    platform::set_admitted_hosts_file({});
    const bool peer_got_reply = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (admitted_peer != expect_admitted || peer_got_reply != expect_admitted)
        return mode_name + (expect_admitted ? " was refused" : " was served");
    return {};
}

TEST(LinkPeers, hosts_must_be_admitted_hosts_running_a_program_no_one_else_may_write) {
    const auto user = test_user();
    if (!user) GTEST_SKIP() << "no ordinary user";
    const std::string digest = appliance::detail::hex_lower(appliance::detail::sha256_file(ORVEX_COMPANION_TEST_PEER));
    const std::string other(64, 'a');
    struct Case {
        const char* name;
        mode_t mode;
        bool listed_by_path;
        std::string admitted;  // the rest of the list
        bool served;
    };
    const Case cases[] = {
        {"an owner-only program on no list", 0755, false, "", false},
        {"a program the user's list names by its path", 0755, true, "", true},
        {"a program the user's list names by its digest", 0755, false, "# a comment\n" + other + "\n" + digest + "\n", true},
        {"a program missing from the user's list", 0755, false, other + "\n/usr/bin/true\n", false},
        {"a listed group-writable program", 0775, true, "", false},
        {"a listed world-writable program", 0757, true, "", false},
        {"a listed program beside a line that is neither a path nor a digest", 0755, true, "ardour\n", false},
    };
    for (const auto& c : cases) {
        // The program is copied by this process (the build tree may be closed to the test
        // user); a copy of ours is owned by root or by the test user alike.
        const std::string programs = scratch(0755);
        const std::string program = programs + "/host-program";
        fs::copy_file(ORVEX_COMPANION_TEST_PEER, program);
        ::chmod(program.c_str(), c.mode);
        const std::string list = (c.listed_by_path ? program + "\n" : std::string()) + c.admitted;
        EXPECT_EQ(run_as(*user, [&] { return host_check(c.name, program, list, c.served); }), "");
        fs::remove_all(programs);
    }
}

// Hosts admitted by where they are installed are admitted only where the user cannot write
// (the program and every folder above it root's, writable by no group or others): a copy of
// the same program in a folder of the user's, or below a world-writable folder, is served
// only once the user's list names it, and each refusal is logged once with its program and
// the file that would admit it.
TEST(LinkPeers, hosts_are_admitted_by_their_place_only_where_the_user_cannot_write) {
    const auto user = test_user();
    if (!user) GTEST_SKIP() << "no ordinary user";
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder that the test user cannot write";
    char pattern[] = "/run/orvex-link-places-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root_only = pattern, users = scratch(0755), open_folder = scratch(01777);
    ::chmod(root_only.c_str(), 0755);
    ASSERT_EQ(::chown(users.c_str(), user->uid, user->gid), 0);
    struct Case {
        const char* name;
        std::string folder;
        bool listed;
        bool served;
    };
    const Case cases[] = {
        {"an installed host where only root may write", root_only, false, true},
        {"the same host in a folder of the user's", users, false, false},
        {"the same host below a world-writable folder", open_folder, false, false},
        {"the host in the user's folder that the user's list names", users, true, true},
    };
    platform::set_default_host_programs(std::vector<std::string>{root_only + "/daw-*", users + "/daw-*", open_folder + "/daw-*"});
    for (const auto& c : cases) {
        const std::string program = c.folder + "/daw-" + std::to_string(&c - cases);
        fs::copy_file(ORVEX_COMPANION_TEST_PEER, program);
        ::chmod(program.c_str(), 0755);
        if (c.folder == users) {
            ASSERT_EQ(::chown(program.c_str(), user->uid, user->gid), 0);
        }
        EXPECT_EQ(run_as(*user,
                         [&] {
                             ::testing::internal::CaptureStderr();
                             std::string failed = host_check(c.name, program, c.listed ? program + "\n" : "", c.served);
                             const std::string log = ::testing::internal::GetCapturedStderr();
                             const bool logged = log.find("companion link: refused plug-in host " + program +
                                                          ": not an admitted host; to admit it, add its path to ") !=
                                                 std::string::npos;
                             if (failed.empty() && logged == c.served) failed = std::string(c.name) + " logged: " + log;
                             return failed;
                         }),
                  "");
    }
    platform::set_default_host_programs(std::nullopt);
    for (const std::string& folder : {root_only, users, open_folder}) fs::remove_all(folder);
}

TEST(LinkPeers, the_application_requirement_admits_exactly_the_program_with_its_digest) {
    const std::string digest = appliance::detail::hex_lower(appliance::detail::sha256_file(ORVEX_COMPANION_TEST_PEER));
    for (const auto& [requirement, admitted] :
         {std::pair{"sha256 " + digest, true}, std::pair{"sha256 " + std::string(64, 'a'), false},
          std::pair{std::string("sha256 "), false}, std::pair{"SHA256 " + digest, false}}) {
        SCOPED_TRACE(requirement);
        const std::string base = scratch();
        const auto where = address_in(base, false);
        Socket listener = open_listener(where);
        char* arguments[] = {const_cast<char*>(ORVEX_COMPANION_TEST_PEER), const_cast<char*>(where.sun_path),
                             const_cast<char*>("{}"), nullptr};
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, ORVEX_COMPANION_TEST_PEER, nullptr, nullptr, arguments, environ), 0);
        {
            Socket connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            const auto token = peer_audit_token(connection.get());
            EXPECT_EQ(!fails([&] { verify_code(token, requirement); }), admitted);
        }
        ::waitpid(child, nullptr, 0);
        fs::remove_all(base);
    }
}

TEST(LinkPeers, the_audit_token_of_our_own_connection_names_this_process) {
    SocketPair pair;
    if (::getuid() != ::geteuid()) GTEST_SKIP();
    const auto token = peer_audit_token(pair.a.get());
    const AuditToken again = peer_audit_token(pair.b.get());
    EXPECT_EQ(token, again);
    EXPECT_EQ(peer(pair.a.get()), ::getpid());
}

TEST(LinkToken, mints_distinct_lower_case_hex_tokens) {
    const std::string first = mint_token();
    const std::string second = mint_token();
    const std::regex shape("[0-9a-f]{32}");
    EXPECT_TRUE(std::regex_match(first, shape)) << first;
    EXPECT_TRUE(std::regex_match(second, shape)) << second;
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace orvex::plugin::hosted_commerce
