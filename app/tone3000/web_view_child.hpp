// The child process of a TONE3000 web view: WebKitGTK used directly, speaking JUCE's pipe
// protocol to the web view in the application (the parent side is JUCE's, web_view.hpp).
//
// JUCE's own child shows a page with WebKit's default settings. Ours gives each web view
//   - a session of its own in memory (an ephemeral website data manager), or, for the
//     pickers of one partition, a session they share in a private folder the application
//     keeps for as long as that partition is the current one (web views are processes of
//     their own, so a session in memory could not be shared);
//   - for the inline picker, the site rule enforced by WebKit's content rules: a page of any
//     frame may load only from the TONE3000 site (or be about:blank). A refused page of an
//     embedded frame stays refused without a word; a refused page of the main frame (the only
//     loads WebKit reports as failed) goes to the parent as a navigation, which the picker's
//     policy turns into its reply. So no byte leaves for another site, and the parent sees only
//     main-frame navigations (WebKitGTK's navigation policy decisions name no frame);
//   - a report of a web process that ended (crashed or killed), which the parent turns into
//     a failed reply at once.
//
// In the standalone application JUCE starts the child as this program with the argument
// `child_argument`; in a plug-in JUCE only forks the host, and the fork handler of
// `arm_forked_child` takes the forked copy over before JUCE's own child code runs and starts
// the child program in it (orvex-web-view-child, carried inside the plug-in).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::plugin::web_child {

inline constexpr const char* child_argument = "--juce-gtkwebkitfork-child";
// What the child reports to the parent when its web process has ended.
inline constexpr const char* web_process_ended = "orvex: the web process ended";

struct Config {
    bool picker = false;                     // the site rule applies
    std::vector<std::string> site_hosts;     // picker: https pages of these hosts are the site
    std::string session_folder;              // empty: a session in memory only
    std::string callback_prefix;             // picker: the web callback address and its "?"

    // Carried to the child as JUCE's user-agent argument (the child sets no user agent).
    std::string encode() const;
    static std::optional<Config> decode(const std::string& text);
};

// The child of the standalone application's web view: `argv` is JUCE's (program, the child
// argument, the pipe from the parent, the pipe to the parent, the encoded configuration).
// Returns the exit code; nothing when the arguments are not a web view child's.
std::optional<int> run_from_arguments(int argc, const char* argv[]);

// The child program, built on its own and carried inside the application and the plug-in.
struct Image {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
};

// For a plug-in, on the thread about to make a web view: the next fork of this thread is the
// web view's child, given these files the process had open before JUCE made its pipes. The
// forked copy of the host starts `image` in its place (a fresh process), or, when it cannot,
// serves as the child itself. `disarm` ends it (after the web view is made).
void arm_forked_child(Config config, std::map<int, std::string> files_before, Image image);
void disarm_forked_child();

}  // namespace orvex::plugin::web_child
