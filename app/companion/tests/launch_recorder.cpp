// Stands in for the installed standalone program in the launcher's tests: appends one
// record of how it was started (its arguments and its whole environment) to
// $XDG_RUNTIME_DIR/launches with one write, then ends; while $XDG_RUNTIME_DIR/hold exists
// it first writes its process id and its parent's to $XDG_RUNTIME_DIR/held and stays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    if (folder == nullptr) return 2;
    std::string record = "argc " + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) record += std::string("arg ") + argv[i] + "\n";
    std::vector<std::string> environment;
    for (char** at = environ; *at != nullptr; ++at) environment.emplace_back(*at);
    std::sort(environment.begin(), environment.end());
    for (const auto& entry : environment) record += "env " + entry + "\n";
    record += "end\n";
    const std::string path = std::string(folder) + "/launches";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 3;
    const bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ::close(fd);
    const std::string hold = std::string(folder) + "/hold";
    struct stat status {};
    if (::stat(hold.c_str(), &status) == 0) {
        const std::string ids = std::to_string(::getpid()) + " " + std::to_string(::getppid()) + "\n";
        const std::string held = std::string(folder) + "/held";
        const int out = ::open(held.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            (void)!::write(out, ids.data(), ids.size());
            ::close(out);
        }
        while (::stat(hold.c_str(), &status) == 0) ::usleep(10000);
    }
    return written ? 0 : 4;
}
