/*
 * Finds the installed standalone application, verifies it and starts it, then reports one result
 * to the callback. open_verified_companion() takes a process-wide slot and runs verify() on a
 * background thread, which hands the candidate locations in turn to try_candidate(). That function
 * records the state of the paths it inspects, checks metadata and program digest, and passes the
 * records to launch(). launch() compares them again on the message thread just before it spawns
 * the program. Results go through finish(), which frees the slot, so a path that ends without it
 * would leave later requests busy.
 */
#include "app/companion/companion_launcher.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/companion/link_transport.hpp"
#include "app/companion/platform/installed_application.hpp"

namespace orvex::plugin::companion_detail {

namespace fs = std::filesystem;

namespace {

// Shared by the verifying thread and the message-thread callbacks, and kept alive by their shared
// pointers. owns_slot is set before the thread starts and marks the one request that may free
// open_in_progress.
struct CompletionState {
    std::function<void(CompanionOpenResult)> callback;
    std::atomic<bool> finished{false};
    bool owns_slot = false;
};

// True from the moment a request is admitted until its result is delivered on the message thread,
// so the launch step is covered as well as the verification.
std::atomic<bool> open_in_progress{false};

// The thread that verifies the one request in flight. Joined before the next one starts
// and when this code is unloaded (the plug-in's module) or the process ends, so that it
// never runs on in unloaded code.
class Verifier {
public:
    ~Verifier() { join(); }
    template <typename Work>
    void start(Work work) {
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) thread_.join();  // it has delivered its result already
        thread_ = std::thread(std::move(work));
    }

private:
    void join() {
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) thread_.join();
    }
    std::mutex mutex_;
    std::thread thread_;
};

Verifier& verifier() {
    static Verifier one;
    return one;
}

std::mutex test_mutex;
std::optional<LauncherTestSettings>& test_settings() {
    static std::optional<LauncherTestSettings> settings;
    return settings;
}
// Returns a copy made under the lock, so the verifying thread can go on using it while a test
// replaces the settings.
std::optional<LauncherTestSettings> current_test_settings() {
    std::lock_guard lock(test_mutex);
    return test_settings();
}

// The first result wins and later calls do nothing. The callback runs from the message queue, not
// inside the caller, even for an immediate busy result.
void finish(const std::shared_ptr<CompletionState>& state, CompanionOpenResult result) {
    if (state->finished.exchange(true)) return;
    juce::MessageManager::callAsync([state, result] {
        // The slot is freed before the callback runs, so the callback can itself open the
        // application again without getting busy.
        if (state->owns_slot) open_in_progress.store(false, std::memory_order_release);
        if (!state->callback) return;
        try {
            state->callback(result);
        } catch (abi::__forced_unwind&) {
            throw;  // a thread's cancellation unwinds on
        } catch (...) {
        }
    });
}

// Compares what a replacement or an edit would alter. Access time is left out, since reading the
// program to hash it may change that. For a folder, adding or removing an entry changes the
// modification time and so counts as a difference.
bool same_identity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

fs::path user_candidate(const UserContext& context) {
    const auto settings = current_test_settings();
    if (settings && !settings->user_prefix.empty()) return settings->user_prefix;
    return context.home / user_prefix_below_home;
}

fs::path system_candidate() {
    const auto settings = current_test_settings();
    if (settings && !settings->system_prefix.empty()) return settings->system_prefix;
    return system_prefix;
}

// Gives the digest that the installed program must have. A requirement that does not start with
// the prefix gives an empty string, which fails the 64-digit test in try_candidate(), so nothing
// is launched.
std::string pinned_program_digest() {
    const auto settings = current_test_settings();
    if (settings && !settings->program_sha256.empty()) return settings->program_sha256;
    constexpr std::string_view prefix = "sha256 ";
    const std::string& requirement = signature_requirement();
    if (requirement.rfind(prefix, 0) != 0) return {};
    return requirement.substr(prefix.size());
}

bool is_lower_hex_64(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Queues the final comparison and the spawn on the message thread. The service argument takes
// precedence over a URL, and with neither the program starts without arguments. Whatever happens,
// the queued step reports through finish(), because verify() has stopped looking at candidates by
// then.
void launch(const fs::path& prefix, std::vector<PathProof> proofs, UserContext context, std::string url,
            bool effects_service, std::shared_ptr<CompletionState> state) {
    juce::MessageManager::callAsync([prefix, proofs = std::move(proofs), context = std::move(context),
                                     url = std::move(url), effects_service, state] {
        try {
            // Time passes between the verification and this queued call, so the recorded paths are
            // compared once more right before the spawn.
            if (!unchanged(proofs, context)) return finish(state, CompanionOpenResult::not_verified);
            std::vector<std::string> arguments;
            if (effects_service)
                arguments.emplace_back(effect_service_argument);
            else if (!url.empty())
                arguments.push_back(url);
            const bool started = platform::spawn_program(prefix / installed_program, arguments,
                                                         platform::desktop_environment(context.home));
            finish(state, started ? CompanionOpenResult::opened : CompanionOpenResult::not_verified);
        } catch (abi::__forced_unwind&) {
            throw;  // a thread's cancellation unwinds on
        } catch (...) {
            finish(state, CompanionOpenResult::not_verified);
        }
    });
}

// One candidate: every test, then the launch. Throws a reason; false without one.
bool try_candidate(const fs::path& candidate, const UserContext& context, std::string url, bool update_check,
                   bool effects_service, const std::shared_ptr<CompletionState>& state) {
    // Checks the location against the approved list again, so this function does not depend on its
    // caller for that. The order of the list does not matter here.
    const auto approved = installed_candidates(context, false);
    if (std::find(approved.begin(), approved.end(), candidate) == approved.end())
        throw std::runtime_error("Unapproved application location");

    std::vector<PathProof> proofs;
    // Inspects each folder from the root down, because whoever can write to a parent folder can
    // swap what lies below it. For a prefix /opt/app the loop records /, /opt and /opt/app.
    fs::path prefix = "/";
    proofs.push_back(inspect(prefix, context, true, false));
    for (const auto& part : candidate.relative_path()) {
        prefix /= part;
        proofs.push_back(inspect(prefix, context, true, false));
    }
    for (const char* folder : {"bin", "lib", "lib/veltrix-native"})
        proofs.push_back(inspect(candidate / folder, context, true, false));
    proofs.push_back(inspect(candidate / installed_metadata, context, false, false));
    proofs.push_back(inspect(candidate / installed_program, context, false, true));

    // The metadata file is second to last because the program is recorded right after it; another
    // proof appended later would shift this index.
    const PathProof& metadata_proof = proofs[proofs.size() - 2];
    const std::string bytes = platform::read_metadata(metadata_proof.path, metadata_proof.info);
    const ApprovedMetadata metadata = approve_metadata(bytes, update_check);

    const std::string pinned = pinned_program_digest();
    // The whole file is hashed and compared with the pinned value. An empty or malformed pin is
    // refused even if both strings were equal.
    const std::string digest = platform::file_sha256(candidate / installed_program);
    if (!is_lower_hex_64(pinned) || digest != pinned)
        throw std::runtime_error("Unverified installed application identity or seal");

    // The checks above read the files by path, so this confirms that the paths still lead to what
    // was inspected.
    if (!unchanged(proofs, context)) return false;

    // An application without the builder handoff is still opened, just without the URL. Without
    // model import the candidate is passed over instead, and verify() goes on to the next one.
    if (url == companion_commerce_url(CompanionCommerce::builder_effect) ||
        url == companion_commerce_url(CompanionCommerce::builder_preset)) {
        if (!metadata.builder_handoff) url.clear();
    } else if (url == companion_commerce_url(CompanionCommerce::import_model)) {
        if (!metadata.model_import) return false;
    }
    if (const auto settings = current_test_settings(); settings && settings->after_verification)
        settings->after_verification();
    launch(candidate, std::move(proofs), context, std::move(url), effects_service, state);
    // True means that the launch was queued, not that the program started. A launch that fails
    // later does not fall back to the other candidate.
    return true;
}

// Runs on the verifying thread. The user context comes from the password database and the process
// ids, not from the HOME variable. The first candidate that passes ends the search; a refused one
// is logged and the next is tried.
void verify(std::string url, bool effects_service, const std::shared_ptr<CompletionState>& state) {
    UserContext context;
    try {
        const auto home = platform::password_home(::getuid());
        if (!home) throw std::runtime_error("Unavailable user context");
        context = UserContext{::getuid(), ::geteuid(), *home};
        if (!valid_user_context(context)) throw std::runtime_error("Unsupported user context");
    } catch (abi::__forced_unwind&) {
        throw;  // a thread's cancellation unwinds on
    } catch (...) {
        return finish(state, CompanionOpenResult::not_verified);
    }
    try {
        const bool update_check = url == companion_update_url;
        const auto candidates = installed_candidates(context, update_check);
        if (candidates.empty()) return finish(state, CompanionOpenResult::not_installed);
        bool present = false;
        for (const auto& candidate : candidates) {
            struct stat status {};
            if (::lstat(candidate.c_str(), &status) != 0) {
                // Only a path that does not exist counts as not installed. Another error, such as
                // denied access, means something may be there, so the final result becomes
                // not_verified.
                if (errno != ENOENT) present = true;
                continue;
            }
            try {
                if (try_candidate(candidate, context, url, update_check, effects_service, state)) return;
                present = true;
            } catch (const std::exception& reason) {
                present = true;
                std::fprintf(stderr, "companion launcher: %s: %s\n", candidate.c_str(), reason.what());
            }
        }
        finish(state, present ? CompanionOpenResult::not_verified : CompanionOpenResult::not_installed);
    } catch (abi::__forced_unwind&) {
        throw;  // a thread's cancellation unwinds on
    } catch (...) {
        finish(state, CompanionOpenResult::not_verified);
    }
}

}  // namespace

// Requires an ordinary account: a uid of at least 500 that equals the effective uid, which leaves
// out root and set-uid processes. The home must be absolute, normalized and not the root folder. A
// zero byte is refused because it would cut the path short in C calls.
bool valid_user_context(const UserContext& context) {
    const std::string text = context.home.native();
    return context.uid >= 500 && context.uid == context.euid && context.home.has_root_directory() &&
           context.home != context.home.root_path() && context.home == context.home.lexically_normal() &&
           text.find('\0') == std::string::npos;
}

// The order decides which copy wins when both are installed: the user's own normally, the
// system-wide one for an update check. An invalid context gives an empty list.
std::vector<fs::path> installed_candidates(const UserContext& context, bool update_check) {
    if (!valid_user_context(context)) return {};
    const fs::path user = user_candidate(context);
    const fs::path system = system_candidate();
    if (update_check) return {system, user};
    return {user, system};
}

// Records the lstat() state of one path for later comparison, or throws if the path breaks a rule.
// The caller says whether a folder or a regular file is expected.
PathProof inspect(const fs::path& path, const UserContext& context, bool directory, bool executable) {
    PathProof proof;
    proof.path = path;
    if (::lstat(path.c_str(), &proof.info) != 0) throw std::runtime_error("Unavailable installed application path");
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    // Equality with the resolved path rules out a symbolic link in any component, not just the
    // last, which lstat() alone would not show.
    const bool canonical = path.has_root_directory() && path == path.lexically_normal() && !error && resolved == path;
    const struct stat& info = proof.info;
    // The folder that holds the system-wide prefix may be shared by root's group, as a
    // system folder of applications is.
    const bool shared_system_folder = directory && info.st_uid == 0 && path == system_candidate().parent_path();
    // The owner must be the user or root, and others may not write. Group write is refused too,
    // except for the shared folder above: mode 0755 passes, while 0775 passes just for that
    // root-owned folder.
    const bool trusted = canonical && !S_ISLNK(info.st_mode) && platform::local_volume(path) &&
                         (info.st_uid == context.uid || info.st_uid == 0) && (info.st_mode & S_IWOTH) == 0 &&
                         ((info.st_mode & S_IWGRP) == 0 || shared_system_folder) &&
                         (directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) &&
                         (!executable || (info.st_mode & S_IXUSR) != 0);
    if (!trusted) throw std::runtime_error("Untrusted installed application path");
    return proof;
}

// A change of the process's user ids also fails, since the ownership rules were judged for the
// recorded user.
bool unchanged(const std::vector<PathProof>& proofs, const UserContext& context) {
    if (::getuid() != context.uid || ::geteuid() != context.euid) return false;
    for (const auto& proof : proofs) {
        struct stat now {};
        if (::lstat(proof.path.c_str(), &now) != 0 || !same_identity(now, proof.info)) return false;
    }
    return true;
}

ApprovedMetadata approve_metadata(const std::string& bytes, bool update_check) {
    const auto refuse = [] { return std::runtime_error("Unapproved installed application metadata"); };
    const auto values = platform::parse_plist_dictionary(bytes);
    if (!values) throw refuse();
    // A missing key gives nullopt and is left to the caller to judge, while a value of the wrong
    // kind or over the limit refuses the whole file.
    const auto string_of = [&](const char* key, std::size_t limit) -> std::optional<std::string> {
        const auto found = values->find(key);
        if (found == values->end()) return std::nullopt;
        if (found->second.kind != platform::PlistValue::Kind::string || found->second.text.size() > limit)
            throw refuse();
        return found->second.text;
    };
    // A missing key or a value that is not a boolean reads as false, so a feature has to be
    // switched on explicitly.
    const auto flag_of = [&](const char* key) {
        const auto found = values->find(key);
        return found != values->end() && found->second.kind == platform::PlistValue::Kind::boolean &&
               found->second.flag;
    };
    const auto identifier = string_of("CFBundleIdentifier", 256);
    const auto executable = string_of("CFBundleExecutable", 256);
    const auto channel = string_of("OrvexBackendChannel", 64);
    if (!identifier || *identifier != installed_identifier) throw refuse();
    if (!executable || *executable != installed_executable_name) throw refuse();
    // A missing or empty channel is accepted; any other value than production is refused.
    if (channel && !channel->empty() && *channel != "production") throw refuse();
    if (update_check && !flag_of("OrvexNativeUpdaterEnabled")) throw refuse();
    return {flag_of("OrvexBuilderHandoffEnabled"), flag_of("OrvexModelImportEnabled")};
}

// Does nothing without a callback. Otherwise it returns before the verification is done, and the
// result arrives later on the message thread.
void open_verified_companion(std::string url, std::function<void(CompanionOpenResult)> callback,
                             bool effects_service) {
    if (!callback) return;
    auto state = std::make_shared<CompletionState>();
    state->callback = std::move(callback);
    // owns_slot is still false here, so delivering busy does not free the slot held by the request
    // in progress.
    if (open_in_progress.exchange(true)) return finish(state, CompanionOpenResult::busy);
    state->owns_slot = true;
    try {
        verifier().start([url = std::move(url), effects_service, state]() mutable {
            verify(std::move(url), effects_service, state);
        });
    } catch (abi::__forced_unwind&) {
        throw;  // a thread's cancellation unwinds on
    } catch (...) {
        // Reached when the thread cannot be started; finish() then also frees the slot taken
        // above.
        finish(state, CompanionOpenResult::not_verified);
    }
}

void configure_launcher_for_tests(std::optional<LauncherTestSettings> settings) {
    std::lock_guard lock(test_mutex);
    test_settings() = std::move(settings);
}

}  // namespace orvex::plugin::companion_detail

namespace orvex::plugin::hosted_commerce::detail {

// The empty URL matches none of the special cases, and the flag makes launch() pass the service
// argument.
void open_effects_service(std::function<void(CompanionOpenResult)> callback) {
    companion_detail::open_verified_companion({}, std::move(callback), true);
}

}  // namespace orvex::plugin::hosted_commerce::detail
