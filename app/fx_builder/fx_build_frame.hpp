#pragma once
// The journaled preamble every FX build operation begins with: a session snapshot, the
// account's journal lease (held until the frame is destroyed), the journal and its record.

#include <memory>
#include <optional>
#include <string>

#include "app/fx_builder/builder_account_key.hpp"
#include "app/fx_builder/fx_build_workflow.hpp"

namespace orvex::plugin::backend {

struct FxBuildWorkflow::Frame {
    CustomerSession session;
    std::string key;
    BuildJournal::Lease lease;
    BuildJournal journal;
    std::optional<BuildRecord> record;

    Frame(FxBuildWorkflow& workflow, CancelFlag const& cancel, BuildView const* expected)
        : session(workflow.account->session_snapshot(cancel)),
          key(builder_account_key(session)),
          lease(workflow.builder, key),
          journal(workflow.builder, key),
          record(journal.read()) {
        if (expected) approved(*expected, session, record);
    }
};

// Overwrites a reply text once it has been parsed.
inline void wipe(std::string& text) noexcept { clear_secret(text); }

}  // namespace orvex::plugin::backend
