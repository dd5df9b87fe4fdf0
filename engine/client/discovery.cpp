// The discovery probe and its background thread.

#include "client/discovery.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace orvex::service {

namespace {
// Handed to the handshake by the worker. stop() joins that worker, so it can wait as long as the
// probe takes.
constexpr std::int64_t kDiscoveryTimeoutMs = 750;
}

// Failures leave as exceptions, which run() turns into states.
HelloAck probe(const Location& location, std::int64_t timeout_ms) {
    // The session's socket closes (both directions shut down) when it goes out of scope.
    link::ClientSession session = link::client_handshake(location, timeout_ms, link::SessionKind::probe, true,
                                                         "local service rejected authentication");
    return std::move(session.ack);
}

// Shared by the owner's threads and the worker, which holds a plain pointer to it, so the worker
// must be joined before this is destroyed.
struct AsyncDiscovery::Impl {
    std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(State::idle)};
    // Stays 0 until a probe succeeds; stop() does not clear it.
    std::atomic<std::uint64_t> session_id{0};
    // Set by stop(): a later start() starts nothing, also on an object never started.
    std::atomic<bool> stopped{false};
    std::thread thread;
    // Separate from control: stop() holds control while it joins, and the worker needs this mutex
    // to finish. With one mutex for both, they would deadlock.
    mutable std::mutex mutex;
    std::string status_text = "Engine not prepared";
    // Serialises start() and stop() of the owner's threads.
    std::mutex control;

    void set_detail(std::string text) {
        std::lock_guard lock(mutex);
        status_text = std::move(text);
    }

    // Sets the text before the state, so a reader who sees the final state also finds its text.
    void finish(State final_state, std::string text) {
        set_detail(std::move(text));
        state.store(static_cast<std::uint8_t>(final_state), std::memory_order_seq_cst);
    }

    void run(Location location) {
        // Catches everything, since an exception leaving a thread function ends the process.
        try {
            const HelloAck ack = probe(location, kDiscoveryTimeoutMs);
            // Stored before the state turns ready, so whoever sees ready can read the id.
            session_id.store(ack.session_id, std::memory_order_seq_cst);
            finish(State::ready, "Authenticated service ready; effect runtime not connected");
        } catch (const AuthenticationError& error) {
            finish(State::rejected, error.what());
        } catch (const IncompatibleError& error) {
            finish(State::incompatible, error.what());
        } catch (const std::exception& error) {
            finish(State::unavailable, std::string("Engine service unavailable: ") + error.what());
        } catch (...) {
            finish(State::unavailable, "Engine service unavailable: unknown error");
        }
    }
};

AsyncDiscovery::AsyncDiscovery() : impl_(std::make_unique<Impl>()) {}

AsyncDiscovery::~AsyncDiscovery() { stop(); }

void AsyncDiscovery::start(Location location) {
    std::lock_guard control(impl_->control);
    if (impl_->stopped.load(std::memory_order_acquire)) return;
    auto expected = static_cast<std::uint8_t>(State::idle);
    // Only the first start on an idle object gets through; later calls return, also after a failed
    // probe.
    if (!impl_->state.compare_exchange_strong(expected, static_cast<std::uint8_t>(State::discovering))) return;
    impl_->set_detail("Discovering local engine service");
    impl_->thread = std::thread([impl = impl_.get(), location = std::move(location)]() mutable {
        impl->run(std::move(location));
    });
}

void AsyncDiscovery::stop() {
    if (!impl_) return;
    std::lock_guard control(impl_->control);
    impl_->stopped.store(true, std::memory_order_release);
    // Joined before the state is set, so the worker's result cannot overwrite stopped.
    if (impl_->thread.joinable()) impl_->thread.join();
    // An object that was never started stays idle.
    if (impl_->state.load(std::memory_order_acquire) != static_cast<std::uint8_t>(State::idle)) {
        impl_->state.store(static_cast<std::uint8_t>(State::stopped), std::memory_order_seq_cst);
    }
}

AsyncDiscovery::State AsyncDiscovery::state() const noexcept {
    return static_cast<State>(impl_->state.load(std::memory_order_acquire));
}

// False again after stop(), although session_id() keeps its value.
bool AsyncDiscovery::authenticated() const noexcept { return state() == State::ready; }

std::uint64_t AsyncDiscovery::session_id() const noexcept {
    return impl_->session_id.load(std::memory_order_acquire);
}

std::string AsyncDiscovery::status_text() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->status_text;
}

}  // namespace orvex::service
