#pragma once
// The updater behind `check_for_native_update`: our own small update framework.
//
//   check (user-initiated only) -> fetch the appcast over HTTPS -> verify its Ed25519
//   signature -> parse -> newest item newer than the running version -> policy
//   (`should_proceed`) -> driver: update found (install / skip) -> download the installer
//   (bounded by its declared length, same host and port, over HTTPS) -> verify the
//   installer's own Ed25519 signature -> driver: ready to install (waits for running audio
//   applications) -> hand the verified package to the installer.
//
// Nothing is downloaded before the feed's signature holds, and an installer whose signature
// does not hold is deleted, never handed on. Network work runs on a thread of the updater;
// every driver call and the completion run on the message thread.

#include <functional>
#include <memory>
#include <string>

#include <juce_events/juce_events.h>

#include "app/shell/update/appcast.hpp"
#include "app/shell/update/update_policy.hpp"

namespace orvex::plugin::update {

// Replies of the driver's prompts.
inline constexpr int reply_skip = 0;
inline constexpr int reply_install = 1;
inline constexpr int reply_dismiss = 2;

enum class Stage { not_downloaded = 0, downloaded = 1, installing = 2 };

// What the user sees: prompts and outcome reports (message thread).
class UpdateDriver {
public:
    virtual ~UpdateDriver() = default;
    virtual void update_found(const FeedItem& item, Stage stage, std::function<void(int)> reply) = 0;
    virtual void ready_to_install(const FeedItem& item, std::function<void(int)> reply) = 0;
    virtual void up_to_date() = 0;
    virtual void failed(const Error& error) = 0;
    virtual void installed(const FeedItem& item, const juce::File& package) = 0;
    virtual void show_update_in_focus() = 0;
    virtual void dismiss_update_installation() = 0;
};

// What the application decides (the delegate).
class UpdatePolicy {
public:
    virtual ~UpdatePolicy() = default;
    virtual std::optional<Error> may_check(CheckKind kind) = 0;
    virtual std::optional<Error> should_proceed(const FeedItem& item, CheckKind kind) = 0;
    virtual std::string feed_url() = 0;
};

// Hands on a verified installer package. The Linux form keeps it in the data folder's
// "Updates" folder for the user; it never runs it.
using PackageInstaller = std::function<juce::File(const FeedItem& item, const juce::File& verified_package)>;

class Updater {
public:
    virtual ~Updater() = default;
    // False (with a reason) when the updater cannot start.
    virtual bool start(std::string& error) = 0;
    // No update session is running.
    virtual bool can_check_for_updates() const = 0;
    virtual void check_for_updates() = 0;
    virtual void show_session_in_focus() = 0;
};

struct AppcastUpdaterSettings {
    Configuration configuration;
    juce::File download_folder;   // staging of downloads (0700), created on use
    PackageInstaller installer;
};

std::unique_ptr<Updater> make_appcast_updater(AppcastUpdaterSettings settings, UpdatePolicy& policy,
                                              UpdateDriver& driver);

}  // namespace orvex::plugin::update
