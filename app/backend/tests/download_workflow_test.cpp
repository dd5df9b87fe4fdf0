#include "app/backend/download_workflow.hpp"

#include <gtest/gtest.h>

#include <random>

#include "app/model/tests/support/generate.hpp"

using namespace orvex::plugin::backend;
namespace catalog = orvex::catalog;

namespace {

catalog::Effect queued_effect(std::uint32_t id) {
    std::mt19937_64 random(id);
    return orvex::model::testing::generate_effect(random, id);
}

AcquisitionResult installed(const std::string& stage = "") {
    AcquisitionResult r;
    r.effect = orvex::plugin::LibraryEffect{};
    r.stage = stage;
    r.presentation_bound = true;
    r.receipt_saved = true;
    return r;
}

TEST(BackendDownloadWorkflow, the_queue_runs_one_at_a_time_and_refuses_duplicates_and_overflow) {
    DownloadWorkflow w;
    for (std::uint32_t i = 1; i <= 16; ++i) ASSERT_TRUE(w.enqueue(queued_effect(i)));
    EXPECT_FALSE(w.enqueue(queued_effect(17)));
    EXPECT_FALSE(w.enqueue(queued_effect(3))) << "already queued";
    const auto first = w.begin_next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 1u);
    EXPECT_FALSE(w.begin_next()) << "one at a time";
    EXPECT_FALSE(w.enqueue(queued_effect(1))) << "downloading";
    EXPECT_TRUE(w.enqueue(queued_effect(17)));
    EXPECT_FALSE(w.finish(2, installed(), 5, false)) << "queued, not downloading";
    EXPECT_TRUE(w.finish(1, installed(), 90000000, false));
    EXPECT_FALSE(w.finish(1, installed(), 5, false)) << "already finished";
    EXPECT_EQ(w.attempts[0].state, DownloadState::Downloaded);
    EXPECT_EQ(w.attempts[0].elapsed_ms, 86400000u);
    EXPECT_TRUE(w.enqueue(queued_effect(1)) == false) << "16 queued again";
    w.begin_next();
    EXPECT_TRUE(w.enqueue(queued_effect(1)));
    EXPECT_GT(w.attempts.back().id, first->id);

    // The states a finished attempt takes.
    const struct {
        AcquisitionResult result;
        bool artwork_missing;
        DownloadState state;
    } cases[] = {
        {installed(), false, DownloadState::Downloaded},
        {installed(), true, DownloadState::ImportedWithWarning},
        {installed("receipt"), false, DownloadState::ImportedWithWarning},
        {[] { AcquisitionResult r; r.stage = "cancelled"; return r; }(), false, DownloadState::Cancelled},
        {[] { AcquisitionResult r; r.stage = "binary-import"; return r; }(), false, DownloadState::DownloadFailed},
    };
    for (const auto& c : cases) {
        DownloadWorkflow one;
        one.enqueue(queued_effect(1));
        one.finish(one.begin_next()->id, c.result, 1, c.artwork_missing);
        EXPECT_EQ(one.attempts[0].state, c.state) << download_state_name(c.state);
    }

    w.cancel_pending();
    EXPECT_EQ(w.pending_count(), 0u);
    EXPECT_TRUE(w.has_running());
    w.clear();
    EXPECT_TRUE(w.attempts.empty());
    EXPECT_STREQ(download_state_name(static_cast<DownloadState>(6)), "Unknown");
}

TEST(BackendDownloadWorkflow, a_full_list_makes_room_from_its_oldest_finished_attempt) {
    DownloadWorkflow w;
    for (std::uint32_t i = 1; i <= 64; ++i) {
        ASSERT_TRUE(w.enqueue(queued_effect(i)));
        if (i > 48) continue;
        w.finish(w.begin_next()->id, installed(), 1, false);
    }
    // 48 finished, 16 queued: the oldest finished one goes.
    w.finish(w.begin_next()->id, installed(), 1, false);
    ASSERT_TRUE(w.enqueue(queued_effect(100)));
    EXPECT_EQ(w.attempts.size(), 64u);
    EXPECT_EQ(w.attempts.front().id, 2u);

    catalog::Effect broken = queued_effect(300);
    broken.guid = std::string(300, 'x');
    DownloadWorkflow empty;
    EXPECT_ANY_THROW(empty.enqueue(broken));
    EXPECT_TRUE(empty.attempts.empty());
}

TEST(BackendDownloadWorkflow, the_support_report_holds_only_listed_codes_and_bounded_numbers) {
    DownloadWorkflow w;
    EXPECT_EQ(w.support_report(),
              "{\"application\":\"Orvex Audio Desktop\",\"attempts\":[],\"schemaVersion\":1,\"scope\":\"session-only; no "
              "credentials, URLs, account IDs, effect names, paths or board data\",\"version\":\"0.2.34\"}");
    w.enqueue(queued_effect(7));
    w.enqueue(queued_effect(8));
    AcquisitionResult r;
    r.stage = "https://secret.example/token";
    r.reason = "missing-version-controls";
    r.http_status = 600;
    r.bytes_received = 200000000;
    w.finish(w.begin_next()->id, r, 12, true);
    const std::string report = w.support_report();
    EXPECT_NE(report.find("{\"artworkMissing\":true,\"attempt\":1,\"binaryImported\":false,\"bytesReceived\":134217728,"
                          "\"effectId\":7,\"elapsedMs\":12,\"httpStatus\":0,\"presentationBound\":false,\"reason\":\"unknown\","
                          "\"receiptSaved\":false,\"stage\":\"unknown\",\"state\":\"Download failed\"}"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\"effectId\":8,\"elapsedMs\":0,\"httpStatus\":0,\"presentationBound\":false,\"reason\":\"none\","
                          "\"receiptSaved\":false,\"stage\":\"none\",\"state\":\"Queued\""),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("secret"), std::string::npos);
}

}  // namespace
