#pragma once
// The cloud presets suites' stand-in: the account fixture signed in, with one owned effect
// in the catalog and a cloud list of two shared boards built from it, every reply a field
// the test may change.

#include <cstdio>
#include <fstream>
#include <mutex>

#include "account_fixture.hpp"
#include "app/account/cloud_presets.hpp"
#include "app/account/my_effects_work.hpp"
#include "app/fx_builder/builder_account_key.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::account_test {

using backend::CloudPreset;
using backend::CloudPresets;
using backend::CloudView;

// For example 42 gives 0000002a-0000-4000-8000-00000000002a: 36 characters and the terminator,
// within the 40 of the buffer.
inline std::string uuid_of(std::uint32_t n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

class CloudStore : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        // Set before anything copies the effect or builds a path from its guid; the boards and the
        // catalog route below both use this value.
        effect.guid = uuid_of(42);
        serve_list({effect});
        serve_download(effect, binary);
        server.on("/effects/v2/by-guid/" + effect.guid, [this](const httplib::Request&, httplib::Response& r) {
            r.set_content("{\"data\":" + catalog_record.to_json() + "}", "application/json");
        });
        catalog_record = effect;
        presets = {shared(1, 2), shared(2, 1)};
        server.on("/api/presets/cloud", [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard lock(route_mutex);
            r.status = list_status;
            r.set_content(list_reply(static_cast<std::uint32_t>(std::stoul(q.get_param_value("page")))), "application/json");
        });
        // Registers routes for the two boards present now. A test that adds a board with a new id
        // has to call serve_preset for it.
        for (auto const& p : presets) serve_preset(p);
        ASSERT_TRUE(sign_in().signed_in);
    }

    // A shared board of `pedals` copies of the owned effect, its knobs at their minimum.
    CloudPreset shared(std::uint32_t n, std::size_t pedals) {
        CloudPreset p;
        // The offset keeps board ids apart from the effect's own guid: board 1 gets the id made
        // from 5001, the effect the one from 42.
        p.id = uuid_of(5000 + n);
        p.name = "Shared " + std::to_string(n);
        p.author_name = "Ann";
        for (std::size_t i = 0; i < pedals; ++i) {
            backend::CloudPedal pedal;
            pedal.effect.id = effect.id;
            pedal.effect.guid = effect.guid;
            pedal.effect.name = effect.name;
            pedal.effect.version = effect.version;
            pedal.activated = true;
            for (auto const& k : effect.knobs) pedal.knobs.push_back({k.position, k.minimum, k.maximum, k.minimum});
            for (auto const& s : effect.switches) pedal.switches.push_back({s.position, 0});
            p.pedals.push_back(pedal);
        }
        p.supported = true;
        return p;
    }
    void serve_preset(const CloudPreset& p) {
        server.on("/api/presets/cloud/" + p.id, [this, id = p.id](const httplib::Request&, httplib::Response& r) {
            std::lock_guard lock(route_mutex);
            // The board is looked up by id on each request, first choice being detail_presets, so
            // the detail can differ from the list. An id found in neither leaves the reply without
            // a body.
            for (auto const& q : detail_presets.empty() ? presets : detail_presets)
                if (q.id == id) r.set_content(q.to_json(), "application/json");
        });
    }
    std::string list_reply(std::uint32_t page) {
        if (!list_override.empty()) return list_override;
        json::Array items;
        std::uint32_t const total = static_cast<std::uint32_t>(presets.size());
        // Pages count from 1 and hold 20 boards. With 25 boards, page 2 holds indexes 20 to 24,
        // totalPages is (25 + 19) / 20 = 2, and hasNextPage is false as 40 is not below 25.
        for (std::size_t i = (page - 1) * std::size_t(20); i < presets.size() && i < page * std::size_t(20); ++i)
            items.push_back(json::parse(presets[i].to_json(), 64));
        return json::stringify(json::Value(json::Object{
            {"page", json::Value(double(page), true)},
            {"totalCount", json::Value(double(total), true)},
            {"pageSize", json::Value(20.0, true)},
            {"items", json::Value(std::move(items))},
            {"totalPages", json::Value(double((total + 19) / 20), true)},
            {"hasNextPage", json::Value(page * 20 < total)}}));
    }
    fs::path page_file(std::uint32_t page) {
        // The path depends on the key of the current session, so ask for it while the wanted
        // account is signed in.
        return CloudPresets(account, library).page_file(backend::builder_account_key(account->session_snapshot(nullptr)), page);
    }
    // A file that cannot be opened reads as an empty string, not as an error.
    std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void install() {
        my_effects::DownloadSlots slots;
        my_effects::download(*account, library, effect, true, nullptr, {}, slots);
        // A failed assertion here returns from install only; the calling test goes on with the
        // failure recorded.
        ASSERT_TRUE(slots.result.effect) << slots.result.message;
    }
    // Returns the exception's text, or "none" when the call succeeds. Something thrown that is not
    // a std::exception passes through to the test.
    template <typename Call>
    std::string refusal_of(Call&& call) {
        try {
            call();
            return "none";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    std::mutex route_mutex;
    catalog::Effect catalog_record;
    std::vector<CloudPreset> presets;
    std::vector<CloudPreset> detail_presets;  // what the detail route serves instead, when set
    // When set, this text is sent as it stands for every page, so it may also be malformed JSON.
    std::string list_override;
    int list_status = 200;
};

}  // namespace orvex::plugin::account_test
