#pragma once
// The plug-in's side of the companion link to the standalone application. The requests,
// replies and outcome numbers are the link's own (app/companion/commerce_records.hpp).
// The editor's panels share one client through the processor. Each call opens one
// connection to the standalone application's effects service, talks only to a peer that
// runs the installed standalone program, and never throws: failures come back as reply
// outcomes.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/companion/commerce_records.hpp"
#include "app/companion/companion_link.hpp"

namespace orvex::plugin::hosted_commerce {

class Client {
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    // Talks to the standalone application named by companion_detail::signature_requirement.
    Client();
    // Talks to the program the requirement names (the link's requirement texts).
    explicit Client(std::string requirement);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Asks the launcher to start the standalone application with its effects service; the
    // result arrives once, on the message thread.
    void connect_effects(std::function<void(CompanionOpenResult)> done);

    // One request of an admitted action (12 to 21, and 0, 5 and 10); blocking.
    Reply request_effects(const Request& request, const CancelFlag& cancel);
    // One sign-in; the password is wiped before this returns; blocking.
    Reply sign_in_effects(std::string email, std::string password, const CancelFlag& cancel);

    // Every owned effect of the signed-in account, page by page; blocking.
    Reply fetch_owned_effects(const CancelFlag& cancel);

private:
    Reply exchange(const std::string& message, const CancelFlag& cancel, std::atomic<bool>* delivered);

    std::string requirement_;
    std::mutex token_mutex_;
    std::string token_;
    std::mutex paging_mutex_;
};

// The actions the client sends.
bool client_action(Action action) noexcept;

}  // namespace orvex::plugin::hosted_commerce
