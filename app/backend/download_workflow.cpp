/*
 * Keeps the list of download attempts of a session and moves each from queued to downloading to a
 * final state; the transfer itself is done by the caller. The caller enqueues an effect, takes the
 * next attempt with begin_next, and hands the outcome back to finish under the attempt's id. One
 * attempt runs at a time, and finished ones stay as history until room is needed or the list is
 * cleared. The support report reduces that history to numbers, flags and known codes.
 */
#include "app/backend/download_workflow.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

// Counts waiting attempts only, so 16 can wait while another runs. The limit of 64 below covers
// the whole list, finished attempts included.
constexpr std::size_t kMaxQueued = 16;
constexpr std::size_t kMaxAttempts = 64;
// 24 hours in milliseconds.
constexpr std::uint64_t kMaxElapsed = 86400000;
constexpr std::uint64_t kMaxBytes = 134217728;

constexpr std::array<std::string_view, 12> kStages = {
    "session",          "owned-metadata", "ownership-link", "binary-transfer", "metadata-recheck", "metadata-changed",
    "binary-import",    "receipt",        "presentation",   "artwork",         "cancelled",        "queue"};
constexpr std::array<std::string_view, 18> kReasons = {
    "http",          "connection",       "timeout",          "incomplete",  "empty",          "size-limit",
    "read",          "cancelled",        "invalid-session",  "invalid-metadata", "identity-changed", "invalid-link",
    "metadata-changed", "invalid-binary", "local-storage",   "presentation", "queue-full",    "unknown"};

template <std::size_t N>
std::string safe_code(const std::string& code, const std::array<std::string_view, N>& list) {
    // Text outside the fixed list never reaches the report: "receipt" passes, an empty code
    // becomes "none", and a stray message with a path in it becomes "unknown". A new stage or
    // reason must be added to its list to show up.
    if (code.empty()) return "none";
    return std::find(list.begin(), list.end(), code) != list.end() ? code : "unknown";
}

bool active(DownloadState state) { return state == DownloadState::Queued || state == DownloadState::Downloading; }

}  // namespace

const char* download_state_name(DownloadState state) noexcept {
    switch (state) {
        case DownloadState::Queued: return "Queued";
        case DownloadState::Downloading: return "Downloading";
        case DownloadState::Downloaded: return "Downloaded";
        case DownloadState::ImportedWithWarning: return "Imported with warning";
        case DownloadState::DownloadFailed: return "Download failed";
        case DownloadState::Cancelled: return "Cancelled";
    }
    return "Unknown";
}

bool DownloadWorkflow::enqueue(const catalog::Effect& effect) {
    // Only a queued or running attempt blocks its guid, so an effect whose download failed or
    // finished can be queued again.
    if (pending_count() >= kMaxQueued || contains_active(effect.guid)) return false;
    // Copied before the eviction below, so if the conversion throws, the history is still intact.
    catalog::Effect copy = catalog::Effect::from_json(effect.to_json());
    if (attempts.size() >= kMaxAttempts) {
        // Attempts are appended in order, so this drops the oldest finished one. Queued and
        // running attempts are never evicted.
        const auto finished = std::find_if(attempts.begin(), attempts.end(), [](const DownloadAttempt& a) { return !active(a.state); });
        if (finished == attempts.end()) return false;
        attempts.erase(finished);
    }
    DownloadAttempt attempt;
    // Ids are not reused, not even after clear, so a late finish cannot hit a newer attempt.
    attempt.id = next_id++;
    attempt.effect = std::move(copy);
    attempts.push_back(std::move(attempt));
    return true;
}

std::optional<DownloadAttempt> DownloadWorkflow::begin_next() {
    if (has_running()) return std::nullopt;
    for (DownloadAttempt& attempt : attempts) {
        if (attempt.state == DownloadState::Queued) {
            attempt.state = DownloadState::Downloading;
            // The caller gets a copy taken after the state change. Until finish is called with its
            // id, has_running stays true and no other attempt starts.
            return attempt;
        }
    }
    return std::nullopt;
}

bool DownloadWorkflow::finish(std::uint64_t id, AcquisitionResult result, std::uint64_t elapsed_ms, bool artwork_missing) {
    // The state must match as well as the id, so a second finish for the same attempt changes
    // nothing and returns false.
    const auto found = std::find_if(attempts.begin(), attempts.end(), [id](const DownloadAttempt& a) {
        return a.id == id && a.state == DownloadState::Downloading;
    });
    if (found == attempts.end()) return false;
    if (result.effect) {
        // An imported effect is never shown as failed. If it is installed but, say, its artwork is
        // missing or its receipt was not saved, the attempt ends as imported with a warning.
        const bool complete = result.stage.empty() && result.presentation_bound && result.receipt_saved && !artwork_missing;
        found->state = complete ? DownloadState::Downloaded : DownloadState::ImportedWithWarning;
    } else {
        found->state = result.stage == "cancelled" ? DownloadState::Cancelled : DownloadState::DownloadFailed;
    }
    // Moved only now, because the choice of state above still reads the effect and the stage.
    found->result = std::move(result);
    found->elapsed_ms = std::min(elapsed_ms, kMaxElapsed);
    found->artwork_missing = artwork_missing;
    return true;
}

void DownloadWorkflow::cancel_pending() {
    for (DownloadAttempt& attempt : attempts) {
        // The running attempt is left alone; its end, cancelled or not, comes through finish.
        if (attempt.state != DownloadState::Queued) continue;
        attempt.state = DownloadState::Cancelled;
        attempt.result.stage = "cancelled";
        attempt.result.reason = "cancelled";
    }
}

// Drops a running attempt too; its later finish finds no match and returns false.
void DownloadWorkflow::clear() { attempts.clear(); }

bool DownloadWorkflow::contains_active(const std::string& guid) const {
    return std::any_of(attempts.begin(), attempts.end(),
                       [&](const DownloadAttempt& a) { return active(a.state) && a.effect.guid == guid; });
}

std::size_t DownloadWorkflow::pending_count() const {
    return static_cast<std::size_t>(std::count_if(attempts.begin(), attempts.end(),
                                                  [](const DownloadAttempt& a) { return a.state == DownloadState::Queued; }));
}

bool DownloadWorkflow::has_running() const {
    return std::any_of(attempts.begin(), attempts.end(),
                       [](const DownloadAttempt& a) { return a.state == DownloadState::Downloading; });
}

std::string DownloadWorkflow::support_report() const {
    json::Array list;
    for (const DownloadAttempt& a : attempts) {
        const AcquisitionResult& r = a.result;
        json::Object item;
        item.emplace("attempt", json::Value(a.id));
        item.emplace("effectId", json::Value(static_cast<std::uint64_t>(a.effect.id)));
        item.emplace("state", json::Value(download_state_name(a.state)));
        item.emplace("stage", json::Value(safe_code(r.stage, kStages)));
        item.emplace("reason", json::Value(safe_code(r.reason, kReasons)));
        // Anything outside 100 to 599 is reported as 0, so a made-up status such as 999 does not
        // look like a server reply.
        item.emplace("httpStatus", json::Value(static_cast<std::uint64_t>(
                                       r.http_status >= 100 && r.http_status <= 599 ? r.http_status : 0)));
        item.emplace("bytesReceived", json::Value(std::min(r.bytes_received, kMaxBytes)));
        item.emplace("elapsedMs", json::Value(a.elapsed_ms));
        item.emplace("binaryImported", json::Value(r.effect.has_value()));
        item.emplace("receiptSaved", json::Value(r.receipt_saved));
        item.emplace("presentationBound", json::Value(r.presentation_bound));
        item.emplace("artworkMissing", json::Value(a.artwork_missing));
        list.emplace_back(std::move(item));
    }
    json::Object report;
    report.emplace("schemaVersion", json::Value(std::uint64_t{1}));
    report.emplace("application", json::Value("Orvex Audio Desktop"));
    report.emplace("version", json::Value("0.2.34"));
    // A promise to the person who shares the report: of the effect only the numeric id is written,
    // and a new field has to keep to this text.
    report.emplace("scope", json::Value("session-only; no credentials, URLs, account IDs, effect names, paths or board data"));
    report.emplace("attempts", json::Value(std::move(list)));
    return json::stringify(json::Value(std::move(report)));
}

}  // namespace orvex::plugin::backend
