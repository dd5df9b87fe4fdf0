// The select request rules: PKCE, the backend path, the authorize address approval, the
// callback grammar and the inline recogniser, with the reply parsers of the backend client.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/backend/settings.hpp"
#include "app/tone3000/picker_policy.hpp"
#include "app/tone3000/tone3000_client.hpp"
#include "app/tone3000/tone3000_select.hpp"
#include "link_status_cases.hpp"

namespace {
using namespace orvex::plugin::backend;
using namespace orvex::plugin::backend::tone3000_detail;

// This is the RFC 7636 challenge for the verifier bytes in the first test below. The same text
// serves as the request's challenge in the other tests, so the two uses must stay in step.
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// 5 + 42 + 1 = 48 bytes. The last byte differs from the filler, so substr(0, 47) + "y" gives a
// state of the right length that is wrong only in its final byte, which a shortened or prefix
// comparison would let through.
const std::string kState = "oad1_" + std::string(42, 'S') + "x";

// Gives a request that the rules accept as it stands. The tests of refusals change one thing in it
// or in the address, so that a refusal can be put down to that change.
ToneSelectRequest request(TonePlatform platform = TonePlatform::nam, bool auth_only = false) {
    ToneSelectRequest r;
    r.redirect_uri = tone3000_web_callback();
    r.code_challenge = kChallenge;
    r.state = kState;
    r.platform = platform;
    r.auth_only = auth_only;
    return r;
}

std::string encoded(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == ':') out += "%3A";
        else if (c == '/') out += "%2F";
        else out += c;
    }
    return out;
}

// An authorize address with the given extra parameters after the six of every request.
std::string authorize(const std::string& extra, const std::string& state = kState) {
    // The extra text and the state go in unescaped, so a caller can add a fragment or a malformed
    // pair and must bring its own leading "&". The swaps further down search for these literal
    // pairs, so a change of spelling here has to be made there too.
    return tone3000_authorize_base() + "?client_id=orvex&redirect_uri=" + encoded(tone3000_web_callback()) +
           "&response_type=code&code_challenge=" + kChallenge + "&code_challenge_method=S256&state=" + state + extra;
}

// Takes the query without its "?" and gives the application form of the callback address, the one
// tone3000_callback reads.
std::string callback(const std::string& query) { return std::string(tone3000_app_callback) + "?" + query; }

// A refusal counts only as a std::runtime_error with exactly the fixed text. An exception of
// another type leaves this helper and fails the whole test, while a wrong text or a missing
// refusal is recorded and the caller's loop goes on.
void expect_unverified(const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "expected a refusal";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), tone3000_unverified);
    }
}

TEST(Tone3000Pkce, matches_the_rfc_7636_known_answer) {
    // 32 bytes are 256 bits, and at 6 bits a character that makes 43 characters of base64url
    // without padding. This is why both the verifier and the challenge are 43 long.
    const ToneEntropy verifier = {116, 24,  223, 180, 151, 153, 224, 37, 79, 250, 96,  125, 216, 173, 187, 186,
                                  22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,   88,  83,  132, 141, 121};
    ToneEntropy state{};
    // Any content different from the verifier will do here, since equal draws are refused.
    state.fill(7);
    const TonePkce pkce = tone3000_pkce(verifier, state);
    EXPECT_EQ(pkce.code_verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pkce.code_challenge, kChallenge);
    // The generated state is 43 characters with no prefix, while the state in a request is 48: the
    // five of "oad1_" and then 43.
    EXPECT_TRUE(base64url_text(pkce.state, 43));
}

TEST(Tone3000Pkce, refuses_two_equal_draws_and_gives_unpadded_values_for_different_ones) {
    ToneEntropy a{};
    // The state travels in addresses, whereas PKCE relies on the verifier staying private, so one
    // draw must not serve for both.
    expect_unverified([&] { (void)tone3000_pkce(a, a); });
    const ToneEntropy b = tone3000_secure_entropy();
    const ToneEntropy c = tone3000_secure_entropy();
    // Equal draws would make the next call throw, so the test stops here with a clearer message.
    ASSERT_NE(b, c);
    const TonePkce pkce = tone3000_pkce(b, c);
    for (const std::string* value : {&pkce.code_verifier, &pkce.code_challenge, &pkce.state}) {
        EXPECT_TRUE(base64url_text(*value, 43)) << *value;
    }
}

TEST(Tone3000SelectPath, encodes_every_parameter_in_order) {
    const std::string path = tone3000_select_path(request(TonePlatform::ir, true));
    // Comparing the whole string fixes the order and the camel-case names, which differ from the
    // redirect_uri and code_challenge of the authorize address. The platform is sent even when
    // authOnly is true.
    EXPECT_EQ(path, "/tone3000/select-url?redirectUri=" + encoded(tone3000_web_callback()) +
                        "&codeChallenge=" + kChallenge + "&state=" + kState + "&authOnly=true&platform=ir");
    // The expected path above is built with this file's own encoded(), so this literal checks the
    // escaping independently of that helper.
    EXPECT_NE(path.find("https%3A%2F%2F"), std::string::npos);
    // The backend's allow-list accepts what the rules build.
    EXPECT_TRUE(tone_selection_query(cloud_settings()->api_base + path));
}

TEST(Tone3000SelectPath, refuses_requests_of_the_wrong_form) {
    // Lengths of 47 and 49, a wrong prefix, and then index 10, which lies past the five-byte
    // prefix. There '+' and '/' belong to ordinary base64 but not to the URL alphabet. The last
    // two entries show that the redirect address must match in full, down to a trailing slash.
    const std::vector<std::function<void(ToneSelectRequest&)>> breaks = {
        [](ToneSelectRequest& r) { r.state.pop_back(); },
        [](ToneSelectRequest& r) { r.state += "a"; },
        [](ToneSelectRequest& r) { r.state[0] = 'x'; },
        [](ToneSelectRequest& r) { r.state[10] = '+'; },
        [](ToneSelectRequest& r) { r.state[10] = '/'; },
        [](ToneSelectRequest& r) { r.code_challenge.pop_back(); },
        [](ToneSelectRequest& r) { r.code_challenge[0] = '='; },
        [](ToneSelectRequest& r) { r.redirect_uri = "https://example.com/tone3000/select-callback"; },
        [](ToneSelectRequest& r) { r.redirect_uri += "/"; },
    };
    for (std::size_t i = 0; i < breaks.size(); ++i) {
        SCOPED_TRACE(i);
        // A fresh request each time, so that one break does not carry over into the next.
        ToneSelectRequest r = request();
        breaks[i](r);
        expect_unverified([&] { (void)tone3000_select_path(r); });
        // The address itself is well formed and built from the unbroken constants. The approval
        // answers false for a broken request, where the path builder throws.
        EXPECT_FALSE(tone3000_authorize_url_approved(authorize("&prompt=select_tone&platform=nam&architecture=2"), r));
    }
}

TEST(Tone3000Authorize, approves_exactly_the_expected_key_sets) {
    // The three requests expect different key sets: auth only the six common keys, ir also prompt
    // and platform, nam also prompt, platform and architecture=2. A key too many is refused just
    // like one too few.
    const ToneSelectRequest nam = request(TonePlatform::nam), ir = request(TonePlatform::ir),
                            auth = request(TonePlatform::nam, true);
    struct Case {
        const ToneSelectRequest* request;
        std::string url;
        bool approved;
    };
    const std::string select_nam = "&prompt=select_tone&platform=nam&architecture=2";
    const Case cases[] = {
        {&auth, authorize(""), true},
        {&nam, authorize(select_nam), true},
        {&ir, authorize("&prompt=select_tone&platform=ir"), true},
        // Any order.
        {&nam, tone3000_authorize_base() + "?architecture=2&state=" + kState + "&platform=nam&prompt=select_tone" +
                   "&code_challenge_method=S256&code_challenge=" + kChallenge + "&response_type=code&redirect_uri=" +
                   encoded(tone3000_web_callback()) + "&client_id=x",
         true},
        {&nam, authorize(select_nam + "&extra="), false},
        {&ir, authorize("&prompt=select_tone&platform=ir&architecture=2"), false},
        {&nam, authorize("&prompt=select_tone&platform=nam"), false},
        {&auth, authorize("&prompt=select_tone"), false},
        {&nam, authorize("&prompt=select_tone&platform=ir&architecture=2"), false},
        {&nam, authorize("&prompt=login&platform=nam&architecture=2"), false},
        {&nam, authorize("&prompt=select_tone&platform=nam&architecture=1"), false},
        {&auth, authorize("", kState.substr(0, 47) + "y"), false},
        {&auth, authorize("", kState.substr(0, 47)), false},
        {&auth, authorize("#"), false},
        {&auth, "https://evil.example/api/v1/oauth/authorize" + authorize("").substr(tone3000_authorize_base().size()),
         false},
        {&auth, "http" + authorize("").substr(5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(tone3000_authorize_url_approved(c.url, *c.request), c.approved);
    }
    // One value changed at a time.
    const std::pair<std::string, std::string> swaps[] = {
        {"code_challenge_method=S256", "code_challenge_method=s256"},
        {"response_type=code", "response_type=codes"},
        {"client_id=orvex", "client_id="},
        {"client_id=orvex", "client_id=%0A"},
        {"client_id=orvex", "client_id=" + std::string(513, 'c')},
        {"code_challenge=" + kChallenge, "code_challenge=" + kChallenge.substr(1) + "A"},
        {"redirect_uri=https", "redirect_uri=http"},
    };
    for (const auto& [from, to] : swaps) {
        SCOPED_TRACE(to);
        std::string url = authorize("");
        // If the text to be swapped is no longer in the address, find gives npos and replace
        // throws, so a stale entry fails the test instead of passing on an unchanged address.
        url.replace(url.find(from), from.size(), to);
        EXPECT_FALSE(tone3000_authorize_url_approved(url, auth));
    }
    std::string long_client = authorize("");
    // 15 is the length of "client_id=orvex". The value may be any text within the limit: 512 bytes
    // pass here, and 513 are refused in the swaps above.
    long_client.replace(long_client.find("client_id=orvex"), 15, "client_id=" + std::string(512, 'c'));
    EXPECT_TRUE(tone3000_authorize_url_approved(long_client, auth));
}

TEST(Tone3000Query, splits_and_decodes_by_the_grammar) {
    const std::string base = "https://h/p";
    struct Case {
        std::string url;
        bool ok;
    };
    std::string thirteen = base + "?";
    // Gives k0=v&k1=v and so on up to k12=v, which is thirteen pairs. Cutting at the last '&'
    // drops k12 and leaves the twelve that are still accepted.
    for (int i = 0; i < 13; ++i) thirteen += (i ? "&k" : "k") + std::to_string(i) + "=v";
    // Names are compared after decoding, so "%61" repeats "a" and is refused. A pair needs a name
    // and an '=', but its value may be empty. Control bytes are refused even when escaped, and a
    // value may hold 4096 bytes but not 4097.
    const Case cases[] = {
        {base + "?", true},
        {base + "?a=1&b=&c==x", true},
        {base + "?a=Clean+Amp&b=%41%4a", true},
        {base, false},
        {base + "x?a=1", false},
        {"https://H/p?a=1", false},
        {base + "?a=1#f", false},
        {base + "?a=1&&b=2", false},
        {base + "?a", false},
        {base + "?=a", false},
        {base + "?a=1&", false},
        {base + "?a=1&a=2", false},
        {base + "?a=1&%61=2", false},
        {base + "?a=%4", false},
        {base + "?a=%G1", false},
        {base + "?a=%0A", false},
        {base + "?a=%7F", false},
        {base + "?a=" + std::string(4097, 'v'), false},
        {base + "?a=" + std::string(4096, 'v'), true},
        {thirteen.substr(0, thirteen.rfind('&')), true},
        {thirteen, false},
        {base + "?a=" + std::string(8192 - base.size() - 3, 'v'), false},
    };
    for (const Case& c : cases) {
        // Some addresses run to thousands of bytes, so the trace shows only their start.
        SCOPED_TRACE(c.url.substr(0, 80));
        if (c.ok) {
            EXPECT_NO_THROW((void)query(c.url, base));
        } else {
            expect_unverified([&] { (void)query(c.url, base); });
        }
    }
    // A pair splits at its first '=', so "c==x" gives the value "=x". '+' becomes a space, hex
    // digits may be of either case, and the escaped bytes of a UTF-8 character come through
    // unchanged.
    const auto decoded = query(base + "?a=Clean+Amp&b=%41%4a&c==x&d=%C3%A9", base);
    EXPECT_EQ(decoded.at("a"), "Clean Amp");
    EXPECT_EQ(decoded.at("b"), "AJ");
    EXPECT_EQ(decoded.at("c"), "=x");
    EXPECT_EQ(decoded.at("d"), "\xC3\xA9");
}

TEST(Tone3000Callback, reads_the_callback_grammar) {
    const ToneSelectRequest select = request(), auth = request(TonePlatform::nam, true);
    struct Case {
        const ToneSelectRequest* request;
        std::string query;
        bool ok;
        bool canceled;
        std::string tone;
    };
    const std::string s = "state=" + kState;
    // A cancel is read from the presence of the key, so "canceled=false" cancels too, and so does
    // an error. Either of them together with a code is refused as contradictory. A select request
    // must bring a tone_id of 1 to 128 permitted characters, while an auth-only request must not
    // bring one. Names outside the known set are refused.
    const Case cases[] = {
        {&select, s + "&code=abc&tone_id=T_1-x", true, false, "T_1-x"},
        {&select, s + "&code=abc&tone_id=1&tone_name=Clean+Amp&tone_image_url=x&error_description=", true, false, "1"},
        {&auth, s + "&code=abc", true, false, ""},
        {&select, s + "&canceled=", true, true, ""},
        {&select, s + "&canceled=false", true, true, ""},
        {&auth, s + "&error=access_denied&error_description=no", true, true, ""},
        {&select, s + "&canceled=1&code=abc", false, false, ""},
        {&select, s + "&error=x&code=abc", false, false, ""},
        {&select, s + "&code=abc", false, false, ""},
        {&select, s + "&code=abc&tone_id=" + std::string(129, 't'), false, false, ""},
        {&select, s + "&code=abc&tone_id=" + std::string(128, 't'), true, false, std::string(128, 't')},
        {&select, s + "&code=abc&tone_id=a.b", false, false, ""},
        {&select, s + "&code=abc&tone_id=", false, false, ""},
        {&auth, s + "&code=abc&tone_id=1", false, false, ""},
        {&auth, s + "&code=", false, false, ""},
        {&auth, s + "&code=" + std::string(2049, 'c'), false, false, ""},
        {&auth, s + "&code=a%09b", false, false, ""},
        {&auth, "code=abc", false, false, ""},
        {&auth, "state=" + kState.substr(0, 47) + "y&code=abc", false, false, ""},
        {&auth, s + "&code=abc&other=1", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.substr(0, 100));
        if (!c.ok) {
            expect_unverified([&] { (void)tone3000_callback(callback(c.query), *c.request); });
            continue;
        }
        const ToneCallback result = tone3000_callback(callback(c.query), *c.request);
        EXPECT_EQ(result.canceled, c.canceled);
        EXPECT_EQ(result.tone_id, c.tone);
        // The code is empty exactly when the sign-in was canceled, so a caller can rely on having
        // one otherwise.
        EXPECT_EQ(result.code.empty(), c.canceled);
    }
    // Only the application form is read.
    expect_unverified([&] { (void)tone3000_callback(tone3000_web_callback() + "?" + s + "&code=a", auth); });
}

TEST(Tone3000Callback, rewrites_only_valid_inline_callbacks_of_at_most_3072_bytes) {
    const ToneSelectRequest auth = request(TonePlatform::nam, true);
    const std::string prefix = tone3000_web_callback() + "?";
    // tone_name is optional free text, so it can pad the address to a wanted size without making
    // the callback invalid.
    const std::string head = "state=" + kState + "&code=c&tone_name=";
    // The size must be at least that of the prefix and head together, because the unsigned
    // subtraction would otherwise wrap.
    const auto of_size = [&](std::size_t size) { return prefix + head + std::string(size - prefix.size() - head.size(), 'n'); };
    const std::string exact = of_size(3072);
    const auto rewritten = tone3000_inline_callback(exact, auth);
    ASSERT_TRUE(rewritten.has_value());
    // Only the part before the query is exchanged. The query itself stays byte for byte, still
    // escaped, for tone3000_callback to read later.
    EXPECT_EQ(*rewritten, callback(exact.substr(prefix.size())));
    EXPECT_FALSE(tone3000_inline_callback(of_size(3073), auth).has_value());
    // An address that does not qualify gives an empty result and not an exception. That covers a
    // wrong state, an address already in application form and another page of the site.
    EXPECT_FALSE(tone3000_inline_callback(prefix + "state=" + kState.substr(0, 47) + "y&code=c", auth).has_value());
    EXPECT_FALSE(tone3000_inline_callback(callback(head + "c"), auth).has_value());
    EXPECT_FALSE(tone3000_inline_callback("https://www.tone3000.com/?" + head + "c", auth).has_value());
}

// Errors never carry the secrets they were given.
TEST(Tone3000Callback, keeps_secrets_out_of_every_error_text) {
    const std::string secret_code = "SECRET-CODE";
    const ToneSelectRequest select = request();
    // Three refusals at different points: a missing tone_id, a tone_id with a character that is
    // not permitted, and a state one byte too long.
    const std::vector<std::string> urls = {
        callback("state=" + kState + "&code=" + secret_code),
        callback("state=" + kState + "&code=" + secret_code + "&tone_id=."),
        callback("state=" + kState + "x&code=" + secret_code + "&tone_id=1"),
    };
    for (const std::string& url : urls) {
        try {
            (void)tone3000_callback(url, select);
            ADD_FAILURE();
        } catch (const std::exception& error) {
            const std::string text = error.what();
            EXPECT_EQ(text.find(secret_code), std::string::npos);
            EXPECT_EQ(text.find(kState), std::string::npos);
        }
    }
    ToneSelectRequest broken = select;
    // The broken state still contains the whole of kState, so a message that quoted it would be
    // found by the search below.
    broken.state += "!";
    try {
        (void)tone3000_select_path(broken);
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()).find(kState), std::string::npos);
    }
}

TEST(Tone3000Replies, reads_the_link_status) {
    for (const orvex::tone3000_test::LinkStatusCase& c : orvex::tone3000_test::link_status_cases) {
        SCOPED_TRACE(c.reply);
        // A negative value marks a reply that must be refused, 1 means linked and 0 not linked.
        // Refusals here carry the status text, not the one expect_unverified compares with.
        if (c.linked < 0) {
            try {
                (void)parse_tone3000_status(c.reply);
                ADD_FAILURE();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), tone3000_status_unverified);
            }
        } else {
            EXPECT_EQ(parse_tone3000_status(c.reply), c.linked == 1);
        }
    }
    // An empty reply is an error and must not be read as "not linked".
    EXPECT_THROW((void)parse_tone3000_status(""), std::runtime_error);
    EXPECT_THROW((void)parse_tone3000_status(std::string(16385, ' ')), std::runtime_error);
}

TEST(Tone3000Picker, stays_on_the_tone3000_site_and_finishes_on_the_first_step_off_it) {
    const ToneSelectRequest select = request();
    const std::string callback_query = "?state=" + kState + "&code=c&tone_id=41";
    struct Case {
        std::string address;
        bool main_frame;
        bool allow;
        int kind;  // -1: no reply
    };
    // The slash after the host is required, which keeps a longer host that merely begins with
    // tone3000.com off the site. A subframe that leaves the site is blocked without ending the
    // picker. The web callback is not loaded either: with a valid query it ends the picker with
    // kind 0, with a wrong state with kind 2.
    const Case cases[] = {
        {"about:blank", true, true, -1},
        {"https://tone3000.com/", true, true, -1},
        {"https://www.tone3000.com/search?q=x", true, true, -1},
        {"https://www.tone3000.com", true, false, 2},
        {"https://tone3000.com.evil.example/", true, false, 2},
        {"http://www.tone3000.com/", true, false, 2},
        {"https://evil.example/", false, false, -1},
        {tone3000_web_callback() + callback_query, true, false, 0},
        {tone3000_web_callback() + "?state=" + kState + "x&code=c&tone_id=41", true, false, 2},
        {std::string(tone3000_app_callback) + callback_query, true, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const orvex::plugin::PickerDecision d = orvex::plugin::allow_picker_navigation(c.address, c.main_frame, select);
        EXPECT_EQ(d.allow, c.allow);
        // Must be fatal, because the lines below read the reply on the strength of it.
        ASSERT_EQ(d.reply.has_value(), c.kind >= 0);
        if (!d.reply) continue;
        EXPECT_EQ(d.reply->kind, c.kind);
        // A successful reply carries the application form of the callback, although the picker
        // arrived at the web form. Other replies carry no address.
        EXPECT_EQ(d.reply->callback_url,
                  c.kind == 0 ? std::string(tone3000_app_callback) + callback_query : std::string());
    }
}

TEST(Tone3000SignIn, ends_on_the_application_scheme_with_a_callback_of_at_most_8192_bytes) {
    const std::string callback = std::string(tone3000_app_callback) + "?";
    // 5 is the length of "code=". For 8192 bytes the callback with its "?" takes 46, "code=" takes
    // 5, and 8141 characters fill the rest.
    const auto sized = [&](std::size_t size) { return callback + "code=" + std::string(size - callback.size() - 5, 'c'); };
    struct Case {
        std::string address;
        int kind;  // -1: the window goes on browsing
    };
    // Here the web callback is an ordinary page, unlike in the picker. The scheme is recognised in
    // capitals too, but such an address ends the window with kind 3, since success needs the exact
    // lower-case form. No request is passed in, so "state=s" is accepted at this step.
    const Case cases[] = {
        {"https://www.tone3000.com/api/v1/oauth/authorize?x=1", -1},
        {tone3000_web_callback() + "?code=c&state=s", -1},
        {"about:blank", -1},
        {sized(8192), 0},
        {callback + "code=c&state=s", 0},
        {sized(8193), 3},
        // The callback path alone, without the "?": its 45 bytes are not enough.
        {std::string(tone3000_app_callback), 3},
        {std::string(tone3000_app_callback) + "/?code=c", 3},
        {"ORVEXAUDIO-DESKTOP://tone3000/select-callback?code=c", 3},
        {"orvexaudio-desktop://other?code=c", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.substr(0, 80) + " (" + std::to_string(c.address.size()) + " bytes)");
        const auto reply = orvex::plugin::sign_in_navigation(c.address);
        ASSERT_EQ(reply.has_value(), c.kind >= 0);
        if (!reply) continue;
        EXPECT_EQ(reply->kind, c.kind);
        // The accepted address is handed on unchanged, and a refused one is not passed along.
        EXPECT_EQ(reply->callback_url, c.kind == 0 ? c.address : std::string());
    }
}

}  // namespace
