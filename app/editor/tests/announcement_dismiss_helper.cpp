// A second process on one announcement folder, for the store's and the page's tests: what
// another window of the user (the standalone application, a plug-in copy in a DAW) does.
//
//   orvex_announcement_dismiss_helper dismiss FOLDER ID [COUNT]
//       prints "ready", waits for one line, then dismisses ID, or ID-0 .. ID-(COUNT-1)
//       when COUNT is given (trying again while the store says the dismissal is busy);
//       prints "done" or "failed <reason>".
//   orvex_announcement_dismiss_helper hold FOLDER
//       takes the folder's dismissal lock, prints "holding" and keeps it until its
//       standard input ends.

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "app/backend/files.hpp"
#include "app/backend/platform/named_lock.hpp"
#include "app/editor/announcement_store.hpp"
#include "catalog/sha256.hpp"

namespace {

void say(std::string const& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvex::plugin;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s dismiss FOLDER ID [COUNT] | hold FOLDER\n", argv[0]);
        return 2;
    }
    std::string const mode = argv[1];
    juce::File const folder = backend::files::file(argv[2]);
    if (mode == "hold") {
        std::string const path = folder.getFullPathName().toStdString();
        backend::platform::NamedLock lock(
            "orvex-announcement-dismissal-" +
            orvex::appliance::detail::hex_lower(orvex::appliance::detail::sha256_bytes(std::string_view(path))));
        if (!lock.enter(5000)) {
            say("failed " + lock.problem());
            return 1;
        }
        say("holding");
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    if (mode != "dismiss" || argc < 4 || argc > 5) return 2;
    std::string const prefix = argv[3];
    bool const numbered = argc == 5;
    int const count = numbered ? std::stoi(argv[4]) : 1;
    announcements::Store const store(folder);
    say("ready");
    std::string go;
    std::getline(std::cin, go);
    for (int i = 0; i < count; ++i) {
        std::string const id = numbered ? prefix + "-" + std::to_string(i) : prefix;
        for (int attempt = 0;; ++attempt) {
            try {
                store.dismiss(id);
                break;
            } catch (std::runtime_error const& e) {
                if (std::string(e.what()) != "Announcement dismissal is busy" || attempt == 100) {
                    say(std::string("failed ") + e.what());
                    return 1;
                }
            }
        }
    }
    say("done");
    return 0;
}
