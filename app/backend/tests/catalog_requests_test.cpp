/*
 * Sends the catalog requests through the real transport to a local test server and checks both
 * sides: what the server received and what the caller got back. The handlers serve generated
 * pages, so results can be compared with a direct parse of the same text. Requests that are out of
 * range or already cancelled must fail with an exception.
 */
#include "app/backend/catalog_requests.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <random>

#include "app/backend/settings.hpp"
#include "app/model/tests/support/generate.hpp"
#include "support/cloud_test.hpp"

using namespace orvex::plugin::backend;
namespace catalog = orvex::catalog;
using orvex::plugin::backend::testing::CloudTest;

namespace {

std::string page_text(std::size_t records) {
    return catalog::serialize_page(orvex::model::testing::generate_snapshot(7, records, 600));
}

using BackendCatalogRequests = CloudTest;

TEST_F(BackendCatalogRequests, pages_one_to_forty_one_are_fetched_and_parsed) {
    const std::string text = page_text(20);
    // The handler refers to the local text without copying it, so the text has to outlive the
    // requests made in this test.
    server.on("/Effects/v2", [&](const httplib::Request&, httplib::Response& r) { r.set_content(text, "application/json"); });
    const catalog::PublicPage page = catalog_page(41, https_get, nullptr);
    EXPECT_EQ(page.effects.size(), 20u);
    EXPECT_EQ(page, catalog::parse_public_page(text));
    const auto seen = server.received();
    ASSERT_EQ(seen.size(), 1u);
    // Page 41 is the last one allowed. The listing is public, so no Authorization header may go
    // along with it.
    EXPECT_EQ(seen[0].path, "/Effects/v2?page=41&pageSize=100&withPedals=true");
    EXPECT_FALSE(seen[0].has_header("Authorization"));

    for (const std::uint32_t outside : {0u, 42u}) {
        try {
            catalog_page(outside, https_get, nullptr);
            ADD_FAILURE() << outside;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Catalog pagination limit reached");
        }
    }
    // Still one request: pages 0 and 42 are refused before anything is sent.
    EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(BackendCatalogRequests, an_answer_of_exactly_four_mebibytes_is_accepted_and_one_more_byte_refused) {
    std::string text = page_text(5);
    text.resize(4194304, ' ');  // trailing white space keeps the JSON valid
    std::string longer = text + " ";
    server.on("/Effects/v2", [&](const httplib::Request& q, httplib::Response& r) {
        // Page 1 answers with exactly 4,194,304 bytes (4 x 1024 x 1024) and any other page with
        // one byte more. Both texts are valid JSON, so only the size can separate them.
        r.set_content(q.get_param_value("page") == "1" ? text : longer, "application/json");
    });
    EXPECT_EQ(catalog_page(1, https_get, nullptr).effects.size(), 5u);
    try {
        catalog_page(2, https_get, nullptr);
        ADD_FAILURE() << "accepted";
    } catch (const TransferError& e) {
        // The failure kind shows that the transport stopped the answer, not the JSON parser.
        EXPECT_EQ(e.failure(), TransferFailure::size_limit);
    }
}

TEST_F(BackendCatalogRequests, component_labels_ask_for_the_effects_components_and_cancel) {
    std::mt19937_64 random(3);
    const catalog::Effect effect = orvex::model::testing::generate_effect(random, 77);
    server.on("/Effects/v2/77/components", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("[]", "application/json");
    });
    // Whatever the parser says of the answer, it reached it through the transport.
    try {
        component_labels(effect, https_get, nullptr);
    } catch (const TransferError&) {
        ADD_FAILURE() << "transport failed";
    } catch (const std::exception&) {
    }
    EXPECT_EQ(server.count("/Effects/v2/77/components"), 1u);

    // The flag is already set when the calls begin, and both must then end in a TransferError
    // instead of returning a result.
    const auto flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_THROW(component_labels(effect, https_get, flag), TransferError);
    EXPECT_THROW(catalog_page(1, https_get, flag), TransferError);
    EXPECT_EQ(server.count("/Effects/v2"), 1u);
}

}  // namespace
