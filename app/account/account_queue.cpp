// The account queue: one process-wide lane of one thread that runs every operation on the
// customer account, at most 8 jobs running or waiting. Results come back to the message
// thread and are applied only while the page exists and its generation is unchanged.

#include "app/account/account_panel.hpp"
#include "app/juce/module_pools.hpp"

#include "app/account/account_texts.hpp"

namespace orvex::plugin {
namespace {

juce::ThreadPool& account_queue() {
    static orvex::ModulePool pool(1);
    return pool.get();
}

}  // namespace

bool AccountPanel::run(Operation operation, bool cancel_current, std::function<void()> on_success,
                       std::function<void()> on_failure) {
    if (!standalone || (busy && !cancel_current)) return false;
    if (cancel_current) {
        cancel_flag->store(true);
        ++generation;
        busy = signing_in = false;
    }
    auto& pool = account_queue();
    if (pool.getNumJobs() >= queue_limit) {
        set_message(cancel_current ? texts::sign_out_not_queued : texts::queue_full);
        update();
        return false;
    }
    cancel_flag->store(true);
    cancel_flag = std::make_shared<std::atomic<bool>>(false);
    auto const job_generation = ++generation;
    busy = true;
    set_message(texts::working);
    update();
    juce::Component::SafePointer<AccountPanel> self(this);
    pool.addJob([self, shared = account, cancel = cancel_flag, job_generation, operation = std::move(operation),
                 on_success = std::move(on_success), on_failure = std::move(on_failure)]() mutable {
        backend::AccountView result;
        bool success = true;
        try {
            result = operation(*shared, cancel);
        } catch (...) {
            success = false;
            result = shared->view();
            result.status = std::string(texts::operation_failed) + (result.signed_in ? texts::try_again : result.status);
        }
        juce::MessageManager::callAsync([self, job_generation, result = std::move(result), success,
                                         on_success = std::move(on_success), on_failure = std::move(on_failure)] {
            if (self != nullptr) self->apply(job_generation, result, success, on_success, on_failure);
        });
    });
    return true;
}

void AccountPanel::apply(std::uint64_t job_generation, backend::AccountView result, bool success,
                         std::function<void()> const& on_success, std::function<void()> const& on_failure) {
    if (job_generation != generation) return;
    bool const same_account = result.account_id == view.account_id;
    bool const announce = result.signed_in && (!same_account || !view.signed_in);
    if (!same_account || (!result.signed_in && view.signed_in)) {
        if (on_account_changed) on_account_changed();
    }
    if (!same_account || !result.signed_in) forget_list();
    bool const cancelled_sign_in = signing_in && cancelling;
    busy = signing_in = cancelling = false;
    view = std::move(result);
    if (cancelled_sign_in)
        set_message(view.signed_in ? texts::sign_in_cancelled_signed_in : texts::sign_in_cancelled);
    else if (announce && on_account_ready)
        on_account_ready();
    if (success && on_success) on_success();
    if (!success && on_failure) on_failure();
    update();
}

}  // namespace orvex::plugin
