#include "app/shell/platform/https_fetch.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace orvex::plugin::platform {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    const FetchOptions* options = nullptr;
    std::string* body = nullptr;  // memory target
    int fd = -1;                  // or file target
    std::uint64_t received = 0;
    bool too_large = false;
    bool write_failed = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->received + bytes > transfer->options->maximum_bytes) {
        transfer->too_large = true;
        return 0;
    }
    transfer->received += bytes;
    if (transfer->body != nullptr) {
        transfer->body->append(data, bytes);
        return bytes;
    }
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t written = ::write(transfer->fd, data + done, bytes - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            transfer->write_failed = true;
            return 0;
        }
        done += static_cast<std::size_t>(written);
    }
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<Transfer*>(user);
    return transfer->options->cancel != nullptr && transfer->options->cancel->load() ? 1 : 0;
}

void run(const std::string& url, Transfer& transfer) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (easy == nullptr) throw FetchError("Could not start the update transfer.");
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, transfer.options->deadline_ms);
    if (!transfer.options->trusted_ca_file.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, transfer.options->trusted_ca_file.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.options->maximum_bytes));
    const CURLcode code = curl_easy_perform(e);
    if (transfer.too_large) throw FetchError("The update is larger than announced.");
    if (transfer.write_failed) throw FetchError("Could not store the update.");
    if (code == CURLE_ABORTED_BY_CALLBACK) throw FetchError("The update check was cancelled.");
    if (code != CURLE_OK) throw FetchError("Could not reach the update server.");
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) throw FetchError("The update server answered with an error.");
}

}  // namespace

std::string https_get(const std::string& url, const FetchOptions& options) {
    std::string body;
    Transfer transfer;
    transfer.options = &options;
    transfer.body = &body;
    run(url, transfer);
    return body;
}

std::uint64_t https_download(const std::string& url, int fd, const FetchOptions& options) {
    Transfer transfer;
    transfer.options = &options;
    transfer.fd = fd;
    run(url, transfer);
    return transfer.received;
}

}  // namespace orvex::plugin::platform
