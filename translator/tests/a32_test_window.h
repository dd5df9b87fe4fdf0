// A guest window for the loader, signal and debugger tests: reserved once per test
// process; every call hands back the same context with an empty region table.
#pragma once

#include <string>

extern "C" {
#include "a32_ctx.h"
}

a32_guest_ctx *a32_test_window_ctx();

// A fresh private directory under /tmp, removed with its contents by the destructor.
class A32TempDir {
public:
    A32TempDir();
    ~A32TempDir();
    A32TempDir(const A32TempDir &) = delete;
    A32TempDir &operator=(const A32TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &rel) const { return path_ + "/" + rel; }
    void write(const std::string &rel, const std::string &content) const;
    void mkdir(const std::string &rel) const;
    void symlink(const std::string &target, const std::string &rel) const;

private:
    std::string path_;
};

std::string a32_read_fd(int fd);
