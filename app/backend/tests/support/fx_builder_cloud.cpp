#include "support/fx_builder_cloud.hpp"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <random>

#include <juce_cryptography/juce_cryptography.h>

#include "app/model/tests/support/generate.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend::testing {
namespace {

std::string guid_for(std::uint32_t id) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-fb00-4000-8000-%012x", id, id);
    return text;
}

void json_reply(httplib::Response& r, std::string const& text) { r.set_content(text, "application/json"); }

// A reply that breaks off after half its bytes: the client sees a failed transfer.
void broken_reply(httplib::Response& r, std::string text) {
    std::size_t const size = text.size();
    r.set_content_provider(size, "application/json",
                           [text = std::move(text)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(text.data(), text.size() / 2);
                               return false;
                           });
}

}  // namespace

FxBuilderCloud::~FxBuilderCloud() {
    std::unique_lock lock(mutex);
    stopping_ = true;
    changed.notify_all();
    changed.wait(lock, [this] { return streams_ == 0; });
}

bool FxBuilderCloud::take(std::map<std::string, int>& table, char const* route, int& status) {
    auto const found = table.find(route);
    if (found == table.end()) return false;
    status = found->second;
    table.erase(found);
    return true;
}

bool FxBuilderCloud::dropped(char const* route) { return drop_once.erase(route) == 1; }
bool FxBuilderCloud::cut(char const* route) { return cut_once.erase(route) == 1; }

std::string FxBuilderCloud::draft_json(Draft const& d) {
    json::Object o{{"id", json::Value(static_cast<std::uint64_t>(d.id))},
                   {"veltrixId", json::Value(d.guid)},
                   {"name", json::Value(d.name)},
                   {"status", json::Value(d.status)},
                   {"generationStatus", d.generation_status.empty() ? json::Value(nullptr) : json::Value(d.generation_status)},
                   {"faustCode", json::Value(d.faust_code)},
                   {"uiConfig", json::Value(d.ui_config)},
                   {"description", json::Value(d.description)}};
    return json::stringify(json::Value(std::move(o)));
}

catalog::Effect FxBuilderCloud::effect_of(Draft const& draft) {
    std::mt19937_64 random(draft.id);
    catalog::Effect e = orvex::model::testing::generate_effect(random, draft.effect_id);
    e.guid = draft.guid;
    e.name = "Built " + std::to_string(draft.id);
    e.version = version;
    if (shape_effect) shape_effect(e);
    return e;
}

void FxBuilderCloud::serve_draft(std::uint32_t id) {
    server_->on("/effects/drafts/" + std::to_string(id), [this, id](httplib::Request const&, httplib::Response& r) {
        std::lock_guard lock(mutex);
        int status = 0;
        if (take(fail_once, "draft", status)) {
            r.status = status;
            return json_reply(r, "{}");
        }
        json_reply(r, "{\"status\":0,\"data\":" + draft_json(drafts.at(id)) + "}");
    });
    server_->on("/effects/drafts/" + std::to_string(id) + "/quick-publish", [this, id](httplib::Request const& q,
                                                                                      httplib::Response& r) {
        std::lock_guard lock(mutex);
        int status = 0;
        if (take(fail_once, "publish", status)) {
            r.status = status;
            return json_reply(r, "{}");
        }
        Draft& draft = drafts.at(id);
        if (draft.status != "published_private") {
            ++publications;
            draft.status = "published_private";
            draft.effect_id = 500 + id;
            serve_effect(id);
        }
        if (after_publication) {
            auto const hook = std::move(after_publication);
            after_publication = nullptr;
            hook();
        }
        std::string const text = "{\"status\":0,\"data\":{\"effectId\":" + std::to_string(draft.effect_id) +
                                 ",\"scope\":\"" + publish_scope + "\",\"veltrixId\":\"" +
                                 (publish_guid.empty() ? draft.guid : publish_guid) + "\"}}";
        if (cut("publish")) return server_->drop_connection(q);
        if (dropped("publish")) return broken_reply(r, text);
        json_reply(r, text);
    });
}

void FxBuilderCloud::add_draft(Draft draft) {
    std::uint32_t const id = draft.id;
    if (draft.guid.empty()) draft.guid = guid_for(id);
    {
        std::lock_guard lock(mutex);
        drafts[id] = std::move(draft);
    }
    serve_draft(id);
}

void FxBuilderCloud::publish_draft(std::uint32_t id) {
    std::lock_guard lock(mutex);
    Draft& draft = drafts.at(id);
    draft.status = "published_private";
    draft.effect_id = 500 + id;
    serve_effect(id);
}

void FxBuilderCloud::serve_effect(std::uint32_t id) {
    std::uint32_t const effect_id = drafts.at(id).effect_id;
    std::string const guid = drafts.at(id).guid;
    std::string const number = std::to_string(effect_id);
    server_->on("/effects/v2/by-guid/" + guid, [this, id](httplib::Request const&, httplib::Response& r) {
        std::lock_guard lock(mutex);
        int status = 0;
        if (take(fail_once, "effect", status)) {
            r.status = status;
            return json_reply(r, "{}");
        }
        json_reply(r, "{\"data\":" + effect_of(drafts.at(id)).to_json() + "}");
    });
    // The owned-effect routes of the general download.
    auto const record = [this, id](bool owned) {
        std::lock_guard lock(mutex);
        std::string const e = effect_of(drafts.at(id)).to_json();
        return owned ? "{\"data\":{\"purchasedEffect\":{\"item\":" + e + "}}}" : "{\"data\":" + e + "}";
    };
    for (char const* route : {"/Purchases/effects/", "/Purchases/desktop/effects/"})
        server_->on(route + number, [record](httplib::Request const&, httplib::Response& r) { json_reply(r, record(true)); });
    server_->on("/Effects/v2/" + number, [record](httplib::Request const&, httplib::Response& r) { json_reply(r, record(false)); });
    server_->on("/Effects/v2/" + number + "/components",
                [](httplib::Request const&, httplib::Response& r) { json_reply(r, "{\"data\":[]}"); });
    std::string const file = "/orvex-audio-effect-files-v2/built-" + number + ".so";
    for (char const* route : {"/Purchases/effects/", "/Purchases/desktop/effects/"})
        server_->on(route + number + "/download", [this, file](httplib::Request const&, httplib::Response& r) {
            std::lock_guard lock(mutex);
            std::string const sha = juce::SHA256(binary.data(), binary.size()).toHexString().toStdString();
            json_reply(r, "{\"data\":{\"assetUrl\":\"" + server_->base() + file + "\",\"size\":" +
                              std::to_string(binary.size()) + ",\"sha256\":\"" + sha + "\"}}");
        });
    server_->on(file, [this](httplib::Request const&, httplib::Response& r) {
        std::lock_guard lock(mutex);
        r.set_content(binary, "application/octet-stream");
    });
}

void FxBuilderCloud::serve(CloudServer& server) {
    server_ = &server;
    server.on("/ai/analyze-prompt", [this](httplib::Request const&, httplib::Response& r) {
        if (hold_review) server_->hold();
        std::lock_guard lock(mutex);
        int status = 0;
        if (take(fail_once, "review", status)) {
            r.status = status;
            return json_reply(r, "{}");
        }
        json_reply(r, review);
    });
    server.on("/effects/drafts", [this](httplib::Request const& q, httplib::Response& r) {
        std::unique_lock lock(mutex);
        int status = 0;
        if (q.method == "GET") {
            if (take(fail_once, "list", status)) {
                r.status = status;
                return json_reply(r, "{}");
            }
            std::string items;
            for (auto const& [id, d] : drafts) items += (items.empty() ? "" : ",") + draft_json(d);
            return json_reply(r, "{\"status\":0,\"count\":" + std::to_string(drafts.size()) + ",\"data\":[" + items + "]}");
        }
        if (take(fail_once, "create", status)) {
            r.status = status;
            return json_reply(r, "{}");
        }
        json::Value const body = json::parse(q.body, 4);
        Draft d;
        d.id = next_id++;
        d.guid = guid_for(d.id);
        d.name = body.asObject().at("name").asString();
        d.ui_config = body.asObject().at("uiConfig").asString();
        drafts[d.id] = d;
        ++creations;
        lock.unlock();
        serve_draft(d.id);
        std::string const text = "{\"status\":0,\"data\":" + draft_json(d) + "}";
        std::lock_guard again(mutex);
        if (cut("create")) return server_->drop_connection(q);
        if (dropped("create")) return broken_reply(r, text);
        json_reply(r, text);
    });
    server.on("/ai/desktop/generate", [this](httplib::Request const& q, httplib::Response& r) {
        std::lock_guard lock(mutex);
        int status = 0;
        if (take(fail_once, "generate", status)) {
            r.status = status;
            return json_reply(r, "{}");
        }
        json::Value const body = json::parse(q.body, 4);
        auto const id = static_cast<std::uint32_t>(body.asObject().at("draftId").asNumber());
        Draft& draft = drafts.at(id);
        ++generations;
        draft.description = body.asObject().at("prompt").asString();
        draft.generation_status = "generating";
        if (cut("generate")) {
            draft.generation_status = generation_result;
            if (generation_result == "complete") draft.faust_code = "import(\"stdfaust.lib\"); process = _;";
            return server_->drop_connection(q);
        }
        bool const drop = dropped("generate");
        // The stream: each event's lines end in turn with CR LF, LF and CR.
        static char const* ends[] = {"\r\n", "\n", "\r"};
        std::vector<std::string> chunks;
        int n = 0;
        auto add = [&](std::string const& event) {
            char const* end = ends[n++ % 3];
            chunks.push_back(": note\r\n" + std::string("data: ") + event + end + end);
        };
        for (auto const& e : progress_events) add(e);
        bool const wait = tone_wait;
        std::string const wait_id = "0000000" + std::to_string(id % 10) + "-0000-4000-8000-0000000000aa";
        std::string const end = generation_end;
        std::string const tail = trailer;
        std::string const result = generation_result;
        std::size_t const size = piece;
        ++streams_;
        r.set_chunked_content_provider(
            "text/event-stream",
            [this, chunks, wait, wait_id, end, tail, result, size, drop, id, stage = 0](std::size_t, httplib::DataSink& sink) mutable {
                auto write_all = [&](std::string const& text) {
                    for (std::size_t at = 0; at < text.size(); at += size)
                        if (!sink.write(text.data() + at, std::min(size, text.size() - at))) return false;
                    return true;
                };
                if (stage == 0) {
                    for (auto const& c : chunks)
                        if (!write_all(c)) return false;
                    stage = 1;
                    return true;
                }
                if (stage == 1) {
                    stage = 2;
                    if (wait) {
                        if (!write_all("data: {\"type\":\"progress\",\"step\":\"tone3000_auth_required\",\"toneWaitId\":\"" +
                                       wait_id + "\"}\r\n\r\n"))
                            return false;
                        std::unique_lock lock(mutex);
                        int const before = skips;
                        // The client may stop reading meanwhile: a comment now and then finds out.
                        while (skips == before) {
                            changed.wait_for(lock, std::chrono::milliseconds(20));
                            if (stopping_) return false;
                            if (skips != before) break;
                            lock.unlock();
                            bool const open = sink.is_writable() && sink.write(":\n", 2);
                            lock.lock();
                            if (!open) return false;
                        }
                        lock.unlock();
                        if (!write_all("data: {\"type\":\"progress\",\"step\":\"resuming\"}\n\n")) return false;
                    }
                    return true;
                }
                {
                    std::lock_guard lock(mutex);
                    Draft& draft = drafts.at(id);
                    draft.generation_status = result;
                    if (result == "complete") draft.faust_code = "import(\"stdfaust.lib\"); process = _;";
                }
                if (drop) return false;
                if (!write_all("data: " + end + "\r\n\r\n" + tail)) return false;
                sink.done();
                return true;
            },
            [this](bool) {
                std::lock_guard lock(mutex);
                --streams_;
                changed.notify_all();
            });
    });
    server.on("/ai/desktop/tone3000/skip", [this](httplib::Request const&, httplib::Response& r) {
        std::lock_guard lock(mutex);
        int status = 0;
        if (take(fail_once, "skip", status)) {
            r.status = status;
            return json_reply(r, "{}");
        }
        ++skips;
        changed.notify_all();
        json_reply(r, "{\"skipped\":true}");
    });
}

}  // namespace orvex::plugin::backend::testing
