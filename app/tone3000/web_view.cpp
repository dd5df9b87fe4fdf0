#include "app/tone3000/web_view.hpp"

#include "app/backend/secret.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

// The web view's child program (orvex-web-view-child), assembled into this library.
extern "C" const unsigned char orvex_web_view_child_begin[];
extern "C" const unsigned char orvex_web_view_child_end[];

namespace orvex::plugin {
namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child that has not exited this long after "quit" gets SIGTERM, then SIGKILL; a view
// not settled this long after it closed is left undeleted. Shorter at shutdown.
struct Limits {
    Clock::duration terminate, kill, give_up;
};
constexpr Limits while_running{5s, 10s, 20s};
constexpr Limits at_shutdown{1s, 2s, 5s};

// The open files of a process ("/proc/self" or "/proc/<pid>"): descriptor to what it is.
std::map<int, std::string> open_files(const std::string& process) {
    std::map<int, std::string> files;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(process + "/fd", failed)) {
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(entry.path(), unreadable);
        if (!unreadable) files.emplace(std::atoi(entry.path().filename().c_str()), target.string());
    }
    return files;
}

// The process ids of this process's children.
std::set<long> child_processes() {
    std::set<long> found;
    const std::string self = std::to_string(::getpid());
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self) found.insert(std::atol(entry.path().filename().c_str()));
    }
    return found;
}

bool set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// One message as JUCE frames it on both pipes:
//   [native size_t: n][n bytes of JSON {"cmd": ..., "params": ...}]
// written whole in one write(), which a pipe keeps in one piece up to PIPE_BUF bytes: it
// lands between two messages of the other writer, never inside one.
bool write_message(int fd, const std::string& json) {
    const std::size_t length = json.size();
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    frame += json;
    if (frame.size() > PIPE_BUF) return false;
    for (;;) {
        const ssize_t written = ::write(fd, frame.data(), frame.size());
        if (written == static_cast<ssize_t>(frame.size())) return true;
        if (written < 0 && errno == EINTR) continue;
        return false;  // EAGAIN: the pipe is full for now
    }
}

// Exited (or gone), without reaping it: JUCE's deletion reaps it.
bool exited(long pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

// Whether a message the reader thread hands to the message thread still runs there: once
// the application's stop message is out, JUCE drops every new one, and a reader that picks
// up a message then waits for it forever.
bool messages_run() {
    const auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    return messages != nullptr && !messages->hasStopMessageBeenSent();
}

// JUCE opens WebKitGTK and GTK by these names and closes them when it shuts down, while
// threads of theirs (WebKit's allocator has one) may still run: their code would be unmapped
// under them. Marked never to unload, they stay until the process ends.
void keep_web_kit_loaded() {
    for (const char* library : {"libwebkit2gtk-4.0.so", "libgtk-3.so"}) {
        if (void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) ::dlclose(handle);
    }
}

std::string fence_address() {
    std::random_device random;
    std::ostringstream address;
    address << "orvex-web-view-fence:" << std::hex << random() << random();
    return address.str();
}
}  // namespace

namespace web_view_detail {
void detach_embedding_host(unsigned long host);  // web_view_x11.cpp

struct Pipes {
    std::set<long> children_before = child_processes();
    std::map<int, std::string> files_before = open_files("/proc/self");

    long child = 0;
    int from_child = -1;  // JUCE's: its reader thread reads the child's messages here
    int to_child = -1;    // JUCE's: the commands to the child
    int own_writer = -1;  // ours, onto the child's pipe: it never ends, and carries the fence
    int own_reader = -1;  // ours, on the pipe to the child: writing to a gone child raises no SIGPIPE
    std::vector<int> stop_pipe;  // JUCE's, to stop its reader (JUCE never closes its four)

    std::string fence = fence_address();
    Clock::time_point retired_at;
    bool fence_sent = false;
    bool fenced = false;
    bool terminated = false;
    bool killed = false;

    bool found() const noexcept { return own_writer >= 0 && own_reader >= 0; }

    // After JUCE made the view: its child, and of the pipes JUCE opened meanwhile the read
    // end and the write end the child shares. (JUCE's third pipe, to stop its reader, is not
    // the child's.) Nothing is taken unless that is unambiguous.
    void find() {
        std::map<std::string, int> reads, writes;
        for (const auto& [fd, what] : open_files("/proc/self")) {
            const auto before = files_before.find(fd);
            if (what.rfind("pipe:", 0) != 0 || (before != files_before.end() && before->second == what)) continue;
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0) continue;
            ((flags & O_ACCMODE) == O_RDONLY ? reads : writes)[what] = fd;
        }
        int matches = 0;
        long pid_found = 0;
        int from_found = -1, to_found = -1;
        for (const long pid : child_processes()) {
            if (children_before.count(pid) != 0) continue;
            std::set<int> from, to;
            for (const auto& [fd, what] : open_files("/proc/" + std::to_string(pid))) {
                if (const auto r = reads.find(what); r != reads.end()) from.insert(r->second);
                if (const auto w = writes.find(what); w != writes.end()) to.insert(w->second);
            }
            if (from.size() == 1 && to.size() == 1) {
                ++matches;
                pid_found = pid;
                from_found = *from.begin();
                to_found = *to.begin();
            }
        }
        if (matches != 1) return;
        child = pid_found;
        from_child = from_found;
        to_child = to_found;
        std::vector<std::vector<int>> both_ends;
        for (const auto& [what, fd] : reads) {
            if (const auto w = writes.find(what); w != writes.end()) both_ends.push_back({fd, w->second});
        }
        if (both_ends.size() == 1) stop_pipe = both_ends.front();
        own_writer = ::open(("/proc/self/fd/" + std::to_string(from_child)).c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        own_reader = ::open(("/proc/self/fd/" + std::to_string(to_child)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        // The reader thread now sleeps in read() between messages; this first one puts it
        // there at once (JUCE ignores a command it does not know).
        if (!found() || !messages_run() || !set_blocking(from_child, true) ||
            !write_message(own_writer, R"({"cmd":"orvex-park"})")) {
            if (from_child >= 0) set_blocking(from_child, false);
            close_own();
        }
    }

    void close_own() {
        for (int* fd : {&own_writer, &own_reader}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    // Runs after JUCE deleted the view. Once fenced, its reader thread has ended and JUCE
    // touches none of its descriptors again.
    ~Pipes() {
        close_own();
        if (!fenced) return;
        for (const int fd : {from_child, to_child}) ::close(fd);
        for (const int fd : stop_pipe) ::close(fd);
    }
};

PipesHolder::PipesHolder(const web_child::Config& config) : pipes(std::make_unique<Pipes>()) {
    static const bool kept = (keep_web_kit_loaded(), true);
    (void)kept;
    // The standalone application's child is this program, started anew; a plug-in's is a
    // fork of the host, taken over before JUCE's own child code runs.
    if (!juce::JUCEApplicationBase::isStandaloneApp()) {
        web_child::arm_forked_child(config, pipes->files_before,
                                    {orvex_web_view_child_begin,
                                     static_cast<std::size_t>(orvex_web_view_child_end - orvex_web_view_child_begin)});
    }
}
PipesHolder::~PipesHolder() = default;
}  // namespace web_view_detail

namespace {
class Graveyard : public juce::Timer, public juce::DeletedAtShutdown {
public:
    // Null once shutdown has settled the graveyard (or without a message manager).
    static Graveyard* get() {
        if (instance == nullptr && !closed && juce::MessageManager::getInstanceWithoutCreating() != nullptr) {
            instance = new Graveyard();
        }
        return instance;
    }
    static Graveyard* existing() { return instance; }

    // At shutdown the message loop no longer runs: it is run here until every closed view
    // has settled (bounded); what cannot be deleted safely any more is left undeleted, its
    // child ended.
    ~Graveyard() override {
        stopTimer();
        shutting_down = true;
        if (auto close = std::move(before_shutdown)) close();
        const auto end = Clock::now() + at_shutdown.give_up;
        while (!graves.empty()) {
            sweep();
            if (graves.empty() || Clock::now() >= end) break;
            if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(5);
        }
        for (auto& view : graves) leave(std::move(view), true);
        graves.clear();
        instance = nullptr;
        closed = true;
    }

    void bury(std::unique_ptr<ToneWebView> view) {
        view->retire();
        graves.push_back(std::move(view));
        if (!shutting_down) startTimer(50);
    }
    std::size_t size() const noexcept { return graves.size(); }
    std::function<void()> before_shutdown;

    // After the graveyard: the view settles here and now, bounded, without a message loop.
    static void settle_now(std::unique_ptr<ToneWebView> view) {
        view->retire();
        const auto end = Clock::now() + at_shutdown.give_up;
        for (;;) {
            const auto progress = view->settle(true);
            if (progress == ToneWebView::Progress::deletable) return;
            if (progress != ToneWebView::Progress::waiting || Clock::now() >= end) {
                return leave(std::move(view), progress != ToneWebView::Progress::kept);
            }
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    // A view that cannot be deleted safely is kept, hidden, for the rest of the run: deleting
    // it could freeze the message thread. Its child does not outlive it.
    static void leave(std::unique_ptr<ToneWebView> view, bool unexpected) {
        const long child = view->child();
        if (child > 0 && !exited(child)) ::kill(static_cast<pid_t>(child), SIGKILL);
        if (unexpected) {
            std::fprintf(stderr, "orvex: a closed web view (process %ld) did not settle; it stays undeleted\n", child);
        }
        (void)view.release();
    }

    void timerCallback() override {
        sweep();
        if (graves.empty()) stopTimer();
    }
    void sweep() {
        std::vector<std::unique_ptr<ToneWebView>> waiting, done;
        for (auto& view : graves) {
            switch (view->settle(shutting_down)) {
                case ToneWebView::Progress::waiting: waiting.push_back(std::move(view)); break;
                case ToneWebView::Progress::deletable: done.push_back(std::move(view)); break;
                case ToneWebView::Progress::kept: leave(std::move(view), false); break;
                case ToneWebView::Progress::stuck: leave(std::move(view), true); break;
            }
        }
        graves = std::move(waiting);
        done.clear();
    }

    static inline Graveyard* instance = nullptr;
    static inline bool closed = false;
    bool shutting_down = false;
    std::vector<std::unique_ptr<ToneWebView>> graves;
};
}  // namespace

ToneWebView::ToneWebView(const web_child::Config& config)
    : PipesHolder(config), juce::WebBrowserComponent(juce::WebBrowserComponent::Options{}.withUserAgent(config.encode())) {
    web_child::disarm_forked_child();
    if (started()) pipes->find();
}

ToneWebView::~ToneWebView() = default;

long ToneWebView::child() const noexcept { return pipes->child; }

void ToneWebView::retire() {
    if (retired_) return;
    retired_ = true;
    setVisible(false);
    if (auto* parent = getParentComponent()) parent->removeChildComponent(this);
    auto& p = *pipes;
    p.retired_at = Clock::now();
    if (!started() || !p.found()) return;
    // The embedded window goes first, while the child still owns it: once the child has
    // gone, the display hands its window ids to the next client, and JUCE, on deleting this
    // view, would unmap and reparent whatever window then has the old id (the next web
    // view's, which GTK then destroys).
    if (auto* embedded = dynamic_cast<juce::XEmbedComponent*>(getChildComponent(0))) {
        embedded->removeClient();
        web_view_detail::detach_embedding_host(embedded->getHostWindowID());
    }
    // From now on a write to the child never blocks the message thread; if the child takes
    // no "quit", the signals follow.
    set_blocking(p.to_child, false);
    write_message(p.to_child, R"({"cmd":"quit"})");
}

ToneWebView::Progress ToneWebView::settle(bool shutting_down) {
    auto& p = *pipes;
    if (!started()) return Progress::deletable;
    if (p.fenced) return Progress::deletable;
    if (!p.found()) return shutting_down ? Progress::kept : Progress::stuck;
    const Limits& limits = shutting_down ? at_shutdown : while_running;
    const auto waited = Clock::now() - p.retired_at;
    const Progress late = shutting_down ? Progress::kept : Progress::stuck;
    if (!exited(p.child)) {
        if (!p.terminated && waited >= limits.terminate) p.terminated = ::kill(static_cast<pid_t>(p.child), SIGTERM) == 0;
        if (!p.killed && waited >= limits.kill) p.killed = ::kill(static_cast<pid_t>(p.child), SIGKILL) == 0;
        return waited >= limits.give_up ? late : Progress::waiting;
    }
    // The child has exited: whatever it sent is in the pipe, and the fence goes behind it,
    // unless the fence could no longer run (the reader would wait for it forever).
    if (!p.fence_sent) {
        if (!messages_run()) return Progress::kept;
        p.fence_sent = write_message(p.own_writer, R"({"cmd":"pageFinishedLoading","params":{"url":")" + p.fence + "\"}}");
    }
    return waited >= limits.give_up ? late : Progress::waiting;
}

bool ToneWebView::pageAboutToLoad(const juce::String& url) {
    std::string address = url.toStdString();
    const bool load = !retired_ && about_to_load(address);
    overwrite_last_message(address.size());
    backend::clear_secret(address);
    return load;
}

// A navigation's address may be a callback carrying an authorization code. JUCE's reader
// keeps the last message it read in a buffer of its own until the next one overwrites it;
// a message of ours behind it, at least as long (JUCE ignores its command), overwrites all
// of it. Never after the fence: nothing may follow that.
void ToneWebView::overwrite_last_message(std::size_t address_bytes) {
    auto& p = *pipes;
    if (retired_ || !p.found()) return;
    constexpr std::size_t frame_limit = PIPE_BUF - sizeof(std::size_t);
    static constexpr char head[] = R"({"cmd":"orvex-wipe","params":{"pad":")";
    static constexpr char tail[] = R"("}})";
    const std::size_t framing = sizeof head - 1 + sizeof tail - 1;
    // The child's message: the address (escaped, at most twice as long) and its framing.
    const std::size_t wanted = std::min(frame_limit, 2 * address_bytes + 256);
    std::string message = head;
    message.append(wanted > framing ? wanted - framing : 0, '0');
    message += tail;
    write_message(p.own_writer, message);
}

void ToneWebView::pageFinishedLoading(const juce::String& url) {
    auto& p = *pipes;
    if (!retired_ || !p.fence_sent || url.toStdString() != p.fence) return;
    // The reader waits for this call to return and then finds the pipe empty: without
    // blocking it goes back to JUCE's loop, which ends when the view is deleted.
    set_blocking(p.from_child, false);
    p.fenced = true;
}

bool ToneWebView::pageLoadHadNetworkError(const juce::String& error) {
    if (retired_) return false;
    if (error == web_child::web_process_ended) {
        web_process_ended();
        return false;
    }
    return network_error(error);
}

void ToneWebView::newWindowAttemptingToLoad(const juce::String& url) {
    std::string address = url.toStdString();
    if (!retired_) new_window(address);
    overwrite_last_message(address.size());
    backend::clear_secret(address);
}

void RetireWebView::operator()(ToneWebView* view) const {
    if (view == nullptr) return;
    std::unique_ptr<ToneWebView> owned(view);
    if (auto* graveyard = Graveyard::get()) {
        graveyard->bury(std::move(owned));
    } else {
        Graveyard::settle_now(std::move(owned));
    }
}

std::size_t web_views_closing() {
    auto* graveyard = Graveyard::existing();
    return graveyard != nullptr ? graveyard->size() : 0;
}

void on_web_view_shutdown(std::function<void()> close) {
    if (auto* graveyard = Graveyard::get()) graveyard->before_shutdown = std::move(close);
}

}  // namespace orvex::plugin
