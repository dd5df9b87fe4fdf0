/*
 * Makes journal records whose optional fields match the phase asked for, with ids that come out
 * the same on each call.
 */
#pragma once
// Small journal values shared by the FX builder's suites.

#include <string>

#include "app/fx_builder/build_journal.hpp"

namespace orvex::plugin::backend::testing {

inline std::string key(char digit = 'a') { return std::string(64, digit); }
inline std::string uuid(int n) {
    char text[37];
    // 8 + 16 + 12 characters and the NUL fill `text` exactly: uuid(1) is
    // 00000001-0000-4000-8000-000000000001.
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

inline BuildRecord record_in(BuildPhase phase, int n = 1) {
    BuildRecord record;
    record.operation = uuid(n);
    record.name = "Warm drive";
    // Records in these two phases carry no draft yet, so `draft_id` and `guid` keep their
    // defaults.
    bool const early = phase == BuildPhase::create_sent || phase == BuildPhase::handoff_sent;
    if (!early) {
        record.draft_id = 7;
        record.guid = uuid(1000 + n);
    }
    if (phase == BuildPhase::published || phase == BuildPhase::installed) {
        record.effect_id = 42;
        record.version = "1.0.0";
    }
    if (phase == BuildPhase::installed) record.binary_hash = std::string(64, 'b');
    if (phase == BuildPhase::handoff_sent)
        record.preset_handoff = SavedPresetFxHandoff{uuid(2000), uuid(3000), 3, 2, std::string(64, 'c')};
    record.phase = phase;
    return record;
}

}  // namespace orvex::plugin::backend::testing
