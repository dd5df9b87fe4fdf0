// Sync of the account's model library records (no payloads) against the TLS cloud stand-in
// on loopback: a pack list of 500 variants in 50 packs, each with cover and avatar
// addresses; time per sync (first, then warm) and the process's peak memory growth.
//
//   orvex_model_sync_bench [variants] [rounds]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/backend/account.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/library/model_library_workflow.hpp"
#include "support/cloud_server.hpp"

namespace fs = std::filesystem;
using namespace orvex::plugin;
using namespace orvex::plugin::backend;

namespace {

// Keeps no credential: `load` finds nothing, so each run has to sign in, and nothing of the
// session is left behind when the bench ends.
class SessionOnlyStore : public CredentialStore {
public:
    std::optional<std::string> load() override { return std::nullopt; }
    void save(const std::string&) override {}
    void erase() override {}
};

std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

// The peak resident size, from the VmHWM line. The number starts after the 6 characters of the
// label; strtol skips the blanks before it and stops at the unit. Gives -1 when the file or the
// line cannot be read.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}
long current_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}
// Writing 5 to clear_refs makes Linux lower the peak resident size to the current one. The
// temporary stream is flushed and closed at the end of the statement, so the reset is done on
// return; a failed write goes unnoticed and leaves the old peak standing.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Packs are filled ten at a time and the last takes the rest: 500 variants give 50 packs, 25 give
// packs of 10, 10 and 5, and 0 gives none.
ModelInventory inventory_of(int variants, const std::string& images) {
    ModelInventory inventory;
    const int per_pack = 10;
    for (int p = 0; p * per_pack < variants; ++p) {
        ModelPack pack;
        pack.guid = uuid(p + 1);
        pack.tone3000ToneId = std::to_string(10000 + p);
        pack.name = "Tone pack number " + std::to_string(p);
        pack.author = "Creator " + std::to_string(p % 17);
        pack.gearType = p % 5 == 0 ? "ir" : "amp-head";
        pack.defaultModelGuid = "00000000-0000-0000-0000-000000000000";
        for (int v = 0; v < per_pack && p * per_pack + v < variants; ++v) {
            // The variant's number across all packs (pack 3, variant 4 is 34), which keeps guids,
            // model ids and covers distinct between packs. Model guids count from 100000, well
            // clear of the pack guids 1 to 50 of a default run.
            const int n = p * per_pack + v;
            OwnedModel m;
            m.guid = uuid(100000 + n);
            m.packGuid = pack.guid;
            m.tone3000ToneId = pack.tone3000ToneId;
            m.tone3000ModelId = std::to_string(500000 + n);
            m.name = pack.name;
            m.label = "Variant " + std::to_string(v) + " with a descriptive label";
            m.gearType = pack.gearType;
            m.author = pack.author;
            m.imageUrl = images + "cover-" + std::to_string(n) + ".png";
            // Uses the same p % 17 as the author's name, so packs by one creator share an avatar
            // address, while each variant has a cover of its own.
            m.authorAvatarUrl = images + "avatar-" + std::to_string(p % 17) + ".png";
            pack.models.push_back(m);
        }
        inventory.packs.push_back(pack);
    }
    return inventory;
}

}  // namespace

int main(int argc, char** argv) {
    const int variants = argc > 1 ? std::atoi(argv[1]) : 500;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    juce::ScopedJuceInitialiser_GUI runtime;
    const fs::path root = fs::temp_directory_path() / ("orvex-model-sync-bench-" + std::to_string(::getpid()));
    testing::CloudServer server;
    server.install_settings();
    server.on("/Users/auth/email", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"data":{"authenticationData":{"id":"7","accessToken":{"value":"access.tok","expirationTime":4000000000},"refreshToken":{"value":"refresh","expirationTime":4000000000}},"authenticatedUser":{"id":7,"email":"ann@example.com"}}})",
                      "application/json");
    });
    // Serialised once, ahead of the timed part, so that building the list does not count as sync
    // time. The handler below holds it by reference: it must stay alive and unchanged for as long
    // as syncs run. The handler answers from within this process, so its copies of the reply count
    // towards the measured memory.
    const std::string reply = inventory_of(variants, cloud_settings()->store_base + "orvex-audio-pedal-images/").to_json();
    server.on("/nam/tone-packs", [&reply](const httplib::Request&, httplib::Response& r) {
        r.set_content(reply, "application/json");
    });
    auto account = std::make_shared<CustomerAccount>(std::make_shared<SessionOnlyStore>(), https_get);
    // Has to succeed before the workflow is used: the syncs below are meant to run with a
    // signed-in account, so a failure ends the bench here.
    if (!account->sign_in("ann@example.com", "pw", false, nullptr, true).signed_in) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    const ModelLibraryWorkflow workflow(account, LocalEffectLibrary{root / "Orvex Audio Desktop" / "Effects"});

    // Read just before the peak is reset, as the baseline for the growth. The peak is not reset
    // again, so the final figure covers the first sync and all the warm ones: 40000 KiB before and
    // a peak of 46000 print as 6000 above.
    const long before = current_kib();
    reset_peak();
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    const ModelLibraryView first = workflow.sync(nullptr);
    const double first_ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    std::size_t count = 0;
    for (const auto& pack : first.inventory.packs) count += pack.models.size();
    // `best_ms` starts above and `worst_ms` below what a round can take, so the first round sets
    // both.
    double total_ms = 0, best_ms = 1e9, worst_ms = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto t = clock::now();
        const ModelLibraryView view = workflow.sync(nullptr);
        const double ms = std::chrono::duration<double, std::milli>(clock::now() - t).count();
        total_ms += ms;
        best_ms = std::min(best_ms, ms);
        worst_ms = std::max(worst_ms, ms);
        // An offline view would give a time for something other than a sync with the server, so
        // the run fails rather than print it. The check comes after the clock is read and adds
        // nothing to the round.
        if (view.offline) return 1;
    }
    const long peak = peak_kib();
    std::printf("model library sync: %zu variants in %zu packs, %zu bytes of pack list\n", count,
                first.inventory.packs.size(), reply.size());
    std::printf("  first sync          %8.2f ms\n", first_ms);
    std::printf("  warm sync (%d runs)  mean %.2f ms, best %.2f ms, worst %.2f ms\n", rounds, total_ms / rounds, best_ms,
                worst_ms);
    std::printf("  peak memory         %ld KiB (%ld KiB above the %ld KiB before the first sync)\n", peak, peak - before,
                before);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    // The exit status also checks the result: the first sync must have brought back as many
    // variants as were served.
    return count == static_cast<std::size_t>(variants) ? 0 : 1;
}
