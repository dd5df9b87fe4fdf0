// fxguest end to end: every exit code and diagnostic of the host, reached through inspect
// and process with test effects that misbehave in known ways. In the armhf tree both the
// effects and fxguest run under qemu-arm.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "guest_process.hpp"
#include "wav_test_files.hpp"

namespace fs = std::filesystem;
using orvex::json::Value;
using orvex::test::member;
using orvex::test::effectPath;
using orvex::test::findDiagnostic;
using orvex::test::GuestRun;
using orvex::test::runGuest;

namespace {

// The samples follow a sine of amplitude 0.5 with a step of 0.01 radians, so one period is about
// 628 samples. The values are the same on each call, which lets tests rebuild the contents of
// in.f32 instead of reading it back.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)) * 0.5);
    return v;
}

// Writes bare 32-bit floats with no header, the form the tests pass to --input.
void writeFloats(const std::string& path, const std::vector<float>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());  // both targets are little-endian
    orvex::test::writeFile(path, bytes);
}

// Reads whole floats only: the integer division drops up to three trailing bytes, so callers
// compare the number of samples before the values.
std::vector<float> readFloats(const std::string& path) {
    const std::string bytes = orvex::test::readText(path);
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// Holds one temporary directory of input files for the whole suite. Tests share it and write their
// own outputs there, so a new test needs file names that don't clash with the ones already in use.
class FxguestCli : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's files.
        dir = new fs::path(fs::temp_directory_path() / ("orvex-fxguest-cli-" + std::to_string(::getpid())));
        fs::create_directories(*dir);
        writeFloats(path("in.f32"), ramp(1000));
        std::vector<float> withNan = ramp(6000);
        // The NaN sits far from the start of the file, so the case that uses it can check that the
        // reported frame is its exact index, 5000, and not simply the first frame.
        withNan[5000] = NAN;
        writeFloats(path("nan.f32"), withNan);
        orvex::test::writeFile(path("not-an-effect.so"), {'n', 'o', 't', ' ', 'E', 'L', 'F'});
        // Ten bytes is two and a half 32-bit samples, a size that no whole number of floats can
        // have.
        orvex::test::writeFile(path("ten.bin"), std::vector<std::uint8_t>(10, 0));
        // The text before the 0xff byte is 25 characters long, so the bad byte is at offset 25,
        // the number the descriptor case expects. Changing this text means changing that number
        // too.
        const std::string badUtf8 = "{\"schema_version\":1,\"x\":\"\xff\"}";
        orvex::test::writeFile(path("bad-utf8.json"), std::vector<std::uint8_t>(badUtf8.begin(), badUtf8.end()));
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir);
        delete dir;
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite, as it dereferences dir. An empty
    // name gives the directory itself, which the cases use where a directory stands in place of a
    // file.
    static std::string path(const std::string& name) { return (*dir / name).string(); }

    // A pointer, because the directory is made in SetUpTestSuite and not during static
    // initialisation.
    static fs::path* dir;
};
fs::path* FxguestCli::dir = nullptr;

// One run of fxguest and what it must produce. The rows below fill the members by position, so
// their order here matters; check may be left out.
struct CliCase {
    const char* name;
    std::vector<std::string> args;  // "@effect-name" expands to that effect, "%file" to a temp file
    int exitCode;
    const char* errorCode;  // the result's error code; nullptr for a successful run or a signal exit
    std::vector<const char*> diagnostics;  // codes that must appear on the diagnostic channel
    std::function<void(const GuestRun&, const Value& result)> check = nullptr;
};

// Runs each row as a separate fxguest process, so a crash or time-out in one effect cannot disturb
// the next row. The loop after the table holds the checks common to all rows, and a row's own
// check adds what is special to it.
TEST_F(FxguestCli, every_outcome_reaches_its_exit_code_result_and_diagnostics) {
    const std::string out = path("out.f32");
    // The exit codes fall into groups: 0 success, 2 command line, 10 refused input or values, 20
    // file access, 30 loading the effect or its factory, 31 ABI, 40 a failure while the effect
    // starts or processes, and 124 or more for a time-out or signal.
    const std::vector<CliCase> cases = {
        // Loading and ABI profiles.
        {"v2 effect inspects", {"inspect", "--effect", "@fx_gain"}, 0, nullptr,
         {"dlopen_started", "effect_loaded", "inspection_complete"},
         [](const GuestRun&, const Value& r) {
             // Without --probe the effect is loaded but not created, so the probe member is null.
             // The chunk size is null too, because only the legacy profile has one.
             const Value& abi = member(r, "abi");
             EXPECT_EQ(member(abi, "profile").asString(), "direct_cpp_v2");
             EXPECT_TRUE(member(abi, "legacy_chunk_frames").isNull());
             EXPECT_TRUE(member(abi, "probe").isNull());
             EXPECT_FALSE(member(member(abi, "exports"), "setSampleRate").asBool());
         }},
        {"missing dsp_version is legacy 1.0.0 and setSampleRate is not called",
         {"inspect", "--probe", "--effect", "@fx_no_version"}, 0, nullptr, {"instance_constants_called", "controls_applied"},
         [](const GuestRun& g, const Value& r) {
             const Value& abi = member(r, "abi");
             EXPECT_EQ(member(abi, "profile").asString(), "direct_cpp_legacy");
             // The effect exports no dsp_version, so 1.0.0 is a default of the host. That is why
             // exports.dsp_version must still be false while the version has a value.
             EXPECT_EQ(member(abi, "dsp_version").asString(), "1.0.0");
             EXPECT_EQ(member(abi, "legacy_chunk_frames").asNumber(), 16);
             EXPECT_FALSE(member(member(abi, "exports"), "dsp_version").asBool());
             EXPECT_TRUE(member(member(abi, "probe"), "factory_created").asBool());
             // The warning belongs to version 2.0.0 alone, so a legacy effect must not cause it.
             EXPECT_TRUE(findDiagnostic(g.err, "set_sample_rate_missing").isNull());
         }},
        {"2.0.0 calls setSampleRate once", {"inspect", "--effect", "@fx_v2_rate"}, 0, nullptr, {"set_sample_rate_called"}},
        {"2.0.0 without setSampleRate warns", {"inspect", "--effect", "@fx_v2_no_rate"}, 0, nullptr,
         {"set_sample_rate_missing"}},
        {"2.0.1 neither calls nor warns", {"inspect", "--effect", "@fx_v201_rate"}, 0, nullptr, {"effect_loaded"},
         [](const GuestRun& g, const Value&) { EXPECT_TRUE(findDiagnostic(g.err, "set_sample_rate_missing").isNull()); }},
        {"throwing setSampleRate", {"inspect", "--effect", "@fx_v2_rate_throws"}, 31, "set_sample_rate_exception", {},
         [](const GuestRun&, const Value& r) {
             // The part after the colon is the text of the exception thrown by the effect, so this
             // checks that it crosses from the effect's shared object into the host's result.
             EXPECT_EQ(member(member(r, "error"), "message").asString(), "setSampleRate threw an exception: rate refused");
         }},
        {"ABI major 10", {"inspect", "--effect", "@fx_v10"}, 31, "unsupported_dsp_version", {}},
        {"leading zero version", {"inspect", "--effect", "@fx_version_malformed"}, 31, "invalid_dsp_version", {}},
        {"two-part version", {"inspect", "--effect", "@fx_version_two_parts"}, 31, "invalid_dsp_version", {}},
        {"empty version", {"inspect", "--effect", "@fx_version_empty"}, 31, "empty_dsp_version", {}},
        {"unterminated version", {"inspect", "--effect", "@fx_version_long"}, 31, "unterminated_abi_string", {}},
        {"FAUST adaptor probe", {"inspect", "--probe", "--effect", "@fx_faust"}, 0, nullptr, {"instance_constants_skipped"},
         [](const GuestRun&, const Value& r) {
             // The name, id, version and counts below are the ones returned by TestExtensions in
             // test_effect.cpp, and must change together with it.
             const Value& abi = member(r, "abi");
             EXPECT_EQ(member(abi, "profile").asString(), "faust_adaptor");
             EXPECT_TRUE(member(abi, "legacy_dispatch").asBool());
             const Value& probe = member(abi, "probe");
             EXPECT_EQ(member(probe, "name").asString(), "Test Faust");
             EXPECT_EQ(member(probe, "effect_id").asString(), "com.orvex.test");
             EXPECT_EQ(member(probe, "extension_version").asString(), "3.1.4");
             EXPECT_EQ(member(probe, "knob_count").asNumber(), 4);
             EXPECT_EQ(member(probe, "switch_count").asNumber(), 2);
         }},
        {"null extensions", {"inspect", "--probe", "--effect", "@fx_faust_null"}, 31, "extensions_factory_returned_null", {}},
        {"throwing extensions", {"inspect", "--probe", "--effect", "@fx_faust_throw"}, 31, "extensions_exception", {}},
        {"no create", {"inspect", "--effect", "@fx_no_create"}, 30, "missing_create_symbol", {}},
        {"not a shared object", {"inspect", "--effect", "%not-an-effect.so"}, 30, "dlopen_failed", {}},
        {"create throws", {"inspect", "--probe", "--effect", "@fx_throw_create"}, 30, "factory_exception", {}},
        {"create returns null", {"inspect", "--probe", "--effect", "@fx_null_create"}, 30, "factory_returned_null", {}},
        {"inspect without probe never creates", {"inspect", "--effect", "@fx_throw_create"}, 0, nullptr, {}},
        {"file slot refused for legacy", {"process", "--effect", "@fx_legacy", "--input", "%in.f32", "--output", out,
                                          "--file", "0=%in.f32"},
         31, "file_slots_require_direct_v2", {}},
        // Initialisation and processing faults.
        {"instanceConstants throws", {"process", "--effect", "@fx_throw_init", "--input", "%in.f32", "--output", out}, 40,
         "effect_initialization_exception", {}},
        {"setKnob throws at initialisation",
         {"process", "--effect", "@fx_control_throws", "--input", "%in.f32", "--output", out, "--knob", "0=0.95"}, 40,
         "effect_initialization_exception", {},
         [](const GuestRun&, const Value& r) {
             // The effect refuses knob values from 0.9 up, so 0.95 throws while the controls are
             // being applied, before any audio is processed.
             EXPECT_EQ(member(member(r, "error"), "message").asString(),
                       "effect initialization threw an exception: knob refused");
         }},
        {"setStompSwitch throws a non-standard exception",
         {"process", "--effect", "@fx_control_throws", "--input", "%in.f32", "--output", out, "--stomp", "2"}, 40,
         "effect_initialization_exception", {},
         [](const GuestRun&, const Value& r) {
             // The effect throws an int here, which carries no text, so the message is a fixed
             // sentence without a reason after it.
             EXPECT_EQ(member(member(r, "error"), "message").asString(),
                       "effect initialization threw a non-standard exception");
         }},
        {"compute throws", {"process", "--effect", "@fx_throw_compute", "--input", "%in.f32", "--output", out}, 40,
         "effect_processing_exception", {}},
        {"compute throws a non-standard exception",
         {"process", "--effect", "@fx_throw_compute_nonstd", "--input", "%in.f32", "--output", out}, 40,
         "effect_processing_exception", {},
         [](const GuestRun&, const Value& r) {
             // The exception starts in compute, but the message names stompSwitchPressed, the base
             // class method through which compute is reached.
             EXPECT_EQ(member(member(r, "error"), "message").asString(), "stompSwitchPressed threw a non-standard exception");
         }},
        {"effect emits infinity", {"process", "--effect", "@fx_nan", "--input", "%in.f32", "--output", out}, 40,
         "nonfinite_output", {},
         [](const GuestRun&, const Value& r) { EXPECT_EQ(member(member(member(r, "error"), "details"), "frame").asNumber(), 0); }},
        {"effect prints everywhere", {"process", "--effect", "@fx_print", "--input", "%in.f32", "--output", out}, 0, nullptr,
         {"processing_complete"}},
        // Time-out and fatal signals: a fixed line and no result.
        {"loop in inspect", {"inspect", "--probe", "--timeout-ms", "300", "--effect", "@fx_loop_init"}, 124, nullptr, {"timeout"}},
        {"loop in process", {"process", "--timeout-ms", "300", "--effect", "@fx_loop_init", "--input", "%in.f32", "--output", out},
         124, nullptr, {"timeout"}},
        {"null write", {"inspect", "--probe", "--effect", "@fx_segv"}, 139, nullptr, {"effect_signal"}},
        {"abort", {"process", "--effect", "@fx_abort", "--input", "%in.f32", "--output", out}, 134, nullptr, {"effect_signal"}},
        {"trap", {"inspect", "--probe", "--effect", "@fx_sigill"}, 132, nullptr, {"effect_signal"}},
        {"bus error", {"inspect", "--probe", "--effect", "@fx_sigbus"}, 135, nullptr, {"effect_signal"}},
        {"arithmetic fault", {"inspect", "--probe", "--effect", "@fx_sigfpe"}, 136, nullptr, {"effect_signal"}},
        // Command line, descriptor, input and output failures.
        {"no arguments", {}, 2, "missing_operation", {},
         [](const GuestRun&, const Value& r) {
             // No operation was given, yet a complete result is still expected, with a placeholder
             // in the operation member.
             EXPECT_EQ(member(r, "operation").asString(), "unknown");
             EXPECT_EQ(member(r, "status").asString(), "rejected");
         }},
        {"unknown operation", {"mix"}, 2, "unknown_operation", {}},
        {"knob index out of range", {"process", "--effect", "@fx_gain", "--input", "%in.f32", "--output", out, "--knob", "10=0.5"},
         10, "control_index_out_of_range", {}},
        {"missing effect file", {"inspect", "--effect", "%nothing.so"}, 10, "effect_not_regular_file", {}},
        {"input of 10 bytes", {"process", "--effect", "@fx_gain", "--input", "%ten.bin", "--output", out}, 10,
         "invalid_audio_size", {}},
        {"NaN in the input", {"process", "--effect", "@fx_gain", "--input", "%nan.f32", "--output", out}, 10, "nonfinite_input", {},
         [](const GuestRun&, const Value& r) {
             // This is the index where SetUpTestSuite planted the NaN.
             EXPECT_EQ(member(member(member(r, "error"), "details"), "frame").asNumber(), 5000);
         }},
        {"declared frames differ", {"process", "--effect", "@fx_gain", "--input", "%in.f32", "--output", out, "--frames", "999"},
         10, "frame_count_mismatch", {}},
        {"missing input", {"process", "--effect", "@fx_gain", "--input", "%absent.f32", "--output", out}, 20, "input_stat_failed",
         {}},
        {"output in a missing directory",
         {"process", "--effect", "@fx_gain", "--input", "%in.f32", "--output", "%no-such-dir/out.f32"}, 20,
         "output_create_failed", {}},
        {"output path is a directory", {"process", "--effect", "@fx_gain", "--input", "%in.f32", "--output", "%"}, 20,
         "output_rename_failed", {}},
        {"descriptor with a bad byte", {"process", "--effect", "@fx_gain", "--descriptor", "%bad-utf8.json", "--input",
                                        "%in.f32", "--output", out},
         10, "invalid_descriptor", {},
         [](const GuestRun&, const Value& r) {
             // Counted from zero, the 0xff byte follows 25 valid bytes in bad-utf8.json.
             EXPECT_EQ(member(member(member(r, "error"), "details"), "byte_offset").asNumber(), 25);
         }},
        {"audio option on inspect", {"inspect", "--effect", "@fx_gain", "--block-frames", "256"}, 2,
         "process_option_on_inspect", {}},
        {"stomp with bypass", {"process", "--effect", "@fx_gain", "--stomp", "1", "--bypass"}, 2, "conflicting_options", {}},
        {"input is the output", {"process", "--effect", "@fx_gain", "--input", "a.f32", "--output", "a.f32"}, 10,
         "input_output_collision", {}},
        {"file slots applied", {"process", "--effect", "@fx_gain", "--input", "%in.f32", "--output", out, "--file",
                                "1=%in.f32"},
         0, nullptr, {"file_slots_applied", "instance_constants_called", "controls_applied"}},
        {"impulse response that is not a WAV file",
         {"process", "--effect", "@orvex-veltrix-ir", "--input", "%in.f32", "--output", out, "--file", "0=%in.f32"}, 40,
         "effect_initialization_exception", {},
         [](const GuestRun&, const Value& r) {
             // in.f32 is raw audio without a RIFF header, so the effect cannot load it and its
             // exception text must reach the result.
             EXPECT_EQ(member(member(r, "error"), "message").asString(),
                       "effect initialization threw an exception: Veltrix IR asset could not be loaded");
         }},
        {"descriptor that is a directory", {"process", "--effect", "@fx_gain", "--descriptor", "%", "--input", "%in.f32",
                                            "--output", out},
         20, "descriptor_read_failed", {}},
    };

    // A failed ASSERT below leaves the whole test, so the remaining rows are then not run. The
    // EXPECT checks let the loop go on to the next row.
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        // For example, "@fx_gain" becomes the path of that effect, "0=%in.f32" keeps its "0=" and
        // gets the full path after it, and a lone "%" becomes the temporary directory. The other
        // arguments pass through unchanged.
        for (const std::string& a : c.args) {
            if (!a.empty() && a[0] == '@') args.push_back(effectPath(a.substr(1)));
            else if (a.find('%') != std::string::npos) args.push_back(a.substr(0, a.find('%')) + path(a.substr(a.find('%') + 1)));
            else args.push_back(a);
        }
        // Rows share one output path, so the file of an earlier successful run has to go first;
        // otherwise the check that a failed run published nothing would find the old file.
        fs::remove(out);
        const GuestRun run = runGuest(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        for (const char* code : c.diagnostics) EXPECT_FALSE(findDiagnostic(run.err, code).isNull()) << code << "\n" << run.err;
        // Stays null for a run ended by a time-out or signal, since such a run has no result to
        // parse. A check for one of those rows may use only the GuestRun.
        Value result;
        // 124 is the time-out and higher codes are 128 plus the signal number. The host's own
        // failure codes in the table end at 40, so the two ranges do not overlap.
        if (c.exitCode >= 124) {
            EXPECT_TRUE(run.out.empty()) << run.out;  // signal exits write only their fixed line
            const auto lines = orvex::test::jsonLines(run.err);
            ASSERT_FALSE(lines.empty());
            // Ordinary diagnostics may come before the signal line, so only the last line is
            // examined.
            const Value& last = lines.back();
            EXPECT_EQ(member(last, "stage").asString(), "effect");
            const int signal = static_cast<int>(member(member(last, "fields"), "signal").asNumber());
            // A time-out is reported as signal 14, SIGALRM, with its own exit code. For the others
            // the code gives the number: 139 - 128 = 11 for the null write and 134 - 128 = 6 for
            // the abort.
            EXPECT_EQ(c.exitCode == 124 ? 14 : c.exitCode - 128, signal);
        } else {
            const auto lines = orvex::test::jsonLines(run.out);
            // Standard output must hold the result and nothing else. The row whose effect prints
            // in create, instanceConstants and compute depends on this: one line of its text here
            // would break the count.
            ASSERT_EQ(lines.size(), 1u) << run.out;
            result = lines[0];
            if (c.errorCode == nullptr) {
                EXPECT_EQ(member(result, "status").asString(), "ok") << run.out;
            } else {
                const Value& error = member(result, "error");
                EXPECT_EQ(member(error, "code").asString(), c.errorCode) << run.out;
                // The exit code is also stored inside the result, so a reader of the JSON alone
                // sees the same number as the calling process.
                EXPECT_EQ(member(error, "exit_code").asNumber(), c.exitCode);
                // Codes 2 and 10 mean the request itself was refused; 20, 30, 31 and 40 are errors
                // met while carrying it out.
                EXPECT_EQ(member(result, "status").asString(), c.exitCode == 2 || c.exitCode == 10 ? "rejected" : "error");
                // A failure is reported twice, in the result and as a diagnostic with the same
                // code, and the diagnostic's fields must equal the error's details.
                const Value diagnostic = findDiagnostic(run.err, c.errorCode);
                ASSERT_FALSE(diagnostic.isNull()) << run.err;
                EXPECT_EQ(member(diagnostic, "stage").asString(), "host");
                EXPECT_EQ(member(diagnostic, "fields"), member(error, "details"));
            }
            if (c.exitCode != 0) {
                EXPECT_FALSE(fs::exists(out)) << "a failed run must not publish its output";
            }
        }
        // Runs after the common checks, so for exits below 124 the result is known to have been
        // parsed.
        if (c.check) c.check(run, result);
    }
}

// Checks how blocks are cut into calls to the effect, along with the samples and the statistics.
// With 1000 frames and blocks of 256, the host makes three full blocks and one of 232, hence four
// callbacks in every row.
TEST_F(FxguestCli, gain_effect_output_and_dispatch_follow_the_abi_profile) {
    const std::vector<float> input = ramp(1000);
    struct Case {
        const char* name;
        const char* effect;
        std::vector<std::string> extra;
        float gain;
        int dispatches;
    } cases[] = {
        {"v2 doubles in 128-frame calls", "fx_gain", {}, 2.0f, 8},
        {"knob 0 sets the gain", "fx_gain", {"--knob", "0=0.25"}, 1.5f, 8},
        {"switch 0 state 2 inverts", "fx_gain", {"--switch", "0=2"}, -2.0f, 8},
        {"bypass turns the stomp off", "fx_gain", {"--bypass"}, 1.0f, 8},
        {"legacy runs in 16-frame calls", "fx_legacy", {}, 2.0f, 3 * 16 + 15},
        {"file slots make one call per block", "fx_gain", {"--file", "2=%in.f32"}, 2.0f, 4},
    };
    // The 128-frame calls split each block in two, the last as 128 + 104, giving 8. Calls of 16
    // frames give 16 for each full block and 15 for the 232 left, 63 in all. With a file slot each
    // block is one call, giving 4.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = path("gain.f32");
        std::vector<std::string> args = {"process", "--effect", effectPath(c.effect), "--input", path("in.f32"),
                                         "--output", out, "--block-frames", "256", "--result-json", path("r.json")};
        // Expands "%" as in the table test above; effect names need no mark here because they have
        // their own member.
        for (const std::string& a : c.extra) {
            const auto mark = a.find('%');
            args.push_back(mark == std::string::npos ? a : a.substr(0, mark) + path(a.substr(mark + 1)));
        }
        const GuestRun run = runGuest(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(run.out.empty());  // the result went to the file
        // The at call throws when the file holds no line, which fails the test instead of reading
        // past an empty list.
        const Value result = orvex::test::jsonLines(orvex::test::readText(path("r.json"))).at(0);
        const Value& audio = member(result, "audio");
        EXPECT_EQ(member(audio, "callback_count").asNumber(), 4);
        EXPECT_EQ(member(audio, "dispatch_count").asNumber(), c.dispatches);
        const std::vector<float> got = readFloats(out);
        ASSERT_EQ(got.size(), input.size());
        double peak = 0.0, sum = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Exact equality is possible because the effect does the same single float
            // multiplication. Knob 0 at 0.25 gives 1 + 2 * 0.25 = 1.5, and switch state 2 negates
            // the default 2. With the stomp off compute is not run, so the input has to come
            // through unchanged.
            EXPECT_EQ(got[i], input[i] * c.gain) << i;
            peak = std::max(peak, std::fabs(static_cast<double>(got[i])));
            sum += static_cast<double>(got[i]) * got[i];
        }
        const Value& stats = member(member(result, "output"), "statistics");
        // A float converts to double without loss, so the peak must match exactly, even after
        // passing through JSON text. The RMS comes from a long sum and is allowed a few units in
        // the last place.
        EXPECT_EQ(member(stats, "peak_absolute").asNumber(), peak);
        EXPECT_DOUBLE_EQ(member(stats, "rms").asNumber(), std::sqrt(sum / 1000.0));
        EXPECT_TRUE(member(stats, "finite").asBool());
    }
}

// Compares the effect with a reference convolution in double precision, over several sample
// formats, channel counts and file rates.
TEST_F(FxguestCli, impulse_response_effect_plays_wav_layouts_like_the_reference) {
    struct Case {
        const char* name;
        orvex::test::WavSpec spec;
        std::size_t frames;
        std::vector<std::string> knobs;
        double wet, dry;
    } cases[] = {
        {"float extensible 8 channels 96 kHz", {3, 8, 96000, 32, true}, 2500, {}, 1.0, 0.0},
        {"pcm16 mono 8 kHz", {1, 1, 8000, 16, false}, 300, {"--knob", "0=0.25", "--knob", "1=0.5"}, 0.125, 0.375},
        {"pcm32 stereo 192 kHz", {1, 2, 192000, 32, false}, 8192, {}, 1.0, 0.0},
    };
    const std::vector<float> input = ramp(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> interleaved;
        const std::vector<double> response = orvex::test::testResponse(c.frames, 9);
        // The response goes into channel 0 and a constant 0.5 into the others. An effect that
        // mixed the channels, or picked the wrong one, would give a clearly different output.
        for (double x : response)
            for (int ch = 0; ch < c.spec.channels; ++ch) interleaved.push_back(ch == 0 ? x : 0.5);
        // Filled by makeWav. The reference is built from these samples and not from response, so
        // both sides start from what makeWav reports for the file.
        std::vector<double> decoded;
        orvex::test::writeFile(path("ir.wav"), orvex::test::makeWav(c.spec, interleaved, &decoded));
        std::vector<std::string> args = {"process", "--effect", effectPath("orvex-veltrix-ir"), "--input", path("in.f32"),
                                         "--output", path("ir.f32"), "--file", "0=" + path("ir.wav"),
                                         "--block-frames", "100"};
        // In the row with knobs, the expected levels fit 0.25 * 0.5 = 0.125 for wet and (1 - 0.25)
        // * 0.5 = 0.375 for dry. The other rows leave the knobs at their defaults and expect only
        // the wet signal.
        args.insert(args.end(), c.knobs.begin(), c.knobs.end());
        const GuestRun run = runGuest(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_FALSE(findDiagnostic(run.err, "set_sample_rate_called").isNull());
        const std::vector<float> got = readFloats(path("ir.f32"));
        const std::vector<double> want = orvex::test::referenceConvolve(
            orvex::test::referenceResponse(decoded, static_cast<int>(c.spec.rate)), input, c.wet, c.dry);
        ASSERT_EQ(got.size(), want.size());
        // The output is in float and the reference in double, so a small difference is allowed.
        // ASSERT stops at the first bad sample instead of printing up to a thousand failures.
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-5) << i;
    }
}

// fx_nan writes infinity in its first frame, so the run fails only once processing has begun. By
// then the host may have started on its output, and the file already at that path must keep its
// old bytes.
TEST_F(FxguestCli, failed_run_keeps_an_existing_output_and_leaves_no_temporary) {
    const std::string out = path("keep.f32");
    orvex::test::writeFile(out, {1, 2, 3, 4});
    const GuestRun run = runGuest({"process", "--effect", effectPath("fx_nan"), "--input", path("in.f32"), "--output", out});
    EXPECT_EQ(run.exitCode, 40);
    // The explicit length makes the comparison cover exactly four bytes, so a file that was
    // shortened or extended also fails.
    EXPECT_EQ(orvex::test::readText(out), std::string("\x01\x02\x03\x04", 4));
    for (const auto& entry : fs::directory_iterator(*dir))
        EXPECT_EQ(entry.path().filename().string().find("keep.f32.tmp."), std::string::npos);
}

TEST_F(FxguestCli, rejected_run_writes_its_error_result_to_the_prescanned_result_file) {
    const std::string resultFile = path("rejected.json");
    // The unknown option comes before --result-json, so a parser that stops at the first error
    // never reaches the file name. The order of these arguments is what makes the test depend on
    // the earlier scan.
    const GuestRun run = runGuest({"process", "--bogus", "--result-json", resultFile});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.out.empty());
    const Value result = orvex::test::jsonLines(orvex::test::readText(resultFile)).at(0);
    EXPECT_EQ(member(member(result, "error"), "code").asString(), "unknown_option");
    EXPECT_EQ(member(result, "status").asString(), "rejected");
}

// The directory "none" is never created, so the result file cannot be opened. The host must then
// fall back to standard output with an error result, and the exit code is the one for file access.
TEST_F(FxguestCli, unwritable_result_file_reports_result_write_failed_and_exits_20) {
    const GuestRun run = runGuest({"inspect", "--effect", effectPath("fx_gain"), "--result-json", path("none/r.json")});
    EXPECT_EQ(run.exitCode, 20);
    EXPECT_EQ(member(findDiagnostic(run.err, "result_write_failed"), "stage").asString(), "result");
    const Value result = orvex::test::jsonLines(run.out).at(0);
    EXPECT_EQ(member(member(result, "error"), "code").asString(), "unhandled_host_exception");
    // rfind with position 0 tests for a prefix. The rest of the message is left out of the
    // comparison.
    EXPECT_EQ(member(member(result, "error"), "message").asString().rfind("failed to write authoritative result: ", 0), 0u);
}

// A refused inspect or process run still prints a JSON result with exit code 10, but stream must
// leave standard output empty, so the diagnostic is the sole report of the reason.
TEST_F(FxguestCli, stream_rejected_by_the_parser_writes_only_a_diagnostic) {
    const GuestRun run = runGuest({"stream", "--effect", effectPath("fx_gain"), "--block-frames", "257"});
    EXPECT_EQ(run.exitCode, 10);
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(findDiagnostic(run.err, "invalid_block_frames").isNull());
}

TEST_F(FxguestCli, closed_standard_output_ends_with_the_plain_text_message_and_70) {
    const GuestRun run = runGuest({"inspect", "--effect", effectPath("fx_gain")}, /*closeStdout=*/true);
    EXPECT_EQ(run.exitCode, 70);
    // The whole of standard error is compared, so no JSON diagnostic may come before or after this
    // plain line.
    EXPECT_EQ(run.err, "fxguest: cannot duplicate output descriptors\n");
}

}  // namespace
