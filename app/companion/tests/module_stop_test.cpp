// The plug-in's last instance going while its pools' jobs wait on peers that never answer:
// one asks the standalone application over the companion link (a listener of the suite's
// own that reads the request and then says nothing), one fetches from the cloud (the TLS
// stand-in, whose handler holds the request). Deleting the last instance stops the
// module's pools; it must break both waits from the stopping side and return within
// `module_stop_bound_ms`, with no thread killed (a killed thread's unwinding through a
// catch-all aborts the host). Run as an ordinary user (as_test_user.sh): the link's socket
// is the user's private one.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/backend/errors.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/companion/link_transport.hpp"
#include "app/companion/platform/code_check.hpp"
#include "app/juce/module_pools.hpp"
#include "app/plugin/hosted_commerce.hpp"
#include "support/cloud_server.hpp"

namespace orvex::plugin::hosted_commerce {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Something that happened, waited for with a generous bound.
class StopEvent {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    bool wait(std::chrono::seconds bound = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// The user's private socket: reads each request whole, then never answers (the
// connection stays open until the suite ends).
class SilentLinkListener {
public:
    SilentLinkListener() : socket_(open_listener(address(true))) {
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(socket_.get(), nullptr, nullptr);
                if (fd < 0) return;
                held_.emplace_back(fd);
                try {
                    unsigned char header[4];
                    read_bytes(fd, header, 4);
                    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                                 (std::uint32_t{header[2]} << 8) | header[3];
                    std::string request(length, '\0');
                    read_bytes(fd, request.data(), length);
                    read_whole.set();
                } catch (const std::exception&) {
                }
            }
        });
    }
    ~SilentLinkListener() {
        ::shutdown(socket_.get(), SHUT_RDWR);
        thread_.join();
        ::unlink(address(false).sun_path);
    }

    StopEvent read_whole;

private:
    Socket socket_;
    std::vector<Socket> held_;
    std::thread thread_;
};

// Stands in for a plug-in processor: the module's instances are counted.
struct CountedInstance : orvex::ModuleInstance {};

juce::ThreadPool& stop_test_account_queue() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

juce::ThreadPool& stop_test_download_queue() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

TEST(ModuleStop, the_last_instance_going_ends_jobs_that_wait_on_a_silent_link_and_a_silent_server_at_once) {
    // The host had opened one instance, or five, before it deleted them all.
    for (const int opened : {1, 5}) {
        SCOPED_TRACE(std::to_string(opened) + " instances");
        ASSERT_EQ(CountedInstance::live(), 0);
        SilentLinkListener link;
        backend::testing::CloudServer cloud;
        cloud.install_settings();
        StopEvent asked;
        cloud.on("/Purchases/desktop/effects/5", [&](const httplib::Request&, httplib::Response&) {
            asked.set();
            cloud.hold();
        });

        std::vector<std::unique_ptr<CountedInstance>> instances;
        for (int i = 0; i < opened; ++i) instances.push_back(std::make_unique<CountedInstance>());

        Client client("sha256 " + platform::own_program_sha256());
        StopEvent link_job_ended;
        std::atomic<int> link_outcome{-1};
        stop_test_account_queue().addJob([&] {
            Request request;
            request.action = Action::OwnedPage;
            link_outcome = static_cast<int>(client.request_effects(request, std::make_shared<std::atomic<bool>>(false)).outcome);
            link_job_ended.set();
        });
        StopEvent cloud_job_ended;
        std::atomic<bool> cancelled{false};
        stop_test_download_queue().addJob([&] {
            backend::Request request;
            request.resource = backend::Resource::desktop_customer_effect;
            request.url = backend::cloud_settings()->api_base + "/Purchases/desktop/effects/5";
            request.max_bytes = 65536;
            request.bearer = "token-for.tests_1";
            try {
                backend::https_get(request);
            } catch (const backend::TransferError& error) {
                cancelled = error.failure() == backend::TransferFailure::cancelled;
            } catch (...) {
            }
            cloud_job_ended.set();
        });
        ASSERT_TRUE(link.read_whole.wait()) << "the request never reached the link";
        ASSERT_TRUE(asked.wait()) << "the request never reached the cloud";

        while (instances.size() > 1) instances.pop_back();
        const auto began = steady_clock::now();
        instances.clear();  // the last one: the module's pools stop
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - began);

        EXPECT_LT(took.count(), orvex::module_stop_bound_ms) << "the stop waited for the jobs' own time-outs";
        EXPECT_TRUE(link_job_ended.wait(0s)) << "the link's job was killed, not ended";
        EXPECT_TRUE(cloud_job_ended.wait(0s)) << "the cloud's job was killed, not ended";
        EXPECT_EQ(link_outcome.load(), static_cast<int>(Reply{}.outcome)) << "the broken wait is an empty reply";
        EXPECT_TRUE(cancelled) << "the broken transfer is a cancelled one";

        // The module works on afterwards: a pool used again is made anew.
        StopEvent again;
        stop_test_account_queue().addJob([&] { again.set(); });
        EXPECT_TRUE(again.wait());
        orvex::stop_module_pools();
    }
}

}  // namespace
}  // namespace orvex::plugin::hosted_commerce
