// Copies of secrets in a process's memory, counted as a core dump would see them: every
// writable mapping of /proc/<pid>/maps read through /proc/<pid>/mem ("self" for this
// process) into a scratch mapping made after the list was taken (so it is not read itself).
// A secret is given as its length, its first byte and a test of an address, so that a test
// may keep its own secrets masked. With ORVEX_SECRET_WHERE set, each copy found is described
// on the standard error: its mapping, its offset there and the bytes around it (the secret
// itself shown as '#').
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvex::tone3000_test {

struct Needle {
    std::size_t size = 0;
    char first = 0;
    std::function<bool(const char*)> at;  // whether the bytes at the address are the secret

    static Needle plain(std::string text) {
        Needle n;
        n.size = text.size();
        n.first = text.at(0);
        n.at = [text](const char* p) { return std::memcmp(p, text.data(), text.size()) == 0; };
        return n;
    }
};

inline constexpr unsigned char mask = 0x5a;

// A secret of random characters from the alphabet, held masked.
struct Masked {
    Masked(std::size_t length, std::string_view alphabet) {
        std::random_device random;
        for (std::size_t i = 0; i < length; ++i) {
            bytes.push_back(static_cast<char>(alphabet[random() % alphabet.size()] ^ mask));
        }
    }
    char at(std::size_t i) const { return static_cast<char>(bytes[i] ^ mask); }
    std::size_t size() const { return bytes.size(); }
    // Whether the memory at `p` holds the secret (compared byte by byte, never unmasked whole).
    bool at_address(const char* p) const {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (static_cast<char>(p[i] ^ mask) != bytes[i]) return false;
        return true;
    }
    Needle needle() const {
        Needle n;
        n.size = size();
        n.first = at(0);
        n.at = [this](const char* p) { return at_address(p); };
        return n;
    }
    std::string bytes;
};

inline void describe_copy(std::size_t secret, const std::string& where, std::uintptr_t offset, const char* buffer,
                          std::size_t n, std::size_t i, std::size_t size) {
    std::string around;
    const std::size_t from = i >= 96 ? i - 96 : 0, to = std::min(n, i + size + 96);
    for (std::size_t k = from; k < to; ++k) {
        const unsigned char c = static_cast<unsigned char>(buffer[k]);
        around += k >= i && k < i + size ? '#' : c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    }
    std::fprintf(stderr, "secret %zu in%s +0x%zx: %s\n", secret, where.c_str(), static_cast<std::size_t>(offset),
                 around.c_str());
}

// The stack pointers of this process's threads whose name begins with `name`, each waiting
// in a system call (read from /proc/self/task/<id>/syscall).
inline std::vector<std::uintptr_t> stack_pointers_of_threads(const std::string& name) {
    std::vector<std::uintptr_t> pointers;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string named;
        std::getline(comm, named);
        if (named.rfind(name, 0) != 0) continue;
        for (int tries = 0; tries < 1000; ++tries) {
            std::ifstream call(task.path() / "syscall");
            std::vector<std::string> fields;
            for (std::string f; call >> f;) fields.push_back(f);
            if (fields.size() == 9) {
                pointers.push_back(std::stoull(fields[7], nullptr, 16));
                break;
            }
            std::this_thread::yield();  // running: it is about to wait again
        }
    }
    return pointers;
}

// The copies of each needle; mappings holding one of `skipped` (stack pointers) are not read.
inline std::vector<int> copies_in_memory(const std::string& process, const std::vector<Needle>& needles,
                                         const std::vector<std::uintptr_t>& skipped = {}) {
    const bool describe = std::getenv("ORVEX_SECRET_WHERE") != nullptr;
    struct Range {
        std::uintptr_t from, to;
        std::string path;
    };
    std::vector<Range> ranges;
    {
        std::ifstream maps("/proc/" + process + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
            std::istringstream fields(line);
            std::string span, perms, offset, device, inode, path;
            fields >> span >> perms >> offset >> device >> inode;
            std::getline(fields, path);
            if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
            if (path.find("[vvar]") != std::string::npos || path.find("[vsyscall]") != std::string::npos) continue;
            const auto dash = span.find('-');
            const std::uintptr_t from = std::stoull(span.substr(0, dash), nullptr, 16);
            const std::uintptr_t to = std::stoull(span.substr(dash + 1), nullptr, 16);
            if (std::any_of(skipped.begin(), skipped.end(), [&](std::uintptr_t sp) { return sp >= from && sp < to; }))
                continue;
            ranges.push_back({from, to, path});
        }
    }
    EXPECT_FALSE(ranges.empty()) << "no mapping of process " << process << " could be listed";
    constexpr std::size_t chunk = std::size_t{4} << 20, overlap = 4096;
    void* scratch = ::mmap(nullptr, chunk + overlap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(scratch, MAP_FAILED);
    std::vector<int> found(needles.size(), 0);
    if (scratch == MAP_FAILED) return found;
    const int mem = ::open(("/proc/" + process + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0) << "the memory of process " << process << " cannot be read";
    auto* buffer = static_cast<char*>(scratch);
    for (const Range& r : ranges) {
        for (std::uintptr_t at = r.from; mem >= 0 && at < r.to; at += chunk) {
            const std::size_t want = std::min<std::uintptr_t>(chunk + overlap, r.to - at);
            const ssize_t got = ::pread(mem, buffer, want, static_cast<off_t>(at));
            if (got <= 0) continue;
            const std::size_t n = static_cast<std::size_t>(got);
            // A copy that starts in the overlap belongs to the next chunk.
            const std::size_t starts = std::min(n, chunk);
            for (std::size_t s = 0; s < needles.size(); ++s) {
                const Needle& needle = needles[s];
                for (std::size_t i = 0; i < starts; ++i) {
                    const void* hit = std::memchr(buffer + i, needle.first, starts - i);
                    if (hit == nullptr) break;
                    i = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer);
                    if (i + needle.size > n || !needle.at(buffer + i)) continue;
                    ++found[s];
                    if (describe) {
                        describe_copy(s, r.path + " (" + std::to_string((r.to - r.from) >> 10) + " KiB)",
                                      at + i - r.from, buffer, n, i, needle.size);
                    }
                }
            }
        }
    }
    if (mem >= 0) ::close(mem);
    ::explicit_bzero(scratch, chunk + overlap);
    ::munmap(scratch, chunk + overlap);
    return found;
}

}  // namespace orvex::tone3000_test
