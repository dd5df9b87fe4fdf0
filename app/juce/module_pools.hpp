#pragma once
// The background pools of a module (the plug-in's shared object, or the program): each is
// made on first use, and all of them are stopped and joined together when the module's
// last processor goes or when JUCE shuts down, so that no thread of the module outlives
// it (a host that unloads the plug-in finds none still running its code). A pool used
// again afterwards is made anew.
//
//   juce::ThreadPool& account_queue() {
//       static orvex::ModulePool pool(1);
//       return pool.get();
//   }
//
// Message thread: `get` from any thread; `stop_module_pools` from the message thread (or
// the last processor's destructor), never from a job of a pool.
//
// A stop never needs a thread killed: while it runs, every wait of a job on the companion
// link or on a cloud transfer is broken from the stopping side (stoppable_waits.hpp), so
// such a job ends within a poll slice (50 ms) and the stop returns within
// `module_stop_bound_ms`. (JUCE kills a pool thread whose job still runs after 5 s; the
// catch-alls on the link's, the launcher's and the transfers' paths let the unwinding of
// such a kill through, so that it does not abort the host.)

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "app/juce/stoppable_waits.hpp"

namespace orvex {

// How long stopping the module's pools may take when every running job waits on the link
// or a transfer.
inline constexpr int module_stop_bound_ms = 2000;

class ModulePool;

namespace module_pools_detail {

struct Registry {
    std::mutex mutex;
    std::vector<ModulePool*> pools;
    bool shutdown_hook = false;  // a hook is among JUCE's objects deleted at shutdown
};

// One per module: the function and its static are the module's own.
inline Registry& registry() {
    static Registry shared;
    return shared;
}

}  // namespace module_pools_detail

// Stops every pool of the module: jobs are asked to stop and waited for, then the threads
// are joined. Returns how many pools were running.
inline int stop_module_pools();

class ModulePool {
public:
    explicit ModulePool(int threads) : threads_(threads) {
        auto& shared = module_pools_detail::registry();
        std::lock_guard lock(shared.mutex);
        shared.pools.push_back(this);
    }
    ~ModulePool() {
        std::unique_ptr<juce::ThreadPool> ending;
        {
            auto& shared = module_pools_detail::registry();
            std::lock_guard lock(shared.mutex);
            std::erase(shared.pools, this);
            ending = std::move(pool_);
        }
    }
    ModulePool(const ModulePool&) = delete;
    ModulePool& operator=(const ModulePool&) = delete;

    // The running pool, made now when it is not.
    juce::ThreadPool& get();

private:
    friend int stop_module_pools();
    int threads_;
    std::unique_ptr<juce::ThreadPool> pool_;  // guarded by the registry's mutex
};

namespace module_pools_detail {

// Deleted with JUCE's other objects at its shutdown (a plug-in's JUCE shuts down when the
// host releases the module's last object).
class ShutdownHook final : private juce::DeletedAtShutdown {
public:
    ~ShutdownHook() override {
        {
            auto& shared = registry();
            std::lock_guard lock(shared.mutex);
            shared.shutdown_hook = false;
        }
        stop_module_pools();
    }
};

}  // namespace module_pools_detail

inline juce::ThreadPool& ModulePool::get() {
    auto& shared = module_pools_detail::registry();
    std::lock_guard lock(shared.mutex);
    if (!pool_) {
        pool_ = std::make_unique<juce::ThreadPool>(threads_);
        if (!shared.shutdown_hook) {
            shared.shutdown_hook = true;
            new module_pools_detail::ShutdownHook();  // owned by JUCE's shutdown list
        }
    }
    return *pool_;
}

inline int stop_module_pools() {
    // Every job's wait on a socket or a transfer ends now, and so does every wait that
    // starts until the pools are gone.
    const StoppingWaits stopping;
    int stopped = 0;
    // A job that stops may hand its result to another pool and so make it again: a few
    // rounds end those too.
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<juce::ThreadPool>> ending;
        {
            auto& shared = module_pools_detail::registry();
            std::lock_guard lock(shared.mutex);
            for (ModulePool* pool : shared.pools)
                if (pool->pool_) ending.push_back(std::move(pool->pool_));
        }
        if (ending.empty()) break;
        stopped += static_cast<int>(ending.size());
        // Every pool's queued jobs dropped and its running ones asked to stop first, so that
        // the waits below overlap: a pool's destruction waits a few seconds at most for a job
        // that does not stop, and the pools' waits would otherwise add up.
        for (auto& pool : ending) pool->removeAllJobs(true, 0);
        ending.clear();  // outside the lock: a stopping job may still ask for a pool
    }
    return stopped;
}

// Counts the module's instances (the plug-in's processors derive from it); when the last
// one goes, the module's pools stop. Derive from it first, so that it ends last.
class ModuleInstance {
protected:
    ModuleInstance() noexcept { count().fetch_add(1, std::memory_order_acq_rel); }
    ModuleInstance(const ModuleInstance&) noexcept : ModuleInstance() {}
    ModuleInstance& operator=(const ModuleInstance&) noexcept { return *this; }
    ~ModuleInstance() {
        if (count().fetch_sub(1, std::memory_order_acq_rel) == 1) stop_module_pools();
    }

public:
    static int live() noexcept { return count().load(std::memory_order_acquire); }

private:
    static std::atomic<int>& count() noexcept {
        static std::atomic<int> instances{0};
        return instances;
    }
};

}  // namespace orvex
