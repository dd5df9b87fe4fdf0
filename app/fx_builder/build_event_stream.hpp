#pragma once
// The reader of the generation reply: server-sent events that report progress and TONE3000
// waits while the cloud generates an effect.
//
//   line   := bytes up to CR, LF or CR LF (mixed freely, a pair may be split across pieces)
//   event  := "data:" lines up to an empty line; other lines are ignored
//   data   := one JSON object {"type": ..., ...}
// Bounded: 1 MiB per reply, 512 KiB per line and per event, 4,096 events. Every limit
// and malformed event throws kBuilderStateError (the JSON reader's errors pass through).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <juce_core/juce_core.h>

namespace orvex::plugin::backend {

struct FxToneWait {
    std::uint32_t draft_id = 0;
    std::string wait_id;  // a UUID when the build can go on without a capture, else empty
};

inline constexpr char const* kGenerationReceived = "Generation response received. Verifying the saved draft...";
inline constexpr char const* kGenerationProblem = "Server reported a generation problem. The draft will be checked.";
inline constexpr char const* kGenerationProgress = "Generation is progressing on the server...";

struct BuildEventStream {
    std::string current_line;
    std::string data;
    std::uint64_t total = 0;
    std::uint64_t events = 0;
    bool finished = false;
    bool after_cr = false;
    bool tone_waiting = false;
    std::function<void(juce::String)> on_progress;
    std::function<void(std::optional<FxToneWait>)> on_tone_wait;
    std::uint32_t draft_id = 0;

    // Wipes what is left of the line and the event: both can hold the description.
    ~BuildEventStream();

    // Feeds the next piece of the reply; callbacks run on the calling thread.
    void append(std::string_view bytes);
    // The end of a line, and the end of an event.
    void line();
    void event();
    // Throws unless the reply ended on an event boundary.
    void finish() const;
};

}  // namespace orvex::plugin::backend
