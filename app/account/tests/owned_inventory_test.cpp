// The owned-effects lists and the owned-effect reply: the reading rules as tables, the exact
// size bounds, and the choice of list over the TLS stand-in.

#include "app/account/owned_inventory.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <random>
#include <string>
#include <vector>

#include "app/backend/errors.hpp"
#include "app/model/tests/support/generate.hpp"
#include "engine/json/json.hpp"
#include "support/cloud_test.hpp"

namespace orvex::plugin::backend {
namespace {

catalog::Effect effect(std::uint32_t id) {
    model::testing::Random random(id);
    return model::testing::generate_effect(random, id);
}
std::string entry_of(const std::string& item) { return "{\"purchasedEffect\":{\"item\":" + item + "}}"; }
std::string entry(std::uint32_t id) { return entry_of(effect(id).to_json()); }
std::string list(const std::vector<std::string>& entries, const std::string& members = "") {
    std::string out = "{" + members + "\"data\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]}";
}
std::string counted(const std::vector<std::string>& entries, const std::string& more = "") {
    return list(entries, more + "\"count\":" + std::to_string(entries.size()) + ",");
}
// The record of `id` with its categories replaced by these names (in this order).
std::string item_with_categories(std::uint32_t id, const std::vector<std::string>& names) {
    json::Value root = json::parse(effect(id).to_json(), 32);
    json::Array categories;
    for (auto const& name : names) categories.push_back(json::Value(json::Object{{"name", json::Value(name)}}));
    root.asObject()["categories"] = json::Value(std::move(categories));
    return json::stringify(root);
}
std::string starter(std::uint32_t id, const std::string& guid, const std::string& version) {
    return "{\"id\":" + std::to_string(id) + ",\"guid\":" + json::stringify(json::Value(guid)) +
           ",\"version\":" + json::stringify(json::Value(version)) + "}";
}
std::string starter(std::uint32_t id) { return starter(id, effect(id).guid, effect(id).version); }

bool refused(const std::string& text, bool desktop) {
    try {
        parse_owned_inventory(text, desktop);
        return false;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), owned_inventory_invalid);
        return true;
    }
}

TEST(OwnedInventoryReader, status_count_and_shape_rules) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
        std::size_t effects = 0;
        std::uint64_t skipped = 0;
    };
    std::vector<std::string> full(4096, "{}");
    std::vector<std::string> over(4097, "{}");
    const Case cases[] = {
        {"empty data, no count, no status", list({}), true},
        {"empty data with count 0 and status 0", list({}, "\"count\":0,\"status\":0,"), true},
        {"non-empty data without count", list({entry(1)}), false},
        {"count 2 for three entries", list({entry(1), entry(2), entry(3)}, "\"count\":2,"), false},
        {"count written 2.0", list({entry(1), entry(2)}, "\"count\":2.0,"), false},
        {"count written as a string", list({entry(1), entry(2)}, "\"count\":\"2\","), false},
        {"count 1e0", list({entry(1)}, "\"count\":1e0,"), false},
        {"status 1", counted({entry(1)}, "\"status\":1,"), false},
        {"status \"0\"", counted({entry(1)}, "\"status\":\"0\","), false},
        {"status null", counted({entry(1)}, "\"status\":null,"), false},
        {"status -0", counted({entry(1)}, "\"status\":-0,"), false},
        {"missing status", counted({entry(1), entry(2)}), true, 2},
        {"4096 unreadable entries", counted(full), true, 0, 4096},
        {"4097 entries", counted(over), false},
        {"data an object", "{\"data\":{}}", false},
        {"root an array", "[]", false},
        {"no data", "{\"count\":0}", false},
        {"not JSON", "{\"data\":[", false},
        {"unreadable entries are skipped in place",
         counted({entry(1), "{\"item\":{}}", entry(2), entry_of("{\"id\":3}"), "7", entry(4)}), true, 3, 3},
        {"the same id twice", counted({entry(1), entry(2), entry(1)}), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool desktop : {false, true}) {
            if (!c.accepted) {
                EXPECT_TRUE(refused(c.text, desktop));
                continue;
            }
            auto const inventory = parse_owned_inventory(c.text, desktop);
            EXPECT_EQ(inventory.effects.size(), c.effects);
            EXPECT_EQ(inventory.skipped, c.skipped);
            EXPECT_EQ(inventory.desktop, desktop);
        }
    }
    auto const kept = parse_owned_inventory(counted({entry(1), "{}", entry(2), entry(4)}), false);
    ASSERT_EQ(kept.effects.size(), 3u);
    EXPECT_EQ(kept.effects[0], effect(1));
    EXPECT_EQ(kept.effects[1], effect(2));
    EXPECT_EQ(kept.effects[2], effect(4));
}

TEST(OwnedInventoryReader, a_repeated_id_or_guid_rejects_the_whole_reply) {
    catalog::Effect same_guid = effect(9);
    same_guid.guid = effect(1).guid;
    catalog::Effect same_id = effect(1);
    same_id.guid = effect(9).guid;
    for (auto const& repeat : {same_guid, same_id}) {
        const std::string text = counted({entry(1), entry(2), entry_of(repeat.to_json())});
        EXPECT_TRUE(refused(text, true));
        EXPECT_TRUE(refused(text, false));
    }
    EXPECT_NO_THROW(parse_owned_inventory(counted({entry(1), entry(2), entry(9)}), true));
}

TEST(OwnedInventoryReader, the_desktop_list_puts_my_created_fx_first) {
    struct Case {
        const char* name;
        std::vector<std::string> categories;
        const char* desktop_category;
        const char* legacy_category;
    };
    const Case cases[] = {
        {"second, lower case with trailing spaces", {"Fuzz", "my created fx  "}, "my created fx", "Fuzz"},
        {"third of three", {"Fuzz", "Delay", "MY CREATED FX"}, "MY CREATED FX", "Fuzz"},
        {"already first", {"My Created FX", "Fuzz"}, "My Created FX", "My Created FX"},
        {"a leading space does not match", {"Fuzz", " My Created FX"}, "Fuzz", "Fuzz"},
        {"another name", {"Fuzz", "My Created FX 2"}, "Fuzz", "Fuzz"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = counted({entry_of(item_with_categories(5, c.categories))});
        EXPECT_EQ(parse_owned_inventory(text, true).effects.at(0).category, c.desktop_category);
        EXPECT_EQ(parse_owned_inventory(text, false).effects.at(0).category, c.legacy_category);
    }
    // Three categories with the third matching: third, first, second.
    json::Value item = json::parse(item_with_categories(5, {"A", "B", "my created fx"}), 32);
    auto const with_item = [&](const json::Value& categories) {
        item.asObject()["categories"] = categories;
        return counted({entry_of(json::stringify(item))});
    };
    json::Array moved = item.asObject()["categories"].asArray();
    std::rotate(moved.begin(), moved.begin() + 2, moved.end());
    const json::Value original = item.asObject()["categories"];
    EXPECT_EQ(parse_owned_inventory(with_item(original), true).effects.at(0),
              parse_owned_inventory(with_item(json::Value(moved)), false).effects.at(0));
}

TEST(OwnedInventoryReader, starter_identities_of_the_desktop_list) {
    auto const listed = [](const std::string& starters) {
        return counted({entry(1), entry(2), entry(3)}, "\"starterEffects\":" + starters + ",");
    };
    auto const inventory = parse_owned_inventory(listed("[" + starter(3) + "," + starter(1) + "]"), true);
    ASSERT_EQ(inventory.starter_effects.size(), 2u);
    EXPECT_EQ(inventory.starter_effects[0], effect(3));
    EXPECT_EQ(inventory.starter_effects[1], effect(1));
    EXPECT_EQ(inventory.effects.size(), 3u);

    struct Case {
        const char* name;
        std::string starters;
    };
    const Case refused_cases[] = {
        {"a fourth member", "[" + starter(1).substr(0, starter(1).size() - 1) + ",\"x\":0}]"},
        {"a repeated guid", "[" + starter(1) + "," + starter(1) + "]"},
        {"right id and guid, another version", "[" + starter(1, effect(1).guid, effect(1).version + ".9") + "]"},
        {"an unlisted effect", "[" + starter(7) + "]"},
        {"id written 1.0", "[{\"id\":1.0" + starter(1).substr(7) + "]"},
        {"guid not a string", "[{\"id\":1,\"guid\":1,\"version\":\"v\"}]"},
        {"not an array", "{}"},
        {"an element not an object", "[1]"},
    };
    for (auto const& c : refused_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(refused(listed(c.starters), true));
        auto const legacy = parse_owned_inventory(listed(c.starters), false);  // never looked at
        EXPECT_TRUE(legacy.starter_effects.empty());
        EXPECT_EQ(legacy.effects.size(), 3u);
    }
    EXPECT_TRUE(parse_owned_inventory(listed("[" + starter(3) + "]"), false).starter_effects.empty());
}

// A reply of exactly `size` bytes: the given entries and a padding member.
std::string padded(const std::string& head, std::size_t size) {
    const std::string shell = head + ",\"pad\":\"\"}";
    return head + ",\"pad\":\"" + std::string(size - shell.size(), 'x') + "\"}";
}

TEST(OwnedInventoryReader, size_bounds_are_exact) {
    const std::string list_head = "{\"count\":1,\"data\":[" + entry(1) + "]";
    auto const at_limit = parse_owned_inventory(padded(list_head, owned_list_max_bytes), true);
    EXPECT_EQ(at_limit.effects.size(), 1u);
    EXPECT_TRUE(refused(padded(list_head, owned_list_max_bytes + 1), true));

    const std::string detail_head = "{\"data\":" + entry(1);
    EXPECT_EQ(parse_owned_detail(padded(detail_head, owned_detail_max_bytes)), effect(1));
    try {
        parse_owned_detail(padded(detail_head, owned_detail_max_bytes + 1));
        ADD_FAILURE() << "an oversized detail was read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), owned_detail_invalid);
    }
}

TEST(OwnedInventoryReader, the_owned_detail_reads_data_purchased_effect_item) {
    const std::string categories = item_with_categories(4, {"Fuzz", "My Created FX"});
    EXPECT_EQ(parse_owned_detail("{\"data\":" + entry(4) + "}"), effect(4));
    EXPECT_EQ(parse_owned_detail("{\"data\":" + entry_of(categories) + "}").category, "Fuzz") << "no category rule";
    for (const std::string& bad : {"{\"data\":" + effect(4).to_json() + "}", std::string("{\"data\":{\"purchasedEffect\":{}}}"),
                                  std::string("[]"), std::string("{}"), "{\"data\":" + entry_of("{\"id\":4}") + "}",
                                  std::string("{\"data\":")}) {
        SCOPED_TRACE(bad);
        try {
            parse_owned_detail(bad);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), owned_detail_invalid);
        }
    }
}

// ---- over the TLS stand-in -------------------------------------------------------------

class OwnedInventoryFetch : public testing::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        serve("/Purchases/desktop/effects", desktop_status, counted({entry(1), entry(2)}, "\"starterEffects\":[" + starter(2) + "],"));
        serve("/Purchases/effects", legacy_status, counted({entry(3)}, "\"starterEffects\":[" + starter(7) + "],"));
    }
    void serve(const char* path, int& status, std::string reply) {
        server.on(path, [&status, reply](const httplib::Request&, httplib::Response& r) {
            r.status = status;
            r.set_content(reply, "application/json");
        });
    }
    OwnedInventory fetch(OwnedLibrarySource source) { return owned_inventory(session, https_get, nullptr, source); }

    int desktop_status = 200;
    int legacy_status = 200;
    const CustomerSession session{"token-owned", "account-7", 2};
};

TEST_F(OwnedInventoryFetch, each_source_reads_its_list) {
    auto const desktop = fetch(OwnedLibrarySource::desktop);
    EXPECT_TRUE(desktop.desktop);
    EXPECT_EQ(desktop.effects.size(), 2u);
    ASSERT_EQ(desktop.starter_effects.size(), 1u);
    EXPECT_EQ(desktop.starter_effects[0], effect(2));
    auto const legacy = fetch(OwnedLibrarySource::legacy);
    EXPECT_FALSE(legacy.desktop);
    ASSERT_EQ(legacy.effects.size(), 1u);
    EXPECT_TRUE(legacy.starter_effects.empty());
    EXPECT_TRUE(fetch(OwnedLibrarySource::desktop_or_legacy).desktop);
    auto const seen = server.received();
    ASSERT_EQ(seen.size(), 3u);
    for (auto const& request : seen) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Authorization"), "Bearer token-owned");
        EXPECT_TRUE(request.body.empty());
    }
    EXPECT_EQ(seen[0].path, "/Purchases/desktop/effects");
    EXPECT_EQ(seen[1].path, "/Purchases/effects");
}

TEST_F(OwnedInventoryFetch, only_404_and_405_fall_back_and_only_for_desktop_or_legacy) {
    struct Case {
        int status;
        OwnedLibrarySource source;
        bool falls_back;
    };
    const Case cases[] = {
        {404, OwnedLibrarySource::desktop_or_legacy, true},  {405, OwnedLibrarySource::desktop_or_legacy, true},
        {401, OwnedLibrarySource::desktop_or_legacy, false}, {500, OwnedLibrarySource::desktop_or_legacy, false},
        {403, OwnedLibrarySource::desktop_or_legacy, false}, {404, OwnedLibrarySource::desktop, false},
        {405, OwnedLibrarySource::desktop, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " source " + std::to_string(static_cast<int>(c.source)));
        server.clear_received();
        desktop_status = c.status;
        if (c.falls_back) {
            auto const inventory = fetch(c.source);
            EXPECT_FALSE(inventory.desktop);
            EXPECT_EQ(inventory.effects.size(), 1u);
            EXPECT_EQ(server.count("/Purchases/effects"), 1u);
            continue;
        }
        try {
            fetch(c.source);
            ADD_FAILURE() << "no failure reached the caller";
        } catch (const HttpFailure& failure) {
            EXPECT_EQ(failure.status, c.status);
        }
        EXPECT_EQ(server.count("/Purchases/effects"), 0u) << "the older list was asked";
    }
    // A failure of the older list after the fallback reaches the caller too.
    desktop_status = 404;
    legacy_status = 401;
    try {
        fetch(OwnedLibrarySource::desktop_or_legacy);
        ADD_FAILURE();
    } catch (const HttpFailure& failure) {
        EXPECT_EQ(failure.status, 401);
    }
}

TEST_F(OwnedInventoryFetch, a_cancelled_fetch_and_an_invalid_reply_keep_their_own_failures) {
    auto const cancel = std::make_shared<std::atomic<bool>>(true);
    try {
        owned_inventory(session, https_get, cancel, OwnedLibrarySource::desktop_or_legacy);
        ADD_FAILURE();
    } catch (const TransferError& error) {
        EXPECT_EQ(error.failure(), TransferFailure::cancelled);
    }
    serve("/Purchases/desktop/effects", desktop_status, counted({entry(1), entry(1)}));
    try {
        fetch(OwnedLibrarySource::desktop_or_legacy);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), owned_inventory_invalid);
    }
    EXPECT_EQ(server.count("/Purchases/effects"), 0u);
}

}  // namespace
}  // namespace orvex::plugin::backend
