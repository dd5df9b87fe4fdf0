#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/backend/tests/support/failure.hpp"
#include "app/fx_builder/build_event_stream.hpp"
#include "app/fx_builder/build_journal.hpp"
#include "app/fx_builder/builder_drafts.hpp"
#include "app/fx_builder/tests/journal_fixtures.hpp"

namespace orvex::plugin::backend::testing {
namespace {

// What a stream reported, in order: "p:<text>", "wait:<draft>:<wait id>" or "end".
struct Recorder {
    std::vector<std::string> seen;
    BuildEventStream stream;
    explicit Recorder(std::uint32_t draft = 9) {
        stream.draft_id = draft;
        stream.on_progress = [this](juce::String text) { seen.push_back("p:" + text.toStdString()); };
        stream.on_tone_wait = [this](std::optional<FxToneWait> wait) {
            seen.push_back(wait ? "wait:" + std::to_string(wait->draft_id) + ":" + wait->wait_id : "end");
        };
    }
};

std::string event(std::string const& json, char const* end = "\n") { return std::string("data: ") + json + end + end; }
std::string progress(std::string const& step) { return event("{\"type\":\"progress\",\"step\":\"" + step + "\"}"); }
std::string const complete = event("{\"type\":\"complete\",\"data\":{\"success\":true}}");

std::string const kProgress = std::string("p:") + kGenerationProgress;
std::string const kReceived = std::string("p:") + kGenerationReceived;

// A realistic reply: progress, a TONE3000 wait, the end of the wait, completion; with every
// line ending and comment form.
std::string reply() {
    return ": keep-alive\r\n" + progress("analyzing") + "event: progress\r\nid: 3\r\n" +
           event("{\"type\":\"progress\",\"step\":\"tone3000_auth_required\",\"toneWaitId\":\"" + uuid(5) + "\"}", "\r\n") +
           event("{\"type\":\"progress\",\"step\":\"tone3000_waiting\"}", "\r") + progress("compiling") +
           "data:{\"type\":\"complete\",\r\ndata: \"data\":{\"success\":false}}\r\n\r\n";
}

std::vector<std::string> const expected = {kProgress, "wait:9:" + uuid(5), "end", kProgress, kReceived};

TEST(BuildEventStream, whole_byte_by_byte_and_random_pieces_give_the_same_events) {
    std::string const text = reply();
    Recorder whole;
    whole.stream.append(text);
    whole.stream.finish();
    EXPECT_EQ(whole.seen, expected);
    EXPECT_TRUE(whole.stream.finished);
    EXPECT_EQ(whole.stream.events, 5u);

    Recorder bytes;
    for (char c : text) bytes.stream.append(std::string_view(&c, 1));
    bytes.stream.finish();
    EXPECT_EQ(bytes.seen, expected);

    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        Recorder pieces;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t const size = std::min<std::size_t>(text.size() - at, random() % 23 + 1);
            pieces.stream.append(std::string_view(text).substr(at, size));
            at += size;
        }
        pieces.stream.finish();
        ASSERT_EQ(pieces.seen, expected) << "round " << round;
    }
}

TEST(BuildEventStream, line_ends_and_data_line_forms) {
    struct Case {
        char const* what;
        std::vector<std::string> pieces;
        std::vector<std::string> seen;
    } const cases[] = {
        {"CR LF", {"data: {\"type\":\"x\"}\r\n\r\n"}, {kProgress}},
        {"bare CR", {"data: {\"type\":\"x\"}\r\r"}, {kProgress}},
        {"bare LF", {"data: {\"type\":\"x\"}\n\n"}, {kProgress}},
        {"CR LF split across pieces", {"data: {\"type\":\"x\"}\r", "\n\r", "\n"}, {kProgress}},
        {"no space after the colon", {"data:{\"type\":\"x\"}\n\n"}, {kProgress}},
        {"two lines join into one text", {"data: {\"type\":\n", "data: \"x\"}\n\n"}, {kProgress}},
        {"short lines are ignored", {"data\n", "dat\n\n"}, {}},
        {"blank lines between events", {"\n\n\r\n", progress("a"), "\n\n"}, {kProgress}},
        {"the tone wait without a draft id has no wait id",
         {"data: {\"type\":\"progress\",\"step\":\"tone3000_auth_required\",\"toneWaitId\":\"" + uuid(5) + "\"}\n\n"},
         {"wait:0:"}},
        {"one wait for repeated steps, ended by another step",
         {progress("tone3000_auth_required"), progress("tone3000_waiting"), progress("tone3000_waiting"),
          progress("tone3000_auth_required"), progress("building")},
         {"wait:0:", "end", kProgress}},
        {"waiting without a wait is progress", {progress("tone3000_waiting")}, {kProgress}},
        {"an error ends the wait and reports",
         {progress("tone3000_auth_required"), event("{\"type\":\"error\"}")},
         {"wait:0:", "end", std::string("p:") + kGenerationProblem}},
        {"progress after completion is silent, a second completion reports",
         {complete, progress("tone3000_auth_required"), event("{\"type\":\"progress\"}"), complete},
         {kReceived, kReceived}},
        {"a step that is not a string is plain progress", {event("{\"type\":\"progress\",\"step\":3}")}, {kProgress}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r(0);
        for (auto const& piece : c.pieces) r.stream.append(piece);
        r.stream.finish();
        EXPECT_EQ(r.seen, c.seen);
    }
}

TEST(BuildEventStream, a_wait_id_that_is_not_a_uuid_is_dropped) {
    Recorder r(9);
    r.stream.append(event("{\"type\":\"progress\",\"step\":\"tone3000_auth_required\",\"toneWaitId\":\"" +
                          std::string(36, 'A') + "\"}"));
    EXPECT_EQ(r.seen, std::vector<std::string>{"wait:9:"});
}

TEST(BuildEventStream, two_spaces_after_the_colon_keep_the_second) {
    Recorder r;
    // The value " {...}" still parses: JSON allows leading white space.
    r.stream.append("data:  {\"type\":\"x\"}\n");
    EXPECT_EQ(r.stream.data, " {\"type\":\"x\"}\n");
    r.stream.append("\n");
    EXPECT_EQ(r.seen, std::vector<std::string>{kProgress});
}

TEST(BuildEventStream, refuses_malformed_events_and_wipes_their_data) {
    struct Case {
        char const* what;
        std::string text;
        bool journal_error;
    } const cases[] = {
        {"not an object", event("[1]"), false},
        {"no type", event("{\"step\":\"a\"}"), false},
        {"a type too long", event("{\"type\":\"" + std::string(33, 't') + "\"}"), true},
        {"not JSON", event("{\"type\":\"progress\",\"prompt\":\"secret"), false},
        {"complete with status 1", event("{\"type\":\"complete\",\"status\":1,\"data\":{\"success\":true}}"), true},
        {"complete without success", event("{\"type\":\"complete\",\"data\":{}}"), false},
        {"complete with a numeric success", event("{\"type\":\"complete\",\"data\":{\"success\":1}}"), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        std::string const error = failure([&] { r.stream.append(c.text); });
        EXPECT_NE(error, "accepted");
        EXPECT_EQ(error == kBuilderStateError, c.journal_error);
        EXPECT_TRUE(r.stream.data.empty());
    }
}

TEST(BuildEventStream, limits_of_the_reply_the_line_the_event_and_the_count) {
    {
        Recorder r;
        std::string filler;
        while (filler.size() + 1024 <= 1048575) filler += ":" + std::string(1022, ' ') + "\n";
        filler += std::string(1048575 - filler.size(), ':');
        r.stream.append(filler);
        EXPECT_EQ(failure([&] { r.stream.append("::"); }), kBuilderStateError);
        EXPECT_EQ(r.stream.total, 1048575u);
        r.stream.append(":");
    }
    {
        Recorder r;
        r.stream.append(std::string(524288, 'x'));
        EXPECT_EQ(failure([&] { r.stream.append("x"); }), kBuilderStateError);
        Recorder fits;
        fits.stream.append(std::string(524288, 'x') + "\n");
    }
    {
        Recorder r;
        std::string const half = "data: " + std::string(262144, ' ') + "\n";
        r.stream.append(half);
        EXPECT_EQ(failure([&] { r.stream.append(half); }), kBuilderStateError);
    }
    {
        Recorder r;
        std::string const one = event("{\"type\":\"x\"}");
        std::string many;
        for (int i = 0; i < 4096; ++i) many += one;
        r.stream.append(many);
        EXPECT_EQ(r.stream.events, 4096u);
        EXPECT_EQ(failure([&] { r.stream.append(one); }), kBuilderStateError);
        EXPECT_TRUE(r.stream.data.empty());
    }
}

TEST(BuildEventStream, finish_needs_an_event_boundary) {
    Recorder open_line;
    open_line.stream.append("data: {\"type\":\"x\"}");
    EXPECT_EQ(failure([&] { open_line.stream.finish(); }), kBuilderStateError);
    Recorder open_event;
    open_event.stream.append("data: {\"type\":\"x\"}\n");
    EXPECT_EQ(failure([&] { open_event.stream.finish(); }), kBuilderStateError);
    open_event.stream.append("\n");
    EXPECT_EQ(failure([&] { open_event.stream.finish(); }), "accepted");
}

std::string draft_json(std::string const& extra = "") {
    return "{\"id\":12,\"veltrixId\":\"" + uuid(12) + "\",\"name\":\"Fuzz\",\"status\":\"draft\"" + extra + "}";
}

TEST(BuilderDrafts, reads_a_draft_and_its_optional_members) {
    auto const draft = parse_builder_draft(
        "{\"status\":0,\"data\":" +
            draft_json(",\"generationStatus\":\"complete\",\"faustCode\":\"process=_;\",\"uiConfig\":\"{\\\"desktopOperationId\\\":\\\"" +
                       uuid(3) + "\\\"}\",\"description\":\"A fuzz\\u0001\"") +
            "}",
        true);
    EXPECT_EQ(draft.id, 12u);
    EXPECT_EQ(draft.veltrix_id, uuid(12));
    EXPECT_EQ(draft.generation_status, "complete");
    EXPECT_TRUE(draft.has_faust_code);
    EXPECT_EQ(draft.desktop_operation_id, uuid(3));
    EXPECT_EQ(draft.description, "A fuzz\x01");
    auto const bare = parse_builder_draft("{\"data\":" + draft_json(",\"faustCode\":\"\",\"uiConfig\":\"{}\",\"description\":\"x\"") + "}", false);
    EXPECT_FALSE(bare.has_faust_code);
    EXPECT_TRUE(bare.desktop_operation_id.empty());
    EXPECT_TRUE(bare.description.empty());
    EXPECT_FALSE(parse_builder_draft("{\"data\":" + draft_json(",\"faustCode\":null,\"generationStatus\":null") + "}", false)
                     .has_faust_code);
    auto const long_description =
        parse_builder_draft("{\"data\":" + draft_json(",\"description\":\"" + std::string(4097, 'd') + "\"") + "}", true);
    EXPECT_TRUE(long_description.description.empty());
}

TEST(BuilderDrafts, refuses_drafts_that_break_a_rule) {
    struct Case {
        char const* what;
        std::string reply;
        bool journal_error;
    } const cases[] = {
        {"status 1", "{\"status\":1,\"data\":" + draft_json() + "}", true},
        {"no data", "{\"status\":0}", false},
        {"id 0", "{\"data\":{\"id\":0,\"veltrixId\":\"" + uuid(1) + "\",\"name\":\"a\",\"status\":\"draft\"}}", true},
        {"upper-case guid", "{\"data\":{\"id\":1,\"veltrixId\":\"A" + uuid(1).substr(1) + "\",\"name\":\"a\",\"status\":\"s\"}}", true},
        {"upper-case operation", "{\"data\":" + draft_json(",\"uiConfig\":\"{\\\"desktopOperationId\\\":\\\"A" + uuid(3).substr(1) + "\\\"}\"") + "}", true},
        {"ui configuration not JSON", "{\"data\":" + draft_json(",\"uiConfig\":\"{\"") + "}", false},
        {"name with a control byte", "{\"data\":{\"id\":1,\"veltrixId\":\"" + uuid(1) + "\",\"name\":\"a\\n\",\"status\":\"s\"}}", true},
        {"code of another type", "{\"data\":" + draft_json(",\"faustCode\":3") + "}", false},
        {"over 1 MiB", "{\"data\":" + draft_json() + "}" + std::string(1048576, ' '), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const error = failure([&] { parse_builder_draft(c.reply, true); });
        EXPECT_NE(error, "accepted");
        EXPECT_EQ(error == kBuilderStateError, c.journal_error);
    }
}

TEST(BuilderDrafts, reads_a_list_with_its_count) {
    std::string const two = "[" + draft_json() + "," + draft_json() + "]";
    EXPECT_EQ(parse_builder_drafts("{\"data\":" + two + "}").size(), 2u);
    EXPECT_EQ(parse_builder_drafts("{\"count\":2,\"data\":" + two + "}").size(), 2u);
    EXPECT_EQ(failure([&] { parse_builder_drafts("{\"count\":3,\"data\":" + two + "}"); }), kBuilderStateError);
    std::string list = "[";
    for (int i = 0; i < 257; ++i) list += (i ? "," : "") + draft_json();
    EXPECT_EQ(failure([&] { parse_builder_drafts("{\"data\":" + list + "]}"); }), kBuilderStateError);
    EXPECT_TRUE(parse_builder_drafts("{\"count\":0,\"data\":[]}").empty());
}

TEST(BuilderDrafts, the_creation_body_names_the_operation_and_the_appearance) {
    EXPECT_EQ(create_builder_draft_body(uuid(4), 1),
              "{\"name\":\"New desktop effect\",\"uiConfig\":\"{\\\"appearance\\\":{\\\"automatic\\\":true,\\\"version\\\":2},"
              "\\\"desktopOperationId\\\":\\\"" + uuid(4) + "\\\"}\"}");
    char const* styles[] = {"studio-carbon", "classic-ivory", "modern-orbit"};
    for (int appearance = 2; appearance <= 4; ++appearance) {
        std::string const body = create_builder_draft_body(uuid(4), appearance);
        EXPECT_NE(body.find(std::string("\\\"styleId\\\":\\\"") + styles[appearance - 2]), std::string::npos);
        EXPECT_NE(body.find("\\\"automatic\\\":false"), std::string::npos);
    }
    for (int bad : {0, 5}) EXPECT_EQ(failure([&] { create_builder_draft_body(uuid(4), bad); }), kBuilderStateError);
    EXPECT_EQ(failure([&] { create_builder_draft_body("A" + uuid(4).substr(1), 1); }), kBuilderStateError);
    // A later draft list finds the build by the operation it carries.
    json::Value draft = json::parse(draft_json(), 4);
    draft.asObject()["uiConfig"] = json::Value(json::parse(create_builder_draft_body(uuid(4), 3), 4).asObject().at("uiConfig"));
    EXPECT_EQ(parse_builder_draft("{\"data\":" + json::stringify(draft) + "}", false).desktop_operation_id, uuid(4));
}

}  // namespace
}  // namespace orvex::plugin::backend::testing
