#include "app/backend/download_receipts.hpp"

#include <gtest/gtest.h>

#include <random>

#include "app/backend/errors.hpp"
#include "app/backend/files.hpp"
#include "app/model/tests/support/generate.hpp"
#include "library_test_support.hpp"

using namespace orvex::plugin::backend;
namespace catalog = orvex::catalog;
namespace fs = std::filesystem;
using orvex::library_test::DataFolder;

namespace {

std::string arm_effect(char fill) { return orvex::library_test::arm_shared_object(300, fill); }

struct Installed {
    DataFolder data;
    orvex::plugin::LocalEffectLibrary library = data.library();
    DownloadReceipts receipts{library};
    std::string install(char fill) {
        const fs::path source = data.path() / ("effect-" + std::string(1, fill) + ".so");
        orvex::library_test::write_file(source, arm_effect(fill));
        return library.import_effect(files::file(source)).id;
    }
};

catalog::Effect effect(std::uint32_t id, const std::string& version = "1.0.0") {
    std::mt19937_64 random(id);
    catalog::Effect e = orvex::model::testing::generate_effect(random, id);
    e.version = version;
    return e;
}

TEST(BackendDownloadReceipts, receipts_give_each_effect_its_local_state) {
    Installed t;
    const std::string a = t.install('a');
    const std::string b = t.install('b');
    const catalog::Effect current = effect(1, "1.0.0");
    t.receipts.record(current, a, false);
    const std::string text = t.receipts.file_for(current).loadFileAsString().toStdString();
    EXPECT_EQ(text, "{\"effectId\":1,\"guid\":\"" + current.guid + "\",\"schemaVersion\":1,\"sha256\":\"" + a +
                        "\",\"source\":\"owned-endpoint\",\"version\":\"1.0.0\"}");

    catalog::Effect moved = current;
    moved.version = "1.1.0";
    const catalog::Effect gone = effect(2);
    t.receipts.record(gone, b, false);
    fs::remove(t.library.root / (b + ".so"));
    const catalog::Effect never = effect(3);

    auto states = t.receipts.reconcile({current, gone, never}, nullptr, 536870912, 64);
    EXPECT_EQ(states.at(current.guid).state, LocalDownloadState::Verified);
    ASSERT_TRUE(states.at(current.guid).effect);
    EXPECT_EQ(states.at(current.guid).effect->id, a);
    EXPECT_EQ(states.at(gone.guid).state, LocalDownloadState::FileMissing);
    EXPECT_EQ(states.at(gone.guid).recorded_version, "1.0.0");
    EXPECT_FALSE(states.at(gone.guid).effect);
    EXPECT_EQ(states.at(never.guid).state, LocalDownloadState::NoRecord);

    states = t.receipts.reconcile({moved}, nullptr, 536870912, 64);
    EXPECT_EQ(states.at(moved.guid).state, LocalDownloadState::DifferentVersion);
    EXPECT_TRUE(states.at(moved.guid).effect);
    // An exact receipt for the new version wins over the plain one for the old.
    const std::string c = t.install('c');
    t.receipts.record(moved, c, true);
    states = t.receipts.reconcile({moved}, nullptr, 536870912, 64);
    EXPECT_EQ(states.at(moved.guid).state, LocalDownloadState::Verified);
    EXPECT_EQ(states.at(moved.guid).effect->id, c);

    // Budgets defer the check; two records with one guid give the first one's entry.
    EXPECT_EQ(t.receipts.reconcile({current}, nullptr, 536870912, 0).at(current.guid).state, LocalDownloadState::Deferred);
    EXPECT_EQ(t.receipts.reconcile({current}, nullptr, 10, 64).at(current.guid).state, LocalDownloadState::Deferred);
    catalog::Effect twin = never;
    twin.guid = current.guid;
    EXPECT_EQ(t.receipts.reconcile({twin, current}, nullptr, 536870912, 64).at(current.guid).state, LocalDownloadState::NoRecord);

    const auto flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_THROW(t.receipts.reconcile({current}, flag, 536870912, 64), TransferError);
    EXPECT_THROW(t.receipts.reconcile(std::vector<catalog::Effect>(4097, never), nullptr, 1, 1), std::runtime_error);
    EXPECT_NO_THROW(t.receipts.reconcile(std::vector<catalog::Effect>(4096, never), nullptr, 1, 1));
    EXPECT_STREQ(local_state_name(static_cast<LocalDownloadState>(6)), "Unknown");
}

TEST(BackendDownloadReceipts, broken_foreign_and_linked_receipts_are_refused_and_kept) {
    Installed t;
    const std::string a = t.install('a');
    const catalog::Effect e = effect(7);
    t.receipts.record(e, a, false);
    const juce::File plain = t.receipts.file_for(e);
    const std::string good = plain.loadFileAsString().toStdString();
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    for (const std::string& text : {replaced("}", ",\"x\":1}"), replaced("owned-endpoint", "manual"),
                                    replaced("\"effectId\":7", "\"effectId\":8"), replaced(a, "nothex"), std::string("[]")}) {
        files::publish(plain, std::vector<std::uint8_t>(text.begin(), text.end()));
        EXPECT_EQ(t.receipts.reconcile({e}, nullptr, 536870912, 64).at(e.guid).state, LocalDownloadState::VerificationFailed) << text;
        EXPECT_ANY_THROW(t.receipts.record(e, a, false)) << text;
        EXPECT_EQ(plain.loadFileAsString().toStdString(), text);
    }

    // An exact receipt that records another version.
    std::string other = good;
    other.replace(other.find("1.0.0"), 5, "9.9.9");
    plain.deleteFile();
    files::publish(t.receipts.exact_file_for(e), std::vector<std::uint8_t>(other.begin(), other.end()));
    EXPECT_EQ(t.receipts.reconcile({e}, nullptr, 536870912, 64).at(e.guid).state, LocalDownloadState::VerificationFailed);
    try {
        t.receipts.record(e, a, true);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid exact receipt edition");
    }

    // A receipt that is a link is neither followed nor replaced.
    t.receipts.exact_file_for(e).deleteFile();
    const fs::path target = t.data.path() / "elsewhere.json";
    orvex::library_test::write_file(target, good);
    fs::create_symlink(target, files::path(plain));
    EXPECT_EQ(t.receipts.reconcile({e}, nullptr, 536870912, 64).at(e.guid).state, LocalDownloadState::VerificationFailed);
    EXPECT_ANY_THROW(t.receipts.record(e, a, false));
    EXPECT_TRUE(fs::is_symlink(files::path(plain)));

    // A hash that is not installed, or not a hash at all.
    EXPECT_ANY_THROW(t.receipts.record(effect(8), std::string(64, 'f'), false));
    try {
        t.receipts.record(effect(8), "abc", false);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid receipt hash");
    }
}

TEST(BackendDownloadReceipts, a_full_receipts_folder_takes_no_new_receipt_but_renews_an_existing_one) {
    Installed t;
    const std::string a = t.install('a');
    const catalog::Effect e = effect(9);
    t.receipts.record(e, a, false);
    for (int i = 1; i < 4096; ++i) orvex::library_test::write_file(files::path(t.receipts.root()) / ("r" + std::to_string(i)), "x");
    try {
        t.receipts.record(effect(10), a, false);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Receipt capacity reached");
    }
    EXPECT_NO_THROW(t.receipts.record(e, a, false));
}

}  // namespace
