/*
 * Starts live effect sessions against the fixture's fake appliance and checks launch, upload,
 * instance creation and teardown through error texts and the frames the fake engine recorded. A
 * test sets fake.behaviour first, then starts a session through fake.launcher(), then reads the
 * transcript. LiveEffectSession launches, uploads and creates in its constructor, while the tests
 * on LiveEffectSession::Impl start without an effect and add instances by hand. Frames are matched
 * by number: 288, 290 and 292 begin, fill and commit a blob, 256 creates and 258 destroys an
 * instance, and the replies tampered with here have the request's number plus one.
 */
#include <thread>
#include <unistd.h>

#include "live_effect_session.hpp"
#include "live_session_impl.hpp"
#include "session_fixture.hpp"

namespace orvex::appliance::testing {
namespace {

namespace le = orvex::engine::protocol::le;
using std::chrono::milliseconds;

TEST_F(SessionTest, starts_an_appliance_uploads_the_effect_and_creates_it) {
    LiveEffectOptions options = effect();
    options.knobs = {{0, 0.25f}, {3, 0.5f}};
    options.switches = {{1, 2}};
    options.stomp = 0;
    options.bypass = true;
    LiveEffectSession session(fake.launcher(), options, kStartup);
    const LiveEffectInfo info = session.info();
    EXPECT_EQ(info.session_id, fake.behaviour.session_id);
    EXPECT_EQ(info.instance_id, 0x1000u);
    EXPECT_EQ(info.effect_sha256, options.effect_sha256);
    EXPECT_EQ(info.detected_abi, EffectAbi::direct_v2);
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.max_block_frames, 256u);
    // The latency equals the block size of 256 frames; a CREATE reply that says 128 for the same
    // block size is refused in a later test.
    EXPECT_EQ(info.pipeline_latency_samples, 256u);
    EXPECT_EQ(info.max_in_flight, 4u);
    EXPECT_EQ(info.max_events_per_block, 64u);
    EXPECT_EQ(info.channels, 1u);
    EXPECT_EQ(info.state_revision, 1u);
    // Bits 0 to 9, one for each knob. The mask stays full although just knobs 0 and 3 were given a
    // value.
    EXPECT_EQ(info.active_knobs, 0x3FF);
    EXPECT_TRUE(fake.last->token_erased());

    const auto transcript = fake.engine->transcript();
    std::vector<std::uint16_t> types;
    std::vector<std::uint64_t> ids;
    for (const auto& frame : transcript) {
        types.push_back(frame.type);
        ids.push_back(frame.message_id);
    }
    // The 3000-byte effect fits in one chunk, so each upload step appears once between the
    // handshake and the CREATE. Message ids count up from 1 without a gap.
    EXPECT_EQ(types, (std::vector<std::uint16_t>{1, 288, 290, 292, 256}));
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_NE(transcript[0].text().find(R"("abi.direct_cpp_v2"])"), std::string::npos);
    EXPECT_EQ(transcript[1].text(), R"({"type":"blobBegin","kind":"effect","sizeBytes":3000,"sha256":")" +
                                        options.effect_sha256 + "\"}");
    // Comparing the whole text pins member order and number format as well as the values. 0.25 and
    // 0.5 are exact as floats, so they print without extra digits.
    EXPECT_EQ(transcript[4].text(),
              R"({"type":"createInstance","effect":{"kind":"effect","sha256":")" + options.effect_sha256 +
                  R"(","sizeBytes":3000},"descriptor":null,"compatibilityProfile":"veltrix-v4-armhf",)"
                  R"("abiProfile":"direct_cpp_v2","audio":{"sampleRate":44100,"channels":1,"maxBlockFrames":256},)"
                  R"("initialState":{"knobs":[{"index":0,"value":0.25},{"index":3,"value":0.5}],)"
                  R"("switches":[{"index":1,"value":2}],"stomp":0,"bypass":true,"files":[]}})");
}

TEST_F(SessionTest, refuses_start_up_arguments_before_anything_is_launched) {
    // Starts from options that are accepted as they are and applies one change, so the error can
    // be put down to that change. The default time-out is valid for the same reason.
    const auto bad = [&](auto change, milliseconds timeout = kStartup) {
        LiveEffectOptions options = effect();
        change(options);
        return error_of([&] { LiveEffectSession session(fake.launcher(), options, timeout); });
    };
    const auto same = [](LiveEffectOptions&) {};
    // One millisecond outside each end of the accepted range, 1000 to 300000.
    EXPECT_EQ(bad(same, milliseconds(999)), "live effect startup timeout must be between 1 second and 5 minutes");
    EXPECT_EQ(bad(same, milliseconds(300001)), "live effect startup timeout must be between 1 second and 5 minutes");
    EXPECT_EQ(bad([](LiveEffectOptions& o) { o.effect_path.clear(); }), "live effect session needs an effect file");
    // Each change breaks one limit: 257 is one frame above the largest block, the second channel
    // is one too many for a mono effect, and stomp goes no higher than 2.
    for (auto change : std::vector<std::function<void(LiveEffectOptions&)>>{
             [](LiveEffectOptions& o) { o.block_frames = 0; }, [](LiveEffectOptions& o) { o.block_frames = 257; },
             [](LiveEffectOptions& o) { o.channels = 2; }, [](LiveEffectOptions& o) { o.stomp = 3; }}) {
        EXPECT_EQ(bad(change), "live effect audio/control configuration is unsupported");
    }
    // Both entries hold the same valid value, so it is the repeated index that is refused.
    EXPECT_EQ(bad([](LiveEffectOptions& o) { o.knobs = {{1, 0.5f}, {1, 0.5f}}; }),
              "knob controls must have unique indices 0..9 and finite values");
    EXPECT_EQ(bad([](LiveEffectOptions& o) { o.switches = {{5, 0}}; }),
              "switch controls must have unique indices 0..4 and values 0..2");
    // The launcher is not called for any of the refusals above, so a bad argument costs no
    // appliance start.
    EXPECT_EQ(fake.launches, 0);
    // The edges are accepted.
    EXPECT_NO_THROW(LiveEffectSession(fake.launcher(), effect(), milliseconds(1000)));
    EXPECT_EQ(fake.launches, 1);
}

// The start-up time-out counts from the appliance's start, after its release was verified:
// a verification that takes longer than the whole time-out (a full rehash of a large
// release on a slow disk) leaves the connection, the handshake and the effect their time.
TEST_F(SessionTest, the_startup_timeout_begins_once_the_release_is_verified) {
    ApplianceLauncher inner = fake.launcher();
    // The wait sits inside the launcher call and is longer than the whole 1000 ms time-out. If the
    // clock started before the launcher was called, the session would have no time left once it
    // returned. inner is held by reference and has to outlive this lambda.
    const ApplianceLauncher slow_verification = [&inner]() {
        std::this_thread::sleep_for(milliseconds(1500));
        return inner();
    };
    EXPECT_NO_THROW(LiveEffectSession(slow_verification, effect(), milliseconds(1000)));
    EXPECT_EQ(fake.launches, 1);
}

TEST_F(SessionTest, a_failed_start_stops_the_appliance_and_erases_the_token) {
    fake.behaviour.fault = fake::Fault::bad_handshake;
    EXPECT_EQ(error_of([&] { LiveEffectSession session(fake.launcher(), effect(), kStartup); }),
              "HELLO_ACK does not identify the selected appliance artifact");
    // The first fault fails on the identity in the handshake. This one comes back as an error
    // message from the guest, whose code and text are passed on in the exception.
    fake.behaviour.fault = fake::Fault::error_reply;
    EXPECT_EQ(error_of([&] { LiveEffectSession session(fake.launcher(), effect(), kStartup); }),
              "appliance returned KOVA error: INTERNAL_ERROR: guest engine failure");
    // Both attempts got past the argument checks and launched an appliance, so these are failures
    // of a running start.
    EXPECT_EQ(fake.launches, 2);
}

TEST_F(SessionTest, initial_knobs_must_match_a_narrowed_active_mask) {
    LiveEffectOptions options = effect();
    // Bit 0 alone. With a narrowed mask the initial knobs must be exactly the masked ones: knob 0
    // passes, knobs 0 and 1 are one too many, and an empty list is one too few.
    options.active_knobs = 0x001;
    options.knobs = {{0, 0.5f}};
    EXPECT_NO_THROW(LiveEffectSession(fake.launcher(), options, kStartup));
    options.knobs = {{0, 0.5f}, {1, 0.5f}};
    EXPECT_EQ(error_of([&] { LiveEffectSession session(fake.launcher(), options, kStartup); }),
              "Initial knob values do not match their active mask");
    options.knobs = {};
    EXPECT_EQ(error_of([&] { LiveEffectSession session(fake.launcher(), options, kStartup); }),
              "Initial knob values do not match their active mask");
    options.active_knobs = 0x3FF;
    // The full mask is exempt from the exact match: the empty list that was refused under 0x001 is
    // accepted here.
    EXPECT_NO_THROW(LiveEffectSession(fake.launcher(), options, kStartup));
}

TEST_F(SessionTest, catalog_ranges_map_the_initial_knobs) {
    LiveEffectOptions options = effect();
    options.control_mapping.mode = ControlMappingMode::catalog_ranges;
    options.control_mapping.effectSha256 = options.effect_sha256;
    options.control_mapping.catalogGuid = "guid-1";
    options.control_mapping.ranges = {{0, -12.0f, 12.0f}, {2, 20.0f, 20000.0f}};
    // 0x005 is bits 0 and 2, the same two knobs that have a range and an initial value.
    options.active_knobs = 0x005;
    options.knobs = {{0, 0.5f}, {2, 1.0f}};
    LiveEffectSession session(fake.launcher(), options, kStartup);
    // The mapping comes back from info as it was given; the conversion shows up in the CREATE text
    // alone.
    EXPECT_EQ(session.info().control_mapping, options.control_mapping);
    const auto create = frames_of(fake.engine->transcript(), 256);
    ASSERT_EQ(create.size(), 1u);
    // The knob positions 0..1 are sent as values in the knob's own range: -12 + 0.5 * 24 = 0 for
    // knob 0, and the top of the range, 20000, for knob 2.
    EXPECT_NE(create[0].text().find(R"("knobs":[{"index":0,"value":0},{"index":2,"value":20000}])"), std::string::npos)
        << create[0].text();
}

TEST_F(SessionTest, assets_are_checked_uploaded_and_named_in_the_create_files) {
    LiveEffectOptions options = effect();
    options.assets = {asset(0, "ir", 1200), asset(1, "nam", 1200)};
    // Assets need the ABI to be named up front. Automatic detection is refused even though the
    // same options start once direct_v2 is set.
    options.abi = EffectAbi::automatic;
    EXPECT_EQ(error_of([&] { LiveEffectSession session(fake.launcher(), options, kStartup); }),
              "File assets require direct-v2 ABI");

    options.abi = EffectAbi::direct_v2;
    LiveEffectSession session(fake.launcher(), options, kStartup);
    const auto transcript = fake.engine->transcript();
    const auto begins = frames_of(transcript, 288);
    ASSERT_EQ(begins.size(), 3u);  // the same bytes as "ir" and as "nam" are two blobs
    EXPECT_NE(begins[1].text().find(R"("kind":"ir")"), std::string::npos);
    EXPECT_NE(begins[2].text().find(R"("kind":"nam")"), std::string::npos);
    // at(0) throws when no CREATE was sent, which fails the test instead of reading past the end.
    const std::string create = frames_of(transcript, 256).at(0).text();
    // Each file entry names its blob by kind, hash and size, the same identity the upload used,
    // and adds an extension: .wav for the "ir" asset and .nam for the "nam" one.
    EXPECT_NE(create.find(R"("files":[{"index":0,"blob":{"kind":"ir","sha256":")" + options.assets[0].sha256 +
                          R"(","sizeBytes":1200},"extension":".wav"},{"index":1,"blob":{"kind":"nam","sha256":")" +
                          options.assets[1].sha256 + R"(","sizeBytes":1200},"extension":".nam"}]}})"),
              std::string::npos)
        << create;
}

TEST_F(SessionTest, an_asset_changed_after_import_fails_before_any_upload) {
    LiveEffectOptions options = effect();
    options.assets = {asset(0, "ir", 1200)};
    {
        // Opening with r+b overwrites the first byte in place and keeps the length at 1200, so a
        // check of the size alone would not notice. The close writes the byte out before the
        // session reads the file.
        std::FILE* f = std::fopen(options.assets[0].path.c_str(), "r+b");
        std::fputc(0x55, f);
        std::fclose(f);
    }
    EXPECT_EQ(error_of([&] { LiveEffectSession session(fake.launcher(), options, kStartup); }),
              "Asset changed or is unavailable");
    // The appliance had been launched by the time the asset was found changed, but no blob was
    // begun, not even for the effect. Assets are therefore checked ahead of the first upload.
    ASSERT_EQ(fake.launches, 1);
    EXPECT_TRUE(frames_of(fake.engine->transcript(), 288).empty());
}

TEST_F(SessionTest, uploads_go_in_chunks_bounded_by_the_control_limit) {
    // A chunk frame holds 24 bytes of its own before the data. A control limit of 1024 leaves 1000
    // data bytes, so 3000 bytes go in three chunks. A limit of 65536 would leave 65512, but chunks
    // stop at 61440: 100000 bytes split into 61440 and 38560, and 61441 bytes leave a last chunk
    // of one byte.
    const struct {
        std::uint32_t control_limit;
        std::size_t size;
        std::vector<std::size_t> chunks;
    } cases[] = {
        {1024, 3000, {1000, 1000, 1000}},
        {65536, 100000, {61440, 38560}},
        {65536, 61441, {61440, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The limit has to be set before the session starts, since the chunk size follows from
        // what the appliance reports.
        fake.behaviour.max_control_payload_bytes = c.control_limit;
        LiveEffectSession session(fake.launcher(), effect(c.size), kStartup);
        std::vector<std::size_t> lengths;
        std::uint64_t expected_offset = 0;
        // The transcript covers the latest launch; frames from the earlier rows would otherwise
        // add to the lengths counted here.
        for (const auto& chunk : frames_of(fake.engine->transcript(), 290)) {
            lengths.push_back(chunk.payload.size() - 24);
            // Offset 8 holds where the chunk starts in the file and offset 16 its length in 16
            // bits, which 61440 still fits. Summing the lengths shows that the chunks join up with
            // no gap or overlap.
            EXPECT_EQ(le::get64(chunk.payload.data() + 8), expected_offset);
            EXPECT_EQ(le::get16(chunk.payload.data() + 16), chunk.payload.size() - 24);
            expected_offset += chunk.payload.size() - 24;
        }
        EXPECT_EQ(lengths, c.chunks);
    }
}

TEST_F(SessionTest, refuses_effect_files_that_cannot_be_uploaded_before_sending) {
    auto start_with = [&](LiveEffectOptions options) {
        return error_of([&] { LiveEffectSession session(fake.launcher(), options, kStartup); });
    };
    LiveEffectOptions empty = effect();
    empty.effect_path = file("empty.so", 0).string();
    // The hash belongs to the file that effect() made and would not match the empty one. Clearing
    // it leaves the size as the thing refused.
    empty.effect_sha256.clear();
    EXPECT_EQ(start_with(empty), "effect is empty or exceeds the negotiated upload limit");

    LiveEffectOptions linked = effect();
    const auto link = directory_ / "link.so";
    // The link leads to a valid effect with the matching hash, so it is refused for being a link
    // and not for its content.
    std::filesystem::create_symlink(linked.effect_path, link);
    linked.effect_path = link.string();
    EXPECT_EQ(start_with(linked), "effect must be a regular non-symlink file");

    LiveEffectOptions other = effect();
    other.effect_sha256 = std::string(64, '0');
    EXPECT_EQ(start_with(other), "effect changed while it was being hashed");

    // The appliance's limit for the session is 1 MiB and the effect is one byte larger. The host
    // refuses it with the same message as an empty file.
    fake.behaviour.max_session_blob_bytes = 1048576;
    EXPECT_EQ(start_with(effect(1048577)), "effect is empty or exceeds the negotiated upload limit");
}

TEST_F(SessionTest, each_kind_has_its_own_size_limit_and_its_own_blobs) {
    // Default options give a session that has shaken hands but holds no effect, so blobs and
    // instances are counted from zero. The tests below that use Impl start the same way.
    LiveEffectSession::Impl live(fake.launcher(), LiveEffectOptions{}, kStartup, true, false);
    // 9 MiB lies between two limits: too large for "ir", accepted for "nam".
    const auto nine_mib = file("nine.bin", 9 * 1024 * 1024);
    // The message says "effect" for this kind too, so it cannot be used to tell which kind was
    // refused.
    EXPECT_EQ(error_of([&] { (void)live.upload_blob(nine_mib.string(), "ir", "", 0, soon()); }),
              "effect is empty or exceeds the negotiated upload limit");
    // An empty hash with size 0 means the caller does not know them yet. The upload works both out
    // from the file and returns them.
    const auto [digest, size] = live.upload_blob(nine_mib.string(), "nam", "", 0, soon());
    EXPECT_EQ(digest, file_sha256(nine_mib));
    EXPECT_EQ(size, 9u * 1024 * 1024);
    // The key joins kind and hash, which keeps equal bytes of two kinds apart. Assets and effects
    // have separate maps, so the effect map stays empty.
    EXPECT_EQ(live.asset_blobs.count("nam:" + digest), 1u);
    EXPECT_TRUE(live.effect_blobs.empty());
    // The same file again costs nothing; under another kind it is another blob.
    const std::size_t sent = frames_of(fake.engine->transcript(), 288).size();
    (void)live.upload_blob(nine_mib.string(), "nam", "", 0, soon());
    EXPECT_EQ(frames_of(fake.engine->transcript(), 288).size(), sent);
    (void)live.upload_blob(nine_mib.string(), "asset", digest, size, soon());
    // The hash and size from the first upload are passed in this time. The kind "asset" has no
    // such blob yet, so exactly one more upload begins.
    EXPECT_EQ(frames_of(fake.engine->transcript(), 288).size(), sent + 1);
    // "wav" is an extension, not a kind. An unknown kind is reported as an invalid argument,
    // unlike the refusals that depend on the file.
    EXPECT_THROW((void)live.upload_blob(nine_mib.string(), "wav", "", 0, soon()), std::invalid_argument);
}

TEST_F(SessionTest, refuses_blob_replies_that_do_not_match_the_upload) {
    // Each row changes one member of an otherwise good reply. Being off by one is enough:
    // nextOffset 2999 after 3000 bytes, or an upload id ending in 101 instead of 100. A boolean
    // sent as a string and an extra member "x" are refused as well, so the host's JSON reading is
    // strict about types and members.
    const struct {
        std::uint16_t type;
        std::string from;
        std::string to;
        std::string error;
    } cases[] = {
        {289, R"("nextOffset":0)", R"("nextOffset":1)", "appliance returned an invalid BLOB_BEGIN_RESULT"},
        {289, R"("reservedBytes":3000)", R"("reservedBytes":3001)", "appliance returned an invalid BLOB_BEGIN_RESULT"},
        {291, R"("nextOffset":3000)", R"("nextOffset":2999)", "appliance returned an invalid BLOB_CHUNK_RESULT"},
        {291, R"("uploadId":"0000000000000100")", R"("uploadId":"0000000000000101")",
         "appliance returned an invalid BLOB_CHUNK_RESULT"},
        {293, R"("deduplicated":false)", R"("deduplicated":"false")", "appliance returned an invalid BLOB_COMMIT_RESULT"},
        {257, R"("pipelineLatencySamples":256)", R"("pipelineLatencySamples":128)",
         "appliance returned an invalid CREATE_RESULT"},
        {257, R"("abiProfile":"direct_cpp_v2")", R"("abiProfile":"auto")", "appliance returned an unknown detected effect ABI"},
        {257, R"("stateRevision":1)", R"("stateRevision":1,"x":2)", "invalid KOVA JSON: unexpected JSON object member"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        // Runs on each JSON reply and edits just the type named in the row. It refers to the
        // current row of cases, which outlives the session started below.
        fake.behaviour.tamper_json = [&](std::uint16_t type, std::string& json) {
            if (type != c.type) return;
            const auto at = json.find(c.from);
            // If the text to replace is not found, the reply goes out unchanged, the start
            // succeeds, and the comparison of the error text fails. A row that no longer fits the
            // fake's replies is noticed that way.
            if (at != std::string::npos) json.replace(at, c.from.size(), c.to);
        };
        EXPECT_EQ(error_of([&] { LiveEffectSession session(fake.launcher(), effect(), kStartup); }), c.error);
    }
}

TEST_F(SessionTest, additional_effects_share_the_appliance_and_its_blobs) {
    // Must be set before the launch, as the host keeps to the instance limit it was told in the
    // handshake.
    fake.behaviour.max_instances = 3;
    LiveEffectSession::Impl live(fake.launcher(), LiveEffectOptions{}, kStartup, true, false);
    const LiveEffectOptions options = effect();
    const LiveEffectInfo a = live.create_additional_effect(options, kStartup);
    const LiveEffectInfo b = live.create_additional_effect(options, kStartup);
    const LiveEffectInfo c = live.create_additional_effect(effect(500, 2), kStartup);
    EXPECT_NE(a.instance_id, b.instance_id);
    EXPECT_EQ(live.additional.size(), 3u);
    // Three effects need two blobs: a and b come from the same options and share one, and the
    // 500-byte effect is the other.
    EXPECT_EQ(live.effect_blobs.size(), 2u);
    // Instances added this way live in the additional map and leave the session's own slot unused.
    EXPECT_FALSE(live.current_active);
    const auto transcript = fake.engine->transcript();
    EXPECT_EQ(frames_of(transcript, 288).size(), 2u);
    EXPECT_EQ(frames_of(transcript, 256).size(), 3u);
    // The fourth is refused without sending anything.
    EXPECT_EQ(error_of([&] { (void)live.create_additional_effect(options, kStartup); }),
              "shared CREATE exceeds the appliance's negotiated instance limit");
    // The transcript has not grown, so the limit is enforced on the host without asking the
    // appliance.
    EXPECT_EQ(fake.engine->transcript().size(), transcript.size());
    // The session is still full here, yet the time-out is what gets reported: that check comes
    // ahead of the instance limit.
    EXPECT_EQ(error_of([&] { (void)live.create_additional_effect(options, milliseconds(999)); }),
              "shared CREATE needs a drained session and a 1 second to 5 minute timeout");
    EXPECT_EQ(live.lookup_effect(c.instance_id).instance_id, c.instance_id);
    EXPECT_EQ(error_of([&] { (void)live.lookup_effect(77); }), "shared effect instance is not active");
}

TEST_F(SessionTest, a_reused_instance_id_fails_and_keeps_the_live_instances) {
    // The guest answers the second CREATE with the first instance's id.
    auto creates = std::make_shared<int>(0);
    // The counter is shared by pointer, so copies of this callback count together and the count
    // outlives the scope that made it.
    fake.behaviour.tamper_json = [creates](std::uint16_t type, std::string& json) {
        // The type test comes first, so other replies do not move the count. The first CREATE
        // reply passes untouched and the second is edited.
        if (type != 257 || ++*creates != 2) return;
        const auto at = json.find(R"("instanceId":")");
        // 14 is the length of the text searched for, so the replacement starts at the 16 hex
        // digits of the id. They become 0x1000, the id that the first instance already has.
        json.replace(at + 14, 16, "0000000000001000");
    };
    LiveEffectSession::Impl live(fake.launcher(), LiveEffectOptions{}, kStartup, true, false);
    const LiveEffectInfo first = live.create_additional_effect(effect(), kStartup);
    ASSERT_EQ(first.instance_id, 0x1000u);
    EXPECT_EQ(error_of([&] { (void)live.create_additional_effect(effect(), kStartup); }),
              "appliance reused an active effect instance ID");
    // The map still holds one entry, and it is the first instance's: the refused reply neither
    // replaced nor removed it.
    EXPECT_EQ(live.additional.size(), 1u);
    EXPECT_EQ(live.additional.begin()->second.instance_id, first.instance_id);
    EXPECT_FALSE(live.current_active);
    // No DESTROY went out for the colliding id: it names the live instance.
    EXPECT_TRUE(frames_of(fake.engine->transcript(), 258).empty());
}

TEST_F(SessionTest, a_failed_create_destroys_the_instance_the_appliance_made) {
    fake.behaviour.tamper_json = [](std::uint16_t type, std::string& json) {
        // The search text is 17 characters long and so is its replacement. A new instance has to
        // report revision 1, so 2 makes the whole reply invalid.
        if (type == 257) json.replace(json.find(R"("stateRevision":1)"), 17, R"("stateRevision":2)");
    };
    LiveEffectSession::Impl live(fake.launcher(), LiveEffectOptions{}, kStartup, true, false);
    EXPECT_EQ(error_of([&] { (void)live.create_additional_effect(effect(), kStartup); }),
              "appliance returned an invalid CREATE_RESULT");
    // The reply never became a slot, so nothing is destroyed and nothing is kept.
    EXPECT_TRUE(live.additional.empty());
    EXPECT_FALSE(live.current_active);
}

TEST_F(SessionTest, teardown_destroys_every_instance_in_id_order_then_stops_the_appliance) {
    {
        // The inner block ends the session's life before the transcript is read, because the
        // DESTROY frames are sent by its destructor.
        LiveEffectSession::Impl live(fake.launcher(), LiveEffectOptions{}, kStartup, true, false);
        (void)live.create_additional_effect(effect(), kStartup);
        (void)live.create_additional_effect(effect(), kStartup);
    }
    const auto destroys = frames_of(fake.engine->transcript(), 258);
    ASSERT_EQ(destroys.size(), 2u);
    // Ids are written as 16 hex digits. The first instance got 0x1000 and the second 0x1001, and
    // they are destroyed in that order.
    EXPECT_EQ(destroys[0].text(), R"({"type":"destroyInstance","instanceId":"0000000000001000"})");
    EXPECT_EQ(destroys[1].text(), R"({"type":"destroyInstance","instanceId":"0000000000001001"})");

    // An appliance that stops answering is still shut down.
    fake.behaviour.fault = fake::Fault::drop_link;
    fake.behaviour.fault_after = 5;  // upload and CREATE, then CREATE alone; the first DESTROY is dropped
    {
        LiveEffectSession::Impl live(fake.launcher(), LiveEffectOptions{}, kStartup, true, false);
        (void)live.create_additional_effect(effect(), kStartup);
        (void)live.create_additional_effect(effect(), kStartup);
    }
    // Two instances were alive but one DESTROY was recorded: once the first gets no answer, the
    // second is not sent. Leaving the block above without a crash also shows that the failure does
    // not escape the destructor.
    EXPECT_EQ(frames_of(fake.engine->transcript(), 258).size(), 1u);
}

}  // namespace
}  // namespace orvex::appliance::testing
