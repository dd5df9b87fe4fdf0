/*
 * Checks the text codec of commerce requests and replies from both ends: what the writer encodes
 * must decode to an equal value, and what breaks a rule must be refused by writer and reader. Most
 * tests start from a known good value, valid_requests for requests and full_reply for replies, and
 * change one thing in it. The writer is tested by changing the struct; the reader by changing the
 * encoded JSON, since the writer would not produce such a text. The last tests cover the byte
 * budget for artwork, the launch of a browser pick, and the sign-in texts.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/companion/commerce_records.hpp"
#include "app/tone3000/tone3000_select.hpp"
#include "json/json.hpp"

namespace orvex::plugin::hosted_commerce {
namespace {

namespace json = orvex::json;
using detail::decode_reply;
using detail::decode_request;
using detail::encode_reply;
using detail::encode_request;

const std::string token = "0123456789abcdef0123456789abcdef";
const std::string hash64(64, 'a');
// Has the form of 32 lower-case hex characters, and stands in for build scopes, export nonces and
// browser partitions alike.
const std::string scope32(32, 'b');
const std::string guid = "11111111-2222-3333-4444-555555555555";
// The question mark belongs to the prefix; one violation case cuts off exactly this last
// character.
const std::string callback_prefix = "orvexaudio-desktop://tone3000/select-callback?";

// Accepts any standard exception, for cases where a failure may come from the JSON parser as well
// as from a field rule.
bool refused(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

// Stricter than refused: the type and the exact message both count. A std::exception that is no
// runtime_error escapes and fails the test.
bool refused_as_invalid(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& failure) {
        return std::string(failure.what()) == "Invalid commerce operation";
    }
    return false;
}

// Goes through parse and stringify, so the result stays well-formed JSON and a refusal comes from
// the changed content, not from broken syntax.
std::string edited(const std::string& text, const std::function<void(json::Object&)>& change) {
    json::Value value = json::parse(text, 8);
    change(value.asObject());
    return json::stringify(value);
}

Request of(Action action) {
    Request request;
    request.action = action;
    return request;
}

// One valid request of every action.
std::vector<Request> valid_requests() {
    std::vector<Request> all;
    Request lookup = of(Action::LookUpEffect);
    lookup.effect = 7;
    lookup.guid = guid;
    lookup.version = "1.0";
    all.push_back(lookup);
    lookup.preferOwned = true;
    all.push_back(lookup);
    Request install = lookup;
    install.action = Action::InstallEffect;
    // The copy comes from the lookup whose flag was just set. It must be reset, because an install
    // text with preferOwned is among the refused cases below.
    install.preferOwned = false;
    all.push_back(install);
    all.push_back(of(Action::AccountStatus));
    Request pick = of(Action::TonePick);
    pick.tone = "ir";
    all.push_back(pick);
    Request callback = of(Action::ToneCallback);
    // Pads the address to exactly 3000 bytes, the longest accepted, so the violation that appends
    // one more character lands on 3001.
    callback.tone = callback_prefix + std::string(3000 - callback_prefix.size(), 'q');
    all.push_back(callback);
    Request variant = of(Action::ToneVariant);
    variant.tone = guid;
    all.push_back(variant);
    Request page = of(Action::OwnedPage);
    // Offsets go in steps of 48, and 4080 is 85 * 48, the last accepted one. The violations use
    // 4095, which is off the grid, and 4128, which is 86 * 48 and past the end.
    page.ownedOffset = 4080;
    all.push_back(page);
    Request effect_dependency = of(Action::PresetDependency);
    // The largest signed 32-bit value; a later case shows that 2147483648 is refused.
    effect_dependency.effect = 2147483647;
    effect_dependency.guid = guid;
    effect_dependency.version = "2";
    all.push_back(effect_dependency);
    Request model_dependency = of(Action::PresetDependency);
    model_dependency.tone = "ir:1:2";
    all.push_back(model_dependency);
    Request artwork = of(Action::ModelArtwork);
    // 8388608 bytes is 8 MiB, the exact limit for an impulse response; one byte more is a
    // violation case.
    artwork.asset = appliance::AssetReference{0, hash64, "ir", 8388608};
    all.push_back(artwork);
    Request mobile = of(Action::MobileExport);
    mobile.mobileExport = MobileExportTicket{scope32, hash64};
    all.push_back(mobile);
    all.push_back(of(Action::SavedBuilds));
    Request confirm = of(Action::SavedBuildConfirm);
    confirm.buildScope = scope32;
    all.push_back(confirm);
    // Copied from the confirmation to carry its scope. An install also needs a draft id other than
    // 0, while a confirmation must not have one.
    Request install_build = confirm;
    install_build.action = Action::SavedBuildInstall;
    install_build.draft = 4;
    all.push_back(install_build);
    return all;
}

// Equality after the round trip shows that no field is lost or altered, for each action and for
// both forms of a preset dependency.
TEST(RequestCodec, every_action_round_trips_with_exactly_its_keys) {
    for (const auto& request : valid_requests()) {
        SCOPED_TRACE(static_cast<int>(request.action));
        const std::string text = encode_request(token, request);
        const auto [read_token, read] = decode_request(text);
        EXPECT_EQ(read_token, token);
        EXPECT_EQ(read, request);
        // Any extra key is refused by the key count.
        EXPECT_TRUE(refused_as_invalid([&] { decode_request(edited(text, [](json::Object& o) { o["extra"] = 1; })); }));
    }
}

TEST(RequestCodec, the_token_is_exactly_32_lower_case_hex_characters_on_both_sides) {
    const std::string text = encode_request(token, of(Action::AccountStatus));
    // One character short, one too long, upper-case letters, and g as the first letter beyond the
    // hex digits.
    for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string("0123456789ABCDEF0123456789abcdef"),
                                  std::string(32, 'g')}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(detail::valid_token(bad));
        EXPECT_TRUE(refused_as_invalid([&] { encode_request(bad, of(Action::AccountStatus)); }));
        // The writer refuses a bad token, so the text is made with a good one and the token is
        // swapped afterwards.
        EXPECT_TRUE(refused_as_invalid(
            [&] { decode_request(edited(text, [&](json::Object& o) { o["token"] = bad; })); }));
    }
    EXPECT_TRUE(detail::valid_token(token));
}

// One broken rule: change is applied to the valid request of the base action and must make it
// invalid.
struct Violation {
    const char* name;
    Action base;
    std::function<void(Request&)> change;
};

// A preset dependency names either an effect or a model, never both. The effect fields are emptied
// here so that the tone alone decides whether the request is refused.
void model_form(Request& request, std::string tone) {
    request.effect = 0;
    request.guid.clear();
    request.version.clear();
    request.tone = std::move(tone);
}

// Returns the first match, so PresetDependency gives the effect form, not the model form. Lookups
// with preferOwned set are passed over to get a text without that key.
Request valid_of(Action action) {
    for (const auto& request : valid_requests())
        if (request.action == action && !request.preferOwned) return request;
    // Reached only for an action missing from valid_requests; the result then has nothing set but
    // the action.
    return of(action);
}

TEST(RequestCodec, field_rules_are_checked_by_the_writer_and_the_reader) {
    const Violation cases[] = {
        {"pick of another kind", Action::TonePick, [](Request& r) { r.tone = "wav"; }},
        {"pick with an effect", Action::TonePick, [](Request& r) { r.effect = 1; }},
        {"callback of 3001 bytes", Action::ToneCallback, [](Request& r) { r.tone += "q"; }},
        {"callback without the question mark", Action::ToneCallback,
         [](Request& r) { r.tone = callback_prefix.substr(0, callback_prefix.size() - 1); }},
        {"variant in upper case", Action::ToneVariant,
         [](Request& r) { r.tone = "11111111-2222-3333-4444-55555555555A"; }},
        {"variant of zeros", Action::ToneVariant, [](Request& r) { r.tone = "00000000-0000-0000-0000-000000000000"; }},
        {"page off the grid", Action::OwnedPage, [](Request& r) { r.ownedOffset = 4095; }},
        {"page past the end", Action::OwnedPage, [](Request& r) { r.ownedOffset = 4128; }},
        {"model id with a leading zero", Action::PresetDependency, [](Request& r) { model_form(r, "nam:1:02"); }},
        {"a third id", Action::PresetDependency, [](Request& r) { model_form(r, "nam:1:2:3"); }},
        {"dependency of another kind", Action::PresetDependency, [](Request& r) { model_form(r, "wav:1:2"); }},
        {"dependency of a 21-digit id", Action::PresetDependency,
         [](Request& r) { model_form(r, "ir:1:" + std::string(21, '9')); }},
        {"effect dependency with a tone", Action::PresetDependency, [](Request& r) { r.tone = "ir:1:2"; }},
        {"effect dependency without a version", Action::PresetDependency, [](Request& r) { r.version.clear(); }},
        {"effect dependency with a control byte", Action::PresetDependency, [](Request& r) { r.version = "1\x7f"; }},
        {"artwork of kind wav", Action::ModelArtwork, [](Request& r) { r.asset->kind = "wav"; }},
        {"an impulse response of 8388609 bytes", Action::ModelArtwork, [](Request& r) { r.asset->size_bytes = 8388609; }},
        {"artwork with an effect", Action::ModelArtwork, [](Request& r) { r.effect = 2; }},
        {"export with a short nonce", Action::MobileExport, [](Request& r) { r.mobileExport->nonce = "abc"; }},
        {"listing with a scope", Action::SavedBuilds, [](Request& r) { r.buildScope = scope32; }},
        {"confirmation with a draft", Action::SavedBuildConfirm, [](Request& r) { r.draft = 1; }},
        {"install without a draft", Action::SavedBuildInstall, [](Request& r) { r.draft = 0; }},
        {"install in an upper-case scope", Action::SavedBuildInstall,
         [](Request& r) { r.buildScope = std::string(32, 'B'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = valid_of(c.base);
        // Encoded before the change: this proves the base request valid and supplies the text that
        // is edited for the reader. After the change the writer would throw here.
        const std::string good = encode_request(token, request);
        c.change(request);
        EXPECT_TRUE(refused([&] { encode_request(token, request); }));
        // The reader refuses the same fields written by a writer that does not check.
        const json::Value bad = json::parse(good, 3);
        // Rebuilds by hand what an unchecking writer would send, from the good text and the
        // changed request.
        json::Object fields = bad.asObject();
        fields["effect"] = request.effect;
        fields["guid"] = request.guid;
        fields["version"] = request.version;
        // The key is also added when the good text lacks it but the change set a tone, as in the
        // effect dependency with a tone. Otherwise the violation would not reach the reader.
        if (fields.contains("tone") || !request.tone.empty()) fields["tone"] = request.tone;
        if (fields.contains("ownedOffset")) fields["ownedOffset"] = request.ownedOffset;
        if (request.asset)
            fields["asset"] = json::Object{
                {"hash", request.asset->sha256}, {"kind", request.asset->kind}, {"bytes", request.asset->size_bytes}};
        if (request.mobileExport)
            fields["mobileExport"] = json::Object{{"nonce", request.mobileExport->nonce},
                                                  {"requestHash", request.mobileExport->request_hash}};
        // Scope and draft travel together, so the presence of one key decides for both.
        if (fields.contains("buildScope")) {
            fields["buildScope"] = request.buildScope;
            fields["draft"] = request.draft;
        }
        EXPECT_TRUE(refused([&] { decode_request(json::stringify(json::Value(fields))); }));
    }
}

TEST(RequestCodec, keys_that_the_action_does_not_list_and_unknown_actions_are_refused) {
    const auto page = encode_request(token, valid_of(Action::OwnedPage));
    const auto install = encode_request(token, valid_of(Action::InstallEffect));
    // This text has no preferOwned key. Adding it as false is refused below: the flag is expressed
    // by being present and true, and by absence otherwise.
    const auto lookup = encode_request(token, valid_of(Action::LookUpEffect));
    // Each text has one defect: an unlisted key, an unknown action, a value just outside its range
    // or type, a missing key, a wrong root, too much text or too deep nesting. Action 22 is the
    // first number after the saved build actions 19 to 21.
    const std::string cases[] = {
        edited(page, [](json::Object& o) { o["tone"] = "nam"; }),
        edited(install, [](json::Object& o) { o["preferOwned"] = true; }),
        edited(lookup, [](json::Object& o) { o["preferOwned"] = false; }),
        edited(lookup, [](json::Object& o) { o["action"] = 3; }),
        edited(lookup, [](json::Object& o) { o["action"] = 22; }),
        edited(lookup, [](json::Object& o) { o["effect"] = json::Value(7.5); }),
        edited(lookup, [](json::Object& o) { o["effect"] = std::uint64_t{2147483648}; }),
        edited(lookup, [](json::Object& o) { o["guid"] = std::string(37, 'g'); }),
        edited(lookup, [](json::Object& o) { o["version"] = std::string(65, 'v'); }),
        edited(lookup, [](json::Object& o) { o.erase("guid"); }),
        edited(encode_request(token, of(Action::AccountStatus)), [](json::Object& o) { o["effect"] = 1; }),
        "[]",
        std::string(4097, ' '),
        R"({"a":{"b":{"c":{"d":1}}}})",
    };
    // The printed text is cut at 200 characters because one case is 4097 characters long.
    for (const auto& text : cases) EXPECT_TRUE(refused([&] { decode_request(text); })) << text.substr(0, 200);
}

// A finished reply with nearly all members filled. The sign-in issue stays unset because it may
// not accompany Outcome::done, and the tone launch has a test of its own.
Reply full_reply() {
    Reply reply;
    reply.outcome = Outcome::done;
    reply.downloadedHash = hash64;
    reply.mobileExportHash = hash64;
    reply.savedBuilds = SavedBuildPage{scope32, {{1, "Fuzz", true}, {2, "Wah", false}}};
    reply.installedBuild = pedalboard::CatalogIdentity{guid, "3"};
    reply.toneName = "Tone";
    reply.toneVariants = {{guid, "Variant", "detail", true, "tone3000:a.png", "tone3000:b.png"}};
    reply.modelDownload = ModelDownload{hash64, {0, hash64, "nam", 1000}, hash64};
    catalog::Effect effect;
    effect.id = 4;
    effect.guid = guid;
    effect.version = "1";
    effect.name = "Drive";
    effect.author = "Author";
    effect.category = "Overdrive";
    // 48 is a full page, so adding one effect breaks the limit. The copies share one id, and the
    // round trip still expects them to be accepted.
    reply.ownedEffects = std::vector<catalog::Effect>(48, effect);
    reply.nextOwnedOffset = 48;
    return reply;
}

TEST(ReplyCodec, a_reply_with_every_member_round_trips) {
    const Reply reply = full_reply();
    EXPECT_EQ(decode_reply(encode_reply(reply)), reply);
    // Tested separately, since an issue is only carried by a sign-in reply and would make the full
    // reply invalid.
    Reply sign_in;
    sign_in.outcome = Outcome::sign_in;
    sign_in.signInIssue = SignInIssue::rate_limited;
    EXPECT_EQ(decode_reply(encode_reply(sign_in)), sign_in);
    EXPECT_EQ(decode_reply(encode_reply(Reply{})), Reply{});
}

// Each case starts from a fresh full_reply, so changes do not add up and the refusal can be tied
// to the one named.
TEST(ReplyCodec, the_writer_refuses_what_breaks_a_rule) {
    const std::pair<const char*, std::function<void(Reply&)>> cases[] = {
        {"an issue with outcome 2", [](Reply& r) { r.signInIssue = 3; }},
        {"an export hash with outcome 1",
         [](Reply& r) {
             // Starts over from an empty reply. Otherwise the other members of the full reply
             // could be the cause of the refusal under the changed outcome.
             r = Reply{};
             r.outcome = 1;
             r.mobileExportHash = hash64;
         }},
        {"an installed build without a hash", [](Reply& r) { r.downloadedHash.clear(); }},
        {"49 owned effects", [](Reply& r) { r.ownedEffects->push_back(r.ownedEffects->front()); }},
        {"an owned effect without a name", [](Reply& r) { r.ownedEffects->front().name.clear(); }},
        {"a next offset off the grid", [](Reply& r) { r.nextOwnedOffset = 47; }},
        {"a saved build of 97 bytes", [](Reply& r) { r.savedBuilds->rows[0].name = std::string(97, 'n'); }},
        {"a saved build id 0", [](Reply& r) { r.savedBuilds->rows[0].id = 0; }},
        {"a model of kind namb", [](Reply& r) { r.modelDownload->asset.kind = "namb"; }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        Reply reply = full_reply();
        change(reply);
        EXPECT_TRUE(refused([&] { encode_reply(reply); }));
    }
}

// The same kinds of rules as for the writer, plus those that exist only in JSON, such as missing
// keys, extra keys and rows of the wrong length.
TEST(ReplyCodec, the_reader_refuses_what_breaks_a_rule_and_ignores_unknown_keys) {
    const std::string good = encode_reply(full_reply());
    const std::pair<const char*, std::function<void(json::Object&)>> cases[] = {
        {"outcome 12", [](json::Object& o) { o["outcome"] = 12; }},
        {"no downloaded hash", [](json::Object& o) { o.erase("downloadedHash"); }},
        {"an issue with outcome 2", [](json::Object& o) { o["signInIssue"] = 1; }},
        {"issue 5",
         [](json::Object& o) {
             // Replaces the whole object, so the issue number is the only thing left to refuse.
             o = json::Object{{"outcome", 1}, {"downloadedHash", ""}, {"signInIssue", 5}};
         }},
        {"an export hash with outcome 1",
         [](json::Object& o) {
             // Reduced to three keys for the same reason: just the export hash and the outcome are
             // in conflict.
             o = json::Object{{"outcome", 1}, {"downloadedHash", ""}, {"mobileExportHash", hash64}};
         }},
        {"an installed build with an empty hash", [](json::Object& o) { o["downloadedHash"] = ""; }},
        {"an installed build with a third key",
         [](json::Object& o) { o["installedBuild"].asObject()["extra"] = 1; }},
        {"129 tone variants",
         [](json::Object& o) {
             json::Array many;
             for (int i = 0; i < 129; ++i) {
                 char id[40];
                 // Numbers the ids from 1, padded to 12 digits, so the first ends in 000000000001.
                 // All are distinct and well formed, which leaves the count of 129 as the reason
                 // for refusal. The 36 characters and the terminator fit into the 40 bytes.
                 std::snprintf(id, sizeof id, "11111111-2222-3333-4444-%012d", i + 1);
                 many.push_back(json::Object{{"id", id}, {"name", "n"}, {"detail", ""}, {"preferred", false}});
             }
             o["toneVariants"] = many;
         }},
        {"two variants of one id",
         [](json::Object& o) {
             // Only two entries, far below the count limit, so the repeated id is what gets
             // refused.
             auto& list = o["toneVariants"].asArray();
             list.push_back(list.front());
         }},
        {"variants without a tone name", [](json::Object& o) { o.erase("toneName"); }},
        {"a pending artwork key without a model", [](json::Object& o) { o.erase("modelDownload"); }},
        {"a model of kind namb", [](json::Object& o) { o["modelDownload"].asObject()["kind"] = "namb"; }},
        {"an impulse response over 8 MiB",
         [](json::Object& o) {
             // The model of the full reply is a nam, so its kind is switched too; the 8 MiB limit
             // under test is that of impulse responses.
             o["modelDownload"].asObject()["kind"] = "ir";
             o["modelDownload"].asObject()["bytes"] = 8388609;
         }},
        {"49 owned effects",
         [](json::Object& o) {
             // The list already holds a full page of 48, so one more makes 49.
             auto& list = o["ownedEffects"].asArray();
             list.push_back(list.front());
         }},
        {"an owned effect with a seventh key",
         [](json::Object& o) { o["ownedEffects"].asArray()[0].asObject()["extra"] = 1; }},
        {"owned effects without a next offset", [](json::Object& o) { o.erase("nextOwnedOffset"); }},
        {"two saved builds of one id",
         [](json::Object& o) { o["savedBuilds"].asObject()["rows"].asArray()[1].asArray()[0] = 1; }},
        {"a saved build row of two values",
         [](json::Object& o) { o["savedBuilds"].asObject()["rows"].asArray()[1].asArray().pop_back(); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        const std::string text = edited(good, change);
        EXPECT_TRUE(refused([&] { decode_reply(text); }));
    }
    // An unknown key at the top level is tolerated and leaves the decoded reply equal. Nested
    // objects are stricter: the cases above refuse an extra key in an installed build or an owned
    // effect.
    EXPECT_EQ(decode_reply(edited(good, [](json::Object& o) { o["later"] = json::Array{1, 2}; })), full_reply());
    // An artwork entry of three strings is ignored, not refused.
    const Reply ignored = decode_reply(edited(good, [](json::Object& o) {
        o["toneArtwork"].asObject()[guid] = json::Array{"tone3000:a.png", "tone3000:b.png", "tone3000:c.png"};
    }));
    // The variant itself survives; it only loses its picture.
    EXPECT_EQ(ignored.toneVariants.at(0).image, "");
    EXPECT_TRUE(refused([] { decode_reply(std::string(65537, ' ')); }));
    // The outcome and hash are valid and unknown keys are ignored, so it is the nesting that gets
    // refused: one object and six arrays, seven levels.
    EXPECT_TRUE(refused([] { decode_reply(R"({"outcome":2,"downloadedHash":"","x":[[[[[[1]]]]]]})"); }));
}

// Artwork is optional, so a reply that grows too large gives up pictures instead of failing, and
// the names and details of all variants still arrive.
TEST(ReplyCodec, tone_artwork_is_trimmed_to_the_byte_budget_from_the_first_variant_that_does_not_fit) {
    Reply reply;
    reply.outcome = Outcome::done;
    reply.toneName = "Tone";
    // This makes 113 bytes, used twice per variant. With 200 bytes each of name and detail, 128
    // variants carry 51200 bytes of text and 28928 of artwork before any JSON syntax, meant to
    // exceed the budget.
    const std::string image = "tone3000:" + std::string(100, 'i') + ".png";
    for (int i = 0; i < 128; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "11111111-2222-3333-4444-%012d", i + 1);
        reply.toneVariants.push_back({id, std::string(200, 'n'), std::string(200, 'd'), false, image, image});
    }
    // A variant whose picture has no public address is skipped, not counted.
    reply.toneVariants[1].image = "not a public picture";
    const std::string text = encode_reply(reply);
    // The limit applies to the finished text, not just to the artwork part.
    EXPECT_LE(text.size(), reply_text_limit);
    const Reply read = decode_reply(text);
    ASSERT_EQ(read.toneVariants.size(), 128u);
    EXPECT_EQ(read.toneVariants[0].image, image);
    EXPECT_EQ(read.toneVariants[1].image, "");
    // Finds where the budget ran out. Index 1 is stepped over because its picture is missing for
    // another reason, the unusable address.
    std::size_t first_missing = 0;
    while (first_missing < 128 && (first_missing == 1 || !read.toneVariants[first_missing].image.empty()))
        ++first_missing;
    // Guards the test itself: if all pictures fitted, the checks below would prove nothing about
    // trimming.
    ASSERT_LT(first_missing, 128u) << "everything fitted; the case does not reach the budget";
    // Above 2 means that variant 2 kept its picture, so the skipped variant 1 did not end the
    // artwork early.
    EXPECT_GT(first_missing, 2u);
    // The cut is final: once one variant does not fit, no later one may get a picture, so what
    // remains is a leading run.
    for (std::size_t i = first_missing; i < 128; ++i) EXPECT_EQ(read.toneVariants[i].image, "") << i;
}

// A browser launch of a pick as the TONE3000 workflow makes it.
backend::ToneLaunch tone_launch(backend::TonePlatform platform) {
    // The address is put together from the same request fields that travel beside it. A test can
    // then break the agreement by changing one side only.
    backend::ToneLaunch launch;
    launch.id = 1;
    launch.request.redirect_uri = backend::tone3000_web_callback();
    launch.request.code_challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
    launch.request.state = "oad1_" + std::string(42, 'S') + "x";
    launch.request.platform = platform;
    std::string redirect;
    for (const char c : launch.request.redirect_uri) redirect += c == ':' ? "%3A" : c == '/' ? "%2F" : std::string(1, c);
    // The platforms differ in the tail: ir ends at the platform parameter, while nam adds an
    // architecture parameter.
    launch.url = backend::tone3000_authorize_base() + "?client_id=orvex&redirect_uri=" + redirect +
                 "&response_type=code&code_challenge=" + launch.request.code_challenge +
                 "&code_challenge_method=S256&state=" + launch.request.state + "&prompt=select_tone&platform=" +
                 (platform == backend::TonePlatform::ir ? "ir" : "nam") +
                 (platform == backend::TonePlatform::ir ? "" : "&architecture=2");
    launch.browser_partition = scope32;
    return launch;
}

TEST(ReplyCodec, a_tone_launch_travels_only_when_its_address_is_approved_for_its_request) {
    for (const auto platform : {backend::TonePlatform::nam, backend::TonePlatform::ir}) {
        Reply reply;
        reply.outcome = Outcome::done;
        reply.toneLaunch = tone_launch(platform);
        const std::string text = encode_reply(reply);
        // The writer drops an unapproved launch without throwing, so its presence is asserted
        // first; this tells a dropped launch from a decoding fault.
        ASSERT_NE(text.find("toneLaunch"), std::string::npos) << text;
        EXPECT_EQ(decode_reply(text), reply);
        // Another state than the address carries, or a partition that is not hex32: refused.
        EXPECT_TRUE(refused([&] {
            // Changes the state beside the address but not the one inside it, so the reader has to
            // compare the two.
            decode_reply(edited(text, [](json::Object& o) { o["toneLaunch"].asObject()["state"] = "oad1_x"; }));
        }));
        EXPECT_TRUE(refused([&] {
            decode_reply(edited(text, [](json::Object& o) { o["toneLaunch"].asObject()["browserPartition"] = "p"; }));
        }));
        EXPECT_TRUE(refused([&] {
            decode_reply(edited(text, [](json::Object& o) { o["toneLaunch"].asObject()["platform"] = "wav"; }));
        }));
        // The writer leaves out a launch it may not send.
        reply.toneLaunch->request.auth_only = true;
        // Encoding still succeeds for an auth_only launch; the absent key is the only sign that it
        // was held back.
        EXPECT_EQ(encode_reply(reply).find("toneLaunch"), std::string::npos);
    }
}

// Covers two steps: turning an account view into a reply, and turning the outcome and issue of a
// reply into the sentence shown to the user.
TEST(ReplyCodec, sign_in_replies_and_their_texts) {
    backend::AccountView view;
    view.signed_in = true;
    EXPECT_EQ(detail::sign_in_reply(view).outcome, Outcome::done);
    view.signed_in = false;
    view.outcome = 1;
    const Reply refused_reply = detail::sign_in_reply(view);
    EXPECT_EQ(refused_reply.outcome, Outcome::sign_in);
    // The issue accompanies the sign-in outcome, so the reply can say why the attempt was refused.
    EXPECT_EQ(refused_reply.signInIssue, 1);
    struct Case {
        int outcome, issue;
        const char* text;
    };
    // The issue matters only under outcome 1: issue 3 gives the waiting text there, but the
    // general text under outcome 5. Issues 0 and 1 share one sentence, and 9 shows the fallback
    // for a number without a text of its own.
    const Case cases[] = {
        {8, 0, "A different account is signed in. To switch accounts, sign out in Veltrix Native first."},
        {1, 0, "Sign-in was not accepted. Check your email and password."},
        {1, 1, "Sign-in was not accepted. Check your email and password."},
        {1, 2, "Sign-in could not be completed. Check your connection and try again."},
        {1, 3, "Please wait a moment before trying to sign in again."},
        {1, 4, "Too many sign-in attempts. Wait one minute, then try again."},
        {1, 8, "Open Veltrix Native and choose Check for Updates in Settings. Then reopen your DAW and sign in again."},
        {1, 9, "Sign-in could not be completed. Please try again."},
        {0, 0, "Sign-in could not be completed. Please try again."},
        {5, 3, "Sign-in could not be completed. Please try again."},
    };
    for (const auto& c : cases) {
        Reply reply;
        reply.outcome = c.outcome;
        reply.signInIssue = c.issue;
        EXPECT_EQ(detail::sign_in_status(reply).toStdString(), c.text) << c.outcome << " " << c.issue;
    }
}

}  // namespace
}  // namespace orvex::plugin::hosted_commerce
