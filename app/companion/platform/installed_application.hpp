#pragma once
// The installed standalone application as the plug-in finds it on this platform: the
// user's identity from the password database, path proofs from lstat and statfs, the
// metadata file read through one descriptor and parsed as an XML property list, the
// program's digest, and the start of the verified program with a clean desktop
// environment.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::plugin::companion_detail::platform {

// The home folder of the real user from the password database (a 65536-byte buffer);
// nothing when there is no entry or it has no home folder.
std::optional<std::filesystem::path> password_home(uid_t uid);

// True when the path's file system is not a network one.
bool local_volume(const std::filesystem::path& path);

// The whole metadata file, read through one descriptor opened without following links,
// with its identity checked against `proof` before and after the read. Throws the
// launcher's reason texts.
std::string read_metadata(const std::filesystem::path& path, const struct stat& proof);

// A value of an XML property list dictionary: a string or a boolean; any other kind of
// value is kept as neither.
struct PlistValue {
    enum class Kind { string, boolean, other } kind = Kind::other;
    std::string text;
    bool flag = false;
};
// The top-level dictionary of an XML property list (dict, key, string, true and false);
// nothing for anything else, a binary property list included.
std::optional<std::map<std::string, PlistValue>> parse_plist_dictionary(const std::string& bytes);

// The lower-case SHA-256 of a regular file, read through a descriptor opened without
// following links; empty on any failure.
std::string file_sha256(const std::filesystem::path& path);

// Starts the program with exactly these arguments (after argv[0], the program's path)
// and environment, standard input from /dev/null, standard output and error inherited and
// no other descriptor, in a session of its own. The program is not a child of this
// process: an intermediate child starts it and ends at once, so that the system reaps it
// and nothing here waits for it (a plug-in may be unloaded while it runs). Returns once
// the program runs; false when it could not be started.
bool spawn_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment);

// The desktop session's environment for the standalone application: HOME from the
// password database and DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR and
// DBUS_SESSION_BUS_ADDRESS from ours when set; nothing else.
std::vector<std::string> desktop_environment(const std::filesystem::path& home);

}  // namespace orvex::plugin::companion_detail::platform
