// The worker program end to end, driven over its link as the engine service drives it.
#include <cmath>
#include <cstdio>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <sched.h>
#include <string>

#include <gtest/gtest.h>

#include "desktop_nam.hpp"
#include "model_files.hpp"
#include "platform/sandbox.hpp"
#include "platform/testing/safe_test_folder.hpp"
#include "worker_driver.hpp"

namespace nm = orvex::service::native_model;
namespace fs = std::filesystem;
using worker_driver::Worker;

#ifndef ORVEX_MODEL_WORKER
#error ORVEX_MODEL_WORKER must name the worker program
#endif

namespace {

// Started as an unprivileged user when the tests run as root: copies outside the build tree,
// which that user may not be able to enter.
const std::string kWorker = orvex::platform::testing::staged_test_program(ORVEX_MODEL_WORKER).string();
// The probe program stands in for the worker in two places: the sandbox_unavailable stage and the
// test that reads the sandbox-probe report. The other tests start kWorker.
const std::string kProbe = orvex::platform::testing::staged_test_program(ORVEX_MODEL_WORKER_PROBE_PROGRAM).string();

// A model file on disk together with the bytes written to it. load_for takes the size and digest
// from bytes, so the file at path must not be changed afterwards, or a load meant to succeed is
// refused.
struct Model {
    std::string path;
    std::vector<std::uint8_t> bytes;
    std::uint8_t kind;
};

// Writes the text under the given name in the test temporary folder. Two models that share a name
// share a path, and the later one replaces the earlier, so each caller passes a name of its own.
Model model_file(const std::string& name, const std::string& text, std::uint8_t kind = 1) {
    Model m{::testing::TempDir() + name, model_files::bytes_of(text), kind};
    worker_driver::write_model_file(m.path, m.bytes);
    return m;
}

// The file is written on the first call and shared by the tests of this process. Callers must not
// modify it; a test that needs a damaged model makes its own under another name.
const Model& a2_nano() {
    static const Model m = model_file("worker-a2-nano.nam", model_files::a2_document(3).dump());
    return m;
}

// Builds a request that the worker accepts: size and digest come from the same bytes, and the
// limit is 128 frames unless the caller asks otherwise. The failure cases start from this and
// spoil one thing, so the refusal can be traced to that change.
nm::LoadRequest load_for(const Model& m, const std::string& directory, std::uint16_t max_frames = 128) {
    nm::LoadRequest q;
    q.asset_bytes = m.bytes.size();
    q.asset_sha256 = worker_driver::digest_of(m.bytes);
    q.max_block_frames = max_frames;
    q.asset_kind = m.kind;
    // Only the last component of the path is sent, not the whole path.
    q.private_dir_name = fs::path(directory).filename().string();
    q.controls.knobs[0] = 0.8f;
    q.controls.knobs[1] = 0.3f;
    return q;
}

// Checks that the reply is an error and reads its payload as one u32, the stage. The check is
// EXPECT rather than ASSERT because ASSERT returns without a value and cannot be used in a
// function that returns one.
std::uint32_t error_stage(const worker_driver::Reply& r) {
    EXPECT_EQ(r.header.command, 0xFFFFFFFFu);
    nm::Reader reader(r.payload);
    const std::uint32_t stage = reader.u32();
    reader.done();
    return stage;
}

// A sine of 0.02 radians per sample, a period of about 314 samples, plus seeded noise. Successive
// blocks of 128 therefore carry different samples, and a block answered with the wrong stretch of
// input shows up in a comparison.
std::vector<float> signal(std::size_t n, std::uint64_t seed) {
    nam_test::Rng rng(seed);
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.4f * std::sin(0.02f * static_cast<float>(i)) + 0.1f * rng.uniform();
    return s;
}

struct PlayCase {
    const char* name;
    // A function rather than a Model, so the file is written when the test runs and not while the
    // suite is being registered.
    std::function<Model()> model;
    // Used both as the limit in the load request and as the length of each block sent.
    std::uint16_t max_frames;
};

class WorkerPlays : public ::testing::TestWithParam<PlayCase> {};

// Feeds the same bytes, controls and input to the worker and to an effect object in this process,
// then compares their output block by block. Both sides carry state from block to block, so blocks
// and control changes must reach them in the same order.
TEST_P(WorkerPlays, blocks_and_control_changes_sound_like_the_effect_in_process) {
    const Model m = GetParam().model();
    const std::uint16_t frames = GetParam().max_frames;
    // Declared before the worker so that it outlives it: locals are destroyed in reverse order.
    const worker_driver::PrivateDirectory dir;
    const nm::LoadRequest load = load_for(m, dir.path, frames);

    // The same effect in this process, on the same bytes.
    const std::string local = ::testing::TempDir() + "local-" + fs::path(m.path).filename().string();
    worker_driver::write_model_file(local, m.bytes);
    DesktopNAM reference(nm::validate_nam_json(m.bytes, local));
    reference.filePaths[0] = local;
    reference.instanceConstants();
    // Hands a whole control set to the reference: ten knobs, five switches and the stomp switch.
    // It serves the initial load and the later changes, so the reference follows the values sent
    // to the worker.
    auto apply = [&](const nm::Controls& c) {
        for (int i = 0; i < 10; ++i) reference.setKnob(i, c.knobs[i]);
        for (int i = 0; i < 5; ++i) reference.setSwitch(i, static_cast<dsp::SWITCH_STATE>(c.switches[i]));
        reference.setStompSwitch(static_cast<dsp::SWITCH_STATE>(c.stomp));
    };
    apply(load.controls);

    Worker worker(kWorker, m.path);
    const auto loaded = worker.request(nm::Command::load, worker_driver::load_payload(load));
    // A successful load is answered with its own command number, 1. An error payload is a single
    // u32, so a length of 4 tells the message that there is a stage to print.
    ASSERT_EQ(loaded.header.command, 1u) << "stage " << (loaded.payload.size() == 4 ? error_stage(loaded) : 0);
    // Twelve bytes is the reply without the real-time flag, which would add a thirteenth.
    EXPECT_EQ(loaded.payload.size(), 12u);
    nm::read_load_reply(loaded.payload);

    const std::vector<float> input = signal(frames * 8u, 5);
    std::uint64_t position = 0;
    // The load itself counts as generation 1, so the first change must be answered with 2 and the
    // second with 3.
    std::uint64_t expected_generation = 2;
    for (int block = 0; block < 8; ++block) {
        // Changes are sent between blocks, before the fourth and the sixth. With 128 frames that
        // is at positions 384 and 640. The blocks after each change also check that the new values
        // stay in force.
        if (block == 3 || block == 5) {
            // The position must be that of the next frame to be processed; the
            // controls_at_the_wrong_position case shows the worker ending on another value.
            nm::ControlsRequest change{position, load.controls};
            change.controls.knobs[3] = block == 3 ? 0.9f : 0.1f;
            change.controls.knobs[4] = 0.7f;
            nm::Writer w;
            nm::write_controls_request(w, change);
            const auto r = worker.request(nm::Command::controls, w.bytes());
            const nm::ControlsReply a = nm::read_controls_reply(r.payload);
            EXPECT_EQ(a.control_generation, expected_generation++);
            EXPECT_EQ(a.frame_position, position);
            // Applied before the reference processes this block, since the worker already has the
            // change when the block reaches it.
            apply(change.controls);
        }
        const float* in = input.data() + position;
        nm::Writer w;
        // Block indexes start at 1 and positions at 0: with 128 frames the first request is {1, 0,
        // 128} and the fourth {4, 384, 128}.
        nm::write_process_request(w, {static_cast<std::uint64_t>(block + 1), position, frames}, in);
        const auto r = worker.request(nm::Command::process, w.bytes());
        ASSERT_EQ(r.header.command, 2u);
        std::vector<float> out(frames);
        const nm::ProcessReplyFields f = nm::read_process_reply(r.payload, out.data(), out.size());
        EXPECT_EQ(f.block_index, static_cast<std::uint64_t>(block + 1));
        EXPECT_EQ(f.frame_position, position);
        EXPECT_EQ(f.bypass, 0);
        EXPECT_GT(f.end_time_ns, 0u);
        // The reference works on copies, so the shared input stays as it was sent to the worker,
        // and its output buffer starts out holding the input.
        std::vector<float> in_copy(in, in + frames), expected(in, in + frames);
        reference.stompSwitchPressed(frames, in_copy.data(), expected.data());
        // The comparison is of bytes, with no tolerance: a difference in the last bit of one
        // sample fails. It is an ASSERT because later blocks would differ as well once the two
        // have drifted apart.
        ASSERT_EQ(0, std::memcmp(out.data(), expected.data(), frames * sizeof(float))) << "block " << block;
        position += frames;
    }
    const auto status = worker.request(nm::Command::status, {});
    nm::Reader sr(status.payload);
    // The status payload begins with the current control generation. After two changes
    // expected_generation is 4, so the value must be 3.
    EXPECT_EQ(sr.u64(), expected_generation - 1);
    const auto stopped = worker.request(nm::Command::stop, {});
    EXPECT_EQ(stopped.header.command, 5u);
    EXPECT_TRUE(stopped.payload.empty());
    EXPECT_EQ(worker.wait(), 0);
    // The directory object is still in scope here, so the removal has to be the worker's own doing
    // and not that of the test's cleanup. The wait above makes sure the worker has finished.
    EXPECT_FALSE(fs::exists(dir.path));
}

// The case name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Models, WorkerPlays,
    ::testing::Values(PlayCase{"a2_nano", [] { return a2_nano(); }, 128},
                      PlayCase{"standard_wavenet",
                               [] {
                                   return model_file("worker-standard.nam",
                                                     model_files::profile_document(nm::profile_detail::shapes[0]).dump());
                               },
                               256}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends two blocks whose output must equal the input byte for byte, first with the stomp switch
// off, then with it on and bypass set.
TEST(Worker, stomp_off_returns_the_input_and_bypass_returns_it_although_the_effect_ran) {
    const worker_driver::PrivateDirectory dir;
    nm::LoadRequest load = load_for(a2_nano(), dir.path);
    load.controls.stomp = 0;
    Worker worker(kWorker, a2_nano().path);
    ASSERT_EQ(worker.request(nm::Command::load, worker_driver::load_payload(load)).header.command, 1u);
    const std::vector<float> input = signal(256, 9);
    std::vector<float> out(128);
    nm::Writer w;
    nm::write_process_request(w, {1, 0, 128}, input.data());
    nm::read_process_reply(worker.request(nm::Command::process, w.bytes()).payload, out.data(), 128);
    EXPECT_EQ(0, std::memcmp(out.data(), input.data(), 128 * sizeof(float)));
    // Position 128 because one block of 128 frames has been processed.
    nm::ControlsRequest c{128, load.controls};
    c.controls.stomp = 1;
    c.controls.bypass = 1;
    // The writer is reused, so it is emptied before each new payload; otherwise the earlier
    // request would be sent in front of the next one.
    w.clear();
    nm::write_controls_request(w, c);
    worker.request(nm::Command::controls, w.bytes());
    w.clear();
    nm::write_process_request(w, {2, 128, 128}, input.data() + 128);
    const auto f = nm::read_process_reply(worker.request(nm::Command::process, w.bytes()).payload, out.data(), 128);
    EXPECT_EQ(f.bypass, 1);
    EXPECT_EQ(0, std::memcmp(out.data(), input.data() + 128, 128 * sizeof(float)));
    // The output alone cannot show that the effect ran, as it equals the input. The elapsed time
    // in the reply is the evidence.
    EXPECT_GT(f.elapsed_ns, 0u);
}

// The state letter of a process (/proc/PID/stat), or '?'.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return '?';
    // The command name stands in parentheses and may itself hold spaces or a ')', so the search is
    // for the last one. In "12 (a b) S 1" it is at index 7 and the state letter two further on, at
    // 9.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Polls every 200 microseconds for up to ten seconds. The state is tested before the deadline, so
// it is looked at even on a very slow machine. An unreadable process is passed to the predicate as
// '?'.
template <typename Wanted>
bool wait_for_state(pid_t pid, Wanted wanted) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!wanted(process_state(pid))) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A worker stopped and continued while it waits for the next request (a process preempted
// or stopped by a debugger) goes on waiting, inside its sandbox, and serves the next block.
TEST(WorkerSandbox, a_worker_stopped_and_continued_while_it_waits_serves_the_next_block) {
    const worker_driver::PrivateDirectory dir;
    const nm::LoadRequest load = load_for(a2_nano(), dir.path);
    Worker worker(kWorker, a2_nano().path);
    ASSERT_EQ(worker.request(nm::Command::load, worker_driver::load_payload(load)).header.command, 1u);
    const std::vector<float> input = signal(384, 4);
    std::vector<float> out(128);
    // Three rounds use up the 384 input samples, one block of 128 each, with the indexes 1 to 3
    // and positions 0, 128 and 256.
    for (std::uint64_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        nm::Writer w;
        nm::write_process_request(w, {round + 1, round * 128, 128}, input.data() + round * 128);
        const worker_driver::Reply reply = worker.request(nm::Command::process, w.bytes());
        ASSERT_EQ(reply.header.command, static_cast<std::uint32_t>(nm::Command::process));
        nm::read_process_reply(reply.payload, out.data(), 128);
        // Asleep in its wait for the next request, then stopped and continued there.
        ASSERT_TRUE(wait_for_state(worker.pid(), [](char s) { return s == 'S'; }));
        ASSERT_EQ(::kill(worker.pid(), SIGSTOP), 0);
        // The stop must have taken effect before the continue is sent: SIGCONT discards a stop
        // signal that is still pending, and the worker would then never have been stopped.
        ASSERT_TRUE(wait_for_state(worker.pid(), [](char s) { return s == 'T'; }));
        ASSERT_EQ(::kill(worker.pid(), SIGCONT), 0);
        ASSERT_TRUE(wait_for_state(worker.pid(), [](char s) { return s != 'T'; }));
    }
    nm::Writer w;
    // The fourth block continues at position 384. The input is used up by then, so the first 128
    // samples are sent again; only the reply's command is checked.
    nm::write_process_request(w, {4, 384, 128}, input.data());
    EXPECT_EQ(worker.request(nm::Command::process, w.bytes()).header.command,
              static_cast<std::uint32_t>(nm::Command::process));
}

// ---- every failure stage --------------------------------------------------------------

struct StageCase {
    const char* name;
    // When there is an error reply, its stage is this status minus 64, so status 66 goes with
    // stage 2.
    int exit_status;
    // The sequence number that the error reply must carry.
    std::optional<std::uint64_t> error_sequence;  // nullopt: no error reply
    // Whether the private directory is still there after the worker has exited. False means that
    // the worker must have removed it.
    bool directory_stays;
    // Gets a request that would be accepted as it stands, and may alter it before sending.
    std::function<void(Worker&, nm::LoadRequest&)> drive;  // sends what fails
    // Runs before the worker is started, for failures that depend on arguments, environment or
    // limits. An empty function leaves the defaults.
    std::function<void(worker_driver::Options&)> options = {};
    std::string program = kWorker;
    std::function<Model()> model = [] { return a2_nano(); };
};

// Sends without waiting, so that the test body can receive the reply, or the end of the link,
// itself.
void send_load(Worker& w, nm::LoadRequest& q) { w.send(nm::Command::load, 1, worker_driver::load_payload(q)); }

// Loads successfully and then runs the step that is to fail, which must number its requests from
// 2. A failed ASSERT in here returns only from this function; the test body still goes on to its
// own checks.
void loaded_then(Worker& w, nm::LoadRequest& q, const std::function<void(Worker&)>& then) {
    w.sequence() = 1;
    send_load(w, q);
    const auto r = w.receive();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->header.command, 1u);
    then(w);
}

// A block of constant 0.25. A poison other than 0 replaces the middle sample, number 64 of 128, so
// a check of the first or last sample alone would miss it.
std::vector<std::uint8_t> process_payload(std::uint64_t block, std::uint64_t position, std::uint16_t frames,
                                          float poison = 0.0f) {
    std::vector<float> s(frames, 0.25f);
    if (poison != 0.0f || std::isnan(poison)) s[frames / 2] = poison;
    nm::Writer w;
    nm::write_process_request(w, {block, position, frames}, s.data());
    return {w.bytes().begin(), w.bytes().end()};
}

// The rows follow how far the worker gets. A refused start or a wrong first header ends without a
// reply, a refused load is answered with sequence 1, and a failure after a good load with 2 or 3,
// except when the link is closed.
const StageCase kStageCases[] = {
    {"an_argument", 65, std::nullopt, true, [](Worker&, nm::LoadRequest&) {},
     [](worker_driver::Options& o) { o.arguments = {"extra"}; }},
    {"first_sequence_2", 71, std::nullopt, true,
     [](Worker& w, nm::LoadRequest& q) { w.send(nm::Command::load, 2, worker_driver::load_payload(q)); }},
    {"first_request_not_load", 71, std::nullopt, true,
     [](Worker& w, nm::LoadRequest&) { w.send(nm::Command::status, 1, {}); }},
    {"bad_magic", 71, std::nullopt, true,
     [](Worker& w, nm::LoadRequest&) {
         auto h = nm::header(1u, 0, 1);
         h[1] = 'X';
         w.send_raw({h.begin(), h.end()});
     }},
    {"max_frames_192", 72, 1, true,
     [](Worker& w, nm::LoadRequest& q) {
         // Lies between 128 and 256, both of which are accepted in other tests, so a plain range
         // check would let it through.
         q.max_block_frames = 192;
         send_load(w, q);
     }},
    {"asset_kind_3", 72, 1, true,
     [](Worker& w, nm::LoadRequest& q) {
         q.asset_kind = 3;
         send_load(w, q);
     }},
    {"name_length_24", 72, 1, true,
     [](Worker& w, nm::LoadRequest& q) {
         // The name goes from 25 to 24 characters, which is refused at stage 8. A name of the
         // right length with a wrong character, as in underscore_in_the_name, gets as far as stage
         // 2.
         q.private_dir_name.pop_back();
         send_load(w, q);
     }},
    {"asset_size_too_large", 66, 1, true,
     [](Worker& w, nm::LoadRequest& q) {
         // One byte above 8 MiB, which is 8388608.
         q.asset_bytes = 8388609;
         send_load(w, q);
     }},
    {"asset_size_differs_from_the_file", 66, 1, true,
     [](Worker& w, nm::LoadRequest& q) {
         // The digest still belongs to the whole file; only the size is wrong.
         q.asset_bytes -= 1;
         send_load(w, q);
     }},
    {"upper_case_digest", 66, 1, true,
     [](Worker& w, nm::LoadRequest& q) {
         for (char& c : q.asset_sha256) c = static_cast<char>(std::toupper(c));
         send_load(w, q);
     }},
    {"directory_mode_0755", 66, 1, true,
     [](Worker& w, nm::LoadRequest& q) {
         ::chmod(nm::private_directory_path("/tmp", q.private_dir_name).c_str(), 0755);
         // Sent after the mode has been changed, so the worker finds the directory already open to
         // others.
         send_load(w, q);
     }},
    {"parent_mode_0755", 66, 1, true,
     [](Worker& w, nm::LoadRequest& q) {
         ::chmod(("/tmp/" + q.private_dir_name).c_str(), 0755);
         send_load(w, q);
     }},
    {"underscore_in_the_name", 66, 1, true,
     [](Worker& w, nm::LoadRequest& q) {
         // Replaces the last character and keeps the length at 25, so the length check passes and
         // the character itself is what gets refused.
         q.private_dir_name.back() = '_';
         send_load(w, q);
     }},
    {"digest_mismatch", 66, 1, false,
     [](Worker& w, nm::LoadRequest& q) {
         // Picks a character that differs from the present one, so the digest is certain to be
         // wrong while staying lower-case. This is the one case with status 66 in which the
         // directory must be gone afterwards.
         q.asset_sha256[0] = q.asset_sha256[0] == 'a' ? 'b' : 'a';
         send_load(w, q);
     }},
    {"sandbox_unavailable", 67, 1, false, send_load,
     [](worker_driver::Options& o) { o.environment.push_back("ORVEX_MODEL_WORKER_TEST_SANDBOX=unavailable"); },
     kProbe},
    {"asset_not_a_model", 68, 1, false, send_load, {}, kWorker,
     [] { return model_file("worker-not-a-model.nam", "{\"architecture\": \"WaveNet\"}"); }},
    {"asset_builds_no_model", 69, 1, false, send_load, {}, kWorker,
     [] {
         nlohmann::json d = model_files::a2_document(3);
         // One weight too few: the document still passes as a model file, so the failure comes a
         // stage later, when the model is built, with status 69 instead of 68.
         d["weights"].erase(d["weights"].size() - 1);
         return model_file("worker-short-weights.nam", d.dump());
     }},
    {"process_of_64_frames", 70, 2, false,
     [](Worker& w, nm::LoadRequest& q) {
         // Half the 128 frames the model was loaded for.
         loaded_then(w, q, [](Worker& x) { x.send(nm::Command::process, 2, process_payload(1, 0, 64)); });
     }},
    {"process_above_the_maximum", 70, 2, false,
     [](Worker& w, nm::LoadRequest& q) {
         // Twice the maximum of 128 that load_for puts into the request.
         loaded_then(w, q, [](Worker& x) { x.send(nm::Command::process, 2, process_payload(1, 0, 256)); });
     }},
    {"process_with_a_nan", 70, 2, false,
     [](Worker& w, nm::LoadRequest& q) {
         loaded_then(w, q, [](Worker& x) { x.send(nm::Command::process, 2, process_payload(1, 0, 128, std::nanf(""))); });
     }},
    {"repeated_block_index", 70, 3, false,
     [](Worker& w, nm::LoadRequest& q) {
         loaded_then(w, q, [](Worker& x) {
             x.send(nm::Command::process, 2, process_payload(1, 0, 128));
             ASSERT_TRUE(x.receive().has_value());
             // The position 128 is right after one block, so the repeated index 1 is the only
             // thing wrong with this request.
             x.send(nm::Command::process, 3, process_payload(1, 128, 128));
         });
     }},
    {"controls_at_the_wrong_position", 70, 2, false,
     [](Worker& w, nm::LoadRequest& q) {
         loaded_then(w, q, [](Worker& x) {
             nm::Writer c;
             // No block has been processed yet, so the position should be 0.
             nm::write_controls_request(c, {128, {}});
             x.send(nm::Command::controls, 2, c.bytes());
         });
     }},
    {"status_with_a_payload", 70, 2, false,
     [](Worker& w, nm::LoadRequest& q) {
         loaded_then(w, q, [](Worker& x) {
             const std::uint8_t one[1] = {0};
             x.send(nm::Command::status, 2, one);
         });
     }},
    {"sequence_gap", 70, 3, false,
     [](Worker& w, nm::LoadRequest& q) {
         loaded_then(w, q, [](Worker& x) {
             x.send(nm::Command::status, 2, {});
             ASSERT_TRUE(x.receive().has_value());
             x.send(nm::Command::status, 3, {});
             ASSERT_TRUE(x.receive().has_value());
             // Number 4 is left out. The error reply carries 3, the last number in order, whereas
             // the other failures after a load are answered with the number of the request at
             // fault.
             x.send(nm::Command::status, 5, {});
         });
     }},
    {"a_second_load", 70, 2, false,
     [](Worker& w, nm::LoadRequest& q) {
         // The reference to q stays valid because loaded_then calls the function before it
         // returns.
         loaded_then(w, q, [&q](Worker& x) { x.send(nm::Command::load, 2, worker_driver::load_payload(q)); });
     }},
    {"an_unknown_command", 70, 2, false,
     [](Worker& w, nm::LoadRequest& q) { loaded_then(w, q, [](Worker& x) { x.send(9u, 2, {}); }); }},
    {"end_of_stream", 70, std::nullopt, false,
     [](Worker& w, nm::LoadRequest& q) { loaded_then(w, q, [](Worker& x) { x.close_link(); }); }},
    {"descriptor_limit_refused", 75, std::nullopt, true, [](Worker&, nm::LoadRequest&) {},
     [](worker_driver::Options& o) { o.descriptor_hard_limit = 16; }},
    {"file_size_limit_refused", 77, std::nullopt, true, [](Worker&, nm::LoadRequest&) {},
     [](worker_driver::Options& o) { o.file_size_hard_limit = 1 << 20; }},
};

class WorkerStages : public ::testing::TestWithParam<StageCase> {};

// Starts the worker as the case demands, lets the case send its requests, then checks the error
// reply, the exit status and what is left of the private directory.
TEST_P(WorkerStages, ends_with_the_stage_status_reply_and_cleanup) {
    const StageCase& c = GetParam();
    const Model m = c.model();
    const worker_driver::PrivateDirectory dir;
    nm::LoadRequest q = load_for(m, dir.path);
    worker_driver::Options options;
    if (c.options) c.options(options);
    Worker worker(c.program, m.path, options);
    c.drive(worker, q);
    // That case has closed the link itself, so there is nothing to receive from; only the exit
    // status and the cleanup are checked.
    if (c.name != std::string("end_of_stream")) {
        std::optional<worker_driver::Reply> r = worker.receive();
        if (c.error_sequence) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->header.sequence, *c.error_sequence);
            EXPECT_EQ(error_stage(*r), static_cast<std::uint32_t>(c.exit_status - 64));
            // After the error reply the link must end without a further message.
            EXPECT_FALSE(worker.receive().has_value());
        } else {
            EXPECT_FALSE(r.has_value());
        }
    }
    // Waiting comes before the checks on the directory, which the worker may still be removing
    // until it exits.
    EXPECT_EQ(worker.wait(), c.exit_status);
    EXPECT_EQ(fs::exists(dir.path), c.directory_stays);
    EXPECT_FALSE(fs::exists(dir.path + "/asset.nam") && !c.directory_stays);
}

INSTANTIATE_TEST_SUITE_P(Failures, WorkerStages, ::testing::ValuesIn(kStageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Worker, refuses_to_run_as_root) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a root test run";
    const worker_driver::PrivateDirectory dir;
    worker_driver::Options o;
    o.as_root = true;
    // Nothing is sent: the worker has to end by itself, with the same status as for an unexpected
    // argument.
    Worker worker(kWorker, a2_nano().path, o);
    EXPECT_EQ(worker.wait(), 65);
}

// The program exports the effect's three entry points in its dynamic symbol table: the two
// functions in its code and the version text as data.
TEST(Worker, exports_the_effect_entry_points) {
    const std::string command = "nm -D --defined-only '" + std::string(ORVEX_MODEL_WORKER) + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::map<std::string, char> symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char kind = 0;
        char name[400] = {};
        // The address is skipped and not counted, so a full line such as "0000 T create" gives 2.
        // Lines of another form are ignored. The width 399 leaves room for the terminator in name.
        if (std::sscanf(line, "%*s %c %399s", &kind, name) == 2) symbols[name] = kind;
    }
    ASSERT_EQ(::pclose(pipe), 0);
    // Looking up a missing symbol yields a zero character, which fails the comparison like a wrong
    // kind does. T is code and D is initialised data.
    EXPECT_EQ(symbols["create"], 'T');
    EXPECT_EQ(symbols["setSampleRate"], 'T');
    EXPECT_EQ(symbols["dsp_version"], 'D');
}

// ---- the sandbox ------------------------------------------------------------------------

TEST(WorkerSandbox, allows_the_staged_asset_and_refuses_other_files_sockets_and_processes) {
    const worker_driver::PrivateDirectory dir;
    nm::LoadRequest q = load_for(a2_nano(), dir.path);
    // An empty folder of the worker's user in the shared temporary folder, beside the private
    // parent: its owner may remove it, the sandbox must not.
    const std::string sibling = dir.parent + "-sibling";
    ASSERT_EQ(::mkdir(sibling.c_str(), 0700), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(sibling.c_str(), worker_driver::kWorkerUid, worker_driver::kWorkerGid), 0);
    }
    worker_driver::Options o;
    o.capture_stderr = true;
    Worker worker(kProbe, a2_nano().path, o);
    // Sent and received separately so that a missing reply ends in the assertion below, which
    // prints the exit status and the error output.
    worker.send(nm::Command::load, ++worker.sequence(), worker_driver::load_payload(q));
    const auto loaded = worker.receive();
    ASSERT_TRUE(loaded.has_value() && loaded->header.command == 1u)
        << "status " << worker.wait() << "\n" << worker.read_stderr();
    ASSERT_EQ(worker.request(nm::Command::stop, {}).header.command, 5u);
    EXPECT_EQ(worker.wait(), 0);
    // Read after the worker has exited, so the report is complete.
    const std::string report = worker.read_stderr();
    EXPECT_NE(report.find("sandbox-probe read-asset allowed"), std::string::npos) << report;
    // The numbers are errno values: 13 is EACCES, for the file operations, and 1 is EPERM, for
    // sockets and processes.
    for (const char* refused : {"read-other-file refused 13", "read-own-executable refused 13",
                                "create-file-in-directory refused 13", "create-file-in-tmp refused 13",
                                "remove-sibling-directory refused 13",
                                "socket-unix refused 1", "socket-inet refused 1", "socketpair refused 1",
                                "fork refused 1", "exec refused 1"}) {
        EXPECT_NE(report.find(std::string("sandbox-probe ") + refused), std::string::npos) << refused << "\n" << report;
    }
    // The report is not the only evidence: these checks look at the file system for the effects
    // themselves.
    EXPECT_FALSE(fs::exists("/tmp/orvex-model-worker-probe"));
    EXPECT_FALSE(fs::exists(dir.path));
    EXPECT_TRUE(fs::is_directory(sibling));
    ::rmdir(sibling.c_str());
}

TEST(WorkerSandbox, profile_text_names_the_asset_and_its_directory) {
    // The profile the worker builds for kind 2 in orvex-native-model-a1B2c3.
    const std::string expected =
        "(version 1)(deny default)(allow file-read* (literal \"/tmp/orvex-native-model-a1B2c3/asset.namb\"))"
        "(allow file-write* (literal \"/tmp/orvex-native-model-a1B2c3/asset.namb\") (literal "
        "\"/tmp/orvex-native-model-a1B2c3\"))(allow sysctl-read)";
    // Compares the text as a whole, so a change in order or spacing fails as well. Nothing is
    // enforced here. The write rule covers the directory besides the asset.
    EXPECT_EQ(orvex::model_worker::platform::staged_asset_profile("/tmp/orvex-native-model-a1B2c3/asset.namb",
                                                                  "/tmp/orvex-native-model-a1B2c3"),
              expected);
}

// ---- the real-time flag -----------------------------------------------------------------

// Whether this machine lets the worker's user take SCHED_FIFO.
bool fifo_permitted_for_worker_user() {
    // Tried in a child process, because giving up the user and changing the scheduling policy
    // would otherwise stay with the test program.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first: once the user id has been given up, the process no longer
        // has the right to change its group.
        if (::geteuid() == 0 && (::setresgid(worker_driver::kWorkerGid, worker_driver::kWorkerGid, worker_driver::kWorkerGid) != 0 ||
                                 ::setresuid(worker_driver::kWorkerUid, worker_driver::kWorkerUid, worker_driver::kWorkerUid) != 0)) {
            ::_exit(2);
        }
        sched_param p{};
        p.sched_priority = 70;
        ::_exit(::sched_setscheduler(0, SCHED_FIFO, &p) == 0 ? 0 : 1);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    // Only exit status 0 counts as permitted. A refused policy gives 1 and a failed change of user
    // 2, and both mean no.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST(WorkerRealtime, flag_is_present_only_for_128_frames_and_the_setting_1) {
    struct Case {
        std::uint16_t frames;
        const char* setting;
        // A null policy leaves the variable unset, so the outcome depends on the host and is
        // compared with what the child process above found.
        const char* policy;
        int expected;  // -1: no flag byte; 2: whatever the host permits
    } cases[] = {
        {128, "1", "simulate", 1}, {128, "1", "refuse", 0}, {128, "1", nullptr, 2},
        {256, "1", "simulate", -1}, {128, "true", "simulate", -1}, {128, nullptr, "simulate", -1},
    };
    const int permitted = fifo_permitted_for_worker_user() ? 1 : 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " " + (c.setting ? c.setting : "-") + " " + (c.policy ? c.policy : "system"));
        const worker_driver::PrivateDirectory dir;
        worker_driver::Options o;
        if (c.setting) o.environment.push_back(std::string("ORVEX_NATIVE_MODEL_REALTIME_Q128=") + c.setting);
        if (c.policy) o.environment.push_back(std::string("ORVEX_REALTIME_POLICY=") + c.policy);
        Worker worker(kWorker, a2_nano().path, o);
        const auto r = worker.request(nm::Command::load, worker_driver::load_payload(load_for(a2_nano(), dir.path, c.frames)));
        ASSERT_EQ(r.header.command, 1u);
        const nm::LoadReply a = nm::read_load_reply(r.payload);
        if (c.expected < 0) {
            // The flag's absence is told by the length: 12 bytes without it, 13 with it. A refused
            // policy still sends the byte, with the value 0.
            EXPECT_EQ(r.payload.size(), 12u);
        } else {
            ASSERT_EQ(r.payload.size(), 13u);
            EXPECT_EQ(a.realtime_applied, c.expected == 2 ? permitted : c.expected);
        }
        worker.request(nm::Command::stop, {});
        EXPECT_EQ(worker.wait(), 0);
    }
}

}  // namespace
