#include "app/tone3000/tone3000_client.hpp"

#include <algorithm>
#include <stdexcept>

#include "app/backend/auth.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {
constexpr std::uint64_t small_reply = 16384;
constexpr std::uint64_t pack_reply = 262144;

// Wipes the strings it names when the call leaves, whichever way.
struct Wipe {
    std::initializer_list<std::string*> secrets;
    ~Wipe() {
        for (std::string* s : secrets) clear_secret(*s);
    }
};

bool integer(const json::Object& object, const char* key, double value) {
    const auto found = object.find(key);
    return found != object.end() && found->second.hasCanonicalUnsignedIntegerSyntax() &&
           found->second.asNumber() == value;
}

// "data" when present, else the root.
const json::Value& payload(const json::Value& root) {
    const auto& object = root.asObject();
    const auto data = object.find("data");
    return data == object.end() ? root : data->second;
}

std::string json_body(json::Object members) {
    return json::stringify(json::Value(std::move(members)));
}
}  // namespace

Tone3000Client::Tone3000Client(std::shared_ptr<CustomerAccount> account) : account_(std::move(account)) {
    if (!account_) throw std::runtime_error(tone3000_unverified);
}

std::string Tone3000Client::request(Resource kind, const std::string& path, std::uint64_t limit,
                                    const CustomerSession& session, const CancelFlag& cancel, std::string body) const {
    Request r;
    CustomerSession snapshot;
    const Wipe wipe{{&r.bearer, &r.body, &body, &snapshot.access_token}};
    const auto check = [&] {
        if (cancelled(cancel) || !account_->session_is_current(session)) throw std::runtime_error(tone3000_unverified);
    };
    check();
    snapshot = account_->session_snapshot(cancel);
    check();
    r.resource = kind;
    r.url = cloud_settings()->api_base + path;
    r.max_bytes = limit;
    r.bearer = snapshot.access_token;
    r.cancel = cancel;
    r.body = std::move(body);
    std::vector<std::uint8_t> reply;
    // The answer may carry the authorize address (with the state): wiped on every way out.
    struct WipedBytes {
        std::vector<std::uint8_t>& bytes;
        ~WipedBytes() { std::fill(bytes.begin(), bytes.end(), std::uint8_t{0}); }
    } const wiped_reply{reply};
    try {
        reply = fetch_checked(account_->fetch, r);
    } catch (const HttpFailure& failure) {
        if (failure.status == 401) account_->reject_if_current(snapshot);
        throw;
    }
    check();
    return std::string(reply.begin(), reply.end());
}

bool Tone3000Client::status(const CustomerSession& session, const CancelFlag& cancel) const {
    return parse_tone3000_status(request(Resource::tone3000_status, "/tone3000/status", small_reply, session, cancel, {}));
}

std::string Tone3000Client::select_url(const CustomerSession& session, const ToneSelectRequest& r,
                                       const CancelFlag& cancel) const {
    std::string path = tone3000_select_path(r);  // carries the state
    const Wipe wipe_path{{&path}};
    std::string reply = request(Resource::tone3000_select_url, path, small_reply, session, cancel, {});
    const Wipe wipe{{&reply}};
    std::string url;
    try {
        struct WipedRoot {
            json::Value value;
            ~WipedRoot() { clear_secret(value); }
        } const parsed{json::parse(reply, 6)};
        const json::Value& root = parsed.value;
        if (!root.isObject()) throw std::runtime_error(tone3000_destination_unverified);
        const json::Value& data = payload(root);
        if (!data.isObject()) throw std::runtime_error(tone3000_destination_unverified);
        const auto found = data.asObject().find("selectUrl");
        if (found == data.asObject().end() || !found->second.isString())
            throw std::runtime_error(tone3000_destination_unverified);
        url = found->second.asString();
    } catch (...) {
        throw std::runtime_error(tone3000_destination_unverified);
    }
    if (!tone3000_authorize_url_approved(url, r)) {
        clear_secret(url);
        throw std::runtime_error(tone3000_destination_unverified);
    }
    return url;
}

bool Tone3000Client::exchange(const CustomerSession& session, const std::string& code, const std::string& verifier,
                              const ToneSelectRequest& r, const CancelFlag& cancel) const {
    tone3000_detail::request_valid(r);
    if (!tone3000_detail::code_text(code) || !tone3000_detail::verifier_text(verifier)) {
        throw std::runtime_error(tone3000_unverified);
    }
    json::Object members;
    members.emplace("code", code);
    members.emplace("codeVerifier", verifier);
    members.emplace("redirectUri", r.redirect_uri);
    // Written in one buffer and the members' copies of the code and verifier wiped.
    std::string body = secret_json(json::Value(std::move(members)));
    std::string reply =
        request(Resource::tone3000_exchange, "/tone3000/oauth/exchange", small_reply, session, cancel, std::move(body));
    return parse_tone3000_status(reply);
}

ModelPack Tone3000Client::import_pack(const CustomerSession& session, const std::string& tone_id,
                                      const CancelFlag& cancel) const {
    if (!tone3000_detail::tone_id(tone_id)) throw std::runtime_error(tone3000_unverified);
    json::Object members;
    members.emplace("tone3000ToneId", tone_id);
    const std::string reply =
        request(Resource::tone3000_import_pack, "/nam/tone-packs", pack_reply, session, cancel, json_body(std::move(members)));
    return parse_tone3000_import(reply, tone_id);
}

bool parse_tone3000_status(std::string_view text) {
    try {
        if (text.empty() || text.size() > small_reply) throw std::runtime_error(tone3000_status_unverified);
        const json::Value root = json::parse(text, 8);
        if (!root.isObject()) throw std::runtime_error(tone3000_status_unverified);
        const json::Object& object = root.asObject();
        if (object.count("status") != 0 && !integer(object, "status", 0)) throw std::runtime_error(tone3000_status_unverified);
        if (object.count("data") != 0 && !integer(object, "count", 1)) throw std::runtime_error(tone3000_status_unverified);
        const json::Value& data = payload(root);
        if (!data.isObject()) throw std::runtime_error(tone3000_status_unverified);
        if (data.asObject().empty()) return false;
        const auto linked = data.asObject().find("isLinked");
        if (linked == data.asObject().end() || !linked->second.isBool()) throw std::runtime_error(tone3000_status_unverified);
        return linked->second.asBool();
    } catch (...) {
        throw std::runtime_error(tone3000_status_unverified);
    }
}

ModelPack parse_tone3000_import(std::string_view text, std::string_view tone_id) {
    try {
        if (!tone3000_detail::tone_id(tone_id) || text.empty() || text.size() > pack_reply)
            throw std::runtime_error(tone3000_import_unverified);
        const json::Value root = json::parse(text, 16);
        if (!root.isObject() || !integer(root.asObject(), "count", 1)) throw std::runtime_error(tone3000_import_unverified);
        const json::Value& data = payload(root);
        if (!data.isObject()) throw std::runtime_error(tone3000_import_unverified);
        const auto tone = data.asObject().find("tone3000ToneId");
        if (tone == data.asObject().end() || !tone->second.isString() || tone->second.asString() != tone_id)
            throw std::runtime_error(tone3000_import_unverified);
        json::Object wrapped;
        wrapped.emplace("count", 1);
        wrapped.emplace("data", json::Array{data});
        ModelInventory inventory = parse_model_inventory(json::stringify(json::Value(std::move(wrapped))));
        if (inventory.packs.size() != 1 || inventory.omitted != 0) throw std::runtime_error(tone3000_import_unverified);
        return std::move(inventory.packs.front());
    } catch (...) {
        throw std::runtime_error(tone3000_import_unverified);
    }
}

}  // namespace orvex::plugin::backend
