#include "app/tone3000/web_view_child.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/json/json.hpp"

namespace orvex::plugin::web_child {
namespace {

constexpr const char* kConfigPrefix = "orvex-web-view-v1:";
// WebKit's policy error for a load its content rules blocked (not in its public enumeration).
constexpr gint kBlockedByContentRules = 104;

// ---- WebKitGTK and GTK, opened at run time in the child only ------------------------------
//
// A host that shows GTK 2 must never load GTK 3: both libraries are opened here, in the
// child, as JUCE's own child does, and never linked. They stay loaded until the process ends
// (WebKit's threads run to the end).

#define ORVEX_WEB_FUNCTIONS(X)                                                                        \
    X(gdk_set_allowed_backends) X(gtk_init) X(gtk_main) X(gtk_main_quit) X(gtk_plug_new) X(gtk_plug_get_id) \
    X(gtk_scrolled_window_new) X(gtk_container_add) X(gtk_widget_show_all)                              \
    X(webkit_settings_new) X(webkit_settings_set_hardware_acceleration_policy)                          \
    X(webkit_settings_set_javascript_can_open_windows_automatically)                                    \
    X(webkit_website_data_manager_new) X(webkit_website_data_manager_new_ephemeral)                     \
    X(webkit_web_context_new_with_website_data_manager) X(webkit_web_context_get_cookie_manager)        \
    X(webkit_cookie_manager_set_persistent_storage) X(webkit_web_view_new_with_context)                 \
    X(webkit_web_view_set_settings) X(webkit_web_view_get_user_content_manager)                         \
    X(webkit_user_content_manager_add_filter) X(webkit_user_content_filter_unref)                       \
    X(webkit_user_content_filter_store_new) X(webkit_user_content_filter_store_save)                    \
    X(webkit_user_content_filter_store_save_finish) X(webkit_web_view_load_uri) X(webkit_web_view_get_uri) \
    X(webkit_web_view_go_back) X(webkit_web_view_go_forward) X(webkit_web_view_reload)                  \
    X(webkit_web_view_stop_loading) X(webkit_policy_decision_use) X(webkit_policy_decision_ignore)      \
    X(webkit_navigation_policy_decision_get_navigation_action) X(webkit_navigation_action_get_request)  \
    X(webkit_navigation_action_is_redirect) X(webkit_uri_request_get_uri) X(webkit_policy_error_quark)

struct Api {
#define ORVEX_DECLARE(name) decltype(&::name) name = nullptr;
    ORVEX_WEB_FUNCTIONS(ORVEX_DECLARE)
#undef ORVEX_DECLARE

    bool load() {
        void* const gtk = open({"libgtk-3.so.0", "libgtk-3.so"});
        void* const webkit = open({"libwebkit2gtk-4.0.so.37", "libwebkit2gtk-4.0.so"});
        if (gtk == nullptr || webkit == nullptr) return false;
        bool all = true;
#define ORVEX_RESOLVE(name)                                                                       \
    name = reinterpret_cast<decltype(name)>(::dlsym(webkit, #name));                              \
    if (name == nullptr) name = reinterpret_cast<decltype(name)>(::dlsym(gtk, #name));            \
    all = all && name != nullptr;
        ORVEX_WEB_FUNCTIONS(ORVEX_RESOLVE)
#undef ORVEX_RESOLVE
        return all;
    }

private:
    static void* open(std::initializer_list<const char*> names) {
        for (const char* name : names)
            if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) return handle;
        return nullptr;
    }
};

Api api;

// ---- Messages, framed as JUCE frames them: a native size_t count, then that much JSON ------

// Zeroes the whole buffer of a string (its capacity), then empties it.
void wipe(std::string& text) {
    text.resize(text.capacity());
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

// A message may carry a callback address with its authorization code: every copy made here
// is wiped once it is written.
void send(int fd, const std::string& cmd, json::Object params) {
    json::Object message;
    message.emplace("cmd", cmd);
    message.emplace("params", std::move(params));
    json::Value value(std::move(message));
    std::string text = json::stringify(value);
    if (value.isObject()) {
        for (auto& [key, member] : value.asObject()) {
            if (!member.isObject()) continue;
            for (auto& [name, field] : member.asObject()) {
                if (field.isString()) wipe(const_cast<std::string&>(field.asString()));
            }
        }
    }
    const std::size_t length = text.size();
    std::string frame(sizeof length, '\0');
    frame.reserve(sizeof length + length);
    std::memcpy(frame.data(), &length, sizeof length);
    frame += text;
    wipe(text);
    std::size_t done = 0;
    while (done < frame.size()) {
        const ssize_t wrote = ::write(fd, frame.data() + done, frame.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;  // the parent is gone; its end of the pipe tells us soon
        done += static_cast<std::size_t>(wrote);
    }
    wipe(frame);
}

// Regular-expression text that matches `text` literally in a content rule.
std::string literal(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (std::strchr(".*+?^$()[]{}|\\/", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

// Every document load of any frame is blocked, but those of the site and about:blank.
std::string site_rules(const std::vector<std::string>& hosts) {
    json::Array rules;
    const auto rule = [](std::string filter, const char* action) {
        json::Object trigger;
        trigger.emplace("url-filter", std::move(filter));
        trigger.emplace("resource-type", json::Array{json::Value("document")});
        json::Object what;
        what.emplace("type", action);
        json::Object r;
        r.emplace("trigger", std::move(trigger));
        r.emplace("action", std::move(what));
        return json::Value(std::move(r));
    };
    rules.push_back(rule(".*", "block"));
    for (const std::string& host : hosts) rules.push_back(rule("^https:\\/\\/" + literal(host) + "\\/", "ignore-previous-rules"));
    rules.push_back(rule("^about:blank$", "ignore-previous-rules"));
    return json::stringify(json::Value(std::move(rules)));
}

// ---- The child -------------------------------------------------------------------------------

class Child {
public:
    Child(int from_parent, int to_parent, Config config)
        : from_(from_parent), to_(to_parent), config_(std::move(config)) {}

    int run() {
        if (!api.load()) return 1;
        // WebKitGTK crashes embedded into an X11 window from its Wayland back end.
        api.gdk_set_allowed_backends("x11");
        api.gtk_init(nullptr, nullptr);
        if (!make_folder()) return 1;

        WebKitSettings* settings = api.webkit_settings_new();
        api.webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        api.webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        WebKitWebsiteDataManager* data = nullptr;
        if (config_.session_folder.empty()) {
            data = api.webkit_website_data_manager_new_ephemeral();
        } else {
            const std::string base = config_.session_folder + "/data", cache = config_.session_folder + "/cache";
            data = api.webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                       cache.c_str(), nullptr);
        }
        WebKitWebContext* context = api.webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        if (!config_.session_folder.empty()) {
            // Cookies are kept in memory unless a store is named: the partition's pickers share this one.
            const std::string cookies = config_.session_folder + "/cookies.sqlite";
            api.webkit_cookie_manager_set_persistent_storage(api.webkit_web_context_get_cookie_manager(context),
                                                             cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        }
        view_ = reinterpret_cast<WebKitWebView*>(api.webkit_web_view_new_with_context(context));
        api.webkit_web_view_set_settings(view_, settings);
        g_object_unref(settings);

        GtkWidget* plug = api.gtk_plug_new(0);
        GtkWidget* scroller = api.gtk_scrolled_window_new(nullptr, nullptr);
        api.gtk_container_add(reinterpret_cast<GtkContainer*>(scroller), reinterpret_cast<GtkWidget*>(view_));
        api.gtk_container_add(reinterpret_cast<GtkContainer*>(plug), scroller);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&Child::on_decide_policy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&Child::on_load_changed), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(&Child::on_load_failed), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Child::on_web_process_terminated), this);
        api.gtk_widget_show_all(plug);

        // The parent waits for the window to embed before anything else.
        const unsigned long window = api.gtk_plug_get_id(reinterpret_cast<GtkPlug*>(plug));
        for (;;) {
            const ssize_t wrote = ::write(to_, &window, sizeof window);
            if (wrote == static_cast<ssize_t>(sizeof window)) break;
            if (wrote < 0 && errno == EINTR) continue;
            return 1;
        }
        api.webkit_web_view_load_uri(view_, "about:blank");
        if (config_.picker) {
            compile_site_rules();
        } else {
            ready_ = true;
        }

        ::fcntl(from_, F_SETFL, ::fcntl(from_, F_GETFL) | O_NONBLOCK);
        g_unix_fd_add(from_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &Child::on_parent, this);
        g_unix_signal_add(SIGTERM, &Child::on_sigterm, this);
        api.gtk_main();
        clean_up();
        return 0;
    }

private:
    // The private folder of this child (the content rules' store), removed when it ends.
    bool make_folder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvex-web-view.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) return false;
        folder_ = name.data();
        return true;
    }
    void clean_up() {
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    void compile_site_rules() {
        WebKitUserContentFilterStore* store = api.webkit_user_content_filter_store_new((folder_ + "/rules").c_str());
        rules_ = site_rules(config_.site_hosts);
        GBytes* source = g_bytes_new_static(rules_.data(), rules_.size());
        api.webkit_user_content_filter_store_save(store, "tone3000-site", source, nullptr, &Child::on_rules, this);
        g_bytes_unref(source);
        g_object_unref(store);
    }
    static void on_rules(GObject* store, GAsyncResult* result, gpointer self) {
        auto& child = *static_cast<Child*>(self);
        GError* error = nullptr;
        WebKitUserContentFilter* filter = api.webkit_user_content_filter_store_save_finish(
            reinterpret_cast<WebKitUserContentFilterStore*>(store), result, &error);
        if (filter == nullptr) {
            // Without the site rule the picker shows nothing.
            if (error != nullptr) g_error_free(error);
            json::Object params;
            params.emplace("error", "The TONE3000 site rule could not be set up");
            send(child.to_, "pageLoadHadNetworkError", std::move(params));
            child.queued_.clear();
            return;
        }
        api.webkit_user_content_manager_add_filter(api.webkit_web_view_get_user_content_manager(child.view_), filter);
        api.webkit_user_content_filter_unref(filter);
        child.ready_ = true;
        for (const std::string& url : child.queued_) api.webkit_web_view_load_uri(child.view_, url.c_str());
        child.queued_.clear();
    }

    bool on_site(const std::string& url) const {
        if (url == "about:blank") return true;
        for (const std::string& host : config_.site_hosts) {
            const std::string prefix = "https://" + host + "/";
            if (url.compare(0, prefix.size(), prefix) == 0) return true;
        }
        return false;
    }

    // ---- the parent's commands ----
    static gboolean on_parent(gint, GIOCondition, gpointer self) {
        auto& child = *static_cast<Child*>(self);
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(child.from_, chunk, sizeof chunk);
            if (got > 0) {
                child.input_.append(chunk, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            api.gtk_main_quit();  // the parent has gone
            return G_SOURCE_REMOVE;
        }
        while (child.input_.size() >= sizeof(std::size_t)) {
            std::size_t length = 0;
            std::memcpy(&length, child.input_.data(), sizeof length);
            if (length > (std::size_t{1} << 20)) {
                api.gtk_main_quit();  // not the parent's framing
                return G_SOURCE_REMOVE;
            }
            if (child.input_.size() < sizeof length + length) break;
            const std::string text = child.input_.substr(sizeof length, length);
            child.input_.erase(0, sizeof length + length);
            child.command(text);
        }
        return G_SOURCE_CONTINUE;
    }
    void command(const std::string& text) {
        try {
            const json::Value message = json::parse(text, 8);
            const auto& object = message.asObject();
            const auto found = object.find("cmd");
            if (found == object.end() || !found->second.isString()) return;
            const std::string& cmd = found->second.asString();
            const auto params = object.find("params");
            const json::Object* p = params != object.end() && params->second.isObject() ? &params->second.asObject() : nullptr;
            if (cmd == "quit") {
                api.gtk_main_quit();
            } else if (cmd == "goToURL" && p != nullptr && p->count("url") != 0 && p->at("url").isString()) {
                const std::string& url = p->at("url").asString();
                if (ready_) {
                    api.webkit_web_view_load_uri(view_, url.c_str());
                } else {
                    queued_.push_back(url);
                }
            } else if (cmd == "goBack") {
                api.webkit_web_view_go_back(view_);
            } else if (cmd == "goForward") {
                api.webkit_web_view_go_forward(view_);
            } else if (cmd == "refresh") {
                api.webkit_web_view_reload(view_);
            } else if (cmd == "stop") {
                api.webkit_web_view_stop_loading(view_);
            } else if (cmd == "decision" && p != nullptr) {
                decide(*p);
            }
        } catch (const std::exception&) {
            // A message this child does not read is dropped.
        }
    }
    void decide(const json::Object& params) {
        const auto id = params.find("decision_id");
        const auto allow = params.find("allow");
        if (id == params.end() || !id->second.isNumber()) return;
        const auto pending = decisions_.find(static_cast<std::int64_t>(id->second.asNumber()));
        if (pending == decisions_.end()) return;
        WebKitPolicyDecision* decision = pending->second;
        decisions_.erase(pending);
        if (allow != params.end() && allow->second.isBool() && allow->second.asBool()) {
            api.webkit_policy_decision_use(decision);
        } else {
            api.webkit_policy_decision_ignore(decision);
        }
        g_object_unref(decision);
    }

    // ---- the web view's signals ----
    static bool is_redirect(WebKitPolicyDecision* decision) {
        WebKitNavigationAction* action = api.webkit_navigation_policy_decision_get_navigation_action(
            reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
        return action != nullptr && api.webkit_navigation_action_is_redirect(action);
    }
    static std::string address_of(WebKitPolicyDecision* decision) {
        WebKitNavigationAction* action = api.webkit_navigation_policy_decision_get_navigation_action(
            reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
        const gchar* uri = action != nullptr ? api.webkit_uri_request_get_uri(api.webkit_navigation_action_get_request(action)) : nullptr;
        return uri != nullptr ? uri : "";
    }
    // The parent's policy decides, later: the decision waits under a number of its own.
    void ask(const std::string& url, WebKitPolicyDecision* decision) {
        const std::int64_t id = ++last_id_;
        if (decision != nullptr) decisions_.emplace(id, static_cast<WebKitPolicyDecision*>(g_object_ref(decision)));
        json::Object params;
        params.emplace("url", url);
        params.emplace("decision_id", json::Value(static_cast<std::uint64_t>(id)));
        send(to_, "pageAboutToLoad", std::move(params));
    }
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        auto& child = *static_cast<Child*>(self);
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                std::string address = address_of(decision);
                struct Wiped {
                    std::string& text;
                    ~Wiped() { wipe(text); }
                } const wiped{address};
                if (!child.config_.picker) {  // a window asks the parent about every navigation
                    child.ask(address, decision);
                    return TRUE;
                }
                // The web callback address, in whatever frame (only TONE3000, which knows the
                // request's state, sends it), goes to the parent and never loads. The rest of
                // the site rule is WebKit's content rules, which know the frame.
                if (!child.config_.callback_prefix.empty() && address.rfind(child.config_.callback_prefix, 0) == 0) {
                    child.ask(address, decision);
                    return TRUE;
                }
                if (is_redirect(decision)) child.last_redirect_ = address;
                return FALSE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
                json::Object params;
                params.emplace("url", address_of(decision));
                send(child.to_, "newWindowAttemptingToLoad", std::move(params));
                api.webkit_policy_decision_ignore(decision);  // no new window opens
                return TRUE;
            }
            default:
                return FALSE;
        }
    }
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        const gchar* uri = api.webkit_web_view_get_uri(view);
        json::Object params;
        params.emplace("url", std::string(uri != nullptr ? uri : ""));
        send(static_cast<Child*>(self)->to_, "pageFinishedLoading", std::move(params));
    }
    // Only main-frame loads are reported as failed. A page of the main frame off the site
    // was refused by the site rule: the parent hears of it as that frame's navigation (a
    // redirect off the site is reported under the address it was redirected from, so the
    // parent hears the redirect's target).
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
        auto& child = *static_cast<Child*>(self);
        const std::string address = uri != nullptr ? uri : "";
        const bool blocked = error != nullptr && error->domain == api.webkit_policy_error_quark() &&
                             error->code == kBlockedByContentRules;
        if (child.config_.picker && (blocked || !child.on_site(address))) {
            std::string left = !child.on_site(address) ? address : child.last_redirect_;
            if (left.empty() || child.on_site(left)) left = "about:invalid";
            child.ask(left, nullptr);
            return TRUE;
        }
        json::Object params;
        params.emplace("error", std::string(error != nullptr && error->message != nullptr ? error->message : "unknown error"));
        send(child.to_, "pageLoadHadNetworkError", std::move(params));
        return FALSE;
    }
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
        json::Object params;
        params.emplace("error", web_process_ended);
        send(static_cast<Child*>(self)->to_, "pageLoadHadNetworkError", std::move(params));
    }
    static gboolean on_sigterm(gpointer self) {
        static_cast<Child*>(self)->clean_up();
        ::_exit(0);
    }

    int from_, to_;
    Config config_;
    WebKitWebView* view_ = nullptr;
    std::string folder_;
    std::string rules_;
    std::string input_;
    bool ready_ = false;
    std::vector<std::string> queued_;
    std::int64_t last_id_ = 0;
    std::string last_redirect_;
    std::map<std::int64_t, WebKitPolicyDecision*> decisions_;
};

// ---- The forked child of a plug-in ----------------------------------------------------------

struct Armed {
    Config config;
    std::map<int, std::string> files_before;
    Image image;
};
thread_local Armed* armed = nullptr;

std::map<int, std::string> open_pipes() {
    std::map<int, std::string> pipes;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return pipes;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 5 && std::strncmp(target, "pipe:", 5) == 0) pipes.emplace(fd, std::string(target, static_cast<std::size_t>(n)));
    }
    ::closedir(dir);
    return pipes;
}

// Closes every descriptor but the standard ones and `keep`.
void close_all_but(std::initializer_list<int> keep) {
    std::vector<int> open;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != own && std::find(keep.begin(), keep.end(), fd) == keep.end()) open.push_back(fd);
        }
        ::closedir(dir);
    }
    for (const int fd : open) ::close(fd);
}

// Runs the embedded child program in place of this process; returns only when it cannot.
void exec_image(const Image& image, int from_parent, int to_parent, const Config& config) {
    if (image.bytes == nullptr || image.size == 0) return;
    const int fd = ::memfd_create("orvex-web-view-child", MFD_CLOEXEC);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < image.size) {
        const ssize_t wrote = ::write(fd, image.bytes + done, image.size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            ::close(fd);
            return;
        }
        done += static_cast<std::size_t>(wrote);
    }
    const std::string from = std::to_string(from_parent), to = std::to_string(to_parent), encoded = config.encode();
    const char* argv[] = {"orvex-web-view-child", child_argument, from.c_str(), to.c_str(), encoded.c_str(), nullptr};
    ::fexecve(fd, const_cast<char* const*>(argv), environ);
    ::close(fd);
}

// Runs in the forked copy of a plug-in's host, inside fork(), before JUCE's child code: the
// two pipes JUCE made for this child are the only new ones since the web view was armed,
// the one made first carrying the child's messages. Anything else leaves JUCE's child as it is.
void on_fork_child() {
    Armed* const taken = armed;
    armed = nullptr;
    if (taken == nullptr) return;
    std::map<std::string, std::vector<int>> ends;  // pipe inode text -> its new descriptors
    for (const auto& [fd, what] : open_pipes()) {
        const auto before = taken->files_before.find(fd);
        if (before != taken->files_before.end() && before->second == what) continue;
        ends[what].push_back(fd);
    }
    if (ends.size() != 2) return;
    const auto inode = [](const std::string& what) { return std::strtoull(what.c_str() + 6, nullptr, 10); };
    auto first = ends.begin(), second = std::next(first);
    if (inode(first->first) > inode(second->first)) std::swap(first, second);
    const auto end_of = [](const std::vector<int>& fds, int mode) {
        for (const int fd : fds)
            if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == mode) return fd;
        return -1;
    };
    const int to_parent = end_of(first->second, O_WRONLY), from_parent = end_of(second->second, O_RDONLY);
    if (first->second.size() != 2 || second->second.size() != 2 || to_parent < 0 || from_parent < 0) return;
    Config config = std::move(taken->config);
    close_all_but({to_parent, from_parent});
    // A fresh program: the copy of a host shares the host's state of GLib, whose D-Bus
    // connections have lost their threads (GTK and WebKit would wait on them for their
    // time-outs). Only when it cannot start does the copy serve as the child itself.
    exec_image(taken->image, from_parent, to_parent, config);
    ::_exit(Child(from_parent, to_parent, std::move(config)).run());
}

}  // namespace

std::string Config::encode() const {
    json::Array hosts;
    for (const std::string& h : site_hosts) hosts.emplace_back(h);
    json::Object o;
    o.emplace("picker", picker);
    o.emplace("hosts", std::move(hosts));
    o.emplace("session", session_folder);
    o.emplace("callback", callback_prefix);
    return kConfigPrefix + json::stringify(json::Value(std::move(o)));
}

std::optional<Config> Config::decode(const std::string& text) {
    if (text.rfind(kConfigPrefix, 0) != 0) return std::nullopt;
    try {
        const json::Value value = json::parse(std::string_view(text).substr(std::strlen(kConfigPrefix)), 4);
        const auto& o = value.asObject();
        Config config;
        config.picker = o.at("picker").asBool();
        for (const auto& h : o.at("hosts").asArray()) config.site_hosts.push_back(h.asString());
        config.session_folder = o.at("session").asString();
        config.callback_prefix = o.at("callback").asString();
        return config;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<int> run_from_arguments(int argc, const char* argv[]) {
    if (argc < 2 || std::strcmp(argv[1], child_argument) != 0) return std::nullopt;
    if (argc < 5) return 1;
    const auto config = Config::decode(argv[4]);
    if (!config) return 1;
    const int from_parent = std::atoi(argv[2]), to_parent = std::atoi(argv[3]);
    close_all_but({from_parent, to_parent});
    return Child(from_parent, to_parent, *config).run();
}

void arm_forked_child(Config config, std::map<int, std::string> files_before, Image image) {
    static const bool registered = ::pthread_atfork(nullptr, nullptr, &on_fork_child) == 0;
    (void)registered;
    delete armed;
    armed = new Armed{std::move(config), std::move(files_before), image};
}

void disarm_forked_child() {
    delete armed;
    armed = nullptr;
}

}  // namespace orvex::plugin::web_child
