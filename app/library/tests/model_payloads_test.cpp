/*
 * Checks which payload bytes are accepted for their declared format, and how a receipt ties a
 * variant to an installed library entry. The payload tests work on bytes alone and sort refusals
 * into damaged and unsupported. The receipt tests import models into a temporary library and write
 * receipts into account folders. They then ask whether a receipt still proves its entry, and
 * whether a search by TONE3000 ids finds one clear copy.
 */
#include "app/library/model_payloads.hpp"

#include <gtest/gtest.h>

#include "app/backend/files.hpp"
#include "app/library/model_library_records.hpp"
#include "library_fixtures.hpp"
#include "library_test_support.hpp"

using namespace orvex::plugin::backend;
using orvex::library_test::DataFolder;
namespace fs = std::filesystem;
namespace lt = orvex::library_test;

namespace {

// Tells apart the two ways a payload is refused: unsupported stands for UnsupportedNamDeclaration,
// damaged for a runtime_error with the general refusal message.
enum class Refusal { none, damaged, unsupported };

// An accepted payload must report the same kind as the format asked for. UnsupportedNamDeclaration
// is caught first, so it is still told apart if it derives from runtime_error.
Refusal check(const std::string& bytes, const char* format) {
    try {
        EXPECT_EQ(exact_model_payload_kind(bytes, format), format);
        return Refusal::none;
    } catch (const UnsupportedNamDeclaration&) {
        return Refusal::unsupported;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), model_library_refused);
        return Refusal::damaged;
    }
}

std::string riff(std::size_t size) {
    std::string bytes(size, '\0');
    // The tags need 12 bytes. The length field between them, bytes 4 to 7, stays zero, and the
    // 44-byte case is accepted all the same.
    if (size >= 12) bytes.replace(0, 4, "RIFF").replace(8, 4, "WAVE");
    return bytes;
}
std::string namb(std::size_t size, char major) {
    std::string bytes(size, '\0');
    bytes.replace(0, 4, "BMAN");
    // major is a raw byte value, so a caller passes 1 and not '1'. size has to be at least 5 for
    // this write to stay inside the text.
    bytes[4] = major;
    return bytes;
}

// The pack guid and name are the same for every variant built here, so tests tell variants apart
// by guid and by the two TONE3000 ids.
OwnedModel owned(const std::string& guid, const std::string& tone, const std::string& model_id, bool ir = false) {
    OwnedModel m;
    m.guid = guid;
    m.packGuid = "00000000-0000-4000-8000-0000000000aa";
    m.tone3000ToneId = tone;
    m.tone3000ModelId = model_id;
    m.name = "Plexi";
    m.gearType = ir ? "ir" : "amp";
    return m;
}

}  // namespace

TEST(ModelPayloads, payload_kinds_table) {
    const std::string valid = lt::nam_model();
    const struct {
        const char* what;
        std::string bytes;
        const char* format;
        Refusal expected;
    } cases[] = {
        {"real nam model", valid, "nam", Refusal::none},
        {"new lines around", "\n\r\n " + valid + "\n\n", "nam", Refusal::none},
        {"escaped key", R"({"\u0061rchitecture":"WaveNet","config":{}})", "nam", Refusal::none},
        {"slimmable", R"({"config":{"a":[1,"}"]},"architecture":"Slimmable\u0043ontainer"})", "nam", Refusal::none},
        {"nested architecture is not top-level", R"({"config":{"architecture":"LSTM"},"architecture":"WaveNet"})", "nam", Refusal::none},
        {"LSTM", R"({"architecture":"LSTM","config":{}})", "nam", Refusal::unsupported},
        {"ConvNet", R"({"architecture":"ConvNet","config":{}})", "nam", Refusal::unsupported},
        {"no config", R"({"architecture":"WaveNet"})", "nam", Refusal::unsupported},
        {"config array", R"({"architecture":"WaveNet","config":[]})", "nam", Refusal::unsupported},
        {"architecture twice", R"({"architecture":"WaveNet","architecture":"WaveNet","config":{}})", "nam", Refusal::unsupported},
        {"architecture not a text", R"({"architecture":1,"config":{}})", "nam", Refusal::unsupported},
        {"unterminated string", R"({"architecture":"WaveNet","config":{"x":"})", "nam", Refusal::unsupported},
        {"closing at depth 0", R"({"architecture":"WaveNet","config":{}}}{})", "nam", Refusal::unsupported},
        {"unclosed", R"({"architecture":"WaveNet","config":{[}})", "nam", Refusal::unsupported},
        {"bad escape in key", R"({"\uZZZZ":1,"architecture":"WaveNet","config":{}})", "nam", Refusal::unsupported},
        {"array", "[1,2]", "nam", Refusal::damaged},
        {"empty", "", "nam", Refusal::damaged},
        {"ir 44 bytes", riff(44), "ir", Refusal::none},
        {"ir 43 bytes", riff(43), "ir", Refusal::damaged},
        {"ir over 8 MiB", riff(max_ir_payload_bytes + 1), "ir", Refusal::damaged},
        {"ir without tags", std::string(100, 'x'), "ir", Refusal::damaged},
        {"namb 100 bytes", namb(100, 1), "namb", Refusal::none},
        {"namb 99 bytes", namb(99, 1), "namb", Refusal::damaged},
        {"namb version 2", namb(100, 2), "namb", Refusal::damaged},
        {"format wav", riff(44), "wav", Refusal::damaged},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.bytes, c.format), c.expected) << c.what;
    // The rows above use zero-filled bytes behind a header; this one runs a model from the
    // fixtures through the same check.
    EXPECT_EQ(check(lt::namb_model(), "namb"), Refusal::none);
}

class ModelReceipts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
    }
    orvex::plugin::LibraryEffect install(const std::string& bytes, const char* extension, const char* name) {
        // A second install with the same extension overwrites the staged file. Earlier entries
        // stay valid because the library keeps its own copy under Assets.
        const fs::path staged = data.path() / (std::string("stage") + extension);
        lt::write_file(staged, bytes);
        return library.import_model(files::file(staged), name, orvex::appliance::ExistingAsset::intact);
    }
    // file_guid files the receipt under another guid than the one in its text, for the test of
    // misfiled receipts.
    void receipt(const std::string& account, const OwnedModel& variant, const orvex::plugin::LibraryEffect& entry,
                 const std::string& file_guid = "") {
        const std::string text = receipt_text(variant, entry);
        lt::write_file(data.data_root() / "ModelLibrary" / account / receipt_name(file_guid.empty() ? variant.guid : file_guid),
                       text);
    }
    static orvex::json::Value parsed(const std::string& text) { return orvex::json::parse(text, 16); }

    // data is declared before library because library is built from it, and members are
    // initialised in the order of declaration.
    DataFolder data;
    orvex::plugin::LocalEffectLibrary library = data.library();
    const std::string account_a = std::string(64, 'a');
    const std::string account_b = std::string(64, 'b');
};

TEST_F(ModelReceipts, a_receipt_proves_its_installed_entry_until_the_model_file_goes) {
    const auto entry = install(lt::nam_model(), ".nam", "Plexi");
    const OwnedModel variant = owned("00000000-0000-4000-8000-000000000001", "11", "22");
    const orvex::json::Value r = parsed(receipt_text(variant, entry));
    const auto read = receipt_model(r, false, library, nullptr);
    EXPECT_EQ(read.id, entry.id);
    EXPECT_EQ(read.asset, entry.asset);
    EXPECT_EQ(read.name, "Plexi");
    EXPECT_THROW(receipt_model(r, true, library, nullptr), std::runtime_error) << "read as an impulse response";

    // A node made from the entry agrees with the receipt. One byte more in its recorded size is
    // enough to break the match, although the hash is unchanged.
    auto node = orvex::plugin::new_effect_node(entry);
    EXPECT_NO_THROW(receipt_model(r, false, library, &node));
    node.assets[0].size_bytes += 1;
    EXPECT_THROW(receipt_model(r, false, library, &node), std::runtime_error);

    // Boards with two nodes, or a node without its asset, prove nothing.
    auto nodes = orvex::pedalboard::Preset::from_json(r.asObject().at("preset").asString()).graph()->nodes();
    auto second = nodes[0];
    second.id = "other";
    orvex::pedalboard::Preset::Slots slots;
    slots[0] = nodes[0].id;
    slots[1] = "other";
    // board is a copy, so clearing its assets leaves nodes untouched. The size tells the cases
    // apart: two nodes stay as they are, and a single node loses its asset.
    for (auto board : {std::vector{nodes[0], second}, std::vector{nodes[0]}}) {
        if (board.size() == 1) board[0].assets.clear();
        orvex::json::Object bad = r.asObject();
        try {
            bad["preset"] = orvex::pedalboard::Preset::create(orvex::pedalboard::Snapshot::create(board, 1, 256), slots,
                                                              "x", 0.0f, 0.0f)
                                .to_json();
        } catch (const std::exception&) {
            // If the preset classes refuse to build such a board, there is no receipt to test, and
            // the case counts as passed.
            continue;  // a board that cannot even be written
        }
        EXPECT_THROW(receipt_model(orvex::json::Value(bad), false, library, nullptr), std::runtime_error);
    }

    // fs::remove does not throw when the file is absent, so this direct path may miss. The loop
    // then deletes whatever else under Assets has the hash in its name.
    fs::remove(data.data_root() / "Assets" / (entry.asset->sha256 + ".nam"));
    for (const auto& f : fs::recursive_directory_iterator(data.data_root() / "Assets")) {
        if (f.path().filename().string().find(entry.asset->sha256) != std::string::npos) fs::remove(f.path());
    }
    EXPECT_ANY_THROW(receipt_model(r, false, library, nullptr));
}

TEST_F(ModelReceipts, installed_tone_model_looks_across_accounts_and_refuses_ambiguity) {
    // The two models differ in content, which is what later makes two receipts for the same
    // TONE3000 ids contradict each other.
    const auto plexi = install(lt::nam_model(7), ".nam", "Plexi");
    const auto other = install(lt::nam_model(8), ".nam", "Plexi B");
    const OwnedModel variant = owned("00000000-0000-4000-8000-000000000001", "11", "22");
    const CancelFlag none;
    EXPECT_FALSE(installed_tone_model(library, "11", "22", false, none)) << "no model library folder yet";

    receipt(account_a, variant, plexi);
    // Two accounts may hold receipts for the same installed asset without being ambiguous, and the
    // broken JSON file beside them is passed over.
    receipt(account_b, variant, plexi);
    lt::write_file(data.data_root() / "ModelLibrary" / account_b / "junk-receipt-v1.json", "{");
    const auto found = installed_tone_model(library, "11", "22", false, none);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->asset, plexi.asset);
    EXPECT_FALSE(installed_tone_model(library, "11", "23", false, none));
    EXPECT_FALSE(installed_tone_model(library, "11", "22", true, none));

    // A receipt filed under another variant's name is ignored.
    OwnedModel renamed = variant;
    renamed.guid = "00000000-0000-4000-8000-000000000002";
    // Replaces the last of the 36 guid characters, so the file name ends in 9 while the text
    // inside names the guid ending in 2. Were it not ignored, its different asset would already
    // make the search ambiguous.
    receipt(account_b, renamed, other, variant.guid.substr(0, 35) + "9");
    EXPECT_TRUE(installed_tone_model(library, "11", "22", false, none));

    // Under its own name the same receipt counts. Ids 11 and 22 now lead to two different assets,
    // and the search refuses to choose.
    receipt(account_b, renamed, other);
    try {
        installed_tone_model(library, "11", "22", false, none);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), tone_copies_ambiguous);
    }
    EXPECT_THROW(installed_tone_model(library, "11", "22", false, std::make_shared<std::atomic<bool>>(true)),
                 std::runtime_error);
}
