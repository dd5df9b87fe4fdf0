#include "app/tone3000/public_image_fetch.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/backend/errors.hpp"
#include "app/backend/settings.hpp"
#include "app/juce/stoppable_waits.hpp"

namespace orvex::plugin::backend {
namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One transfer's record, written by libcurl's callbacks on the calling thread.
struct ImageTransfer {
    CURL* easy = nullptr;
    std::uint64_t limit = 0;
    long status = 0;
    std::vector<std::uint8_t> bytes;
    TransferFailure failure = TransferFailure::connection;
    bool failed = false;
    bool headers_done = false;
    std::int64_t last_activity = 0;

    void record(TransferFailure f) {
        if (failed) return;
        failure = f;
        failed = true;
    }

    // The response check, once the status line and headers are in: status, announced
    // length, content type. False stops the transfer.
    bool received_response() {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 1 && static_cast<std::uint64_t>(length) > limit) {
            record(TransferFailure::size_limit);
        } else if (status == 200) {
            const char* type = nullptr;
            curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
            std::string_view mime = type ? type : "";
            mime = mime.substr(0, mime.find(';'));
            while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
            if (mime != "image/jpeg" && mime != "image/png") record(TransferFailure::read);
        }
        return status == 200 && !failed;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<ImageTransfer*>(user);
        const size_t n = size * count;
        t->last_activity = now_ms();
        const std::string_view line(data, n);
        if (line.rfind("HTTP/", 0) == 0) {
            t->headers_done = false;  // a new response (after an interim one)
            return n;
        }
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 100 && code < 200) return n;
            t->headers_done = true;
            if (!t->received_response()) return 0;
        }
        return n;
    }

    static size_t on_data(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<ImageTransfer*>(user);
        const size_t n = size * count;
        t->last_activity = now_ms();
        if (t->failed || !t->headers_done) return 0;
        if (t->bytes.size() + n > t->limit) {
            t->record(TransferFailure::size_limit);
            return 0;
        }
        t->bytes.insert(t->bytes.end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + n);
        return n;
    }

    // A transport error counts only while the status could not decide.
    void completed(CURLcode result) {
        if (result == CURLE_OK || failed || (status != 200 && status != 0)) return;
        record(result == CURLE_OPERATION_TIMEDOUT ? TransferFailure::timeout : TransferFailure::connection);
    }
};

struct Handles {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    curl_slist* connect_to = nullptr;
    bool added = false;
    ~Handles() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(connect_to);
    }
};

void curl_ready() {
    static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    if (!ready) throw TransferError(TransferFailure::connection);
}

}  // namespace

std::vector<std::uint8_t> fetch_public_tone3000_image(const Request& request, const std::atomic<bool>& departing,
                                                      const ImageFetchTimeouts& timeouts) {
    validate_request(request);
    if (request.resource != Resource::model_image || !public_tone3000_image_url(request.url) ||
        !request.bearer.empty() || !request.body.empty()) {
        throw TransferError(TransferFailure::connection);
    }
    // The module's pools stopping ends the transfer within one poll step.
    std::atomic<bool> interrupted{false};
    const orvex::StoppableWait stoppable([&interrupted] { interrupted.store(true); });
    const auto stopped = [&] { return departing.load() || interrupted.load() || cancelled(request.cancel); };
    if (stopped()) throw TransferError(TransferFailure::cancelled);

    curl_ready();
    Handles h;
    if (!h.multi || !h.easy) throw TransferError(TransferFailure::connection);
    const auto settings = cloud_settings();
    ImageTransfer t;
    t.easy = h.easy;
    t.limit = request.max_bytes;
    curl_easy_setopt(h.easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h.easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h.easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h.easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.stall_ms));
    curl_easy_setopt(h.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.resource_ms));
    curl_easy_setopt(h.easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h.easy, CURLOPT_FRESH_CONNECT, 1L);
    if (!settings->trusted_ca_file.empty()) {
        curl_easy_setopt(h.easy, CURLOPT_CAINFO, settings->trusted_ca_file.c_str());
        curl_easy_setopt(h.easy, CURLOPT_CAPATH, nullptr);
    }
    for (const std::string& entry : settings->connect_to) h.connect_to = curl_slist_append(h.connect_to, entry.c_str());
    if (h.connect_to) curl_easy_setopt(h.easy, CURLOPT_CONNECT_TO, h.connect_to);
    curl_easy_setopt(h.easy, CURLOPT_HEADERFUNCTION, &ImageTransfer::on_header);
    curl_easy_setopt(h.easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, &ImageTransfer::on_data);
    curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h.easy, CURLOPT_HTTPGET, 1L);
    if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) throw TransferError(TransferFailure::connection);
    h.added = true;

    const std::int64_t start = now_ms();
    t.last_activity = start;
    bool aborted = false;
    while (true) {
        int running = 0;
        curl_multi_perform(h.multi, &running);
        int queued = 0;
        if (CURLMsg* message = curl_multi_info_read(h.multi, &queued); message && message->msg == CURLMSG_DONE) {
            t.completed(message->data.result);
            break;
        }
        if (running == 0) break;
        curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(timeouts.step_ms), nullptr);
        const std::int64_t now = now_ms();
        if (stopped() || now - start >= timeouts.abort_ms) {
            aborted = true;
            break;
        }
        if (now - t.last_activity >= timeouts.stall_ms) {
            t.record(TransferFailure::timeout);
            break;
        }
    }
    if (stopped()) throw TransferError(TransferFailure::cancelled);
    if (aborted) throw TransferError(TransferFailure::timeout);
    if (t.failed) throw TransferError(t.failure);
    if (t.status == 200) {
        if (t.bytes.empty()) throw TransferError(TransferFailure::empty);
        return std::move(t.bytes);
    }
    if (t.status != 0) throw HttpFailure(static_cast<int>(t.status), false, PresetRequestLimit::none);
    throw TransferError(TransferFailure::connection);
}

}  // namespace orvex::plugin::backend
