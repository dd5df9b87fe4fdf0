// Command line, descriptor, diagnostics and output primitives of fxguest, driven in-process.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace std::string_literals;

#include <gtest/gtest.h>

#include "error.hpp"
#include "invocation.hpp"
#include "loaded_effect.hpp"
#include "output.hpp"

namespace fs = std::filesystem;
using namespace orvex::host;
using orvex::json::Value;

namespace {

class InvocationTest : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("orvex-invocation-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        effect = (dir / "effect.so").string();
        std::ofstream(effect) << "x";
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string file(const std::string& name, const std::string& text) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    Invocation parse(std::vector<std::string> args) {
        std::vector<const char*> argv = {"fxguest"};
        for (std::string& a : args) {
            if (a == "@effect") a = effect;
            argv.push_back(a.c_str());
        }
        return parseInvocation(static_cast<int>(argv.size()), argv.data());
    }

    // The error a parse raises: exit code and code, with the error for further checks.
    Error parseError(std::vector<std::string> args) {
        try {
            parse(std::move(args));
        } catch (const Error& e) {
            return e;
        }
        return Error(ExitCode::Success, "none", "no error", {});
    }

    fs::path dir;
    std::string effect;
};

TEST_F(InvocationTest, refuses_each_malformed_command_line_with_its_code) {
    const std::string in = "a.f32";
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* code;
    } cases[] = {
        {{}, 2, "missing_operation"},
        {{"mix"}, 2, "unknown_operation"},
        {{"process", "--descriptor", "a", "--descriptor", "a"}, 2, "duplicate_option"},
        {{"inspect", "--descriptor", "a"}, 2, "option_not_allowed"},
        {{"process", "--probe"}, 2, "option_not_allowed"},
        {{"inspect", "--stream-input-fd", "3"}, 2, "option_not_allowed"},
        {{"process", "--effect"}, 2, "missing_option_value"},
        {{"inspect", "--effect", "@effect", "--timeout-ms", "1e3"}, 2, "invalid_option_value"},
        {{"process", "--block-frames", "-1"}, 2, "invalid_option_value"},
        {{"process", "--knob", "3=nan"}, 2, "invalid_option_value"},
        {{"process", "--knob", "3=1e39"}, 2, "invalid_option_value"},
        {{"process", "--knob", "3=0.5x"}, 2, "invalid_option_value"},
        {{"process", "--knob", "x=1"}, 2, "invalid_option_value"},
        {{"process", "--knob", "3="}, 2, "invalid_assignment"},
        {{"process", "--knob", "=1"}, 2, "invalid_assignment"},
        {{"process", "--knob", "10=0.5"}, 10, "control_index_out_of_range"},
        {{"process", "stray"}, 2, "unknown_option"},
        {{"process", "--stomp", "1", "--bypass"}, 2, "conflicting_options"},
        {{"inspect", "--effect", "@effect", "--block-frames", "256"}, 2, "process_option_on_inspect"},
        {{"inspect", "--effect", "@effect", "--stomp", "1"}, 2, "process_option_on_inspect"},
        {{"inspect"}, 2, "missing_effect"},
        {{"inspect", "--effect", "/nonexistent/effect.so"}, 10, "effect_not_regular_file"},
        {{"inspect", "--effect", "@effect", "--timeout-ms", "0"}, 10, "invalid_timeout"},
        {{"inspect", "--effect", "@effect", "--timeout-ms", "86400001"}, 10, "invalid_timeout"},
        {{"process", "--effect", "@effect", "--sample-rate", "48000"}, 10, "unsupported_sample_rate"},
        {{"process", "--effect", "@effect", "--channels", "2"}, 10, "unsupported_channel_layout"},
        {{"stream", "--effect", "@effect", "--block-frames", "257"}, 10, "invalid_block_frames"},
        {{"process", "--effect", "@effect", "--block-frames", "1048577"}, 10, "invalid_block_frames"},
        {{"process", "--effect", "@effect", "--frames", "104857601"}, 10, "invalid_frame_count"},
        {{"process", "--effect", "@effect", "--stomp", "3"}, 10, "switch_state_out_of_range"},
        {{"process", "--effect", "@effect", "--switch", "0=3"}, 10, "switch_state_out_of_range"},
        {{"process", "--effect", "@effect", "--file", "0="s + "/nonexistent"}, 10, "asset_not_regular_file"},
        {{"process", "--effect", "@effect"}, 2, "missing_input"},
        {{"process", "--effect", "@effect", "--input", in}, 2, "missing_output"},
        {{"process", "--effect", "@effect", "--input", in, "--output", in}, 10, "input_output_collision"},
        {{"process", "--effect", "@effect", "--input", in, "--output", "b", "--result-json", "b"}, 10,
         "result_output_collision"},
        {{"stream", "--effect", "@effect", "--input", in}, 2, "path_option_on_stream"},
        {{"stream", "--effect", "@effect", "--frames", "5"}, 2, "frames_option_on_stream"},
        {{"stream", "--effect", "@effect", "--stream-output-fd", "-2"}, 2, "invalid_stream_descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Error e = parseError(c.args);
        EXPECT_EQ(static_cast<int>(e.exitCode), c.exit);
        EXPECT_EQ(e.code, c.code) << e.what();
    }
}

TEST_F(InvocationTest, applies_options_defaults_and_overrides) {
    const Invocation stream = parse({"stream", "--effect", "@effect", "--stream-output-fd", "-1"});
    EXPECT_EQ(stream.audio.blockFrames, 256u);
    EXPECT_EQ(stream.streamOutputFd, -1);

    const Invocation inspect =
        parse({"inspect", "--effect", "x", "--effect", "@effect", "--block-frames", "128", "--sample-rate", "44100",
               "--channels", "1", "--probe"});
    EXPECT_EQ(inspect.effectPath, effect);  // the last --effect wins
    EXPECT_TRUE(inspect.probe);

    const Invocation process = parse({"process", "--effect", "@effect", "--input", "./a.f32", "--output", "a.f32",
                                      "--knob", "3=0.25", "--knob", "3=0.5", "--switch", "1=2", "--bypass"});
    EXPECT_EQ(process.audio.knobs.at(3), 0.5f);
    EXPECT_EQ(process.audio.switches.at(1), 2);
    EXPECT_EQ(process.audio.stomp, 0);  // bypass turns the stomp off for process

    const Error e = parseError({"process", "--knob", "10=0.5"});
    EXPECT_EQ(orvex::json::stringify(Value(e.fields)), "{\"index\":10,\"maximum_index\":9}");
    const Error x = parseError({"process", "--knob", "x=1"});
    EXPECT_EQ(orvex::json::stringify(Value(x.fields)), "{\"value\":\"x\"}");
}

TEST_F(InvocationTest, descriptor_supplies_values_that_options_override) {
    const std::string d = file("d.json", R"({"schema_version":1.0,"knobs":[0.2,null,0.7],"switches":{"4":2},)"
                                         R"("bypass":true,"block_frames":64})");
    const Invocation inv = parse({"process", "--effect", "@effect", "--input", "a", "--output", "b", "--descriptor", d,
                                  "--knob", "0=0.9", "--stomp", "2"});
    EXPECT_EQ(inv.audio.knobs.size(), 2u);
    EXPECT_EQ(inv.audio.knobs.at(0), 0.9f);
    EXPECT_EQ(inv.audio.knobs.at(2), 0.7f);
    EXPECT_EQ(inv.audio.switches.at(4), 2);
    EXPECT_EQ(inv.audio.blockFrames, 64u);
    EXPECT_TRUE(inv.audio.bypass);  // kept, but --stomp decides
    EXPECT_EQ(inv.audio.stomp, 2);

    const std::string alone = file("alone.json", R"({"schema_version":1,"bypass":true})");
    EXPECT_EQ(parse({"process", "--effect", "@effect", "--input", "a", "--output", "b", "--descriptor", alone}).audio.stomp, 0);
}

TEST_F(InvocationTest, refuses_each_malformed_descriptor_with_its_code) {
    struct Case {
        const char* text;
        int exit;
        const char* code;
        const char* message;
    } cases[] = {
        {R"({})", 10, "unsupported_descriptor_schema", "descriptor schema_version must be 1"},
        {R"({"schema_version":2})", 10, "unsupported_descriptor_schema", nullptr},
        {R"({"schema_version":1.5})", 10, "invalid_descriptor", "schema_version must be an exactly representable integer"},
        {R"({"schema_version":1,"Knobs":[]})", 10, "unknown_descriptor_field", nullptr},
        {R"([1])", 10, "invalid_descriptor", "descriptor root must be an object"},
        {R"({"schema_version":1,"knobs":[0,0,0,0,0,0,0,0,0,0,0]})", 10, "invalid_descriptor", "knobs has too many entries"},
        {R"({"schema_version":1,"knobs":{"x":1}})", 2, "invalid_option_value", "knobs requires an integer"},
        {R"({"schema_version":1,"knobs":{"12":1}})", 10, "control_index_out_of_range", "knobs index is out of range"},
        {R"({"schema_version":1,"knobs":[1e39]})", 10, "invalid_descriptor", "knobs values must be finite float values"},
        {R"({"schema_version":1,"knobs":["0.5"]})", 10, "invalid_descriptor", "knobs values must be finite float values"},
        {R"({"schema_version":1,"knobs":5})", 10, "invalid_descriptor", "knobs must be an array or object"},
        {R"({"schema_version":1,"switches":[3]})", 10, "switch_state_out_of_range", "switches must be 0, 1, or 2"},
        {R"({"schema_version":1,"switches":[1.5]})", 10, "invalid_descriptor", "switches must be an exactly representable integer"},
        {R"({"schema_version":1,"files":[""]})", 10, "invalid_descriptor", "files values must be non-empty strings"},
        {R"({"schema_version":1,"files":{"5":"a"}})", 10, "control_index_out_of_range", "file index is out of range"},
        {R"({"schema_version":1,"stomp":1,"bypass":false})", 10, "conflicting_descriptor_fields", nullptr},
        {R"({"schema_version":1,"bypass":1})", 10, "invalid_descriptor", "bypass must be a boolean"},
        {R"({"schema_version":1,"block_frames":-1})", 10, "invalid_descriptor", "block_frames must be a non-negative size"},
        {R"({"schema_version":1,"sample_rate":3e9})", 10, "invalid_descriptor", "sample_rate is outside the integer range"},
        {"{\"schema_version\":1,\"x\":\"\xff\"}", 10, "invalid_descriptor", "JSON input is not well-formed UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Error e = parseError({"process", "--descriptor", file("bad.json", c.text)});
        EXPECT_EQ(static_cast<int>(e.exitCode), c.exit);
        EXPECT_EQ(e.code, c.code) << e.what();
        if (c.message) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    const Error utf8 = parseError({"process", "--descriptor", file("u.json", "{\"schema_version\":1,\"x\":\"\xff\"}")});
    EXPECT_EQ(utf8.fields.at("byte_offset").asNumber(), 25);

    EXPECT_EQ(parseError({"process", "--descriptor", file("big.json", std::string(1048577, ' '))}).code, "descriptor_too_large");
    EXPECT_EQ(parseError({"process", "--descriptor", file("max.json", "{\"schema_version\":1}" + std::string(1048556, ' '))}).code,
              "missing_effect");  // 1048576 bytes are read and accepted
}

TEST(HostDiagnostics, lines_and_results_have_the_documented_shape) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const DiagnosticSink sink(fds[1]);
    sink.emit("error", "host", "demo", "with fields", {{"b", Value(1)}, {"a", Value("x")}});
    sink.emit("info", "load", "plain", "no fields");
    ::close(fds[1]);
    char buffer[512] = {};
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              "{\"code\":\"demo\",\"fields\":{\"a\":\"x\",\"b\":1},\"message\":\"with fields\",\"schema_version\":1,"
              "\"severity\":\"error\",\"stage\":\"host\"}\n"
              "{\"code\":\"plain\",\"message\":\"no fields\",\"schema_version\":1,\"severity\":\"info\",\"stage\":\"load\"}\n");

    const Error plain(ExitCode::Io, "write_failed", "write made no progress", {});
    EXPECT_EQ(orvex::json::stringify(errorResult("", plain)),
              "{\"error\":{\"code\":\"write_failed\",\"exit_code\":20,\"message\":\"write made no progress\"},"
              "\"operation\":\"unknown\",\"schema_version\":1,\"status\":\"error\"}");
    const Error detailed(ExitCode::InvalidInput, "x", "y", {{"k", Value(2)}});
    EXPECT_EQ(orvex::json::stringify(errorResult("process", detailed)),
              "{\"error\":{\"code\":\"x\",\"details\":{\"k\":2},\"exit_code\":10,\"message\":\"y\"},"
              "\"operation\":\"process\",\"schema_version\":1,\"status\":\"rejected\"}");
    EXPECT_EQ(orvex::json::stringify(internalErrorResult("stream", "boom")),
              "{\"error\":{\"code\":\"unhandled_host_exception\",\"exit_code\":70,\"message\":\"boom\"},"
              "\"operation\":\"stream\",\"schema_version\":1,\"status\":\"error\"}");
    errno = ENOENT;
    EXPECT_EQ(errnoMessage("cannot open"), std::string("cannot open: ") + std::strerror(ENOENT));
}

TEST(HostDiagnostics, shared_checks_pass_and_refuse_at_their_bounds) {
    EXPECT_NO_THROW(validateIndex(0, 5, "switch"));
    EXPECT_NO_THROW(validateIndex(4, 5, "switch"));
    EXPECT_THROW(validateIndex(5, 5, "switch"), Error);
    try {
        validateIndex(-1, 5, "switch");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(orvex::json::stringify(Value(e.fields)), "{\"index\":-1,\"maximum_index\":4}");
    }
    for (int ok : {0, 1, 2}) EXPECT_NO_THROW(validateSwitchState(ok, "switch"));
    for (int bad : {-1, 3}) EXPECT_THROW(validateSwitchState(bad, "switch"), Error);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_NO_THROW(requireOpenDescriptor(fds[0], "--stream-input-fd"));
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_THROW(requireOpenDescriptor(fds[0], "--stream-input-fd"), Error);
    EXPECT_THROW(requireOpenDescriptor(-1, "--stream-input-fd"), Error);
}

TEST(HostVersions, parses_only_canonical_three_part_versions) {
    DspVersion v;
    for (const char* ok : {"0.9.9", "9.0.0", "2.0.1", "4294967295.0.0"}) EXPECT_TRUE(parseDspVersion(ok, v)) << ok;
    EXPECT_EQ(v.major, 4294967295u);
    for (const char* bad : {"01.0.0", "1.0", "1.0.0.0", "1.a.0", "1..0", "-1.0.0", " 1.0.0", "4294967296.0.0", ""})
        EXPECT_FALSE(parseDspVersion(bad, v)) << bad;
}

TEST(HostOutput, atomic_writer_skips_taken_names_and_cleans_up) {
    const fs::path dir = fs::temp_directory_path() / ("orvex-writer-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string dest = (dir / "out.bin").string();
    const std::string taken = dest + ".tmp." + std::to_string(::getpid()) + ".0";
    std::ofstream(taken) << "old";
    {
        AtomicWriter writer(dest);
        EXPECT_EQ(writer.temporary(), dest + ".tmp." + std::to_string(::getpid()) + ".1");
        writeAll(writer.descriptor(), "abc", 3);
        writeAll(writer.descriptor(), "", 0);
        writer.commit();
    }
    EXPECT_FALSE(fs::exists(dest + ".tmp." + std::to_string(::getpid()) + ".1"));
    EXPECT_EQ(fs::file_size(dest), 3u);
    {
        AtomicWriter abandoned(dest);
        writeAll(abandoned.descriptor(), "zz", 2);
    }
    EXPECT_EQ(fs::file_size(dest), 3u);  // an uncommitted writer leaves the destination alone
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // dest + the old name
    try {
        AtomicWriter none((dir / "missing" / "x").string());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code, "output_create_failed");
    }
    try {
        AtomicWriter empty("");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code, "empty_output_path");
    }
    fs::remove_all(dir);
}

}  // namespace
