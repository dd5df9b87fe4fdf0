// The effect descriptor: a small JSON file with the audio settings and control values of a
// run, checked strictly and applied before the command-line options.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>

#include "error.hpp"
#include "invocation.hpp"

namespace orvex::host {
namespace {

// Checked against the file's size before the text buffer is allocated, so it also bounds that
// allocation.
constexpr std::uintmax_t kDescriptorMaximumBytes = 1048576;
constexpr std::uint64_t kDescriptorMaximumDepth = 64;
// 2^53 - 1. Beyond it neighbouring integers share one double (9007199254740993 reads as
// 9007199254740992), so the number written in the file could no longer be told.
constexpr double kMaximumExactInteger = 9007199254740991.0;
// The largest finite float, held as a double so that values are compared before they are narrowed.
constexpr double kMaximumFloat = 3.4028234663852886e38;

[[noreturn]] void invalid(const std::string& message) { fail(ExitCode::InvalidInput, "invalid_descriptor", message); }

long long integerValue(const json::Value& value, const std::string& name) {
    if (!value.isNumber()) invalid(name + " must be an exactly representable integer");
    const double v = value.asNumber();
    // 3.0 passes and 3.5 does not. NaN fails the first test, since it differs from itself, and
    // infinity fails the second, so the cast below stays within long long.
    if (std::floor(v) != v || std::fabs(v) > kMaximumExactInteger) {
        invalid(name + " must be an exactly representable integer");
    }
    return static_cast<long long>(v);
}

std::uint32_t descriptorSize(const json::Value& value, const std::string& name) {
    const long long v = integerValue(value, name);
    // Zero passes here; validateInvocation later refuses it for both block_frames and frames.
    if (v < 0 || v > 4294967295LL) invalid(name + " must be a non-negative size");
    return static_cast<std::uint32_t>(v);
}

int descriptorInt(const json::Value& value, const std::string& name) {
    const long long v = integerValue(value, name);
    if (v < -2147483648LL || v > 2147483647LL) invalid(name + " is outside the integer range");
    return static_cast<int>(v);
}

// Calls `apply(index, value)` for every entry of an array (nulls skipped) or object member.
template <typename Apply>
void forEachEntry(const json::Value& member, const std::string& name, const std::string& indexLabel,
                  std::size_t count, const std::string& tooMany, const std::string& wrongType, Apply apply) {
    if (member.isArray()) {
        const json::Array& entries = member.asArray();
        // The limit counts nulls too: eleven knob entries are refused even if the last is null.
        if (entries.size() > count) invalid(tooMany);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // The position is the index, so [0.2, null, 0.7] sets entries 0 and 2 and leaves 1 as
            // it was.
            if (!entries[i].isNull()) apply(static_cast<int>(i), entries[i]);
        }
    } else if (member.isObject()) {
        // Keys are decimal indexes, as in {"3": 0.5}. Unlike in an array, a null here reaches
        // `apply`, and the callbacks in use refuse it.
        for (const auto& [key, value] : member.asObject()) {
            const int index = parseInt(key, name);
            validateIndex(index, static_cast<unsigned>(count), indexLabel);
            apply(index, value);
        }
    } else {
        invalid(wrongType);
    }
}

void applyFiles(const json::Value& member, std::map<int, std::string>& files) {
    auto store = [&](int slot, const json::Value& value) {
        // A JSON string can hold a NUL character, at which a C path would end early, so such a
        // value is refused rather than cut short.
        if (!value.isString() || value.asString().empty() ||
            value.asString().find('\0') != std::string::npos) {
            invalid("files values must be non-empty strings");
        }
        files[slot] = value.asString();
    };
    forEachEntry(member, "files", "file", 5, "files has too many entries", "files must be an array or object", store);
}

}  // namespace

// Only the fields present overwrite `audio`. Every failure throws, and one found late can leave
// earlier fields already stored, so the caller must drop `audio` when this throws. Types are
// checked here; most ranges are left to validateInvocation, which runs after the command line has
// had its say.
void applyDescriptor(const std::string& path, AudioConfig& audio) {
    const json::Object pathField{{"path", json::Value(path)}};
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) fail(ExitCode::Io, "descriptor_read_failed", "cannot stat descriptor: " + ec.message(), pathField);
    if (size > kDescriptorMaximumBytes) {
        fail(ExitCode::InvalidInput, "descriptor_too_large", "descriptor exceeds the size limit",
             {{"path", json::Value(path)},
              {"maximum_bytes", json::Value(static_cast<std::uint64_t>(kDescriptorMaximumBytes))},
              {"actual_bytes", json::Value(static_cast<std::uint64_t>(size))}});
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) fail(ExitCode::Io, "descriptor_read_failed", "cannot open descriptor", pathField);
    // The buffer has the size found by the status call. A file that has shrunk since then yields
    // fewer bytes, and the resize below cuts the unread tail; growth beyond that size is not read.
    std::string text(static_cast<std::size_t>(size), '\0');
    const std::size_t got = text.empty() ? 0 : std::fread(text.data(), 1, text.size(), file);
    // The error flag has to be read before fclose ends the stream's life, and the file is closed
    // before fail throws, which would otherwise leak it.
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError) fail(ExitCode::Io, "descriptor_read_failed", "cannot read descriptor", pathField);
    text.resize(got);

    json::Value root;
    try {
        root = json::parse(text, kDescriptorMaximumDepth);
    } catch (const json::ParseError& error) {
        fail(ExitCode::InvalidInput, "invalid_descriptor", error.what(),
             {{"path", json::Value(path)}, {"byte_offset", json::Value(error.offset)}});
    }
    if (!root.isObject()) invalid("descriptor root must be an object");
    const json::Object& members = root.asObject();
    static const std::set<std::string> kKnown{"schema_version", "sample_rate", "channels", "block_frames", "frames",
                                              "stomp",          "bypass",      "knobs",    "switches",     "files"};
    // A misspelt field is an error instead of being ignored. This runs before the schema check, so
    // a descriptor with both an unknown field and a wrong schema_version reports the field.
    for (const auto& member : members) {
        if (!kKnown.count(member.first)) {
            fail(ExitCode::InvalidInput, "unknown_descriptor_field", "unknown descriptor field",
                 {{"field", json::Value(member.first)}});
        }
    }
    // Returns a pointer into `root`, valid until this function ends. A member whose value is null
    // still counts as present, so "channels": null fails the integer check instead of keeping the
    // default.
    auto find = [&](const char* key) -> const json::Value* {
        const auto it = members.find(key);
        return it == members.end() ? nullptr : &it->second;
    };

    const json::Value* schema = find("schema_version");
    if (schema == nullptr || integerValue(*schema, "schema_version") != 1) {
        fail(ExitCode::InvalidInput, "unsupported_descriptor_schema", "descriptor schema_version must be 1");
    }
    if (const json::Value* v = find("sample_rate")) audio.sampleRate = descriptorInt(*v, "sample_rate");
    if (const json::Value* v = find("channels")) audio.channels = descriptorInt(*v, "channels");
    if (const json::Value* v = find("block_frames")) audio.blockFrames = descriptorSize(*v, "block_frames");
    if (const json::Value* v = find("frames")) {
        // hasFrames tells a given 0, which validateInvocation refuses, from a count that was not
        // given.
        audio.frames = descriptorSize(*v, "frames");
        audio.hasFrames = true;
    }
    const json::Value* stomp = find("stomp");
    const json::Value* bypass = find("bypass");
    // Presence alone conflicts: "bypass": false beside "stomp" is refused too.
    if (stomp != nullptr && bypass != nullptr) {
        fail(ExitCode::InvalidInput, "conflicting_descriptor_fields", "descriptor cannot specify both stomp and bypass");
    }
    // Any int passes here; validateInvocation limits it to 0, 1 or 2, unless a command-line option
    // has replaced it by then.
    if (stomp != nullptr) audio.stomp = descriptorInt(*stomp, "stomp");
    if (bypass != nullptr) {
        if (!bypass->isBool()) invalid("bypass must be a boolean");
        audio.bypass = bypass->asBool();
        audio.bypassSpecified = true;
    }
    if (const json::Value* knobs = find("knobs")) {
        forEachEntry(*knobs, "knobs", "knobs", 10, "knobs has too many entries", "knobs must be an array or object",
                     [&](int index, const json::Value& value) {
                         // The negated comparison also catches NaN, for which every ordering is
                         // false. Testing the double first matters because converting 1e39 to
                         // float would be undefined.
                         if (!value.isNumber() || !(std::fabs(value.asNumber()) <= kMaximumFloat)) {
                             invalid("knobs values must be finite float values");
                         }
                         audio.knobs[index] = static_cast<float>(value.asNumber());
                     });
    }
    if (const json::Value* switches = find("switches")) {
        forEachEntry(*switches, "switches", "switches", 5, "switches has too many entries",
                     "switches must be an array or object", [&](int index, const json::Value& value) {
                         const int state = descriptorInt(value, "switches");
                         validateSwitchState(state, "switches");
                         audio.switches[index] = state;
                     });
    }
    // Only the form of the paths has been checked at this point; validateInvocation tests that
    // each one names a regular file.
    if (const json::Value* files = find("files")) applyFiles(*files, audio.files);
}

}  // namespace orvex::host
