#pragma once
// Shared by the iOS personality's tests: the writer-made fixtures, guest words, and the
// standard error of a call.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "a32_test_window.h"

extern "C" {
#include "a32_ctx.h"
#include "a32_guest_mem.h"
#include "a32_personality.h"
}

#ifndef A32_MACHO_FIXTURES_DIR
#define A32_MACHO_FIXTURES_DIR ""
#endif

namespace macho_test {

inline const std::string kFx = A32_MACHO_FIXTURES_DIR;

inline bool fixtures_written() {
    struct stat st;
    return stat((kFx + "/.written").c_str(), &st) == 0;
}

// The test window's context as an iOS guest with no guest tree, environment or trace.
inline a32_guest_ctx *ios_window() {
    a32_personalities_install();  // the runtime reaches the personality through its table
    a32_guest_ctx *ctx = a32_test_window_ctx();
    ctx->ios_guest = 1;
    ctx->sysroot = nullptr;
    ctx->envp = nullptr;
    ctx->trace = 0;
    ctx->exe_path = nullptr;
    ctx->execfn = nullptr;
    free(ctx->ios_func_starts);
    ctx->ios_func_starts = nullptr;
    ctx->ios_func_start_count = 0;
    return ctx;
}

inline uint32_t rd32(a32_guest_ctx *ctx, uint32_t addr) {
    uint32_t v;
    memcpy(&v, a32_guest_hva(ctx, addr), 4);
    return v;
}

// Guest memory handed out in order from a start address: zeroed, 16-byte aligned pieces,
// optionally filled, and NUL-terminated strings.
class GuestRoom {
public:
    void room_start(a32_guest_ctx *ctx, uint32_t at) {
        room_ctx_ = ctx;
        room_next_ = at;
    }
    uint32_t room(uint32_t n, const void *bytes = nullptr, size_t len = 0) {
        uint32_t at = room_next_;
        room_next_ += (n + 15u) & ~15u;
        uint8_t *p = static_cast<uint8_t *>(a32_guest_hva(room_ctx_, at));
        memset(p, 0, n);
        if (bytes) memcpy(p, bytes, len);
        return at;
    }
    uint32_t str(const std::string &s) { return room((uint32_t)s.size() + 1, s.c_str(), s.size() + 1); }

private:
    a32_guest_ctx *room_ctx_ = nullptr;
    uint32_t room_next_ = 0;
};

// Standard error (descriptor 2) from construction to finish(), as one string.
class StderrCapture {
public:
    StderrCapture() {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    std::string finish() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::string s;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
        fclose(file_);
        return s;
    }

private:
    FILE *file_ = nullptr;
    int saved_ = -1;
};

}  // namespace macho_test
