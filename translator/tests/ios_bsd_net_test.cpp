// The BSD calls of iOS guests on this host, part two: socket pairs, loopback and Unix
// sockets with Darwin's addresses and control messages, kqueue with its waits (threads
// that wait for states), sysctl and the memory calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ios_bsd_fixture.hpp"

extern "C" {
#include "a32_guest_mem.h"
#include "a32_interp.h"
#include "a32_ios.h"
#include "a32_personalities.h"
#include "a32_vm.h"
#include "ios_abi.h"
#include "ios_bsd.h"
#include "ios_svc.h"
}

namespace {

using namespace ios_bsd_test;

// ---- sockets -----------------------------------------------------------------------------------------

TEST_F(IosBsd, recvmsg_with_a_control_length_and_no_control_area_is_efault) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[0], "z", 1), 1);
    uint32_t data = room(4), vec = room(8), hdr = room(28);
    uint32_t v[2] = {data, 4};
    memcpy(hva(vec), v, 8);
    uint32_t h[7] = {0, 0, vec, 1, 0 /* no control area */, 16, 0};
    memcpy(hva(hdr), h, 28);
    R r = svc(27, {(uint32_t)sv[1], hdr, 0});
    EXPECT_TRUE(r.c);
    EXPECT_EQ(r.r0, 14u);
    // nothing was taken: the byte is still there for a call without control data
    // (MSG_DONTWAIT, 0x80: a byte already taken fails rather than waits)
    h[5] = 0;
    memcpy(hva(hdr), h, 28);
    r = svc(27, {(uint32_t)sv[1], hdr, 0x80});
    ASSERT_FALSE(r.c) << r.r0;
    EXPECT_EQ(r.r0, 1u);
    EXPECT_EQ(hva(data)[0], 'z');
    close(sv[0]);
    close(sv[1]);
}

TEST_F(IosBsd, control_messages_are_re_encoded_and_descriptors_that_do_not_fit_are_closed) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    auto send_two = [&] {
        char byte = 'x';
        struct iovec iov = {&byte, 1};
        alignas(struct cmsghdr) char cb[CMSG_SPACE(2 * sizeof(int))];
        struct msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = cb;
        m.msg_controllen = sizeof cb;
        struct cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(2 * sizeof(int));
        memcpy(CMSG_DATA(c), p, sizeof p);
        ASSERT_EQ(sendmsg(sv[0], &m, 0), 1);
    };
    uint32_t data = room(4), vec = room(8), ctrl = room(64), hdr = room(28);
    auto header = [&](uint32_t clen) {
        uint32_t h[7] = {0, 0, vec, 1, ctrl, clen, 0};
        uint32_t v[2] = {data, 4};
        memcpy(hva(vec), v, 8);
        memcpy(hva(hdr), h, 28);
    };
    send_two();
    std::set<std::string> before = open_fds();
    header(8);
    R r = svc(27, {(uint32_t)sv[1], hdr, 0});
    ASSERT_FALSE(r.c) << r.r0;
    EXPECT_EQ(r.r0, 1u);
    EXPECT_EQ(w32(hdr + 20), 0u);
    EXPECT_EQ(w32(hdr + 24) & 0x20u, 0x20u);
    EXPECT_EQ(open_fds(), before);  // both received descriptors are closed again
    // with room: one 20-byte record at the guest's layout, descriptors that work
    send_two();
    header(64);
    r = svc(27, {(uint32_t)sv[1], hdr, 0});
    ASSERT_FALSE(r.c);
    EXPECT_EQ(w32(hdr + 20), 20u);
    EXPECT_EQ(w32(hdr + 24) & 0x20u, 0u);
    EXPECT_EQ(w32(ctrl), 20u);
    EXPECT_EQ(w32(ctrl + 4), 0xffffu);
    EXPECT_EQ(w32(ctrl + 8), 1u);
    int got[2] = {(int)w32(ctrl + 12), (int)w32(ctrl + 16)};
    ASSERT_EQ(write(got[1], "k", 1), 1);
    char c;
    EXPECT_EQ(read(got[0], &c, 1), 1);
    // and the other way: a guest record of 12-byte header, re-encoded for the host
    uint32_t rec[4] = {16, 0xffff, 1, (uint32_t)p[1]};
    memcpy(hva(ctrl), rec, 16);
    memcpy(hva(data), "y", 1);
    uint32_t sh[7] = {0, 0, vec, 1, ctrl, 16, 0};
    uint32_t v1[2] = {data, 1};
    memcpy(hva(vec), v1, 8);
    memcpy(hva(hdr), sh, 28);
    r = svc(28, {(uint32_t)sv[0], hdr, 0});
    ASSERT_FALSE(r.c) << r.r0;
    EXPECT_EQ(r.r0, 1u);
    char byte;
    struct iovec iov = {&byte, 1};
    alignas(struct cmsghdr) char cb[CMSG_SPACE(sizeof(int))];
    struct msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cb;
    m.msg_controllen = sizeof cb;
    ASSERT_EQ(recvmsg(sv[1], &m, 0), 1);
    struct cmsghdr *c0 = CMSG_FIRSTHDR(&m);
    ASSERT_NE(c0, nullptr);
    EXPECT_EQ(c0->cmsg_level, SOL_SOCKET);
    EXPECT_EQ(c0->cmsg_type, SCM_RIGHTS);
    int passed;
    memcpy(&passed, CMSG_DATA(c0), sizeof passed);
    ASSERT_EQ(write(passed, "z", 1), 1);  // the pipe's write end came across
    EXPECT_EQ(read(p[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'z');
    close(passed);
    for (int fd : {got[0], got[1], p[0], p[1], sv[0], sv[1]}) close(fd);
}

TEST_F(IosBsd, control_records_map_by_level_and_type_and_those_without_a_counterpart_are_refused_or_left_out) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    const int one = 1;
    ASSERT_EQ(setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof one), 0);
    uint32_t data = room(4), vec = room(8), ctrl = room(64), hdr = room(28);
    auto header = [&](uint32_t clen) {
        const uint32_t h[7] = {0, 0, vec, 1, ctrl, clen, 0};
        const uint32_t v[2] = {data, 4};
        memcpy(hva(vec), v, 8);
        memcpy(hva(hdr), h, 28);
    };
    // sending: Darwin's timestamp record (level 0xffff, type 2) is not Linux's credentials
    const uint32_t stamp[6] = {24, 0xffff, 2, (uint32_t)getpid(), (uint32_t)getuid(), (uint32_t)getgid()};
    memcpy(hva(ctrl), stamp, sizeof stamp);
    header(24);
    R r = svc(28, {(uint32_t)sv[0], hdr, 0});
    EXPECT_TRUE(r.c);
    EXPECT_EQ(r.r0, 22u);
    // receiving: the host's credentials record has no Darwin counterpart and is left out
    ASSERT_EQ(send(sv[0], "abcd", 4, 0), 4);
    header(64);
    r = svc(27, {(uint32_t)sv[1], hdr, 0});
    ASSERT_FALSE(r.c) << r.r0;
    EXPECT_EQ(r.r0, 4u);
    EXPECT_EQ(w32(hdr + 20), 0u);
    // the host's time stamp reaches the guest as Darwin's: type 2, two 32-bit words
    ASSERT_EQ(setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, "\0\0\0\0", 4), 0);
    ASSERT_EQ(setsockopt(sv[1], SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one), 0);
    struct timeval before;
    gettimeofday(&before, nullptr);
    ASSERT_EQ(send(sv[0], "efgh", 4, 0), 4);
    header(64);
    r = svc(27, {(uint32_t)sv[1], hdr, 0});
    ASSERT_FALSE(r.c) << r.r0;
    ASSERT_EQ(w32(hdr + 20), 20u);
    EXPECT_EQ(w32(ctrl), 20u);
    EXPECT_EQ(w32(ctrl + 4), 0xffffu);
    EXPECT_EQ(w32(ctrl + 8), 2u);
    EXPECT_GE(w32(ctrl + 12), (uint32_t)before.tv_sec);
    EXPECT_LE(w32(ctrl + 12), (uint32_t)before.tv_sec + 60u);
    EXPECT_LT(w32(ctrl + 16), 1000000u);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(IosBsd, loopback_tcp_with_darwin_addresses) {
    R s = svc(97, {2, 1, 0});
    ASSERT_FALSE(s.c);
    uint8_t sin[16] = {0, 2};  // length byte 0: the call's length counts
    uint32_t a = room(16, sin, 16);
    hva(a + 4)[0] = 127, hva(a + 7)[0] = 1;
    ASSERT_FALSE(svc(104, {s.r0, a, 16}).c);
    ASSERT_FALSE(svc(106, {s.r0, 4}).c);
    uint32_t name = room(16), len = room(4);
    memcpy(hva(len), "\x04\0\0\0", 4);
    ASSERT_FALSE(svc(32, {s.r0, name, len}).c);
    EXPECT_EQ(w32(len), 16u);  // the full length, 4 bytes written
    EXPECT_EQ(hva(name)[0], 16);
    EXPECT_EQ(hva(name)[1], 2);
    uint16_t port;
    uint32_t full = room(16), flen = room(4);
    memcpy(hva(flen), "\x10\0\0\0", 4);
    ASSERT_FALSE(svc(32, {s.r0, full, flen}).c);
    memcpy(&port, hva(full + 2), 2);
    EXPECT_EQ(w32(name + 4), 0u);
    R c = svc(97, {2, 1, 0});
    ASSERT_FALSE(svc(98, {c.r0, full, 16}).c);
    R acc = svc(30, {s.r0, 0, 0});  // no address wanted
    ASSERT_FALSE(acc.c);
    EXPECT_EQ(svc(4, {c.r0, str("ping"), 4}).r0, 4u);
    uint32_t buf = room(8), from = room(32), fromlen = room(4);
    memcpy(hva(fromlen), "\x20\0\0\0", 4);
    R rr = svc(29, {acc.r0, buf, 8, 0, from, fromlen});
    EXPECT_EQ(rr.r0, 4u);
    EXPECT_EQ(std::string((const char *)hva(buf), 4), "ping");
    memcpy(hva(fromlen), "\x20\0\0\0", 4);
    EXPECT_EQ(svc(31, {acc.r0, from, fromlen}).c, false);
    EXPECT_EQ(hva(from)[1], 2);
    EXPECT_EQ(w32(fromlen), 16u);
    R bad = svc(98, {c.r0, room(200), 200});
    EXPECT_EQ(bad.r0, 22u);
    uint8_t odd[16] = {16, 17};
    EXPECT_EQ(svc(98, {c.r0, room(16, odd, 16), 16}).r0, 47u);
    uint32_t opt = room(4), ol = room(4);
    EXPECT_FALSE(svc(105, {c.r0, 0xffff, 0x1022, room(4, "\1\0\0\0", 4), 4}).c);
    memcpy(hva(ol), "\x04\0\0\0", 4);
    EXPECT_FALSE(svc(118, {c.r0, 0xffff, 0x1022, opt, ol}).c);
    EXPECT_EQ(w32(opt), 0u);
    EXPECT_EQ(w32(ol), 4u);
    EXPECT_EQ(svc(118, {c.r0, 0xffff, 0x1006, opt, ol}).r0, 42u);
    memcpy(hva(ol), "\x04\0\0\0", 4);
    EXPECT_FALSE(svc(118, {c.r0, 0xffff, 0x1008, opt, ol}).c);
    EXPECT_EQ(w32(opt), 1u);  // SOCK_STREAM
    uint32_t h[7] = {0, 0, room(8), 0, 0, 0, 0};
    EXPECT_EQ(svc(28, {c.r0, room(28, h, 28), 0}).r0, 14u);  // vector count 0
    for (uint32_t fd : {s.r0, c.r0, acc.r0}) svc(6, {fd});
}

TEST_F(IosBsd, unix_socket_paths_live_under_the_guest_root) {
    A32TempDir dir;
    ctx_->sysroot = const_cast<char *>(dir.path().c_str());
    // a name of its own, so that the host's "/" cannot hold it already
    std::string name = "/" + dir.path().substr(dir.path().rfind('/') + 1) + ".sock";
    uint8_t sun[106] = {0, 1};
    memcpy(sun + 2, name.c_str(), name.size() + 1);
    uint32_t alen = (uint32_t)(2 + name.size() + 1);
    uint32_t a = room(sizeof sun, sun, sizeof sun);
    R s = svc(97, {1, 1, 0});
    ASSERT_FALSE(svc(104, {s.r0, a, alen}).c);
    struct stat st;
    EXPECT_EQ(stat((dir.path() + name).c_str(), &st), 0);  // under the root, not at the host's "/"
    EXPECT_NE(stat(name.c_str(), &st), 0);
    ASSERT_FALSE(svc(106, {s.r0, 1}).c);
    R c = svc(97, {1, 1, 0});
    ASSERT_FALSE(svc(98, {c.r0, a, alen}).c);
    uint32_t got = room(128), len = room(4, "\x80\0\0\0", 4);
    ASSERT_FALSE(svc(32, {s.r0, got, len}).c);
    EXPECT_EQ(std::string((const char *)hva(got + 2)), name);
    EXPECT_EQ(hva(got)[1], 1);
    EXPECT_EQ(w32(len), alen);
    svc(6, {c.r0});
    svc(6, {s.r0});
    unlink(name.c_str());
}

// ---- kqueue --------------------------------------------------------------------------------------------

struct Kev {
    uint32_t ident;
    int16_t filter;
    uint16_t flags;
    uint32_t fflags;
    int32_t data;
    uint32_t udata;
};
static_assert(sizeof(Kev) == 20, "kevent record");

class IosKq : public IosBsd {
protected:
    R kevent(uint32_t kq, std::vector<Kev> ch, uint32_t nev, int64_t timeout_ns = -1) {
        uint32_t c = ch.empty() ? 0 : room((uint32_t)ch.size() * 20, ch.data(), ch.size() * 20);
        out_ = room(nev * 20 + 4);
        uint32_t ts = 0;
        if (timeout_ns >= 0) {
            int32_t t[2] = {(int32_t)(timeout_ns / 1000000000), (int32_t)(timeout_ns % 1000000000)};
            ts = room(8, t, 8);
        }
        return svc(363, {kq, c, (uint32_t)ch.size(), out_, nev, ts});
    }
    Kev ev(uint32_t i) {
        Kev k;
        memcpy(&k, hva(out_ + i * 20), 20);
        return k;
    }
    uint32_t out_ = 0;
};

TEST_F(IosKq, eight_queues_then_enomem_until_one_is_closed) {
    std::vector<uint32_t> q;
    for (int i = 0; i < 8; i++) {
        R r = svc(362, {});
        ASSERT_FALSE(r.c) << i;
        q.push_back(r.r0);
    }
    R r = svc(362, {});
    EXPECT_TRUE(r.c);
    EXPECT_EQ(r.r0, 12u);
    svc(6, {q.back()});
    q.pop_back();
    r = svc(362, {});
    ASSERT_FALSE(r.c);
    q.push_back(r.r0);
    EXPECT_EQ(kevent(q[0], std::vector<Kev>(257), 0).r0, 22u);
    for (uint32_t fd : q) svc(6, {fd});
}

TEST_F(IosKq, receipt_oneshot_clear_dispatch_and_a_timer_that_fires_once) {
    uint32_t kq = svc(362, {}).r0;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "12345", 5), 5);
    uint32_t rd = (uint32_t)p[0];
    R r = kevent(kq, {{rd, -1, 0x1 | 0x40, 0, 0, 9}}, 1);  // EV_ADD | EV_RECEIPT, though ready
    ASSERT_EQ(r.r0, 1u);
    EXPECT_EQ(ev(0).flags, 0x4000 | 0x40);
    EXPECT_EQ(ev(0).data, 0);
    EXPECT_EQ(kevent(kq, {{rd, -4, 0x1, 0, 0, 0}}, 1).r0, 1u);  // filter -4
    EXPECT_EQ(ev(0).data, 22);
    EXPECT_EQ(kevent(kq, {{rd, -1, 0x2, 0, 0, 0}}, 0).r0, 0u);  // delete it
    EXPECT_EQ(kevent(kq, {{rd, -1, 0x2, 0, 0, 0}}, 1).r0, 1u);  // gone: ENOENT as an event
    EXPECT_EQ(ev(0).data, 2);

    kevent(kq, {{rd, -1, 0x1 | 0x20, 0, 0, 5}}, 0);  // EV_CLEAR
    ASSERT_EQ(kevent(kq, {}, 4, 0).r0, 1u);
    EXPECT_EQ(ev(0).data, 5);
    EXPECT_EQ(ev(0).udata, 5u);
    EXPECT_EQ(kevent(kq, {}, 4, 0).r0, 0u);  // reported once
    ASSERT_EQ(write(p[1], "6", 1), 1);
    ASSERT_EQ(kevent(kq, {}, 4, 0).r0, 1u);
    EXPECT_EQ(ev(0).data, 6);
    kevent(kq, {{rd, -1, 0x2, 0, 0, 0}}, 0);

    kevent(kq, {{rd, -1, 0x1 | 0x10, 0, 0, 0}}, 0);  // EV_ONESHOT
    EXPECT_EQ(kevent(kq, {}, 4, 0).r0, 1u);
    EXPECT_EQ(kevent(kq, {}, 4, 0).r0, 0u);

    kevent(kq, {{rd, -1, 0x1 | 0x80, 0, 0, 0}}, 0);  // EV_DISPATCH
    EXPECT_EQ(kevent(kq, {}, 4, 0).r0, 1u);
    EXPECT_EQ(kevent(kq, {}, 4, 0).r0, 0u);
    kevent(kq, {{rd, -1, 0x4, 0, 0, 0}}, 0);  // EV_ENABLE
    EXPECT_EQ(kevent(kq, {}, 4, 0).r0, 1u);
    kevent(kq, {{rd, -1, 0x2, 0, 0, 0}}, 0);

    kevent(kq, {{77, -7, 0x1, 4, 0, 0}}, 0);  // a timer with data 0
    ASSERT_EQ(kevent(kq, {}, 4, 0).r0, 1u);
    EXPECT_EQ(ev(0).data, 1);
    EXPECT_EQ(kevent(kq, {}, 4, 0).r0, 0u);
    EXPECT_EQ(kevent(kq, {{77, -7, 0x2, 0, 0, 0}}, 1).r0, 1u);  // the timer is gone
    EXPECT_EQ(ev(0).data, 2);
    close(p[0]);
    close(p[1]);
    svc(6, {kq});
}

TEST_F(IosKq, dup2_onto_a_kqueue_drops_its_slot) {
    uint32_t kq = svc(362, {}).r0;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_FALSE(svc(90, {(uint32_t)p[0], kq}).c);
    R r = kevent(kq, {}, 1, 0);  // a pipe's read end now, no kqueue
    EXPECT_TRUE(r.c);
    EXPECT_EQ(r.r0, 9u);
    close(p[0]);
    close(p[1]);
    close((int)kq);
}

std::atomic<int> g_in_poll{0};
int entering_poll(struct pollfd *f, nfds_t n, int ms) {
    g_in_poll.fetch_add(1);
    return poll(f, n, ms);
}
void on_usr1(int) {}

TEST_F(IosKq, closing_the_queue_or_a_signal_ends_another_threads_wait) {
    a32_ios_kq_test_set_clock(nullptr, entering_poll);
    struct sigaction sa = {}, old;
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, &old);  // no SA_RESTART
    for (int by_signal = 0; by_signal < 2; by_signal++) {
        SCOPED_TRACE(by_signal);
        uint32_t kq = svc(362, {}).r0;
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        kevent(kq, {{(uint32_t)p[0], -1, 0x1, 0, 0, 0}}, 0);
        uint32_t outs = room(20);
        g_in_poll = 0;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        R res{};
        a32_guest_ctx *other = static_cast<a32_guest_ctx *>(malloc(sizeof(a32_guest_ctx)));
        memcpy(other, ctx_, sizeof *other);
        std::thread t([&] {
            R r = svc_on(other, 363, {kq, 0, 0, outs, 1, 0});
            std::lock_guard<std::mutex> l(mu);
            res = r;
            done = true;
            cv.notify_all();
        });
        while (g_in_poll.load() == 0) sched_yield();
        if (!by_signal) svc(6, {kq});
        {
            std::unique_lock<std::mutex> l(mu);
            // a signal can land just before the poll: it is sent again until the wait ends
            while (!cv.wait_for(l, std::chrono::milliseconds(20), [&] { return done; }))
                if (by_signal) pthread_kill(t.native_handle(), SIGUSR1);
        }
        t.join();
        free(other);
        EXPECT_TRUE(res.c);
        EXPECT_EQ(res.r0, by_signal ? 4u : 9u);
        if (by_signal) svc(6, {kq});
        close(p[0]);
        close(p[1]);
    }
    sigaction(SIGUSR1, &old, nullptr);
}

// Inside the wait's poll (the kqueue lock free): the kqueue is closed and its number given
// to a pipe with data waiting, as another thread could do.
int g_reused_fd = -1, g_reused_writer = -1;
int close_and_reuse(struct pollfd *f, nfds_t, int) {
    const int kq = f[0].fd;
    a32_ios_kq_close(kq);
    close(kq);
    int p[2];
    if (pipe(p) != 0) return -1;
    if (p[0] != kq) {
        dup2(p[0], kq);
        close(p[0]);
    }
    fcntl(kq, F_SETFL, O_NONBLOCK);  // so that a wrong read cannot block the test
    g_reused_fd = kq;
    g_reused_writer = p[1];
    if (write(p[1], "DATA", 4) != 4) return -1;
    f[0].revents = POLLIN;
    return 1;
}

TEST_F(IosKq, a_wait_whose_queue_was_closed_meanwhile_never_reads_the_descriptor_that_took_its_number) {
    a32_ios_kq_test_set_clock(nullptr, close_and_reuse);
    uint32_t kq = svc(362, {}).r0;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    kevent(kq, {{(uint32_t)p[0], -1, 0x1, 0, 0, 0}}, 0);
    R r = kevent(kq, {}, 1);
    a32_ios_kq_test_set_clock(nullptr, nullptr);
    EXPECT_TRUE(r.c);
    EXPECT_EQ(r.r0, 9u);
    ASSERT_EQ(g_reused_fd, (int)kq);
    char buf[8] = {};
    EXPECT_EQ(read(g_reused_fd, buf, sizeof buf), 4) << "the new descriptor's data was consumed";
    close(g_reused_fd);
    close(g_reused_writer);
    close(p[0]);
    close(p[1]);
}

uint64_t g_fake_ns = 0;
int g_slices = 0, g_longest = 0;
uint64_t fake_now() { return g_fake_ns; }
int fake_poll(struct pollfd *, nfds_t, int ms) {
    g_slices++;
    g_longest = std::max(g_longest, ms);
    g_fake_ns += (uint64_t)ms * 1000000u;
    return 0;
}

TEST_F(IosKq, an_empty_wait_without_a_limit_ends_after_60_seconds) {
    g_fake_ns = 1000;
    g_slices = g_longest = 0;
    a32_ios_kq_test_set_clock(fake_now, fake_poll);
    uint32_t kq = svc(362, {}).r0;
    R r = kevent(kq, {}, 1);
    EXPECT_FALSE(r.c);
    EXPECT_EQ(r.r0, 0u);
    EXPECT_GE(g_fake_ns - 1000, 60000000000ull);
    EXPECT_LE(g_longest, 60000);
    EXPECT_GE(g_slices, 1);
    svc(6, {kq});
}

TEST_F(IosKq, end_of_file_bad_descriptors_and_kevent_qos_never_waits) {
    uint32_t kq = svc(362, {}).r0;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    kevent(kq, {{(uint32_t)sv[0], -2, 0x1, 0, 0, 0}}, 0);
    ASSERT_EQ(kevent(kq, {}, 2, 0).r0, 1u);  // a write registration on a socket whose peer left
    EXPECT_EQ(ev(0).flags, 0x8000);
    EXPECT_EQ(ev(0).data, 1);
    kevent(kq, {{(uint32_t)sv[0], -2, 0x2, 0, 0, 0}}, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    kevent(kq, {{(uint32_t)p[0], -1, 0x1, 0, 0, 3}}, 0);
    close(p[0]);
    for (int scan = 0; scan < 2; scan++) {  // each scan reports it again
        ASSERT_EQ(kevent(kq, {}, 2, 0).r0, 1u) << scan;
        EXPECT_EQ(ev(0).flags, 0x4000);
        EXPECT_EQ(ev(0).data, 9);
        EXPECT_EQ(ev(0).udata, 3u);
    }
    kevent(kq, {{(uint32_t)p[0], -1, 0x2, 0, 0, 0}}, 0);
    // kevent_qos with a change returns at once: 72-byte records, nothing ready
    int rp[2];
    ASSERT_EQ(pipe(rp), 0);
    uint8_t ch[72] = {};
    uint64_t ident = (uint64_t)rp[0];
    int16_t filt = -1;
    memcpy(ch, &ident, 8);
    memcpy(ch + 8, &filt, 2);
    ch[10] = 0x1;  // EV_ADD
    R r = svc(374, {kq, room(72, ch, 72), 1, room(72 * 2), 2, 0, 0, 0});
    EXPECT_FALSE(r.c);
    EXPECT_EQ(r.r0, 0u);
    EXPECT_EQ(svc(374, {kq, 0, 0, 0, 0, 0, 0, 0}).r0, 0u);
    for (int fd : {sv[0], p[1], rp[0], rp[1]}) close(fd);
    svc(6, {kq});
}

TEST_F(IosKq, a_timer_of_two_seconds_fires_every_two_seconds_on_the_clock) {
    g_fake_ns = 5;
    a32_ios_kq_test_set_clock(fake_now, fake_poll);
    uint32_t kq = svc(362, {}).r0;
    kevent(kq, {{1, -7, 0x1, 1 /* NOTE_SECONDS */, 2, 0}}, 0);
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        R r = kevent(kq, {}, 1);
        ASSERT_EQ(r.r0, 1u);
        EXPECT_EQ(ev(0).data, 1);
        EXPECT_GE(g_fake_ns, 5 + round * 2000000000ull);
        EXPECT_LT(g_fake_ns, 5 + round * 2000000000ull + 2000000ull);
    }
    svc(6, {kq});
}

// ---- sysctl and memory -------------------------------------------------------------------------------------

TEST_F(IosBsd, sysctl_answers_the_fixed_identity) {
    uint32_t old = room(16), len = room(4, "\x10\0\0\0", 4);
    ASSERT_FALSE(svc(274, {str("hw.machine"), 10, old, len, 0, 0}).c);
    EXPECT_EQ(std::string((const char *)hva(old)), "iPhone5,2");
    EXPECT_EQ(w32(len), 10u);
    int32_t mem[2] = {6, 24};
    memcpy(hva(len), "\x04\0\0\0", 4);
    memset(hva(old), 0, 16);
    R r = svc(202, {room(8, mem, 8), 2, old, len, 0, 0});
    EXPECT_TRUE(r.c);
    EXPECT_EQ(r.r0, 12u);
    EXPECT_EQ(w32(len), 8u);
    EXPECT_EQ(w32(old), 0x40000000u);
    EXPECT_EQ(w32(old + 4), 0u);
    EXPECT_EQ(svc(274, {str("hw.machine"), 10, old, len, room(4), 4}).r0, 1u);  // EPERM
    int32_t q[2] = {0, 3};
    memcpy(hva(len), "\x08\0\0\0", 4);
    EXPECT_EQ(svc(202, {room(8, q, 8), 2, old, len, str("hw.logicalcpu"), 13}).r0, 2u);
    memcpy(hva(len), "\x04\0\0\0", 4);
    ASSERT_FALSE(svc(274, {str("hw.logicalcpu"), 13, old, len, 0, 0}).c);
    EXPECT_EQ(w32(old), 4u);
    ASSERT_FALSE(svc(274, {str("kern.version"), 12, 0, len, 0, 0}).c);
    EXPECT_EQ(w32(len), 29u);
}

TEST_F(IosBsd, memory_calls_translate_flags_and_check_bounds) {
    R m = svc(197, {0, 8192, 3, 0x1000 | 0x2, 5, 0, 0});  // MAP_ANON with a descriptor
    ASSERT_FALSE(m.c) << m.r0;
    hva(m.r0)[100] = 7;
    EXPECT_FALSE(svc(75, {m.r0, 4096, 5}).c);
    EXPECT_EQ(hva(m.r0)[100], 7);
    EXPECT_EQ(svc(75, {m.r0, 4096, 10}).r0, 22u);
    EXPECT_FALSE(svc(65, {m.r0, 4096, 0x10}).c);  // MS_SYNC
    uint32_t vec = room(2);
    EXPECT_FALSE(svc(78, {m.r0, 8192, vec}).c);
    EXPECT_EQ(hva(vec)[0], 1);
    EXPECT_EQ(svc(78, {m.r0 + 1, 4096, vec}).r0, 22u);
    EXPECT_EQ(svc(78, {m.r0, 4096, 0x10}).r0, 22u);  // vector not writable
    EXPECT_EQ(svc(78, {0x1000, 4096, vec}).r0, 12u);  // not mapped
    EXPECT_EQ(svc(73, {m.r0 + 1, 4096}).r0, 22u);
    EXPECT_FALSE(svc(74, {m.r0, 4096, 1}).c);
    EXPECT_FALSE(svc(73, {m.r0, 8192}).c);
    EXPECT_EQ(svc(197, {0, 4096, 3, 0x1002, (uint32_t)-1, 100, 0}).r0, 22u);  // offset not page aligned
}

}  // namespace
