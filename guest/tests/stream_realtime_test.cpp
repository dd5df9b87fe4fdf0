// The stream's per-block path allocates nothing: a counting allocator watches every
// allocation while blocks with control events flow through streamAudio in this process.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_TEST_LSAN 1
#endif
#endif
#if defined(ORVEX_TEST_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "run.hpp"
#include "stream_frames.hpp"

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
}  // namespace

// GCC pairs the inlined malloc/free of these replacements and warns about a mismatch
// that cannot happen: every allocation goes through the replaced operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace st = orvex::stream;

std::vector<unsigned char> processFrame(std::uint64_t sequence, bool withEvents) {
    const std::uint16_t frames = 128;
    const std::uint16_t events = withEvents ? 3 : 0;
    std::vector<unsigned char> f(48 + 40 + 12 * events + 4 * frames, 0);
    st::Envelope e;
    e.type = st::kTypeProcess;
    e.flags = st::kFlagRequest;
    e.payload_bytes = static_cast<std::uint32_t>(f.size() - 48);
    e.session_id = 1;
    e.message_id = sequence;
    e.sequence = sequence;
    st::writeHeader(f.data(), e);
    unsigned char* p = f.data() + 48;
    st::storeU64(p, 3);
    st::storeU64(p + 8, (sequence - 1) * frames);
    st::storeU16(p + 24, frames);
    p[26] = 1;
    p[27] = 1;
    st::storeU16(p + 28, events);
    st::storeU32(p + 32, 4u * frames);
    if (withEvents) {
        const float knob = 0.25f;
        std::uint32_t bits;
        std::memcpy(&bits, &knob, 4);
        unsigned char* ev = p + 40;
        st::storeU16(ev, 10);  // knob 0 at frame 10
        ev[2] = 1;
        st::storeU32(ev + 4, bits);
        st::storeU16(ev + 12, 20);  // switch 1 -> 2 at frame 20
        ev[14] = 2;
        ev[15] = 1;
        st::storeU32(ev + 16, 2);
        st::storeU16(ev + 24, 64);  // stomp on at frame 64
        ev[26] = 3;
        st::storeU32(ev + 28, 1);
    }
    for (int i = 0; i < frames; ++i) {
        const float x = 0.001f * static_cast<float>(i);
        std::memcpy(p + 40 + 12 * events + 4 * i, &x, 4);
    }
    return f;
}

bool readAll(int fd, unsigned char* buffer, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, buffer + got, count - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAllBytes(int fd, const std::vector<unsigned char>& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

TEST(StreamRealtime, blocks_with_control_events_allocate_nothing) {
    gCounting = true;
    int* volatile probe = new int(1);  // the counter itself works
    delete probe;
    gCounting = false;
    ASSERT_EQ(gAllocations.exchange(0), 1);
    for (const char* effect : {"fx_gain", "fx_legacy"}) {
        SCOPED_TRACE(effect);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        const int guestOut = ::dup(fds[1]);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        orvex::host::Invocation inv;
        inv.operation = "stream";
        inv.effectPath = std::string(FX_EFFECT_DIR) + "/" + effect + ".so";
        inv.audio.blockFrames = 256;
        inv.streamInputFd = fds[1];
        inv.streamOutputFd = guestOut;
        const orvex::host::DiagnosticSink sink(devNull);
        std::thread guest([&] {
#if defined(ORVEX_TEST_LSAN)
            // Effect objects live until the process ends by design; do not report them.
            __lsan_disable();
#endif
            try {
                orvex::host::streamAudio(inv, sink, devNull);
            } catch (...) {
            }
        });

        std::vector<std::vector<unsigned char>> frames;
        for (std::uint64_t seq = 1; seq <= 40; ++seq) frames.push_back(processFrame(seq, seq % 2 == 0));
        std::vector<unsigned char> reply(48 + 40 + 4 * 128);
        unsigned char header[48];
        ASSERT_TRUE(readAll(fds[0], header, 48));  // ready status
        std::vector<unsigned char> status(st::loadU32(header + 12));
        ASSERT_TRUE(readAll(fds[0], status.data(), status.size()));

        bool ok = true;
        for (std::size_t i = 0; i < frames.size() && ok; ++i) {
            if (i == 4) gCounting = true;  // after warm-up blocks
            ok = writeAllBytes(fds[0], frames[i]) && readAll(fds[0], reply.data(), reply.size());
        }
        gCounting = false;
        EXPECT_TRUE(ok);
        EXPECT_EQ(gAllocations.exchange(0), 0);

        ::shutdown(fds[0], SHUT_WR);  // clean end of input
        guest.join();
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(guestOut);
        ::close(devNull);
    }
}

}  // namespace
