/*
 * Runs one update session, from the feed check to handing over a verified package. Work alternates
 * between two threads: a worker fetches and verifies, then posts its result to the message thread,
 * where the session flag changes and the policy and driver are called. Control passes from
 * check_for_updates through feed_arrived, download, fetch_verified and downloaded, and the
 * driver's replies carry it past the two prompts. Worker exceptions cross to the message thread as
 * text, and an empty text means success.
 */
#include "app/shell/update/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/backend/files.hpp"
#include "app/shell/platform/https_fetch.hpp"

namespace orvex::plugin::update {
namespace {

constexpr const char* kPackageSignature = "The downloaded update's signature is not valid.";
constexpr const char* kPackageLength = "The downloaded update does not have its announced size.";
constexpr const char* kCannotStore = "Could not store the update.";
constexpr const char* kBadConfiguration = "The update configuration is not valid.";

Error failure(const std::string& text) { return Error{error_domain, 0, text}; }

// A file name of safe characters for the verified package, from the installer address.
std::string package_name(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    path = path.substr(path.rfind('/') + 1);
    std::string name;
    for (const char c : path) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') name.push_back(c);
    }
    // Refusing a leading dot rules out ".", ".." and hidden names like those of the staging files.
    // A name of 128 characters still passes; 129 falls back.
    if (name.empty() || name.front() == '.' || name.size() > 128) name = "update.pkg";
    return name;
}

// Maps the file so the signature check sees one contiguous view without a heap copy. The mapping
// starts at offset 0 whatever the descriptor's position, so no seek is needed after the download.
// A length of zero is refused first, as mmap cannot map it.
bool verify_file(int fd, std::uint64_t length, const std::string& signature, const std::string& key) {
    if (length == 0) return false;
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return false;
    const bool valid = verify_ed25519(std::string_view(static_cast<const char*>(mapped), length), signature, key);
    ::munmap(mapped, static_cast<std::size_t>(length));
    return valid;
}

class AppcastUpdater final : public Updater {
public:
    AppcastUpdater(AppcastUpdaterSettings settings, UpdatePolicy& policy, UpdateDriver& driver)
        : settings_(std::move(settings)), policy_(policy), driver_(driver) {}

    ~AppcastUpdater() override {
        // The order matters: the cancel flag must be set before join, or the wait could last as
        // long as the transfer. Clearing alive_ makes steps already queued on the message loop do
        // nothing. After the join the worker no longer uses this object's members.
        cancel_->store(true);
        *alive_ = false;
        if (worker_.joinable()) worker_.join();
    }

    bool start(std::string& error) override {
        const std::string& key = settings_.configuration.public_key;
        if (!valid_public_key(key)) {
            error = kBadConfiguration;
            return false;
        }
        if (settings_.configuration.feed_url.rfind("https://", 0) != 0) {
            error = kBadConfiguration;
            return false;
        }
        return true;
    }

    bool can_check_for_updates() const override { return !session_; }

    void check_for_updates() override {
        if (session_) {
            driver_.show_update_in_focus();
            return;
        }
        if (auto refused = policy_.may_check(CheckKind::user_initiated)) {
            driver_.failed(*refused);
            return;
        }
        // Set before the worker starts, so a second request made while the feed loads only brings
        // the running session forward.
        session_ = true;
        const std::string url = policy_.feed_url();
        const Configuration configuration = settings_.configuration;
        background([this, url, configuration](const std::atomic<bool>& cancel) {
            platform::FetchOptions options;
            options.trusted_ca_file = configuration.trusted_ca_file;
            options.maximum_bytes = maximum_feed_bytes;
            options.deadline_ms = 30000;
            options.cancel = &cancel;
            std::vector<FeedItem> items;
            std::string error;
            try {
                // Nothing else is fetched before the feed's own signature holds.
                items = verified_feed_items(platform::https_get(url, options), configuration.public_key);
            } catch (const std::exception& e) {
                error = e.what();
            }
            post([this, items = std::move(items), error] { feed_arrived(items, error); });
        });
    }

    void show_session_in_focus() override { driver_.show_update_in_focus(); }

private:
    void background(std::function<void(const std::atomic<bool>&)> job) {
        // Assigning to a thread that is still joinable would terminate the process. The previous
        // job posts its result as its last act, so this join has little left to wait for when the
        // next step needs a worker.
        if (worker_.joinable()) worker_.join();
        worker_ = std::thread([job = std::move(job), cancel = cancel_] { job(*cancel); });
    }

    // The flag is read when the step runs, not when it is queued, so a step that outlives the
    // updater is dropped without touching it.
    void post(std::function<void()> step) {
        std::weak_ptr<bool> alive = alive_;
        juce::MessageManager::callAsync([alive, step = std::move(step)] {
            const auto still = alive.lock();
            if (still && *still) step();
        });
    }

    void end_session() { session_ = false; }

    void feed_arrived(const std::vector<FeedItem>& items, const std::string& error) {
        if (!error.empty()) {
            end_session();
            driver_.failed(failure(error));
            return;
        }
        const FeedItem* newest = nullptr;
        for (const FeedItem& item : items) {
            // With 1.2.0 running and 1.1.0, 1.4.0 and 1.3.0 offered, the first is skipped and
            // 1.4.0 stays chosen, because 1.3.0 does not compare greater. Between equal versions
            // the earlier item in the feed wins.
            if (compare_versions(item.version, settings_.configuration.current_version) <= 0) continue;
            if (newest == nullptr || compare_versions(item.version, newest->version) > 0) newest = &item;
        }
        if (newest == nullptr) {
            end_session();
            driver_.up_to_date();
            return;
        }
        if (auto refused = policy_.should_proceed(*newest, CheckKind::user_initiated)) {
            end_session();
            driver_.failed(*refused);
            return;
        }
        // The pointer leads into a vector owned by the posted step, which may be gone when the
        // user answers, so the reply keeps its own copy.
        const FeedItem item = *newest;
        driver_.update_found(item, Stage::not_downloaded, [this, item](int reply) {
            if (reply == reply_install) {
                download(item);
            } else {
                end_session();
            }
        });
    }

    void download(const FeedItem& item) {
        const Configuration configuration = settings_.configuration;
        const juce::File folder = settings_.download_folder;
        const std::string feed = policy_.feed_url();
        background([this, item, configuration, folder, feed](const std::atomic<bool>& cancel) {
            std::string error;
            juce::File verified;
            try {
                verified = fetch_verified(item, configuration, folder, feed, cancel);
            } catch (const std::exception& e) {
                error = e.what();
            }
            post([this, item, verified, error] { downloaded(item, verified, error); });
        });
    }

    // Downloads into a private staging file, checks the size and the package's own
    // signature, and only then gives the file its name. A file that fails is deleted.
    static juce::File fetch_verified(const FeedItem& item, const Configuration& configuration, const juce::File& folder,
                                     const std::string& feed, const std::atomic<bool>& cancel) {
        if (!supported_package_url(item.url, feed)) throw std::runtime_error(installer_refused_text);
        backend::files::directory(folder);
        const juce::File staging = folder.getNonexistentChildFile(".download", ".partial", false);
        const std::filesystem::path where = backend::files::path(staging);
        // O_EXCL makes the open fail if something took the name after it was picked, and mode 0600
        // keeps the partial file to the current user. Staging in the target's own folder lets the
        // later rename work without copying.
        const int fd = ::open(where.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error(kCannotStore);
        struct Cleanup {
            int fd;
            std::filesystem::path path;
            bool keep = false;
            ~Cleanup() {
                ::close(fd);
                if (!keep) ::unlink(path.c_str());
            }
        } cleanup{fd, where};
        platform::FetchOptions options;
        options.trusted_ca_file = configuration.trusted_ca_file;
        options.maximum_bytes = item.length;
        options.deadline_ms = 30 * 60 * 1000;
        options.cancel = &cancel;
        const std::uint64_t received = platform::https_download(item.url, fd, options);
        if (received != item.length) throw std::runtime_error(kPackageLength);
        // Flushed before the rename, so that the final name does not come to stand for data a
        // crash could still lose.
        if (::fsync(fd) != 0) throw std::runtime_error(kCannotStore);
        // Reads through the descriptor that received the data instead of reopening by path, so the
        // bytes checked belong to the file just written.
        if (!verify_file(fd, received, item.signature, configuration.public_key)) {
            throw std::runtime_error(kPackageSignature);
        }
        const juce::File target = folder.getChildFile(juce::String(package_name(item.url)));
        if (::rename(where.c_str(), backend::files::path(target).c_str()) != 0) throw std::runtime_error(kCannotStore);
        cleanup.keep = true;
        return target;
    }

    void downloaded(const FeedItem& item, const juce::File& verified, const std::string& error) {
        if (!error.empty()) {
            end_session();
            driver_.failed(failure(error));
            return;
        }
        driver_.ready_to_install(item, [this, item, verified](int reply) {
            // Ended before the reply is acted on, so can_check_for_updates is already true while
            // the installer and the driver's installed call run.
            end_session();
            if (reply != reply_install) {
                verified.deleteFile();
                return;
            }
            const juce::File installed = settings_.installer ? settings_.installer(item, verified) : verified;
            driver_.installed(item, installed);
        });
    }

    AppcastUpdaterSettings settings_;
    // Held by reference: the policy and the driver must outlive the updater.
    UpdatePolicy& policy_;
    UpdateDriver& driver_;
    bool session_ = false;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::thread worker_;
};

}  // namespace

std::unique_ptr<Updater> make_appcast_updater(AppcastUpdaterSettings settings, UpdatePolicy& policy,
                                              UpdateDriver& driver) {
    return std::make_unique<AppcastUpdater>(std::move(settings), policy, driver);
}

}  // namespace orvex::plugin::update
