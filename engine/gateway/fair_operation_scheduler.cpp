#include "fair_operation_scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "gateway/service_log.hpp"
#include "platform/audio_thread_policy.hpp"
#include "platform/realtime_thread_policy.hpp"
#include "platform/thread_qos.hpp"

namespace orvex::service {
namespace {

using Clock = FairOperationScheduler::Clock;
using TimePoint = FairOperationScheduler::TimePoint;

// The caller's wait for its task: a futex word, so that handing a result back costs no
// lock, and no system call at all when the caller has not gone to sleep yet.
void wake_word(std::atomic<std::uint32_t>* word) noexcept {
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
void sleep_on_word(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

// One queued operation. It lives on the stack of its caller, which waits until it is done.
struct Task {
    Task(TimePoint deadline_at, TimePoint audio_at, FunctionRef<void()> op)
        : deadline(deadline_at), audio_deadline(audio_at), operation(op) {}
    TimePoint deadline;
    TimePoint audio_deadline;
    TimePoint enqueued_at;
    FunctionRef<void()> operation;
    std::shared_ptr<LogContext> log_context;  // the caller's, for what the operation logs
    std::exception_ptr error;
    static constexpr std::uint32_t waiting = 0, sleeping = 1, done = 2;
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    std::atomic<std::uint32_t> state{waiting};

    // The caller may return, taking the task with it, as soon as it sees `done`: after the
    // exchange nothing touches the task but the wake of its word's address, which the
    // kernel only looks up (a stale address wakes nobody, or a waiter that checks again).
    void complete(std::exception_ptr failure) noexcept {
        error = std::move(failure);
        std::atomic<std::uint32_t>* word = &state;
        if (word->exchange(done, std::memory_order_acq_rel) == sleeping) wake_word(word);
    }
    void wait() noexcept {
        std::uint32_t expected = waiting;
        if (!state.compare_exchange_strong(expected, sleeping, std::memory_order_acq_rel)) return;  // done
        while (state.load(std::memory_order_acquire) != done) sleep_on_word(state, sleeping);
    }
};

// A first-in first-out queue of at most `capacity` entries, all allocated up front: queueing
// and taking an operation never touch the heap.
template <typename T>
class Ring {
public:
    explicit Ring(std::size_t capacity) : slots_(capacity) {}
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    T& front() noexcept { return slots_[head_]; }
    // The caller keeps within the capacity (the scheduler's limits bound every queue).
    void push_back(T value) noexcept {
        slots_[(head_ + count_) % slots_.size()] = value;
        ++count_;
    }
    void pop_front() noexcept {
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }
    void clear() noexcept { head_ = count_ = 0; }
    // Removes every entry equal to `value`, keeping the order of the rest.
    void erase(const T& value) noexcept {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            const T entry = slots_[(head_ + i) % slots_.size()];
            if (!(entry == value)) slots_[(head_ + kept++) % slots_.size()] = entry;
        }
        count_ = kept;
    }

private:
    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

struct Client {
    explicit Client(std::size_t queue) : tasks(queue) {}
    Ring<Task*> tasks;
    bool admitted = true;
    bool running = false;
    bool in_ready = false;
};

// Which scheduler runs an operation on the current thread, and how deep operations nest.
thread_local const void* current_scheduler = nullptr;
thread_local int nesting_depth = 0;

std::uint64_t nanoseconds(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::exception_ptr canceled_with_client() {
    return std::make_exception_ptr(std::runtime_error("scheduled operation canceled with its client"));
}

bool urgent_at(TimePoint audio_deadline, TimePoint now) {
    return audio_deadline != TimePoint{} && audio_deadline > now &&
           nanoseconds(audio_deadline - now) <= FairOperationScheduler::audio_urgency_ns;
}

}  // namespace

struct FairOperationScheduler::State {
    FairSchedulerLimits limits;
    mutable std::mutex lock;
    std::condition_variable wakeup;
    std::unordered_map<std::uint64_t, Client> clients;
    // Each admitted client at most once: `max_clients` entries.
    Ring<std::uint64_t> ready{0};
    std::uint16_t admitted_count = 0;
    std::uint16_t queued_count = 0;
    bool stopping = false;
    FairSchedulerStats counters;
    std::thread thread;

    void note_queued() {
        counters.queued_operations = queued_count;
        counters.peak_queued_operations = std::max(counters.peak_queued_operations, queued_count);
    }

    // Under the lock, after an operation of `id` ran: its turn ends (round robin).
    void end_turn(std::uint64_t id) {
        const auto after = clients.find(id);
        if (after == clients.end()) return;
        Client& current = after->second;
        current.running = false;
        if (current.admitted && !current.tasks.empty() && !current.in_ready) {
            ready.push_back(id);
            current.in_ready = true;
        } else if (!current.admitted && current.tasks.empty()) {
            clients.erase(after);
        }
    }

    void run();
};

FairOperationScheduler::FairOperationScheduler(FairSchedulerLimits limits) {
    if (limits.max_clients == 0 || limits.max_queued_per_client == 0 || limits.max_queued == 0 ||
        limits.max_queued_per_client > limits.max_queued) {
        throw std::invalid_argument("invalid fair scheduler limits");
    }
    state_ = std::make_unique<State>();
    state_->limits = limits;
    state_->ready = Ring<std::uint64_t>(limits.max_clients);
    State* state = state_.get();
    state_->thread = std::thread([state] { state->run(); });
}

FairOperationScheduler::~FairOperationScheduler() {
    std::vector<Task*> canceled;
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
        state_->ready.clear();
        for (auto& [id, client] : state_->clients) {
            client.admitted = false;
            client.in_ready = false;
            while (!client.tasks.empty()) {
                canceled.push_back(client.tasks.front());
                client.tasks.pop_front();
                --state_->queued_count;
                ++state_->counters.canceled_operations;
            }
        }
        state_->note_queued();
    }
    for (Task* task : canceled) task->complete(canceled_with_client());
    state_->wakeup.notify_all();
    if (state_->thread.joinable()) state_->thread.join();
}

void FairOperationScheduler::admit(std::uint64_t client) {
    if (client == 0) throw std::invalid_argument("scheduler client ID must be nonzero");
    std::lock_guard guard(state_->lock);
    if (state_->stopping) throw std::runtime_error("scheduler is stopping");
    if (state_->clients.contains(client)) throw std::logic_error("scheduler client ID is already registered");
    if (state_->admitted_count >= state_->limits.max_clients) {
        ++state_->counters.admission_rejections;
        throw std::runtime_error("realtime appliance admission capacity exhausted");
    }
    state_->clients.emplace(client, Client(state_->limits.max_queued_per_client));
    ++state_->admitted_count;
    state_->counters.admitted_clients = state_->admitted_count;
    state_->counters.peak_admitted_clients =
        std::max(state_->counters.peak_admitted_clients, state_->admitted_count);
}

void FairOperationScheduler::release(std::uint64_t client) noexcept {
    std::vector<Task*> canceled;
    {
        std::lock_guard guard(state_->lock);
        const auto found = state_->clients.find(client);
        if (found == state_->clients.end() || !found->second.admitted) return;
        Client& record = found->second;
        record.admitted = false;
        if (state_->admitted_count > 0) --state_->admitted_count;
        state_->counters.admitted_clients = state_->admitted_count;
        if (record.in_ready) {
            state_->ready.erase(client);
            record.in_ready = false;
        }
        while (!record.tasks.empty()) {
            canceled.push_back(record.tasks.front());
            record.tasks.pop_front();
            --state_->queued_count;
            ++state_->counters.canceled_operations;
        }
        state_->note_queued();
        if (!record.running) state_->clients.erase(found);
    }
    for (Task* task : canceled) task->complete(canceled_with_client());
}

void FairOperationScheduler::invoke(std::uint64_t client, TimePoint deadline, FunctionRef<void()> operation,
                                    TimePoint audio_deadline) {
    if (operation.empty()) throw std::invalid_argument("scheduled operation is empty");

    if (current_scheduler == state_.get()) {
        {
            std::lock_guard guard(state_->lock);
            const auto found = state_->clients.find(client);
            if (state_->stopping || found == state_->clients.end() || !found->second.admitted ||
                nesting_depth >= maximum_nesting) {
                ++state_->counters.invoke_rejections;
                throw std::runtime_error("nested scheduler client/depth rejected");
            }
            if (Clock::now() >= deadline) {
                ++state_->counters.expired_operations;
                throw std::runtime_error("nested scheduler deadline expired");
            }
        }
        struct Depth {
            Depth() { ++nesting_depth; }
            ~Depth() { --nesting_depth; }
        } depth;
        operation();
        return;
    }

    Task task(deadline, audio_deadline, operation);
    // Before the task is queued: once it is, the scheduler thread may take it at any moment.
    task.log_context = current_log_context();
    {
        std::lock_guard guard(state_->lock);
        const auto found = state_->clients.find(client);
        if (state_->stopping || found == state_->clients.end() || !found->second.admitted) {
            ++state_->counters.invoke_rejections;
            throw std::runtime_error("scheduler client is not admitted");
        }
        Client& record = found->second;
        if (record.tasks.size() >= state_->limits.max_queued_per_client ||
            state_->queued_count >= state_->limits.max_queued) {
            ++state_->counters.invoke_rejections;
            throw std::runtime_error("scheduler queue backpressure limit reached");
        }
        task.enqueued_at = Clock::now();
        if (task.enqueued_at >= deadline) {
            ++state_->counters.expired_operations;
            throw std::runtime_error("scheduled operation expired before queue admission");
        }
        record.tasks.push_back(&task);
        ++state_->queued_count;
        state_->note_queued();
        if (!record.running && !record.in_ready) {
            state_->ready.push_back(client);
            record.in_ready = true;
        }
    }

    state_->wakeup.notify_one();
    task.wait();
    if (task.error) std::rethrow_exception(std::move(task.error));
}

FairSchedulerStats FairOperationScheduler::stats() const {
    std::lock_guard guard(state_->lock);
    return state_->counters;
}

void FairOperationScheduler::State::run() {
    current_scheduler = this;
    platform::name_current_thread("engine-sched");
    platform::set_current_thread_qos(platform::QosClass::user_interactive, 0);
    ScopedAudioThreadPolicy policy;
    bool arm_failed = false;
    TimePoint linger_until{};

    const auto has_work = [&] { return !ready.empty() || stopping; };
    std::unique_lock guard(lock);
    // The policy, or RealtimeKit's answer for this thread while it is awaited, is held
    // for 4 ms after an operation; then given back (an answer that comes later is too).
    const auto holding = [&] { return policy.armed() || platform::realtime_answer_pending(); };
    for (;;) {
        if (holding()) {
            if (Clock::now() < linger_until) {
                const bool work = wakeup.wait_until(guard, linger_until, has_work);
                if (!work) policy.reset();
            } else {
                policy.reset();
            }
        }
        wakeup.wait(guard, has_work);
        if (ready.empty()) {
            if (stopping) break;  // stopping with nothing left
            continue;
        }

        const std::uint64_t id = ready.front();
        ready.pop_front();
        const auto found = clients.find(id);
        if (found == clients.end()) continue;
        Client& record = found->second;
        record.in_ready = false;
        if (record.tasks.empty()) continue;
        record.running = true;
        Task* task = record.tasks.front();
        record.tasks.pop_front();
        --queued_count;
        note_queued();
        guard.unlock();

        const TimePoint now = Clock::now();
        const bool audio = task->audio_deadline != TimePoint{};
        const bool urgent = urgent_at(task->audio_deadline, now);
        if (!urgent) policy.reset();
        const std::uint64_t queue_ns = audio ? nanoseconds(now - task->enqueued_at) : 0;

        std::exception_ptr error;
        bool started = false;
        int arming = 0;  // 1 activated, -1 refused
        if (now >= task->deadline) {
            error = std::make_exception_ptr(
                std::runtime_error("scheduled operation expired before appliance dispatch"));
            policy.reset();
        } else {
            if (urgent && !policy.armed() && !arm_failed) {
                if (policy.arm(FairOperationScheduler::audio_period_ns, FairOperationScheduler::audio_computation_ns,
                               FairOperationScheduler::audio_constraint_ns)) {
                    arming = 1;
                } else if (!platform::realtime_answer_pending()) {
                    arming = -1;
                    arm_failed = true;
                }
                // Otherwise RealtimeKit, asked by a helper thread when an urgent operation
                // finds the policy given back (never before: a scheduler that runs no
                // urgent audio is never made real-time), has not answered yet: the
                // operation runs under the standard policy and the next urgent one takes
                // the grant.
            }
            if (arming != 0) {
                std::lock_guard count(lock);
                if (arming > 0) ++counters.realtime_activations;
                else ++counters.realtime_rejections;
            }
            started = true;
            try {
                const ScopedLogContext logging(task->log_context);
                task->operation();
            } catch (...) {
                error = std::current_exception();
                policy.reset();
            }
        }

        guard.lock();
        end_turn(id);
        if (started) {
            ++counters.scheduled_operations;
            if (error) ++counters.scheduler_failures;
        } else {
            ++counters.expired_operations;
        }
        if (queue_ns > FairOperationScheduler::audio_period_ns) ++counters.long_queue_waits;
        counters.max_queue_ns = std::max(counters.max_queue_ns, queue_ns);
        guard.unlock();

        if (holding()) linger_until = Clock::now() + std::chrono::nanoseconds(FairOperationScheduler::policy_linger_ns);
        task->complete(std::move(error));
        guard.lock();
    }
    guard.unlock();
    policy.reset();
}

}  // namespace orvex::service
