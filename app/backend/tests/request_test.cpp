/*
 * Checks which Request values validate_request lets through and the exact words it uses to refuse
 * the others. Tests build requests with make, list them as Case rows and hand them to run, which
 * compares the text from outcome with the expected refusal. The rows mostly come in near pairs,
 * one just inside a rule and one just outside, so a moved limit or a loosened pattern shows up as
 * a single named case. The last test works from its own table: it takes an accepted request per
 * kind and then breaks its host and its credentials in turn. No request is sent; the strings only
 * pass through the validator and the identifier helpers.
 */
#include "app/backend/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/backend/errors.hpp"
#include "app/backend/settings.hpp"

using namespace orvex::plugin::backend;

namespace {

// Both bases come from the default settings, so the tests follow a change of host. The joins
// differ: paths added to api begin with a slash, while those added to store do not, so store_base
// has to supply the separator itself.
const std::string api = default_cloud_settings().api_base;
const std::string store = default_cloud_settings().store_base;
// Mixes upper and lower case, digits, a dot, a hyphen and an underscore, so accepted rows also
// show that these characters are allowed in a bearer. The refused counterpart further down is
// "a+b".
const std::string token = "abc.DEF-123_x";
// Lower case matters here: the same identifier in upper case is refused by guid and by the
// endpoints that are tested with it.
const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// One table row: a label for failure output, the request to validate and the complete expected
// message. The message is compared as a whole, so rewording an error in the validator breaks the
// rows that quote it.
struct Case {
    const char* name;
    Request request;
    const char* refusal;  // nullptr: accepted
};

// Builds a request from the parts that nearly every row varies. An empty bearer stands for no
// credentials and an empty body for no body, which is why both default to empty.
Request make(Resource kind, std::string url, std::uint64_t max, std::string bearer = {}, std::string body = {}) {
    // Fields not assigned below keep the defaults of Request. Tests that need a cancel flag, an
    // async preference, a planning target or a chunk callback set them on the returned copy.
    Request r;
    r.resource = kind;
    r.url = std::move(url);
    r.max_bytes = max;
    r.bearer = std::move(bearer);
    r.body = std::move(body);
    return r;
}

// Turns the three possible results into one comparable string: "accepted", the plain message of an
// exception, or a message prefixed with "transfer:". The validator reports refusal by throwing, so
// a normal return is the only sign of acceptance.
std::string outcome(const Request& r) {
    try {
        validate_request(r);
        return "accepted";
    } catch (const TransferError& e) {
        // The prefix makes the exception type part of the comparison. A cancelled request must
        // give "transfer:cancelled"; an ordinary exception that merely says "cancelled" would not
        // match.
        return std::string("transfer:") + e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Runs every row even after a failure, because EXPECT_EQ records the mismatch and carries on.
void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // The trace lasts until the end of this iteration, so a failure is reported with the label
        // of its own row and not that of an earlier one.
        SCOPED_TRACE(c.name);
        // A null refusal must be replaced before the comparison, since comparing a std::string
        // with a null pointer is undefined behaviour. The std::string on the left makes this a
        // comparison of contents, not of addresses.
        EXPECT_EQ(outcome(c.request), c.refusal ? c.refusal : "accepted");
    }
}

// Covers the rules that do not belong to one endpoint: cancellation, size limit, URL length and
// characters, body, planning target, async preference and chunk callback. Apart from the first row
// and the overlong URLs, a refused row starts from an otherwise acceptable shape, so the message
// points at the rule under test.
TEST(BackendRequest, general_rules_run_in_order_with_the_cancel_flag_first) {
    // Carries several faults at once: a zero limit, a malformed URL, and a token and body on a
    // public catalog request. Only a cancel check that runs before all of those can produce the
    // expected text.
    Request cancelled = make(Resource::public_catalog, "bad url\n#", 0, token, "body");
    cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
    Request async_read = make(Resource::preset_builder_read, api + "/api/preset-builder/runtime", 1024, token);
    // The same preference is set on a read and on a write; the read is refused and the write
    // accepted, so the resource kind decides and not the flag alone.
    async_read.prefer_async = true;
    Request async_write = make(Resource::preset_builder_write, api + "/api/preset-builder/conversations", 1024, token, "{}");
    async_write.prefer_async = true;
    async_write.planning_target = std::string(kPlanningTargetProfile);
    Request chunked = make(Resource::fx_draft_list, api + "/effects/drafts", 1024, token);
    // The callback does nothing, because its mere presence on a kind other than generation must
    // cause the refusal.
    chunked.on_chunk = [](std::string_view) {};
    Request planned = make(Resource::customer_inventory, api + "/Purchases/effects", 1024, token);
    // This is the same target value that the async write carries successfully. The refusal here
    // therefore comes from the kind, not from the value.
    planned.planning_target = std::string(kPlanningTargetProfile);
    // A complete, acceptable catalog URL, as the 128 MiB row proves. Appending a fragment, a
    // control byte or DEL to it leaves that character as the reason for the refusal.
    const std::string page = api + "/Effects/v2?withPedals=true&page=1&pageSize=100";
    std::string long_url = page;
    // Padding to exactly 8192 bytes spoils the query but keeps the length legal. The row therefore
    // expects the later endpoint message, which shows that the length rule let it pass; one byte
    // more yields "Invalid download URL" instead.
    long_url.resize(8192, 'x');
    // Boundaries are tested on both sides: 134217728 is 128 * 1024 * 1024 and passes, while
    // 134217729 fails. Body limits depend on the kind: a login body stops at 32768 bytes, yet a
    // preset write of 131072 is accepted. Those bodies are runs of 'x', so acceptance also shows
    // that these kinds are not checked for valid JSON. The last row casts 10 to Resource to reach
    // the branch for unknown kinds; giving that value a meaning in the enum would change what the
    // row tests.
    run({
        {"cancelled beats every other fault", cancelled, "transfer:cancelled"},
        {"limit 0", make(Resource::public_catalog, page, 0), "Invalid download size limit"},
        {"limit 128 MiB", make(Resource::public_catalog, page, 134217728), nullptr},
        {"limit above 128 MiB", make(Resource::public_catalog, page, 134217729), "Invalid download size limit"},
        {"URL of 8192 bytes passes the length rule", make(Resource::public_catalog, long_url, 1), "Unsupported catalog endpoint"},
        {"URL of 8193 bytes", make(Resource::public_catalog, long_url + "x", 1), "Invalid download URL"},
        {"fragment", make(Resource::public_catalog, page + "#x", 1), "Invalid download URL"},
        {"control byte", make(Resource::public_catalog, page + "\x01", 1), "Invalid download URL"},
        {"DEL byte", make(Resource::public_catalog, page + "\x7f", 1), "Invalid download URL"},
        {"login body of 32768", make(Resource::customer_login, api + "/Users/auth/email", 65536, {}, std::string(32768, 'x')), nullptr},
        {"login body of 32769", make(Resource::customer_login, api + "/Users/auth/email", 65536, {}, std::string(32769, 'x')), "Unsupported request body"},
        {"login without body", make(Resource::customer_login, api + "/Users/auth/email", 65536), "Unsupported request body"},
        {"body on a GET kind", make(Resource::customer_inventory, api + "/Purchases/effects", 1024, token, "{}"), "Unsupported request body"},
        {"preset body of 131072", make(Resource::preset_builder_write, api + "/api/preset-builder/conversations", 1024, token, std::string(131072, 'x')), nullptr},
        {"planning target off the preset builder", planned, "Unsupported preset planning envelope"},
        {"async preference on a read", async_read, "Unsupported async preference"},
        {"async write with planning target", async_write, nullptr},
        {"chunk callback off generation", chunked, "Streaming callbacks are restricted to generation"},
        {"unknown kind", make(static_cast<Resource>(10), page, 1), "Unsupported resource type"},
    });
}

// Pairs accepted shapes with close variants for the individual endpoints. The message matters as
// much as the refusal, because it shows which check stopped the request, for instance a missing
// session as opposed to a wrong path.
TEST(BackendRequest, every_kind_accepts_its_shape_and_refuses_neighbours) {
    const std::string b = api + "/api/preset-builder";
    // Taken from the settings because the redirect address inside the query and the exchange body
    // is accepted with this value.
    const std::string select = default_cloud_settings().tone3000_select_callback;
    const std::string challenge(43, 'a');
    // Five parameters in a fixed text, ending in "platform=nam". Two rows rely on that layout: one
    // appends a sixth parameter, the other cuts the last three characters and adds "vst", giving
    // "platform=vst". Moving platform away from the end would make the second row corrupt some
    // other parameter.
    const std::string query = "redirectUri=" + select + "&codeChallenge=" + challenge + "&state=oad1_" +
                              std::string(43, 'Z') + "&authOnly=false&platform=nam";
    // The raw string pieces join into one JSON object with code, codeVerifier and redirectUri. The
    // verifier has 43 characters; the row with a verifier of one character keeps the same
    // structure and is refused.
    const std::string exchange = R"({"code":"c0de","codeVerifier":")" + std::string(43, 'v') +
                                 R"(","redirectUri":")" + select + "\"}";
    const std::string v = "/versions/";
    // Ends in a slash, so an id can follow directly: owned + "7" + v + "1.0.0?guid=" + id forms a
    // complete versioned address. The inventory row spells out its path because it has no trailing
    // slash.
    const std::string owned = api + "/Purchases/desktop/effects/";
    // Number rules differ between endpoints, so they should not be merged. Catalog page "00" and
    // draft id "05" pass, but exact owned id "0123" fails on its leading zero and 2147483648 fails
    // as one more than the largest signed 32-bit value. Limits differ too: inventory takes
    // 16777216 bytes and effect metadata 524288, each refused one byte higher. Climbing paths are
    // tried as ".." and as "%2E%2e", so mixed-case percent escapes must be recognised as dots. In
    // the skip row with limit 1025, the body "{}" is no valid decision either, yet the limit
    // message is expected, so that check comes first.
    run({
        {"catalog page 0", make(Resource::public_catalog, api + "/Effects/v2?withPedals=true&page=0&pageSize=100", 1), nullptr},
        {"catalog page 00", make(Resource::public_catalog, api + "/Effects/v2?withPedals=true&page=00&pageSize=100", 1), nullptr},
        {"catalog page of 11 digits", make(Resource::public_catalog, api + "/Effects/v2?withPedals=true&page=12345678901&pageSize=100", 1), "Unsupported catalog endpoint"},
        {"catalog components", make(Resource::public_catalog, api + "/Effects/v2/17/components", 1), nullptr},
        {"catalog single", make(Resource::public_catalog, api + "/Effects/v2/17?withPedals=true", 1), nullptr},
        {"catalog with a token", make(Resource::public_catalog, api + "/Effects/v2/17/components", 1, token), "Public catalog must not send credentials"},
        {"catalog on another host", make(Resource::public_catalog, "https://evil.example/Effects/v2/17/components", 1), "Unsupported catalog endpoint"},
        {"artwork with a token", make(Resource::public_artwork, "https://" + std::string("orvexaudiopublic.blob.core.windows.net") + "/orvex-audio-effect-images/abc.png", 1, token), "Unsupported public artwork request"},
        {"ownership download", make(Resource::ownership_download, api + "/Purchases/effects/42/download", 1, token), nullptr},
        {"ownership download, letters", make(Resource::ownership_download, api + "/Purchases/effects/4x/download", 1, token), "Invalid owned effect identity"},
        {"ownership download, no token", make(Resource::desktop_ownership_download, owned + "42/download", 1), "A valid customer session is required"},
        {"ownership download, bad token", make(Resource::desktop_ownership_download, owned + "42/download", 1, "a+b"), "A valid customer session is required"},
        {"ownership, wrong ending", make(Resource::ownership_download, api + "/Purchases/effects/42", 1, token), "Unsupported ownership endpoint"},
        {"owned binary", make(Resource::owned_binary, store + "orvex-audio-effect-files-v2/a/b.so?sig=1", 1), nullptr},
        {"owned binary climbing", make(Resource::owned_binary, store + "orvex-audio-effect-files/a/../b.so", 1), "Unsupported owned binary origin"},
        {"owned binary climbing, encoded", make(Resource::owned_binary, store + "orvex-audio-effect-files/a/%2E%2e/b.so", 1), "Unsupported owned binary origin"},
        {"owned binary elsewhere", make(Resource::owned_binary, store + "other/b.so", 1), "Unsupported owned binary origin"},
        {"login with a token", make(Resource::customer_login, api + "/Users/auth/email", 65536, token, "{}"), "Unsupported customer login"},
        {"login limit", make(Resource::customer_login, api + "/Users/auth/email", 65537, {}, "{}"), "Unsupported customer login"},
        {"refresh", make(Resource::customer_refresh, api + "/Users/refresh", 65536, token, "{}"), nullptr},
        {"refresh without token", make(Resource::customer_refresh, api + "/Users/refresh", 65536, {}, "{}"), "Unsupported customer refresh"},
        {"register", make(Resource::customer_register, api + "/Users/register/email", 1, {}, "{}"), nullptr},
        {"inventory limit 16 MiB", make(Resource::customer_inventory, api + "/Purchases/effects", 16777216, token), nullptr},
        {"inventory above", make(Resource::desktop_customer_inventory, api + "/Purchases/desktop/effects", 16777217, token), "Unsupported customer inventory"},
        {"effect metadata", make(Resource::desktop_customer_effect, owned + "9", 524288, token), nullptr},
        {"effect metadata, large", make(Resource::customer_effect, api + "/Purchases/effects/9", 524289, token), "Unsupported customer effect metadata"},
        {"draft, no token", make(Resource::fx_draft, api + "/effects/drafts/5", 1), "A valid customer session is required"},
        {"draft publish", make(Resource::fx_quick_publish, api + "/effects/drafts/5/quick-publish", 1, token, "{}"), nullptr},
        // A draft id in the path is 1 to 10 digits, leading zeros included.
        {"draft id with a leading zero", make(Resource::fx_draft, api + "/effects/drafts/05", 1, token), nullptr},
        {"draft id 0", make(Resource::fx_quick_publish, api + "/effects/drafts/0/quick-publish", 1, token, "{}"), nullptr},
        {"draft id of ten digits", make(Resource::fx_draft, api + "/effects/drafts/9999999999", 1, token), nullptr},
        {"draft id of eleven digits", make(Resource::fx_draft, api + "/effects/drafts/00000000005", 1, token), "Unsupported Builder draft endpoint"},
        {"draft id empty", make(Resource::fx_quick_publish, api + "/effects/drafts//quick-publish", 1, token, "{}"), "Unsupported Builder draft endpoint"},
        {"draft id signed", make(Resource::fx_draft, api + "/effects/drafts/+5", 1, token), "Unsupported Builder draft endpoint"},
        {"published effect nil guid", make(Resource::fx_published_effect, api + "/effects/v2/by-guid/00000000-0000-0000-0000-000000000000?withPedals=true", 1, token), nullptr},
        {"published effect upper-case guid", make(Resource::fx_published_effect, api + "/effects/v2/by-guid/0F8FAD5B-D9CB-469F-A165-70867728950E?withPedals=true", 1, token), "Unsupported Builder draft endpoint"},
        {"cloud list, no token", make(Resource::cloud_preset_list, api + "/api/presets/cloud?sort=recent&page=1&pageSize=20", 1), "Cloud browsing requires a customer session"},
        {"cloud detail", make(Resource::cloud_preset, api + "/api/presets/cloud/" + id, 1, token), nullptr},
        {"model download", make(Resource::model_download, api + "/nam/models/" + id + "/download?format=namb", 1, token), nullptr},
        {"model download NAM", make(Resource::model_download, api + "/nam/models/" + id + "/download?format=NAM", 1, token), "Unsupported model download endpoint"},
        {"model download upper-case guid", make(Resource::model_download, api + "/nam/models/0F8FAD5B-D9CB-469F-A165-70867728950E/download?format=nam", 1, token), "Unsupported model download endpoint"},
        {"preset cursor", make(Resource::preset_builder_read, b + "/conversations?pageSize=20&cursor=12345678", 1, token), nullptr},
        {"preset cursor of 9", make(Resource::preset_builder_read, b + "/conversations?pageSize=20&cursor=123456789", 1, token), "Unsupported Preset Builder endpoint"},
        {"preset read unbounded", make(Resource::preset_builder_read, b + "/runtime", 4194305, token), "Preset Builder requires a bounded authenticated request"},
        {"preset turn", make(Resource::preset_builder_write, b + "/conversations/" + id + "/turns", 1, token, "{}"), nullptr},
        {"preset stop", make(Resource::preset_builder_write, b + "/requests/" + id + "/stop", 1, token, "{}"), nullptr},
        {"preset discovery", make(Resource::preset_builder_discovery, b + "/conversations/" + id + "/tone3000-discovery", 1, token, "{}"), nullptr},
        {"tone3000 status limit", make(Resource::tone3000_status, api + "/tone3000/status", 16385, token), "TONE3000 requires a bounded authenticated request"},
        {"tone3000 select", make(Resource::tone3000_select_url, api + "/tone3000/select-url?" + query, 1, token), nullptr},
        {"tone3000 select, sixth parameter", make(Resource::tone3000_select_url, api + "/tone3000/select-url?" + query + "&x=1", 1, token), "Unsupported TONE3000 endpoint"},
        {"tone3000 select, other platform", make(Resource::tone3000_select_url, api + "/tone3000/select-url?" + query.substr(0, query.size() - 3) + "vst", 1, token), "Unsupported TONE3000 endpoint"},
        {"tone3000 exchange", make(Resource::tone3000_exchange, api + "/tone3000/oauth/exchange", 1, token, exchange), nullptr},
        {"tone3000 exchange, short verifier", make(Resource::tone3000_exchange, api + "/tone3000/oauth/exchange", 1, token, R"({"code":"c","codeVerifier":"v","redirectUri":")" + select + "\"}"), "Unsupported TONE3000 endpoint"},
        {"skip decision", make(Resource::fx_tone3000_skip, api + "/ai/desktop/tone3000/skip", 1024, token, R"({"draftId":7,"waitId":")" + id + "\"}"), nullptr},
        {"skip decision, nil wait", make(Resource::fx_tone3000_skip, api + "/ai/desktop/tone3000/skip", 1024, token, R"({"draftId":7,"waitId":"00000000-0000-0000-0000-000000000000"})"), "Invalid FX Builder TONE3000 decision"},
        {"skip decision, fraction", make(Resource::fx_tone3000_skip, api + "/ai/desktop/tone3000/skip", 1024, token, R"({"draftId":7.0,"waitId":")" + id + "\"}"), "Invalid FX Builder TONE3000 decision"},
        {"skip decision, large limit", make(Resource::fx_tone3000_skip, api + "/ai/desktop/tone3000/skip", 1025, token, "{}"), "Unsupported FX Builder TONE3000 decision"},
        {"code request", make(Resource::customer_verify_code, api + "/Users/verify/code", 65536, {}, "{}"), nullptr},
        {"code request with token", make(Resource::customer_set_password, api + "/Users/set/password", 65536, token, "{}"), "Unsupported customer code setup"},
        {"announcement", make(Resource::announcement_latest, api + "/api/whats-new/latest", 65536), nullptr},
        {"exact owned 1.0.0 of 7", make(Resource::exact_owned_effect, owned + "7" + v + "1.0.0?guid=" + id, 1, token), nullptr},
        {"exact owned download", make(Resource::exact_owned_download, owned + "7" + v + "1.0.0/download?guid=" + id, 16384, token), nullptr},
        {"exact owned 1.02.3", make(Resource::exact_owned_effect, owned + "7" + v + "1.02.3?guid=" + id, 1, token), "Unsupported exact owned effect request"},
        {"exact owned 1.2", make(Resource::exact_owned_effect, owned + "7" + v + "1.2?guid=" + id, 1, token), "Unsupported exact owned effect request"},
        {"exact owned 1.2.3.4", make(Resource::exact_owned_effect, owned + "7" + v + "1.2.3.4?guid=" + id, 1, token), "Unsupported exact owned effect request"},
        {"exact owned id 0123", make(Resource::exact_owned_effect, owned + "0123" + v + "1.0.0?guid=" + id, 1, token), "Unsupported exact owned effect request"},
        {"exact owned nil guid", make(Resource::exact_owned_effect, owned + "7" + v + "1.0.0?guid=00000000-0000-0000-0000-000000000000", 1, token), "Unsupported exact owned effect request"},
        {"exact owned id 2147483648", make(Resource::exact_owned_effect, owned + "2147483648" + v + "1.0.0?guid=" + id, 1, token), "Unsupported exact owned effect request"},
    });
}

// Well-formed JSON with unacceptable values ends in the decision message; text that is not JSON
// must surface as an exception from reading it.
TEST(BackendRequest, unreadable_decision_bodies_fail_with_the_reader_error) {
    // Kind, address, limit and token match the accepted skip row, so validation gets as far as the
    // body.
    const Request r = make(Resource::fx_tone3000_skip, api + "/ai/desktop/tone3000/skip", 1024, token, "not json");
    // Only the type is checked, and EXPECT_THROW also accepts classes derived from
    // std::runtime_error. The wording of the reader's message can change without breaking this
    // test.
    EXPECT_THROW(validate_request(r), std::runtime_error);
}

// Calls the two helpers directly, without a request around them, so a failure here separates a
// syntax fault from a fault in endpoint matching.
TEST(BackendRequest, identifier_syntax) {
    EXPECT_TRUE(guid(id));
    EXPECT_FALSE(guid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    // Dropping the first character leaves 35 instead of 36, with each hyphen one place too early.
    EXPECT_FALSE(guid(id.substr(1)));
    // A part may be a lone zero or contain zeros after its first digit, as in "10", and may reach
    // 2147483647. The streamed string names the failing value, which the loop would otherwise
    // hide.
    for (const char* good : {"0.0.0", "1.2.3", "2147483647.0.10"}) EXPECT_TRUE(canonical_version(good)) << good;
    // Each entry breaks the form in its own way: a leading zero, too few or too many parts, a part
    // of 2147483648, an empty part, no text at all, letters, and a trailing dot.
    for (const char* bad : {"1.02.3", "1.2", "1.2.3.4", "2147483648.0.0", "1..2", "", "a.b.c", "1.2.3."}) {
        EXPECT_FALSE(canonical_version(bad)) << bad;
    }
}

}  // namespace

namespace {

// One accepted request of every kind; each is refused once its host, or its credential
// rule, is turned around.
TEST(BackendRequest, every_kind_accepts_one_shape_and_refuses_it_elsewhere_or_with_the_wrong_credentials) {
    // The unnamed namespace was reopened, but within one source file it is the same namespace, so
    // make, outcome, token and the base addresses are available here.
    const std::string b = api + "/api/preset-builder";
    const std::string host = "orvexaudiopublic.blob.core.windows.net";
    const std::string select = default_cloud_settings().tone3000_select_callback;
    // Differs from the earlier select query in authOnly=true and platform=ir, so between them the
    // two tests cover both flag values and two accepted platforms.
    const std::string query = "redirectUri=" + select + "&codeChallenge=" + std::string(43, 'a') + "&state=oad1_" +
                              std::string(43, 'Z') + "&authOnly=true&platform=ir";
    const std::string exchange = R"({"code":"c","codeVerifier":")" + std::string(43, 'v') + R"(","redirectUri":")" +
                                 select + "\"}";
    const std::string owned = api + "/Purchases/desktop/effects/7/versions/1.0.0";
    // The bearer column says whether the kind needs a token, and the loop uses it twice: to build
    // the accepted request and to decide how to break it. A new row needs a URL and body that pass
    // with a limit of 1024 bytes.
    const struct {
        Resource kind;
        std::string url;
        bool bearer;
        std::string body;
    } valid[] = {
        {Resource::public_catalog, api + "/Effects/v2/1/components", false, ""},
        {Resource::public_artwork, "https://" + host + "/orvex-audio-effect-images/x.png", false, ""},
        {Resource::ownership_download, api + "/Purchases/effects/1/download", true, ""},
        {Resource::owned_binary, store + "effect-draft-binaries/x.so", false, ""},
        {Resource::customer_login, api + "/Users/auth/email", false, "{}"},
        {Resource::customer_register, api + "/Users/register/email", false, "{}"},
        {Resource::customer_password_reset, api + "/Users/reset/password/request", false, "{}"},
        {Resource::customer_refresh, api + "/Users/refresh", true, "{}"},
        {Resource::customer_inventory, api + "/Purchases/effects", true, ""},
        {Resource::customer_effect, api + "/Purchases/effects/3", true, ""},
        {Resource::fx_analyze_prompt, api + "/ai/analyze-prompt", true, "{}"},
        {Resource::fx_draft_list, api + "/effects/drafts", true, ""},
        {Resource::fx_draft_create, api + "/effects/drafts", true, "{}"},
        {Resource::fx_draft, api + "/effects/drafts/3", true, ""},
        {Resource::fx_generate, api + "/ai/desktop/generate", true, "{}"},
        {Resource::fx_quick_publish, api + "/effects/drafts/3/quick-publish", true, "{}"},
        {Resource::fx_published_effect, api + "/effects/v2/by-guid/" + id + "?withPedals=true", true, ""},
        {Resource::cloud_preset_list, api + "/api/presets/cloud?sort=recent&page=2&pageSize=20", true, ""},
        {Resource::cloud_preset, api + "/api/presets/cloud/" + id, true, ""},
        {Resource::model_packs, api + "/nam/tone-packs", true, ""},
        {Resource::model_metadata, api + "/nam/models/" + id, true, ""},
        {Resource::model_download, api + "/nam/models/" + id + "/download?format=nam", true, ""},
        {Resource::model_image, store + "orvex-audio-pedal-images/amp_1.png", false, ""},
        {Resource::preset_builder_read, b + "/requests/" + id, true, ""},
        {Resource::preset_builder_write, b + "/conversations/" + id + "/feedback", true, "{}"},
        {Resource::preset_builder_discovery, b + "/conversations/" + id + "/tone3000-discovery", true, "{}"},
        {Resource::tone3000_status, api + "/tone3000/status", true, ""},
        {Resource::tone3000_select_url, api + "/tone3000/select-url?" + query, true, ""},
        {Resource::tone3000_exchange, api + "/tone3000/oauth/exchange", true, exchange},
        {Resource::tone3000_import_pack, api + "/nam/tone-packs", true, "{}"},
        {Resource::fx_tone3000_skip, api + "/ai/desktop/tone3000/skip", true, R"({"draftId":1,"waitId":")" + id + "\"}"},
        {Resource::desktop_customer_inventory, api + "/Purchases/desktop/effects", true, ""},
        {Resource::desktop_customer_effect, api + "/Purchases/desktop/effects/3", true, ""},
        {Resource::desktop_ownership_download, api + "/Purchases/desktop/effects/3/download", true, ""},
        {Resource::customer_register_code, api + "/Users/register/email/code", false, "{}"},
        {Resource::customer_reset_code, api + "/Users/reset/verification/request/code", false, "{}"},
        {Resource::customer_verify_code, api + "/Users/verify/code", false, "{}"},
        {Resource::customer_set_password, api + "/Users/set/password", false, "{}"},
        {Resource::announcement_latest, api + "/api/whats-new/latest", false, ""},
        {Resource::announcement_image, "https://" + host + "/news/a.png", false, ""},
        {Resource::exact_owned_effect, owned + "?guid=" + id, true, ""},
        {Resource::exact_owned_download, owned + "/download?guid=" + id, true, ""},
    };
    for (const auto& c : valid) {
        // These rows have no label, so the numeric value of the kind identifies the failing one.
        SCOPED_TRACE(static_cast<int>(c.kind));
        Request r = make(c.kind, c.url, 1024, c.bearer ? token : std::string(), c.body);
        // This baseline gives the two checks below their meaning. They only ask for some refusal,
        // so a request that was already refused would satisfy them without testing host or
        // credentials.
        EXPECT_EQ(outcome(r), "accepted");

        Request elsewhere = r;
        const std::size_t path = elsewhere.url.find('/', 8);
        elsewhere.url = "https://evil.example" + elsewhere.url.substr(path);
        // Tests for any refusal and not for a fixed message, because the wording differs from kind
        // to kind. Path and query are unchanged, so the host is the only difference from the
        // accepted request.
        EXPECT_NE(outcome(elsewhere), "accepted") << elsewhere.url;

        // Copied from r and not from the request with the changed host, so that only the
        // credentials differ from the baseline.
        Request credentials = r;
        // Flips the rule: a kind that needs a token loses it, and a kind that must go without one
        // receives a well-formed token. The second half checks that credentials are not let
        // through to public or login endpoints.
        credentials.bearer = c.bearer ? std::string() : token;
        EXPECT_NE(outcome(credentials), "accepted");
    }
}

}  // namespace
