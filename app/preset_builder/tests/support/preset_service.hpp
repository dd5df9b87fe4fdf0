#pragma once
// A scripted preset builder on the loopback TLS stand-in of the cloud: conversations with
// revisions, versions of up to three options, feedback, pending actions and generation
// requests that stay pending until the test completes them. Each test scripts the next
// answer (a status with its body, a stall, or acting and then losing the reply) and reads
// back what was sent. A test fixture, never shipped.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/preset_builder/tests/preset_fixtures.hpp"
#include "support/cloud_server.hpp"

namespace orvex::plugin::preset_builder::testing {

inline constexpr char const* kPrefix = "/api/preset-builder";

// What the next matching request is answered with instead of the model's own reply.
struct Scripted {
    Scripted(int status = 0, std::string body = {}, bool act_then_drop = false, bool stall = false,
             std::string method = {})
        : status(status), body(std::move(body)), act_then_drop(act_then_drop), stall(stall), method(std::move(method)) {}

    int status;          // 0: the model answers
    std::string body;    // the scripted body
    bool act_then_drop;  // apply the request, then cut the reply short
    bool stall;          // hold until the test releases
    std::string method;  // empty: any method
};

class PresetService {
public:
    explicit PresetService(plugin::backend::testing::CloudServer& server, std::string user = "player@example.com")
        : server_(server), user_(std::move(user)) {
        on(std::string(kPrefix) + "/capabilities", [this](auto const& q, auto& r) {
            answer(q, r, [&] { return json::stringify(capabilities_); });
        });
        capabilities_ = capabilities_json();
        at(capabilities_, "planningRuntime/manifest/userId") = user_;
        on(std::string(kPrefix) + "/conversations", [this](auto const& q, auto& r) {
            if (q.method == "GET") {
                answer(q, r, [&] { return list_page(q); });
            } else {
                answer(q, r, [&] { return start(q, nullptr); });
            }
        });
    }

    ~PresetService() { live_->store(nullptr); }

    // Changes each version a generation completes (its options' plans, say); set before use.
    std::function<void(Value& version)> shape_version;

    // The next request whose path ends with `suffix` is answered by the script. A scripted
    // stall holds until the test's next server.release(), however many came before it.
    void script(std::string suffix, Scripted next) {
        if (next.stall) server_.rearm();
        std::lock_guard lock(mutex_);
        scripts_[std::move(suffix)] = std::move(next);
    }

    // Completes a pending generation with `options` options (or another terminal status).
    void complete(std::string const& request_id, std::size_t options = 2, std::string status = "complete") {
        std::lock_guard lock(mutex_);
        auto& request = requests_.at(request_id);
        auto& conversation = conversations_.at(request.conversation_id);
        for (auto& version : at(conversation, "versions").asArray()) {
            if (!(version.asObject().at("requestId") == Value(request.version_request_id))) continue;
            auto const number = static_cast<std::uint32_t>(version.asObject().at("version").asNumber());
            version = version_json(number, options);
            if (shape_version) shape_version(version);
            at(version, "requestId") = request.version_request_id;
            at(version, "status") = status;
            if (status == "complete" && options > 0) {
                auto& messages = at(conversation, "messages").asArray();
                messages.push_back(Object{{"content", "Here are " + std::to_string(options) + " Pedalboards to compare."},
                                          {"id", uid(static_cast<std::uint32_t>(200 + messages.size()), '9')},
                                          {"role", "assistant"},
                                          {"version", number}});
            }
        }
        bump(conversation);
        request.status = std::move(status);
    }

    // Pauses the conversation of a request behind a pending action.
    void pause(std::string const& request_id, std::string fingerprint) {
        std::lock_guard lock(mutex_);
        auto& request = requests_.at(request_id);
        request.status = "awaitingAction";
        auto& conversation = conversations_.at(request.conversation_id);
        at(conversation, "pendingAction") = Object{{"currentFingerprint", std::move(fingerprint)},
                                                   {"id", uid(77, '7')},
                                                   {"originalRequestId", request_id},
                                                   {"type", "connectDevice"},
                                                   {"version", 0}};
    }

    // Adds a hand-off to version `number` of a conversation.
    void offer_handoff(std::string const& conversation_id, std::uint32_t number, std::string prompt) {
        std::lock_guard lock(mutex_);
        auto& conversation = conversations_.at(conversation_id);
        at(conversation, "versions/" + std::to_string(number - 1) + "/fxBuilderHandoff") =
            Object{{"id", uid(number, '6')}, {"prompt", std::move(prompt)}};
    }

    Value conversation(std::string const& id) const {
        std::lock_guard lock(mutex_);
        return conversations_.at(id);
    }
    void set_conversation(std::string const& id, Value value) {
        std::lock_guard lock(mutex_);
        conversations_[id] = std::move(value);
    }
    // The conversation is gone from the service: every request for it answers 404.
    void forget_conversation(std::string const& id) {
        std::lock_guard lock(mutex_);
        conversations_.erase(id);
    }
    Value& capabilities() { return capabilities_; }
    // How often the model acted on a request id (a write applied once counts once).
    int applied(std::string const& request_id) const {
        std::lock_guard lock(mutex_);
        auto const found = applied_.find(request_id);
        return found == applied_.end() ? 0 : found->second;
    }
    std::string const& user() const noexcept { return user_; }
    // The ids of the generation requests the service has seen, oldest first.
    std::vector<std::string> request_ids() const {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    struct RequestState {
        std::string conversation_id;
        std::string status = "pending";
        std::string version_request_id;  // the version the request fills
    };

    using Reply = std::function<std::string()>;

    // Routes stay on the shared server after this model is gone; they then answer 404.
    void on(std::string const& path, plugin::backend::testing::Handler handler) {
        server_.on(path, [live = live_, handler = std::move(handler)](httplib::Request const& q, httplib::Response& r) {
            if (live->load() != nullptr) {
                handler(q, r);
            } else {
                r.status = 404;
                r.set_content("{}", "application/json");
            }
        });
    }

    void answer(httplib::Request const& q, httplib::Response& r, Reply const& model) {
        std::optional<Scripted> scripted;
        {
            std::lock_guard lock(mutex_);
            for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
                if (q.path.ends_with(it->first) && (it->second.method.empty() || it->second.method == q.method)) {
                    scripted = it->second;
                    scripts_.erase(it);
                    break;
                }
            }
        }
        if (scripted && scripted->stall) server_.hold();
        if (scripted && scripted->status != 0) {
            r.status = scripted->status;
            r.set_content(scripted->body.empty() ? "{}" : scripted->body, "application/json");
            return;
        }
        std::string text;
        try {
            text = model();
        } catch (std::exception const&) {
            r.status = 404;
            r.set_content("{}", "application/json");
            return;
        }
        r.status = q.method == "POST" && q.has_header("Prefer") ? 202 : 200;
        if (scripted && scripted->act_then_drop) {
            // The reply announces more bytes than it carries: the client loses it.
            r.set_content(text.substr(0, text.size() / 2), "application/json");
            r.set_header("Content-Length", std::to_string(text.size()));
            return;
        }
        r.set_content(text, "application/json");
    }

    static void bump(Value& conversation) {
        auto& revision = at(conversation, "revision");
        revision = static_cast<std::uint32_t>(revision.asNumber()) + 1;
    }

    static Object const& body_of(httplib::Request const& q, Value& holder) {
        holder = json::parse(q.body, 12);
        return holder.asObject();
    }

    std::string generation(std::string const& request_id) const {
        auto const& request = requests_.at(request_id);
        return json::stringify(Object{{"conversation", conversations_.at(request.conversation_id)},
                                      {"conversationId", request.conversation_id},
                                      {"pollAfterMilliseconds", 750},
                                      {"requestId", request_id},
                                      {"schemaVersion", 1},
                                      {"status", request.status}});
    }

    // A create (no conversation) or a turn: one request, applied once per request id.
    std::string start(httplib::Request const& q, std::string const* conversation_id) {
        Value holder;
        auto const& body = body_of(q, holder);
        auto const request_id = body.at("requestId").asString();
        std::lock_guard lock(mutex_);
        if (!requests_.contains(request_id)) {
            std::string id;
            if (conversation_id == nullptr) {
                id = uid(static_cast<std::uint32_t>(conversations_.size() + 1), 'a');
                auto conversation = conversation_json(0);
                at(conversation, "id") = id;
                at(conversation, "revision") = 1;
                at(conversation, "messages/0/id") = uid(static_cast<std::uint32_t>(conversations_.size() + 1), '9');
                if (auto const prompt = body.find("prompt"); prompt != body.end())
                    at(conversation, "messages/0/content") = prompt->second;  // the chat opens with what was sent
                conversations_[id] = std::move(conversation);
                route_conversation(id);
            } else {
                id = *conversation_id;
                bump(conversations_.at(id));
            }
            requests_[request_id] = RequestState{id, "pending", request_id};
            started_.push_back(request_id);
            route_request(request_id);
            add_pending_version(conversations_.at(id), request_id);
        }
        ++applied_[request_id];
        return generation(request_id);
    }

    // The version a running request will fill, with no options yet.
    static void add_pending_version(Value& conversation, std::string const& request_id) {
        auto& versions = at(conversation, "versions").asArray();
        auto version = version_json(static_cast<std::uint32_t>(versions.size() + 1), 0);
        at(version, "requestId") = request_id;
        at(version, "status") = "pending";
        versions.push_back(std::move(version));
    }

    std::string list_page(httplib::Request const& q) {
        std::lock_guard lock(mutex_);
        Array items;
        for (auto const& [id, c] : conversations_)
            items.push_back(Object{{"id", id}, {"revision", c.asObject().at("revision")}, {"title", c.asObject().at("title")}});
        bool const more = !q.has_param("cursor") && !items.empty();  // an empty first page has no next one
        Object page{{"items", std::move(items)}};
        if (more) page.emplace("nextCursor", "20");
        return json::stringify(page);
    }

    void route_request(std::string const& id) {
        std::string const base = std::string(kPrefix) + "/requests/" + id;
        on(base, [this, id](auto const& q, auto& r) {
            answer(q, r, [&] {
                std::lock_guard lock(mutex_);
                return generation(id);
            });
        });
        on(base + "/stop", [this, id](auto const& q, auto& r) {
            answer(q, r, [&] {
                std::lock_guard lock(mutex_);
                requests_.at(id).status = "stopping";
                return generation(id);
            });
        });
    }

    void route_conversation(std::string const& id) {
        std::string const base = std::string(kPrefix) + "/conversations/" + id;
        auto const route = [&](std::string const& suffix, std::function<std::string(httplib::Request const&)> model) {
            on(base + suffix, [this, model](auto const& q, auto& r) { answer(q, r, [&] { return model(q); }); });
        };
        route("", [this, id](auto const&) {
            std::lock_guard lock(mutex_);
            return json::stringify(conversations_.at(id));
        });
        route("/turns", [this, id](auto const& q) { return start(q, &id); });
        route("/resume", [this, id](auto const& q) {
            Value holder;
            auto const& body = body_of(q, holder);
            auto const request_id = body.at("requestId").asString();
            {
                std::lock_guard lock(mutex_);
                if (!requests_.contains(request_id)) {
                    auto& conversation = conversations_.at(id);
                    auto const original = at(conversation, "pendingAction/originalRequestId").asString();
                    conversation.asObject().erase("pendingAction");
                    bump(conversation);
                    requests_[request_id] =
                        RequestState{id, body.at("choice").asString() == "cancel" ? "cancelled" : "pending", original};
                    route_request(request_id);
                }
                ++applied_[request_id];
                return generation(request_id);
            }
        });
        route("/selection", [this, id](auto const& q) {
            Value holder;
            auto const& body = body_of(q, holder);
            std::lock_guard lock(mutex_);
            auto& conversation = conversations_.at(id);
            at(conversation, "selectedOptionId") = body.at("optionId");
            at(conversation, "selectedVersion") = body.at("version");
            bump(conversation);
            ++applied_[body.at("requestId").asString()];
            return json::stringify(conversation);
        });
        route("/feedback", [this, id](auto const& q) {
            Value holder;
            auto const& body = body_of(q, holder);
            std::lock_guard lock(mutex_);
            auto& conversation = conversations_.at(id);
            auto& feedback = at(conversation, "feedback");
            if (!feedback.isArray()) feedback = Array{};
            auto& list = feedback.asArray();
            std::erase_if(list, [&](Value const& f) {
                return f.asObject().at("optionId") == body.at("optionId") && f.asObject().at("version") == body.at("version");
            });
            list.push_back(Object{{"isNegative", body.at("isNegative")}, {"optionId", body.at("optionId")}, {"version", body.at("version")}});
            bump(conversation);
            return json::stringify(conversation);
        });
        route("/continue", [this, id](auto const& q) {
            Value holder;
            body_of(q, holder);
            std::lock_guard lock(mutex_);
            auto const next = uid(static_cast<std::uint32_t>(conversations_.size() + 1), 'a');
            auto conversation = conversation_json(0);
            at(conversation, "id") = next;
            at(conversation, "revision") = 1;
            conversations_[next] = conversation;
            route_conversation(next);
            at(conversation, "continuedFromConversationId") = id;
            return json::stringify(conversation);
        });
        route("/delete", [this, id](auto const& q) {
            Value holder;
            auto const& body = body_of(q, holder);
            std::lock_guard lock(mutex_);
            auto const revision = static_cast<std::uint32_t>(body.at("expectedRevision").asNumber()) + 1;
            conversations_.erase(id);
            return json::stringify(Object{{"conversationId", id}, {"deleted", true}, {"revision", revision}});
        });
        route("/fx-handoff", [this, id](auto const& q) {
            Value holder;
            auto const& body = body_of(q, holder);
            std::lock_guard lock(mutex_);
            auto& conversation = conversations_.at(id);
            auto const number = static_cast<std::uint32_t>(body.at("version").asNumber());
            auto& handoff = at(conversation, "versions/" + std::to_string(number - 1) + "/fxBuilderHandoff");
            at(handoff, "status") = "claimed";
            at(handoff, "draftId") = 41;
            at(handoff, "sourceVersion") = number;
            bump(conversation);
            return json::stringify(Object{{"autoStartGranted", true},
                                          {"conversation", conversation},
                                          {"draftId", 41},
                                          {"handoffId", body.at("handoffId")},
                                          {"prompt", handoff.asObject().at("prompt")}});
        });
    }

    plugin::backend::testing::CloudServer& server_;
    std::shared_ptr<std::atomic<PresetService*>> live_ = std::make_shared<std::atomic<PresetService*>>(this);
    std::string user_;
    Value capabilities_;
    mutable std::mutex mutex_;
    std::map<std::string, Value> conversations_;
    std::map<std::string, RequestState> requests_;
    std::vector<std::string> started_;
    std::map<std::string, int> applied_;
    std::map<std::string, Scripted> scripts_;
};

}  // namespace orvex::plugin::preset_builder::testing
