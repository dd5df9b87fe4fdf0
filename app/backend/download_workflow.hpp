#pragma once

// The queue of owned-effect downloads behind the account page: every attempt of the
// session with its outcome, one running at a time, and a support report that carries only
// counters, codes and flags. No input or output and no thread; its owner drives it on the
// message thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/backend/acquisition.hpp"

namespace orvex::plugin::backend {

enum class DownloadState : std::uint32_t {
    Queued = 0,
    Downloading = 1,
    Downloaded = 2,
    ImportedWithWarning = 3,
    DownloadFailed = 4,
    Cancelled = 5,
};

const char* download_state_name(DownloadState state) noexcept;

struct DownloadAttempt {
    std::uint64_t id = 0;
    catalog::Effect effect;
    DownloadState state = DownloadState::Queued;
    AcquisitionResult result;
    std::uint64_t elapsed_ms = 0;
    bool artwork_missing = false;
};

struct DownloadWorkflow {
    std::uint64_t next_id = 1;
    std::vector<DownloadAttempt> attempts;

    bool enqueue(const catalog::Effect& effect);
    std::optional<DownloadAttempt> begin_next();
    bool finish(std::uint64_t id, AcquisitionResult result, std::uint64_t elapsed_ms, bool artwork_missing);
    void cancel_pending();
    void clear();
    bool contains_active(const std::string& guid) const;
    std::size_t pending_count() const;
    bool has_running() const;
    std::string support_report() const;
};

}  // namespace orvex::plugin::backend
