// Linux: /proc/<pid>/statm (resident pages, second field) of a process that is not a zombie.
#include "native_arm/platform/process_memory.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace orvex::service::native_arm::platform {

std::optional<std::uint64_t> resident_bytes(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    {
        // "<pid> (<comm>) <state> ...": the state follows the last parenthesis.
        std::ifstream stat(base + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return std::nullopt;
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
        const char state = line[close + 2];
        if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
    }
    std::ifstream statm(base + "/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

}  // namespace orvex::service::native_arm::platform
