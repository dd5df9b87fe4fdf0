/*
 * Checks how sign-in data is parsed, stored, sent and wiped. A template reply supplies valid JSON
 * whose pieces a test can replace one at a time, and the parsed result then feeds the tests of the
 * saved record and of wiping. The parsers and body builders report bad input with one fixed
 * message per kind of operation, so the tests compare that text, with "accepted" standing for no
 * failure.
 */
#include "app/backend/auth.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/backend/tests/support/failure.hpp"

using namespace orvex::plugin::backend;
using orvex::plugin::backend::testing::failure;

namespace {

// The members hold raw JSON fragments, not plain values: text carries its own quotes and numbers
// do not. A case can therefore change the type or spelling of a value, or even the structure
// around it. The defaults form a valid reply in which both ids name the same user, one as a string
// and one as a number.
struct Reply {
    std::string auth_id = "\"123\"";
    std::string user_id = "123";
    std::string email = "\"a@b\"";
    std::string access = "\"acc.ess-TOKEN_1\"";
    std::string access_expiry = "4102444800";
    std::string refresh = "\"refresh\"";
    std::string refresh_expiry = "2000000000";
    // A non-empty fragment must end with a comma, because "data" follows it directly.
    std::string extra;  // members of the root object before "data"

    std::string text() const {
        return "{" + extra + R"("data":{"authenticationData":{"id":)" + auth_id + R"(,"accessToken":{"value":)" +
               access + R"(,"expirationTime":)" + access_expiry + R"(},"refreshToken":{"value":)" + refresh +
               R"(,"expirationTime":)" + refresh_expiry + R"(},"other":[1]},"authenticatedUser":{"id":)" + user_id +
               R"(,"email":)" + email + "}}}";
    }
};

TEST(BackendAuth, reads_a_sign_in_reply_and_refuses_every_malformed_field) {
    const AuthData auth = parse_auth_response(Reply{}.text());
    EXPECT_EQ(auth.user_id, "123");
    EXPECT_EQ(auth.email, "a@b");
    EXPECT_EQ(auth.access_token, "acc.ess-TOKEN_1");
    EXPECT_EQ(auth.refresh_token, "refresh");
    // The default already sits on the upper limit for an expiry; the table below shows that a
    // value one higher is refused.
    EXPECT_EQ(auth.access_expiry, 4102444800);
    EXPECT_EQ(auth.refresh_expiry, 2000000000);

    // Each change starts from a valid reply. Where an id is tested for its spelling or range, both
    // ids are set to the same value, so that a mismatch between them cannot be the cause: "100"
    // and 1e2 are equal as numbers, and 1e2 is still refused. The largest accepted id is
    // 2,147,483,647, the top of a signed 32-bit integer. Tokens may hold letters, digits, dots,
    // hyphens and underscores, as the default access token shows, up to 16,384 characters.
    const struct {
        const char* name;
        std::function<void(Reply&)> change;
        bool accepted;
    } cases[] = {
        {"leading zero in the id", [](Reply& r) { r.auth_id = "\"0123\""; }, false},
        {"ids differ", [](Reply& r) { r.user_id = "124"; }, false},
        {"numeric id with a fraction", [](Reply& r) { r.user_id = "123.0"; }, false},
        {"numeric id with an exponent", [](Reply& r) { r.auth_id = "\"100\""; r.user_id = "1e2"; }, false},
        {"id 2147483648", [](Reply& r) { r.auth_id = "\"2147483648\""; r.user_id = "2147483648"; }, false},
        {"id 2147483647", [](Reply& r) { r.auth_id = "\"2147483647\""; r.user_id = "2147483647"; }, true},
        {"id given as a number", [](Reply& r) { r.auth_id = "123"; }, false},
        {"expiry 4102444801", [](Reply& r) { r.access_expiry = "4102444801"; }, false},
        {"expiry 0", [](Reply& r) { r.refresh_expiry = "0"; }, false},
        {"expiry negative", [](Reply& r) { r.refresh_expiry = "-5"; }, false},
        {"token with a plus", [](Reply& r) { r.access = "\"a+b\""; }, false},
        {"token with a slash", [](Reply& r) { r.refresh = "\"a/b\""; }, false},
        {"token with an equals sign", [](Reply& r) { r.access = "\"ab==\""; }, false},
        {"token of 16384", [](Reply& r) { r.access = "\"" + std::string(16384, 't') + "\""; }, true},
        {"token of 16385", [](Reply& r) { r.access = "\"" + std::string(16385, 't') + "\""; }, false},
        {"e-mail without an at sign", [](Reply& r) { r.email = "\"ab\""; }, false},
        {"e-mail with a control byte", [](Reply& r) { r.email = "\"a@b\\u0001\""; }, false},
        {"missing member", [](Reply& r) { r.access = "\"x\"},\"x\":{\"y\":1"; }, false},
        {"reply of 65537 bytes", [](Reply& r) { r.extra = "\"pad\":\"" + std::string(65537, ' ') + "\","; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh reply for each case keeps one change from leaking into the next.
        Reply reply;
        c.change(reply);
        EXPECT_EQ(failure([&] { parse_auth_response(reply.text()); }),
                  c.accepted ? "accepted" : "Invalid customer authentication response");
    }
    // Valid JSON whose root is not an object gets the same message as a bad field.
    EXPECT_EQ(failure([] { parse_auth_response("[]"); }), "Invalid customer authentication response");
}

TEST(BackendAuth, the_saved_record_round_trips_and_refuses_other_versions) {
    const AuthData auth = parse_auth_response(Reply{}.text());
    const std::string record = serialize_stored_auth(auth);
    EXPECT_EQ(parse_stored_auth(record), auth);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The saved form has its keys in alphabetical order and writes the id as a number.
    EXPECT_EQ(record.rfind("{\"data\":{\"authenticatedUser\":{\"email\":\"a@b\",\"id\":123}", 0), 0u) << record;

    // A fresh sign-in reply carries no schemaVersion, so it is not accepted as a saved record;
    // neither is version 2. The same reply with version 1 in front is read back to the same data.
    for (const std::string& version : {std::string("\"schemaVersion\":2,"), std::string()}) {
        Reply reply;
        reply.extra = version;
        EXPECT_EQ(failure([&] { parse_stored_auth(reply.text()); }), "Saved customer session is invalid");
    }
    Reply one;
    one.extra = "\"schemaVersion\":1,";
    EXPECT_EQ(parse_stored_auth(one.text()), auth);

    AuthData broken = auth;
    // Writing validates as well as reading, so a token with spaces is stopped before it becomes a
    // record that could not be loaded again.
    broken.access_token = "not a token";
    EXPECT_EQ(failure([&] { serialize_stored_auth(broken); }), "Saved customer session is invalid");
}

TEST(BackendAuth, bodies_validate_their_fields) {
    EXPECT_EQ(login_body("a@b", "p"), R"({"email":"a@b","password":"p"})");
    // Bytes beyond ASCII are allowed on both sides of the at sign; here they are UTF-8 letters.
    EXPECT_EQ(failure([] { login_body("J\xc3\xb6rg@b\xc3\xa4r.de", "pw"); }), "accepted");
    // An address needs exactly one at sign with text on both sides, and no spaces or control
    // bytes, DEL included. The long one is 318 + 3 = 321 bytes.
    for (const std::string& email : {std::string("a@@b"), std::string("a@b@c"), std::string("@ab"), std::string("ab@"),
                                     std::string("a b@c"), std::string(318, 'a') + "@bc", std::string("a@b\x7f")}) {
        SCOPED_TRACE(email);
        EXPECT_EQ(failure([&] { login_body(email, "pw"); }), "Invalid customer authentication data");
    }
    EXPECT_EQ(failure([] { login_body("a@b", ""); }), "Invalid customer authentication data");
    // The explicit length keeps the zero byte in the password; without it the string would end
    // after the first letter and be valid.
    EXPECT_EQ(failure([] { login_body("a@b", std::string("a\0b", 3)); }), "Invalid customer authentication data");
    EXPECT_EQ(failure([] { login_body("a@b", std::string(1025, 'p')); }), "Invalid customer authentication data");

    EXPECT_EQ(password_reset_body("a@b"), R"({"email":"a@b"})");
    // The caller has no parameter for "subscribed", which is written as false. Without the
    // agreement flag no body is built at all.
    EXPECT_EQ(registration_body("a@b", "Ann", "Lee", true),
              R"({"confirmedAgreement":true,"email":"a@b","firstName":"Ann","lastName":"Lee","subscribed":false})");
    EXPECT_EQ(failure([] { registration_body("a@b", "Ann", "Lee", false); }), "Invalid customer authentication data");
    EXPECT_EQ(failure([] { registration_body("a@b", "   ", "Lee", true); }), "Invalid customer authentication data");
    // 127 letters plus "@b" make 129 characters, and the other fields are valid, so the length is
    // what gets refused.
    EXPECT_EQ(failure([] { registration_body(std::string(127, 'a') + "@b", "A", "L", true); }),
              "Invalid customer authentication data");
    EXPECT_EQ(refresh_body("r.t"), R"({"refreshToken":"r.t"})");
    EXPECT_EQ(failure([] { refresh_body("r t"); }), "Invalid customer authentication data");
}

TEST(BackendAuth, acknowledgements_need_count_one_and_a_data_object) {
    const char* unconfirmed = "Account request could not be confirmed; check your email before retrying";
    EXPECT_EQ(failure([] { validate_account_acknowledgement(R"({"count":1,"data":{}})"); }), "accepted");
    // "status" may be absent, but when present it must be the number 0. The list below shows that
    // "0" as text does not count, nor does 1.0 as a count.
    EXPECT_EQ(failure([] { validate_account_acknowledgement(R"({"status":0,"count":1,"data":{"x":1}})"); }), "accepted");
    for (const char* reply : {R"({"count":2,"data":{}})", R"({"status":1,"count":1,"data":{}})",
                              R"({"status":"0","count":1,"data":{}})", R"({"count":1,"data":[]})",
                              R"({"count":1.0,"data":{}})", "[]", "nonsense"}) {
        SCOPED_TRACE(reply);
        // Text that is not JSON at all ends in the same message, so a caller has a single failure
        // to handle.
        EXPECT_EQ(failure([&] { validate_account_acknowledgement(reply); }), unconfirmed);
    }
}

TEST(BackendAuth, secrets_are_wiped_in_place) {
    std::string secret = "hunter2hunter2hunter2hunter2";  // beyond the small-string buffer
    const char* bytes = secret.data();
    // Pointer and size are taken before the wipe, because the emptied string can no longer tell
    // how many bytes to inspect.
    const std::size_t size = secret.size();
    clear_secret(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), bytes) << "the buffer moved";
    for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(bytes[i], 0) << i;

    AuthData auth = parse_auth_response(Reply{}.text());
    clear_auth(auth);
    EXPECT_EQ(auth, AuthData{});
    AuthData moved_from = parse_auth_response(Reply{}.text());
    AuthData target = std::move(moved_from);
    EXPECT_EQ(target.user_id, "123");
    // A default move would leave the expiry numbers behind in the source, so equality with an
    // empty AuthData requires the move to reset them too.
    EXPECT_EQ(moved_from, AuthData{});
}

}  // namespace
