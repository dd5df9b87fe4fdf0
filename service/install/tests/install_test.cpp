// The engine as a user installs and runs it: `cmake --install` into a fresh prefix (as
// root), the user's stores filled with orvex-engine-import, the installed service started
// with orvex-engine as an ordinary user it creates, and a client that plays a graph of a
// neural amp model, a cabinet impulse response and an ARM gain effect through it, one
// node per route. Then a byte changed in an installed file makes the next start refuse,
// naming the file. These are the README's install and run steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/engine_client.hpp"
#include "client/location.hpp"
#include "pedalboard/model_renderers.hpp"
#include "pedalboard/snapshot.hpp"
#include "service/tests/impulse_response.hpp"
#include "test_programs.hpp"
#include "test_user.hpp"

namespace {

namespace fs = std::filesystem;
using orvex::pedalboard::Node;
using orvex::pedalboard::Snapshot;
using orvex::test::impulse_response_wav;

using orvex::install_test::test_user;
using orvex::install_test::AsUser;
using orvex::install_test::Program;
using orvex::install_test::User;

// A file that cannot be opened reads as an empty string, so it shows up in the checks on the
// content.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The unnamed stream is closed at the end of its statement, so the bytes are written out before
// the mode is set. 0644 lets the ordinary user read what root wrote, whatever root's umask.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0644);
}



// Request deadlines are built on this clock. Monotonic time does not jump when the time of day is
// set, and processes on one machine read the same clock.
std::uint64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Gives each test its own prefix and an empty library. Root does the installing and the edits to
// the tree, while the import tool and the service run through as_user. engine is empty until
// install has set it, so a test calls install first.
class InstalledEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp at once and the test body does not run, but TearDown does, which is
        // why it checks for empty paths.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to install and to create the test user";
        for (const char* path : {INSTALL_ARM_EFFECTS, INSTALL_ARM_WORKER, INSTALL_FXGUEST}) {
            if (!fs::exists(path)) GTEST_SKIP() << "cross output missing: " << path;
        }
        if (!test_user(user)) GTEST_SKIP() << "cannot create the test user";
        // A fresh prefix inside the user's home: every ancestor is owned by root or the user
        // and writable by nobody else, as the helper checks require.
        std::string pattern = (user.home / "orvex-prefix-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs the string's own
        // buffer. It creates the directory with mode 0700, which the ordinary user could not
        // enter, hence the 0755 below. prefix is set after success, so that TearDown has no path
        // to remove that was never created.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        prefix = pattern;
        ::chmod(prefix.c_str(), 0755);
        // Beside the prefix rather than in it, so that logs and inputs do not end up in the
        // installed tree.
        work = prefix.string() + "-work";
        fs::create_directories(work);
        ::chmod(work.c_str(), 0755);
        // The user's library and private directory start empty.
        fs::remove_all(user.home / ".local/share/Orvex Audio Desktop");
        // The default is computed here as root, so just its parent is used and the last part is
        // built with the test user's uid.
        fs::remove_all(orvex::service::default_private_directory().parent_path() /
                       ("com.orvexaudio.engine-" + std::to_string(user.uid)));
    }
    void TearDown() override {
        if (!prefix.empty()) fs::remove_all(prefix);
        if (!work.empty()) fs::remove_all(work);
    }

    std::vector<std::string> as_user(std::vector<std::string> command) const {
        // setpriv drops to the user's uid and gid, gives up root's supplementary groups and
        // replaces root's environment, HOME included, with one made from the user's passwd entry.
        // The final -- keeps the command's own options from being read as setpriv's.
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                      "--regid=" + std::to_string(user.gid), "--clear-groups", "--reset-env", "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }
    // Runs to its end; returns the exit status and leaves standard output in `out`.
    int run(std::vector<std::string> argv, std::string& out, std::string* err = nullptr) {
        // Numbers the log files so that a later run does not overwrite an earlier one. The .out
        // name advances the number and the .err name reuses it, so the order of the two lines
        // matters.
        static int count = 0;
        const fs::path o = work / ("run-" + std::to_string(++count) + ".out");
        const fs::path e = work / ("run-" + std::to_string(count) + ".err");
        Program program(std::move(argv), o, e);
        const int status = program.wait();
        out = program.out();
        if (err != nullptr) *err = program.err();
        return status;
    }
    // orvex-engine-import's identity of one file.
    std::string import(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), (prefix / "bin/orvex-engine-import").string());
        std::string out, err;
        // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure
        // the result is whatever was printed, so a caller can check its length, 64 for a SHA-256
        // in hex.
        EXPECT_EQ(run(as_user(arguments), out, &err), 0) << err;
        return out.substr(0, out.find(' '));
    }

    // README: cmake --install build --prefix PREFIX.
    void install() {
        std::string out, err;
        // Runs as root, not through as_user. A failed ASSERT leaves just this function, so the
        // tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(run({INSTALL_CMAKE, "--install", INSTALL_BUILD_DIR, "--prefix", prefix.string()}, out, &err), 0)
            << out << err;
        engine = prefix / "lib/veltrix-native/Engine";
        ASSERT_TRUE(fs::exists(engine / "runtime.json"));
        ASSERT_TRUE(fs::exists(engine / "bin/orvex-native-arm-sandbox"));
    }
    // An ARM test effect of the build, imported into the user's library.
    std::string import_effect(const char* name) {
        const fs::path copy = work / name;
        fs::copy_file(fs::path(INSTALL_ARM_EFFECTS) / name, copy, fs::copy_options::overwrite_existing);
        ::chmod(copy.c_str(), 0644);
        return import({"effect", copy.string()});
    }
    std::unique_ptr<Program> start_service(const std::string& name) {
        // The caller waits for the output or the exit. Services of one test need different names,
        // because the name decides their log files.
        auto service = std::make_unique<Program>(as_user({(prefix / "bin/orvex-engine").string()}),
                                                 work / (name + ".out"), work / (name + ".err"));
        return service;
    }
    orvex::service::EngineClient connect() {
        // Stays in scope until the client is built, so the location is looked up and the
        // connection made under it.
        AsUser as(user);
        return orvex::service::EngineClient(orvex::service::default_location(), 5000);
    }
    // Rewrites the installed runtime.json's worker start limit (runtime.json lists the
    // files, not itself).
    void set_create_limit(std::uint32_t ms) {
        std::string text = read_file(engine / "runtime.json");
        const std::string key = "\"workerCreateTimeoutMs\": ";
        const std::size_t at = text.find(key);
        if (at == std::string::npos) {
            // With no such key yet, it goes in as the first member. The comma after it relies on
            // the object having other members.
            text.insert(text.find('{') + 1, "\n  " + key + std::to_string(ms) + ",");
        } else {
            // The value ends at the next comma, so the key must not be the last member. With ms =
            // 1000, a value of 5000 before its comma becomes 1000 and the comma stays.
            const std::size_t end = text.find(',', at);
            text.replace(at, end - at, key + std::to_string(ms));
        }
        write_file(engine / "runtime.json", text);
    }

    User user;
    fs::path prefix;
    fs::path work;
    fs::path engine;
};

TEST_F(InstalledEngine, plays_every_route_and_refuses_a_modified_tree) {
    ASSERT_NO_FATAL_FAILURE(install());
    std::string out;

    // The user's inputs: the ARM test gain effect, an impulse response and a model the
    // native model worker plays.
    write_file(work / "cabinet.wav", impulse_response_wav());
    ASSERT_EQ(run({INSTALL_NAM_GEN_MODEL, "a2_nano", (work / "amp.nam").string()}, out), 0);
    ::chmod((work / "amp.nam").c_str(), 0644);

    // Fill the stores (README: orvex-engine-import effect FILE / asset KIND SLOT FILE).
    const std::string gain = import_effect("fx_gain.so");
    const std::string cabinet = import({"asset", "ir", "0", (work / "cabinet.wav").string()});
    const std::string amp = import({"asset", "nam", "0", (work / "amp.nam").string()});
    ASSERT_EQ(gain.size(), 64u);
    ASSERT_EQ(cabinet.size(), 64u);
    ASSERT_EQ(amp.size(), 64u);

    // Start the service (README: PREFIX/bin/orvex-engine) with no digests given.
    {
        Program service(as_user({(prefix / "bin/orvex-engine").string()}), work / "service.out", work / "service.err");
        ASSERT_TRUE(service.wait_for_output("listening at", std::chrono::seconds(120))) << service.err();
        // rfind with position 0 looks at the start alone, so the ready line must be the first
        // thing printed.
        EXPECT_EQ(service.out().rfind("Native ARM lifecycle ready: runtime=idle", 0), 0u) << service.out();

        std::vector<float> output;
        // Client errors arrive as exceptions; catching them here adds the service's log to the
        // failure.
        try {
            // The client goes away at the end of the try block, before the service is told to
            // stop.
            std::optional<orvex::service::EngineClient> client(connect());
            const orvex::service::GraphLimits limits = client->negotiate_graph(true);
            // Room for the three nodes below, should each need a worker.
            ASSERT_GE(limits.maximum_workers, 3u);

            Node model;
            model.id = "amp";
            // The model and cabinet nodes name a renderer as their effect and the imported file as
            // their asset. The gain node is the reverse: the imported file is the effect and there
            // is no asset.
            model.effectSha256 = std::string(orvex::appliance::model_renderers::nam_renderer_identity());
            model.abi = "direct-v2";
            // Slot, digest, kind and size in bytes; slot and kind repeat what the import was told.
            model.assets = {{0, amp, "nam", fs::file_size(work / "amp.nam")}};
            Node ir;
            ir.id = "cabinet";
            ir.effectSha256 = std::string(orvex::appliance::model_renderers::second_ir_renderer_identity());
            ir.abi = "direct-v2";
            ir.assets = {{0, cabinet, "ir", fs::file_size(work / "cabinet.wav")}};
            Node arm;
            arm.id = "gain";
            arm.effectSha256 = gain;
            arm.abi = "direct-v2";
            const auto snapshot = Snapshot::create({model, ir, arm}, 1, 128);
            client->set_create_wait_for_testing(std::chrono::milliseconds(240000));
            const orvex::service::GraphInstanceInfo graph = client->create_graph(snapshot, {});
            ASSERT_NE(graph.instance_id, 0u);

            std::vector<float> input(128);
            // A sine of peak 0.25. The same block is sent four times, so the wave starts again at
            // 0 with each block.
            for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.25f * std::sin(0.05f * static_cast<float>(i));
            for (std::uint64_t block = 0; block < 4; ++block) {
                orvex::service::GatewayProcessRequest request;
                request.instance_id = graph.instance_id;
                // Sequences count from 1 and positions, in frames, from 0: the fourth block has
                // sequence 4 and position 384.
                request.sequence = block + 1;
                request.sample_position = block * 128;
                // 30 seconds from now in nanoseconds, set anew for each block so that a slow one
                // does not shorten the time of the next.
                request.deadline = now_ns() + 30000000000u;
                request.frames = 128;
                request.channels = 1;
                request.samples = input;
                const orvex::service::GraphProcessResult result = client->process_graph(graph.generation, request);
                ASSERT_EQ(result.samples.size(), 128u);
                output.insert(output.end(), result.samples.begin(), result.samples.end());
            }
            client->destroy_instance();
        } catch (const std::exception& error) {
            FAIL() << error.what() << "\nservice log:\n" << service.err();
        }
        bool sound = false;
        for (const float v : output) {
            // Checked before the loudness, because an infinity would pass for sound and a NaN
            // would compare as silence.
            ASSERT_TRUE(std::isfinite(v));
            sound |= std::fabs(v) > 1e-6f;
        }
        EXPECT_TRUE(sound) << "the graph answered silence";

        service.signal(SIGTERM);
        // The summary is read after the exit, when the output is complete.
        EXPECT_EQ(service.wait(), 0) << service.err();
        const std::string summary = service.out();
        EXPECT_NE(summary.find("Pedalboard gateway summary: "), std::string::npos) << summary;
        // The summary counts what the graph's own runtimes did.
        EXPECT_NE(summary.find("Native ARM worker start-up: workers=2 failed=0 "), std::string::npos) << summary;
        const std::size_t runtimes = summary.find("Native graph runtimes: gateways=");
        ASSERT_NE(runtimes, std::string::npos) << summary;
        // Cuts out the one line, so that the fields looked for next cannot be matched elsewhere in
        // the summary.
        const std::string line = summary.substr(runtimes, summary.find('\n', runtimes) - runtimes);
        // Here the text must be absent, since a zero would mean that the graph scheduled nothing;
        // the next check wants its text present. The closing space makes the match the number 0
        // alone.
        EXPECT_EQ(line.find(" scheduled_operations=0 "), std::string::npos) << line;
        EXPECT_NE(line.find(" scheduler_failures=0"), std::string::npos) << line;
        // The start-up times, for the record.
        const std::size_t startup = summary.find("Native ARM worker start-up: ");
        std::cout << line << '\n' << summary.substr(startup, summary.find('\n', startup) - startup) << '\n';
    }

    // One byte changed in an installed sysroot library: the next start refuses and names it.
    const fs::path library = engine / "NativeArmSysroot/lib/libm.so.6";
    {
        // Opening for both in and out keeps the content; out alone would empty the file.
        std::fstream file(library, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(1000);
        char byte = 0;
        file.read(&byte, 1);
        // The read moved the file position to 1001, and a file stream needs a seek between reading
        // and writing.
        file.seekp(1000);
        // Flipping one bit always yields a different byte, and the file keeps its size, so the
        // digest is what gives the change away.
        byte = static_cast<char>(byte ^ 0x01);
        file.write(&byte, 1);
    }
    Program refused(as_user({(prefix / "bin/orvex-engine").string()}), work / "refused.out", work / "refused.err");
    EXPECT_EQ(refused.wait(), 1);
    const std::string log = refused.err();
    EXPECT_NE(log.find("Orvex Audio service boundary failed: Installed engine is invalid or modified. Reinstall Orvex "
                       "Audio Desktop; your effects and presets are retained.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(library.string() + ": SHA-256 differs from runtime.json"), std::string::npos) << log;
}

// The refusals a user meets, each with what the client is told and what the service logs.
TEST_F(InstalledEngine, refusals_reach_the_client_and_the_log) {
    ASSERT_NO_FATAL_FAILURE(install());
    const std::string no_factory = import_effect("fx_no_create.so");
    const std::string endless_init = import_effect("fx_loop_init.so");
    write_file(work / "cabinet.wav", impulse_response_wav());
    const std::string cabinet = import({"asset", "ir", "0", (work / "cabinet.wav").string()});

    const auto one_node = [](std::string effect, std::string abi, std::vector<orvex::appliance::AssetReference> assets) {
        Node node;
        node.id = "pedal";
        node.effectSha256 = std::move(effect);
        node.abi = std::move(abi);
        node.assets = std::move(assets);
        return Snapshot::create({node}, 1, 128);
    };
    // What the client is told when it creates the graph (its exception's text).
    const auto create = [&](const std::shared_ptr<const Snapshot>& snapshot) -> std::string {
        try {
            orvex::service::EngineClient client = connect();
            client.negotiate_graph(true);
            // Far above the 1000 ms start limit used below, so that the service's refusal can
            // arrive before the client gives up.
            client.set_create_wait_for_testing(std::chrono::milliseconds(120000));
            client.create_graph(snapshot, {});
            // Equals none of the expected texts, so a graph that is created after all fails its
            // row.
            return "created";
        } catch (const std::exception& error) {
            return error.what();
        }
    };
    struct Row {
        const char* refusal;
        std::shared_ptr<const Snapshot> graph;
        std::uint32_t create_limit_ms;  // 0: as installed
        std::string client_text;
        std::string log_line;  // empty: the service logs nothing (it is never asked)
    };
    // Rows with the same limit stand together, so the service is restarted once. The row with its
    // own limit comes last because set_create_limit is not undone: a 0 after it would still run
    // with 1000 ms.
    const std::vector<Row> rows{
        {"file asset with ABI auto", one_node(std::string(orvex::appliance::model_renderers::second_ir_renderer_identity()),
                                              "auto", {{0, cabinet, "ir", fs::file_size(work / "cabinet.wav")}}),
         0, "File assets require explicit direct-v2 ABI", ""},
        {"effect without a factory", one_node(no_factory, "auto", {}), 0,
         "A local effect does not have a supported Veltrix entrypoint or DSP version.",
         "refused a graph (raw_effect_unsupported): A local effect does not have a supported Veltrix entrypoint or DSP "
         "version."},
        {"ARM worker start-up over the create limit", one_node(endless_init, "auto", {}), 1000,
         "Native ARM worker timed out",
         "refused a graph (graph_create_refused): Native ARM worker timed out (the worker was not ready within the "
         "start limit of 1000 ms (workerCreateTimeoutMs))"},
    };
    // Differs from the limit of every row, so the first row starts the service.
    std::uint32_t running_limit = ~0u;
    std::unique_ptr<Program> service;
    std::size_t seen_log = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.refusal);
        if (row.create_limit_ms != running_limit) {
            if (service) {
                service->signal(SIGTERM);
                EXPECT_EQ(service->wait(), 0);
            }
            // Written between the stop and the next start, so the new service finds the limit in
            // place.
            if (row.create_limit_ms != 0) set_create_limit(row.create_limit_ms);
            running_limit = row.create_limit_ms;
            service = start_service("refusals-" + std::to_string(running_limit));
            ASSERT_TRUE(service->wait_for_output("listening at", std::chrono::seconds(120))) << service->err();
            // The new service has a log file of its own, named after the limit, so the search
            // starts from its beginning.
            seen_log = 0;
        }
        EXPECT_EQ(create(row.graph), row.client_text);
        // The service's line for this refusal (the session's last words), if any.
        std::string line;
        // The line may appear after the client has its answer, so the log is read again every 20
        // ms, for up to 500 * 20 ms = 10 s.
        for (int tries = 0; tries < 500; ++tries) {
            const std::string log = service->err();
            const std::size_t at = log.find("Engine session ", seen_log);
            // A line without its newline may still be half written and is left for the next try.
            if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
                line = log.substr(at, log.find('\n', at) - at);
                // Later rows search behind this line, so they cannot match an old refusal again.
                seen_log = log.find('\n', at) + 1;
                break;
            }
            if (row.log_line.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::cout << "| " << row.refusal << " | " << row.client_text << " | " << (line.empty() ? "-" : line) << " |\n";
        if (row.log_line.empty()) {
            EXPECT_EQ(line, "");
        } else {
            EXPECT_NE(line.find(row.log_line), std::string::npos) << line;
        }
    }
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
    // Counts the last service alone, which was asked for just the graph whose effect does not
    // finish its start.
    EXPECT_NE(service->out().find("Native ARM worker start-up: workers=0 failed=1 "), std::string::npos)
        << service->out();

    // No sandbox launcher: the service refuses to start and says where it looked.
    fs::remove(engine / "bin/orvex-native-arm-sandbox");
    std::string text = read_file(engine / "runtime.json");
    const std::size_t entry = text.find("{\"path\": \"bin/orvex-native-arm-sandbox\"");
    ASSERT_NE(entry, std::string::npos);
    // The entry goes with the file, so that the refusal is about the missing launcher and not
    // about a tree that differs from runtime.json. Erasing up to the newline relies on the entry
    // taking a single line.
    text.erase(entry, text.find('\n', entry) + 1 - entry);
    write_file(engine / "runtime.json", text);
    const auto refused = start_service("no-launcher");
    EXPECT_EQ(refused->wait(), 1);
    // Compared whole, not searched: the log holds these two lines and nothing else.
    EXPECT_EQ(refused->err(), "Orvex Audio service boundary failed: Native ARM sandbox launcher is missing\n"
                              "Orvex Audio service boundary refused because " +
                                  (engine / "bin/orvex-native-arm-sandbox").string() +
                                  ": no executable orvex-native-arm-sandbox beside the service\n");
}

}  // namespace
