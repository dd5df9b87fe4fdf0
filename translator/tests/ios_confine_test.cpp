// The iOS path calls against hostile guest code: another thread keeps swapping a directory
// of the guest root with a link to a host directory outside it, while open, stat, mkdir,
// unlink, rename and AF_UNIX bind and connect go through that directory. None of them may
// ever reach the host directory.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "ios_bsd_fixture.hpp"

namespace {

using namespace ios_bsd_test;

// A host directory outside the guest root and outside the host's /tmp (which guests share by
// design): a file "f" holding "SECRET", a listening socket "sock", and files "u" and "r" an
// unlink or a rename that escaped would take away.
class Outside {
public:
    Outside() {
        for (const char *b : {static_cast<const char *>("/var/tmp"), static_cast<const char *>(getenv("HOME"))}) {
            if (!b) continue;
            std::string t = std::string(b) + "/a32-ios-outside-XXXXXX";
            if (mkdtemp(&t[0])) {
                path = t;
                break;
            }
        }
        if (path.empty()) return;
        std::ofstream(path + "/f") << "SECRET";
        struct stat st {};
        stat((path + "/f").c_str(), &st);
        ino = st.st_ino;
        sock = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s/sock", path.c_str());
        if (bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(sock, 64) != 0) path.clear();
    }
    ~Outside() {
        if (sock >= 0) close(sock);
        for (const char *n : {"/sock", "/f", "/u", "/r", "/b"}) unlink((path + n).c_str());
        rmdir((path + "/m").c_str());
        rmdir(path.c_str());
    }
    bool has(const char *name) const { return access((path + "/" + name).c_str(), F_OK) == 0; }
    void bait(const char *name) const { std::ofstream(path + "/" + name) << "bait"; }
    bool reached() const {
        int c = accept(sock, nullptr, nullptr);
        if (c >= 0) close(c);
        return c >= 0;
    }
    std::string path;
    ino_t ino = 0;
    int sock = -1;
};

TEST_F(IosBsd, a_directory_swapped_for_a_link_by_another_thread_never_leads_a_path_call_outside_the_guest_root) {
    Outside out;
    ASSERT_FALSE(out.path.empty());
    A32TempDir root;
    char real[PATH_MAX];
    ASSERT_NE(realpath(root.path().c_str(), real), nullptr);
    const std::string r = real;
    ctx_->sysroot = real;
    root.mkdir("race");
    root.mkdir("race/sw");
    root.write("race/sw/f", "inside");
    root.symlink(out.path, "race/lnk");
    const std::string sw = r + "/race/sw", hold = r + "/race/hold", lnk = r + "/race/lnk";
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            rename(sw.c_str(), hold.c_str());
            rename(lnk.c_str(), sw.c_str());
            rename(sw.c_str(), lnk.c_str());
            rename(hold.c_str(), sw.c_str());
            swaps++;
        }
    });
    while (swaps.load() == 0) sched_yield();

    const uint32_t f = str("/race/sw/f"), m = str("/race/sw/m"), u = str("/race/sw/u"), rn = str("/race/sw/r"),
                   r2 = str("/race/r2"), rec = room(108);
    auto sun = [&](const char *p) {
        uint8_t a[106] = {0, 1};
        strcpy(reinterpret_cast<char *>(a + 2), p);
        return room(sizeof a, a, sizeof a);
    };
    const uint32_t sock_addr = sun("/race/sw/sock"), bind_addr = sun("/race/sw/b");
    const uint32_t sock_len = 2 + 14 + 1, bind_len = 2 + 11 + 1;
    struct Count {
        const char *call;
        int escaped = 0, inside = 0;
    } open_c{"open"}, stat_c{"stat"}, mkdir_c{"mkdir"}, unlink_c{"unlink"}, rename_c{"rename"}, connect_c{"connect"},
        bind_c{"bind"};
    out.bait("u");
    out.bait("r");
    // At least kRounds, and on until each call has met the guest's own directory too (a
    // loaded machine may keep the swapper off the processor for many rounds).
    constexpr int kRounds = 1500, kMostRounds = 400000;
    const auto met_both = [&] { return open_c.inside > 0 && stat_c.inside > 0 && mkdir_c.inside > 0 && bind_c.inside > 0; };
    int rounds = 0;
    for (; rounds < kRounds || (!met_both() && rounds < kMostRounds); rounds++) {
        R o = svc(5, {f, 0, 0});
        if (!o.c) {
            char buf[8] = {};
            ssize_t n = read((int)o.r0, buf, sizeof buf - 1);
            close((int)o.r0);
            if (n > 0 && strcmp(buf, "SECRET") == 0) open_c.escaped++;
            if (n > 0 && strcmp(buf, "inside") == 0) open_c.inside++;
        }
        if (!svc(188, {f, rec}).c) {
            if (w32(rec + 4) == (uint32_t)out.ino) stat_c.escaped++;
            else stat_c.inside++;
        }
        if (!svc(136, {m, 0755}).c) {
            if (out.has("m")) mkdir_c.escaped++;
            else mkdir_c.inside++;
            rmdir((out.path + "/m").c_str());
            rmdir((sw + "/m").c_str());
            rmdir((hold + "/m").c_str());
        }
        svc(10, {u});
        if (!out.has("u")) unlink_c.escaped++, out.bait("u");
        if (!svc(128, {rn, r2}).c) unlink((r + "/race/r2").c_str());
        if (!out.has("r")) rename_c.escaped++, out.bait("r");
        R s = svc(97, {1, 1, 0});
        svc(98, {s.r0, sock_addr, sock_len});
        if (out.reached()) connect_c.escaped++;
        svc(6, {s.r0});
        s = svc(97, {1, 1, 0});
        if (!svc(104, {s.r0, bind_addr, bind_len}).c) {
            if (out.has("b")) bind_c.escaped++;
            else bind_c.inside++;
        }
        svc(6, {s.r0});
        unlink((out.path + "/b").c_str());
        unlink((sw + "/b").c_str());
        unlink((hold + "/b").c_str());
    }
    stop = true;
    swapper.join();
    for (const Count &c : {open_c, stat_c, mkdir_c, unlink_c, rename_c, connect_c, bind_c})
        EXPECT_EQ(c.escaped, 0) << c.call << " reached the host directory " << c.escaped << " times in " << rounds;
    // the race ran: the guest reached its own directory too
    EXPECT_GT(open_c.inside, 0);
    EXPECT_GT(stat_c.inside, 0);
    EXPECT_GT(mkdir_c.inside, 0);
    EXPECT_GT(bind_c.inside, 0);
    EXPECT_GT(swaps.load(), 10);
    rename(hold.c_str(), sw.c_str());
}

}  // namespace
