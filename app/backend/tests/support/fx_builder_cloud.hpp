#pragma once

// The cloud's FX builder on the TLS stand-in: prompt review, the draft list, creation and
// reads, the generation event stream (written in small pieces with CR, LF and CR LF split
// across writes), private publication, the published catalog record, the TONE3000 skip and
// the owned-effect download routes of a published build. A step can act and then drop its
// reply, and any route can answer an HTTP failure once. It counts what it created and
// published. A test fixture, never shipped.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/model/catalog_effect.hpp"
#include "support/cloud_server.hpp"

namespace orvex::plugin::backend::testing {

struct FxBuilderCloud {
    struct Draft {
        std::uint32_t id = 0;
        std::string guid;
        std::string name = "New desktop effect";
        std::string status = "draft";        // "draft", "published_private", "denied"
        std::string generation_status;       // "", "generating", "complete", "failed"
        std::string faust_code;
        std::string ui_config;               // the creation body's text
        std::string description;
        std::uint32_t effect_id = 0;         // once published
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint32_t, Draft> drafts;
    std::uint32_t next_id = 11;
    int creations = 0;
    int generations = 0;
    int publications = 0;
    int skips = 0;

    // The review reply of "/ai/analyze-prompt".
    std::string review = R"({"shouldWarn":false,"complexity":"moderate","warnings":[],"suggestions":["Name the pedal"],"simplifiedPrompt":"warm drive"})";
    // The events a generation streams before its end (each a JSON object); the last event
    // is "complete" unless `generation_ends` says otherwise.
    std::vector<std::string> progress_events = {R"({"type":"progress","step":"analyzing"})",
                                                R"({"type":"progress","step":"compiling"})"};
    std::string generation_end = R"({"type":"complete","data":{"success":true}})";
    // Raw bytes written after the last event (a stream that ends inside an event).
    std::string trailer;
    // What the generated draft shows afterwards: "complete" (with code) or "failed".
    std::string generation_result = "complete";
    // The generation waits after a TONE3000 wait event until a skip arrives.
    bool tone_wait = false;
    // The review waits until the server's `release()`.
    std::atomic<bool> hold_review{false};
    // Bytes per write of the event stream.
    std::size_t piece = 7;
    // The binary a published build downloads and its published version.
    std::string binary;
    std::string version = "1.0.0";
    std::string publish_scope = "Private";
    std::string publish_guid;  // empty: the draft's own

    // Runs once on the server thread when a publication has been made, before its reply.
    std::function<void()> after_publication;
    // Changes the catalog record every published draft is served with (its knobs, say).
    std::function<void(catalog::Effect&)> shape_effect;
    // One-shot failures: route name -> HTTP status ("create", "list", "draft", "generate",
    // "publish", "effect", "skip", "review"). Drops: the route acts, then the reply breaks off.
    // Cuts ("create", "generate", "publish"): the route acts (a cut generation finishes at
    // once), then its connection ends before a byte of the reply.
    std::map<std::string, int> fail_once;
    std::set<std::string> drop_once;
    std::set<std::string> cut_once;

    FxBuilderCloud() = default;
    // Ends the streams that still wait and waits for them, before the routes lose this object.
    ~FxBuilderCloud();
    FxBuilderCloud(FxBuilderCloud const&) = delete;
    FxBuilderCloud& operator=(FxBuilderCloud const&) = delete;

    // The catalog record of a published draft.
    catalog::Effect effect_of(Draft const& draft);
    // Adds a draft made elsewhere (a preset hand-off claim) and serves its routes.
    void add_draft(Draft draft);
    // Marks a draft published (as a publication would) and serves its routes.
    void publish_draft(std::uint32_t id);
    void serve(CloudServer& server);

    // The draft reply body.
    static std::string draft_json(Draft const& draft);

private:
    CloudServer* server_ = nullptr;
    bool stopping_ = false;
    int streams_ = 0;
    bool take(std::map<std::string, int>& table, char const* route, int& status);
    bool dropped(char const* route);
    bool cut(char const* route);
    void serve_draft(std::uint32_t id);
    void serve_effect(std::uint32_t id);
};

}  // namespace orvex::plugin::backend::testing
