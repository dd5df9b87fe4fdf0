/*
 * Pulls an answer body out of a stream under the limits of its request, and handles a few strings
 * around the transfer. The loop in read_response polices time, cancellation and size chunk by
 * chunk. fetch_checked repeats the cancel, empty and size tests on the finished bytes, since an
 * injected fetch function need not go through that loop. Failures that these two detect themselves
 * are thrown as a TransferError naming the cause. The remaining functions encode URLs and read the
 * codes in JSON answers, and keep no state between calls.
 */
#include "app/backend/transport.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "app/backend/settings.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

constexpr int kBufferBytes = 16384;
constexpr int kEventReadBytes = 256;
// Compared with a strict greater-than, so a gap of 89999 ms passes and 90000 is the first that
// times out.
constexpr std::int64_t kEventSilenceMs = 89999;
constexpr std::int64_t kProgressIntervalMs = 100;

Clock monotonic_from_now() {
    const auto start = std::chrono::steady_clock::now();
    return [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
}

void report(const Request& request, std::uint64_t received, std::int64_t total) {
    if (!request.progress) return;
    try {
        request.progress(TransferProgress{received, total});
    } catch (...) {
        // A failing progress display never ends a transfer.
    }
}

}  // namespace

std::vector<std::uint8_t> fetch_checked(const FetchFunction& fetch, const Request& request) {
    validate_request(request);
    std::vector<std::uint8_t> bytes = fetch(request);
    // Cancellation is tested before the content, so a cancelled transfer that came back empty or
    // too large still counts as cancelled.
    if (cancelled(request.cancel)) {
        std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
        throw TransferError(TransferFailure::cancelled);
    }
    if (bytes.empty()) throw TransferError(TransferFailure::empty);
    if (bytes.size() > request.max_bytes) {
        std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
        throw TransferError(TransferFailure::size_limit);
    }
    return bytes;
}

// 35 minutes for fx_generate, 10 minutes for fx_quick_publish, one minute for the rest.
std::int64_t transfer_deadline_ms(Resource kind) noexcept {
    if (kind == Resource::fx_generate) return 2100000;
    if (kind == Resource::fx_quick_publish) return 600000;
    return 60000;
}

std::vector<std::uint8_t> read_response(ResponseStream& stream, const Request& request, Clock clock) {
    validate_request(request);
    // The deadline is compared with the clock's own reading, so a clock started earlier has
    // already used up part of it; the default one starts here.
    if (!clock) clock = monotonic_from_now();
    const bool events = request.resource == Resource::fx_generate;
    const std::int64_t deadline = transfer_deadline_ms(request.resource);
    const auto check = [&]() -> std::int64_t {
        if (cancelled(request.cancel) || departing()) throw TransferError(TransferFailure::cancelled);
        const std::int64_t now = clock();
        if (now >= deadline) throw TransferError(TransferFailure::timeout);
        return now;
    };

    check();
    const std::int64_t total = stream.total_length();
    if (total >= 0 && static_cast<std::uint64_t>(total) > request.max_bytes) {
        throw TransferError(TransferFailure::size_limit);
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[kBufferBytes];
    const int read_size = events ? kEventReadBytes : kBufferBytes;
    std::int64_t last_data = clock();
    // Starting at -100 lets the first chunk report even at time 0, because 0 - (-100) reaches the
    // interval of 100.
    std::int64_t last_progress = -100;
    // Only ends a wait inside read; the check and the silence test after read turn the same
    // conditions into cancelled or timeout.
    const auto interrupt = [&] {
        if (cancelled(request.cancel) || departing()) return true;
        const std::int64_t now = clock();
        return now >= deadline || (events && now - last_data > kEventSilenceMs);
    };

    while (!stream.exhausted()) {
        check();
        const int got = stream.read(buffer, read_size, interrupt);
        // Must run before got is judged: an interrupted read returns a negative value, which would
        // otherwise be reported as a read failure.
        const std::int64_t now = check();
        if (events && now - last_data > kEventSilenceMs) throw TransferError(TransferFailure::timeout);
        if (got < 0 || got > read_size) throw TransferError(TransferFailure::read);
        if (got == 0) {
            if (stream.exhausted()) break;
            throw TransferError(TransferFailure::read);
        }
        // With a limit of 20000 and 16384 bytes held, a read of 3616 is kept and one of 3617
        // throws before it is appended.
        if (bytes.size() + static_cast<std::size_t>(got) > request.max_bytes) {
            throw TransferError(TransferFailure::size_limit);
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
        last_data = now;
        // The view points into buffer, which the next read overwrites, so the callback must copy
        // what it wants to keep. Unlike progress, an exception from it ends the transfer.
        if (request.on_chunk) {
            request.on_chunk(std::string_view(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got)));
        }
        if (now - last_progress >= kProgressIntervalMs) {
            report(request, bytes.size(), total);
            last_progress = now;
        }
    }
    std::memset(buffer, 0, sizeof buffer);
    check();
    // An announced length must match exactly: 500 announced and 480 received is incomplete. The
    // last report ignores the interval, so the display gets the final count.
    if (total < 0 || static_cast<std::uint64_t>(total) == bytes.size()) {
        if (bytes.empty()) throw TransferError(TransferFailure::empty);
        report(request, bytes.size(), total);
        return bytes;
    }
    throw TransferError(TransferFailure::incomplete);
}

// For example "a+b c?d+e" becomes "a%2Bb%20c?d+e". A '%' passes through unchanged, so sequences
// that are already encoded are not encoded twice.
std::string encoded_url(std::string_view url) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const std::size_t query = url.find('?');
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto byte = static_cast<unsigned char>(url[i]);
        const bool plus_in_path = byte == '+' && (query == std::string_view::npos || i < query);
        if (byte == ' ' || byte >= 0x80 || plus_in_path) {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    return out;
}

// An unknown code gives none. Nothing is caught here, so an exception from parsing or from a
// missing code reaches the caller.
PresetRequestLimit preset_request_limit(std::string_view answer) {
    const json::Value value = json::parse(answer, 4);
    const std::string& code = value.asObject().at("code").asString();
    if (code == "dailyRequestLimit") return PresetRequestLimit::daily_request_limit;
    if (code == "monthlyPromptLimit") return PresetRequestLimit::monthly_prompt_limit;
    if (code == "plannerBusy") return PresetRequestLimit::planner_busy;
    if (code == "conversationLimit") return PresetRequestLimit::conversation_limit;
    if (code == "turnLimit") return PresetRequestLimit::turn_limit;
    return PresetRequestLimit::none;
}

bool is_preset_turn_revision_conflict(const Request& request, int status, std::string_view answer) {
    try {
        if (status != 409 || request.resource != Resource::preset_builder_write || !request.prefer_async ||
            answer.size() > 1024) {
            return false;
        }
        const std::string prefix = cloud_settings()->api_base + "/api/preset-builder/conversations/";
        const std::string_view url = request.url;
        // The exact length is tested first, so the cuts stay inside the string: 36 characters of
        // conversation id, then the 6 of "/turns".
        if (url.size() != prefix.size() + 36 + 6 || url.substr(0, prefix.size()) != prefix ||
            url.substr(prefix.size() + 36) != "/turns") {
            return false;
        }
        const std::string_view conversation = url.substr(prefix.size(), 36);
        if (!guid(conversation)) return false;
        const json::Value value = json::parse(answer, 4);
        const json::Object& object = value.asObject();
        // The answer must name the conversation in the URL, character for character; a conflict
        // about another one does not count.
        return object.at("code").asString() == "revisionConflict" &&
               object.at("conversationId").asString() == conversation;
    } catch (...) {
        return false;
    }
}

}  // namespace orvex::plugin::backend
