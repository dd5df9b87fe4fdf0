// After a user's flows, the process's memory holds no copy of their secrets: a sign-in, a
// sign-out, a second sign-in, a password reset with its e-mailed code and a TONE3000 link,
// each typed key by key into the account page's fields or handed to the TONE3000 page as
// its sign-in window's callback address. Then every writable mapping of the process is read
// (/proc/self/mem, as a core dump would) and each secret's copies are counted.
//
// The program's heap is the standalone program's (every block freed is wiped). The secrets
// are drawn at random and kept masked, so the test itself holds no copy in plain text; the
// TLS stand-in in this process receives them on purpose and forgets them before the count.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "app/account/account_panel.hpp"
#include "app/tone3000/tone3000_panel.hpp"
#include "library_fixtures.hpp"
#include "tone3000_cloud.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::tone3000_test {
namespace {

constexpr unsigned char mask = 0x5a;

// A secret of random characters from the alphabet, held masked.
struct Masked {
    Masked(std::size_t length, std::string_view alphabet) {
        std::random_device random;
        for (std::size_t i = 0; i < length; ++i) {
            bytes.push_back(static_cast<char>(alphabet[random() % alphabet.size()] ^ mask));
        }
    }
    char at(std::size_t i) const { return static_cast<char>(bytes[i] ^ mask); }
    std::size_t size() const { return bytes.size(); }
    // Whether the memory at `p` holds the secret (compared byte by byte, never unmasked whole).
    bool at_address(const char* p) const {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (static_cast<char>(p[i] ^ mask) != bytes[i]) return false;
        return true;
    }
    std::string bytes;
};

// Copies of each secret in the process's writable mappings, read through /proc/self/mem
// into a scratch mapping made after the list was taken (so it is not read itself).
// With ORVEX_SECRET_WHERE set, each copy found is described on the standard error: its
// mapping, its offset there and the bytes around it (the secret itself shown as '#').
void describe(std::size_t secret, const std::string& path, std::uintptr_t offset, const char* buffer, std::size_t n,
              std::size_t i, std::size_t size) {
    std::string around;
    const std::size_t from = i >= 96 ? i - 96 : 0, to = std::min(n, i + size + 96);
    for (std::size_t k = from; k < to; ++k) {
        const unsigned char c = static_cast<unsigned char>(buffer[k]);
        around += k >= i && k < i + size ? '#' : c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    }
    std::fprintf(stderr, "secret %zu in%s +0x%zx: %s\n", secret, path.c_str(), static_cast<std::size_t>(offset),
                 around.c_str());
}

// The stack pointers of the TLS stand-in's threads (named "cloud-stand-in"), each waiting
// in a system call: the stacks they lie in are the stand-in's, which is given the secrets
// on purpose and is not counted.
std::vector<std::uintptr_t> stand_in_stack_pointers() {
    std::vector<std::uintptr_t> pointers;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("cloud-stand-in", 0) != 0) continue;
        for (int tries = 0; tries < 1000; ++tries) {
            std::ifstream call(task.path() / "syscall");
            std::vector<std::string> fields;
            for (std::string f; call >> f;) fields.push_back(f);
            if (fields.size() == 9) {
                pointers.push_back(std::stoull(fields[7], nullptr, 16));
                break;
            }
            std::this_thread::yield();  // running: it is about to wait again
        }
    }
    return pointers;
}

std::vector<int> copies_in_memory(const std::vector<const Masked*>& secrets) {
    const std::vector<std::uintptr_t> stand_in = stand_in_stack_pointers();
    const auto where = std::getenv("ORVEX_SECRET_WHERE") ? describe : nullptr;
    struct Range {
        std::uintptr_t from, to;
        std::string path;
    };
    std::vector<Range> ranges;
    {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            std::istringstream fields(line);
            std::string span, perms, offset, device, inode, path;
            fields >> span >> perms >> offset >> device >> inode;
            std::getline(fields, path);
            if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
            if (path.find("[vvar]") != std::string::npos || path.find("[vsyscall]") != std::string::npos) continue;
            const auto dash = span.find('-');
            const std::uintptr_t from = std::stoull(span.substr(0, dash), nullptr, 16);
            const std::uintptr_t to = std::stoull(span.substr(dash + 1), nullptr, 16);
            if (std::any_of(stand_in.begin(), stand_in.end(), [&](std::uintptr_t sp) { return sp >= from && sp < to; }))
                continue;
            ranges.push_back({from, to, path});
        }
    }
    constexpr std::size_t chunk = std::size_t{4} << 20, overlap = 4096;
    void* scratch = ::mmap(nullptr, chunk + overlap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(scratch, MAP_FAILED);
    std::vector<int> found(secrets.size(), 0);
    if (scratch == MAP_FAILED) return found;
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0);
    auto* buffer = static_cast<char*>(scratch);
    for (const Range& r : ranges) {
        for (std::uintptr_t at = r.from; at < r.to; at += chunk) {
            const std::size_t want = std::min<std::uintptr_t>(chunk + overlap, r.to - at);
            const ssize_t got = ::pread(mem, buffer, want, static_cast<off_t>(at));
            if (got <= 0) continue;
            const std::size_t n = static_cast<std::size_t>(got);
            for (std::size_t s = 0; s < secrets.size(); ++s) {
                const Masked& secret = *secrets[s];
                const char first = secret.at(0);
                // A match starting in the overlap belongs to the next chunk.
                const std::size_t starts = std::min(n, chunk);
                for (std::size_t i = 0; i + secret.size() <= n && i < starts; ++i) {
                    const void* hit = std::memchr(buffer + i, first, starts - i);
                    if (hit == nullptr) break;
                    i = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer);
                    if (i + secret.size() <= n && secret.at_address(buffer + i)) {
                        ++found[s];
                        if (where) where(s, r.path + " (" + std::to_string((r.to - r.from) >> 10) + " KiB)", at + i - r.from, buffer, n, i, secret.size());
                    }
                }
            }
        }
    }
    ::close(mem);
    ::explicit_bzero(scratch, chunk + overlap);
    ::munmap(scratch, chunk + overlap);
    return found;
}

class SecretMemory : public Tone3000Cloud {
protected:
    template <typename Condition>
    [[nodiscard]] bool until(Condition condition) {
        const auto end = juce::Time::getMillisecondCounter() + 60000u;
        while (!condition()) {
            if (juce::Time::getMillisecondCounter() > end) return false;
            if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(2);
        }
        return true;
    }
    // Key by key, as a user types.
    static void type(juce::TextEditor& field, const Masked& secret) {
        field.clear();
        for (std::size_t i = 0; i < secret.size(); ++i) field.insertTextAtCaret(juce::String::charToString(secret.at(i)));
    }
    void sign_in_on(plugin::AccountPanel& page) {
        page.email.setText("ann@example.com", juce::dontSendNotification);
        type(page.password, password);
        page.update();
        page.submit_form();
        ASSERT_TRUE(until([&] { return !page.busy; }));
        ASSERT_TRUE(page.view.signed_in) << page.status.getText();
    }

    juce::ScopedJuceInitialiser_GUI runtime;
    library_test::DataFolder data;
    Masked password{24, "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"};
    Masked code{5, "0123456789"};
    Masked authorization{40, "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"};
};

TEST_F(SecretMemory, no_copy_of_a_password_an_emailed_code_or_an_authorization_code_stays_in_memory) {
    for (const char* path : {"/Users/reset/verification/request/code", "/Users/verify/code", "/Users/set/password"}) {
        server.on(path, [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"count":1,"data":{}})", "application/json");
        });
    }
    const std::vector<const Masked*> secrets = {&password, &code, &authorization};
    const std::vector<int> before = copies_in_memory(secrets);
    account->sign_out(nullptr);
    {
        plugin::AccountPanel page(true, account, data.library());
        page.setSize(900, 700);
        page.setVisible(true);
        page.library_mode = false;
        page.update();

        // Sign in, out, and in again.
        sign_in_on(page);
        page.sign_out_button.onClick();
        ASSERT_TRUE(until([&] { return !page.busy; }));
        ASSERT_FALSE(account->view().signed_in);
        sign_in_on(page);

        // A password reset: the e-mailed code, then the new password twice.
        page.sign_out_button.onClick();
        ASSERT_TRUE(until([&] { return !page.busy; }));
        page.set_form(2);
        page.email.setText("ann@example.com", juce::dontSendNotification);
        page.submit_form();
        ASSERT_TRUE(until([&] { return !page.busy; }));
        ASSERT_EQ(page.step, 1) << page.status.getText();
        type(page.email_code, code);
        page.update();
        page.submit_form();
        ASSERT_TRUE(until([&] { return !page.busy; }));
        ASSERT_EQ(page.step, 2) << page.status.getText();
        type(page.password, password);
        type(page.confirm, password);
        page.update();
        page.submit_form();
        ASSERT_TRUE(until([&] { return !page.busy; }));
        ASSERT_TRUE(page.view.signed_in) << page.status.getText();

        // A TONE3000 link, its callback address handed over as the sign-in window does.
        std::vector<ToneLaunch> launches;
        std::vector<plugin::ToneNativeReplyFunction> replies;
        plugin::Tone3000Panel tone(
            true, account, true,
            [&](const ToneLaunch& launch, void*, plugin::ToneNativeReplyFunction reply) {
                launches.push_back(launch);
                replies.push_back(std::move(reply));
                return std::function<void()>([] {});
            },
            600000, nullptr);
        tone.setSize(900, 760);
        for (auto* c : tone.getChildren()) {
            if (c->getComponentID() == "tone3000-link") dynamic_cast<juce::Button*>(c)->onClick();
        }
        ASSERT_TRUE(until([&] { return !launches.empty(); }));
        {
            std::string callback = std::string(tone3000_app_callback) + "?code=";
            for (std::size_t i = 0; i < authorization.size(); ++i) callback += authorization.at(i);
            callback += "&state=" + parameter(launches[0].url, "state");
            replies[0](plugin::ToneNativeReply{plugin::ToneNativeReply::callback, std::move(callback)});
        }
        ASSERT_TRUE(until([&] { return !tone.waiting; }));
        ASSERT_EQ(tone.shown_view().state, ToneViewState::linked) << tone.status_text();
        ASSERT_EQ(sent("/tone3000/oauth/exchange"), 1u);

        // The stand-in forgets what it received; the pages stay as the application keeps them.
        while (juce::dispatchNextMessageOnSystemQueue(true)) {
        }
        server.clear_received();
        const std::vector<int> after = copies_in_memory(secrets);
        EXPECT_EQ(after[0], before[0]) << "copies of the password";
        EXPECT_EQ(after[1], before[1]) << "copies of the e-mailed code";
        EXPECT_EQ(after[2], before[2]) << "copies of the TONE3000 authorization code";
        tone.invalidate_account();
    }
}

}  // namespace
}  // namespace orvex::tone3000_test
