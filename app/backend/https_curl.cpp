// The production transfer on libcurl's multi interface, driven from the calling thread
// so that every wait can be interrupted (cancel flag, departure, deadline).

#include <curl/curl.h>
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/backend/secret.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/juce/stoppable_waits.hpp"
#include "app/tone3000/public_image_fetch.hpp"

namespace orvex::plugin::backend {
namespace {

constexpr long kConnectTimeoutMs = 15000;
constexpr int kPollSliceMs = 50;
constexpr std::size_t kPendingPauseBytes = 1024 * 1024;
constexpr std::int64_t kDepartureWaitMs = 4000;

class CurlStream;

// Process-wide state shared by all transfers: a one-way departing flag, the count of requests in
// progress, and the open streams, which are borrowed pointers guarded by the mutex.
struct Registry {
    std::atomic<bool> departing{false};
    std::atomic<std::int32_t> active{0};
    std::mutex mutex;
    std::list<CurlStream*> streams;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: lives until the process ends
    return *r;
}

// Runs when the static instance in ReadingStream is destroyed: cancels the open streams, then
// gives their threads up to 4000 ms to leave. A request stuck for longer no longer holds up the
// exit.
struct DepartureGuard {
    ~DepartureGuard() {
        announce_departure();
        const auto start = std::chrono::steady_clock::now();
        while (registry().active.load() > 0 &&
               std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kDepartureWaitMs)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

void arm_exit_hook() {
    // The flag is per thread, so atexit may get the handler several times; the repeats do nothing
    // because announce_departure returns once departure was announced.
    thread_local bool armed = false;
    if (armed || registry().departing.load()) return;
    armed = true;
    std::atexit(announce_departure);
}

struct ActiveRequest {
    ActiveRequest() {
        // The count goes up before the flag is read. Either the departing side sees this request
        // in the count, or this request sees the flag; in the reverse order a request could start
        // after the count was found to be zero.
        registry().active.fetch_add(1);
        if (registry().departing.load()) {
            // A constructor that throws gets no destructor call, so the count is taken back by
            // hand.
            registry().active.fetch_sub(1);
            throw TransferError(TransferFailure::cancelled);
        }
    }
    ~ActiveRequest() { registry().active.fetch_sub(1); }
    ActiveRequest(const ActiveRequest&) = delete;
    ActiveRequest& operator=(const ActiveRequest&) = delete;
};

void curl_global() {
    static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    if (!ready) throw TransferError(TransferFailure::connection);
}

ConnectionCause cause_of(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED: return ConnectionCause::tls;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        // The connect timeout is the one time limit given to libcurl, so this code means no
        // connection in time; the overall deadline is kept by transfer().
        case CURLE_OPERATION_TIMEDOUT: return ConnectionCause::unreachable;
        default: return ConnectionCause::unknown;
    }
}

// A multi handle per thread keeps that thread's connections open for reuse.
struct ThreadMulti {
    CURLM* multi = nullptr;
    bool busy = false;
    ~ThreadMulti() {
        if (multi) curl_multi_cleanup(multi);
    }
};

class CurlStream final : public ResponseStream {
public:
    explicit CurlStream(const Request& request) {
        curl_global();
        thread_local ThreadMulti mine;
        // The thread's handle serves one stream at a time. borrowed_ points into this thread's
        // storage, so the stream has to be destroyed on the thread that created it.
        if (!mine.busy) {
            if (!mine.multi) mine.multi = curl_multi_init();
            multi_ = mine.multi;
            mine.busy = true;
            borrowed_ = &mine;
        } else {
            multi_ = curl_multi_init();  // a transfer started from inside another's callback
            owned_multi_ = true;
        }
        easy_ = curl_easy_init();
        if (!multi_ || !easy_) throw TransferError(TransferFailure::connection);
        configure(request);
    }

    ~CurlStream() override {
        // Teardown order matters: the easy handle leaves the multi handle first, and the lists and
        // post_ are released or wiped after it is gone, because it holds pointers to them.
        if (added_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (headers_) {
            // The list holds libcurl's copies of the headers, the bearer token among them.
            for (curl_slist* at = headers_; at; at = at->next) std::memset(at->data, 0, std::strlen(at->data));
            curl_slist_free_all(headers_);
        }
        if (connect_to_) curl_slist_free_all(connect_to_);
        if (owned_multi_ && multi_) curl_multi_cleanup(multi_);
        if (borrowed_) borrowed_->busy = false;
        std::fill(pending_.begin(), pending_.end(), '\0');
        std::fill(post_.begin(), post_.end(), '\0');
        std::fill(authorization_.begin(), authorization_.end(), '\0');
    }

    // Waits for the status line and headers of a final answer. False when the transfer
    // ended without one; `interrupt` stops the wait (the caller then decides why).
    bool open(const std::function<bool()>& interrupt) {
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw TransferError(TransferFailure::connection);
        added_ = true;
        pump([&] { return headers_done_ || done_; }, interrupt);
        return headers_done_;
    }

    long status() const noexcept { return status_; }
    CURLcode result() const noexcept { return result_; }
    bool done() const noexcept { return done_; }
    bool cancelled() const noexcept { return cancelled_.load(); }

    void cancel() noexcept {
        // May come from another thread, which libcurl allows for a wakeup. The flag is set first,
        // so the poll that wakes finds it.
        cancelled_.store(true);
        curl_multi_wakeup(multi_);
    }

    std::int64_t total_length() override {
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
        return length < 0 ? -1 : static_cast<std::int64_t>(length);
    }

    bool exhausted() override { return pending_.empty() && done_ && ended_cleanly(); }

    // Gives the number of bytes copied, 0 at a clean end, or -1 on failure, cancellation or an
    // interrupted wait. Bytes already buffered go out before a transfer failure is reported, but a
    // cancel drops them.
    int read(std::uint8_t* buffer, int size, const std::function<bool()>& interrupt) override {
        if (pending_.empty() && !done_) pump([&] { return !pending_.empty() || done_; }, interrupt);
        if (cancelled_.load()) return -1;
        if (!pending_.empty()) {
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), pending_.size());
            std::memcpy(buffer, pending_.data(), n);
            std::fill(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n), '\0');
            pending_.erase(0, n);
            if (paused_ && pending_.size() < kPendingPauseBytes / 2) {
                // Cleared before the call, since unpausing may run on_data at once, which appends
                // to pending_ and may set paused_ again. Resuming below 524288 bytes, half the
                // pause mark, avoids switching at every small read.
                paused_ = false;
                curl_easy_pause(easy_, CURLPAUSE_CONT);
            }
            return static_cast<int>(n);
        }
        if (done_ && ended_cleanly()) return 0;
        return -1;
    }

private:
    // A body cut short against its announced length ends "cleanly" here: the reader
    // compares the count with the announced length and reports it as incomplete.
    // A TLS peer that closes without its close-notify is seen as a receive error; with a
    // length announced and not reached, that too is a body cut short.
    bool ended_cleanly() noexcept {
        if (result_ == CURLE_OK || result_ == CURLE_PARTIAL_FILE) return true;
        const std::int64_t total = total_length();
        // With 1000 bytes announced and 600 received, a receive error counts as a clean end and
        // read() returns 0; without an announced length, total is -1 and the same error makes
        // read() return -1.
        return (result_ == CURLE_RECV_ERROR || result_ == CURLE_GOT_NOTHING) && total >= 0 &&
               received_ < static_cast<std::uint64_t>(total);
    }

    void configure(const Request& request) {
        const auto settings = cloud_settings();
        std::string url = encoded_url(request.url);
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());  // libcurl keeps a copy of its own
        clear_secret(url);  // a TONE3000 select address carries the OAuth state
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        // A redirect is not followed, so the bearer token goes to no second address; the 3xx
        // status reaches transfer() and ends as an HttpFailure.
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        if (!settings->trusted_ca_file.empty()) {
            curl_easy_setopt(easy_, CURLOPT_CAINFO, settings->trusted_ca_file.c_str());
            curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
        }
        if (!settings->connect_to.empty() && connect_to_ == nullptr) {
            for (const std::string& entry : settings->connect_to) connect_to_ = curl_slist_append(connect_to_, entry.c_str());
            curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
        }
        // libcurl sends a request again on a new connection when a reused one dies before
        // any answer, and the server may have acted on the first copy. Only reads may be
        // repeated: a request with a body (or another method) always takes a connection of
        // its own, which libcurl never retries on. It stays open for later reads.
        const bool read_only = request.body.empty() && request.resource != Resource::preset_builder_discovery;
        if (!settings->reuse_connections) {
            curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
        } else if (!read_only) {
            curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
        }
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlStream::on_data);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlStream::on_header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);

        if (!request.bearer.empty()) {
            authorization_ = "Authorization: Bearer " + request.bearer;
            headers_ = curl_slist_append(headers_, authorization_.c_str());
        }
        if (!request.body.empty()) headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        if (request.resource == Resource::fx_generate) headers_ = curl_slist_append(headers_, "Accept: text/event-stream");
        const int kind = static_cast<int>(request.resource);
        // The range is on the enum's numeric values, and transfer() tests the same one before
        // reading a 429 body: renumbering Resource changes both.
        if (kind >= 32 && kind <= 34) headers_ = curl_slist_append(headers_, "X-Preset-Client: macos-v1");
        if (!request.planning_target.empty()) {
            const std::string profile = "X-Preset-Target-Profile: " + request.planning_target;
            headers_ = curl_slist_append(headers_, profile.c_str());
        }
        if (request.prefer_async) headers_ = curl_slist_append(headers_, "Prefer: respond-async");
        if (request.fresh) headers_ = curl_slist_append(headers_, "Cache-Control: no-cache");
        // No "Expect: 100-continue" round trip for bodies.
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

        if (request.resource == Resource::preset_builder_discovery) {
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "PUT");
        }
        if (!request.body.empty()) {
            // libcurl reads the body from this buffer during the transfer and makes no copy, so
            // post_ must stay unchanged until the easy handle is gone. The explicit size lets a
            // body contain zero bytes.
            post_ = request.body;
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, post_.data());
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_.size()));
        } else {
            curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        }
    }

    // Drives the transfer on the calling thread, where the callbacks run too, until ready() holds,
    // the stream is cancelled, interrupt asks to stop or libcurl fails. Callers read the flags to
    // tell which.
    template <typename Ready>
    void pump(Ready ready, const std::function<bool()>& interrupt) {
        while (!ready()) {
            if (cancelled_.load() || (interrupt && interrupt())) return;
            int running = 0;
            if (curl_multi_perform(multi_, &running) != CURLM_OK) {
                // A failing multi handle is recorded as a finished transfer, so open() and read()
                // do not wait for an end that would not come.
                done_ = true;
                result_ = CURLE_FAILED_INIT;
                return;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
                    done_ = true;
                    result_ = message->data.result;
                }
            }
            // The perform call may just have met the condition; polling now could hold that data
            // back for a whole slice.
            if (ready()) return;
            curl_multi_poll(multi_, nullptr, 0, kPollSliceMs, nullptr);
        }
    }

    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self_pointer) {
        auto* self = static_cast<CurlStream*>(self_pointer);
        if (self->cancelled_.load()) return 0;
        // The limit is tested before the append, so the buffer can pass 1 MiB by one chunk. A
        // refused chunk is kept by libcurl and offered again after the unpause, which is why it is
        // not counted here.
        if (self->pending_.size() >= kPendingPauseBytes) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->pending_.append(data, size * count);
        self->received_ += size * count;
        return size * count;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_pointer) {
        auto* self = static_cast<CurlStream*>(self_pointer);
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            const std::size_t space = line.find(' ');
            // "HTTP/1.1 404 Not Found" has its first space at index 8, so the three characters
            // from index 9 give 404. A line with no space gives 0, below the 200 that ends the
            // headers.
            self->status_ = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        } else if ((line == "\r\n" || line == "\n") && self->status_ >= 200) {
            // An interim answer such as 103 ends with a blank line too, but its status is below
            // 200, so the wait goes on until the final status line overwrites status_.
            self->headers_done_ = true;
        }
        return size * count;
    }

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    ThreadMulti* borrowed_ = nullptr;
    bool owned_multi_ = false;
    bool added_ = false;
    curl_slist* headers_ = nullptr;
    curl_slist* connect_to_ = nullptr;
    std::string authorization_;
    std::string post_;
    std::string pending_;
    bool paused_ = false;
    std::uint64_t received_ = 0;
    bool headers_done_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    long status_ = 0;
    std::atomic<bool> cancelled_{false};
};

// Holds one open stream in the registry while the transfer reads it; the module's pools
// stopping cancels it too (its wait ends within one poll slice).
struct ReadingStream {
    explicit ReadingStream(CurlStream& stream) : stream(stream), stoppable([&stream] { stream.cancel(); }) {
        static DepartureGuard guard;
        std::lock_guard lock(registry().mutex);
        registry().streams.push_back(&stream);
        // announce_departure sets the flag before it takes this lock, so a stream either is in the
        // list it walks or finds the flag here.
        if (registry().departing.load()) stream.cancel();
    }
    ~ReadingStream() {
        // The lock keeps announce_departure from calling cancel() on a stream that is going away;
        // transfer() declares the stream first, so this entry leaves the list before the stream is
        // destroyed.
        std::lock_guard lock(registry().mutex);
        registry().streams.remove(&stream);
    }
    CurlStream& stream;
    orvex::StoppableWait stoppable;
};

Clock curl_clock_from_now() {
    const auto start = std::chrono::steady_clock::now();
    return [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
}

}  // namespace

bool departing() noexcept { return registry().departing.load(); }

void announce_departure() {
    Registry& r = registry();
    if (r.departing.exchange(true)) return;
    std::lock_guard lock(r.mutex);
    for (CurlStream* stream : r.streams) stream->cancel();
}

std::vector<std::uint8_t> https_get(const Request& request) {
    validate_request(request);
    // Public TONE3000 images take their own private transfer.
    if (request.resource == Resource::model_image && public_tone3000_image_url(request.url)) {
        // This route bypasses transfer(), so it arms the hook and counts itself; with no
        // registered stream to cancel, it is handed the departing flag instead.
        arm_exit_hook();
        ActiveRequest active;
        return fetch_public_tone3000_image(request, registry().departing);
    }
    return transfer(request, {});
}

// A given clock has to count milliseconds from the start of this transfer, since its value is
// compared with the deadline as it stands; an empty one is replaced by a steady clock.
std::vector<std::uint8_t> transfer(const Request& request, Clock clock) {
    validate_request(request);
    arm_exit_hook();
    ActiveRequest active;
    if (!clock) clock = curl_clock_from_now();
    const std::int64_t deadline = transfer_deadline_ms(request.resource);

    CurlStream stream(request);
    ReadingStream reading(stream);
    bool timed_out = false;
    const bool answered = stream.open([&] {
        if (cancelled(request.cancel) || departing()) return true;
        timed_out = clock() >= deadline;
        return timed_out;
    });
    // An interrupted open() also returns false, so cancellation and timeout are sorted out first;
    // tested later, both would be reported as connection failures.
    if (cancelled(request.cancel) || departing() || stream.cancelled()) throw TransferError(TransferFailure::cancelled);
    if (timed_out) throw TransferError(TransferFailure::timeout);
    if (!answered) throw TransferError(TransferFailure::connection, cause_of(stream.result()));

    const int status = static_cast<int>(stream.status());
    const int kind = static_cast<int>(request.resource);
    const bool async_write = request.resource == Resource::preset_builder_write && request.prefer_async;
    if (status == 200 || (status == 202 && async_write)) return read_response(stream, request, clock);

    PresetRequestLimit limit = PresetRequestLimit::none;
    bool conflict = false;
    const bool turn = async_write && request.url.ends_with("/turns");
    if ((status == 429 && kind >= 32 && kind <= 34) || (status == 409 && turn)) {
        try {
            Request small = request;
            // The error body is capped at 1024 bytes or the request's own smaller limit, and is
            // kept out of the caller's progress reports.
            small.max_bytes = std::min<std::uint64_t>(request.max_bytes, 1024);
            small.progress = nullptr;
            const std::vector<std::uint8_t> body = read_response(stream, small, clock);
            const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
            if (status == 429) {
                limit = preset_request_limit(text);
            } else {
                conflict = is_preset_turn_revision_conflict(request, status, text);
            }
        } catch (abi::__forced_unwind&) {
            // Swallowing a forced unwind in the catch-all below would abort the process.
            throw;  // a thread's cancellation unwinds on
        } catch (...) {
            limit = PresetRequestLimit::none;
            conflict = false;
        }
    }
    // The catch-all above also swallows a cancel during the body read, so the flag is looked at
    // again before the status is reported.
    if (cancelled(request.cancel)) throw TransferError(TransferFailure::cancelled);
    if (conflict) throw PresetTurnRevisionConflict();
    // A recognised conflict has left above as its own type, so a 409 that gets here is reported
    // without the conflict mark.
    throw HttpFailure(status, false, limit);
}

}  // namespace orvex::plugin::backend
