/*
 * Builds the JSON documents of the preset builder from small parts: pedals go into a plan, a plan
 * into an option, options into a version, versions into a conversation, and a conversation into a
 * generation. The parts agree with each other because they share the same ids, hashes and the
 * manifest name "manifest-7", so changing one of these in a single place makes the whole
 * inconsistent. A test takes a fresh document by value, alters it through a slash-separated path
 * with `at` or `erase`, or changes its text with `respelled`, and then expects the reader to
 * refuse it.
 */
#pragma once
// Valid preset builder documents that tests change one member at a time.

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/preset_builder/plan.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::preset_builder::testing {

using json::Array;
using json::Object;
using json::Value;

// A canonical id whose last group is `n` in hexadecimal.
inline std::string uid(std::uint32_t n, char head = 'a') {
    // Twelve digits and the terminating zero. A 32-bit number needs at most eight hexadecimal
    // digits, so the padded text always fits: uid(26, 'b') ends in 00000000001a.
    char tail[13];
    std::snprintf(tail, sizeof tail, "%012x", n);
    // The head tells kinds of id apart: b for assets, c for pedal instances, d for plans, e for
    // options, f for requests, 0 for the conversation and 9 for its message. It must be a
    // lower-case hexadecimal digit for the id to stay canonical.
    std::string id(8, head);
    id.append("-1111-4222-8333-").append(tail);
    return id;
}

// Has the shape of a SHA-256 in hexadecimal but is not the digest of anything, so it only suits
// checks of form or equality.
inline std::string hex64(char c = 'a') { return std::string(64, c); }

inline Value binding_json(std::string manifest = "manifest-7") {
    return Object{{"deviceProfileId", std::string(kPlanningTargetId)},
                  {"manifestSha256", hex64('1')},
                  {"manifestVersion", std::move(manifest)},
                  {"profileSha256", hex64('2')}};
}

// The same binding as binding_json in its typed form. The members are set by position, so both
// functions must be changed together.
inline Binding binding_value(std::string manifest = "manifest-7") {
    return Binding{std::move(manifest), std::string(kPlanningTargetId), hex64('1'), hex64('2')};
}

// The hash and ids stay the same whatever the role, so two models from here differ only in role
// and architecture.
inline Value model_json(std::string role = "amp", std::string architecture = "wavenet") {
    return Object{{"architecture", std::move(architecture)}, {"libraryModelId", uid(900)}, {"role", std::move(role)},
                  {"sha256", hex64('c')}, {"tone3000ModelId", "m-1"}, {"tone3000ToneId", "t-1"}};
}

inline Value instance_json(std::uint32_t n, std::uint32_t asset = 1) {
    return Object{{"assetId", uid(asset, 'b')},
                  {"assetVersion", "1.0.0"},
                  {"controls", Array{Object{{"controlId", "switch:0"}, {"value", 1}}}},
                  {"enabled", true},
                  {"instanceId", uid(n, 'c')}};
}

inline Value plan_json(std::uint32_t n = 1, std::size_t pedals = 2) {
    Array chain;
    // Instance ids start at n * 16: plan 1 gets 16 and 17, plan 2 starts at 32. Above 16 pedals
    // they would run into the next plan's ids. Assets count from 1, and resolved_runtime_json
    // names only the first two.
    for (std::size_t i = 0; i < pedals; ++i) chain.push_back(instance_json(static_cast<std::uint32_t>(n * 16 + i), static_cast<std::uint32_t>(i + 1)));
    return Object{{"chain", std::move(chain)},
                  {"description", "Warm\tcrunch\nwith a cabinet"},
                  {"id", uid(n, 'd')},
                  {"manifestVersion", "manifest-7"},
                  {"name", "Crunch"},
                  {"requirements", Object{{"deviceProfileId", std::string(kPlanningTargetId)}}},
                  {"schemaVersion", 1}};
}

// One number sets the option id, the plan id and, through the plan, the instance ids, so options
// with different numbers share none of these.
inline Value option_json(std::uint32_t n) {
    return Object{{"description", "A board"},
                  {"explanation", "Because"},
                  {"name", "Option " + std::to_string(n)},
                  {"optionId", uid(n, 'e')},
                  {"plan", plan_json(n)},
                  {"validation", Object{{"usable", true}}}};
}

inline Value resolved_runtime_json() {
    return Object{{"manifest", Object{{"assets", Array{Object{{"assetId", uid(1, 'b')}, {"name", "Drive"}, {"version", "1.0.0"}},
                                                          Object{{"assetId", uid(2, 'b')}, {"name", "Amp"}, {"version", "1.0.0"}}}},
                                      {"version", "manifest-7"}}}};
}

inline Value version_json(std::uint32_t number, std::size_t options = 1) {
    Array list;
    // Version 1 gets options 4, 5 and 6, and version 2 starts at 8. More than four options in a
    // version would repeat ids of the next one.
    for (std::size_t i = 0; i < options; ++i) list.push_back(option_json(number * 4 + static_cast<std::uint32_t>(i)));
    return Object{{"binding", binding_json()},
                  {"options", std::move(list)},
                  {"requestId", uid(number, 'f')},
                  {"resolvedRuntime", resolved_runtime_json()},
                  {"status", "complete"},
                  {"version", number}};
}

inline Value conversation_json(std::uint32_t versions = 1, std::size_t options = 1) {
    Array list;
    // Versions count from 1, and the request id of each follows its number. The revision below
    // stays 3 however many versions are asked for.
    for (std::uint32_t v = 1; v <= versions; ++v) list.push_back(version_json(v, options));
    return Object{{"id", uid(1, '0')},
                  {"messages", Array{Object{{"content", "Make it warm"}, {"id", uid(1, '9')}, {"role", "user"}, {"version", 0}}}},
                  {"revision", 3},
                  {"schemaVersion", 1},
                  {"title", "Warm crunch"},
                  {"versions", std::move(list)}};
}

// Only the status changes with the argument; the conversation inside holds a complete version even
// for "pending". The request id matches that of version 1.
inline Value generation_json(std::string status = "complete") {
    return Object{{"conversation", conversation_json()},
                  {"conversationId", uid(1, '0')},
                  {"requestId", uid(1, 'f')},
                  {"schemaVersion", 1},
                  {"status", std::move(status)}};
}

// The user must be the account that is signed in, because the client compares the two.
inline Value planning_runtime_json(std::string user = "player@example.com") {
    std::string const target(kPlanningTargetId);
    return Object{{"binding", binding_json()},
                  {"manifest", Object{{"userId", std::move(user)}, {"version", "manifest-7"}}},
                  {"planningTargetProfileId", target},
                  {"profile", Object{{"deviceId", "planning:" + target}, {"id", target}}}};
}

inline Value capabilities_json() {
    return Object{{"availability", "available"},
                  {"binding", binding_json()},
                  {"enabled", true},
                  {"limits", Object{{"maxPromptCharacters", 2000}, {"optionsPerVersion", 3}, {"requestTimeoutSeconds", 60}}},
                  {"planningRuntime", planning_runtime_json()},
                  {"planningTargets", Array{Object{{"id", std::string(kPlanningTargetId)}}}},
                  {"schemaVersion", 1},
                  {"supportsAsyncRequests", true}};
}

// The member at a path of object keys and array indices ("chain/0/controls").
inline Value& at(Value& root, std::string const& path) {
    // A pointer is used because the walk has to move on to another value at each step, which a
    // reference cannot do. An empty path returns the root itself.
    Value* v = &root;
    std::size_t start = 0;
    while (start < path.size()) {
        auto const end = path.find('/', start);
        auto const part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (v->isArray()) {
            auto& list = v->asArray();
            // An array part must be a number, otherwise std::stoul throws. An index further than
            // one past the end throws in list.at.
            auto const index = std::stoul(part);
            if (index == list.size()) list.emplace_back();  // one past the end appends
            v = &list.at(index);
        } else {
            // This holds for numeric parts too: "x/0" under a missing x makes an object with the
            // key "0" and not an array, so arrays must exist beforehand.
            if (v->isNull()) *v = Object{};  // a missing parent becomes an object
            v = &v->asObject()[part];
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return *v;
}

// The document's text with one piece of it written otherwise (numbers as "1.0").
inline std::string respelled(Value const& doc, std::string const& from, std::string const& to) {
    auto text = json::stringify(doc);
    auto const at = text.find(from);
    // Only the first match is replaced. If nothing matches, the text comes back unchanged and
    // still valid, so `from` must be spelled exactly as stringify writes it.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

inline void erase(Value& root, std::string const& path) {
    auto const slash = path.rfind('/');
    // For "plan/chain" the parent is the value at "plan" and the key is "chain"; without a slash
    // the root is the parent. The parent has to be an object, so array elements cannot be removed
    // this way.
    Value& parent = slash == std::string::npos ? root : at(root, path.substr(0, slash));
    parent.asObject().erase(slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace orvex::plugin::preset_builder::testing
