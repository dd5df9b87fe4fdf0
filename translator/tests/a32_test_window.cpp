#include "a32_test_window.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include "a32_vm.h"
#include "a32_vm32.h"
}

a32_guest_ctx *a32_test_window_ctx() {
    static a32_guest_ctx *ctx = nullptr;
    if (!ctx) {
        ctx = static_cast<a32_guest_ctx *>(calloc(1, sizeof(a32_guest_ctx)));
        if (!ctx || a32_vm_init(ctx, A32_WINDOW_CHOOSE) != 0 || a32_vm32_init(ctx) != 0) {
            ADD_FAILURE() << "guest window could not be reserved";
            abort();
        }
        return ctx;
    }
    a32_vm_reset_for_tests(ctx);
    return ctx;
}

A32TempDir::A32TempDir() {
    char tmpl[] = "/tmp/a32-test-XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (!made) abort();
    char real[PATH_MAX];
    path_ = realpath(made, real) ? real : made;
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

A32TempDir::~A32TempDir() { nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void A32TempDir::write(const std::string &rel, const std::string &content) const {
    int fd = open(file(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel << ": " << strerror(errno);
    ASSERT_EQ(::write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
}

void A32TempDir::mkdir(const std::string &rel) const {
    ASSERT_EQ(::mkdir(file(rel).c_str(), 0755), 0) << rel << ": " << strerror(errno);
}

void A32TempDir::symlink(const std::string &target, const std::string &rel) const {
    ASSERT_EQ(::symlink(target.c_str(), file(rel).c_str()), 0) << rel << ": " << strerror(errno);
}

std::string a32_read_fd(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}
