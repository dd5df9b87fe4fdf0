/*
 * Follows the catalog from the paged listing on a local server to the snapshot file and back. A
 * refresh collects pages until the announced total is reached, checks them against each other and
 * only then replaces the file; when it fails, the saved catalog is shown in its place. Reading the
 * cache validates the file anew, so several tests write snapshots directly or compare the file's
 * text before and after a failure. The fixture gives each test its own folder and a way to choose
 * the pages served.
 */
#include "app/backend/catalog_store.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "app/backend/files.hpp"
#include "app/backend/settings.hpp"
#include "app/model/tests/support/generate.hpp"
#include "support/cloud_test.hpp"

using namespace orvex::plugin::backend;
namespace catalog = orvex::catalog;
namespace fs = std::filesystem;
using orvex::plugin::backend::testing::CloudTest;

namespace {

// One page of the public listing as the service writes it.
std::string page_json(std::uint64_t total, const std::vector<catalog::Effect>& effects, std::uint64_t withheld = 0) {
    std::string text = catalog::serialize_page(catalog::Page{total, effects});
    // Inserting at size - 1 puts the member just before the closing brace. With nothing withheld
    // the key is left out altogether.
    if (withheld != 0) text.insert(text.size() - 1, ",\"developmentIsolationOmittedEffectCount\":" + std::to_string(withheld));
    return text;
}

std::vector<catalog::Effect> effects(std::uint32_t first, std::uint32_t count) {
    // The generator is seeded with the first id, so effects(101, 3) gives the same records on
    // every call. Tests rely on this to change one record of a page and keep the others equal. The
    // ids run from first to first + count - 1.
    std::mt19937_64 random(first);
    std::vector<catalog::Effect> out;
    for (std::uint32_t id = first; id < first + count; ++id) out.push_back(orvex::model::testing::generate_effect(random, id));
    return out;
}

std::string file_text(const juce::File& file) { return file.loadFileAsString().toStdString(); }

class BackendCatalogStore : public CloudTest {
protected:
    void SetUp() override {
        // The base set-up comes first, since the fixture builds on what it prepares. Only the path
        // of the Catalog folder is formed here; the folder is not created.
        CloudTest::SetUp();
        folder = juce::File(fresh_folder("store").string()).getChildFile("Catalog");
    }

    // Serves the given pages (page number -> JSON) on the catalog path.
    void serve(std::map<int, std::string> pages) {
        server.on("/Effects/v2", [pages = std::move(pages)](const httplib::Request& q, httplib::Response& r) {
            const auto found = pages.find(std::stoi(q.get_param_value("page")));
            if (found == pages.end()) {
                r.status = 404;
                return;
            }
            r.set_content(found->second, "application/json");
        });
    }

    juce::File folder;
};

TEST_F(BackendCatalogStore, refresh_pages_the_catalog_and_writes_one_snapshot_that_cached_reads_back) {
    const auto first = effects(1, 100);
    const auto second = effects(101, 40);
    // 100 + 41 entries on two pages, one of them withheld by the service.
    serve({{1, page_json(141, first)}, {2, page_json(141, second, 1)}});
    const CatalogStore store(folder);
    int early = 0;
    // The callback is there to show a saved catalog while the network is still busy, so it stays
    // silent when none exists.
    const CatalogResult result = store.refresh(https_get, nullptr, [&](const CatalogResult&) { ++early; });
    EXPECT_EQ(early, 0) << "no saved snapshot yet";
    ASSERT_TRUE(result.available);
    EXPECT_TRUE(result.refreshed);
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(result.page.effects.size(), 140u);
    EXPECT_EQ(result.unavailable_entries, 1u);
    EXPECT_EQ(result.message, "Effects updated. 1 catalog entry unavailable.");
    // Two requests, not three: reaching the total ends the paging without asking for an empty
    // page.
    EXPECT_EQ(server.count("/Effects/v2"), 2u);

    const std::string text = file_text(store.snapshot_file());
    EXPECT_NE(text.find(",\"sourceCount\":141,\"unavailableEntries\":1}"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    // The snapshot may be read and written by its owner and by nobody else.
    EXPECT_EQ(fs::status(store.snapshot_file().getFullPathName().toStdString()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const CatalogResult saved = store.cached();
    EXPECT_TRUE(saved.available);
    EXPECT_FALSE(saved.refreshed);
    EXPECT_EQ(saved.page, result.page);
    EXPECT_EQ(saved.message, "Saved effects catalog. 1 catalog entry unavailable.");

    // A second refresh shows the saved catalog first.
    std::vector<std::size_t> shown;
    const CatalogResult again = store.refresh(https_get, nullptr, [&](const CatalogResult& r) { shown.push_back(r.page.effects.size()); });
    // The callback runs once, with the 140 saved effects, before the new pages replace them.
    EXPECT_EQ(shown, std::vector<std::size_t>{140});
    EXPECT_TRUE(again.refreshed);
}

TEST_F(BackendCatalogStore, an_empty_catalog_is_a_valid_snapshot) {
    serve({{1, page_json(0, {})}});
    // Separate store objects on the same folder see the same catalog, because the state lives in
    // the file and not in the object.
    const CatalogResult result = CatalogStore(folder).refresh(https_get, nullptr, nullptr);
    EXPECT_TRUE(result.refreshed);
    EXPECT_EQ(result.message, "Effects updated.");
    EXPECT_EQ(file_text(CatalogStore(folder).snapshot_file()), "{\"count\":0,\"data\":[],\"sourceCount\":0,\"unavailableEntries\":0}");
    EXPECT_EQ(CatalogStore(folder).cached().message, "Saved effects catalog.");
}

TEST_F(BackendCatalogStore, an_inconsistent_listing_keeps_the_saved_snapshot_unchanged) {
    const auto a = effects(1, 100);
    // The starting point is a consistent listing of 100 + 3 = 103 effects, whose file text becomes
    // the reference for the cases below.
    serve({{1, page_json(103, a, 0)}, {2, page_json(103, effects(101, 3), 0)}});
    const CatalogStore store(folder);
    ASSERT_TRUE(store.refresh(https_get, nullptr, nullptr).refreshed);
    const std::string before = file_text(store.snapshot_file());

    auto repeated = effects(101, 3);
    // The effect with id 102 takes over the guid of id 1, and below id 103 is changed to 1. Both
    // duplicates cross a page boundary, so checking each page on its own would not find them.
    repeated[1].guid = a[0].guid;
    auto same_id = effects(101, 3);
    same_id[2].id = 1;
    const struct {
        const char* name;
        std::string second;
    } cases[] = {
        {"other total", page_json(104, effects(101, 3))},
        {"empty page while entries are expected", page_json(103, {})},
        {"past the total", page_json(103, effects(101, 4))},
        {"repeated guid", page_json(103, repeated)},
        {"repeated id", page_json(103, same_id)},
        {"missing page", ""},
    };
    for (const auto& c : cases) {
        std::map<int, std::string> pages{{1, page_json(103, a)}};
        if (!c.second.empty()) pages[2] = c.second;
        serve(pages);
        const CatalogResult result = store.refresh(https_get, nullptr, nullptr);
        EXPECT_TRUE(result.failed) << c.name;
        EXPECT_TRUE(result.available) << c.name;
        EXPECT_FALSE(result.refreshed) << c.name;
        EXPECT_EQ(result.page.effects.size(), 103u) << c.name;
        EXPECT_EQ(result.message, "Couldn't refresh effects. Showing your saved catalog.") << c.name;
        // Comparing the whole text shows that a failed refresh does not touch the file, not even
        // to write the same catalog again.
        EXPECT_EQ(file_text(store.snapshot_file()), before) << c.name;
    }
}

TEST_F(BackendCatalogStore, a_failed_refresh_without_a_snapshot_and_a_cancelled_one_write_nothing) {
    serve({});
    const CatalogStore store(folder);
    const CatalogResult none = store.refresh(https_get, nullptr, nullptr);
    EXPECT_TRUE(none.failed);
    EXPECT_FALSE(none.available);
    EXPECT_EQ(none.message, "Catalog unavailable. Check your connection and refresh. Local effects still work.");
    EXPECT_FALSE(store.snapshot_file().exists());

    serve({{1, page_json(3, effects(1, 3), 0)}});
    ASSERT_TRUE(store.refresh(https_get, nullptr, nullptr).refreshed);
    const std::string before = file_text(store.snapshot_file());
    // Forgets the earlier requests, so the zero expected below concerns the cancelled refresh
    // alone.
    server.clear_received();
    int early = 0;
    const auto flag = std::make_shared<std::atomic<bool>>(true);
    const CatalogResult cancelled = store.refresh(https_get, flag, [&](const CatalogResult&) { ++early; });
    // A cancelled refresh does not report the saved catalog either, although one exists by now.
    EXPECT_EQ(early, 0);
    EXPECT_TRUE(cancelled.failed);
    EXPECT_EQ(server.received().size(), 0u);
    EXPECT_EQ(file_text(store.snapshot_file()), before);
}

TEST_F(BackendCatalogStore, cached_refuses_snapshots_whose_availability_keys_do_not_add_up) {
    const std::string data = catalog::serialize_page(catalog::Page{2, effects(1, 2)});
    const auto with = [&](const std::string& members) {
        std::string text = data;
        text.insert(text.size() - 1, members);
        return text;
    };
    // The two availability keys must appear together or not at all, and as integers. With two
    // effects in the file, sourceCount must equal 2 plus unavailableEntries: 5 and 3 fit, 4 and 3
    // do not. 4099 and 4097 would fit as a sum, so that row is refused for the size of the
    // numbers.
    const struct {
        std::string text;
        bool valid;
        std::uint64_t unavailable;
    } cases[] = {
        {data, true, 0},
        {with(",\"sourceCount\":5,\"unavailableEntries\":3"), true, 3},
        {with(",\"sourceCount\":4,\"unavailableEntries\":3"), false, 0},
        {with(",\"sourceCount\":2"), false, 0},
        {with(",\"unavailableEntries\":0"), false, 0},
        {with(",\"sourceCount\":2.0,\"unavailableEntries\":0"), false, 0},
        {with(",\"sourceCount\":4099,\"unavailableEntries\":4097"), false, 0},
        {"{\"count\":", false, 0},
    };
    const CatalogStore store(folder);
    for (const auto& c : cases) {
        // Writing the file directly bypasses the checks of a refresh and leaves the validation to
        // cached.
        files::publish(store.snapshot_file(), std::vector<std::uint8_t>(c.text.begin(), c.text.end()));
        const CatalogResult result = store.cached();
        EXPECT_EQ(result.available, c.valid) << c.text.substr(c.text.size() - 50);
        if (c.valid) {
            EXPECT_EQ(result.unavailable_entries, c.unavailable);
            EXPECT_EQ(result.message, unavailable_message("Saved effects catalog.", c.unavailable));
        } else {
            EXPECT_TRUE(result.page.effects.empty());
            EXPECT_EQ(result.message, "No valid offline catalog yet. Refresh to contact Orvex Audio.");
        }
    }
    // The plural form; a single entry reads "1 catalog entry", as in the refresh test.
    EXPECT_EQ(unavailable_message("Effects updated.", 3), "Effects updated. 3 catalog entries unavailable.");

    // The folder replaced by a link to a valid one.
    files::publish(store.snapshot_file(), std::vector<std::uint8_t>(data.begin(), data.end()));
    const juce::File link = folder.getSiblingFile("Linked");
    fs::create_symlink(folder.getFullPathName().toStdString(), link.getFullPathName().toStdString());
    // The same valid snapshot is refused through the link and accepted through the real folder, so
    // the link itself is the reason.
    EXPECT_FALSE(CatalogStore(link).cached().available);
    EXPECT_TRUE(CatalogStore(folder).cached().available);
}

}  // namespace
