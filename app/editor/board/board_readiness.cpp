// Board readiness: library matching, the worker line, the summary, the troubleshooting text
// and the redacted diagnostics JSON.

#include "app/editor/board/board_readiness.hpp"

#include <algorithm>

namespace orvex::plugin {

namespace {

bool same_asset(appliance::AssetReference const& a, appliance::AssetReference const& b) {
    return a == b;
}

bool entry_matches(LibraryEffect const& entry, pedalboard::Node const& node) {
    if (entry.id != node.effectSha256) return false;
    if (!entry.asset) return node.assets.empty();
    return node.assets.size() == 1 && same_asset(*entry.asset, node.assets.front());
}

juce::String count(std::uint64_t n) { return juce::String(static_cast<juce::int64>(n)); }
juce::String fixed(double value, int decimals) { return juce::String(value, decimals); }

// This build's processor has one private route (the 1024-frame mailbox route) and no
// GarageBand-specific route.
constexpr bool garageband_route = false;

}  // namespace

BoardReadiness BoardReadiness::inspect(pedalboard::Preset const& preset, LibraryScan const& scan, bool scan_finished) {
    BoardReadiness r;
    auto const& nodes = preset.graph()->nodes();
    r.nodes = static_cast<std::uint32_t>(nodes.size());
    auto const& slots = preset.automation_slots();
    r.assigned_slots =
        static_cast<std::uint32_t>(std::count_if(slots.begin(), slots.end(), [](auto const& s) { return !s.empty(); }));
    for (auto const& node : nodes) {
        if (!node.assets.empty()) ++r.asset_nodes;
        bool const matched = std::any_of(scan.effects.begin(), scan.effects.end(),
                                         [&](LibraryEffect const& e) { return entry_matches(e, node); });
        if (matched) continue;
        bool const proven_missing = std::any_of(node.assets.begin(), node.assets.end(), [&](auto const& asset) {
            return std::any_of(scan.missing_assets.begin(), scan.missing_assets.end(),
                               [&](auto const& m) { return same_asset(m, asset); });
        });
        if (scan_finished && (proven_missing || (!scan.partial && scan.note.isEmpty())))
            ++r.missing_files;
        else
            ++r.unverified_files;
    }
    return r;
}

juce::String BoardReadiness::capacity_summary(GraphTelemetry const& telemetry, bool audio_off) const {
    auto const channels = telemetry.graph_channels;
    if (!audio_off && channels != 0) {
        std::uint64_t const needed = std::uint64_t{nodes} * channels;
        auto const limit = telemetry.last_advertised_worker_limit;
        juce::String text = limit != 0 && needed > limit ? "Over limit: " : "Workers ";
        text << count(needed) << " / " << (limit == 0 ? juce::String("?") : count(limit))
             << (channels == 2 ? " | stereo" : " | mono");
        return text;
    }
    return "Offline | mono " + count(nodes) + ", stereo " + count(2ull * nodes);
}

juce::String BoardReadiness::summary(ProcessingMode mode) const {
    if (missing_files > 0) return count(missing_files) + " pedal(s) missing. Import their exact binaries and model/IR files.";
    if (unverified_files > 0)
        return count(unverified_files) + " pedal(s) not verified by the latest library scan. Refresh effects.";
    if (nodes == 0) return "Empty Pedalboard. Use + to add an effect.";
    if (asset_nodes > 0)
        return mode == ProcessingMode::Fixed
                   ? "Model files found on this Mac. Available model capacity depends on your installed engine."
                   : "Model files found on this Mac. Use Mixing mode for NAM. Available model capacity depends on your "
                     "installed engine.";
    return "Local files found. The engine must still validate and connect the board.";
}

juce::String BoardReadiness::details(std::optional<AudioProfile> const& profile, GraphTelemetry const& telemetry,
                                     engine::RealtimeStats const& stats, bool connected, bool audio_off,
                                     ProcessingMode mode, juce::String const& audio_note,
                                     juce::String const& engine_note, HostCallbackFrames const& frames) const {
    unsigned const channels = telemetry.graph_channels != 0 ? telemetry.graph_channels
                              : profile                     ? profile->guest_channels
                                                            : 0u;
    auto const exact = static_cast<std::uint32_t>(std::max(frames.private_route, 0));
    juce::String text = summary(mode) + "\n\n";
    if (profile) {
        if (profile->host_rate != 0) {
            text << fixed(profile->host_rate / 1000.0, 1) << " kHz" << juce::String::fromUTF8(" \xc2\xb7 ")
                 << (channels == 2 ? "dual mono" : "mono") << juce::String::fromUTF8(" \xc2\xb7 ")
                 << fixed(profile->latency * 1000.0 / profile->host_rate, 2) << " ms plugin latency\n";
            if (profile->ok) {
                if (garageband_route)
                    text << "GarageBand audio buffer: " << count(exact) << " frames. ";
                else if (exact != 0)
                    text << "Private audio route requires exactly " << count(exact) << " host frames. ";
                else
                    text << "Host callback limit: " << count(profile->host_block_limit) << " frames. ";
                text << "Veltrix DSP: " << fixed(profile->guest_rate / 1000.0, 1) << " kHz, " << count(profile->guest_block)
                     << " frames.\n";
            }
        }
        if (!audio_off && frames.announced >= 1) text << "Host reported maximum: " << frames.announced << " frames.\n";
        if (!audio_off && frames.last >= 1) text << "Last host callback: " << frames.last << " frames.\n";
    }
    if (nodes == 0) {
        if (audio_off)
            text << "Audio is off.";
        else if (audio_note.isNotEmpty())
            text << audio_note;
        return text.trimEnd();
    }
    text << "Automation identities: " << count(assigned_slots) << " / 64 ("
         << juce::String(static_cast<juce::int64>(assigned_slots) - static_cast<juce::int64>(nodes)) << " retired).\n";
    if (nodes >= 64 || assigned_slots >= 64)
        text << "No free identity. Removing/undoing pedals retains slots; load a new preset to replace the map.\n";
    text << "Worker estimate: " << count(nodes) << " mono / " << count(2ull * nodes)
         << " stereo. Bypass does not release workers.\n";
    auto const limit = telemetry.last_advertised_worker_limit;
    if (limit != 0) {
        text << "Last advertised service limit: " << count(limit)
             << " workers, shared with other clients. Free capacity is unknown.\n";
        if (channels != 0 && std::uint64_t{nodes} * channels > limit)
            text << "This board exceeds that configured worker limit. Reduce pedal count.\n";
    } else {
        text << "Service worker limit not negotiated. The developer helper default is not a capacity guarantee.\n";
    }
    if (audio_off)
        text << "Audio device is off. No live-audio readiness is implied.\n";
    else if (audio_note.isNotEmpty())
        text << audio_note << "\n";
    else if (telemetry.pedalboard_ready)
        text << "Pedalboard ready.\n";
    else if (telemetry.private_route_active && !telemetry.automatic_retries_stopped)
        text << "Preparing the Pedalboard.\n";
    else if (connected)
        text << "Graph connection active; connection alone does not prove wet audio.\n";
    else if (telemetry.awaiting_audio)
        text << "The board is ready in the engine and starts with the audio. A stopped DAW sends none until you press "
                "Play.\n";
    else
        text << "Graph not connected; audio may be latency-matched dry fallback.\n";
    if (engine_note.isNotEmpty()) text << engine_note << "\n";
    juce::String const limit_text = limit != 0 ? count(limit) : juce::String("a fixed number of");
    unsigned const factor = channels >= 2 ? channels : 1u;
    auto const needed = count(std::uint64_t{nodes} * factor);
    if (telemetry.capacity_state == 1)
        text << "This board is too big for the engine. The engine runs " << limit_text
             << " effects at once, and this board needs " << needed
             << (channels == 2 ? " because each pedal on a stereo track counts twice" : "")
             << ". Remove a pedal, then Retry engine.\n";
    else if (telemetry.capacity_state == 2)
        text << "The engine is full. It runs " << limit_text
             << " effects at once, shared by every Orvex Audio board open on this Mac: the Orvex Audio app and each "
                "track in a DAW. A pedal on a stereo track counts twice. This board needs "
             << needed
             << " and the others are using too many. Close another board (quit the Orvex Audio app, or remove the "
                "plug-in from another track), then Retry engine.\n";
    if (telemetry.automatic_retries_stopped)
        text << "Automatic retries stopped. Retry engine requests one new bounded attempt sequence on the next audio "
                "callback; it does not restart the service or change your board.\n";
    text << "The worker number is a last-advertised maximum, not free capacity or CPU qualification. Known-limit "
            "guards apply only to growing editor changes while audio is prepared.\n";
    if (mode == ProcessingMode::Live)
        text << "Live 256 remains experimental. Use Mixing for current DAW tests.\n";
    else if (mode == ProcessingMode::Mixing)
        text << "Mixing provides scheduling reserve, not extra sustained throughput.\n";
    if (profile && profile->render_policy == RenderPolicy::realtime && telemetry.measured_blocks >= 32 &&
        profile->guest_rate != 0) {
        double const quantum = profile->guest_block * 1'000'000'000.0 / profile->guest_rate;
        double const work = static_cast<double>(telemetry.mean_service_work_ns);
        text << "Measured mean service work: " << fixed(work / 1000.0, 1) << " us / " << fixed(quantum / 1000.0, 1)
             << " us audio quantum.\n";
        if (quantum < work)
            text << "Mean work exceeds the audio budget. Reduce the board; higher latency cannot fix sustained "
                    "overload.\n";
    }
    if (exact != 0)
        text << "Private callbacks returned dry " << count(stats.dry_callbacks) << ", including " << count(stats.underruns)
             << " submitted bursts without a usable reply.\n";
    else
        text << "Underruns " << count(stats.underruns) << ", stale " << count(stats.stale) << ", overruns "
             << count(stats.overruns) << ".\n";
    text << "These observations are not a dropout-free or endurance qualification.";
    return text;
}

juce::String BoardReadiness::redacted_json(std::optional<AudioProfile> const& profile, GraphTelemetry const& telemetry,
                                           engine::RealtimeStats const& stats, ProcessingMode mode, bool connected,
                                           bool audio_off, HostCallbackFrames const& frames) const {
    auto* object = new juce::DynamicObject();
    juce::var root(object);
    auto set = [object](char const* key, juce::var value) { object->setProperty(key, std::move(value)); };
    auto n = [](std::uint64_t v) { return juce::var(static_cast<juce::int64>(v)); };
    auto const channels = telemetry.graph_channels;
    auto const exact = static_cast<std::uint32_t>(std::max(frames.private_route, 0));
    set("schemaVersion", 2);
    set("kind", "orvex-board-diagnostics");
    set("nodes", n(nodes));
    set("assignedSlots", n(assigned_slots));
    set("missingFiles", n(missing_files));
    set("unverifiedFiles", n(unverified_files));
    set("assetNodes", n(asset_nodes));
    set("monoWorkers", n(nodes));
    set("stereoWorkers", n(2ull * nodes));
    set("lastAdvertisedWorkerLimit", n(telemetry.last_advertised_worker_limit));
    set("freeWorkerCapacity", "unknown");
    set("graphChannels", n(channels));
    set("requiredWorkers", n(std::uint64_t{nodes} * channels));
    set("capacityState", telemetry.capacity_state == 1   ? "configured-limit"
                         : telemetry.capacity_state == 2 ? "shared-budget"
                                                         : "not-blocked");
    set("automaticRetriesStopped", telemetry.automatic_retries_stopped);
    set("mode", mode == ProcessingMode::Fixed ? "automatic" : mode == ProcessingMode::Mixing ? "mixing" : "live-experimental");
    set("connected", connected);
    set("audioDeviceOff", audio_off);
    if (profile) {
        set("profileSupported", profile->ok);
        set("pluginLatencyFrames", n(profile->latency));
        if (!audio_off && frames.announced >= 1) set("hostReportedMaximumFrames", frames.announced);
        if (!audio_off && frames.last >= 1) set("observedHostCallbackFrames", frames.last);
        if (profile->host_rate != 0) {
            set("hostSampleRateHz", n(profile->host_rate));
            set("guestSampleRateHz", n(profile->guest_rate));
            if (garageband_route) {
                set("garagebandHostCallbackFrames", n(exact));
                set("pedalboardReady", telemetry.pedalboard_ready);
                set("delayedDryCallbacks", n(stats.dry_callbacks));
            } else if (exact != 0) {
                set("privateExactHostCallbackFrames", n(exact));
                set("privateDelayedDryCallbacks", n(stats.dry_callbacks));
            } else {
                set("maximumHostCallbackFrames", n(profile->host_block_limit));
            }
            set("guestBlockFrames", n(profile->guest_block));
            set("renderPolicy", profile->render_policy == RenderPolicy::non_realtime ? "offline" : "realtime");
        }
    }
    set("meanServiceWorkNs", n(telemetry.mean_service_work_ns));
    set("measuredBlocks", n(telemetry.measured_blocks));
    set("underruns", n(stats.underruns));
    set("stale", n(stats.stale));
    set("overruns", n(stats.overruns));
    set("realtimeQualified", false);
    return juce::JSON::toString(root, false, 15);
}

}  // namespace orvex::plugin
