/*
 * Feeds hand-built JSON to the parsers for a pack list and for a single variant, and checks what
 * is kept, dropped or refused. The builders at the top nest: variant text goes into pack text, and
 * pack text into a list with its count. A default build is valid, so a table row can break one
 * chosen rule. Many flaws inside a pack cost that pack alone, while a bad pack guid or a flaw in
 * the list itself refuses everything. Image addresses that do not qualify are merely blanked.
 */
#include "app/library/model_library_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/backend/settings.hpp"
#include "library_test_support.hpp"

using namespace orvex::plugin::backend;

namespace {

using orvex::library_test::uuid;
// Default for pack_json when a pack names no default variant; the limit test shows that packs
// carrying it are accepted.
constexpr const char* nil = "00000000-0000-0000-0000-000000000000";

std::string tone_asset(const std::string& tail) { return "https://" + cloud_settings()->tone3000_asset_host + "/" + tail; }
// No slash is added after store_base, so the setting itself has to end in one.
std::string maker_image(const std::string& tail) { return cloud_settings()->store_base + "orvex-audio-pedal-images/" + tail; }

// A variant object; `extra` members replace the defaults of the same key.
std::string variant_json(int pack, int n, const std::string& extra = "", const std::string& guid = "") {
    // A key found in extra is left out of the defaults, so that it does not appear twice: passing
    // "label":null drops the default label and keeps the other two. extra has to bring its own
    // leading comma.
    std::string defaults;
    for (const auto& [key, value] : {std::pair{"label", "Drive"}, {"gearType", "amp"}, {"author", "Ann"}}) {
        if (extra.find(std::string("\"") + key + "\"") == std::string::npos) {
            defaults += std::string(",\"") + key + "\":\"" + value + "\"";
        }
    }
    // The guid follows from n alone: n = 2 gives uuid(1002) and model id 502. Two variants with
    // the same n therefore collide, whatever their pack, unless guid is passed.
    return "{\"guid\":\"" + (guid.empty() ? uuid(1000 + n) : guid) + "\",\"packGuid\":\"" + uuid(pack) +
           "\",\"tone3000ModelId\":\"" + std::to_string(500 + n) + "\",\"tone3000ToneId\":\"" + std::to_string(pack) +
           "\",\"name\":\"Model " + std::to_string(n) + "\"" + defaults + extra + "}";
}
// The TONE3000 id equals n, as in variant_json(n, ...), so a pack and its variants agree unless a
// test mixes the numbers.
std::string pack_json(int n, const std::string& models, const std::string& default_guid = nil) {
    return "{\"guid\":\"" + uuid(n) + "\",\"tone3000ToneId\":\"" + std::to_string(n) + "\",\"name\":\"Pack " +
           std::to_string(n) + "\",\"defaultModelGuid\":\"" + default_guid + "\",\"models\":[" + models + "]}";
}
// count is pasted in unquoted, which lets a test send a number such as 1.0 or a wrong total; left
// empty, it is the number of packs.
std::string list_json(const std::vector<std::string>& packs, const std::string& count = "") {
    std::string data;
    for (const auto& p : packs) data += (data.empty() ? "" : ",") + p;
    return "{\"data\":[" + data + "],\"count\":" + (count.empty() ? std::to_string(packs.size()) : count) + "}";
}

}  // namespace

TEST(ModelLibraryRecords, variant_kind_and_tone3000_identity) {
    // ir() is asked with nothing but gearType filled in. Letter case and outer blanks do not
    // matter, but "irish" fails, so starting with "ir" is not enough.
    const auto gear = [](const std::string& g) {
        OwnedModel m;
        m.gearType = g;
        return m.ir();
    };
    EXPECT_TRUE(gear("  IR \t"));
    EXPECT_TRUE(gear("Cab IMPULSE response"));
    EXPECT_FALSE(gear("Amp"));
    EXPECT_FALSE(gear(""));
    EXPECT_FALSE(gear("irish"));

    // A numeric id has no leading zero and no letters; 20 digits still pass and 21 do not.
    const struct {
        const char* id;
        bool numeric;
    } ids[] = {{"7", true}, {"12345678901234567890", true}, {"0", false}, {"012", false},
               {"", false}, {"123456789012345678901", false}, {"12a", false}};
    for (const auto& c : ids) {
        OwnedModel m;
        m.tone3000ToneId = c.id;
        m.tone3000ModelId = "42";
        EXPECT_EQ(m.is_tone3000(), c.numeric) << c.id;
        // The swap moves the tested id into the other field, since both ids must be numeric for a
        // TONE3000 variant.
        std::swap(m.tone3000ToneId, m.tone3000ModelId);
        EXPECT_EQ(m.is_tone3000(), c.numeric) << c.id;
    }

    OwnedModel a = parse_model_detail("{\"data\":" + variant_json(1, 1, ",\"imageUrl\":\"" + maker_image("a.png") + "\"") + "}");
    OwnedModel b = a;
    // The image address takes part in equality but not in the download identity; the label,
    // changed next, does break that identity.
    b.imageUrl.clear();
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.same_download_identity(b));
    b.label = "Clean";
    EXPECT_FALSE(a.same_download_identity(b));
}

TEST(ModelLibraryRecords, pack_list_skips_bad_packs_and_refuses_bad_lists) {
    const std::string good = pack_json(1, variant_json(1, 1) + "," + variant_json(1, 2), uuid(1002));
    std::string many;
    // Numbers 100 to 228 keep the 129 guids distinct, so the size of the pack is the flaw under
    // test, not a repeated variant.
    for (int i = 0; i < 129; ++i) many += (i ? "," : "") + variant_json(3, 100 + i);
    const std::string upper_guid = "ABCDEF00-0000-4000-8000-000000000001";
    // In the row for another pack, variant_json(8, 70) sits in pack 7 but carries the guid of pack
    // 8. The control byte travels as a JSON escape, so it appears only once the text is decoded.
    const struct {
        const char* what;
        std::string bad;
    } skipped[] = {
        {"no variants", pack_json(2, "")},
        {"129 variants", pack_json(3, many)},
        {"default names no variant", pack_json(4, variant_json(4, 40), uuid(999))},
        {"upper-case variant guid", pack_json(5, variant_json(5, 50, "", upper_guid))},
        {"same variant twice in the pack", pack_json(6, variant_json(6, 60) + "," + variant_json(6, 60))},
        {"variant of another pack", pack_json(7, variant_json(8, 70))},
        {"control byte in a name", pack_json(9, variant_json(9, 90, ",\"label\":\"a\\u0001b\""))},
        {"number where a text belongs", pack_json(10, variant_json(10, 91, ",\"author\":3"))},
    };
    for (const auto& c : skipped) {
        // The count sent is 2 although one pack is dropped: it is compared with the packs
        // received, not with those accepted.
        const ModelInventory inventory = parse_model_inventory(list_json({good, c.bad}));
        ASSERT_EQ(inventory.packs.size(), 1u) << c.what;
        EXPECT_EQ(inventory.omitted, 1u) << c.what;
        EXPECT_EQ(inventory.packs[0].models.size(), 2u);
        EXPECT_EQ(inventory.packs[0].defaultModelGuid, uuid(1002));
    }

    // These flaws refuse the whole list, even where a good pack stands in it. Variant guids must
    // be unique across packs: uuid(1001) already belongs to the good pack.
    const struct {
        const char* what;
        std::string text;
    } refused[] = {
        {"count disagrees", list_json({good, pack_json(2, variant_json(2, 20)), pack_json(3, variant_json(3, 30))}, "2")},
        {"count not canonical", list_json({good}, "1.0")},
        {"no count", "{\"data\":[" + good + "]}"},
        {"pack repeated", list_json({good, good})},
        {"variant in two packs", list_json({good, pack_json(2, variant_json(2, 1, "", uuid(1001)))})},
        {"bad pack guid", list_json({"{\"guid\":\"x\"}"})},
        {"not an object", "[]"},
        {"not JSON", "{\"data\":"},
        {"too deep", std::string(20, '[') + std::string(20, ']')},
    };
    for (const auto& c : refused) {
        try {
            parse_model_inventory(c.text);
            ADD_FAILURE() << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), model_packs_refused) << c.what;
        }
    }
}

TEST(ModelLibraryRecords, pack_list_limits_hold) {
    // 33 packs of 128 variants: more than 4096 variants in all.
    std::vector<std::string> packs;
    // n runs on across packs, so no guid repeats. 33 packs hold 33 * 128 = 4224 variants; after
    // pop_back, 32 * 128 = 4096 remain, which is exactly the limit and still accepted.
    int n = 0;
    for (int p = 1; p <= 33; ++p) {
        std::string models;
        for (int i = 0; i < 128; ++i) models += (i ? "," : "") + variant_json(p, ++n);
        packs.push_back(pack_json(p, models));
    }
    EXPECT_THROW(parse_model_inventory(list_json(packs)), std::runtime_error);
    packs.pop_back();
    EXPECT_EQ(parse_model_inventory(list_json(packs)).packs.size(), 32u);
    EXPECT_THROW(parse_model_inventory(std::string(max_pack_list_bytes + 1, ' ')), std::runtime_error);
}

TEST(ModelLibraryRecords, image_addresses_are_filtered_never_fatal) {
    const std::string cover = maker_image("cover.v2.png");
    const std::string tone = tone_asset("abc.jpg");
    // A TONE3000 address on a variant with non-numeric ids is dropped; the variant stays.
    OwnedModel m = parse_model_detail(
        "{\"data\":{\"guid\":\"" + uuid(5) + "\",\"packGuid\":\"" + uuid(1) +
        "\",\"tone3000ModelId\":\"m-1\",\"tone3000ToneId\":\"t-1\",\"name\":\"N\",\"imageUrl\":\"" + tone +
        "\",\"authorAvatarUrl\":\"" + cover + "\"}}");
    EXPECT_EQ(m.imageUrl, "");
    // The two addresses are judged separately, and one in the store's image folder needs no
    // numeric ids.
    EXPECT_EQ(m.authorAvatarUrl, cover);
    // A number in place of the avatar address is blanked here, whereas a number in place of the
    // author costs the whole pack in the list test.
    OwnedModel t = parse_model_detail("{\"data\":" + variant_json(1, 1, ",\"imageUrl\":\"" + tone + "\",\"authorAvatarUrl\":7") + "}");
    EXPECT_EQ(t.imageUrl, tone);
    EXPECT_EQ(t.authorAvatarUrl, "");
    OwnedModel f = parse_model_detail("{\"data\":" + variant_json(1, 1, ",\"imageUrl\":\"https://elsewhere.example/a.png\"") + "}");
    EXPECT_EQ(f.imageUrl, "");
}

TEST(ModelLibraryRecords, metadata_reply_forms) {
    // An empty answer means the variant is not owned, and it needs a count of 0; null data without
    // a count is refused below.
    EXPECT_FALSE(owned_model_detail("{\"data\":null,\"count\":0}"));
    EXPECT_FALSE(owned_model_detail("{\"count\":0}"));
    // 0.0 is refused although it equals 0, and the blanks are one byte more than 64 KiB.
    for (const std::string& bad : std::vector<std::string>{"{\"data\":null}", "{\"data\":null,\"count\":1}", "{\"count\":0.0}", "[]",
                                  "{\"data\":{\"guid\":\"x\"}}", std::string(65537, ' ')}) {
        try {
            owned_model_detail(bad);
            ADD_FAILURE() << bad.substr(0, 40);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), model_metadata_refused);
        }
    }
    // parse_model_detail has no empty answer, so the reply that meant not owned above throws here.
    EXPECT_THROW(parse_model_detail("{\"count\":0}"), std::runtime_error);
    EXPECT_EQ(parse_model_detail("{\"data\":" + variant_json(1, 3) + ",\"count\":1}").name, "Model 3");
}

TEST(ModelLibraryRecords, inventory_round_trips_through_its_cache_text) {
    const ModelInventory read = parse_model_inventory(list_json(
        {pack_json(1, variant_json(1, 1, ",\"imageUrl\":\"" + maker_image("a.png") + "\"") + "," + variant_json(1, 2), uuid(1001)),
         pack_json(2, ""), pack_json(3, variant_json(3, 3, ",\"gearType\":\"IR\",\"label\":null"))}));
    // Pack 2 has no variants and is dropped on the first read. to_json writes the accepted packs
    // with a matching count, so the second read omits nothing.
    EXPECT_EQ(read.omitted, 1u);
    const ModelInventory again = parse_model_inventory(read.to_json());
    EXPECT_EQ(again.packs, read.packs);
    EXPECT_EQ(again.omitted, 0u);
    const OwnedModel& v = read.packs[0].models[0];
    EXPECT_EQ(model(orvex::json::parse(v.to_json(), 4)), v);
}
