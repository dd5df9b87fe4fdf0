// The DAW's account panel signs in through the real client over the user's private socket
// (a stand-in of the suite's own reads the sign-in message and answers it), with a password
// of 12 bytes (a short string's own storage holds it whole) typed key by key. Afterwards no
// copy of it is left in the process's memory (every writable mapping read, as a core dump
// would). The stand-in is given the password on purpose: it wipes what it read, and its
// thread's stack is not counted. As an ordinary user (as_test_user.sh): the socket is the
// user's private one. The program's heap wipes what it frees, as the standalone program's
// does, so what is counted is what the code left behind in live memory and on stacks.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/companion/hosted_checkout_panel.hpp"
#include "app/companion/link_transport.hpp"
#include "app/companion/platform/code_check.hpp"
#include "app/plugin/hosted_commerce.hpp"
#include "process_memory.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin {
namespace {

using namespace std::chrono_literals;
using hosted_commerce::Reply;
namespace Outcome = hosted_commerce::Outcome;

template <typename F>
bool pump_until(F&& condition, std::chrono::seconds bound = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(1ms);
    }
    return true;
}

juce::Component* find_child(juce::Component& root, const juce::String& id) {
    if (root.getComponentID() == id) return &root;
    for (auto* c : root.getChildren())
        if (auto* found = find_child(*c, id)) return found;
    return nullptr;
}

// The user's private socket: every sign-in message is read, wiped and answered "signed in".
class SignInStandIn {
public:
    SignInStandIn() : socket_(hosted_commerce::open_listener(hosted_commerce::address(true))) {
        thread_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "link-stand-in");
            for (;;) {
                const int fd = ::accept(socket_.get(), nullptr, nullptr);
                if (fd < 0) return;
                hosted_commerce::Socket connection(fd);
                try {
                    std::string message = hosted_commerce::read_message(fd, hosted_commerce::request_frame_limit);
                    const bool sign_in = !message.empty() && message[0] == 'L';
                    std::fill(message.begin(), message.end(), '\0');
                    hosted_commerce::write_message(
                        fd, hosted_commerce::detail::encode_reply(hosted_commerce::outcome_only(Outcome::done)),
                        hosted_commerce::reply_frame_limit);
                    if (sign_in) ++sign_ins;
                } catch (const std::exception&) {
                }
            }
        });
    }
    ~SignInStandIn() {
        ::shutdown(socket_.get(), SHUT_RDWR);
        thread_.join();
        ::unlink(hosted_commerce::address(false).sun_path);
    }
    std::atomic<int> sign_ins{0};

private:
    hosted_commerce::Socket socket_;
    std::thread thread_;
};

TEST(HostedSecretMemory, no_copy_of_a_short_password_typed_into_the_hosted_sign_in_stays_in_memory) {
    juce::ScopedJuceInitialiser_GUI runtime;
    const tone3000_test::Masked password{12, "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"};
    const std::vector<tone3000_test::Needle> secrets = {password.needle()};
    const auto count = [&] {
        return tone3000_test::copies_in_memory("self", secrets, tone3000_test::stack_pointers_of_threads("link-stand-in"));
    };
    const std::vector<int> before = count();
    SignInStandIn stand_in;
    auto client = std::make_shared<hosted_commerce::Client>("sha256 " + hosted_commerce::platform::own_program_sha256());
    {
        std::atomic<int> status_requests{0};
        bool signed_in = false;
        // The account's status asks say "sign in" (no secret passes there); the sign-in goes
        // through the client.
        HostedCheckoutPanel panel(
            client, std::nullopt, [] {}, nullptr, nullptr, false,
            [&](const hosted_commerce::Request&, const HostedCheckoutPanel::CancelFlag&) {
                return hosted_commerce::outcome_only(status_requests++ == 0 ? Outcome::sign_in : Outcome::done);
            },
            [&] { signed_in = true; }, nullptr);
        panel.setVisible(true);
        panel.setSize(520, 420);
        ASSERT_TRUE(pump_until([&] { return panel.sign_in_form(); }));
        auto& email = *dynamic_cast<juce::TextEditor*>(find_child(panel, "hosted-checkout-email"));
        auto& field = *dynamic_cast<juce::TextEditor*>(find_child(panel, "hosted-checkout-password"));
        const auto settle = [] {
            for (int i = 0; i < 64 && juce::dispatchNextMessageOnSystemQueue(true); ++i) {
            }
        };
        email.setText("ann@example.com", true);
        settle();  // a new address clears the password field
        for (std::size_t i = 0; i < password.size(); ++i)
            field.keyPressed(juce::KeyPress(0, juce::ModifierKeys(), static_cast<juce::juce_wchar>(password.at(i))));
        settle();  // the fields report their changes through the message loop
        ASSERT_GT(count()[0], before[0]) << "the count does not see the typed field's text";
        auto& sign_in = *dynamic_cast<juce::Button*>(find_child(panel, "hosted-checkout-sign-in"));
        ASSERT_TRUE(sign_in.isEnabled()) << panel.shown_status();
        sign_in.triggerClick();
        ASSERT_TRUE(pump_until([&] { return signed_in; })) << panel.shown_status();
        EXPECT_EQ(stand_in.sign_ins.load(), 1);
        while (juce::dispatchNextMessageOnSystemQueue(true)) {
        }
        const std::vector<int> after = count();
        EXPECT_EQ(after[0], before[0]) << "copies of the password";
    }
}

}  // namespace
}  // namespace orvex::plugin
