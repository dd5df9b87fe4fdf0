#pragma once
// Which program a peer process runs, and whether it is one the link may talk to.
//
// There is no code signing here. A requirement text is one of:
//   "host"            a plug-in host: a regular program file owned by root or by us and
//                     writable by no one else, that is one of the admitted hosts: the
//                     DAWs that load the plug-in here by their installed programs
//                     (`builtin_host_programs`) and the project's own plug-in host beside
//                     the application's program (or, for an application running from its
//                     build tree, where the build made it), each only where the user
//                     cannot write (the file and every folder above it root's and
//                     writable by no group or others); and what the owner-only file of
//                     admitted hosts in the data folder lists (a program path or a
//                     lower-case SHA-256 per line, "#" starts a comment). A refused host
//                     is logged once, with the file that would admit it;
//   "sha256 <hex64>"  exactly the program with that SHA-256 digest (the standalone
//                     application as installed).
//
// A check runs in steps of bounded work (a program's digest is read a slice at a time),
// so that one thread can check many peers at once without one large program holding up
// the others. A check that could not run for want of descriptors or memory says so; it is
// not a refusal, and the same check may be stepped again later.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::plugin::hosted_commerce::platform {

inline constexpr const char* host_requirement_text = "host";
// Name of the admitted-hosts file in the data folder.
inline constexpr const char* admitted_hosts_file_name = "companion-admitted-hosts";
// The project's own plug-in host, admitted beside the application's program.
inline constexpr const char* own_plugin_host_name = "orvex-board-demo";

// The installed programs of the hosts admitted without a list (shell patterns): Ardour
// (Debian's and its own bundles), REAPER, Bitwig Studio's plug-in hosts and Qtractor.
const std::vector<std::string>& builtin_host_programs();
// Tests put other places in place of `builtin_host_programs` (nullopt gives them back).
void set_default_host_programs(std::optional<std::vector<std::string>> patterns);

struct AdmittedProgram {
    std::string path;
    std::string sha256;
};

class ProgramCheck {
public:
    enum class State {
        pending,      // step again
        admitted,     // `program` names it
        refused,
        unavailable,  // could not run now (descriptors or memory ran out): step again later
    };
    ProgramCheck(const std::array<std::uint8_t, 32>& token, std::string requirement);
    ~ProgramCheck();
    ProgramCheck(ProgramCheck&&) noexcept;
    ProgramCheck& operator=(ProgramCheck&&) noexcept;

    // Does at most about `budget` bytes of hashing (and a few small reads).
    State step(std::size_t budget);
    const AdmittedProgram& program() const;
    // Whether the check is reading the program for its digest (the slow part).
    bool hashing() const;

private:
    struct Work;
    std::unique_ptr<Work> work_;
};

// Checks the program of the process the token was made from against the requirement,
// and that the process is still the one the token names after hashing. Nothing on any
// refusal, or when the check could not run.
std::optional<AdmittedProgram> check_peer_program(const std::array<std::uint8_t, 32>& token,
                                                  std::string_view requirement);

// Where the admitted-hosts file is looked for (the data folder by default; tests point
// it elsewhere). An empty path means the data folder's.
void set_admitted_hosts_file(std::filesystem::path path);
// The admitted-hosts file looked for now (empty without a data folder).
std::filesystem::path admitted_hosts_file();

// The digest of this process's own program.
std::string own_program_sha256();

}  // namespace orvex::plugin::hosted_commerce::platform
