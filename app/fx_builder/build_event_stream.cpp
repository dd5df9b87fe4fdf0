/*
 * Turns the pieces of a streamed reply into progress and wait callbacks. Bytes given to append()
 * collect in current_line; each line end calls line(), which moves the payload of "data:" lines
 * into data, and an empty line calls event(), which parses data and runs the callbacks. All state
 * lives in the object, so a piece may stop at any byte. The caller calls finish() after the last
 * piece to detect a reply that was cut short.
 */
#include "app/fx_builder/build_event_stream.hpp"

#include <stdexcept>

#include "app/backend/auth.hpp"
#include "app/fx_builder/build_journal.hpp"
#include "app/fx_builder/builder_drafts.hpp"
#include "app/fx_builder/builder_text.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

constexpr std::uint64_t kReplyBytes = 1048576;
constexpr std::size_t kLineBytes = 524288;
constexpr std::uint64_t kEvents = 4096;

[[noreturn]] void refuse_event() { throw std::runtime_error(kBuilderStateError); }

}  // namespace

BuildEventStream::~BuildEventStream() {
    clear_secret(current_line);
    clear_secret(data);
}

void BuildEventStream::append(std::string_view bytes) {
    if (total + bytes.size() > kReplyBytes) refuse_event();
    total += bytes.size();
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The CR already ended the line, so an LF right after it is skipped. Without this, CR LF
        // would count as an extra empty line and end the event after its first "data:" line.
        if (after_cr) {
            after_cr = false;
            if (bytes[i] == '\n') {
                ++i;
                continue;
            }
        }
        // The run of ordinary bytes up to the next line end joins the line at once.
        std::size_t end = i;
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
        if (end > i) {
            if (current_line.size() + (end - i) > kLineBytes) refuse_event();
            current_line.append(bytes.data() + i, end - i);
            i = end;
        }
        if (i == bytes.size()) break;
        after_cr = bytes[i] == '\r';
        ++i;
        line();
    }
}

void BuildEventStream::line() {
    if (current_line.empty()) {
        event();
        return;
    }
    if (current_line.size() >= 5 && current_line.compare(0, 5, "data:") == 0) {
        std::size_t start = 5;
        // One space after the colon belongs to the syntax, not the payload: "data: {}" adds the
        // two bytes "{}" and a line feed, so three bytes count towards the limit.
        if (start < current_line.size() && current_line[start] == ' ') ++start;
        std::size_t const size = current_line.size() - start;
        if (data.size() + size + 1 > kLineBytes) {
            clear_secret(current_line);
            refuse_event();
        }
        data.append(current_line, start, size);
        data.push_back('\n');
    }
    clear_secret(current_line);
}

void BuildEventStream::event() {
    if (data.empty()) return;
    if (++events > kEvents) {
        clear_secret(data);
        refuse_event();
    }
    json::Value value;
    std::string type;
    try {
        value = json::parse(data, 24);
        type = fx_text::plain(value.asObject().at("type"), 32, kBuilderStateError);
    } catch (...) {
        clear_secret(data);
        throw;
    }
    clear_secret(data);
    json::Object const& members = value.asObject();
    // Reports the end of a wait once: the flag is cleared before the callback, and later calls do
    // nothing until another wait begins.
    auto end_wait = [this] {
        if (!tone_waiting) return;
        tone_waiting = false;
        if (on_tone_wait) on_tone_wait(std::nullopt);
    };
    if (type == "complete" || type == "error") {
        end_wait();
    } else if (!finished && type == "progress") {
        auto const step = members.find("step");
        if (step != members.end() && step->second.isString()) {
            std::string const& name = step->second.asString();
            if (name == "tone3000_auth_required") {
                if (!tone_waiting) {
                    tone_waiting = true;
                    FxToneWait wait{draft_id, {}};
                    auto const id = members.find("toneWaitId");
                    if (draft_id != 0 && id != members.end() && id->second.isString() &&
                        fx_text::uuid(id->second.asString()))
                        wait.wait_id = id->second.asString();
                    if (on_tone_wait) on_tone_wait(std::move(wait));
                }
                return;
            }
            // During an open wait this step changes nothing and reports no progress; without one
            // it counts as ordinary progress. Any other named step ends the wait, while a progress
            // event with no string step leaves it open.
            if (name == "tone3000_waiting") {
                if (tone_waiting) return;
            } else {
                end_wait();
            }
        }
    }
    // The envelope must hold a boolean "success", or this throws before finished is set. The
    // boolean itself is discarded.
    if (type == "complete") {
        (void)builder_envelope_data(value).asObject().at("success").asBool();
        finished = true;
        if (on_progress) on_progress(juce::String(kGenerationReceived));
    } else if (type == "error") {
        finished = true;
        if (on_progress) on_progress(juce::String(kGenerationProblem));
    } else if (!finished) {
        if (on_progress) on_progress(juce::String(kGenerationProgress));
    }
}

void BuildEventStream::finish() const {
    if (!current_line.empty() || !data.empty()) refuse_event();
}

}  // namespace orvex::plugin::backend
