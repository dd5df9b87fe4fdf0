#pragma once
// Test support: a scratch folder whose every ancestor passes the helper path rules (owned by
// root or the running user, no link, writable by neither group nor others), whatever folder
// the checkout and build tree lie in. Tests that stage a helper the code verifies put it
// here, so they pass from a clone under /tmp (world-writable) as from one in a home folder.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace orvex::platform::testing {

// Whether `path` and each of its ancestors is a real folder (or, for `path`, any entry)
// owned by root or `user` and writable by neither group nor others.
inline bool ancestors_are_safe(const std::filesystem::path& path, uid_t user) {
    for (std::filesystem::path step = path;; step = step.parent_path()) {
        struct stat st {};
        if (::lstat(step.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
        if ((st.st_uid != 0 && st.st_uid != user) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
        if (step == step.root_path() || step.parent_path() == step) return true;
    }
}

// Creates and returns a new folder (mode 0755, canonical path) named `<name>-XXXXXX` under
// the first of these bases whose ancestors are safe: /run when running as root, the user's
// runtime folder, the user's home. Throws when there is none. The caller removes it.
inline std::filesystem::path make_safe_test_folder(const std::string& name) {
    namespace fs = std::filesystem;
    const uid_t user = ::geteuid();
    std::vector<std::string> bases;
    if (user == 0) bases.emplace_back("/run");
    for (const char* variable : {"XDG_RUNTIME_DIR", "HOME"}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value == '/') bases.emplace_back(value);
    }
    for (const std::string& base : bases) {
        std::error_code ec;
        const fs::path real = fs::canonical(base, ec);
        if (ec || !ancestors_are_safe(real, user) || ::access(real.c_str(), W_OK | X_OK) != 0) continue;
        std::string templ = (real / (name + "-XXXXXX")).string();
        if (::mkdtemp(templ.data()) == nullptr) continue;
        ::chmod(templ.c_str(), 0755);
        return templ;
    }
    throw std::runtime_error("no folder with safe ancestors for test helpers: run as root, or set HOME to a folder "
                             "owned by this user and writable by no one else");
}

// A safe test folder removed with the object.
class SafeTestFolder {
public:
    explicit SafeTestFolder(const std::string& name) : path_(make_safe_test_folder(name)) {}
    ~SafeTestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    SafeTestFolder(const SafeTestFolder&) = delete;
    SafeTestFolder& operator=(const SafeTestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Copies a built program once into a process-wide safe test folder (the copy keeps its file
// name, mode 0755, in a folder of mode 0755) and returns the copy. For tests that verify a
// program, or start it as another user, from a build tree that may lie under /tmp or in a
// folder other users cannot enter.
inline std::filesystem::path staged_test_program(const std::filesystem::path& program) {
    namespace fs = std::filesystem;
    static const SafeTestFolder root("orvex-test-programs");
    static std::mutex lock;
    static std::map<fs::path, fs::path> staged;
    std::lock_guard guard(lock);
    if (const auto found = staged.find(program); found != staged.end()) return found->second;
    const fs::path folder = root.path() / std::to_string(staged.size());
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    const fs::path copy = folder / program.filename();
    fs::copy_file(program, copy);
    ::chmod(copy.c_str(), 0755);
    return staged.emplace(program, copy).first->second;
}

}  // namespace orvex::platform::testing
