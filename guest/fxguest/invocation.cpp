/*
 * Turns the command line into a checked Invocation or throws an Error. parseInvocation goes over
 * the arguments twice: the first pass finds the descriptor and applies it, the second stores the
 * options over it, so an option wins wherever it stands. Number parsing refuses malformed text at
 * once, while most range checks wait for validateInvocation, which sees the merged values and so
 * covers both sources. The number and index helpers also serve the descriptor's object keys.
 */
#include "invocation.hpp"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "error.hpp"

namespace orvex::host {
namespace {

const char kOperationMessage[] = "operation must be inspect, process, or stream";

std::string optionValue(int argc, const char* const* argv, int& index, const std::string& option) {
    if (index + 1 >= argc) fail(ExitCode::Usage, "missing_option_value", option + " requires a value");
    // Moves the caller's loop index onto the value, so that the loop's own increment then passes
    // it. The value is taken as it stands, which lets a negative number follow an option.
    ++index;
    return argv[index];
}

void notAllowed(const std::string& message) { fail(ExitCode::Usage, "option_not_allowed", message); }

float parseKnobValue(const std::string& text, const std::string& option) {
    // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good value.
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    // The parse must reach the end of the text: "0.5x" stops early and is refused.
    const bool whole = end == text.c_str() + text.size();
    // The negated comparison refuses "nan" as well as "inf", both of which strtof accepts.
    if (!whole || errno == ERANGE || !(std::fabs(value) <= FLT_MAX)) {
        fail(ExitCode::Usage, "invalid_option_value", option + " requires a finite number",
             {{"value", json::Value(text)}});
    }
    return value;
}

// Status of a path after following links: "" when the status call succeeded.
bool isRegularFile(const std::string& path, std::string& fsError) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A directory gives false with an empty fsError, because the status call itself succeeded.
    fsError = ec ? ec.message() : std::string();
    return !ec && std::filesystem::is_regular_file(status);
}

}  // namespace

int parseInt(const std::string& text, const std::string& name) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    long long value = 0;
    // Nothing after the optional minus is an error, so "" and "-" both fail. A plus sign or a
    // space is refused as a non-digit.
    bool ok = i < text.size();
    for (; ok && i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        value = value * 10 + (c - '0');
        // The bound is one above the largest int, because the sign is applied only after the loop:
        // "-2147483648" must get through. Stopping here also keeps a long run of digits from
        // overflowing `value`. A positive 2147483648 passes this test and fails the range check
        // below.
        if (value > 2147483648LL) ok = false;
    }
    if (ok) {
        if (negative) value = -value;
        ok = value >= -2147483648LL && value <= 2147483647LL;
    }
    if (!ok) fail(ExitCode::Usage, "invalid_option_value", name + " requires an integer", {{"value", json::Value(text)}});
    return static_cast<int>(value);
}

std::uint32_t parseSize(const std::string& text, const std::string& name) {
    bool ok = !text.empty();
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so `value` stays far below the limit of its type however long
        // the text is.
        if (value > 4294967295ULL) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        fail(ExitCode::Usage, "invalid_option_value", name + " requires a non-negative integer",
             {{"value", json::Value(text)}});
    }
    return static_cast<std::uint32_t>(value);
}

std::pair<int, std::string> parseAssignment(const std::string& text, const std::string& option) {
    const auto eq = text.find('=');
    // An empty index or an empty value is refused: "=1" and "3=" both fail. npos is tested first,
    // since adding one to it would wrap to 0.
    if (eq == std::string::npos || eq == 0 || eq + 1 >= text.size()) {
        fail(ExitCode::Usage, "invalid_assignment", option + " requires INDEX=VALUE", {{"value", json::Value(text)}});
    }
    // Only the first '=' separates, so a value may contain more: "0=a=b.wav" gives index 0 and
    // "a=b.wav".
    return {parseInt(text.substr(0, eq), option), text.substr(eq + 1)};
}

Invocation parseInvocation(int argc, const char* const* argv) {
    if (argc < 2 || argv[1] == nullptr) fail(ExitCode::Usage, "missing_operation", kOperationMessage);
    Invocation inv;
    inv.operation = argv[1];
    if (inv.operation != "inspect" && inv.operation != "process" && inv.operation != "stream") {
        fail(ExitCode::Usage, "unknown_operation", kOperationMessage, {{"operation", json::Value(inv.operation)}});
    }
    const bool isInspect = inv.operation == "inspect";
    const bool isProcess = inv.operation == "process";
    const bool isStream = inv.operation == "stream";
    // Set before the descriptor and the options are applied, so that either can still choose a
    // smaller block.
    if (isStream) inv.audio.blockFrames = kStreamMaximumBlockFrames;

    // First pass: the descriptor supplies values that later options override.
    for (int i = 2; i < argc; ++i) {
        // Only the descriptor is picked out here; unknown options are left for the second pass to
        // report.
        if (std::string(argv[i]) != "--descriptor") continue;
        if (!inv.descriptorPath.empty()) fail(ExitCode::Usage, "duplicate_option", "--descriptor may appear only once");
        inv.descriptorPath = optionValue(argc, argv, i, "--descriptor");
    }
    if (!inv.descriptorPath.empty()) {
        // Refused before applyDescriptor opens the file, so inspect never reads a descriptor.
        if (isInspect) notAllowed("--descriptor is valid only for process or stream");
        applyDescriptor(inv.descriptorPath, inv.audio);
    }

    bool stompOption = false;
    bool bypassOption = false;
    bool audioOption = false;  // an audio or control option that inspect refuses
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--descriptor") {
            // The first pass has already used this option's value; it must be skipped, or it would
            // be taken for an option itself.
            ++i;
        } else if (arg == "--effect") {
            inv.effectPath = optionValue(argc, argv, i, arg);
        } else if (arg == "--result-json") {
            inv.resultJsonPath = optionValue(argc, argv, i, arg);
        } else if (arg == "--timeout-ms") {
            inv.timeoutMs = parseInt(optionValue(argc, argv, i, arg), arg);
        } else if (arg == "--probe") {
            if (!isInspect) notAllowed("--probe is valid only for inspect");
            inv.probe = true;
        } else if (arg == "--input") {
            inv.inputPath = optionValue(argc, argv, i, arg);
        } else if (arg == "--output") {
            inv.outputPath = optionValue(argc, argv, i, arg);
        } else if (arg == "--stream-input-fd") {
            if (!isStream) notAllowed("--stream-input-fd is valid only for stream");
            inv.streamInputFd = parseInt(optionValue(argc, argv, i, arg), arg);
        } else if (arg == "--stream-output-fd") {
            if (!isStream) notAllowed("--stream-output-fd is valid only for stream");
            inv.streamOutputFd = parseInt(optionValue(argc, argv, i, arg), arg);
        } else if (arg == "--sample-rate") {
            inv.audio.sampleRate = parseInt(optionValue(argc, argv, i, arg), arg);
        } else if (arg == "--channels") {
            inv.audio.channels = parseInt(optionValue(argc, argv, i, arg), arg);
        } else if (arg == "--block-frames") {
            inv.audio.blockFrames = parseSize(optionValue(argc, argv, i, arg), arg);
        } else if (arg == "--frames") {
            inv.audio.frames = parseSize(optionValue(argc, argv, i, arg), arg);
            inv.audio.hasFrames = true;
        } else if (arg == "--stomp") {
            inv.audio.stomp = parseInt(optionValue(argc, argv, i, arg), arg);
            // Withdraws a bypass set by the descriptor, so that the later option wins: with
            // "bypass": true in the file and --stomp 2, the stomp state stays 2. Only the flag is
            // cleared; `bypass` keeps its value, so it means something only together with
            // bypassSpecified.
            inv.audio.bypassSpecified = false;
            stompOption = true;
        } else if (arg == "--bypass") {
            inv.audio.bypass = true;
            inv.audio.bypassSpecified = true;
            bypassOption = true;
        } else if (arg == "--knob") {
            const auto [index, value] = parseAssignment(optionValue(argc, argv, i, arg), arg);
            // The index is checked before the map is touched, because operator[] would create an
            // entry for it. A repeated index replaces the earlier value.
            validateIndex(index, 10, "knob");
            inv.audio.knobs[index] = parseKnobValue(value, arg);
            audioOption = true;
        } else if (arg == "--switch") {
            const auto [index, value] = parseAssignment(optionValue(argc, argv, i, arg), arg);
            validateIndex(index, 5, "switch");
            // Any int is stored here; validateInvocation refuses a state outside 0 to 2.
            inv.audio.switches[index] = parseInt(value, arg);
            audioOption = true;
        } else if (arg == "--file") {
            const auto [index, value] = parseAssignment(optionValue(argc, argv, i, arg), arg);
            validateIndex(index, 5, "file");
            inv.audio.files[index] = value;
            audioOption = true;
        } else {
            fail(ExitCode::Usage, "unknown_option", "unknown command-line option", {{"option", json::Value(arg)}});
        }
    }

    // Needs flags of its own, because a --stomp after --bypass has cleared bypassSpecified and the
    // conflict would no longer show in `audio`.
    if (stompOption && bypassOption) {
        fail(ExitCode::Usage, "conflicting_options", "--stomp and --bypass cannot be used together");
    }
    // For process, bypass is expressed as the stomp switch being off, in which state the base
    // class's stompSwitchPressed returns without calling compute. This replaces a stomp value from
    // the descriptor. For stream, stomp and bypass are both left as given.
    if (isProcess && inv.audio.bypassSpecified && inv.audio.bypass) inv.audio.stomp = 0;
    if (isInspect) {
        const AudioConfig& a = inv.audio;
        // The rate, channel and block options are recognised by value, not by presence:
        // --sample-rate 48000 is refused, while --sample-rate 44100 changes nothing and passes.
        // --stomp, --bypass and the indexed options are tracked by flags, so they are refused
        // whatever their value.
        if (!inv.inputPath.empty() || !inv.outputPath.empty() || a.sampleRate != 44100 || a.channels != 1 ||
            a.blockFrames != 128 || a.hasFrames || stompOption || bypassOption || audioOption || !a.knobs.empty() ||
            !a.switches.empty() || !a.files.empty()) {
            fail(ExitCode::Usage, "process_option_on_inspect", "audio and control options are valid only for process");
        }
    }
    // Runs last, so that it judges the merged values: a descriptor's out-of-range block_frames
    // does no harm once --block-frames has replaced it.
    validateInvocation(inv);
    return inv;
}

void validateInvocation(const Invocation& inv) {
    if (inv.effectPath.empty()) fail(ExitCode::Usage, "missing_effect", "--effect PATH is required");
    std::string fsError;
    // fsError carries the system's text when the status call failed, and is empty when the path
    // exists but is something else, such as a directory.
    if (!isRegularFile(inv.effectPath, fsError)) {
        fail(ExitCode::InvalidInput, "effect_not_regular_file", "effect is not a readable regular file",
             {{"path", json::Value(inv.effectPath)}, {"filesystem_error", json::Value(fsError)}});
    }
    if (inv.timeoutMs < 1 || inv.timeoutMs > kMaximumTimeoutMs) {
        fail(ExitCode::InvalidInput, "invalid_timeout", "timeout must be between 1 and 86400000 milliseconds");
    }
    // The effect path and the timeout matter to all operations; the audio settings below do not
    // concern inspect.
    if (inv.operation == "inspect") return;

    const AudioConfig& a = inv.audio;
    const bool isStream = inv.operation == "stream";
    if (a.sampleRate != 44100) {
        fail(ExitCode::InvalidInput, "unsupported_sample_rate", "ARM effects run only at 44100 Hz",
             {{"requested", json::Value(a.sampleRate)}, {"supported", json::Value(44100)}});
    }
    if (a.channels != 1) {
        fail(ExitCode::InvalidInput, "unsupported_channel_layout", "this host supports mono input and output only",
             {{"requested_channels", json::Value(a.channels)}});
    }
    // The block limit depends on the operation, so the same block_frames can be judged differently
    // for stream and process.
    const std::uint32_t maximumBlock = isStream ? kStreamMaximumBlockFrames : kProcessMaximumBlockFrames;
    if (a.blockFrames < 1 || a.blockFrames > maximumBlock) {
        fail(ExitCode::InvalidInput, "invalid_block_frames", "block_frames is outside the supported range",
             {{"maximum", json::Value(maximumBlock)}});
    }
    // A count that was not given is not an error, so its stored value is not looked at.
    if (a.hasFrames && (a.frames < 1 || a.frames > kMaximumFrames)) {
        fail(ExitCode::InvalidInput, "invalid_frame_count", "frames is outside the supported range",
             {{"maximum", json::Value(kMaximumFrames)}});
    }
    validateSwitchState(a.stomp, "stomp");
    // Descriptor and command line fill the same maps, so checking the entries here covers both, as
    // well as an Invocation built by other means.
    for (const auto& [index, value] : a.knobs) {
        validateIndex(index, 10, "knob");
        if (!std::isfinite(value)) fail(ExitCode::InvalidInput, "invalid_knob", "knob values must be finite");
    }
    for (const auto& [index, state] : a.switches) {
        validateIndex(index, 5, "switch");
        // The first range check for states given with --switch: 1=3 parses without complaint and
        // is refused here.
        validateSwitchState(state, "switch");
    }
    for (const auto& [slot, path] : a.files) {
        validateIndex(slot, 5, "file");
        std::string slotError;
        if (path.empty() || !isRegularFile(path, slotError)) {
            fail(ExitCode::InvalidInput, "asset_not_regular_file", "effect asset is not a readable regular file",
                 {{"index", json::Value(slot)}, {"path", json::Value(path)}, {"filesystem_error", json::Value(slotError)}});
        }
    }
    // Both paths are mandatory for process, while the result path is optional and is compared only
    // when given.
    if (inv.operation == "process") {
        if (inv.inputPath.empty()) fail(ExitCode::Usage, "missing_input", "--input PATH is required");
        if (inv.outputPath.empty()) fail(ExitCode::Usage, "missing_output", "--output PATH is required");
        if (inv.inputPath == inv.outputPath) {
            fail(ExitCode::InvalidInput, "input_output_collision", "input and output paths must differ");
        }
        if (!inv.resultJsonPath.empty() && inv.resultJsonPath == inv.outputPath) {
            fail(ExitCode::InvalidInput, "result_output_collision", "result and output paths must differ");
        }
    }
    if (isStream) {
        // A stream takes its audio through descriptors, so a path is refused instead of being
        // ignored.
        if (!inv.inputPath.empty() || !inv.outputPath.empty()) {
            fail(ExitCode::Usage, "path_option_on_stream", "--input and --output paths are not valid for stream");
        }
        // This also refuses a "frames" field that came from the descriptor.
        if (a.hasFrames) fail(ExitCode::Usage, "frames_option_on_stream", "--frames is not valid for a persistent stream");
        // The input must be 0 or above, while -1 is let through for the output. Whether a
        // descriptor is open is not tested here; requireOpenDescriptor does that.
        if (inv.streamInputFd < 0 || inv.streamOutputFd < -1) {
            fail(ExitCode::Usage, "invalid_stream_descriptor", "stream descriptors must be non-negative");
        }
    }
}

}  // namespace orvex::host
