/*
 * Sends requests to the effects service, one connection per message, and returns the decoded
 * replies. request_effects() and sign_in_effects() build the message and pass it to exchange(),
 * which checks the program at the other end before writing. fetch_owned_effects() repeats
 * request_effects() until the last page. Exceptions from exchange() become a Reply outcome in its
 * callers, except a thread's cancellation, which unwinds on.
 */
#include "app/plugin/hosted_commerce.hpp"

#include <cxxabi.h>
#include <sys/socket.h>

#include <exception>

#include "app/backend/auth.hpp"
#include "app/companion/companion_launcher.hpp"
#include "app/companion/link_transport.hpp"
#include "app/juce/stoppable_waits.hpp"

namespace orvex::plugin::hosted_commerce {

namespace {

constexpr std::size_t email_limit = 320;
constexpr std::size_t password_limit = 1024;

bool raised(const Client::CancelFlag& cancel) { return cancel != nullptr && cancel->load(); }

// Wipes a string when the scope ends, on every path.
struct Wiped {
    std::string& text;
    ~Wiped() { backend::clear_secret(text); }
};

}  // namespace

bool client_action(Action action) noexcept {
    const auto number = static_cast<std::uint32_t>(action);
    return (number >= 12 && number <= 21) || action == Action::LookUpEffect || action == Action::InstallEffect ||
           action == Action::AccountStatus;
}

Client::Client() : Client(companion_detail::signature_requirement()) {}

Client::Client(std::string requirement) : requirement_(std::move(requirement)) {}

Client::~Client() { backend::clear_secret(token_); }

void Client::connect_effects(std::function<void(CompanionOpenResult)> done) {
    detail::open_effects_service(std::move(done));
}

// The flag is read at three points and does not interrupt a read in progress. A raised flag gives
// the default reply, whose outcome is unavailable; errors are thrown to the caller.
Reply Client::exchange(const std::string& message, const CancelFlag& cancel, std::atomic<bool>* delivered) {
    if (raised(cancel)) return {};
    Socket connection = connect_to(address(false), client_receive_seconds);
    // The module's pools stopping (its last instance going) ends the wait for the reply at
    // once: the read sees the connection shut.
    const orvex::StoppableWait stoppable([fd = connection.get()] { ::shutdown(fd, SHUT_RDWR); });
    // Nothing is sent to a process that is not the installed standalone program.
    verify_code(peer_audit_token(connection.get()), requirement_, false);
    if (raised(cancel)) return {};
    // Set before the write, because a write that fails halfway may already have reached the
    // service.
    if (delivered != nullptr) delivered->store(true);
    write_message(connection.get(), message, request_frame_limit);
    std::string text = read_message(connection.get(), reply_frame_limit);
    Wiped wipe{text};
    if (raised(cancel)) return {};
    return detail::decode_reply(text);
}

Reply Client::request_effects(const Request& request, const CancelFlag& cancel) {
    if (!client_action(request.action)) return {};
    std::atomic<bool> delivered{false};
    std::string token;
    std::string message;
    {
        Wiped wipe_token{token};
        Wiped wipe_message{message};
        try {
            {
                // One token serves this client for its life, minted at first use. Copying it out
                // keeps the lock from being held during the exchange.
                std::lock_guard lock(token_mutex_);
                if (token_.empty()) token_ = mint_token();
                token = token_;
            }
            message = detail::encode_request(token, request);
            backend::clear_secret(token);
            return exchange(message, cancel, &delivered);
        } catch (abi::__forced_unwind&) {
            throw;  // a thread's cancellation unwinds on
        } catch (...) {
        }
    }
    Reply failed;
    // Once sending has begun, an exception leaves open whether the service acted on the callback,
    // so this action gets its own outcome.
    if (request.action == Action::ToneCallback && delivered.load()) failed.outcome = Outcome::pick_unconfirmed;
    return failed;
}

Reply Client::sign_in_effects(std::string email, std::string password, const CancelFlag& cancel) {
    Wiped wipe_password{password};
    // A zero byte separates email from password in the message, so neither may contain one.
    if (email.empty() || email.size() > email_limit || password.empty() || password.size() > password_limit ||
        email.find('\0') != std::string::npos || password.find('\0') != std::string::npos)
        return {};
    std::string message;
    Wiped wipe_message{message};
    try {
        // Reserving the full size keeps the appends from reallocating, which would leave part of
        // the password in freed memory. A 5-byte email and an 8-byte password need 2 + 5 + 8 = 15
        // bytes.
        message.reserve(2 + email.size() + password.size());
        message.push_back('L');
        message += email;
        message.push_back('\0');
        message += password;
        return exchange(message, cancel, nullptr);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return {};
    }
}

Reply Client::fetch_owned_effects(const CancelFlag& cancel) {
    std::lock_guard lock(paging_mutex_);
    Reply result;
    result.outcome = Outcome::done;
    result.ownedEffects.emplace();
    std::uint32_t offset = 0;
    for (;;) {
        Request request;
        request.action = Action::OwnedPage;
        request.ownedOffset = offset;
        Reply page = request_effects(request, cancel);
        // A failure midway drops the pages gathered so far: the caller gets the whole list or
        // none.
        if (page.outcome != Outcome::done) return outcome_only(page.outcome);
        if (!page.ownedEffects || raised(cancel)) return outcome_only(Outcome::unavailable);
        const std::size_t total = offset + page.ownedEffects->size();
        if (total > owned_total_limit) return outcome_only(Outcome::failed);
        const auto next = static_cast<std::uint32_t>(page.nextOwnedOffset);
        // A further page may follow only a full one and must start where it ends: a full page read
        // at offset 48 has to name 96. So the offset grows with each round and the loop ends.
        if (next != 0 && (page.ownedEffects->size() != owned_page_size || next != total))
            return outcome_only(Outcome::failed);
        for (auto& effect : *page.ownedEffects) result.ownedEffects->push_back(std::move(effect));
        if (next == 0) return result;
        offset = next;
    }
}

}  // namespace orvex::plugin::hosted_commerce
