// Board readiness, the Veltrix budget check and the model picker's rows: one golden text
// per situation.

#include <gtest/gtest.h>

#include "app/editor/board/board_readiness.hpp"
#include "app/editor/board/local_model_picker.hpp"
#include "app/editor/board/pedal_canvas.hpp"
#include "app/editor/board/pedal_card.hpp"
#include "app/editor/board/veltrix_compatibility.hpp"
#include "app/editor/tests/board_test_nodes.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using board_test::model_node;

LibraryEffect entry_for(pedalboard::Node const& node, juce::String name = "Pedal") {
    LibraryEffect e;
    e.id = node.effectSha256;
    e.name = std::move(name);
    if (!node.assets.empty()) e.asset = node.assets.front();
    return e;
}

pedalboard::Preset preset_of(std::vector<pedalboard::Node> nodes, std::string name = "Secret Gig /home/someone/boards") {
    pedalboard::Preset::Slots slots{};
    for (std::size_t i = 0; i < nodes.size(); ++i) slots[i] = nodes[i].id;
    return pedalboard::Preset::create(pedalboard::Snapshot::create(std::move(nodes), 1, 256), slots, std::move(name), 0.0f,
                                      0.0f);
}

LibraryScan clean_scan(std::vector<LibraryEffect> entries) {
    LibraryScan s;
    s.effects = std::move(entries);
    return s;
}

TEST(BoardEditReadiness, summary_names_the_first_problem_of_the_board) {
    auto const pedal = effect_node("pedal-one", '1');
    auto const amp = model_node("amp", 'a');
    auto other_file = amp;
    other_file.assets[0].sha256 = std::string(64, 'b');
    LibraryScan partial = clean_scan({});
    partial.partial = true;
    LibraryScan noted = clean_scan({});
    noted.note = "Some effects could not be read.";
    LibraryScan proven = partial;
    proven.missing_assets.push_back(amp.assets[0]);
    struct Case {
        char const* name;
        pedalboard::Preset preset;
        LibraryScan scan;
        bool finished;
        ProcessingMode mode;
        char const* summary;
    };
    std::vector<Case> const cases = {
        {"empty", preset_of({}), clean_scan({}), true, ProcessingMode::Fixed, "Empty Pedalboard. Use + to add an effect."},
        {"missing after a clean scan", preset_of({pedal}), clean_scan({}), true, ProcessingMode::Fixed,
         "1 pedal(s) missing. Import their exact binaries and model/IR files."},
        {"scan still pending", preset_of({pedal}), clean_scan({}), false, ProcessingMode::Fixed,
         "1 pedal(s) not verified by the latest library scan. Refresh effects."},
        {"scan cut short", preset_of({pedal}), partial, true, ProcessingMode::Fixed,
         "1 pedal(s) not verified by the latest library scan. Refresh effects."},
        {"scan with a note", preset_of({pedal}), noted, true, ProcessingMode::Fixed,
         "1 pedal(s) not verified by the latest library scan. Refresh effects."},
        {"file proven missing by a cut-short scan", preset_of({amp}), proven, true, ProcessingMode::Fixed,
         "1 pedal(s) missing. Import their exact binaries and model/IR files."},
        {"installed renderer with another file", preset_of({amp}), clean_scan({entry_for(other_file)}), true,
         ProcessingMode::Fixed, "1 pedal(s) missing. Import their exact binaries and model/IR files."},
        {"model found, automatic mode", preset_of({amp, pedal}), clean_scan({entry_for(amp), entry_for(pedal)}), true,
         ProcessingMode::Fixed,
         "Model files found on this Mac. Available model capacity depends on your installed engine."},
        {"model found, live mode", preset_of({amp}), clean_scan({entry_for(amp)}), true, ProcessingMode::Live,
         "Model files found on this Mac. Use Mixing mode for NAM. Available model capacity depends on your installed "
         "engine."},
        {"everything local", preset_of({pedal}), clean_scan({entry_for(pedal)}), false, ProcessingMode::Live,
         "Local files found. The engine must still validate and connect the board."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BoardReadiness::inspect(c.preset, c.scan, c.finished).summary(c.mode), c.summary);
    }
}

TEST(BoardEditReadiness, capacity_line_per_situation) {
    BoardReadiness two;
    two.nodes = 2;
    struct Case {
        char const* name;
        std::uint8_t channels;
        std::uint16_t limit;
        bool audio_off;
        char const* line;
    };
    for (auto const& c : std::vector<Case>{
             {"mono within the limit", 1, 16, false, "Workers 2 / 16 | mono"},
             {"dual mono over the limit", 2, 3, false, "Over limit: 4 / 3 | stereo"},
             {"limit not negotiated", 1, 0, false, "Workers 2 / ? | mono"},
             {"no graph runtime", 0, 0, false, "Offline | mono 2, stereo 4"},
             {"audio off", 2, 3, true, "Offline | mono 2, stereo 4"},
         }) {
        SCOPED_TRACE(c.name);
        GraphTelemetry t;
        t.graph_channels = c.channels;
        t.last_advertised_worker_limit = c.limit;
        EXPECT_EQ(two.capacity_summary(t, c.audio_off), c.line);
    }
}

TEST(BoardEditReadiness, details_of_an_empty_board_stop_after_the_audio_lines) {
    auto const r = BoardReadiness::inspect(preset_of({}), clean_scan({}), true);
    EXPECT_EQ(r.details(std::nullopt, {}, {}, false, false, ProcessingMode::Fixed, {}, {}, {}),
              "Empty Pedalboard. Use + to add an effect.");
    EXPECT_EQ(r.details(std::nullopt, {}, {}, false, true, ProcessingMode::Fixed, {}, {}, {}),
              "Empty Pedalboard. Use + to add an effect.\n\nAudio is off.");
    EXPECT_EQ(r.details(std::nullopt, {}, {}, false, false, ProcessingMode::Fixed, "This host rate is not supported.", {}, {}),
              "Empty Pedalboard. Use + to add an effect.\n\nThis host rate is not supported.");
}

struct Route {
    std::optional<AudioProfile> profile;
    GraphTelemetry telemetry;
    engine::RealtimeStats stats;
    HostCallbackFrames frames;
};

// Two pedals on a dual mono graph against an advertised limit of 3, live in a DAW.
Route overloaded_route() {
    Route r;
    AudioProfile p;
    p.ok = true;
    p.host_rate = 44100;
    p.guest_rate = 44100;
    p.latency = 384;
    p.guest_block = 128;
    p.host_block_limit = 512;
    r.profile = p;
    r.telemetry.graph_channels = 2;
    r.telemetry.last_advertised_worker_limit = 3;
    r.telemetry.capacity_state = 1;
    r.telemetry.measured_blocks = 40;
    r.telemetry.mean_service_work_ns = 3000000;
    r.stats.underruns = 1;
    r.stats.stale = 2;
    r.stats.overruns = 3;
    r.frames.announced = 512;
    r.frames.last = 256;
    return r;
}

TEST(BoardEditReadiness, details_of_an_overloaded_dual_mono_board) {
    auto const a = effect_node("a", '1'), b = effect_node("b", '2');
    auto const r = BoardReadiness::inspect(preset_of({a, b}), clean_scan({entry_for(a), entry_for(b)}), true);
    auto const route = overloaded_route();
    EXPECT_EQ(r.details(route.profile, route.telemetry, route.stats, true, false, ProcessingMode::Mixing, {}, {},
                        route.frames),
              juce::String::fromUTF8(
                  "Local files found. The engine must still validate and connect the board.\n\n"
                  "44.1 kHz \xc2\xb7 dual mono \xc2\xb7 8.71 ms plugin latency\n"
                  "Host callback limit: 512 frames. Veltrix DSP: 44.1 kHz, 128 frames.\n"
                  "Host reported maximum: 512 frames.\n"
                  "Last host callback: 256 frames.\n"
                  "Automation identities: 2 / 64 (0 retired).\n"
                  "Worker estimate: 2 mono / 4 stereo. Bypass does not release workers.\n"
                  "Last advertised service limit: 3 workers, shared with other clients. Free capacity is unknown.\n"
                  "This board exceeds that configured worker limit. Reduce pedal count.\n"
                  "Graph connection active; connection alone does not prove wet audio.\n"
                  "This board is too big for the engine. The engine runs 3 effects at once, and this board needs 4 "
                  "because each pedal on a stereo track counts twice. Remove a pedal, then Retry engine.\n"
                  "The worker number is a last-advertised maximum, not free capacity or CPU qualification. Known-limit "
                  "guards apply only to growing editor changes while audio is prepared.\n"
                  "Mixing provides scheduling reserve, not extra sustained throughput.\n"
                  "Measured mean service work: 3000.0 us / 2902.5 us audio quantum.\n"
                  "Mean work exceeds the audio budget. Reduce the board; higher latency cannot fix sustained overload.\n"
                  "Underruns 1, stale 2, overruns 3.\n"
                  "These observations are not a dropout-free or endurance qualification."));
}

TEST(BoardEditReadiness, details_offline_with_a_full_identity_map_and_the_shared_budget_exhausted) {
    std::vector<pedalboard::Node> nodes;
    pedalboard::Preset::Slots slots{};
    for (int i = 0; i < 64; ++i) slots[static_cast<std::size_t>(i)] = "s" + std::to_string(i);
    for (int i = 0; i < 10; ++i) nodes.push_back(effect_node("s" + std::to_string(i), '1'));
    auto const preset = pedalboard::Preset::create(pedalboard::Snapshot::create(nodes, 1, 256), slots, "Full", 0.0f, 0.0f);
    auto const r = BoardReadiness::inspect(preset, clean_scan({}), true);
    GraphTelemetry t;
    t.capacity_state = 2;
    t.automatic_retries_stopped = true;
    engine::RealtimeStats stats;
    stats.dry_callbacks = 5;
    stats.underruns = 4;
    HostCallbackFrames frames;
    frames.private_route = 1024;
    EXPECT_EQ(r.details(std::nullopt, t, stats, false, false, ProcessingMode::Fixed, {}, "Engine 2.1 on this Mac.", frames),
              "10 pedal(s) missing. Import their exact binaries and model/IR files.\n\n"
              "Automation identities: 64 / 64 (54 retired).\n"
              "No free identity. Removing/undoing pedals retains slots; load a new preset to replace the map.\n"
              "Worker estimate: 10 mono / 20 stereo. Bypass does not release workers.\n"
              "Service worker limit not negotiated. The developer helper default is not a capacity guarantee.\n"
              "Graph not connected; audio may be latency-matched dry fallback.\n"
              "Engine 2.1 on this Mac.\n"
              "The engine is full. It runs a fixed number of effects at once, shared by every Orvex Audio board open on "
              "this Mac: the Orvex Audio app and each track in a DAW. A pedal on a stereo track counts twice. This board "
              "needs 10 and the others are using too many. Close another board (quit the Orvex Audio app, or remove the "
              "plug-in from another track), then Retry engine.\n"
              "Automatic retries stopped. Retry engine requests one new bounded attempt sequence on the next audio "
              "callback; it does not restart the service or change your board.\n"
              "The worker number is a last-advertised maximum, not free capacity or CPU qualification. Known-limit "
              "guards apply only to growing editor changes while audio is prepared.\n"
              "Private callbacks returned dry 5, including 4 submitted bursts without a usable reply.\n"
              "These observations are not a dropout-free or endurance qualification.");
}

TEST(BoardEditReadiness, engine_status_line_follows_the_route_state) {
    auto const a = effect_node("a", '1');
    auto const r = BoardReadiness::inspect(preset_of({a}), clean_scan({entry_for(a)}), true);
    struct Case {
        char const* name;
        bool ready, route, stopped, connected, prepared, audio_off;
        char const* line;
    };
    for (auto const& c : std::vector<Case>{
             {"ready", true, true, false, true, true, false, "Pedalboard ready.\n"},
             {"preparing", false, true, false, true, true, false, "Preparing the Pedalboard.\n"},
             {"route with retries stopped", false, true, true, true, false, false,
              "Graph connection active; connection alone does not prove wet audio.\n"},
             {"prepared, waiting for audio", false, false, false, false, true, false,
              "The board is ready in the engine and starts with the audio. A stopped DAW sends none until you press "
              "Play.\n"},
             {"audio off", true, true, false, true, true, true, "Audio device is off. No live-audio readiness is implied.\n"},
         }) {
        SCOPED_TRACE(c.name);
        GraphTelemetry t;
        t.pedalboard_ready = c.ready;
        t.private_route_active = c.route;
        t.automatic_retries_stopped = c.stopped;
        t.awaiting_audio = c.prepared;
        auto const text = r.details(std::nullopt, t, {}, c.connected, c.audio_off, ProcessingMode::Live, {}, {}, {});
        EXPECT_TRUE(text.contains("Service worker limit not negotiated. The developer helper default is not a capacity "
                                  "guarantee.\n" +
                                  juce::String(c.line)))
            << text;
        EXPECT_TRUE(text.contains("Live 256 remains experimental. Use Mixing for current DAW tests.\n"));
        EXPECT_FALSE(text.contains("Measured mean service work: "));
    }
}

TEST(BoardEditReadiness, redacted_json_keeps_its_key_order_and_no_identity) {
    auto const a = model_node("pedal-3f2a", 'a'), b = effect_node("pedal-77c1", 'd');
    auto const r = BoardReadiness::inspect(preset_of({a, b}), clean_scan({entry_for(a)}), true);
    auto const route = overloaded_route();
    // JUCE writes its line breaks as CR LF.
    auto const json = r.redacted_json(route.profile, route.telemetry, route.stats, ProcessingMode::Fixed, true, false,
                                      route.frames)
                          .replace("\r\n", "\n");
    EXPECT_EQ(json, R"({
  "schemaVersion": 2,
  "kind": "orvex-board-diagnostics",
  "nodes": 2,
  "assignedSlots": 2,
  "missingFiles": 1,
  "unverifiedFiles": 0,
  "assetNodes": 1,
  "monoWorkers": 2,
  "stereoWorkers": 4,
  "lastAdvertisedWorkerLimit": 3,
  "freeWorkerCapacity": "unknown",
  "graphChannels": 2,
  "requiredWorkers": 4,
  "capacityState": "configured-limit",
  "automaticRetriesStopped": false,
  "mode": "automatic",
  "connected": true,
  "audioDeviceOff": false,
  "profileSupported": true,
  "pluginLatencyFrames": 384,
  "hostReportedMaximumFrames": 512,
  "observedHostCallbackFrames": 256,
  "hostSampleRateHz": 44100,
  "guestSampleRateHz": 44100,
  "maximumHostCallbackFrames": 512,
  "guestBlockFrames": 128,
  "renderPolicy": "realtime",
  "meanServiceWorkNs": 3000000,
  "measuredBlocks": 40,
  "underruns": 1,
  "stale": 2,
  "overruns": 3,
  "realtimeQualified": false
})");
    for (char const* secret : {"Secret", "/home", "pedal-", "aaaaaaaa", "dddddddd"}) EXPECT_FALSE(json.contains(secret)) << secret;

    // Without a profile only the always-present keys remain; the private route and the
    // audio device being off change what the route keys say.
    auto const bare = BoardReadiness{}.redacted_json(std::nullopt, {}, {}, ProcessingMode::Live, false, true, {});
    auto const parsed = juce::JSON::parse(bare);
    auto* object = parsed.getDynamicObject();
    ASSERT_NE(object, nullptr);
    juce::StringArray keys;
    for (auto const& p : object->getProperties()) keys.add(p.name.toString());
    EXPECT_EQ(keys.joinIntoString(","),
              "schemaVersion,kind,nodes,assignedSlots,missingFiles,unverifiedFiles,assetNodes,monoWorkers,stereoWorkers,"
              "lastAdvertisedWorkerLimit,freeWorkerCapacity,graphChannels,requiredWorkers,capacityState,"
              "automaticRetriesStopped,mode,connected,audioDeviceOff,meanServiceWorkNs,measuredBlocks,underruns,stale,"
              "overruns,realtimeQualified");
    EXPECT_EQ(object->getProperty("mode").toString(), "live-experimental");
    auto route2 = overloaded_route();
    route2.frames.private_route = 1024;
    route2.profile->render_policy = RenderPolicy::non_realtime;
    route2.telemetry.capacity_state = 2;
    auto const priv = juce::JSON::parse(
        r.redacted_json(route2.profile, route2.telemetry, route2.stats, ProcessingMode::Mixing, false, true, route2.frames));
    auto* o2 = priv.getDynamicObject();
    ASSERT_NE(o2, nullptr);
    EXPECT_EQ(static_cast<int>(o2->getProperty("privateExactHostCallbackFrames")), 1024);
    EXPECT_TRUE(o2->hasProperty("privateDelayedDryCallbacks"));
    EXPECT_FALSE(o2->hasProperty("maximumHostCallbackFrames"));
    EXPECT_FALSE(o2->hasProperty("hostReportedMaximumFrames"));
    EXPECT_EQ(o2->getProperty("renderPolicy").toString(), "offline");
    EXPECT_EQ(o2->getProperty("capacityState").toString(), "shared-budget");
    EXPECT_EQ(o2->getProperty("mode").toString(), "mixing");
}

// ---- Veltrix budget ------------------------------------------------------------------------------

LibraryEffect weighted(pedalboard::Node const& node, std::optional<double> weight, std::string version = "1.0.0") {
    auto e = entry_for(node);
    auto binding = std::make_shared<catalog::Binding>();
    binding->effect_sha256 = node.effectSha256;
    binding->effect.id = 42;
    binding->effect.version = std::move(version);
    binding->effect.cpu_weight = weight;
    e.binding = binding;
    e.default_binding = true;
    return e;
}

TEST(BoardEditVeltrix, badge_and_dialog_texts_per_board) {
    auto const p1 = effect_node("p1", '1'), p2 = effect_node("p2", '2'), amp = model_node("amp", 'a'),
               cab = model_node("cab", 'b', "ir");
    struct Case {
        char const* name;
        std::vector<pedalboard::Node> nodes;
        std::vector<LibraryEffect> library;
        std::optional<double> model_weight;
        char const* badge;
        char const* dialog;
    };
    std::vector<Case> const cases = {
        {"two weighted pedals and a model", {p1, p2, amp}, {weighted(p1, 12.0), weighted(p2, 20.5)}, 21.5,
         "Veltrix CPU 54.00 / 70",
         "This Pedalboard fits the physical Veltrix CPU budget.\n\nCPU weight: 54.00 of 70. Veltrix runs in mono. Each "
         "pedal counts once, even when bypassed.\n\nNAM uses 21.5 per model for the reference Veltrix firmware. The "
         "pedal must support the model and file format."},
        {"exactly the budget", {p1, p2}, {weighted(p1, 35.0), weighted(p2, 35.0)}, 21.5, "Veltrix CPU 70.00 / 70", nullptr},
        {"just under", {p1, cab}, {weighted(p1, 55.996)}, 21.5, "Veltrix CPU just under 70", nullptr},
        {"just over", {p1, cab}, {weighted(p1, 56.004)}, 21.5, "Veltrix CPU limit exceeded !",
         "This Pedalboard exceeds the physical Veltrix CPU budget. You can keep using it in Veltrix Native.\n\nCPU weight: "
         "just over 70. Veltrix runs in mono. Each pedal counts once, even when bypassed.\n\nIR uses 14 per cabinet on "
         "Veltrix firmware with IR support. The pedal must support the model and file format."},
        {"one pedal unweighted", {p1, p2}, {weighted(p1, 12.0)}, 21.5, "Veltrix fit unknown",
         "1 pedal has no verified Veltrix CPU weight.\n\nKnown CPU weight: 12.00 of 70. Veltrix runs in mono. Each pedal "
         "counts once, even when bypassed."},
        {"model without a usable weight", {amp, p2}, {}, -1.0, "Veltrix fit unknown",
         "2 pedals have no verified Veltrix CPU weight.\n\nKnown CPU weight: 0.00 of 70. Veltrix runs in mono. Each pedal "
         "counts once, even when bypassed.\n\nNAM uses 21.5 per model for the reference Veltrix firmware. The pedal must "
         "support the model and file format."},
        {"empty board", {}, {}, 21.5, "Veltrix CPU 0.00 / 70",
         "This Pedalboard fits the physical Veltrix CPU budget.\n\nCPU weight: 0.00 of 70. Veltrix runs in mono. Each "
         "pedal counts once, even when bypassed."},
        {"first matching entry wins", {p1}, {weighted(p1, 10.0), weighted(p1, 30.0)}, 21.5, "Veltrix CPU 10.00 / 70",
         nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const board = pedalboard::Snapshot::create(c.nodes, 1, 256);
        auto const fit = VeltrixCompatibility::inspect(*board, c.library, c.model_weight, {});
        EXPECT_EQ(fit.exceeded() ? fit.badge_text() + " !" : fit.badge_text(), c.badge);
        if (c.dialog) {
            EXPECT_EQ(fit.dialog_message(), c.dialog);
        }
    }
    // A fetched weight counts when the record carries none; a bypassed pedal counts too.
    auto bypassed = p1;
    bypassed.bypass = true;
    auto const board = pedalboard::Snapshot::create({bypassed}, 1, 256);
    std::vector<LibraryEffect> const library{weighted(p1, std::nullopt)};
    auto const fetched = VeltrixCompatibility::inspect(*board, library, 21.5, {{library_identity(library[0]), 71.0}});
    EXPECT_EQ(fetched.proposal_warning(),
              "This Pedalboard exceeds the physical Veltrix CPU budget. It can still be used in Veltrix Native.");
    EXPECT_EQ(VeltrixCompatibility::inspect(*board, library, 21.5, {}).proposal_warning(),
              "Veltrix CPU fit is unknown for this Pedalboard. You can still use it in Veltrix Native.");
}

// ---- pedal card layout ---------------------------------------------------------------------------

// The pending processing-mode notice follows the engine status line whatever that line
// is: the audio note in its place, or the audio-off line.
TEST(BoardEditReadiness, the_pending_mode_notice_follows_every_engine_status_line) {
    auto const a = effect_node("a", '1');
    auto const r = BoardReadiness::inspect(preset_of({a}), clean_scan({entry_for(a)}), true);
    juce::String const pending = "Stop playback to apply the Live mode.";
    struct Case {
        char const* name;
        bool audio_off;
        juce::String audio_note, line;
    };
    for (auto const& c : std::vector<Case>{
             {"graph line", false, {}, "Graph not connected; audio may be latency-matched dry fallback.\n"},
             {"audio note", false, "Effects inactive: audio buffer too large.", "Effects inactive: audio buffer too large.\n"},
             {"audio off", true, {}, "Audio device is off. No live-audio readiness is implied.\n"},
         }) {
        SCOPED_TRACE(c.name);
        auto const text = r.details(std::nullopt, {}, {}, false, c.audio_off, ProcessingMode::Mixing, c.audio_note, pending, {});
        EXPECT_TRUE(text.contains(c.line + pending + "\n")) << text;
    }
}

TEST(BoardEditPedalCard, plain_card_layout_and_the_artwork_stomp_area) {
    juce::ScopedJuceInitialiser_GUI gui;
    PedalCard card(effect_node("n", '1'), 0);
    card.setBounds(0, 0, 140, 292);
    // The drawn pedal (aspect 0.58) in the plain slot (16, 44, 108, 200), min(0.56 x 200, 120 - 12) wide.
    auto const body = card.body_bounds();
    EXPECT_FLOAT_EQ(body.getX(), 16.0f);
    EXPECT_NEAR(body.getWidth(), 108.0f, 1e-3);
    EXPECT_NEAR(body.getHeight(), 108.0f / 0.58f, 1e-3);
    EXPECT_NEAR(body.getCentreY(), 144.0f, 1e-3);
    EXPECT_EQ(card.remove_button.getPosition(), juce::Point<int>(16, 10));
    EXPECT_EQ(card.more_button.getPosition(), juce::Point<int>(98, 10));
    EXPECT_EQ(card.left_button.getPosition(), juce::Point<int>(21, 254));
    EXPECT_EQ(card.handle.getPosition(), juce::Point<int>(53, 254));
    EXPECT_EQ(card.right_button.getPosition(), juce::Point<int>(93, 254));
    // Over the drawn pedal's footswitch: 0.26 x 108 + 12 across, centred 0.7 of the way down.
    EXPECT_EQ(card.footswitch.getBounds(), juce::Rectangle<int>(50, 161, 40, 40));

    // With artwork the footswitch covers the stomp area at the face's scale: the down
    // stomper's area when the knobs sit in the up area and none in the down area.
    auto art = std::make_shared<backend::PreparedArtwork>();
    art->effect.pedal_image = catalog::Element{0, 0, 100, 200, "body.png"};
    art->images["body.png"] = juce::Image(juce::Image::ARGB, 100, 200, true);
    art->effect.stomper_up = catalog::Element{0, 0, 100, 100, ""};
    art->effect.stomper_down = catalog::Element{25, 150, 50, 40, ""};
    catalog::Knob knob;
    knob.image = catalog::Element{40, 40, 20, 20, ""};
    art->effect.knobs.push_back(knob);
    EXPECT_EQ(PedalCanvas::stomp_area(art->effect, false).y, 150);
    card.artwork = art;
    card.resized();
    // Scale min(120 / 100, 200 / 200) = 1: the face is centred in the body area.
    EXPECT_EQ(card.footswitch.getBounds(), juce::Rectangle<int>(45, 194, 50, 40));
    // Before its picture arrives the face is the drawn pedal, and so is its footswitch.
    art->images.clear();
    card.resized();
    EXPECT_EQ(card.body_bounds(), body);
    EXPECT_EQ(card.footswitch.getBounds(), juce::Rectangle<int>(50, 161, 40, 40));
    art->effect.knobs[0].image.start_y = 160;  // a knob inside the down area keeps the up area
    EXPECT_EQ(PedalCanvas::stomp_area(art->effect, false).y, 0);
    EXPECT_EQ(effect_name(effect_node("n", '1')), "Effect 11111111");
    EXPECT_EQ(effect_name(model_node("m", 'a')), "NAM model");
    EXPECT_EQ(effect_name(model_node("c", 'a', "ir")), "Cabinet IR");
    auto shorter = effect_node("n", '1');
    shorter.effectSha256 = "abc";
    EXPECT_EQ(effect_name(shorter), "Effect abc");
}

TEST(BoardEditPedalCard, the_grip_starts_a_drag_from_seven_pixels) {
    juce::ScopedJuceInitialiser_GUI gui;
    PedalCard card(effect_node("n", '1'), 0);
    int starts = 0;
    card.handle.on_drag_start = [&] { ++starts; };
    auto drag = [&](float dx) {
        auto const now = juce::Time::getCurrentTime();
        juce::MouseEvent e(juce::Desktop::getInstance().getMainMouseSource(), {10.0f + dx, 10.0f}, {}, 0.0f, 0.0f, 0.0f,
                           0.0f, 0.0f, &card.handle, &card.handle, now, {10.0f, 10.0f}, now, 1, true);
        card.handle.mouseDrag(e);
    };
    drag(6.0f);
    EXPECT_EQ(starts, 0);
    drag(7.0f);
    EXPECT_EQ(starts, 1);
}

// A press that moves on the card's body becomes the grip's drag once the grip is enabled
// (two pedals or more); the release of that press leaves the card unpressed.
TEST(BoardEditPedalCard, a_body_drag_starts_the_grips_drag_from_seven_pixels) {
    juce::ScopedJuceInitialiser_GUI gui;
    struct Case {
        char const* what;
        bool grip_enabled;
        float distance;
        int starts;
    } const cases[] = {{"six pixels", true, 6.0f, 0}, {"seven pixels", true, 7.0f, 1}, {"far", true, 40.0f, 1},
                       {"one pedal: no grip", false, 40.0f, 0}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        PedalCard card(effect_node("n", '1'), 0);
        card.setBounds(0, 0, 140, 292);
        card.handle.setEnabled(c.grip_enabled);
        int starts = 0;
        card.handle.on_drag_start = [&] { ++starts; };
        auto at = [&](float dx) {
            auto const now = juce::Time::getCurrentTime();
            return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {60.0f + dx, 120.0f},
                                    juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 0.0f, 0.0f, 0.0f, 0.0f,
                                    0.0f, &card, &card, now, {60.0f, 120.0f}, now, 1, dx != 0.0f);
        };
        card.mouseDown(at(0.0f));
        card.mouseDrag(at(c.distance / 2));
        card.mouseDrag(at(c.distance));
        card.mouseDrag(at(c.distance));
        EXPECT_EQ(starts, c.starts) << "one drag per press";
        card.mouseUp(at(c.distance));
        EXPECT_EQ(card.getState(), juce::Button::buttonNormal);
    }
}

// ---- model picker rows ---------------------------------------------------------------------------

TEST(BoardEditModelPicker, rows_are_sorted_by_name_and_same_names_carry_their_short_hash) {
    juce::ScopedJuceInitialiser_GUI gui;
    auto make = [](juce::String name, char hex, std::string kind, std::string author) {
        LibraryEffect e = entry_for(model_node("x", hex, kind), std::move(name));
        if (!author.empty()) {
            auto p = std::make_shared<ModelPresentation>();
            p->author = author;
            e.presentation = p;
        }
        return e;
    };
    LocalModelPicker picker({make("Zed", '3', "nam", ""), make("amp", '1', "nam", "Alice"), make("AMP", '2', "namb", ""),
                             make("Room", '4', "ir", "")},
                            {}, {}, juce::File());
    auto const& rows = picker.choices().choices;
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> details;
    for (auto const& r : rows) details.push_back((r.name + " | " + r.detail).toStdString());
    auto const first = rows[0].name == "amp" ? "amp | NAM model / Alice / 11111111" : "AMP | NAM model / 22222222";
    auto const second = rows[0].name == "amp" ? "AMP | NAM model / 22222222" : "amp | NAM model / Alice / 11111111";
    EXPECT_EQ(details, (std::vector<std::string>{first, second, "Room | Cabinet IR", "Zed | NAM model"}));
    EXPECT_TRUE(rows[2].ir);
    EXPECT_FALSE(picker.shows_tone3000_logo());
    EXPECT_FALSE(picker.choose().isEnabled());
    EXPECT_EQ(picker.getComponentID(), "local-model-picker");
}

}  // namespace
}  // namespace orvex::plugin
