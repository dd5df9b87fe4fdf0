#include "app/tone3000/tone3000_workflow.hpp"

#include <chrono>
#include <stdexcept>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/auth.hpp"

namespace orvex::plugin::backend {
namespace {
[[noreturn]] void stale() { throw std::runtime_error(tone3000_stale); }

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

ToneLaunch::~ToneLaunch() { clear_secret(url); }

Tone3000Workflow::Pending::~Pending() {
    clear_secret(request.state);
    clear_secret(code_verifier);
}

Tone3000Workflow::Tone3000Workflow(std::shared_ptr<CustomerAccount> account, bool interactive, Entropy entropy,
                                   Clock clock)
    : interactive_(interactive), account_(account), client_(std::move(account)), entropy_(std::move(entropy)),
      clock_(clock ? std::move(clock) : Clock(steady_ms)) {
    if (!entropy_) stale();
    view_ = fresh_view(ToneViewState::idle, tone3000_messages::constructed);
}

Tone3000Workflow::~Tone3000Workflow() { cancel(true); }

ToneView Tone3000Workflow::fresh_view(ToneViewState state, const char* message) const {
    ToneView v;
    v.state = state;
    v.interactive = interactive_;
    v.message = message;
    return v;
}

std::string Tone3000Workflow::key(const CustomerSession& session) {
    return juce::SHA256(session.account_id.data(), session.account_id.size()).toHexString().toStdString();
}

ToneView Tone3000Workflow::view() const {
    std::lock_guard lock(mutex_);
    return view_;
}

std::uint64_t Tone3000Workflow::reserve() {
    std::lock_guard lock(mutex_);
    if (busy_ || pending_) stale();
    busy_ = true;
    return ++counter_;
}

void Tone3000Workflow::publish(const CustomerSession& session, std::uint64_t operation, ToneView next,
                               const CancelFlag& cancel, std::unique_ptr<Pending> install) {
    if (cancelled(cancel) || !account_->session_is_current(session)) stale();
    account_->publish_if_current(
        session,
        [&] {
            std::lock_guard lock(mutex_);
            if (counter_ != operation) stale();
            if (install) pending_ = std::move(install);
            next.interactive = interactive_;
            next.account_key = key(session);
            next.epoch = session.epoch;
            next.operation = operation;
            view_ = std::move(next);
            busy_ = false;
        },
        cancel);
}

void Tone3000Workflow::fail(std::uint64_t operation, bool uncertain) {
    std::lock_guard lock(mutex_);
    if (counter_ != operation) return;
    busy_ = false;
    pending_.reset();
    view_.state = uncertain ? ToneViewState::uncertain : ToneViewState::failed;
    view_.message = uncertain ? tone3000_messages::uncertain : tone3000_messages::failed;
    view_.status_known = false;
    view_.linked = false;
    view_.account_key.clear();
    view_.tone_id.clear();
    view_.epoch = 0;
    view_.pack.reset();
}

ToneView Tone3000Workflow::check_status(const CancelFlag& cancel) {
    const std::uint64_t operation = reserve();
    try {
        const CustomerSession session = account_->session_snapshot(cancel);
        if (cancelled(cancel) || !account_->session_is_current(session)) stale();
        const bool linked = client_.status(session, cancel);
        ToneView next = fresh_view(linked ? ToneViewState::linked : ToneViewState::idle,
                                   linked ? tone3000_messages::linked : tone3000_messages::not_linked);
        next.status_known = true;
        next.linked = linked;
        publish(session, operation, std::move(next), cancel);
        return view();
    } catch (...) {
        fail(operation, false);
        throw;
    }
}

ToneLaunch Tone3000Workflow::begin(TonePlatform platform, bool auth_only, const CancelFlag& cancel,
                                   std::optional<std::uint64_t> expected_epoch) {
    if (!interactive_) stale();
    const std::uint64_t operation = reserve();
    try {
        const CustomerSession session = account_->session_snapshot(cancel);
        if (cancelled(cancel) || !account_->session_is_current(session)) stale();
        if (expected_epoch && *expected_epoch != session.epoch) stale();
        ToneEntropy verifier_bytes = entropy_();
        ToneEntropy state_bytes = entropy_();
        TonePkce pkce;
        try {
            pkce = tone3000_pkce(verifier_bytes, state_bytes);
        } catch (...) {
            verifier_bytes.fill(0);
            state_bytes.fill(0);
            throw;
        }
        verifier_bytes.fill(0);
        state_bytes.fill(0);
        auto pending = std::make_unique<Pending>();
        pending->request.redirect_uri = tone3000_web_callback();
        pending->request.code_challenge = pkce.code_challenge;
        pending->request.state = std::string(tone3000_state_prefix) + pkce.state;
        pending->request.platform = platform;
        pending->request.auth_only = auth_only;
        pending->code_verifier = pkce.code_verifier;
        pending->account_key = key(session);
        pending->epoch = session.epoch;
        pending->operation = operation;
        pending->created_ms = clock_();
        ToneLaunch launch;
        launch.id = operation;
        launch.request = pending->request;
        launch.url = client_.select_url(session, pending->request, cancel);
        publish(session, operation, fresh_view(ToneViewState::waiting, tone3000_messages::waiting), cancel,
                std::move(pending));
        return launch;
    } catch (...) {
        fail(operation, false);
        throw;
    }
}

bool Tone3000Workflow::matches_pending_callback(std::uint64_t launch_id, const std::string& url) const {
    std::lock_guard lock(mutex_);
    if (busy_ || !pending_ || pending_->operation != launch_id || counter_ != launch_id) return false;
    try {
        ToneCallback parsed = tone3000_callback(url, pending_->request);
        clear_secret(parsed.code);
        return true;
    } catch (...) {
        return false;
    }
}

ToneView Tone3000Workflow::complete(std::uint64_t launch_id, std::string url, const CancelFlag& cancel) {
    std::unique_ptr<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        if (busy_ || !pending_ || pending_->operation != launch_id || counter_ != launch_id) {
            clear_secret(url);
            stale();
        }
        pending = std::move(pending_);
        busy_ = true;
    }
    bool sent = false;
    try {
        const std::int64_t now = clock_();
        if (now < pending->created_ms || now > pending->created_ms + tone3000_launch_lifetime_ms) stale();
        ToneCallback callback = tone3000_callback(url, pending->request);
        // The code is wiped on every way out, a failed exchange included (a short code lives
        // inside the object, on this thread's stack).
        struct WipedCode {
            std::string& code;
            ~WipedCode() { clear_secret(code); }
        } const wiped_code{callback.code};
        clear_secret(url);
        const CustomerSession session = account_->session_snapshot(cancel);
        if (cancelled(cancel) || !account_->session_is_current(session)) stale();
        if (key(session) != pending->account_key || session.epoch != pending->epoch) stale();
        if (callback.canceled) {
            ToneView next = fresh_view(ToneViewState::stopped, tone3000_messages::sign_in_closed);
            publish(session, launch_id, std::move(next), cancel);
            return view();
        }
        sent = true;
        if (!client_.exchange(session, callback.code, pending->code_verifier, pending->request, cancel)) stale();
        clear_secret(callback.code);
        if (!client_.status(session, cancel)) stale();
        const bool auth_only = pending->request.auth_only;
        ToneView next = fresh_view(auth_only ? ToneViewState::linked : ToneViewState::selected,
                                   auth_only ? tone3000_messages::link_confirmed : tone3000_messages::selected);
        next.status_known = true;
        next.linked = true;
        next.tone_id = callback.tone_id;
        publish(session, launch_id, std::move(next), cancel);
        return view();
    } catch (...) {
        clear_secret(url);
        fail(launch_id, sent);
        throw;
    }
}

ToneView Tone3000Workflow::import_selected(const ToneView& shown, const CancelFlag& cancel) {
    std::uint64_t operation = 0;
    ToneView kept;
    {
        std::lock_guard lock(mutex_);
        if (busy_ || pending_ || view_.state != ToneViewState::selected || shown.operation != view_.operation ||
            shown.account_key != view_.account_key || shown.epoch != view_.epoch || shown.tone_id != view_.tone_id ||
            view_.tone_id.empty()) {
            stale();
        }
        busy_ = true;
        operation = counter_;
        kept = view_;
        view_.state = ToneViewState::importing;
        view_.message = tone3000_messages::importing;
    }
    bool sent = false;
    try {
        const CustomerSession session = account_->session_snapshot(cancel);
        if (cancelled(cancel) || !account_->session_is_current(session)) stale();
        if (key(session) != kept.account_key || session.epoch != kept.epoch) stale();
        sent = true;
        kept.pack = client_.import_pack(session, kept.tone_id, cancel);
        kept.state = ToneViewState::imported;
        kept.message = tone3000_messages::imported;
        publish(session, operation, std::move(kept), cancel);
        return view();
    } catch (...) {
        fail(operation, sent);
        throw;
    }
}

void Tone3000Workflow::cancel(bool reset) {
    std::lock_guard lock(mutex_);
    ++counter_;
    busy_ = false;
    pending_.reset();
    view_ = reset ? fresh_view(ToneViewState::idle, tone3000_messages::reset)
                  : fresh_view(ToneViewState::stopped, tone3000_messages::stopped);
}

}  // namespace orvex::plugin::backend
